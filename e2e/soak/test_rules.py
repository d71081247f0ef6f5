# SPDX-License-Identifier: GPL-2.0-or-later
"""The soak's rules without Pidgin: its count of Pidgin's warnings, its plan
of outages, its reading of a waiting call's window title, its reading of the
notification server's traffic and what it reports of it, and its clearing of
an earlier run's folder."""

import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402
from rules import (  # noqa: E402
    NotificationTimeline,
    OutagePlan,
    clear_run,
    is_warning,
    monitor_args,
    names,
    notification_figures,
    waiting_title,
    warning_kinds,
)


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
            ("(waiting) Caller 12", False),
            # Message Notification's count and its "insert string into title"
            # ("(*)", written in front of its count), before or after the
            # module's count, as the two write them in turn.
            ("(1 waiting) (*)[2] Caller 12", True),
            ("(*)[2] (1 waiting) Caller 12", True),
            ("(*)(1 waiting) [2] Caller 12", True),
            ("[1] (1 waiting) Caller 12", True),
            ("(1 waiting) [1] (*)Caller 12", True),
            ("(3 waiting) (*)s3.vellomar.example@chat.vellomar.example/sim", True),
            ("(*)[2] Caller 12", False),  # answered: their marks alone
            ("(1 waiting) (1 waiting) Caller 12", False),  # the module's count twice
            ("(1 waiting) (*)(*)Caller 12", False),
            ("(1 waiting) [1] [1] Caller 12", False),
            ("(1 waiting) (*) Caller 12", False),  # "(*)" is written without a space
            ("(1 waiting) (*)[2] Caller 123", False),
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


# What dbus-monitor printed on an agent's bus (its own arguments, format and
# interleaving; times shortened): a notification shown, replaced by one for
# two calls, let expire by the server, one the server refused (an error), a
# withdrawal, and replies to other calls that are none of the server's.
MONITOR = """\
signal time=1000.000000 sender=org.freedesktop.DBus -> destination=:1.9 serial=2 path=/org/freedesktop/DBus; interface=org.freedesktop.DBus; member=NameAcquired
   string ":1.9"
method call time=1001.000000 sender=:1.5 -> destination=org.freedesktop.Notifications serial=7 path=/org/freedesktop/Notifications; interface=org.freedesktop.Notifications; member=Notify
   string "Pidgin"
   uint32 0
   string "pidgin"
   string "Caller 12"
   string "waiting 0:04
"are you there?" [soon
hello"
   array [
      string "default"
      string "Answer"
   ]
   array [
      dict entry(
         string "urgency"
         variant             byte 1
      )
   ]
   int32 -1
method return time=1001.500000 sender=:1.5 -> destination=:1.2 serial=9 reply_serial=7
   uint32 8
method return time=1001.010000 sender=:1.7 -> destination=:1.5 serial=4 reply_serial=7
   uint32 3
method call time=1005.000000 sender=:1.5 -> destination=org.freedesktop.Notifications serial=8 path=/org/freedesktop/Notifications; interface=org.freedesktop.Notifications; member=Notify
   string "Pidgin"
   uint32 3
   string "pidgin"
   string "2 callers waiting"
   string "Caller 12, since 14:03: are you there?
Caller 3, since 14:04: hello"
   array [
   ]
   array [
   ]
   int32 0
method return time=1005.010000 sender=:1.7 -> destination=:1.5 serial=5 reply_serial=8
   uint32 3
signal time=1010.000000 sender=:1.7 -> destination=:1.5 serial=6 path=/org/freedesktop/Notifications; interface=org.freedesktop.Notifications; member=NotificationClosed
   uint32 3
   uint32 1
method call time=1011.000000 sender=:1.5 -> destination=org.freedesktop.Notifications serial=9 path=/org/freedesktop/Notifications; interface=org.freedesktop.Notifications; member=Notify
   string "Pidgin"
   uint32 0
   string "pidgin"
   string "Caller 3"
   string "hello"
   array [
   ]
   array [
   ]
   int32 0
error time=1011.010000 sender=:1.7 -> destination=:1.5 error_name=org.freedesktop.DBus.Error.Failed reply_serial=9
   string "refused"
method call time=1012.000000 sender=:1.5 -> destination=org.freedesktop.Notifications serial=10 path=/org/freedesktop/Notifications; interface=org.freedesktop.Notifications; member=CloseNotification
   uint32 3
method return time=1012.010000 sender=:1.7 -> destination=:1.5 serial=7 reply_serial=10
method call time=1013.000000 sender=:1.5 -> destination=org.freedesktop.Notifications serial=11 path=/org/freedesktop/Notifications; interface=org.freedesktop.Notifications; member=Notify
   string "Pidgin"
   uint32 0
   string "pidgin"
   string "Caller 3"
   string "hello"
   array [
   ]
   array [
   ]
   int32 0
method return time=1013.010000 sender=:1.7 -> destination=:1.5 serial=8 reply_serial=11
   uint32 4
"""


