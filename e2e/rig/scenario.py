#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs one end-to-end scenario script.

A scenario is a short script, one step a line, read top to bottom (see
e2e/scenarios/README.md for its words). Every step that expects something
waits for the event that proves it, with a generous time-out; nothing waits a
fixed time. A claim that something does NOT happen is checked over the
longest delay the module can take to do it, measured from the message that
would have caused it.

The script's words are dispatched here (run_line, expect and the expect_*
below it; DryRun takes them through the same dispatch without carrying any
out, which test_script.py does for every scenario and every form the
README lists); the mechanics live beside it: script.py reads the script,
callers.py speaks for the simulated callers, pidgin_ui.py drives Pidgin's
windows, ring_oracle.py says when rings are due, report.py tells the run.

Usage: scenario.py --module SO --agent BIN --simulator BIN --domain D
                   --artifacts DIR [--display :N] [--hold] SCRIPT
"""

import argparse
import inspect
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import language  # noqa: E402
import ring_oracle  # noqa: E402
from callers import Callers  # noqa: E402
from desktop import ClosingServer, Dunstctl, NotificationServer, showing_throughout  # noqa: E402
from helpers import Agent, Simulator  # noqa: E402
from pidgin import PIDGIN_SOUND_EVENTS, RING_EVENT_PREF, Pidgin  # noqa: E402
from pidgin_ui import PidginUI  # noqa: E402
from procs import RigError  # noqa: E402
from report import Report  # noqa: E402
from script import pref_value, read_steps, setting_value  # noqa: E402
from server import Server  # noqa: E402
from waits import WAIT_S, Failure, poll  # noqa: E402

PASSWORD = "secret-e2e"
# The module asks for more 200 to 1799 ms after a message; loopback delivery,
# there and back, adds a little on a busy machine.
MORE_MIN_MS, MORE_MAX_MS = 200, 1799
DELIVERY_SLACK_MS = 1000
# After its connection fails, Pidgin signs on again by itself 8 to 60 s
# later, at random.
RECONNECT_WAIT_S = 90.0
# Pidgin keeps the sounds of buddies signing on quiet for 10 s after it signs
# on; a ring is not one of them, but is given that time all the same.
LOGIN_QUIET_S = 10.0
PIDGIN_PLUGIN_DIR = subprocess.run(
    ["pkg-config", "--variable=plugindir", "pidgin"], capture_output=True, text=True
).stdout.strip()


def window_counts(desktop):
    """What stands in front of a window's title while calls wait or messages
    are unread: the module's "(N waiting) " in the desktop's language,
    Message Notification's "[N] " and its stock string "(*)"."""
    return re.compile(r"^(?:%s)*" % "|".join(desktop.counts() + [r"\[\d+\] ", r"\(\*\)"]))


class Stopped(Exception):
    """Ctrl-C, or a time-out's SIGTERM: stop everything that was started."""


def in_ci_netns():
    """CI runs as root: give the test a network of its own with loopback
    only, so nothing it starts can reach beyond the machine."""
    if os.environ.get("CI") != "true" or os.geteuid() != 0:
        return
    if os.environ.get("VELLOMAR_E2E_NETNS") == "1":
        return
    os.environ["VELLOMAR_E2E_NETNS"] = "1"
    os.execvp(
        "unshare",
        [
            "unshare",
            "-n",
            "sh",
            "-c",
            'ip link set lo up && exec "$0" "$@"',
            sys.executable,
            os.path.abspath(__file__),
        ]
        + sys.argv[1:],
    )


# The module's GLib criticals and warnings (a failed precondition among
# them), as GLib prints them on the standard error of Pidgin or of the
# headless agent: "(pidgin:123): vellomar-CRITICAL **: ...".
MODULE_WARNING = re.compile(r"\bvellomar-(CRITICAL|WARNING) \*\*")


def module_warnings(artifacts):
    """Every line in a scenario's logs where the module warned."""
    found = []
    for name in sorted(os.listdir(artifacts)):
        if not name.endswith((".log", ".events")):
            continue
        with open(os.path.join(artifacts, name), errors="replace") as f:
            found += ["%s: %s" % (name, l.rstrip()) for l in f if MODULE_WARNING.search(l)]
    return found


