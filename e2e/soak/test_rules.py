# SPDX-License-Identifier: GPL-2.0-or-later
"""The soak's rules without Pidgin: its count of Pidgin's warnings, its plan
of outages, its reading of a waiting call's window title and its clearing of
an earlier run's folder."""

import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rules import OutagePlan, clear_run, is_warning, waiting_title, warning_kinds  # noqa: E402


class WarningsTest(unittest.TestCase):
    # Lines as Pidgin 2.14 writes them with -d, standard error joined in.
    WARNINGS = (
        "(12:17:39) g_log: void {anonymous}::attach_to_gtkconv(PidginConversation*, gpointer):"
        " assertion 'counter == NULL' failed",
        "(12:17:38) GLib-GObject: value \"-56383940\" of type 'gint' is invalid or out of range"
        " for property 'weight' of type 'gint'",
        "(12:17:39) GLib-GObject: g_signal_emit_by_name: assertion 'G_TYPE_CHECK_INSTANCE"
        " (instance)' failed",
        "(09:01:02) Gtk: gtk_widget_destroy: assertion 'GTK_IS_WIDGET (widget)' failed",
        "(09:01:02) Gdk: gdk_window_set_urgency_hint: assertion 'GDK_IS_WINDOW (window)' failed",
        "(09:01:02) GLib: g_source_remove: assertion 'tag > 0' failed",
        "(09:01:02) GdkPixbuf: gdk_pixbuf_scale_simple: assertion 'dest_width > 0' failed",
        "(09:01:02) GModule: cannot open module",
        "(09:01:02) GThread: thread creation failed",
        "(pidgin:4242): Pango-WARNING **: 12:00:00.000: Invalid UTF-8 string passed",
        "(pidgin:4242): GLib-GIO-CRITICAL **: 12:00:00.000: g_dbus_connection_call: assertion",
        "(12:00:00) util: CRITICAL: something",
    )
    NOT_WARNINGS = (
        "(12:17:38) jabber: Sending (ssl) (agent@vellomar.example/pidgin): <presence/>",
        "(12:17:38) gtkconv: setting active conversation on toolbar 0x55d0",
        "(12:17:38) vellomar: place_call",
        "(12:17:38) connection: Activating keepalive.",
        # The domains' names elsewhere than as the line's category.
        "(12:17:38) jabber: Recv (ssl)(45): <body>GLib-GObject: Gtk: hello</body>",
        "(12:17:38) GLibby: not a domain of GLib's",
        "(12:17:38) Gtkspell: not GTK's own domain",
        "GLib-GObject: without Pidgin's time stamp",
        "GTK Accessibility Module initialized",
    )

    def test_warnings_counted(self):
        for line in self.WARNINGS:
            with self.subTest(line=line):
                self.assertTrue(is_warning(line))

    def test_other_lines_not_counted(self):
        for line in self.NOT_WARNINGS:
            with self.subTest(line=line):
                self.assertFalse(is_warning(line))

    def test_kinds(self):
        lines = [
            "(12:17:39) g_log: void f(): assertion 'counter == NULL' failed",
            "(12:17:40) GLib-GObject: value \"-1663433156\" of type 'gint' is invalid",
            "(12:17:41) g_log: void f(): assertion 'counter == NULL' failed",
            "(12:17:42) GLib-GObject: value \"-56383940\" of type 'gint' is invalid",
            "(12:17:43) g_log: void f(): assertion 'counter == NULL' failed",
            "(pidgin:4242): Gtk-WARNING **: 12:00:00.000: widget 0x55d0c0ffee00 gone",
        ]
        self.assertEqual(
            warning_kinds(lines),
            [
                (3, "g_log: void f(): assertion 'counter == NULL' failed"),
                (2, "GLib-GObject: value \"N\" of type 'gint' is invalid"),
                (1, "(pidgin:N): Gtk-WARNING **: N:N:N: widget N gone"),
            ],
        )
        self.assertEqual(warning_kinds(lines, most=1), [(3, lines[0][11:])])
        self.assertEqual(warning_kinds([]), [])


