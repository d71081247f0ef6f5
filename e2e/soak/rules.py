# SPDX-License-Identifier: GPL-2.0-or-later
"""The soak's rules that need no Pidgin, so they can be checked on their own
(test_rules.py): which of Pidgin's output lines are warnings and of which
kind, which call an outage strikes at, whether a call's window says it
waits, what the notification server had open and when (from dbus-monitor's
output) and what that showed of each call, and which files of an earlier
run a new run clears away."""

import glob
import itertools
import os
import re
import threading
from collections import defaultdict

# GLib's and GTK's messages reach Pidgin's debug output through Pidgin's own
# log handler, for the log domains it registers that handler for: written
# "(hh:mm:ss) DOMAIN: text" ("g_log" for a message without a domain, a
# module's assertion among them), whatever their level, without a level
# word. Messages of other domains go through GLib's default handler to
# standard error, with the level: "(pidgin:42): Pango-WARNING **: ...".
GLIB_DOMAINS = (
    "g_log",
    "Gdk",
    "Gtk",
    "GdkPixbuf",
    "GLib",
    "GModule",
    "GLib-GObject",
    "GThread",
    "GStreamer",
)
WARNING = re.compile(
    r"CRITICAL|WARNING|^\(\d\d:\d\d:\d\d\) (?:%s): " % "|".join(map(re.escape, GLIB_DOMAINS))
)


def is_warning(line):
    """Whether one line of Pidgin's output (debug log and standard error) is
    a warning: a level word, or a message of GLib's or GTK's domains."""
    return WARNING.search(line) is not None


def warning_kinds(lines, most=10):
    """The warnings LINES as kinds, most frequent first: [(count, kind)],
    a kind being the line without its time stamp and with its numbers (and
    addresses) as N, so the same fault on many calls counts as one kind."""
    counts = {}
    for line in lines:
        kind = re.sub(r"^\(\d\d:\d\d:\d\d\) ", "", line)
        kind = re.sub(r"\b0x[0-9a-fA-F]+|-?\d+(?:\.\d+)*", "N", kind)
        counts[kind] = counts.get(kind, 0) + 1
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    return [(n, kind) for kind, n in ranked[:most]]


class OutagePlan:
    """Which call each outage strikes at, one outage at a time.

    Each outage strikes at its call's strike point (its first line, or its transfer). One that falls due
    while another is under way moves to the next strike point after that
    one has ended, so none is lost; moved() counts those, and not_struck()
    those the run ended before."""

    KINDS = ("restart", "cut", "black-hole")
    WEIGHTS = (2, 2, 1)

    def __init__(self, planned):
        """PLANNED: call number -> kind of outage."""
        self.planned = dict(planned)
        self._due = dict(planned)
        self._moved = []  # (call it was planned at, kind), oldest first
        self._moved_count = 0
        self._running = False
        self._lock = threading.Lock()

    @classmethod
    def draw(cls, rng, calls, count):
        """COUNT outages among the first CALLS calls, drawn from RNG."""
        picks = rng.sample(range(calls), min(count, calls))
        return cls({i: rng.choices(cls.KINDS, weights=cls.WEIGHTS)[0] for i in picks})

    def claim(self, call):
        """At CALL's strike point: the kind of outage to strike now, or None.
        A claimed outage is under way until ended() is called."""
        with self._lock:
            kind = self._due.pop(call, None)
            if self._running:
                if kind is not None:
                    self._moved.append((call, kind))
                return None
            if kind is None and self._moved:
                _, kind = self._moved.pop(0)
                self._moved_count += 1
            if kind is not None:
                self._running = True
            return kind

    def ended(self):
        with self._lock:
            self._running = False

    def moved(self):
        """Outages struck at a later call than planned."""
        with self._lock:
            return self._moved_count

    def not_struck(self):
        """Outages planned and not struck: their calls never came, or they
        had moved and no call came after."""
        with self._lock:
            return len(self._due) + len(self._moved)


# What other plug-ins put in front of a window's title beside the module's
# "(N waiting) ", as POSIX extended expressions: Pidgin's Message
# Notification writes its count "[N] " and its "insert string into title"
# ("(*)" unless changed) in front of the title it finds, so with both on it
# reads "(*)[2] " and the two may stand before or after the module's count.
OTHER_TITLE_MARKS = (r"\(\*\)", r"\[[0-9]+\] ")
WAITING_MARK = r"\([0-9]+ waiting\) "


