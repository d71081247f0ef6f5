# SPDX-License-Identifier: GPL-2.0-or-later
"""The commands the README and the guide give work from where they say to run
them: the top of the source tree, with the build in build/.

    commands_test.py --source-root DIR --build BUILD DOC.md...

Every command in a code block, and every inline one that starts with ctest or
cmake --build, is checked against the build BUILD (standing in for build/):
  ctest ...             names the build with --test-dir (from the top of the
                        tree a bare ctest finds no test and passes), and run
                        with -N finds at least one test;
  build/tests/PROG ...  PROG exists; its --gtest_filter picks a test case;
  cmake --build build   its --target is a target of the build;
  cmake -S . -B build   each -DNAME is a setting of the build (CMakeCache);
  scripts/NAME ...      the script exists and can be run;
  msginit -i build/...  the template it reads is one the build writes.
Other commands (apt-get, dpkg-buildpackage, rm, ...) are left alone.
Fails naming the file, the line, the command and what is wrong with it.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys

CODE_LINE = re.compile(r"^(?: {4}|\t)(.*)$")
INLINE = re.compile(r"`((?:ctest|cmake --build) [^`]*)`")
FIRST_WORDS = ("ctest", "cmake", "build/", "scripts/", "msginit")


def commands(text):
    """(line number, words) of each command the text gives."""
    found = []
    lines = text.split("\n")
    in_fence = False
    pending, start = "", 0
    for number, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            in_fence = not in_fence
            continue
        code = line if in_fence else None
        if code is None:
            match = CODE_LINE.match(line)
            # An indented line inside a list is text, not code: code blocks
            # follow a blank line or another code line.
            if match and (
                pending
                or number == 1
                or not lines[number - 2].strip()
                or CODE_LINE.match(lines[number - 2])
            ):
                code = match.group(1)
        if code is not None:
            if not pending:
                start = number
            if code.rstrip().endswith("\\"):
                pending += code.rstrip()[:-1] + " "
                continue
            code, pending = pending + code, ""
            try:
                words = shlex.split(code, comments=True)
            except ValueError:
                continue
            if words and words[0].startswith(FIRST_WORDS):
                found.append((start, words))
        else:
            pending = ""
            for inline in INLINE.findall(line):
                found.append((number, shlex.split(inline)))
    return found


def option(words, name):
    """The value of --name VALUE or --name=VALUE, or None."""
    for i, word in enumerate(words):
        if word == name and i + 1 < len(words):
            return words[i + 1]
        if word.startswith(name + "="):
            return word[len(name) + 1 :]
    return None


def run(args, cwd):
    result = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120)
    return result.returncode, result.stdout + result.stderr


def check_ctest(words, root, build):
    test_dir = option(words, "--test-dir")
    if test_dir is None:
        return "names no build (--test-dir build): from the top of the tree it finds no test"
    if test_dir.rstrip("/") != "build":
        return "names the build %s, not build" % test_dir
    args = [build if w == test_dir else w for w in words]
    status, output = run(args + ["-N"], root)
    total = re.search(r"Total Tests: (\d+)", output)
    if status != 0 or total is None or int(total.group(1)) == 0:
        return "finds no test (ctest -N: %s)" % output.strip().splitlines()[-1:]
    return None


def check_program(words, root, build):
    program = os.path.join(build, words[0][len("build/") :])
    if not os.access(program, os.X_OK):
        return "%s is not a program of the build" % words[0]
    pattern = option(words, "--gtest_filter")
    if pattern is not None:
        status, output = run([program, "--gtest_list_tests", "--gtest_filter=" + pattern], root)
        if status != 0 or not re.search(r"^  \S", output, re.M):
            return "--gtest_filter=%s picks no test case" % pattern
    return None


def check_cmake(words, root, build):
    if "--build" in words or "--install" in words:
        folder = option(words, "--build") or option(words, "--install")
        if folder is not None and folder.rstrip("/") != "build":
            return "names the build %s, not build" % folder
        target = option(words, "--target")
        if target is not None:
            status, output = run(["cmake", "--build", build, "--target", "help"], root)
            if not re.search(r"^\.\.\. %s( |$)" % re.escape(target), output, re.M):
                return "the build has no target %s" % target
        return None
    if option(words, "-S") not in (None, ".") or option(words, "-B") not in (None, "build"):
        return "configures another folder than -S . -B build"
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        settings = set(re.findall(r"^([A-Za-z_][A-Za-z0-9_]*):", cache.read(), re.M))
    for word in words:
        if word.startswith("-D"):
            name = word[2:].split("=")[0].split(":")[0]
            if name not in settings:
                return "-D%s is no setting of the build" % name
    return None


def check_script(words, root, build):
    if not os.access(os.path.join(root, words[0]), os.X_OK):
        return "%s is not a script of the tree" % words[0]
    return None


def check_input(words, root, build):
    template = option(words, "-i")
    if template is not None and template.startswith("build/"):
        if not os.path.isfile(os.path.join(build, template[len("build/") :])):
            return "the build writes no %s" % template
    return None


def problem(words, root, build):
    first = words[0]
    if first == "msginit":
        return check_input(words, root, build)
    if first == "ctest":
        return check_ctest(words, root, build)
    if first == "cmake":
        return check_cmake(words, root, build)
    if first.startswith("build/"):
        return check_program(words, root, build)
    if first.startswith("scripts/"):
        return check_script(words, root, build)
    return None


# The checks themselves, on commands a guide might give: each wrong one is
# caught for its own reason, each right one passes.
SELF_TEST = [
    ("    ctest -R translations_complete", "names no build"),
    ("    ctest --test-dir build-asan -R translations_complete", "names the build build-asan"),
    ("    ctest --test-dir build -R no_such_test_anywhere", "finds no test"),
    ("    ctest --test-dir build -R translations_complete", None),
    ("`ctest -R translations_complete`", "names no build"),
    ("    build/tests/service_test --gtest_filter=NoSuchSuite.*", "picks no test case"),
    ("    build/tests/no_such_test", "is not a program"),
    ("    cmake --build build --target no-such-target", "has no target"),
    ("    cmake --build build --target vellomar-update-po", None),
    ("    cmake -S . -B build -DVELLOMAR_NO_SUCH_SETTING=1", "is no setting"),
    ("    cmake -S . -B build \\\n          -DVELLOMAR_SERVICE_DOMAIN=acme.example", None),
    ("    scripts/no-such-script", "is not a script"),
    ("    scripts/test", None),
    ("    msginit -i build/po/no-such.pot -l sv_SE.UTF-8 -o po/sv.po", "writes no"),
    ("    msginit -i build/po/pidgin-vellomar.pot -l sv_SE.UTF-8 -o po/sv.po", None),
]


def self_test(root, build):
    failures = []
    for text, expected in SELF_TEST:
        found = commands("\n" + text + "\n")
        if len(found) != 1:
            failures.append("%r: %d commands found, not 1" % (text, len(found)))
            continue
        why = problem(found[0][1], root, build)
        if (why is None) != (expected is None) or (expected and expected not in why):
            failures.append("%r: %s, expected %s" % (text, why or "passes", expected or "a pass"))
    for failure in failures:
        print("FAIL: " + failure)
    print("self-test: %d cases, %d wrong" % (len(SELF_TEST), len(failures)))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("docs", nargs="*")
    args = parser.parse_args()
    root, build = os.path.abspath(args.source_root), os.path.abspath(args.build)
    if args.self_test:
        return self_test(root, build)

    failures, checked = [], 0
    for doc in args.docs:
        with open(doc, encoding="utf-8") as f:
            found = commands(f.read())
        for number, words in found:
            checked += 1
            why = problem(words, root, build)
            if why:
                failures.append("%s:%d: %s: %s" % (doc, number, shlex.join(words), why))
            else:
                print("ok: %s:%d: %s" % (os.path.basename(doc), number, shlex.join(words)))
    if not checked:
        failures.append("no command found in %s" % " ".join(args.docs))
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
