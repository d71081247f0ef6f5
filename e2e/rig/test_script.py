# SPDX-License-Identifier: GPL-2.0-or-later
"""Every scenario script reads as words and is made of steps the runner
knows, the demo's included (the demo is not run by the tests, so a slip
there would show only when someone runs scripts/demo); and every step form
the scenarios' README lists is one the runner takes. The steps go through
the runner's own dispatch in a dry run (scenario.DryRun), which carries
none of them out."""

import glob
import inspect
import itertools
import os
import re
import unittest

from scenario import DISPATCH, DryRun, Scenario
from script import read_steps
from waits import Failure

SCENARIOS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios")
README = os.path.join(SCENARIOS, "README.md")
VARIABLES = {"$domain": "vellomar.example", "$ring_interval": "30"}

# What stands for each of the README's placeholders in a step tried.
PLACEHOLDERS = {
    "NAME": ["c1"],
    "JID": ["c1@chat.vellomar.example"],
    "HOST": ["other.example"],
    "G": ["Vellomar"],
    "GROUP": ["Vellomar"],
    "PREF": ["ring_interval"],
    "PATH": ["/purple/logging/log_ims"],
    "VALUE": ["10"],
    "FILE": ["notify.so"],
    "CODE": ["de"],
    "TEXT": ["hello there"],
    "WINDOW": ["c1"],
    "KEY": ["Return"],
    "BUTTON": ["OK"],
    "PLUGIN": ["Vellomar"],
    "LABEL": ["140"],
    "N": ["2"],
    "SECONDS": ["5"],
    "A..B": ["9..13"],
    "STEP": ["start", "server"],
}
# Where the README's description follows its form after one space only.
ONE_SPACE_DESCRIPTIONS = ("one more line", "its urgency hint")


def readme_forms():
    """Each step form the README's indented lists give, as written (with
    its [options], its alternatives and its placeholders)."""
    forms = []
    with open(README, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for line in lines:
        if not line.startswith("    ") or line.startswith("     "):
            continue  # not in a list, or a description's next line
        parts = re.split(r"\s{2,}", line[4:].rstrip())
        form = parts[0]
        # "no window WINDOW     [for N s]: shows throughout": a bracket that
        # opens the description, closed by a colon, is the form's own.
        if len(parts) > 1 and re.match(r"\[[^\]]*\]:", parts[1]):
            form += " " + parts[1][: parts[1].index("]:") + 1]
        for opening in ONE_SPACE_DESCRIPTIONS:
            form = form.split(" " + opening)[0]
        form = re.sub(r"\s+\([^)]*\)$", "", form)  # "... PLUGIN (Pidgin)": a remark
        alternatives = form.split(" | ")
        for alternative in alternatives:
            # "expect agent opens ... | agent titles ...": "expect" is said once.
            if alternatives[0].startswith("expect ") and not alternative.startswith("expect "):
                alternative = "expect " + alternative
            forms.append(alternative)
    return forms


def expansions(form):
    """The steps a form stands for: with each [option] and without it, with
    each of a word's a|b alternatives, placeholders filled in."""
    bracket = re.search(r"\[([^\]]*)\]", form)
    if bracket:
        with_it = form[: bracket.start()] + bracket.group(1) + form[bracket.end() :]
        without = form[: bracket.start()] + form[bracket.end() :]
        return expansions(with_it) + expansions(without)
    choices = [w.split("|") for w in form.split()]
    steps = []
    for words in itertools.product(*choices):
        step = []
        for word in words:
            step += PLACEHOLDERS.get(word, [word])
        steps.append(step)
    return steps


def dry_run():
    run = DryRun()
    run.run_line(["caller", "c1", "c1@chat.vellomar.example"])
    return run


class ScenarioScripts(unittest.TestCase):
    def scenario_paths(self):
        paths = sorted(glob.glob(os.path.join(SCENARIOS, "*.scn")))
        self.assertIn("demo.scn", [os.path.basename(p) for p in paths])
        return paths

    def test_every_line_of_every_scenario_reads(self):
        for path in self.scenario_paths():
            with self.subTest(scenario=os.path.basename(path)):
                steps = list(read_steps(path, lambda: {}))
                self.assertTrue(steps)

    def test_every_step_of_every_scenario_is_one_the_runner_knows(self):
        for path in self.scenario_paths():
            run = DryRun()
            for number, words in read_steps(path, lambda: VARIABLES):
                with self.subTest(scenario="%s:%d" % (os.path.basename(path), number)):
                    try:
                        run.run_line(words)
                    except (Failure, ValueError) as e:
                        self.fail("%s: %s" % (" ".join(words), e))

    def test_every_step_form_the_readme_lists_is_one_the_runner_knows(self):
        forms = readme_forms()
        # The reading of the README found its lists: a few forms of each.
        for form in ("caller NAME JID", "start server", "expect NAME rings N times"):
            self.assertIn(form, forms)
        self.assertIn("expect no window WINDOW [for N s]", forms)
        for form in forms:
            for words in expansions(form):
                with self.subTest(form=form, step=" ".join(words)):
                    try:
                        dry_run().run_line(words)
                    except (Failure, ValueError) as e:
                        self.fail(str(e))

    def test_a_dry_run_reads_every_method_that_dispatches_steps(self):
        # One left out would stand still in a dry run: each step it takes
        # would pass unread.
        for name, method in inspect.getmembers(Scenario, inspect.isfunction):
            if re.search(r"^\s+match ", inspect.getsource(method), re.M):
                with self.subTest(method=name):
                    self.assertIn(name, DISPATCH)

    def test_a_dry_run_refuses_what_the_runner_refuses(self):
        # Near misses of known steps: the dry run is no rubber stamp.
        for step in (
            "start serverr",
            "expect c1 rings",
            "expect c1 rings many times",
            "expect no window c1 for 5",
            "expect window c1 is urgentt",
            "expect roster lacks c1 after 9-13",
            "expect c1 gets state gone within soon",
            "c2 says hi",  # never declared
            "expect agent sees c1 away",
            "agent waves c1",
        ):
            with self.subTest(step=step):
                with self.assertRaises((Failure, ValueError)):
                    dry_run().run_line(step.split())


if __name__ == "__main__":
    unittest.main()
