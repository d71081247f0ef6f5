# SPDX-License-Identifier: GPL-2.0-or-later
"""The soak's rules that need no Pidgin, so they can be checked on their own
(test_rules.py): which of Pidgin's output lines are warnings and of which
kind, which call an
outage strikes at, whether a call's window says it waits, and which files
of an earlier run a new run clears away."""

import glob
import os
import re
import threading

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


def waiting_title(name, jid):
    """A pattern (POSIX extended, as xdotool takes it) for the title of the
    window of a call marked waiting: "(N waiting) " before the caller's
    name, or before the address while the service has not named the
    caller (with or without the resource)."""
    return r"^\([0-9]+ waiting\) (%s|%s(/.*)?)$" % (ere_literal(name), ere_literal(jid))


def ere_literal(text):
    """TEXT as a POSIX extended regular expression that matches it alone."""
    return re.sub(r"([.\[\]()*+?{}|^$\\])", r"\\\1", text)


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