def waiting_title(name, jid):
    """A pattern (POSIX extended, as xdotool takes it) for the title of the
    window of a call marked waiting: "(N waiting) " once before the caller's
    name, or before the address while the service has not named the caller
    (with or without the resource), with each of OTHER_TITLE_MARKS at most
    once, in any order, before or after it."""
    orders = sorted(
        {
            "".join(order)
            for k in range(len(OTHER_TITLE_MARKS) + 1)
            for others in itertools.combinations(OTHER_TITLE_MARKS, k)
            for order in itertools.permutations(others + (WAITING_MARK,))
        }
    )
    return r"^(%s)(%s|%s(/.*)?)$" % ("|".join(orders), ere_literal(name), ere_literal(jid))


def ere_literal(text):
    """TEXT as a POSIX extended regular expression that matches it alone."""
    return re.sub(r"([.\[\]()*+?{}|^$\\])", r"\\\1", text)


# --- the desktop's notifications ---------------------------------------------
#
# dbus-monitor on the agent's session bus, watching the notification
# interface and every reply, prints each message as a header line
#   method call time=WALL sender=:1.5 -> destination=... serial=7 ...; member=Notify
#   method return time=WALL sender=:1.7 -> destination=:1.5 serial=4 reply_serial=7
#   signal time=WALL sender=:1.7 -> destination=... serial=5 ...; member=NotificationClosed
# followed by its arguments, one a line, indented, strings quoted as they
# are (a string with a line break runs on over several lines, unindented).

MONITOR_HEADER = re.compile(r"^(method call|method return|signal|error) time=([0-9.]+) ")
MONITOR_FIELD = re.compile(r"\b(sender|destination|serial|reply_serial|member)=([^\s;]+)")
MONITOR_STRING = re.compile(r'^\s*(?:variant\s+)?string "(.*)$', re.S)
MONITOR_SCALAR = re.compile(
    r"^\s*(?:variant\s+)?(?:u?int(?:16|32|64)|byte|double|boolean|object path|signature) (\S+)"
)


def monitor_args(lines):
    """The arguments of one message as dbus-monitor prints them: strings as
    str, integers as int, other scalars as their text, arrays, dict entries
    and structs as lists."""
    top = []
    stack = [top]
    string = None  # the lines so far of a string that runs on
    for line in lines:
        if string is not None:
            if line.endswith('"'):
                string.append(line[:-1])
                stack[-1].append("\n".join(string))
                string = None
            else:
                string.append(line)
            continue
        m = MONITOR_STRING.match(line)
        if m:
            rest = m.group(1)
            if rest.endswith('"'):
                stack[-1].append(rest[:-1])
            else:
                string = [rest]
            continue
        bare = line.strip()
        if bare.endswith(("[", "(", "{")):
            inner = []
            stack[-1].append(inner)
            stack.append(inner)
        elif bare in ("]", ")", "}"):
            if len(stack) > 1:
                stack.pop()
        else:
            m = MONITOR_SCALAR.match(line)
            if m:
                value = m.group(1)
                stack[-1].append(int(value) if re.fullmatch(r"-?\d+", value) else value)
    if string is not None:
        stack[-1].append("\n".join(string))
    return top


class NotificationTimeline:
    """What the notification server had open, and when, read from
    dbus-monitor's output line by line (feed), times converted by CLOCK
    (the monitor's wall-clock seconds to the run's clock).

    A notification is open from the reply to its Notify (which carries its
    id) until the server's NotificationClosed for that id; a Notify that
    replaces an open one starts a new stretch with the new text. Each
    stretch is a segment (start, end, text), text being the summary, a line
    break and the body; end is None while it is open."""

    def __init__(self, clock=lambda wall: wall):
        self.clock = clock
        self.segments = []
        self.notify_calls = 0
        self.close_calls = 0
        self.closed = {}  # reason -> how many NotificationClosed
        self._open = {}  # id -> index in segments
        self._asked = {}  # (sender, serial) -> text of a Notify awaiting its reply
        self._block = None  # (kind, time, fields, lines) of the message being read
        self._lock = threading.Lock()

    def feed(self, line):
        with self._lock:
            m = MONITOR_HEADER.match(line)
            if not m:
                if self._block is not None:
                    self._block[3].append(line)
                return
            self._flush()
            fields = dict(MONITOR_FIELD.findall(line))
            self._block = (m.group(1), self.clock(float(m.group(2))), fields, [])

    def flush(self):
        """Takes in the last message read (dbus-monitor ends none)."""
        with self._lock:
            self._flush()

    def _flush(self):
        block, self._block = self._block, None
        if block is None:
            return
        kind, t, fields, lines = block
        member = fields.get("member")
        if kind == "method call" and member == "Notify":
            args = monitor_args(lines)
            self.notify_calls += 1
            if len(args) >= 5:
                text = "%s\n%s" % (args[3], args[4])
                self._asked[(fields.get("sender"), fields.get("serial"))] = text
        elif kind == "method call" and member == "CloseNotification":
            self.close_calls += 1
        elif kind == "method return":
            text = self._asked.pop((fields.get("destination"), fields.get("reply_serial")), None)
            args = monitor_args(lines)
            if text is not None and args and isinstance(args[0], int):
                self._close(args[0], t)
                self._open[args[0]] = len(self.segments)
                self.segments.append([t, None, text])
        elif kind == "error":
            self._asked.pop((fields.get("destination"), fields.get("reply_serial")), None)
        elif kind == "signal" and member == "NotificationClosed":
            args = monitor_args(lines)
            if args and isinstance(args[0], int):
                self._close(args[0], t)
                if len(args) > 1:
                    self.closed[args[1]] = self.closed.get(args[1], 0) + 1

    def _close(self, nid, t):
        at = self._open.pop(nid, None)
        if at is not None:
            self.segments[at][1] = t

    def segments_now(self):
        """A copy of the segments read so far."""
        with self._lock:
            return [tuple(x) for x in self.segments]

    def open_least(self, t0, t1):
        """The fewest notifications open at any moment from T0 to T1."""
        with self._lock:
            ends = [e for _, e, _ in self.segments if e is not None and t0 < e <= t1]
        return min(self.open_at(t) for t in [t0] + ends)

    def open_at(self, t):
        """How many notifications were open at T."""
        with self._lock:
            return sum(1 for s, e, _ in self.segments if s <= t and (e is None or e > t))


