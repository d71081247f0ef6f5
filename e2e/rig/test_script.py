# SPDX-License-Identifier: GPL-2.0-or-later
"""Every scenario script reads as words, the demo's included: the demo is
not run by the tests, so a quoting slip there would show only when someone
runs scripts/demo."""

import glob
import os
import unittest

from script import read_steps

SCENARIOS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scenarios")


class ScenarioScripts(unittest.TestCase):
    def test_every_line_of_every_scenario_reads(self):
        paths = sorted(glob.glob(os.path.join(SCENARIOS, "*.scn")))
        self.assertIn("demo.scn", [os.path.basename(p) for p in paths])
        for path in paths:
            with self.subTest(scenario=os.path.basename(path)):
                steps = list(read_steps(path, lambda: {}))
                self.assertTrue(steps)


if __name__ == "__main__":
    unittest.main()
