# SPDX-License-Identifier: GPL-2.0-or-later
"""The rig's process plumbing: each process it starts is stopped by its own
PID.

Every process that reports events writes one line per event on its standard
output; a reader thread time-stamps each line, so a scenario waits for the
event it needs instead of sleeping.
"""

import bisect
import os
import signal
import subprocess
import threading
import time


class RigError(Exception):
    pass


def stopped(pid):
    """A process is gone when it is reaped or a zombie: kill -0 says
    'alive' for a zombie, /proc says what it really is."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


class Events:
    """Time-stamped lines of one process, waitable."""

    def __init__(self, name, log_path):
        self.name = name
        self.lines = []  # (monotonic seconds, text)
        self.closed = False
        self.cond = threading.Condition()
        self.log = open(log_path, "a", buffering=1)

    def feed(self, stream):
        for raw in stream:
            self.add(raw.decode("utf-8", "replace").rstrip("\n"))
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def add(self, text):
        now = time.monotonic()
        with self.cond:
            self.lines.append((now, text))
            self.cond.notify_all()
        self.log.write("%.3f %s\n" % (now, text))

    def since(self, t0):
        with self.cond:
            return [(t, l) for (t, l) in self.lines if t >= t0]

    def wait(self, match, t0, timeout, what=None):
        """First line at or after t0 for which match(line) holds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            # Lines come in time order: a long run is not read from its start.
            seen = bisect.bisect_left(self.lines, (t0,))
            while True:
                for i in range(seen, len(self.lines)):
                    t, line = self.lines[i]
                    if t >= t0 and match(line):
                        return t, line
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise RigError(
                        "%s: no %s within %.0f s%s"
                        % (
                            self.name,
                            what or "matching event",
                            timeout,
                            " (process ended)" if self.closed else "",
                        )
                    )
                self.cond.wait(left)


def run_tool(argv, env, what):
    """A short-lived tool run in ENV; its output as text, or RigError naming
    WHAT when it fails."""
    r = subprocess.run(
        argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30
    )
    if r.returncode != 0:
        raise RigError("%s failed: %s" % (what, r.stderr.strip()))
    return r.stdout


class Proc:
    """One child process, stopped by its own PID. Its standard error goes to
    NAME.log in the artifacts; with events, its standard output is read as
    Events (NAME.events), otherwise it joins the log."""

    def __init__(self, name, argv, artifacts, env=None, events=False, stdin=False, pass_fds=()):
        self.name = name
        err = open(os.path.join(artifacts, name + ".log"), "ab")
        self.events = Events(name, os.path.join(artifacts, name + ".events")) if events else None
        self.popen = subprocess.Popen(
            argv,
            env=env,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE if events else err,
            stderr=err,
            pass_fds=pass_fds,
        )
        err.close()
        self.pid = self.popen.pid
        if events:
            threading.Thread(
                target=self.events.feed, args=(self.popen.stdout,), daemon=True
            ).start()

    def send(self, line):
        try:
            self.popen.stdin.write((line + "\n").encode())
            self.popen.stdin.flush()
        except BrokenPipeError:
            raise RigError("%s is not running" % self.name)

    def stop(self, grace=5.0):
        if self.popen.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.popen.wait()
        if self.popen.stdin:
            try:
                self.popen.stdin.close()
            except OSError:
                pass