# A call's first notification may take this long after its first line was
# sent (delivery through the server, the module's call to the bus).
ARRIVAL_S = 2.0
# A waiting call without a notification naming it for this long, after its
# arrival, is silent.
SILENT_GAP_S = 2.0
# A notification may still name a call this long after the agent answered
# it or closed its window (the withdrawal is asynchronous).
FALSE_GRACE_S = 2.0


# The last line of a notification for more calls than it lists: the calls it
# leaves out are counted, not named (in English, as the soak's Pidgin runs).
MORE_LINE = re.compile(r"\nand (\d+) more$")


def names(text, token):
    """Whether TEXT names TOKEN (a caller's name or chat address) as a whole:
    "Caller 1" is not named by "Caller 12", "s3.x@y" not by "s13.x@y"."""
    return re.search(r"(?<![\w.])%s(?!\w|\.\w)" % re.escape(token), text) is not None


def merged(spans):
    """SPANS (start, end) as disjoint spans, in order."""
    out = []
    for s, e in sorted(spans):
        if out and s <= out[-1][1]:
            out[-1][1] = max(out[-1][1], e)
        else:
            out.append([s, e])
    return out


def notification_figures(calls, timeline, end, outages=()):
    """What the agent's desktop showed of each call, from the run's CALLS
    (dicts: "n", "name", "jid", "wait" = (start, end) or None for a call that
    never waited, "answered_at" or None, "closed_at" or None), the
    NotificationTimeline of the run (a notification still open counts until
    END) and the spans (start, end) of the OUTAGES.

    A notification names a call when its summary or body names the caller
    (names()): by the call's caller name at any time, by the chat address
    only while the call is open (a caller's address returns in later
    calls). A notification that lists calls longest waiting first and ends
    "and N more" stands for the N calls it leaves out: those waiting when it
    was shown, not named in it, that began to wait last. Returns the report's figures (a dict, as JSON takes it):
      share: call number (as text) -> the part of its wait with a
        notification naming it; share_mean, share_median, share_lowest and
        the calls at 95 % or more, under 50 % and never shown
      first_median_s, first_longest_s: from a call's first line to its first
        notification
      silent: calls whose wait, after ARRIVAL_S, had a stretch of SILENT_GAP_S
        or more without one; silent_in_outage: those whose every such stretch
        overlapped an outage
      false: calls named by an open notification more than FALSE_GRACE_S
        after being answered or closed; false_s: those seconds in all
      waiting_minutes: the waits added up; per_waiting_call_minute: the
        Notify and CloseNotification calls on the bus per waiting call per
        minute; closed_by_reason: the server's closes by their reason."""
    segs = [(s, end if e is None else e, text) for s, e, text in timeline.segments_now()]
    share, first, silent, silent_in_outage, false, false_s = {}, {}, [], [], [], 0.0
    waiting_s = 0.0
    counted = defaultdict(list)  # call number -> spans of "and N more" for it
    for s, e, text in segs:
        more = MORE_LINE.search(text)
        if not more:
            continue
        left_out = [
            c
            for c in calls
            if c.get("wait")
            and c["wait"][0] <= s < c["wait"][1]
            and not names(text, c["name"])
            and not names(text, c["jid"])
        ]
        left_out.sort(key=lambda c: c["wait"][0], reverse=True)
        for c in left_out[: int(more.group(1))]:
            counted[c["n"]].append((s, min(e, c["wait"][1])))
    for c in calls:
        opened = c["wait"][0] if c.get("wait") else c.get("answered_at")
        closed = c.get("closed_at") or end
        by_name = [(s, e) for s, e, text in segs if names(text, c["name"])]
        by_jid = [
            (max(s, opened), min(e, closed))
            for s, e, text in segs
            if opened is not None and names(text, c["jid"])
        ]
        spans = merged(by_name + [(s, e) for s, e in by_jid if s < e] + counted[c["n"]])
        if c.get("wait"):
            w0, w1 = c["wait"]
            if w1 > w0:
                waiting_s += w1 - w0
                inside = [(max(s, w0), min(e, w1)) for s, e in spans if s < w1 and e > w0]
                share[c["n"]] = sum(e - s for s, e in inside) / (w1 - w0)
                starts = [s for s, e in spans if e > w0 and s < w1]
                if starts:
                    first[c["n"]] = max(0.0, min(starts) - w0)
                gaps = uncovered(inside, w0 + ARRIVAL_S, w1)
                gaps = [(s, e) for s, e in gaps if e - s >= SILENT_GAP_S]
                if gaps:
                    silent.append(c["n"])
                    if all(any(s < oe and e > os_ for os_, oe in outages) for s, e in gaps):
                        silent_in_outage.append(c["n"])
        after = [t for t in (c.get("answered_at"), c.get("closed_at")) if t is not None]
        if after:
            since = min(after) + FALSE_GRACE_S
            over = sum(max(0.0, e - max(s, since)) for s, e in spans if e > since)
            if over > 0:
                false.append(c["n"])
                false_s += over
    shares = sorted(share.values())
    firsts = sorted(first.values())
    minutes = waiting_s / 60
    traffic = timeline.notify_calls + timeline.close_calls
    return {
        "calls_waited": len(shares),
        "waiting_minutes": round(minutes, 2),
        "share": {str(n): round(x, 3) for n, x in sorted(share.items())},
        "share_mean": round(sum(shares) / len(shares), 3) if shares else None,
        "share_median": round(median(shares), 3) if shares else None,
        "share_lowest": round(shares[0], 3) if shares else None,
        "calls_share_95": sum(1 for x in shares if x >= 0.95),
        "calls_share_under_50": sum(1 for x in shares if x < 0.5),
        "calls_never_shown": sum(1 for x in shares if x == 0),
        "first_median_s": round(median(firsts), 2) if firsts else None,
        "first_longest_s": round(firsts[-1], 2) if firsts else None,
        "silent": sorted(silent),
        "silent_in_outage": sorted(silent_in_outage),
        "false": sorted(false),
        "false_s": round(false_s, 1),
        "notify_calls": timeline.notify_calls,
        "close_calls": timeline.close_calls,
        "per_waiting_call_minute": round(traffic / minutes, 2) if minutes else None,
        "closed_by_reason": {str(k): v for k, v in sorted(timeline.closed.items())},
    }


