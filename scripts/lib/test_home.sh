# SPDX-License-Identifier: GPL-2.0-or-later
# A home of the tests' own, for programs a script runs outside ctest (the
# fuzz targets, the formatter): the same folders CMakeLists.txt gives every
# test (VELLOMAR_TEST_ENVIRONMENT), so nothing lands in the user's home or
# in the system's temporary folder.
#   source scripts/lib/test_home.sh
#   use_test_home FOLDER     makes FOLDER's folders and exports HOME, the XDG
#                            folders and TMPDIR into them

use_test_home() {
  local home=$1
  mkdir -p "$home"/{.cache,.config,.local/share,.local/state,runtime,tmp}
  chmod 700 "$home/runtime"
  export HOME=$home
  export XDG_CACHE_HOME=$home/.cache XDG_CONFIG_HOME=$home/.config
  export XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state
  export XDG_RUNTIME_DIR=$home/runtime TMPDIR=$home/tmp
}