def read_monitor(text, clock=lambda wall: wall):
    timeline = NotificationTimeline(clock)
    for line in text.splitlines():
        timeline.feed(line)
    timeline.flush()
    return timeline


class MonitorTest(unittest.TestCase):
    def blocks(self):
        """MONITOR's messages: [header, argument lines]."""
        out = []
        for line in MONITOR.splitlines():
            if re.match(r"^(method|signal|error) ", line):
                out.append([line, []])
            else:
                out[-1][1].append(line)
        return out

    def test_arguments(self):
        notify = self.blocks()[1][1]
        self.assertEqual(
            monitor_args(notify),
            [
                "Pidgin",
                0,
                "pidgin",
                "Caller 12",
                'waiting 0:04\n"are you there?" [soon\nhello',
                ["default", "Answer"],
                [["urgency", 1]],
                -1,
            ],
        )
        self.assertEqual(monitor_args(["   uint32 3", "   uint32 1"]), [3, 1])
        self.assertEqual(monitor_args([]), [])

    def test_what_was_open_and_when(self):
        timeline = read_monitor(MONITOR, clock=lambda wall: wall - 1000)
        self.assertEqual(
            [
                (round(s, 3), e if e is None else round(e, 3), text)
                for s, e, text in timeline.segments_now()
            ],
            [
                # Shown when the server's reply gave its id; the other reply
                # to serial 7 went to another peer.
                (1.01, 5.01, 'Caller 12\nwaiting 0:04\n"are you there?" [soon\nhello'),
                # Replaced in place: one notification, its text from then on.
                (
                    5.01,
                    10.0,
                    "2 callers waiting\nCaller 12, since 14:03: are you there?\n"
                    "Caller 3, since 14:04: hello",
                ),
                # The refused one opened nothing; the last is still open.
                (13.01, None, "Caller 3\nhello"),
            ],
        )
        self.assertEqual((timeline.notify_calls, timeline.close_calls), (4, 1))
        self.assertEqual(timeline.closed, {1: 1})
        table = ((0.5, 0), (1.02, 1), (7.0, 1), (10.5, 0), (12.0, 0), (14.0, 1))
        for t, n in table:
            with self.subTest(t=t):
                self.assertEqual(timeline.open_at(t), n)
        # Open all along a span: a close and a new one inside it is a dip.
        table = (((1.02, 9.0), 1), ((9.0, 14.0), 0), ((13.5, 20.0), 1), ((0.0, 2.0), 0))
        for (t0, t1), n in table:
            with self.subTest(span=(t0, t1)):
                self.assertEqual(timeline.open_least(t0, t1), n)

    def test_a_message_cut_short_is_taken_in(self):
        # The monitor stopped after a Notify's reply and before the next
        # header: flush() still takes the reply in.
        cut = MONITOR[: MONITOR.index("method call time=1005")]
        timeline = read_monitor(cut)
        self.assertEqual([(s, e) for s, e, _ in timeline.segments_now()], [(1001.01, None)])


def shown(t, nid, summary, body, serial):
    """dbus-monitor's lines for a Notify at T answered at once with NID."""
    return [
        "method call time=%.3f sender=:1.5 -> destination=org.freedesktop.Notifications "
        "serial=%d path=/org/freedesktop/Notifications; "
        "interface=org.freedesktop.Notifications; member=Notify" % (t, serial),
        '   string "Pidgin"',
        "   uint32 0",
        '   string ""',
        '   string "%s"' % summary,
        '   string "%s"' % body,
        "   array [",
        "   ]",
        "   array [",
        "   ]",
        "   int32 -1",
        "method return time=%.3f sender=:1.7 -> destination=:1.5 serial=%d reply_serial=%d"
        % (t, 9000 + serial, serial),
        "   uint32 %d" % nid,
    ]


def closed(t, nid, reason):
    return [
        "signal time=%.3f sender=:1.7 -> destination=:1.5 serial=1 "
        "path=/org/freedesktop/Notifications; interface=org.freedesktop.Notifications; "
        "member=NotificationClosed" % t,
        "   uint32 %d" % nid,
        "   uint32 %d" % reason,
    ]


JID = "s%d.vellomar.example@chat.vellomar.example"


