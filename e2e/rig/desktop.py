# SPDX-License-Identifier: GPL-2.0-or-later
"""The desktop around Pidgin: a real freedesktop notification server
(Debian's dunst) on Pidgin's own display and session bus, or one that
closes a notification after its action as GNOME's, Xfce's and MATE's do
(closing_server.py).

dunst prints every notification it receives (-print) as a block of
"key: value" lines; each block becomes one Notification here, in the order
received. dunstctl asks it what shows and invokes actions, as the agent's
click would."""

import json
import os
import re
import sys
import threading
import time

from procs import Proc, RigError, run_tool
from waits import Failure, poll


class Notification:
    def __init__(self, fields):
        self.id = int(fields.get("id", "0"))
        self.summary = fields.get("summary", "")
        self.body = fields.get("body", "")
        self.urgency = fields.get("urgency", "")
        self.appname = fields.get("appname", "")

    def __repr__(self):
        return "%d %r %r (%s)" % (self.id, self.summary, self.body, self.urgency)


# A field of dunst's -print block: one tab, the key, ": ", then the value,
# quoted for texts; a quoted text may run on over more lines.
FIELD = re.compile(r"^\t([a-z_ ]+): (.*)$")


def showing_throughout(server, n, seconds):
    """SERVER shows N notifications now and for SECONDS more, read a few
    times a second."""
    server.showing(n)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        count = server.count()
        if count != n:
            raise Failure("%d notifications showing, not %d" % (count, n))
        time.sleep(0.2)


class Dunstctl:
    """What shows, and the agent's click, asked of the dunst on Pidgin's
    session bus, whoever started it."""

    def __init__(self, env):
        self.env = env

    def _read(self):
        fields, key, seen = None, None, 0
        ev = self.proc.events
        while True:
            with ev.cond:
                while len(ev.lines) <= seen and not ev.closed:
                    ev.cond.wait()
                lines, closed = ev.lines[seen:], ev.closed
                seen = len(ev.lines)
            for _, line in lines:
                if line == "{":
                    fields, key = {}, None
                elif line == "}" and fields is not None:
                    with self.lock:
                        self.received.append(Notification(fields))
                        self.lock.notify_all()
                    fields = None
                elif fields is not None:
                    m = FIELD.match(line)
                    if m:
                        key, value = m.group(1), m.group(2)
                        fields[key] = value
                    elif key is not None:
                        fields[key] += "\n" + line
                    if key is not None and fields[key].startswith("'"):
                        text = fields[key]
                        if text.endswith("'") and len(text) > 1:
                            fields[key] = text[1:-1]
            if closed:
                return

    def _ctl(self, *args):
        return run_tool(["dunstctl"] + list(args), self.env, "dunstctl " + " ".join(args)).strip()

    def count(self):
        """How many notifications show now."""
        return int(self._ctl("count", "displayed"))

    def invoke_newest(self):
        """The newest notification's default action, as a click on it."""
        self._ctl("action", "0")

    def showing(self, n):
        poll("%d notifications showing" % n, lambda: self.count() == n)

    def dismiss_newest(self):
        """The newest notification closed by the agent (reason 2)."""
        self._ctl("close")

    def wait_for(self, summary):
        raise Failure("dunst was started by the bus: what it received is not printed")

    def stop(self):
        pass  # it goes with the bus that started it


class NotificationServer(Dunstctl):
    """dunst in Pidgin's environment (its HOME, XDG folders, display and
    session bus), stopped by its own PID."""

    def __init__(self, artifacts, env, timeout=None):
        super().__init__(env)
        self.received = []  # Notification, oldest first
        self.lock = threading.Condition()
        argv = ["dunst", "-print"]
        if timeout is not None:
            # dunst's own timeout for every urgency (stock: 10 s, critical never),
            # for a notification that asks for the server's default.
            config = os.path.join(artifacts, "dunstrc")
            with open(config, "w") as f:
                for urgency in ("low", "normal", "critical"):
                    f.write("[urgency_%s]\n    timeout = %d\n" % (urgency, timeout))
            argv += ["-config", config]
        self.proc = Proc("dunst", argv, artifacts, env=env, events=True)
        threading.Thread(target=self._read, daemon=True).start()
        poll("dunst on the session bus", self._running)

    def _running(self):
        try:
            self.count()
            return True
        except RigError:
            return False

    def wait_for(self, summary):
        """A notification titled SUMMARY was received; the newest such."""

        def found():
            with self.lock:
                got = [n for n in self.received if n.summary == summary]
            return got[-1] if got else None

        try:
            return poll("a notification titled %r" % summary, found)
        except Failure:
            with self.lock:
                titles = [n.summary for n in self.received]
            raise Failure("no notification titled %r; received %r" % (summary, titles))

    def stop(self):
        self.proc.stop()


class ClosingServer:
    """A notification server that closes a notification with reason 2 right
    after its action ran, as GNOME's, Xfce's and MATE's were measured to
    (closing_server.py), on Pidgin's session bus; the same questions as of
    dunst, and the agent's dismissal and the server's expiry besides."""

    def __init__(self, artifacts, env):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "closing_server.py")
        self.proc = Proc(
            "closing-server", [sys.executable, script], artifacts, env=env, events=True, stdin=True
        )
        self.proc.events.wait(lambda l: l == "ready", 0, 20, "name on the session bus")

    def _last(self, prefix):
        lines = [l for _, l in self.proc.events.since(0) if l.startswith(prefix)]
        return lines[-1] if lines else None

    def count(self):
        last = self._last("showing ")
        return int(last.split()[1]) if last else 0

    def showing(self, n):
        poll("%d notifications showing" % n, lambda: self.count() == n)

    def received(self):
        got = []
        for _, line in self.proc.events.since(0):
            if line.startswith("notify "):
                words = line.split(" ", 3)
                decoder = json.JSONDecoder()
                summary, end = decoder.raw_decode(words[3])
                body, _ = decoder.raw_decode(words[3], end + 1)
                got.append(Notification(dict(id=words[1], summary=summary, body=body, urgency="")))
        return got

    def wait_for(self, summary):
        def found():
            got = [n for n in self.received() if n.summary == summary]
            return got[-1] if got else None

        try:
            return poll("a notification titled %r" % summary, found)
        except Failure:
            titles = [n.summary for n in self.received()]
            raise Failure("no notification titled %r; received %r" % (summary, titles))

    def invoke_newest(self):
        self.proc.send("invoke")

    def dismiss_newest(self):
        self.proc.send("dismiss")

    def expire_newest(self):
        self.proc.send("expire")

    def stop(self):
        self.proc.stop()
