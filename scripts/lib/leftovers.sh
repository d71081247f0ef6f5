# SPDX-License-Identifier: GPL-2.0-or-later
# What a run leaves in the user's home and in the system's temporary folder.
# Sourced by scripts/test:
#   source scripts/lib/leftovers.sh
#   leftovers_snapshot FILE      before the run
#   leftovers_check FILE         after it: fails, naming each entry that is new
# An entry counts when the user running this owns it: in the home down to
# four levels (~/.cache/gstreamer-1.0/registry.x86_64.bin is three), without
# the source tree and its build folders, which may lie in the home; in /tmp
# (and TMPDIR, when it names another folder) its top level, where programs
# make their files and folders. The X servers' shared socket folders
# (/tmp/.X11-unix and its kin) are the system's: the first X server on a
# fresh machine makes them, and they stay for every later one.
#   LEFTOVERS_IGNORE=REGEX       entries (full paths) not to count, for a
#                                machine where other work writes there
#                                meanwhile (unset: every entry counts)

leftovers_list() {
  local tree user
  tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  user=$(id -u)
  {
    find "$HOME" -xdev -maxdepth 4 \( -path "$tree" -o -path "$tree/*" \) -prune \
      -o -user "$user" -print 2>/dev/null || true
    local tmp
    for tmp in /tmp ${TMPDIR:+"$TMPDIR"}; do
      [[ -d $tmp ]] && find "$tmp" -xdev -mindepth 1 -maxdepth 1 -user "$user" \
        ! -regex '.*/\.\(X11\|ICE\|XIM\|font\|Test\)-unix' -print 2>/dev/null
    done || true
  } | sort -u
}

leftovers_snapshot() {
  leftovers_list >"$1"
}

leftovers_check() {
  local before=$1 new
  new=$(comm -13 "$before" <(leftovers_list))
  if [[ -n ${LEFTOVERS_IGNORE:-} && -n $new ]]; then
    new=$(grep -Ev -- "$LEFTOVERS_IGNORE" <<<"$new" || true)
  fi
  if [[ -n $new ]]; then
    echo "FAIL: the run left these in the home ($HOME) or the temporary folder:" >&2
    sed 's/^/  /' <<<"$new" >&2
    return 1
  fi
}