class OutagePlanTest(unittest.TestCase):
    def plan_at(self, calls, count, seed=1):
        return OutagePlan.draw(random.Random(seed), calls, count)

    def test_drawn_as_seeded(self):
        # The same seed strikes the same calls with the same kinds, as runs
        # before the plan drew them.
        rng = random.Random(20261225)
        picks = rng.sample(range(1000), 20)
        kinds = {
            i: rng.choices(["restart", "cut", "black-hole"], weights=(2, 2, 1))[0] for i in picks
        }
        self.assertEqual(self.plan_at(1000, 20, 20261225).planned, kinds)

    def test_more_outages_than_calls(self):
        plan = self.plan_at(3, 10)
        self.assertEqual(sorted(plan.planned), [0, 1, 2])

    def test_one_at_a_time_and_none_lost(self):
        plan = OutagePlan({2: "cut", 3: "restart", 4: "black-hole"})
        # (call at its strike point, or "end" of the outage under way;
        # what is struck then)
        steps = (
            (0, None),
            (2, "cut"),
            (3, None),  # falls inside the cut: moves on
            (4, None),  # so does this one
            (5, None),
            ("end", None),
            (6, "restart"),  # the first that moved, at the next strike point
            ("end", None),
            (7, "black-hole"),
            ("end", None),
            (8, None),
        )
        for step, struck in steps:
            with self.subTest(step=step):
                if step == "end":
                    plan.ended()
                else:
                    self.assertEqual(plan.claim(step), struck)
        self.assertEqual(plan.moved(), 2)
        self.assertEqual(plan.not_struck(), 0)

    def test_not_struck_when_the_run_ends_first(self):
        plan = OutagePlan({1: "cut", 2: "restart", 9: "cut"})
        self.assertEqual(plan.claim(1), "cut")
        self.assertIsNone(plan.claim(2))  # moved, and no call comes after the cut
        plan.ended()
        self.assertEqual(plan.not_struck(), 2)  # call 2's, moved; call 9's, never reached

    def test_each_planned_outage_struck_once(self):
        plan = self.plan_at(200, 30, seed=5)
        struck = []
        for call in range(200):
            kind = plan.claim(call)
            if kind:
                struck.append(kind)
                plan.ended()
        self.assertEqual(sorted(struck), sorted(plan.planned.values()))
        self.assertEqual(plan.moved(), 0)
        self.assertEqual(plan.not_struck(), 0)


class WaitingTitleTest(unittest.TestCase):
    NAME, JID = "Caller 12", "s3.vellomar.example@chat.vellomar.example"

    def test_titles(self):
        pattern = re.compile(waiting_title(self.NAME, self.JID))
        table = (
            ("(1 waiting) Caller 12", True),
            ("(10 waiting) Caller 12", True),
            ("(2 waiting) s3.vellomar.example@chat.vellomar.example", True),
            ("(2 waiting) s3.vellomar.example@chat.vellomar.example/sim", True),
            ("Caller 12", False),  # answered: no marker
            ("(1 waiting) Caller 123", False),
            ("(1 waiting) Caller 1", False),
            ("(1 waiting) s3xvellomar.example@chat.vellomar.example", False),
            ("[1] (1 waiting) Caller 12", False),
            ("(waiting) Caller 12", False),
        )
        for title, marked in table:
            with self.subTest(title=title):
                self.assertEqual(bool(pattern.search(title)), marked)
        # The same through a POSIX extended expression, as xdotool compiles it.
        r = subprocess.run(
            ["grep", "-E", waiting_title(self.NAME, self.JID)],
            input="".join(t + "\n" for t, _ in table),
            capture_output=True,
            text=True,
        )
        self.assertEqual(r.stdout.splitlines(), [t for t, marked in table if marked])

    def test_names_taken_literally(self):
        pattern = re.compile(waiting_title("Pat (VIP) *", self.JID))
        self.assertTrue(pattern.search("(1 waiting) Pat (VIP) *"))
        self.assertFalse(pattern.search("(1 waiting) Pat VIP "))


class ClearRunTest(unittest.TestCase):
    def test_an_earlier_runs_files_go_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as folder:
            runs = [
                "pidgin.events",
                "pidgin.log",
                "pidgin-baseline.events",
                "sounds.events",
                "simulator.events",
                "prosody.log",
                "xvfb.log",
                "report.json",
                "report.md",
                "backtrace-pidgin.txt",
                "core.4242",
            ]
            kept = ["notes.txt", "core.txt", "other.log"]
            for name in runs + kept:
                with open(os.path.join(folder, name), "w") as f:
                    f.write("earlier\n")
            os.mkdir(os.path.join(folder, "core"))
            self.assertEqual(sorted(clear_run(folder)), sorted(runs))
            self.assertEqual(sorted(os.listdir(folder)), sorted(kept + ["core"]))
            self.assertEqual(clear_run(folder), [])


if __name__ == "__main__":
    unittest.main()
