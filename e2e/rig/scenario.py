#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Runs one end-to-end scenario script.

A scenario is a short script, one step a line, read top to bottom (see
e2e/scenarios/README.md for its words). Every step that expects something
waits for the event that proves it, with a generous time-out; nothing waits a
fixed time. A claim that something does NOT happen is checked over the
longest delay the module can take to do it, measured from the message that
would have caused it.

Usage: scenario.py --module SO --agent BIN --simulator BIN --domain D
                   --artifacts DIR [--display :N] [--hold] SCRIPT
"""

import argparse
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from helpers import Agent, Simulator  # noqa: E402
from pidgin import PIDGIN_SOUND_EVENTS, RING_EVENT_PREF, Pidgin, message_line  # noqa: E402
from procs import RigError  # noqa: E402
from server import Server  # noqa: E402

PASSWORD = "secret-e2e"
# The module asks for more 200 to 1799 ms after a message; loopback delivery,
# there and back, adds a little on a busy machine.
MORE_MIN_MS, MORE_MAX_MS = 200, 1799
DELIVERY_SLACK_MS = 1000
WAIT_S = 20.0
PLUGIN_NAME = "Vellomar"
# A ring is Pidgin running its sound command: after the message or the tick
# that causes it, a loaded machine may take this long to log it. libpurple
# drops a repeat of a sound within 2 s, so a ring interval is 3 s at least.
RING_SLACK_S = 2.0
# The caller's message and the ring are time-stamped by two reader threads.
RING_EARLY_S = 0.25
RING_INTERVAL_DEFAULT = 30
WINDOW_COUNTS = re.compile(r"^(?:\(\d+ waiting\) |\[\d+\] )*")
PIDGIN_PLUGIN_DIR = subprocess.run(
    ["pkg-config", "--variable=plugindir", "pidgin"], capture_output=True, text=True
).stdout.strip()


class Failure(Exception):
    pass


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


class Scenario:
    def __init__(self, args):
        self.args = args
        self.domain = args.domain
        self.art = args.artifacts
        self.hosts = [self.domain, "chat." + self.domain]
        self.agent_jid = "agent@" + self.domain
        self.callers = {}  # name -> jid
        self.contacts = []  # (name, group)
        self.module_prefs = {}
        self.host_prefs = {}  # libpurple's and Pidgin's own, by path
        self.server = self.sim = self.agent = self.pidgin = None
        self.mark = 0.0  # time of the latest action
        self.shots = 0
        self.started = time.monotonic()
        self.holding = False
        self.agent_alias = None
        self.sounds_played = False  # "sounds played": only the ring's sound, heard
        self.ring_sound_stock = False  # ... with its switch as a stock Pidgin has it
        self.said = threading.Lock()
        self.plugins = []  # more of Pidgin's own plug-ins to load, by file name

    # --- helpers ---------------------------------------------------------

    def say(self, text):
        with self.said:  # the ring narrator speaks from a thread of its own
            print("%6.2fs  %s" % (time.monotonic() - self.started, text), flush=True)

    def caller(self, name):
        if name not in self.callers:
            raise Failure("unknown caller %s" % name)
        return self.callers[name]

    def need(self, what):
        obj = getattr(self, what)
        if obj is None:
            raise Failure("the %s is not started" % what)
        return obj

    def action(self):
        self.mark = time.monotonic()

    def last_sent(self, name):
        """When the simulator last sent a message for this caller."""
        sent = [t for t, l in self.need("sim").events.since(0) if l.startswith("sent %s " % name)]
        if not sent:
            raise Failure("%s has sent nothing" % name)
        return sent[-1]

    def bodies(self, name, text, t0=0.0):
        prefix = "body %s " % name
        return [
            (t, l)
            for t, l in self.need("sim").events.since(t0)
            if l.startswith(prefix) and l.split(" ", 3)[3:] == [text]
        ]

    def window_match(self, ref):
        # A title as the window holds it, whatever counts stand in front:
        # the module's "(N waiting) ", Message Notification's "[N] ".
        bare = lambda n: WINDOW_COUNTS.sub("", n)
        if ref in self.callers:
            jid = self.callers[ref]
            return lambda n: bare(n) == jid or bare(n).startswith(jid + "/")
        return lambda n: bare(n) == ref

    def x_window(self, ref):
        """The X window id of a Pidgin window, found by its title."""
        win = self.window(ref)
        ids = self.need("pidgin").xdotool(
            "search", "--onlyvisible", "--name", "^%s$" % re.escape(win.name)
        )
        if not ids.split():
            raise Failure("no X window named %r" % win.name)
        return ids.split()[0]

    def title(self, ref):
        out = self.need("pidgin").xprop(self.x_window(ref), "_NET_WM_NAME")
        m = re.match(r'^[^=]*= "(.*)"$', out.strip())
        return m.group(1) if m else None

    def urgent(self, ref):
        return "urgency hint bit is set" in self.need("pidgin").xprop(
            self.x_window(ref), "WM_HINTS"
        )

    def poll(self, what, probe, timeout=WAIT_S):
        """Reads the screen until probe() gives something true."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                last = probe()
            except Exception as e:  # a window may go away under the reader
                last = None
                err = e
            else:
                err = None
            if last:
                return last
            if time.monotonic() > deadline:
                raise Failure(
                    "no %s within %.0f s%s" % (what, timeout, " (%s)" % err if err else "")
                )
            time.sleep(0.1)

    def window(self, ref, timeout=WAIT_S):
        p = self.need("pidgin")
        return self.poll("window %r" % ref, lambda: p.atspi.window(self.window_match(ref)), timeout)

    def screenshot(self, name=None):
        # Only of the rig's own screen: never of a person's desktop.
        if self.pidgin and not self.args.display:
            self.shots += 1
            name = "%02d-%s" % (self.shots, re.sub(r"[^A-Za-z0-9]+", "-", name or "step"))
            self.pidgin.screenshot(name)
            if self.pidgin.sounds:
                self.caption(os.path.join(self.art, name + ".png"))
            self.say("screenshot %s.png" % os.path.join(self.art, name))

    def caption(self, path):
        """A sound does not show on the screen: the rings logged so far go
        under the screenshot."""
        rings = self.rings()
        start = self.call_start(rings[0]) if rings else None
        text = (
            "Rings so far, in seconds into the call: "
            + ", ".join("%.1f" % (t - start) for t in rings)
            if rings
            else "No ring so far"
        )
        try:
            subprocess.run(
                [
                    "convert",
                    path,
                    "-background",
                    "#fff6c8",
                    "-fill",
                    "black",
                    "-pointsize",
                    "18",
                    "label: " + text,
                    "-gravity",
                    "west",
                    "-append",
                    path,
                ],
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=30,
            )
        except (OSError, subprocess.SubprocessError):
            pass  # the screenshot stays as taken

    # --- rings -------------------------------------------------------------

    def ring_interval(self):
        return self.module_prefs.get("/plugins/core/vellomar/ring_interval", RING_INTERVAL_DEFAULT)

    def rings(self, t0=0.0):
        """When each ring was logged (monotonic seconds), oldest first."""
        return [t for t, _ in self.pidgin.sounds.events.since(t0)]

    def call_start(self, t):
        """The call a ring at t belongs to began with the first message a
        caller sent before it."""
        sent = [s for s, l in self.need("sim").events.since(0) if l.startswith("sent ") and s <= t]
        return sent[0] if sent else self.started

    def first_sent(self, name):
        sent = [t for t, l in self.need("sim").events.since(0) if l.startswith("sent %s " % name)]
        if not sent:
            raise Failure("%s has sent nothing" % name)
        return sent[0]

    def narrate_rings(self, sounds):
        """Says every ring as it is logged, with its time into the call."""
        seen, count = 0.0, 0
        while self.pidgin is not None and self.pidgin.sounds is sounds:
            for t, line in sounds.events.since(seen):
                seen = t + 1e-6
                count += 1
                self.say(
                    "ring %d, %.1f s into the call (%s)"
                    % (count, t - self.call_start(t), os.path.basename(line))
                )
                self.say_windows()
            time.sleep(0.1)

    def say_windows(self):
        """What the agent sees at a ring: each window's title and whether it
        flashes, read once the flash cleared at the tick is set again."""
        if self.args.display:
            return
        time.sleep(0.6)
        p = self.pidgin
        try:
            for wid in p.xdotool("search", "--onlyvisible", "--name", ".").split():
                name = p.xprop(wid, "_NET_WM_NAME")
                m = re.match(r'^[^=]*= "(.*)"$', name.strip())
                if not m:
                    continue
                flash = "urgency hint bit is set" in p.xprop(wid, "WM_HINTS")
                self.say("  window %r: %s" % (m.group(1), "flashing" if flash else "not flashing"))
        except RigError:
            pass  # a window went away while it was read

    # --- steps -------------------------------------------------------------

    def run_line(self, words):
        match words:
            # declarations
            case ["host", host]:
                self.hosts.append(host)
            case ["caller", name, jid]:
                self.callers[name] = jid
            case ["contacts", "agent", name]:
                self.contacts.append((name, None))
            case ["contacts", "agent", name, "group", group]:
                self.contacts.append((name, group))
            case ["alias", "agent", name]:
                self.agent_alias = name
            case ["with", "plugin", name]:  # with plugin notify.so: one of Pidgin's own
                self.plugins.append(name)
            case ["sounds", "played"] | ["sounds", "played", "stock"]:
                self.sounds_played = True
                self.ring_sound_stock = words[2:] == ["stock"]
            case ["headless", *step]:  # STEP only without --display
                if not self.args.display:
                    self.run_line(step)
            case ["set", name, v]:  # set ring_interval 5
                self.module_prefs["/plugins/core/vellomar/" + name] = (
                    int(v) if v.lstrip("-").isdigit() else v in ("on", "true", "TRUE")
                )
            case ["pref", path, v]:  # pref /purple/logging/log_ims off
                self.host_prefs[path] = pref_value(v)
            case ["note", *text]:
                self.say(("" if self.args.narrate else "-- ") + " ".join(text))
            case ["screenshot", *name]:
                self.screenshot(" ".join(name))
            # actions
            case ["start", "server"]:
                self.start_server()
            case ["start", "agent"]:
                self.start_agent()
            case ["start", "pidgin"]:
                self.start_pidgin()
            case ["quit", "pidgin"]:
                self.action()
                self.need("pidgin").quit()
            case ["arrange"]:
                self.arrange()
            case ["hold"]:
                self.hold()
            case ["expect", *what]:
                self.expect(what)
            case ["agent", *step]:
                self.agent_step(step)
            case ["type", text, "into", ref]:
                self.type_into(text, ref)
            case ["press", key, "in", ref]:
                self.press(key, ref)
            case ["click", button, "in", ref]:
                self.click(button, ref)
            case ["open", "settings", "of", plugin]:
                self.open_settings(plugin)
            case ["focus", ref]:
                self.focus(ref)
            case ["window", "manager", "clears", ref]:  # the urgency hint, as one would
                self.action()
                self.need("pidgin").xdotool("set_window", "--urgency", "0", self.x_window(ref))
            case [name, *step] if name in self.callers:
                self.caller_step(name, step)
            case _:
                raise Failure("unknown step: %s" % " ".join(words))

    def start_server(self):
        # Kept before it starts, so that a failed start still stops it.
        self.server = Server(self.art, self.hosts)
        self.server.register(self.agent_jid, PASSWORD)
        for jid in self.callers.values():
            self.server.register(jid, PASSWORD)
        for name, group in self.contacts:
            self.server.seed_contacts(self.agent_jid, self.caller(name), group)
        self.server.start()
        self.sim = Simulator(self.art, self.args.simulator)
        self.say("server on 127.0.0.1:%d, hosts %s" % (self.server.port, ", ".join(self.hosts)))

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
        )
        if self.pidgin.sounds:
            threading.Thread(
                target=self.narrate_rings, args=(self.pidgin.sounds,), daemon=True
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

    def caller_step(self, name, w):
        sim = self.need("sim")
        jid = self.caller(name)
        self.action()
        match w:
            case ["comes", "online"]:
                sim.send("login %s %s/sim %s %d" % (name, jid, PASSWORD, self.server.port))
                sim.events.wait(
                    lambda l: l == "online " + name or l.startswith("error"),
                    self.mark,
                    WAIT_S,
                    "%s online" % name,
                )
            case ["says", text]:
                sim.send("say %s %s %s" % (name, self.agent_jid, text))
                sim.events.wait(lambda l: l.startswith("sent %s " % name), self.mark, WAIT_S)
            case ["answers", "/more", "with", text]:
                sim.send("answer %s %s" % (name, text))
            case ["sends", kind]:  # NAME sends subscribe
                sim.send("presence %s %s %s" % (name, self.agent_jid, kind))
                sim.events.wait(lambda l: l.startswith("sent %s " % name), self.mark, WAIT_S)
            case ["signs", "off"]:
                sim.send("logout " + name)
                sim.events.wait(lambda l: l.startswith("offline " + name), self.mark, WAIT_S)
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

    def focus(self, ref):
        p = self.need("pidgin")
        win = self.window(ref)
        self.action()
        wid = p.xdotool("search", "--name", "^%s$" % re.escape(win.name)).split()
        if not wid:
            raise Failure("no X window named %r" % win.name)
        p.xdotool("windowfocus", "--sync", wid[0])
        return wid[0]

    def type_into(self, text, ref):
        # Typed as a person would, into the window's focused entry.
        wid = self.focus(ref)
        self.pidgin.xdotool("type", "--window", wid, "--delay", "20", text)

    def press(self, key, ref):
        wid = self.focus(ref)
        self.pidgin.xdotool("key", "--window", wid, key)

    def click(self, button, ref):
        """A push button of a window, by its name, clicked through AT-SPI."""
        r = self.need("pidgin").atspi
        win = self.window(ref)
        self.action()
        found = self.poll(
            "button %r in %r" % (button, ref),
            lambda: r.sensitive(r.find(win, "push button", button)),
        )
        r.act(found)

    def open_settings(self, plugin):
        p = self.need("pidgin")
        r = p.atspi
        self.action()
        blist = self.window("Buddy List")
        # Tools > Plugins, as from the menu.
        item = self.poll("menu item Plugins", lambda: r.find(blist, "menu item", "Plugins"))
        r.act(item)
        dialog = self.window("Plugins")
        cell = self.poll(
            "%s in the plug-in list" % plugin, lambda: r.cell(dialog, plugin_row(plugin))
        )
        r.select_row(cell)
        button = self.poll(
            "Configure Plugin button",
            lambda: r.sensitive(r.find(dialog, "push button", "Configure Plugin")),
        )
        r.act(button)
        self.window(plugin)

    def open_preferences(self):
        """Tools > Preferences, as from the menu; Pidgin fills its pages from
        the preferences when it opens."""
        r = self.need("pidgin").atspi
        self.action()
        blist = self.window("Buddy List")
        item = self.poll("menu item Preferences", lambda: r.find(blist, "menu item", "Preferences"))
        r.act(item)
        return self.window("Preferences")

    def arrange(self):
        """Without a window manager every window opens at the top left; side
        by side, a screenshot shows them all."""
        if self.args.display:
            return
        p = self.need("pidgin")
        x = 0
        for name, _ in p.atspi.windows():
            ids = p.xdotool("search", "--onlyvisible", "--name", "^%s$" % re.escape(name)).split()
            for wid in ids:
                wide = 260 if name == "Buddy List" else 560
                p.xdotool("windowsize", wid, str(wide), "520")
                p.xdotool("windowmove", wid, str(x), "0")
                x += wide + 10
        # Without a window manager the focus follows the pointer: off every
        # window, it leaves the focus where the scenario put it.
        p.xdotool("mousemove", "1279", "799")

    def hold(self):
        """Leaves Pidgin to the person at the display until they close it."""
        p = self.need("pidgin")
        if not self.args.display:
            self.say("no display: ran under Xvfb; screenshots are in %s" % self.art)
            return
        self.say(
            "Pidgin is yours: type as the agent in the caller's window. "
            "Close Pidgin or press Ctrl-C to stop everything."
        )
        self.holding = True
        seen = time.monotonic()
        while p.proc.popen.poll() is None:
            for t, line in self.sim.events.since(seen):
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
            case ["no", "ring", "after", name, "gets", text]:
                self.expect_no_ring(name, text)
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
            case [name, *what] if name in self.callers:
                self.expect_caller(name, what)
            case _:
                raise Failure("unknown expectation: %s" % " ".join(w))

    def expect_caller(self, name, w):
        sim = self.need("sim")
        match w:
            case ["gets", ("state" | "subscription") as kind, value]:
                sim.events.wait(
                    lambda l: l.startswith("%s %s " % (kind, name)) and l.endswith(" " + value),
                    self.mark,
                    WAIT_S,
                    "%s %s for %s" % (kind, value, name),
                )
            case ["gets", text] | ["gets", text, "within", "request-delay"]:
                t, _ = sim.events.wait(
                    lambda l: l.startswith("body %s " % name) and l.split(" ", 3)[3:] == [text],
                    self.mark,
                    WAIT_S,
                    "%r for %s" % (text, name),
                )
                if len(w) > 2:
                    ms = (t - self.last_sent(name)) * 1000
                    self.say("%r %d ms after %s's message" % (text, ms, name))
                    if not MORE_MIN_MS <= ms <= MORE_MAX_MS + DELIVERY_SLACK_MS:
                        raise Failure(
                            "%r came %d ms after the message, outside %d..%d ms"
                            % (text, ms, MORE_MIN_MS, MORE_MAX_MS)
                        )
            case ["got", ("state" | "subscription") as kind, value, n, "times"]:
                got = [
                    l
                    for _, l in sim.events.since(0)
                    if l.startswith("%s %s " % (kind, name)) and l.endswith(" " + value)
                ]
                self.expect_count(name, "%s %s" % (kind, value), got, int(n))
            case ["got", text, n, "times"]:
                self.expect_count(name, repr(text), self.bodies(name, text), int(n))
            case ["settles"]:
                # Whatever the module would still send because of this caller's
                # last message is sent within its longest delay.
                until = self.last_sent(name) + (MORE_MAX_MS + DELIVERY_SLACK_MS) / 1000.0
                left = until - time.monotonic()
                if left > 0:
                    self.say(
                        "watching %s for %.1f s, the longest the module may take" % (name, left)
                    )
                    time.sleep(left)
            case _:
                raise Failure("unknown caller expectation: %s" % " ".join(w))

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
        start, interval = self.first_sent(name), self.ring_interval()
        due = [start + k * interval for k in range(n)]
        until = due[-1] + RING_SLACK_S
        self.poll(
            "%d rings for %s" % (n, name),
            lambda: len(self.rings(start - RING_EARLY_S)) >= n,
            timeout=until + WAIT_S - time.monotonic(),
        )
        left = until - time.monotonic()
        if left > 0:
            time.sleep(left)  # so that a ring too many is counted too
        rings = [t for t in self.rings(start - RING_EARLY_S) if t <= until]
        self.say(
            "%s's rings at %s s into the call, due every %d s"
            % (name, ", ".join("%.2f" % (t - start) for t in rings), interval)
        )
        if len(rings) != n:
            raise Failure(
                "%d rings by %.1f s into the call, expected %d" % (len(rings), until - start, n)
            )
        for k, (t, d) in enumerate(zip(rings, due)):
            if not d - RING_EARLY_S <= t <= d + RING_SLACK_S:
                raise Failure(
                    "ring %d came %.2f s into the call, expected %.2f..%.2f s"
                    % (k + 1, t - start, d - start - RING_EARLY_S, d - start + RING_SLACK_S)
                )

    def expect_no_ring(self, name, text):
        """Silence once NAME got TEXT (the agent's answer): watched for two
        ring intervals. A ring already under way may still be logged within
        the slack."""
        if self.ring_log() is None:
            return
        got = self.bodies(name, text)
        if not got:
            raise Failure("%s never got %r" % (name, text))
        answered = got[-1][0]
        interval = self.ring_interval()
        until = answered + 2 * interval + RING_SLACK_S
        left = until - time.monotonic()
        if left > 0:
            self.say("listening %.1f s for a ring after %s got %r" % (left, name, text))
            time.sleep(left)
        late = [t for t in self.rings(answered + RING_SLACK_S) if t <= until]
        if late:
            raise Failure("a ring %.2f s after %s got %r" % (late[0] - answered, name, text))
        self.say("no ring in the %.0f s after %s got %r" % (until - answered, name, text))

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
                jid = self.caller(name)
                asked = [l for _, l in ev.since(0) if l == "auth-request " + jid]
                if asked:
                    raise Failure("the agent was asked about %s" % name)
            case ["sees", name, ("online" | "offline") as state]:
                jid = self.caller(name)
                kind = "buddy-signed-on " if state == "online" else "buddy-signed-off "
                ev.wait(lambda l: l == kind + jid, self.mark, WAIT_S, "%s %s" % (name, state))
            case _:
                raise Failure("unknown agent expectation: %s" % " ".join(w))

    def expect_roster(self, w):
        srv = self.need("server")
        match w:
            case ["has", name] | ["has", name, "in", _]:
                jid, group = self.caller(name), w[3] if len(w) > 3 else None
                self.poll(
                    "%s on the agent's roster%s" % (name, " in " + group if group else ""),
                    lambda: jid in srv.roster(self.agent_jid)
                    and (group is None or group in srv.roster(self.agent_jid)[jid]),
                )
            case ["lacks", name] | ["lacks", name, "after", _]:  # after A..B seconds
                jid = self.caller(name)
                t = self.poll(
                    "%s gone from the agent's roster" % name,
                    lambda: jid not in srv.roster(self.agent_jid) and time.monotonic(),
                    timeout=30,
                )
                if len(w) > 2:
                    lo, hi = (float(x) for x in w[3].split(".."))
                    took = t - self.mark
                    self.say("%s left the roster %.1f s after the last step" % (name, took))
                    if not lo <= took <= hi:
                        raise Failure(
                            "%s left the roster after %.1f s, expected %s s" % (name, took, w[3])
                        )
            case ["keeps", name]:
                if self.caller(name) not in srv.roster(self.agent_jid):
                    raise Failure("%s is no longer on the agent's roster" % name)
            case _:
                raise Failure("unknown roster expectation: %s" % " ".join(w))

    def expect_pidgin(self, w):
        p = self.need("pidgin")
        r = p.atspi
        match w:
            case ["window", ref]:
                self.window(ref)
            case ["window", ref, "is", "urgent"] | ["window", ref, "is", "not", "urgent"]:
                wanted = w[3] != "not"
                self.poll(
                    "urgency hint %s on %s" % ("set" if wanted else "cleared", ref),
                    lambda: self.urgent(ref) == wanted,
                )
            case ["title", "of", ref, "reads", text]:  # _NET_WM_NAME, as a window manager reads it
                seen = []
                try:
                    self.poll(
                        "title %r" % text, lambda: seen.append(self.title(ref)) or seen[-1] == text
                    )
                except Failure as e:
                    raise Failure("%s; it reads %r" % (e, seen[-1] if seen else None))
            case ["log", text]:  # a line of Pidgin's debug log
                p.events.wait(lambda l: text in l, self.mark, WAIT_S, "%r in the log" % text)
            case ["history", "of", ref, "shows", text] | [
                "history",
                "of",
                ref,
                "shows",
                text,
                _,
                "times",
            ]:
                win = self.window(ref)
                n = int(w[5]) if len(w) > 5 else None
                hist = self.poll(
                    "%r in the history" % text,
                    lambda: (lambda h: h if text in h else None)(r.history(win)),
                )
                if n is not None and hist.count(text) != n:
                    raise Failure(
                        "%r shows %d times in the history, expected %d:\n%s"
                        % (text, hist.count(text), n, hist)
                    )
            case ["history", "of", ref, "lacks", text]:
                hist = r.history(self.window(ref))
                if text in hist:
                    raise Failure("%r shows in the history:\n%s" % (text, hist))
            case ["toolbar", "of", ref, "shows", label]:
                win = self.window(ref)
                self.poll("label %r in the window" % label, lambda: label in r.labels(win))
            case ["settings", "of", plugin, "show", text]:
                dlg = self.window(plugin)
                self.poll("setting %r" % text, lambda: any(n == text for _, n in r.names(dlg)))
            case ["sound", label, "is", ("on" | "off") as state]:  # its box on the Sounds page
                dialog = self.open_preferences()
                (ticked,) = self.poll(
                    "%r on the Sounds page" % label,
                    lambda: (lambda v: None if v is None else (v,))(
                        r.row_ticked(dialog, lambda n: n == label)
                    ),
                )
                if ticked != (state == "on"):
                    raise Failure(
                        "%r is %s on Pidgin's Sounds page" % (label, "on" if ticked else "off")
                    )
            case ["plugin", name, "is", "loaded"]:
                dialog = self.window("Plugins")
                row = self.poll(
                    "%s in the plug-in list" % name, lambda: r.row_ticked(dialog, plugin_row(name))
                )
                if not row:
                    raise Failure("%s is not loaded" % name)
            case _:
                raise Failure("unknown Pidgin expectation: %s" % " ".join(w))

    def expect_conversation_log(self, w):
        """The log files Pidgin wrote of a caller's conversation, read as
        message lines "SPEAKER: TEXT" (time stamps dropped), oldest first."""
        p = self.need("pidgin")
        match w:
            case ["of", name, "shows", text] | ["of", name, "shows", text, _, "times"]:
                jid = self.caller(name)
                n = int(w[4]) if len(w) > 4 else None
                lines = self.poll(
                    "%r in the log of %s" % (text, name),
                    lambda: (lambda l: l if text in l else None)(p.conversation_log(jid)),
                )
                if n is not None and lines.count(text) != n:
                    raise Failure(
                        "%r is %d times in the log, expected %d:\n%s"
                        % (text, lines.count(text), n, "\n".join(lines))
                    )
            case ["of", name, "holds", "history", "of", ref]:
                jid = self.caller(name)
                win = self.window(ref)
                shown = [message_line(l) for l in p.atspi.history(win).splitlines()]
                shown = [l for l in shown if l]
                if not shown:
                    raise Failure("the history of %s shows no line" % ref)
                try:
                    self.poll(
                        "every shown line in the log of %s" % name,
                        lambda: p.conversation_log(jid) == shown,
                        timeout=5,
                    )
                except Failure:
                    raise Failure(
                        "the log of %s is not what the window shows, once each, in "
                        "order:\n  shown:  %r\n  logged: %r"
                        % (name, shown, p.conversation_log(jid))
                    )
                self.say(
                    "the log of %s holds the %d shown lines, once each, in order"
                    % (name, len(shown))
                )
            case _:
                raise Failure("unknown conversation log expectation: %s" % " ".join(w))

    # --- run -------------------------------------------------------------

    def run(self, path):
        with open(path) as f:
            lines = f.read().splitlines()
        try:
            for number, line in enumerate(lines, 1):
                # Read once, words as in a shell: a "#" outside quotes starts
                # a comment, one inside them is text.
                try:
                    words = shlex.split(line, comments=True)
                except ValueError as e:
                    raise Failure("%s:%d: %s\n    %s" % (path, number, line.strip(), e))
                if not words:
                    continue
                words = [
                    x.replace("$domain", self.domain).replace(
                        "$ring_interval", str(self.ring_interval())
                    )
                    for x in words
                ]
                step = shlex.join(words)
                if not self.args.narrate:
                    self.say("%s:%d  %s" % (os.path.basename(path), number, step))
                try:
                    self.run_line(words)
                except (Failure, RigError) as e:
                    raise Failure("%s:%d: %s\n    %s" % (path, number, step, e))
            return 0
        except Failure as e:
            self.screenshot("failure")
            print("FAILED " + str(e), file=sys.stderr, flush=True)
            return 1
        except Stopped as e:
            self.say("stopping (signal %s)" % e)
            return 0 if self.holding else 1
        finally:
            self.stop()

    def stop(self):
        for part in ("pidgin", "agent", "sim", "server"):
            obj = getattr(self, part)
            if obj is not None:
                try:
                    obj.stop()
                except Exception as e:  # keep stopping the rest
                    print("stopping %s: %s" % (part, e), file=sys.stderr)


def pref_value(text):
    """A preference value as written in a scenario: on/off, a number, or text."""
    if text in ("on", "true", "TRUE", "off", "false", "FALSE"):
        return text in ("on", "true", "TRUE")
    return int(text) if text.lstrip("-").isdigit() else text


def plugin_row(name):
    """Pidgin's plug-in list shows each plug-in as its name, then its
    summary, in one text."""
    return lambda text: text.startswith(name + " ")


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