def median(xs):
    """The median of the sorted, non-empty XS."""
    k = len(xs) // 2
    return xs[k] if len(xs) % 2 else (xs[k - 1] + xs[k]) / 2


def uncovered(spans, start, end):
    """The parts of (START, END) outside the disjoint, ordered SPANS."""
    out, at = [], start
    for s, e in spans:
        if s > at:
            out.append((at, min(s, end)))
        at = max(at, e)
        if at >= end:
            break
    if at < end:
        out.append((at, end))
    return [(s, e) for s, e in out if e > s]


# What a run writes into its folder, by name: these go before a new run
# starts there, so nothing of an earlier run (with the same seed, the same
# folder) mixes into its events, logs or figures. Nothing else is touched.
RUN_FILES = (
    "pidgin.log",
    "pidgin.events",
    "pidgin-baseline.log",
    "pidgin-baseline.events",
    "sounds.events",
    "simulator.log",
    "simulator.events",
    "prosody.log",
    "prosody-server.log",
    "xvfb.log",
    "dunst.log",
    "dunst.events",
    "notifications.log",
    "report.json",
    "report.md",
    "backtrace-*.txt",
    "core",
    "core.[0-9]*",
)


def clear_run(folder):
    """Removes an earlier run's files from FOLDER; returns their names."""
    gone = []
    for pattern in RUN_FILES:
        for path in sorted(glob.glob(os.path.join(glob.escape(folder), pattern))):
            if os.path.isfile(path):
                os.remove(path)
                gone.append(os.path.basename(path))
    return gone
