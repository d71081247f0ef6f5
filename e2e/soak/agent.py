# SPDX-License-Identifier: GPL-2.0-or-later
"""The soak's agents: the real Pidgin of the rig with its output kept
short, a core or gdb for a crash, and its D-Bus interface as the agent's
hands (answer, close, sign on again); and, when asked, the agent's desktop:
a notification server on its session bus, watched."""

import os
import re
import resource
import signal
import subprocess
import threading
import time

from desktop import NotificationServer
from pidgin import Pidgin
from procs import Events, RigError
from rules import NotificationTimeline, is_warning

# What the soak waits for in Pidgin's output, beside the warnings it counts
# (rules.is_warning); the rest only goes to the log file.
KEPT = re.compile(r"Activating keepalive|Connection error|Program received signal")
# gdb in batch mode, offline, printing every thread's stack at the end.
GDB = ["gdb", "-q", "-batch", "-nx", "-ex", "set debuginfod enabled off"]
BACKTRACES = ["-ex", "bt", "-ex", "thread apply all bt"]


class SoakPidgin(Pidgin):
    """Pidgin started in the run's folder (a core lands there) with cores
    allowed, optionally under gdb; stdout and stderr in one log."""

    def __init__(self, name, out, gdb=False, **kwargs):
        self.name, self.out, self.gdb = name, out, gdb
        self.warnings = []
        self.crash = None
        self.popen = None
        self._hands = threading.Lock()
        super().__init__(out, **kwargs)

    def _start(self, artifacts, display):
        # The rig's display, bus and environment, with Pidgin started here.
        self._prepare(artifacts, display)
        self.popen, self.events = self._launch(self.argv())

    def _launch(self, argv):
        log = open(os.path.join(self.out, self.name + ".log"), "w", buffering=1)
        events = Events(self.name, os.path.join(self.out, self.name + ".events"))

        def allow_core():
            resource.setrlimit(
                resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
            )

        if self.gdb:
            argv = (
                GDB
                + [
                    "-ex",
                    "set startup-with-shell off",
                    "-ex",
                    "handle SIGPIPE nostop noprint pass",
                    "-ex",
                    "handle SIGTERM nostop noprint pass",
                    "-ex",
                    "run",
                ]
                + BACKTRACES
                + ["--args"]
                + argv
            )
        env = dict(self.env, DEBUGINFOD_URLS="")
        popen = subprocess.Popen(
            argv,
            env=env,
            cwd=self.out,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            preexec_fn=allow_core,
        )

        def feed():
            for raw in popen.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                log.write(line + "\n")
                warning = is_warning(line)
                if warning or KEPT.search(line):
                    events.add(line)
                if warning:
                    self.warnings.append(line)
            log.close()
            with events.cond:
                events.closed = True
                events.cond.notify_all()

        threading.Thread(target=feed, daemon=True).start()
        return popen, events


class Agent:
    """One agent's Pidgin and its hands on D-Bus."""

    def __init__(self, name, out, module, jid, password, port, prefs, gdb, log_sounds, plugins=()):
        self.name, self.jid = name, jid
        self.pidgin = SoakPidgin(
            name,
            out,
            gdb=gdb,
            module=module,
            jid=jid,
            password=password,
            port=port,
            prefs=prefs,
            log_sounds=log_sounds,
            plugins=plugins,
        )
        self.events = self.pidgin.events
        self.account = None
        self.bus = None

    def pid(self):
        """Pidgin's own PID, also under gdb."""
        p = self.pidgin.popen.pid
        if not self.pidgin.gdb:
            return p
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    kids = f.read().split()
                if kids:
                    return int(kids[0])
        except OSError:
            pass
        return None

    def rss_kib(self):
        pid = self.pid()
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except (OSError, TypeError):
            pass
        return None

    def alive(self):
        return self.pidgin.popen.poll() is None and not self.crashed()

    def crashed(self):
        return any("Program received signal" in l for _, l in self.events.since(0))

    def connect_bus(self, timeout=30):
        import dbus

        deadline = time.monotonic() + timeout
        while True:
            try:
                bus = dbus.bus.BusConnection(self.pidgin.bus.address)
                obj = bus.get_object(
                    "im.pidgin.purple.PurpleService", "/im/pidgin/purple/PurpleObject"
                )
                purple = dbus.Interface(obj, "im.pidgin.purple.PurpleInterface")
                self.account = purple.PurpleAccountsFind(self.jid + "/pidgin", "prpl-jabber")
                if self.account:
                    self.bus = purple
                    return
            except dbus.exceptions.DBusException:
                pass
            if time.monotonic() > deadline:
                raise RigError("%s: no Pidgin on D-Bus" % self.name)
            time.sleep(0.2)

    def call(self, method, *args):
        import dbus

        with self.pidgin._hands:
            try:
                return getattr(self.bus, method)(*args, timeout=20)
            except dbus.exceptions.DBusException:
                return None

    def connected(self):
        return bool(self.call("PurpleAccountIsConnected", self.account))

    def sign_on(self):
        """What the user's Reconnect does: connect the account now."""
        self.call("PurpleAccountConnect", self.account)

    def _conv(self, jid):
        return self.call("PurpleFindConversationWithAccount", 1, jid, self.account)

    def say(self, jid, text):
        conv = self._conv(jid)
        if not conv:
            return False
        im = self.call("PurpleConvIm", conv)
        self.call("PurpleConvImSend", im, text)
        return True

    def close(self, jid):
        conv = self._conv(jid)
        if conv:
            self.call("PurpleConversationDestroy", conv)

    def stop(self):
        p = self.pidgin.popen
        if p.poll() is None:
            pid = self.pid()
            try:
                os.kill(pid if pid else p.pid, signal.SIGTERM)
            except (ProcessLookupError, TypeError):
                pass
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.pidgin.proc = None
        self.pidgin.stop()


