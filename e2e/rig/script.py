# SPDX-License-Identifier: GPL-2.0-or-later
"""Reading a scenario script: one step a line, words as in a shell, with
$variables filled in as each line is reached."""

import shlex

from waits import Failure


def read_steps(path, variables):
    """Gives (line number, words) for each step of the script at PATH.
    VARIABLES() gives the $names and their values when a line is reached,
    so that a step sees what the steps before it set."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        # Read once, words as in a shell: a "#" outside quotes starts a
        # comment, one inside them is text.
        try:
            words = shlex.split(line, comments=True)
        except ValueError as e:
            raise Failure("%s:%d: %s\n    %s" % (path, number, line.strip(), e))
        if not words:
            continue
        values = variables()
        for name, value in values.items():
            words = [x.replace(name, value) for x in words]
        yield number, words


def pref_value(text):
    """A preference value as written in a scenario: on/off, a number, or text."""
    if text in ("on", "true", "TRUE", "off", "false", "FALSE"):
        return text in ("on", "true", "TRUE")
    return int(text) if text.lstrip("-").isdigit() else text


def setting_value(text):
    """A module setting as written after `set`: a number, or on (anything
    else is off)."""
    return int(text) if text.lstrip("-").isdigit() else text in ("on", "true", "TRUE")