class FiguresTest(unittest.TestCase):
    """A short day on a desktop, each call showing one way the figures can
    go wrong."""

    CALLS = [
        # Today's stock server and ring: expired after 10 s, shown again at
        # the next ring, withdrawn right after the answer.
        dict(n=1, name="Caller 1", jid=JID % 1, wait=(0, 40), answered_at=40, closed_at=42),
        # Shown alone, then in the notification for two calls, which stays
        # 10 s after the answer. "Caller 12" is not "Caller 1".
        dict(n=12, name="Caller 12", jid=JID % 12, wait=(0, 20), answered_at=20, closed_at=50),
        # Named in the notification for two calls all along, never answered.
        dict(n=3, name="Caller 3", jid=JID % 3, wait=(5, 30), answered_at=None, closed_at=31),
        # Named by its address only (the service had not named the caller),
        # and so is the same caller's next call, from 2 s in: neither is
        # named by the other's, nor by the address of s14.
        dict(n=4, name="Caller 4", jid=JID % 4, wait=(50, 60), answered_at=60, closed_at=62),
        dict(n=5, name="Caller 5", jid=JID % 4, wait=(70, 80), answered_at=80, closed_at=81),
        # Off the screen only while an outage lasted.
        dict(n=6, name="Caller 6", jid=JID % 6, wait=(100, 130), answered_at=130, closed_at=131),
        # Never waited (answered before its first line was in): no share.
        dict(n=7, name="Caller 7", jid=JID % 7, wait=None, answered_at=140, closed_at=141),
    ]
    OUTAGES = [(108.0, 121.0)]

    def figures(self):
        lines = []
        for step in (
            shown(0.5, 1, "Caller 1", "hi", 1),
            closed(10.5, 1, 1),
            shown(0.2, 2, "Caller 12", "hello", 2),
            shown(5.0, 2, "2 callers waiting", "Caller 12: hello\nCaller 3: hi", 3),
            shown(30.5, 1, "Caller 1", "hi", 4),
            closed(30.0, 2, 3),
            closed(40.5, 1, 3),
            shown(50.0, 5, JID % 4 + "/sim", "hi", 5),
            closed(60.5, 5, 3),
            shown(70.0, 6, JID % 14 + "/sim", "hi", 6),
            closed(81.0, 6, 3),
            shown(72.0, 8, JID % 4 + "/sim", "hi", 9),
            closed(80.0, 8, 3),
            shown(100.2, 7, "Caller 6", "hi", 7),
            closed(110.0, 7, 3),
            shown(120.0, 7, "Caller 6", "hi", 8),
            closed(130.5, 7, 3),
        ):
            lines.extend(step)
        # dbus-monitor reports in time order.
        timeline = read_monitor("\n".join(sorted_blocks(lines)))
        return notification_figures(self.CALLS, timeline, 200.0, self.OUTAGES)

    def test_share_of_each_wait(self):
        f = self.figures()
        expected = {"1": 19.5 / 40, "12": 19.8 / 20, "3": 1.0, "4": 1.0, "5": 0.8, "6": 19.8 / 30}
        self.assertEqual(sorted(f["share"]), sorted(expected))
        for n, share in expected.items():
            with self.subTest(call=n):
                self.assertAlmostEqual(f["share"][n], share, delta=0.001)  # rounded to 3
        self.assertEqual(f["calls_waited"], 6)
        self.assertAlmostEqual(f["share_lowest"], 19.5 / 40, delta=0.001)
        self.assertAlmostEqual(f["share_median"], (0.8 + 19.8 / 20) / 2, delta=0.001)
        self.assertEqual((f["calls_share_95"], f["calls_share_under_50"]), (3, 1))
        self.assertEqual(f["calls_never_shown"], 0)
        self.assertAlmostEqual(f["first_median_s"], 0.2)  # of 0.5, 0.2, 0, 0, 2, 0.2
        self.assertAlmostEqual(f["first_longest_s"], 2.0)

    def test_silent_and_false(self):
        f = self.figures()
        # Call 1 between expiry and the next ring (call 5's first 2 s are
        # its arrival); call 6 only while the outage lasted.
        self.assertEqual(f["silent"], [1, 6])
        self.assertEqual(f["silent_in_outage"], [6])
        # The notification for two calls names call 12 8 s past its answer
        # and the grace; call 1's withdrawal came within the grace, and the
        # address named call 4 only while it was open, not in call 5.
        self.assertEqual(f["false"], [12])
        self.assertAlmostEqual(f["false_s"], 8.0)

    def test_traffic_per_waiting_call_and_minute(self):
        f = self.figures()
        # 9 Notify and no CloseNotification over 40+20+25+10+10+30 s of waits.
        self.assertAlmostEqual(f["waiting_minutes"], 135 / 60, places=2)
        self.assertAlmostEqual(f["per_waiting_call_minute"], 4.0)
        self.assertEqual(f["closed_by_reason"], {"1": 1, "3": 7})

    def test_names_as_a_whole(self):
        table = (
            ("Caller 1", "Caller 1", True),
            ("Caller 1, since 14:03: hi", "Caller 1", True),
            ("Caller 12", "Caller 1", False),
            ("Caller 1.5", "Caller 1", False),
            ("waiting: Caller 1.", "Caller 1", True),
            ("s3.vellomar.example@chat.vellomar.example/sim", JID % 3, True),
            ("s13.vellomar.example@chat.vellomar.example", JID % 3, False),
            ("xs3.vellomar.example@chat.vellomar.example", JID % 3, False),
        )
        for text, token, named in table:
            with self.subTest(text=text, token=token):
                self.assertEqual(names(text, token), named)

    def test_report(self):
        f = self.figures()
        f.update(samples=10, samples_hidden=0, held_back_most=0, refocused=0)
        report = {
            "rows": [],
            "outages": [],
            "outages_planned": 0,
            "outages_moved": 0,
            "outages_not_struck": 0,
            "entries_after": None,
            "crash": None,
            "notifications": f,
        }
        text = soak.markdown(report)
        self.assertIn("6 calls that waited, 2.2 minutes in all", text)
        self.assertIn("lowest 49 %", text)
        self.assertIn("2 of 6 calls, 1 of them only during an outage (silent: calls 1, 6)", text)
        self.assertIn("1 calls, 8.0 s in all (false: call 12)", text)
        self.assertIn("9 Notify and 0 CloseNotification calls, 4.00 per waiting call", text)
        self.assertIn("1 expired, 7 withdrawn", text)
        report["notifications"] = None
        self.assertNotIn("Desktop notifications", soak.markdown(report))


