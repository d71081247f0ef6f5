# SPDX-License-Identifier: GPL-2.0-or-later
"""The ring oracle against a few timing tables: a call that began at 100 s
with a ring interval of 5 s."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ring_oracle import (  # noqa: E402
    RING_EARLY_S,
    RING_SLACK_S,
    check_rings,
    due,
    rings_after_answer,
    rings_watch,
)

START, INTERVAL = 100.0, 5


class RingsTest(unittest.TestCase):
    def check(self, rings, n):
        return check_rings(rings, START, INTERVAL, n)

    def test_due_at_once_then_each_interval(self):
        self.assertEqual(due(START, INTERVAL, 3), [100.0, 105.0, 110.0])
        self.assertEqual(
            rings_watch(START, INTERVAL, 3), (100.0 - RING_EARLY_S, 110.0 + RING_SLACK_S)
        )

    def test_no_ring_at_all(self):
        self.assertEqual(
            rings_watch(START, INTERVAL, 0), (100.0 - RING_EARLY_S, 105.0 + RING_SLACK_S)
        )
        self.assertIsNone(self.check([], 0))
        self.assertIsNone(self.check([120.0], 0))  # after the watch
        self.assertEqual(self.check([100.1], 0), "1 rings by 7.0 s into the call, expected 0")

    def test_on_time(self):
        self.assertIsNone(self.check([100.0, 105.0, 110.0], 3))
        self.assertIsNone(self.check([100.3, 105.9, 111.5], 3))

    def test_early_within_slack(self):
        self.assertIsNone(self.check([100.0 - RING_EARLY_S, 104.9, 109.8], 3))

    def test_too_early(self):
        self.assertEqual(
            self.check([100.0, 103.0, 110.0], 3),
            "ring 2 came 3.00 s into the call, expected 4.75..7.00 s",
        )

    def test_late(self):
        self.assertEqual(
            self.check([100.0, 107.5, 111.0], 3),
            "ring 2 came 7.50 s into the call, expected 4.75..7.00 s",
        )

    def test_missing(self):
        self.assertEqual(
            self.check([100.0, 105.0], 3), "2 rings by 12.0 s into the call, expected 3"
        )
        self.assertEqual(self.check([], 1), "0 rings by 2.0 s into the call, expected 1")

    def test_extra_ring(self):
        self.assertEqual(
            self.check([100.0, 105.0, 110.0, 111.0], 3),
            "4 rings by 12.0 s into the call, expected 3",
        )

    def test_rings_outside_the_watch_do_not_count(self):
        # One of an earlier call, one after the watch ends.
        self.assertIsNone(self.check([90.0, 100.0, 105.0, 113.0], 2))


class SilenceTest(unittest.TestCase):
    def test_silent(self):
        self.assertEqual(rings_after_answer([95.0, 100.0], 100.0, INTERVAL), [])

    def test_ring_under_way_within_slack(self):
        self.assertEqual(rings_after_answer([100.0 + RING_SLACK_S - 0.1], 100.0, INTERVAL), [])

    def test_ring_after_answer(self):
        self.assertEqual(rings_after_answer([101.0, 105.0, 111.0], 100.0, INTERVAL), [105.0, 111.0])

    def test_after_the_watch(self):
        self.assertEqual(rings_after_answer([112.5], 100.0, INTERVAL), [])


if __name__ == "__main__":
    unittest.main()