class Scenario:
    def __init__(self, args):
        self.args = args
        self.domain = args.domain
        self.art = args.artifacts
        self.hosts = [self.domain, "chat." + self.domain]
        self.agent_jid = "agent@" + self.domain
        self.callers = Callers(self.agent_jid, PASSWORD)
        self.contacts = []  # (name, group)
        self.module_prefs = {}
        self.host_prefs = {}  # libpurple's and Pidgin's own, by path
        self.server = self.agent = self.pidgin = None
        self.notifications = None  # the desktop's notification server (dunst)
        self.notifications_on_demand = False  # started by the bus when asked
        self.ui = None  # the PidginUI of self.pidgin
        self.mark = 0.0  # time of the latest action
        self.report = Report(self.art)
        self.holding = False
        self.agent_alias = None
        self.sounds_played = False  # "sounds played": only the ring's sound, heard
        self.ring_sound_stock = False  # ... with its switch as a stock Pidgin has it
        self.signed_on_again = None  # when Pidgin signed on after the last restart
        self.plugins = []  # more of Pidgin's own plug-ins to load, by file name
        self.pidgin_env = {}  # more of Pidgin's environment, e.g. G_DEBUG
        self.window_manager = False  # openbox on the rig's Xvfb (--display has its own)
        self.desktop = language.Language()  # Pidgin's stock English unless named
        self.window_counts = window_counts(self.desktop)

    # --- helpers ---------------------------------------------------------

    def say(self, text):
        self.report.say(text)

    def caller(self, name):
        return self.callers.jid(name)

    def need(self, what):
        obj = getattr(self, what)
        if obj is None:
            raise Failure("the %s is not started" % what)
        return obj

    def need_ui(self):
        self.need("pidgin")
        return self.ui

    def action(self):
        self.mark = time.monotonic()

    def window_match(self, ref):
        # A title as the window holds it, whatever counts stand in front.
        bare = lambda n: self.window_counts.sub("", n)
        if ref in self.callers:
            jid = self.callers.jid(ref)
            return lambda n: bare(n) == jid or bare(n).startswith(jid + "/")
        return lambda n: bare(n) == ref

    def window(self, ref, timeout=WAIT_S):
        return self.need_ui().window(ref, timeout)

    def screenshot(self, name=None):
        # Only of the rig's own screen: never of a person's desktop.
        if self.pidgin and not self.args.display:
            self.report.screenshot(self.pidgin, name, self.rings, self.call_start)

    # --- rings -------------------------------------------------------------

    def ring_interval(self):
        return self.module_prefs.get(
            "/plugins/core/vellomar/ring_interval", ring_oracle.RING_INTERVAL_DEFAULT
        )

    def rings(self, t0=0.0):
        """When each ring was logged (monotonic seconds), oldest first."""
        return [t for t, _ in self.pidgin.sounds.events.since(t0)]

    def call_start(self, t):
        return self.callers.call_start(t, self.report.started)

    # --- steps -------------------------------------------------------------

    def run_line(self, words):
        match words:
            # declarations
            case ["host", host]:
                self.hosts.append(host)
            case ["caller", name, jid]:
                self.callers.declare(name, jid)
            case ["contacts", "agent", name]:
                self.contacts.append((name, None))
            case ["contacts", "agent", name, "group", group]:
                self.contacts.append((name, group))
            case ["alias", "agent", name]:
                self.agent_alias = name
            case ["notifications", "on", "demand"]:  # the bus starts dunst when asked
                self.notifications_on_demand = True
            case ["with", "plugin", name]:  # with plugin notify.so: one of Pidgin's own
                self.plugins.append(name)
            case ["pidgin", "environment", name, v]:  # pidgin environment G_DEBUG fatal-criticals
                self.pidgin_env[name] = v
            case ["with", "window", "manager"]:  # openbox on the rig's Xvfb
                self.window_manager = True
            case ["language", code]:  # language de: Pidgin on a German desktop
                self.use_language(code)
            case ["sounds", "played"] | ["sounds", "played", "stock"]:
                self.sounds_played = True
                self.ring_sound_stock = words[2:] == ["stock"]
            case ["headless", *step]:  # STEP only without --display
                if not self.args.display:
                    self.run_line(step)
            case ["set", name, v]:  # set ring_interval 5
                self.module_prefs["/plugins/core/vellomar/" + name] = setting_value(v)
            case ["pref", path, v]:  # pref /purple/logging/log_ims off
                self.host_prefs[path] = pref_value(v)
            case ["note", *text]:
                self.say(("" if self.args.narrate else "-- ") + " ".join(text))
            case ["screenshot", *name]:
                self.screenshot(" ".join(name))
            # actions
            case ["start", "server"]:
                self.start_server()
            case ["restart", "server"]:
                self.restart_server()
            case ["restart", "server", "with", "callers", "back", "later"]:
                self.restart_server(callers_back=False)
            case ["start", "agent"]:
                self.start_agent()
            case ["start", "pidgin"]:
                self.start_pidgin()
            case ["start", "notification", "server"]:  # on Pidgin's display and bus
                self.start_notification_server()
            case ["start", "notification", "server", "with", "timeout", seconds]:
                self.start_notification_server(timeout=int(seconds))
            case ["start", "notification", "server", "closing", "on", "action"]:
                self.start_closing_notification_server()
            case ["dismiss", "notification"]:  # the newest one, by the agent
                self.action()
                self.need("notifications").dismiss_newest()
            case ["expire", "notification"]:  # the newest one, by the server
                self.action()
                self.need("notifications").expire_newest()
            case ["stop", "notification", "server"]:
                self.action()
                self.need("notifications").stop()
            case ["click", "notification"]:  # the newest one's default action
                self.action()
                self.need("notifications").invoke_newest()
            case ["quit", "pidgin"]:
                self.action()
                self.need("pidgin").quit()
            case ["arrange"]:
                if not self.args.display:
                    self.need_ui().arrange()
            case ["hold"]:
                self.hold()
            case ["expect", *what]:
                self.expect(what)
            case ["agent", *step]:
                self.agent_step(step)
            case ["type", text, "into", ref]:
                self.need_ui().type_into(text, ref)
            case ["press", key, "in", ref]:
                self.need_ui().press(key, ref)
            case ["click", button, "in", ref]:
                self.need_ui().click(button, ref)
            case ["open", "settings", "of", plugin]:
                self.need_ui().open_settings(plugin)
            case ["send", text, "to", name]:  # a reply, with the focus where it is
                self.need_ui().send_to(self.caller(name), text)
            case ["open", "conversation", "with", name]:
                self.need_ui().open_conversation(self.caller(name))
            case ["close", ref]:
                self.need_ui().close(ref)
            case ["focus", ref]:
                self.need_ui().focus(ref)
            case ["window", "manager", "clears", ref]:  # the urgency hint, as one would
                self.action()
                self.need_ui().clear_urgency(ref)
            case ["window", "manager", "closes", ref]:  # as the window's close button
                self.close_by_window_manager(ref)
            case [name, *step] if name in self.callers:
                self.caller_step(name, step)
            case _:
                raise Failure("unknown step: %s" % " ".join(words))

    def use_language(self, code):
        self.desktop = language.desktop(code, self.args.module, self.art)
        self.window_counts = window_counts(self.desktop)
        self.say("desktop language %s (%s)" % (code, self.desktop.env()))

    def caller_step(self, name, w):
        c = self.callers
        c.need_sim()
        c.jid(name)
        self.action()
        match w:
            case ["comes", "online"]:
                c.come_online(name, self.mark)
            case ["says", text]:
                c.say(name, text, self.mark)
            case ["answers", "/more", "with", text]:
                c.answer_more(name, text)
            case ["sends", kind]:  # NAME sends subscribe
                c.send_presence(name, kind, self.mark)
            case ["signs", "off"]:
                c.sign_off(name, self.mark)
            case _:
                raise Failure("unknown caller step: %s" % " ".join(w))

    def agent_step(self, w):
        agent = self.need("agent")
        self.action()
        match w:
            case ["says", name, text]:
                agent.send("send %s %s" % (self.caller(name), text))
            case ["closes", name]:
                agent.send("close %s" % self.caller(name))
                agent.events.wait(
                    lambda l: l.startswith("conv-deleted " + self.caller(name)),
                    self.mark,
                    WAIT_S,
                    "conversation closed",
                )
            case _:
                raise Failure("unknown agent step: %s" % " ".join(w))

    def start_server(self):
        # Kept before it starts, so that a failed start still stops it.
        self.server = Server(self.art, self.hosts)
        self.server.register(self.agent_jid, PASSWORD)
        for jid in self.callers.jids.values():
            self.server.register(jid, PASSWORD)
        for name, group in self.contacts:
            self.server.seed_contacts(self.agent_jid, self.caller(name), group)
        self.server.start()
        self.callers.start(Simulator(self.art, self.args.simulator), self.server.port)
        self.say("server on 127.0.0.1:%d, hosts %s" % (self.server.port, ", ".join(self.hosts)))

    def restart_server(self, callers_back=True):
        """prosody stopped and started again on its port, with its data; the
        callers that were online log in again (or, with callers_back False,
        stay offline until the script brings each back), and Pidgin, when it
        runs, signs on again by itself."""
        srv = self.need("server")
        self.action()
        srv.restart()
        self.say("server restarted on 127.0.0.1:%d" % srv.port)
        if callers_back:
            self.callers.log_in_again(self.mark)
        else:
            self.callers.lose_streams(self.mark)
        if self.pidgin:
            t, _ = self.pidgin.events.wait(
                lambda l: "Activating keepalive" in l,
                self.mark,
                RECONNECT_WAIT_S,
                "sign-on after the restart",
            )
            self.signed_on_again = t
            self.say("Pidgin signed on again %.1f s after the restart" % (t - self.mark))

    def start_agent(self):
        self.action()
        if not self.args.agent:
            raise Failure("no --agent given")
        prefs = {"/plugins/core/vellomar/char_count": False}  # no windows to count in
        prefs.update(self.module_prefs)
        prefs.update(self.host_prefs)
        self.agent = Agent(
            self.art,
            self.args.agent,
            self.args.module,
            self.agent_jid,
            PASSWORD,
            self.need("server").port,
            prefs,
        )
        ev = self.agent.events
        _, line = ev.wait(
            lambda l: l.startswith(("plugin-loaded", "plugin-error")),
            self.mark,
            WAIT_S,
            "plug-in load",
        )
        if not line.startswith("plugin-loaded"):
            raise Failure("the module did not load: %s" % line)
        ev.wait(
            lambda l: l == "signed-on" or l.startswith("connection-error"),
            self.mark,
            WAIT_S,
            "sign-on",
        )
        if [l for _, l in ev.since(self.mark) if l.startswith("connection-error")]:
            raise Failure("the agent could not sign on")
        self.say("agent signed on; %s" % line)

    def start_pidgin(self):
        self.action()
        prefs = dict(self.module_prefs)
        log_sounds = False
        if self.sounds_played:
            # Only the call's sound is on, so every sound is a ring.
            prefs.update({"/pidgin/sound/enabled/" + e: False for e in PIDGIN_SOUND_EVENTS})
            prefs[RING_EVENT_PREF] = None if self.ring_sound_stock else True
            log_sounds = not self.args.display
        prefs.update(self.host_prefs)
        if self.args.display:
            prefs["/pidgin/sound/method"] = "automatic"  # a person hears it ring
        self.pidgin = Pidgin(
            self.art,
            self.args.module,
            self.agent_jid,
            PASSWORD,
            self.need("server").port,
            display=self.args.display,
            prefs=prefs,
            alias=self.agent_alias,
            log_sounds=log_sounds,
            plugins=[os.path.join(PIDGIN_PLUGIN_DIR, name) for name in self.plugins],
            env=dict(self.desktop.env(), **self.pidgin_env),
            notifications_on_demand=self.notifications_on_demand,
            window_manager=self.window_manager,
        )
        if self.notifications_on_demand:
            self.notifications = Dunstctl(self.pidgin.env)
        self.ui = PidginUI(
            self.pidgin, self.window_match, self.action, self.say, self.desktop.pidgin
        )
        if self.pidgin.sounds:
            sounds = self.pidgin.sounds
            threading.Thread(
                target=self.report.narrate_rings,
                args=(
                    sounds,
                    lambda: self.pidgin is not None and self.pidgin.sounds is sounds,
                    self.call_start,
                    self.ui.say_windows,
                ),
                daemon=True,
            ).start()
        ev = self.pidgin.events
        ev.wait(
            lambda l: "Loading saved plugin" in l and self.args.module in l,
            self.mark,
            WAIT_S,
            "module load",
        )
        ev.wait(lambda l: "Activating keepalive" in l, self.mark, WAIT_S, "sign-on")
        # Only the module's own lines: another plugin that Pidgin cannot load
        # (tcl.so without libtcl, on a machine without recommended packages)
        # is none of the module's business.
        bad = [
            l
            for _, l in ev.since(self.mark)
            if self.args.module in l
            and (
                "is not loadable" in l
                or "undefined symbol" in l
                or "Unable to find saved plugin" in l
            )
        ]
        if bad:
            raise Failure("Pidgin did not load the module: %s" % bad[0])
        self.say("Pidgin signed on (display %s)" % self.pidgin.display.name)

    def hold(self):
        """Leaves Pidgin to the person at the display until Pidgin ends: its
        Quit, or its buddy list closed (without a tray icon Pidgin quits
        then), which the list's staying on the screen makes possible."""
        p = self.need("pidgin")
        if not self.args.display:
            self.say("no display: ran under Xvfb; screenshots are in %s" % self.art)
            return
        self.say(
            "Pidgin is yours: type as the agent in the caller's window. Closing the "
            "buddy list or Buddies > Quit ends the demo and everything it started; so does Ctrl-C."
        )
        self.holding = True
        seen = time.monotonic()
        while p.proc.popen.poll() is None:
            for t, line in self.callers.sim.events.since(seen):
                seen = t + 1e-6
                if line.startswith("body "):
                    _, name, _, text = line.split(" ", 3)
                    self.say("%s received: %s" % (name, text))
            time.sleep(0.2)
        self.say("Pidgin closed")

    # --- expectations ----------------------------------------------------

    def expect(self, w):
        match w:
            case ["agent", *what]:
                self.expect_agent(what)
            case ["roster", *what]:
                self.expect_roster(what)
            case ["no", "ring", "after", name, "gets", "state", value]:
                self.expect_no_ring(name, "state " + value, self.callers.states(name, value))
            case ["no", "ring", "after", name, "gets", text]:
                self.expect_no_ring(name, repr(text), self.callers.bodies(name, text))
            case ["no", "window", _] | ["no", "window", _, "for", _, "s"]:
                self.expect_pidgin(w)
            case ["ring", "after", "restart"]:
                self.expect_ring_after_restart()
            case ["ring", "after", name, "gets", text]:
                self.expect_ring_after(name, text)
            case [name, "rings", n, "times"] if name in self.callers:
                self.expect_rings(name, int(n))
            case [
                "window"
                | "history"
                | "toolbar"
                | "settings"
                | "plugin"
                | "log"
                | "sound"
                | "title",
                *_,
            ]:
                self.expect_pidgin(w)
            case ["conversation", "log", *what]:
                self.expect_conversation_log(what)
            case ["notification", summary]:
                self.expect_notification(summary)
            case ["notification", summary, "says", text]:
                self.expect_notification(summary, text)
            case ["notifications", "show", n]:
                self.need("notifications").showing(int(n))
            case ["notifications", "show", n, "for", seconds, "s"]:  # throughout
                self.expect_notifications_throughout(int(n), float(seconds))
            case ["pidgin", "exits"]:
                self.expect_pidgin_exits()
            case [name, *what] if name in self.callers:
                self.expect_caller(name, what)
            case _:
                raise Failure("unknown expectation: %s" % " ".join(w))

    def close_by_window_manager(self, ref):
        if not self.window_manager:
            raise Failure("no window manager: declare `with window manager`")
        ui = self.need_ui()
        self.action()
        ui.close_by_window_manager(ref)

    def expect_pidgin_exits(self):
        """Pidgin ends by itself, with status 0, as after its Quit."""
        p = self.need("pidgin")
        (status,) = poll(
            "Pidgin's exit", lambda: (lambda s: None if s is None else (s,))(p.exit_status())
        )
        if status != 0:
            raise Failure("Pidgin ended with status %d" % status)
        self.say("Pidgin quit %.1f s after the last step" % (time.monotonic() - self.mark))

    def start_notification_server(self, timeout=None):
        self.action()
        self.notifications = NotificationServer(self.art, self.need("pidgin").env, timeout)
        self.say(
            "dunst shows notifications on Pidgin's display"
            + ("" if timeout is None else ", %d s unless told otherwise" % timeout)
        )

    def expect_notifications_throughout(self, n, seconds):
        showing_throughout(self.need("notifications"), n, seconds)

    def start_closing_notification_server(self):
        self.action()
        self.notifications = ClosingServer(self.art, self.need("pidgin").env)
        self.say("a server that closes a notification after its action (reason 2)")

    def expect_notification(self, summary, text=None):
        """One titled SUMMARY reached the server (with TEXT in its body)."""
        dunst = self.need("notifications")
        if text is None:
            n = dunst.wait_for(summary)
            self.say("notification %r: %r, urgency %s" % (n.summary, n.body, n.urgency))
            return
        poll(
            "notification %r saying %r" % (summary, text),
            lambda: text in dunst.wait_for(summary).body,
        )

    def expect_caller(self, name, w):
        c = self.callers
        c.need_sim()
        match w:
            case ["gets", ("state" | "subscription") as kind, value]:
                c.wait_for(name, kind, value, self.mark)
            case ["gets", ("state" | "subscription") as kind, value, "within", seconds]:
                self.expect_arrival_within(name, kind, value, float(seconds))
            case ["gets", text]:
                c.wait_for_body(name, text, self.mark)
            case ["gets", text, "within", "request-delay"]:
                self.expect_body_within_request_delay(name, text)
            case ["got", ("state" | "subscription") as kind, value, n, "times"]:
                self.expect_count(name, "%s %s" % (kind, value), c.got(name, kind, value), int(n))
            case ["got", text, n, "times"]:
                self.expect_count(name, repr(text), c.bodies(name, text), int(n))
            case ["settles"]:
                self.settle(name)
            case _:
                raise Failure("unknown caller expectation: %s" % " ".join(w))

    def expect_arrival_within(self, name, kind, value, seconds):
        took = self.callers.wait_for(name, kind, value, self.mark) - self.mark
        self.say("%s %s reached %s %.2f s after the last step" % (kind, value, name, took))
        if took > seconds:
            raise Failure(
                "%s %s came %.2f s after the last step, not within %s s"
                % (kind, value, took, seconds)
            )

    def expect_body_within_request_delay(self, name, text):
        c = self.callers
        t = c.wait_for_body(name, text, self.mark)
        ms = (t - c.last_sent(name)) * 1000
        self.say("%r %d ms after %s's message" % (text, ms, name))
        if not MORE_MIN_MS <= ms <= MORE_MAX_MS + DELIVERY_SLACK_MS:
            raise Failure(
                "%r came %d ms after the message, outside %d..%d ms"
                % (text, ms, MORE_MIN_MS, MORE_MAX_MS)
            )

    def settle(self, name):
        """Whatever the module would still send because of this caller's
        last message is sent within its longest delay."""
        until = self.callers.last_sent(name) + (MORE_MAX_MS + DELIVERY_SLACK_MS) / 1000.0
        left = until - time.monotonic()
        if left > 0:
            self.say("watching %s for %.1f s, the longest the module may take" % (name, left))
            time.sleep(left)

    def expect_count(self, name, what, got, n):
        if len(got) != n:
            raise Failure("%s got %s %d times, expected %d" % (name, what, len(got), n))

    def ring_log(self):
        """The sound log, or None when the rings play on a person's speakers
        (--display): they hear them, the rig does not."""
        p = self.need("pidgin")
        if p.sounds is None and not (self.args.display and self.sounds_played):
            raise Failure("no sound log: declare `sounds played` before `start pidgin`")
        return p.sounds

    def expect_rings(self, name, n):
        """N rings for NAME's call: the first when it arrives, then one each
        ring interval, and no other."""
        if self.ring_log() is None:
            return
        start, interval = self.callers.first_sent(name), self.ring_interval()
        since, until = ring_oracle.rings_watch(start, interval, n)
        poll(
            "%d rings for %s" % (n, name),
            lambda: len(self.rings(since)) >= n,
            timeout=until + WAIT_S - time.monotonic(),
        )
        left = until - time.monotonic()
        if left > 0:
            time.sleep(left)  # so that a ring too many is counted too
        rings = self.rings(since)
        self.say(
            "%s's rings at %s s into the call, due every %d s"
            % (name, ", ".join("%.2f" % (t - start) for t in rings if t <= until), interval)
        )
        wrong = ring_oracle.check_rings(rings, start, interval, n)
        if wrong:
            raise Failure(wrong)

    def expect_no_ring(self, name, text, got):
        """Silence once NAME got TEXT (the agent's answer, or a chat state;
        GOT its events): watched for two ring intervals."""
        if self.ring_log() is None:
            return
        if not got:
            raise Failure("%s never got %s" % (name, text))
        answered = got[-1][0]
        interval = self.ring_interval()
        _, until = ring_oracle.silence_watch(answered, interval)
        left = until - time.monotonic()
        if left > 0:
            self.say("listening %.1f s for a ring after %s got %s" % (left, name, text))
            time.sleep(left)
        late = ring_oracle.rings_after_answer(self.rings(), answered, interval)
        if late:
            raise Failure("a ring %.2f s after %s got %s" % (late[0] - answered, name, text))
        self.say("no ring in the %.0f s after %s got %s" % (until - answered, name, text))

    def expect_ring_after_restart(self):
        """A waiting call rings again once Pidgin has signed on after the
        restart: within two ring intervals, after Pidgin's quiet time for a
        sign-on."""
        if self.ring_log() is None:
            return
        if self.signed_on_again is None:
            raise Failure("Pidgin has not signed on again after a restart")
        t0 = self.signed_on_again
        until = t0 + LOGIN_QUIET_S + 2 * self.ring_interval() + ring_oracle.RING_SLACK_S
        try:
            t = poll(
                "ring after the restart",
                lambda: self.rings(t0)[:1],
                timeout=max(0.0, until - time.monotonic()),
            )[0]
        except Failure:
            raise Failure("no ring in the %.0f s after Pidgin signed on again" % (until - t0))
        self.say("ring %.1f s after Pidgin signed on again" % (t - t0))

    def expect_ring_after(self, name, text):
        """A call still waits once NAME got TEXT: a ring within two ring
        intervals, not counting one already under way."""
        if self.ring_log() is None:
            return
        got = self.callers.bodies(name, text)
        if not got:
            raise Failure("%s never got %r" % (name, text))
        since, until = ring_oracle.silence_watch(got[-1][0], self.ring_interval())
        try:
            poll(
                "ring after %s got %r" % (name, text),
                lambda: self.rings(since)[:1],
                timeout=max(0.0, until - time.monotonic()),
            )
        except Failure:
            raise Failure(
                "no ring in the %.0f s after %s got %r" % (until - got[-1][0], name, text)
            )

    def expect_agent(self, w):
        ev = self.need("agent").events
        match w:
            case ["opens", "conversation", "with", name]:
                jid = self.caller(name)
                ev.wait(
                    lambda l: l.startswith("conv-created " + jid),
                    self.mark,
                    WAIT_S,
                    "conversation with %s" % name,
                )
            case ["titles", name, text]:
                jid = self.caller(name)
                ev.wait(
                    lambda l: l.startswith("title " + jid) and l.split(" ", 2)[2:] == [text],
                    self.mark,
                    WAIT_S,
                    "title %r" % text,
                )
            case ["shows", text, "from", name]:
                jid = self.caller(name)
                ev.wait(
                    lambda l: l.startswith("write " + jid) and l.split("\t", 1)[1:] == [text],
                    self.mark,
                    WAIT_S,
                    "%r shown" % text,
                )
            case ["asks", "about", name]:
                jid = self.caller(name)
                ev.wait(
                    lambda l: l == "auth-request " + jid,
                    self.mark,
                    WAIT_S,
                    "authorization prompt for %s" % name,
                )
            case ["never", "asked", "about", name]:
                self.expect_agent_never_asked(name)
            case ["sees", name, ("online" | "offline") as state]:
                jid = self.caller(name)
                kind = "buddy-signed-on " if state == "online" else "buddy-signed-off "
                ev.wait(lambda l: l == kind + jid, self.mark, WAIT_S, "%s %s" % (name, state))
            case _:
                raise Failure("unknown agent expectation: %s" % " ".join(w))

    def expect_agent_never_asked(self, name):
        jid = self.caller(name)
        asked = [l for _, l in self.need("agent").events.since(0) if l == "auth-request " + jid]
        if asked:
            raise Failure("the agent was asked about %s" % name)

    def expect_roster(self, w):
        match w:
            case ["has", name]:
                self.expect_roster_has(name, None)
            case ["has", name, "in", group]:
                self.expect_roster_has(name, group)
            case ["lacks", name]:
                self.expect_roster_lacks(name, None)
            case ["lacks", name, "after", within]:  # after A..B seconds
                lo, hi = (float(x) for x in within.split(".."))
                self.expect_roster_lacks(name, (lo, hi))
            case ["keeps", name]:
                self.expect_roster_keeps(name)
            case _:
                raise Failure("unknown roster expectation: %s" % " ".join(w))

    def expect_roster_has(self, name, group):
        srv = self.need("server")
        jid = self.caller(name)
        poll(
            "%s on the agent's roster%s" % (name, " in " + group if group else ""),
            lambda: jid in srv.roster(self.agent_jid)
            and (group is None or group in srv.roster(self.agent_jid)[jid]),
        )

    def expect_roster_lacks(self, name, within):
        """Gone from the roster; with WITHIN (A, B), between A and B seconds
        after the last step."""
        srv = self.need("server")
        jid = self.caller(name)
        t = poll(
            "%s gone from the agent's roster" % name,
            lambda: jid not in srv.roster(self.agent_jid) and time.monotonic(),
            timeout=30,
        )
        if within is not None:
            lo, hi = within
            took = t - self.mark
            self.say("%s left the roster %.1f s after the last step" % (name, took))
            if not lo <= took <= hi:
                raise Failure(
                    "%s left the roster after %.1f s, expected %g..%g s" % (name, took, lo, hi)
                )

    def expect_roster_keeps(self, name):
        if self.caller(name) not in self.need("server").roster(self.agent_jid):
            raise Failure("%s is no longer on the agent's roster" % name)

    def expect_pidgin(self, w):
        ui = self.need_ui()
        match w:
            case ["window", ref]:
                ui.window(ref)
            case ["window", ref, "for", seconds, "s"]:  # shows throughout
                ui.window_stays(ref, float(seconds))
            case ["no", "window", ref]:
                ui.no_window(ref)
            case ["no", "window", ref, "for", seconds, "s"]:  # throughout
                ui.no_window_for(ref, float(seconds))
            case ["window", ref, "is", "urgent"]:
                ui.urgency_is(ref, True)
            case ["window", ref, "is", "not", "urgent"]:
                ui.urgency_is(ref, False)
            case ["window", ref, "is", "shown"]:  # viewable: not iconified, not withdrawn
                ui.shown(ref)
            case ["window", ref, "has", "the", "focus", "in", "its", "entry"]:
                ui.focus_in_entry(ref)
            case ["title", "of", ref, "reads", text]:  # _NET_WM_NAME, as a window manager reads it
                ui.title_reads(ref, text)
            case ["log", "lacks", text]:  # in no line of Pidgin's debug log so far
                ui.log_lacks(text)
            case ["log", text]:  # a line of Pidgin's debug log
                ui.log_shows(text, self.mark, WAIT_S)
            case ["history", "of", ref, "shows", text]:
                ui.history_shows(ref, text)
            case ["history", "of", ref, "shows", text, n, "times"]:
                ui.history_shows(ref, text, int(n))
            case ["history", "of", ref, "lacks", text]:
                ui.history_lacks(ref, text)
            case ["toolbar", "of", ref, "shows", label]:
                ui.toolbar_shows(ref, label)
            case ["settings", "of", plugin, "show", text]:
                ui.settings_show(plugin, text)
            case ["settings", "of", plugin, "read", "whole"]:  # every label inside the dialog
                ui.settings_read_whole(plugin)
            case ["sound", label, "is", ("on" | "off") as state]:  # its box on the Sounds page
                ui.sound_is(label, state == "on")
            case ["plugin", name, "is", "loaded"]:
                ui.plugin_loaded(name)
            case _:
                raise Failure("unknown Pidgin expectation: %s" % " ".join(w))

    def expect_conversation_log(self, w):
        """The log files Pidgin wrote of a caller's conversation."""
        ui = self.need_ui()
        match w:
            case ["of", name, "shows", text]:
                ui.conversation_log_shows(self.caller(name), name, text)
            case ["of", name, "shows", text, n, "times"]:
                ui.conversation_log_shows(self.caller(name), name, text, int(n))
            case ["of", name, "holds", "history", "of", ref]:
                ui.conversation_log_holds_history(self.caller(name), name, ref)
            case _:
                raise Failure("unknown conversation log expectation: %s" % " ".join(w))

    # --- run -------------------------------------------------------------

    def run(self, path):
        variables = lambda: {  # noqa: E731
            "$domain": self.domain,
            "$ring_interval": str(self.ring_interval()),
        }
        try:
            for number, words in read_steps(path, variables):
                step = shlex.join(words)
                if not self.args.narrate:
                    self.say("%s:%d  %s" % (os.path.basename(path), number, step))
                try:
                    self.run_line(words)
                except (Failure, RigError) as e:
                    raise Failure("%s:%d: %s\n    %s" % (path, number, step, e))
        except Failure as e:
            self.screenshot("failure")
            print("FAILED " + str(e), file=sys.stderr, flush=True)
            return 1
        except Stopped as e:
            self.say("stopping (signal %s)" % e)
            return 0 if self.holding else 1
        finally:
            self.stop()
        # After the stop, so an unload's own warnings count too.
        warnings = module_warnings(self.art)
        if warnings:
            print("FAILED the module warned:\n    " + "\n    ".join(warnings), file=sys.stderr)
            return 1
        return 0

    def stop(self):
        for part, obj in (
            ("notifications", self.notifications),
            ("pidgin", self.pidgin),
            ("agent", self.agent),
            ("sim", self.callers.sim),
            ("server", self.server),
        ):
            if obj is not None:
                try:
                    obj.stop()
                except Exception as e:  # keep stopping the rest
                    print("stopping %s: %s" % (part, e), file=sys.stderr)