class ListedFewerTest(unittest.TestCase):
    """The notification for several calls lists five at most, longest
    waiting first, and counts the rest in its last line: those it counts
    are on the agent's screen as much as those it names."""

    CALLS = [
        dict(n=21, name="Caller 21", jid=JID % 21, wait=(0, 30), answered_at=30, closed_at=31),
        dict(n=22, name="Caller 22", jid=JID % 22, wait=(2, 30), answered_at=30, closed_at=31),
        # Counted from its first notification on: "and 1 more", then "and 2".
        dict(n=23, name="Caller 23", jid=JID % 23, wait=(4, 30), answered_at=30, closed_at=31),
        dict(n=24, name="Caller 24", jid=JID % 24, wait=(6, 30), answered_at=30, closed_at=31),
        # Waiting, unnamed, when "and 1 more" was shown, but not the call that
        # began to wait last: that one is call 23.
        dict(n=25, name="Caller 25", jid=JID % 25, wait=(3.5, 4.5), answered_at=4.5, closed_at=5),
        # Began to wait after the last notification was shown: it does not
        # stand for this call, which never had one.
        dict(n=26, name="Caller 26", jid=JID % 26, wait=(10, 30), answered_at=30, closed_at=31),
    ]

    def figures(self):
        line = "Caller %d, since 14:03:27: hello, this is call %d"
        lines = []
        for step in (
            shown(0.2, 1, "Caller 21", "hello, this is call 21\nwaiting since 14:03:27", 1),
            shown(2.2, 1, "2 callers waiting", "\n".join(line % (n, n) for n in (21, 22)), 2),
            shown(
                4.2,
                1,
                "3 callers waiting",
                line % (21, 21) + "\n" + line % (22, 22) + "\nand 1 more",
                3,
            ),
            shown(
                6.2,
                1,
                "4 callers waiting",
                line % (21, 21) + "\n" + line % (22, 22) + "\nand 2 more",
                4,
            ),
            closed(30.5, 1, 3),
        ):
            lines.extend(step)
        timeline = read_monitor("\n".join(lines))
        return notification_figures(self.CALLS, timeline, 40.0)

    def test_counted_calls_are_shown(self):
        f = self.figures()
        expected = {
            "21": 29.8 / 30,
            "22": 27.8 / 28,
            "23": 25.8 / 26,
            "24": 23.8 / 24,
            "25": 0.0,
            "26": 0.0,
        }
        self.assertEqual(sorted(f["share"]), sorted(expected))
        for n, share in expected.items():
            with self.subTest(call=n):
                self.assertAlmostEqual(f["share"][n], share, delta=0.001)
        # Call 25's wait was too short to be silent; call 26 was.
        self.assertEqual(f["silent"], [26])
        self.assertEqual(f["false"], [])
        self.assertEqual(f["calls_never_shown"], 2)


def sorted_blocks(lines):
    """LINES regrouped by message, messages in order of their time stamps."""
    blocks = []
    for line in lines:
        if line[:1].isalpha():
            blocks.append([line])
        else:
            blocks[-1].append(line)
    blocks.sort(key=lambda b: float(re.search(r"time=([0-9.]+)", b[0]).group(1)))
    return [line for b in blocks for line in b]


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
                "dunst.log",
                "notifications.log",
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
