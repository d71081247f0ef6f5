# SPDX-License-Identifier: GPL-2.0-or-later
"""Every test of the build runs in the private home (CMakeLists.txt,
VELLOMAR_TEST_ENVIRONMENT), after the fixture has made it:

    isolation_test.py BUILD HOME

Reads the tests as ctest has them (ctest --show-only=json-v1) and fails,
naming them, on each test whose environment does not put HOME, the XDG
folders and TMPDIR inside HOME, or that does not require the fixture. A
test added in a folder that does not call vellomar_isolate_tests(), or
cases of a test program whose list of cases is not registered, are caught
here rather than by what they leave in the user's home.
"""

import json
import os
import subprocess
import sys

FIXTURE = "vellomar_test_folders"
FOLDERS = (
    "HOME",
    "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_STATE_HOME",
    "XDG_RUNTIME_DIR",
    "TMPDIR",
)


def problems(test, home):
    if "fixtures_setup" in test or "fixtures_cleanup" in test:
        return []
    found = []
    environment = {}
    for assignment in test["properties"].get("ENVIRONMENT", []):
        name, _, value = assignment.partition("=")
        environment[name] = value
    for name in FOLDERS:
        value = environment.get(name)
        if value is None or not (value == home or value.startswith(home + "/")):
            found.append("%s is %s" % (name, "not set" if value is None else value))
    if FIXTURE not in test["properties"].get("FIXTURES_REQUIRED", []):
        found.append("does not require the fixture " + FIXTURE)
    return found


def main():
    build, home = sys.argv[1], os.path.abspath(sys.argv[2])
    listing = subprocess.run(
        ["ctest", "--test-dir", build, "--show-only=json-v1"],
        capture_output=True,
        text=True,
        check=True,
    )
    tests = json.loads(listing.stdout)["tests"]
    failures = 0
    for test in tests:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        test["properties"] = properties
        if "FIXTURES_SETUP" in properties:
            test["fixtures_setup"] = True
        if "FIXTURES_CLEANUP" in properties:
            test["fixtures_cleanup"] = True
        for problem in problems(test, home):
            failures += 1
            print("FAIL: %s: %s" % (test["name"], problem))
    print("%d tests read, %d problems" % (len(tests), failures))
    return 1 if failures or not tests else 0


if __name__ == "__main__":
    sys.exit(main())
