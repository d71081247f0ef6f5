# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian packages a script needs: checked, and installed, in this one
# place. Sourced by scripts/test, scripts/demo and scripts/bench:
#   source scripts/lib/deps.sh
#   need_debian_packages [--with-recommends] LIST...
# Each LIST file names packages, one a line ('#' starts a comment). When all
# are installed it returns at once. Otherwise, as root, it installs the
# missing ones (apt-get update, then apt-get install, without recommended
# packages unless asked) and, when prosody was among them, switches off the
# system-wide XMPP server its install starts: the tests and the demo run
# their own, on loopback. As any other user it prints the exact command to
# run as root, with and without sudo, and exits with status 1.

need_debian_packages() {
  local recommends=(--no-install-recommends)
  if [[ ${1:-} == --with-recommends ]]; then
    recommends=()
    shift
  fi
  local list
  for list in "$@"; do
    [[ -r $list ]] || { echo "$0: no package list $list" >&2; exit 2; }
  done

  local wanted=() missing=() pkg
  mapfile -t wanted < <(sed 's/#.*//' "$@" | awk 'NF { print $1 }' | sort -u)
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0

  local install="apt-get install -y ${recommends[*]:+${recommends[*]} }${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then
    echo "== installing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${recommends[@]}" "${missing[@]}"
    if [[ " ${missing[*]} " == *" prosody "* ]]; then
      echo "== switching off the system-wide prosody its install started"
      invoke-rc.d prosody stop >/dev/null 2>&1 || true
      # Under systemd it would start again at boot.
      if [[ -d /run/systemd/system ]]; then
        systemctl disable --now prosody >/dev/null 2>&1 || true
      fi
    fi
    return 0
  fi

  {
    echo "$0 needs Debian packages that are not installed: ${missing[*]}"
    echo "Install them as root (for example after 'su -'):"
    echo "    apt-get update && $install"
    echo "or with sudo:"
    echo "    sudo apt-get update && sudo $install"
    if [[ " ${missing[*]} " == *" prosody "* ]]; then
      echo "prosody's install starts a system-wide XMPP server, which nothing here needs"
      echo "(the tests and the demo run their own, on 127.0.0.1); to switch it off, as root:"
      echo "    systemctl disable --now prosody      (without systemd: invoke-rc.d prosody stop)"
    fi
    echo "Then run $0 again."
  } >&2
  exit 1
}
