#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# check-package.sh SOURCE BUILD_DIR PROBE PLUGINDIR DOMAIN VERSION PIDGIN_VERSION PURPLE_VERSION
#
# Builds the Debian package the one way there is (dpkg-buildpackage, from a
# copy of SOURCE, for DOMAIN), fails on any error or warning of lintian,
# checks its control fields and contents, puts it into a throwaway root with
# `dpkg -x` (or, as root with CI=true, installs it for real and removes it
# again afterwards), and probes the module from Pidgin's plugin folder inside
# that root with PROBE, a headless libpurple.
set -euo pipefail

source=$1 build=$2 probe=$3 plugindir=$4 domain=$5 version=$6 pidgin_version=$7 purple_version=$8

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok:   $*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vellomar-package-XXXXXX")
installed_here=""
cleanup() {
  if [[ -n $installed_here ]]; then
    dpkg -r "$installed_here" >/dev/null || echo "warning: could not remove $installed_here" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- Build the package as an administrator would ------------------------------
# From a copy, so the tree is left as it was and the package files land in
# $work, the copy's parent. Build folders stay out of the copy.
excludes=(--exclude-vcs --exclude='./build*' --exclude='./obj-*')
case $build/ in
  "$source"/*) rel=${build#"$source"/}; excludes+=(--exclude="./${rel%/}") ;;
esac
mkdir "$work/src"
tar -C "$source" "${excludes[@]}" -cf - . | tar -C "$work/src" -xf -
if ! (cd "$work/src" && VELLOMAR_SERVICE_DOMAIN=$domain dpkg-buildpackage -b -us -uc -J4) \
      >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log" >&2
  fail "dpkg-buildpackage failed (VELLOMAR_SERVICE_DOMAIN=$domain dpkg-buildpackage -b -us -uc)"
fi
arch=$(dpkg --print-architecture)
deb=$work/pidgin-vellomar_${version}_${arch}.deb
changes=$work/pidgin-vellomar_${version}_${arch}.changes
if [[ ! -f $deb ]]; then
  ls "$work" >&2
  fail "no $(basename "$deb"): debian/changelog's version and the project's ($version) differ?"
fi
ok "built $(basename "$deb") with dpkg-buildpackage"

# ---- lintian: no error, no warning --------------------------------------------
# The .changes names every package of the build (with the debug symbols').
# lintian leaves its mldbm-elf-* files in TMPDIR: it gets a folder of its own
# in $work, which goes at the end.
status=0
mkdir "$work/lintian-tmp"
TMPDIR=$work/lintian-tmp lintian --fail-on error,warning --display-info "$changes" \
  >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/lintian: /' || true
if ((status != 0)) || grep -Eq '^[EW]: ' "$work/lintian.log"; then
  fail "lintian reports errors or warnings (exit status $status)"
fi
ok "lintian --fail-on error,warning: no error, no warning"

# ---- Control fields ---------------------------------------------------------
package=$(dpkg-deb -f "$deb" Package)
depends=$(dpkg-deb -f "$deb" Depends)
description=$(dpkg-deb -f "$deb" Description)
# Each host named with one set of bounds: from the minor version built
# against up to the next major version.
for pair in "pidgin $pidgin_version" "libpurple0 $purple_version"; do
  read -r host host_version <<<"$pair"
  IFS=. read -r major minor _ <<<"$host_version"
  want="$host (>= $major.$minor), $host (<< $((major + 1)))"
  got=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//' | grep -E "^$host( |$)" | paste -sd, | sed 's/,/, /g')
  [[ $got == "$want" ]] || fail "Depends should name $host as \"$want\", names \"$got\" ($depends)"
done
ok "depends on pidgin and libpurple0 with one set of bounds each ($depends)"
grep -qF "$domain" <<<"$description" || fail "description does not name the domain $domain"
ok "description names the service domain $domain"

# ---- Contents: the module in Pidgin's plugin folder, its catalogues (one a
# po/LANG.po), its copyright, its changelog
doc=/usr/share/doc/$package
languages=()
for po in "$source"/po/*.po; do
  [[ -f $po ]] && languages+=("$(basename "$po" .po)")
done
((${#languages[@]} > 0)) || fail "no translations in $source/po"
catalogue() { echo "/usr/share/locale/$1/LC_MESSAGES/pidgin-vellomar.mo"; }
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
want_files=$(
  printf '%s\n' ".$doc/changelog.gz" ".$doc/copyright" "./${plugindir#/}/vellomar.so"
  for lang in "${languages[@]}"; do echo ".$(catalogue "$lang")"; done
)
want_files=$(sort <<<"$want_files")
[[ $files == "$want_files" ]] ||
  fail "package should hold $(echo $want_files), holds: $(echo $files)"
if dpkg-deb -c "$deb" | grep -Eq ' \./(root|home)(/| |$)'; then
  fail "package carries a home folder"
fi
ok "holds $plugindir/vellomar.so, the catalogues (${languages[*]}), $doc/copyright and $doc/changelog.gz"

# That folder is the one Debian's Pidgin ships and searches.
dpkg-query -S "$plugindir" 2>/dev/null | grep -Eq '(^|, )pidgin(, |:)' ||
  fail "$plugindir is not a folder of the pidgin package"
pidgin_bin=$(command -v pidgin || true)
[[ -n $pidgin_bin ]] || fail "no pidgin program installed"
grep -qaF "$plugindir" "$pidgin_bin" || fail "$pidgin_bin does not search $plugindir"
ok "$plugindir is Pidgin's plugin folder"

# ---- Into a root -------------------------------------------------------------
# A real install only on a CI machine, and never over a copy someone installed.
real_install=false
if [[ $(id -u) -eq 0 && ${CI:-} == true ]]; then
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    echo "note: $package is installed already; leaving it alone and unpacking instead"
  else
    real_install=true
  fi
fi
if $real_install; then
  root=/
  installed_here=$package
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
  dpkg-query -L "$package" | grep -qxF "$plugindir/vellomar.so" ||
    fail "dpkg does not list $plugindir/vellomar.so for $package"
  ok "installed $package with dpkg -i (removed again at the end)"
else
  root=$work/root
  dpkg -x "$deb" "$root"
  ok "unpacked into a throwaway root with dpkg -x"
fi
module=${root%/}$plugindir/vellomar.so
[[ -f $module ]] || fail "no module at $module"

# The copyright file in Debian's machine-readable format, for the licence of
# the whole tree; the changelog for this version.
copyright=${root%/}$doc/copyright
head -1 "$copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "$doc/copyright is not in Debian's machine-readable format"
grep -Pzq '(^|\n)Files: \*\nCopyright: [^\n]+\nLicense: GPL-2\+\n' "$copyright" ||
  fail "$doc/copyright does not license every file GPL-2+"
zcat "${root%/}$doc/changelog.gz" | head -1 | grep -qF "$package ($version)" ||
  fail "$doc/changelog.gz does not start with $package ($version)"
ok "copyright in the machine-readable format (GPL-2+), changelog for $version"

# Each catalogue holds every text its .po translates.
for lang in "${languages[@]}"; do
  mo=${root%/}$(catalogue "$lang")
  want=$(msgfmt --statistics -o /dev/null "$source/po/$lang.po" 2>&1 | grep -Eo '^[0-9]+')
  got=$(msgunfmt "$mo" | grep -c '^msgid ') || fail "$mo is not a catalogue msgunfmt reads"
  ((got == want + 1)) || fail "$mo holds $((got - 1)) texts, $lang.po translates $want"
done
ok "every catalogue holds every text of its .po"

# Every Pidgin function the module calls must be one the real program exports,
# or Pidgin's loader (immediate binding) refuses it.
missing=$(comm -23 \
  <(nm -D --undefined-only "$module" | awk '{print $NF}' | grep '^pidgin_' | sort -u) \
  <(nm -D --defined-only "$pidgin_bin" | awk '{print $NF}' | sort -u))
[[ -z $missing ]] || fail "the module needs Pidgin functions the program lacks: $missing"
ok "every Pidgin function the module calls is exported by $pidgin_bin"

# ---- Probe it as Pidgin's loader does -----------------------------------------
"$probe" "$module" "$domain" || fail "the installed module did not register and load"
echo "package check passed"