class Desktop:
    """The agent's desktop: Debian's dunst with its stock configuration on
    the agent's session bus and display, everything said on the bus's
    notification interface recorded by dbus-monitor (raw in
    notifications.log, read into a NotificationTimeline), and, once a
    second, the agent's eyes kept off the calls' windows: a call's window
    with the keyboard focus holds its notification back, and this agent
    works elsewhere. Every process stopped by its own PID."""

    def __init__(self, out, env):
        self.env = env
        # dbus-monitor stamps messages with the wall clock; the run counts
        # in monotonic seconds.
        offset = time.time() - time.monotonic()
        self.timeline = NotificationTimeline(clock=lambda wall: wall - offset)
        self.samples = []  # (asked, answered, displayed, waiting) as dunst counts them
        self.refocused = 0  # times a call's window had the focus
        self._done = threading.Event()
        self._log = open(os.path.join(out, "notifications.log"), "w", buffering=1)
        self.monitor = subprocess.Popen(
            [
                "dbus-monitor",
                "interface='org.freedesktop.Notifications'",
                "type='method_return'",
                "type='error'",
            ],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            self.server = NotificationServer(out, env)
        except BaseException:
            self._stop_monitor()
            raise
        threading.Thread(target=self._watch, daemon=True).start()

    def _read(self):
        for raw in self.monitor.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self._log.write(line + "\n")
            self.timeline.feed(line)
        self.timeline.flush()
        self._log.close()

    def _tool(self, argv):
        """A short tool's output, or None when it failed or hung (a sample
        missed, the watch goes on)."""
        try:
            r = subprocess.run(
                argv,
                env=self.env,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                text=True,
                timeout=10,
            )
        except subprocess.TimeoutExpired:
            return None
        return r.stdout.strip() if r.returncode == 0 else None

    def _watch(self):
        while not self._done.wait(1.0):
            focused = self._tool(["xdotool", "getwindowfocus", "getwindowname"])
            if focused and not focused.endswith("Buddy List"):
                self.refocused += 1
                self._tool(["xdotool", "search", "--name", "Buddy List$", "windowfocus"])
            asked = time.monotonic()
            counts = [self._tool(["dunstctl", "count", k]) for k in ("displayed", "waiting")]
            if all(c and c.isdigit() for c in counts):
                self.samples.append((asked, time.monotonic(), int(counts[0]), int(counts[1])))

    def hidden_samples(self):
        """The samples (when asked, shown, open) at which dunst showed fewer
        notifications than were open on it all along from half a second
        before it was asked to half a second after it answered (so not a
        change under way), and the most it held back unseen."""
        hidden = []
        for asked, answered, shown, _ in self.samples:
            opened = self.timeline.open_least(asked - 0.5, answered + 0.5)
            if shown < opened:
                hidden.append((asked, shown, opened))
        return hidden, max([w for *_, w in self.samples] or [0])

    def _stop_monitor(self):
        if self.monitor.poll() is None:
            self.monitor.terminate()
            try:
                self.monitor.wait(5)
            except subprocess.TimeoutExpired:
                self.monitor.kill()
                self.monitor.wait()
        self._reader.join(5)

    def stop(self):
        """Stops the watch and dunst, then the monitor (which records the
        server's last closes)."""
        self._done.set()
        self.server.stop()
        time.sleep(0.5)
        self._stop_monitor()
