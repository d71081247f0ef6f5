#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# deps_test.sh SOURCE_DIR
#
# The one dependency step of every script (scripts/lib/deps.sh), with
# stand-ins on PATH for dpkg-query (what is installed), id (who runs it) and
# apt-get, invoke-rc.d and systemctl (which only record their arguments): as
# root it installs what is missing, apt-get update first; as anyone else it
# prints the commands to run as root, with and without sudo, and stops.
set -euo pipefail
lib=$1/scripts/lib/deps.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/vellomar-deps-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
grep -qx -- "${*: -1}" "$STUB_DIR/installed" && printf 'install ok installed'
STUB
for cmd in apt-get invoke-rc.d systemctl; do
  printf '#!/usr/bin/env bash\necho "%s $*" >>"$STUB_DIR/calls"\n' "$cmd" >"$work/bin/$cmd"
done
printf '#!/usr/bin/env bash\necho "$STUB_UID"\n' >"$work/bin/id"
chmod +x "$work/bin/"*

printf 'cmake\n# a comment\n\nalpha   # needed by x\nbeta\n' >"$work/one.txt"
printf 'beta\ncmake\n' >"$work/two.txt"
printf 'prosody\n' >"$work/server.txt"

failures=0
# check NAME UID INSTALLED EXPECTED_STATUS ARGS... -- runs the step, leaves
# its output in $out and the stand-ins' calls in $calls.
check() {
  local name=$1 uid=$2 installed=$3 want_status=$4
  shift 4
  tr ' ' '\n' <<<"$installed" >"$work/installed"
  : >"$work/calls"
  local status=0
  out=$(PATH="$work/bin:$PATH" STUB_DIR=$work STUB_UID=$uid \
        bash -c 'source "$1"; shift; need_debian_packages "$@"; echo "(returned)"' \
        scripts/thing "$lib" "$@" 2>&1) || status=$?
  calls=$(cat "$work/calls")
  if ((status != want_status)); then
    echo "FAIL $name: status $status, expected $want_status"$'\n'"$out"
    failures=$((failures + 1))
  fi
  current=$name
}
has() { grep -qxF -- "$1" <<<"$2" || { echo "FAIL $current: no line \"$1\" in:"$'\n'"$2"; failures=$((failures + 1)); }; }
is() { [[ $2 == "$1" ]] || { echo "FAIL $current: expected \"$1\", got:"$'\n'"$2"; failures=$((failures + 1)); }; }

# Everything there: nothing said, nothing run, the script goes on.
check "all installed, as a user" 1000 "cmake alpha beta" 0 "$work/one.txt" "$work/two.txt"
is "(returned)" "$out"; is "" "$calls"
check "all installed, as root" 0 "cmake alpha beta" 0 "$work/one.txt" "$work/two.txt"
is "(returned)" "$out"; is "" "$calls"

# A user is told what to run, once per missing package, and the script stops.
check "missing, as a user" 1000 "cmake" 1 "$work/one.txt" "$work/two.txt"
has "scripts/thing needs Debian packages that are not installed: alpha beta" "$out"
has "    apt-get update && apt-get install -y --no-install-recommends alpha beta" "$out"
has "    sudo apt-get update && sudo apt-get install -y --no-install-recommends alpha beta" "$out"
has "Then run scripts/thing again." "$out"
is "" "$calls"
grep -q '(returned)' <<<"$out" && { echo "FAIL $current: the script went on"; failures=$((failures + 1)); }
check "missing, as a user, with recommends" 1000 "cmake" 1 --with-recommends "$work/one.txt"
has "    apt-get update && apt-get install -y alpha beta" "$out"
has "    sudo apt-get update && sudo apt-get install -y alpha beta" "$out"
check "prosody missing, as a user" 1000 "" 1 "$work/server.txt"
has "    systemctl disable --now prosody      (without systemd: invoke-rc.d prosody stop)" "$out"

# Root installs: the package lists first, then only what is missing.
check "missing, as root" 0 "cmake" 0 "$work/one.txt" "$work/two.txt"
is "apt-get update -qq"$'\n'"apt-get install -y -qq --no-install-recommends alpha beta" "$calls"
has "(returned)" "$out"
check "missing, as root, with recommends" 0 "cmake" 0 --with-recommends "$work/one.txt"
is "apt-get update -qq"$'\n'"apt-get install -y -qq alpha beta" "$calls"
# The system-wide XMPP server its install starts is stopped again; an
# installed prosody is left alone.
check "prosody missing, as root" 0 "" 0 "$work/server.txt"
has "invoke-rc.d prosody stop" "$calls"
check "prosody installed, as root" 0 "prosody cmake" 0 "$work/server.txt" "$work/one.txt"
grep -q prosody <<<"$calls" && { echo "FAIL $current: touched prosody: $calls"; failures=$((failures + 1)); }

# A list that is not there is a mistake of the calling script.
check "no such list" 0 "" 2 "$work/none.txt"
has "scripts/thing: no package list $work/none.txt" "$out"

((failures == 0)) || { echo "$failures failures"; exit 1; }
echo "deps: all cases passed"
