#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# check-package.sh CPACK BUILD_DIR PROBE PLUGINDIR DOMAIN
#
# Builds the Debian package from BUILD_DIR, checks its control fields and
# contents, puts it into a throwaway root with `dpkg -x` (or, as root with
# CI=true, installs it for real and removes it again afterwards), and probes
# the module from Pidgin's plugin folder inside that root with PROBE, a
# headless libpurple.
set -euo pipefail

cpack=$1 build=$2 probe=$3 plugindir=$4 domain=$5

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

# ---- Build the package from what the build folder holds ----------------------


if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
      >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
fi
mapfile -t debs < <(find "$work/out" -maxdepth 1 -name '*.deb')
((${#debs[@]} == 1)) || { cat "$work/cpack.log" >&2; fail "expected one .deb, found ${#debs[@]}"; }
deb=${debs[0]}
ok "built $(basename "$deb")"

# ---- Control fields ---------------------------------------------------------
package=$(dpkg-deb -f "$deb" Package)
depends=$(dpkg-deb -f "$deb" Depends)
description=$(dpkg-deb -f "$deb" Description)
# Depends lists each package as "name (op version)"; both hosts must be there
# with a version bound.
for host in pidgin libpurple0; do
  grep -Eq "(^|, )$host \(>= [0-9]" <<<"$depends" || fail "Depends lacks a versioned $host: $depends"
done
ok "depends on versioned pidgin and libpurple0 ($depends)"
grep -qF "$domain" <<<"$description" || fail "description does not name the domain $domain"
ok "description names the service domain $domain"

# ---- Contents: the module in Pidgin's plugin folder, nothing else -----------
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}')
[[ $files == "./${plugindir#/}/vellomar.so" ]] ||
  fail "package should hold only .$plugindir/vellomar.so, holds: $files"
if dpkg-deb -c "$deb" | grep -Eq ' \./(root|home)(/| |$)'; then
  fail "package carries a home folder"
fi
ok "holds only $plugindir/vellomar.so"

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

# Every Pidgin function the module calls must be one the real program exports,
# or Pidgin's loader (immediate binding) refuses it.
missing=$(comm -23 \
  <(nm -D --undefined-only "$module" | awk '{print $NF}' | grep '^pidgin_' | sort -u) \
  <(nm -D --defined-only "$pidgin_bin" | awk '{print $NF}' | sort -u))
[[ -z $missing ]] || fail "the module needs Pidgin functions the program lacks: $missing"
ok "every Pidgin function the module calls is exported by $pidgin_bin"

# ---- Probe it as Pidgin's loader does -----------------------------------------
"$probe" "$module" || fail "the installed module did not register and load"
echo "package check passed"