# The methods that read a step and hand it on, the whole of the step
# dispatch: a dry run calls them as a run does (test_script.py finds each
# method with a match statement here).
DISPATCH = frozenset(
    {
        "run_line",
        "caller_step",
        "agent_step",
        "expect",
        "expect_caller",
        "expect_agent",
        "expect_roster",
        "expect_pidgin",
        "expect_conversation_log",
    }
)


class Inert:
    """What a step would act on, in a dry run: each of its attributes and
    calls gives another, and nothing happens."""

    def __getattr__(self, name):
        return self

    def __call__(self, *args, **kwargs):
        return self


class DryCallers:
    """The callers' declarations, kept as in a run (a step names a caller
    only once it is declared); whatever a caller would do stands still."""

    def __init__(self):
        self.declared = Callers("", "")

    def __contains__(self, name):
        return name in self.declared

    def declare(self, name, jid):
        self.declared.declare(name, jid)

    def jid(self, name):
        return self.declared.jid(name)

    def __getattr__(self, name):
        return Inert()


class DryRun(Scenario):
    """A run's step dispatch with nothing carried out: run_line takes a step
    as a run does, the declarations are kept, and every method outside the
    dispatch (starting a process, waiting, checking what was seen) stands
    still. A step the runner does not know raises Failure, as in a run; a
    number that does not read raises ValueError."""

    def __init__(self, domain="vellomar.example"):
        # Only what the dispatch reads and the declarations write.
        self.args = argparse.Namespace(display=None, narrate=False)
        self.domain = domain
        self.hosts = []
        self.contacts = []
        self.module_prefs = {}
        self.host_prefs = {}
        self.plugins = []
        self.pidgin_env = {}
        self.window_manager = False
        self.callers = DryCallers()
        self.agent_alias = None
        self.sounds_played = self.ring_sound_stock = False
        self.mark = 0.0

    def __getattribute__(self, name):
        value = object.__getattribute__(self, name)
        if name in DISPATCH or not inspect.ismethod(value):
            return value
        return Inert()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", required=True)
    ap.add_argument("--agent", help="the headless agent, for scenarios that start it")
    ap.add_argument("--simulator", required=True)
    ap.add_argument("--domain", default="vellomar.example")
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--display", default=None, help="use this X display instead of Xvfb")
    ap.add_argument(
        "--narrate",
        action="store_true",
        help="print only the script's notes and the rig's own news",
    )
    ap.add_argument("script")
    args = ap.parse_args()
    in_ci_netns()
    os.makedirs(args.artifacts, exist_ok=True)
    for name in os.listdir(args.artifacts):
        if name.endswith((".log", ".events", ".png")):
            os.unlink(os.path.join(args.artifacts, name))

    def on_signal(signum, frame):
        raise Stopped(signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    sys.exit(Scenario(args).run(args.script))


if __name__ == "__main__":
    main()
