#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A long run of the real Pidgin with the module against the test prosody:
callers arrive, talk, are transferred, answered, sign off and come back,
while the server restarts and the agents' connections are cut at random
points. A second Pidgin without the module takes the same callers' messages,
as the baseline for memory and warnings.

Each call has a window of its own in both Pidgins, so after an outage the
title of each waiting call's window tells whether the module counts that
call waiting again ("(N waiting) " in front), beside the rings it plays.

With --message-notification both Pidgins run Pidgin's Message Notification
beside (its count and its string in the titles); with --notification-server
the agent's desktop has dunst, and the report tells how much of each call's
wait a notification naming the call was on screen.

Run by scripts/soak, which builds the module and the simulator first and
passes --module, --simulator, --domain, --seed and --out (see --help).
"""

import argparse
import concurrent.futures
import json
import os
import random
import subprocess
import sys
import threading
import time
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "rig"))
sys.path.insert(0, HERE)
from agent import BACKTRACES, GDB, Agent, Desktop  # noqa: E402
from helpers import Simulator  # noqa: E402
from pidgin import PIDGIN_SOUND_EVENTS, RING_EVENT_PREF  # noqa: E402
from procs import RigError  # noqa: E402
from relay import Relay  # noqa: E402
from rules import (  # noqa: E402
    ARRIVAL_S,
    FALSE_GRACE_S,
    SILENT_GAP_S,
    OutagePlan,
    clear_run,
    notification_figures,
    waiting_title,
    warning_kinds,
)
from server import Server  # noqa: E402

PASSWORD = "secret-soak"
WAIT_S = 20.0
RING_INTERVAL = 4
# Pidgin's Message Notification with its count of unread messages and its
# string in the window's title, beside what it does by default.
MESSAGE_NOTIFICATION_PREFS = {
    "/plugins/gtk/X11/notify/method_count": True,
    "/plugins/gtk/X11/notify/method_string": True,
}
# A ring under way when the call is answered may still be logged this late.
RING_SLACK_S = 2.0
# Pidgin signs on again by itself 8 to 60 s after a connection error.
RECONNECT_WAIT_S = 120.0
# The longest the module takes to ask for more, with delivery.
MORE_WAIT_S = 20.0
# A window for each conversation, titled by it.
PLACEMENT_PREF = "/pidgin/conversations/placement"


class Crash(Exception):
    pass


class Callers:
    """The pool of caller accounts, each in one call at a time, and what the
    simulator says about them, by caller."""

    def __init__(self, sim, names):
        self.sim = sim
        self.free = list(names)
        self.online = set()
        self.lines = defaultdict(list)  # name -> [(t, line)]
        self.cond = threading.Condition()
        self.done = False
        threading.Thread(target=self._route, daemon=True).start()

    def _route(self):
        ev, seen = self.sim.events, 0
        while not self.done:
            with ev.cond:
                if seen >= len(ev.lines):
                    ev.cond.wait(0.2)
                new = ev.lines[seen:]
                seen += len(new)
            for t, line in new:
                words = line.split(" ", 3)
                if len(words) < 2:
                    continue
                kind, name = words[0], words[1]
                with self.cond:
                    if kind == "online":
                        self.online.add(name)
                    elif kind == "offline":
                        self.online.discard(name)
                    self.lines[name].append((t, line))
                    self.cond.notify_all()
                # The caller's side grants the agent's request for presence.
                if kind == "subscription" and line.endswith(" subscribe"):
                    self.sim.send("presence %s %s subscribed" % (name, words[2]))

    def take(self):
        with self.cond:
            return self.free.pop(0)

    def give_back(self, name):
        with self.cond:
            self.free.append(name)

    def wait(self, name, match, t0, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines[name]:
                    if t >= t0 and match(line):
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 0.5))

    def count(self, name, match, t0, t1):
        with self.cond:
            return sum(1 for t, line in self.lines[name] if t0 <= t <= t1 and match(line))

    def is_online(self, name):
        with self.cond:
            return name in self.online


class Soak:
    def __init__(self, args):
        self.args = args
        self.out = args.out
        self.rng = random.Random(args.seed)
        self.domain = args.domain
        self.agent_jid = "agent@" + self.domain
        self.base_jid = "base@" + self.domain
        self.names = ["s%d" % k for k in range(max(3 * args.concurrency, 30))]
        self.jids = {n: "%s.%s@chat.%s" % (n, self.domain, self.domain) for n in self.names}
        self.server = self.sim = self.relay = self.agent = self.base = self.desktop = None
        self.ring_interval = args.ring_interval
        self.started = time.monotonic()
        # Everything the agent does waits while an outage and its count of
        # rings are under way.
        self.ready = threading.Event()
        self.ready.set()
        self.state_lock = threading.Lock()
        self.waiting = {}  # call number -> caller name, while it waits for the agent
        self.open_calls = {}  # call number -> caller name, from first message to close
        self.answered_at = {}  # call number -> when the agent answered it
        self.calls = []  # one dict per finished call
        self.outages = []
        self.rows = []
        self.reported = 0  # calls in the rows so far
        self.done_count = 0
        self.failed_calls = 0  # calls the rig could not play out (a caller not back online)
        self.crash = None
        n_outages = args.outages if args.outages is not None else max(1, args.calls // 50)
        self.plan = OutagePlan.draw(self.rng, args.calls, n_outages)

    def say(self, text):
        print("%7.1fs  %s" % (time.monotonic() - self.started, text), flush=True)

    # --- setting up --------------------------------------------------------

    def start(self):
        a = self.args
        self.server = Server(self.out, [self.domain, "chat." + self.domain])
        jobs = [self.agent_jid, self.base_jid] + list(self.jids.values())
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda j: self.server.register(j, PASSWORD), jobs))
        self.server.start()
        self.relay = Relay(self.server.port)
        self.sim = Simulator(self.out, a.simulator)
        self.callers = Callers(self.sim, self.names)
        self.say(
            "prosody on 127.0.0.1:%d, relay for the agents on 127.0.0.1:%d, %d callers"
            % (self.server.port, self.relay.port, len(self.names))
        )
        prefs = {"/pidgin/sound/enabled/" + e: False for e in PIDGIN_SOUND_EVENTS}
        prefs[RING_EVENT_PREF] = True
        prefs["/plugins/core/vellomar/ring_interval"] = self.ring_interval
        prefs[PLACEMENT_PREF] = "new"
        plugins = []
        if a.message_notification:
            plugins.append(os.path.join(pidgin_plugin_dir(), "notify.so"))
            prefs.update(MESSAGE_NOTIFICATION_PREFS)
        self.agent = Agent(
            "pidgin",
            self.out,
            a.module,
            self.agent_jid,
            PASSWORD,
            self.relay.port,
            prefs,
            a.gdb,
            True,
            plugins,
        )
        if a.notification_server:
            self.desktop = Desktop(self.out, self.agent.pidgin.env)
        if not a.no_baseline:
            base_prefs = {"/pidgin/plugins/loaded": plugins, PLACEMENT_PREF: "new"}
            if a.message_notification:
                base_prefs.update(MESSAGE_NOTIFICATION_PREFS)
            self.base = Agent(
                "pidgin-baseline",
                self.out,
                a.module,
                self.base_jid,
                PASSWORD,
                self.relay.port,
                base_prefs,
                a.gdb,
                False,
            )
        for ag in self.agents():
            ag.events.wait(lambda l: "Activating keepalive" in l, 0, 60, "sign-on")
            ag.connect_bus()
        self.say(
            "Pidgin signed on%s%s%s%s"
            % (
                " (and the baseline without the module)" if self.base else "",
                " under gdb" if a.gdb else "",
                ", beside Message Notification" if a.message_notification else "",
                ", dunst on the agent's desktop" if self.desktop else "",
            )
        )

    def agents(self):
        return [x for x in (self.agent, self.base) if x is not None]

    def sounds(self):
        return self.agent.pidgin.sounds

    # --- one call --------------------------------------------------------

    def gate(self):
        """Waits while an outage is under way; bounded."""
        if not self.ready.wait(RECONNECT_WAIT_S * 2):
            raise RigError("the agent did not come back from an outage")
        self.check_crash()

    def check_crash(self):
        for ag in self.agents():
            if not ag.alive():
                self.crash = self.crash or ag.name
                raise Crash(ag.name)

    def send(self, name, text, to_base=True):
        self.gate()
        self.ensure_online(name)
        self.sim.send("say %s %s %s" % (name, self.agent_jid, text))
        if self.base and to_base:
            self.sim.send("say %s %s %s" % (name, self.base_jid, text))

    def ensure_online(self, name):
        if self.callers.is_online(name):
            return
        t0 = time.monotonic()
        self.sim.send("login %s %s/sim %s %d" % (name, self.jids[name], PASSWORD, self.server.port))
        if self.callers.wait(name, lambda l: l.startswith("online "), t0, WAIT_S) is None:
            raise RigError("%s did not come online" % name)

    def is_more(self, line):
        return (
            line.startswith("body ")
            and line.endswith(" /more")
            and line.split(" ", 3)[2].startswith(self.agent_jid)
        )

    def expect_more(self, name, t0, call):
        """The module's "/more" for a new or transferred call; a request that
        never reaches the service is lost. An outage meanwhile extends the
        wait until the agent is back."""
        deadline = time.monotonic() + MORE_WAIT_S
        while True:
            t = self.callers.wait(name, self.is_more, t0, max(0.1, deadline - time.monotonic()))
            if t is not None:
                return True
            if not self.ready.is_set() and self.ready.wait(RECONNECT_WAIT_S * 2):
                deadline = time.monotonic() + MORE_WAIT_S
                continue
            call["lost_more"] += 1
            return False

    def strike(self, i):
        kind = self.plan.claim(i)
        if kind:
            delay = self.rng.uniform(0.05, 1.6)
            threading.Thread(target=self.outage, args=(kind, delay, i), daemon=True).start()

    def stop_waiting(self, i, call):
        """Call I waits no more (answered, its caller gone, or closed)."""
        with self.state_lock:
            if self.waiting.pop(i, None) is not None:
                call["wait_end"] = time.monotonic()

    def run_call(self, i):
        rng = random.Random(self.args.seed * 1000003 + i)
        # Its own draw, so a hold leaves every call's course as without.
        hold = random.Random("hold %d %d" % (self.args.seed, i)).uniform(0, 2 * self.args.hold)
        name = self.callers.take()
        jid = self.jids[name]
        call = {"n": i, "caller": name, "lost_more": 0, "transfer": False, "answered": False}
        try:
            self.gate()
            self.ensure_online(name)
            self.sim.send("forget " + name)
            self.sim.send("answer %s /identity Caller %d" % (name, i))
            transfer = rng.random() < 0.35
            call["transfer"] = transfer
            if transfer:
                for k in range(rng.randint(2, 6)):
                    who = "Caller %d" % i if k % 2 == 0 else "Sam"
                    self.sim.send("answer %s /from %s line %d of call %d" % (name, who, k, i))
            if rng.random() < 0.5:
                # A caller asking for presence: granted, filed in "Vellomar".
                self.sim.send("presence %s %s subscribe" % (name, self.agent_jid))
            t0 = time.monotonic()
            call["t0"] = t0
            self.send(name, "hello, this is call %d" % i)
            with self.state_lock:
                self.waiting[i] = name
                self.open_calls[i] = name
            if not transfer:
                self.strike(i)
            self.expect_more(name, t0, call)
            for k in range(rng.randint(0, 3)):
                time.sleep(rng.uniform(0.2, 1.2))
                self.send(name, "line %d of call %d" % (k, i))
            if transfer:
                t1 = time.monotonic()
                self.send(name, "this is a transfer, please see: Sam")
                self.strike(i)
                self.expect_more(name, t1, call)
            time.sleep(rng.uniform(0.5, 3.0) + hold)
            if rng.random() < 0.85:
                self.gate()
                for ag in self.agents():
                    ag.say(jid, "hello caller %d" % i)
                call["answered"] = True
                self.stop_waiting(i, call)
                with self.state_lock:
                    self.answered_at[i] = call["answered_at"] = time.monotonic()
                time.sleep(rng.uniform(0.2, 2.0))
            leave = rng.random()
            if leave < 0.5:
                # The caller signs off first; its entry goes ten seconds later.
                # An unanswered call waits no more: its caller has left.
                self.gate()
                self.stop_waiting(i, call)
                self.sim.send("logout " + name)
                time.sleep(rng.uniform(0.0, 3.0))
            self.gate()
            self.stop_waiting(i, call)
            with self.state_lock:
                self.open_calls.pop(i, None)
            call["closed_at"] = time.monotonic()
            for ag in self.agents():
                ag.close(jid)
            if 0.5 <= leave < 0.8:
                self.sim.send("logout " + name)
        finally:
            self.stop_waiting(i, call)
            with self.state_lock:
                self.open_calls.pop(i, None)
                self.answered_at.pop(i, None)
            call["t1"] = time.monotonic()
            call.setdefault("closed_at", call["t1"])
            # A call that failed before its first line has no requests of
            # its own: counting from 0 would take in all its caller ever got.
            call["more"] = (
                self.callers.count(name, self.is_more, call["t0"], call["t1"])
                if "t0" in call
                else 0
            )
            self.callers.give_back(name)
            with self.state_lock:
                self.calls.append(call)
                self.done_count += 1

    # --- outages -------------------------------------------------------------

    def outage(self, kind, delay, call_number):
        # One at a time: the plan holds back every other until this one ends.
        try:
            time.sleep(delay)
            self._outage(kind, call_number)
        except Crash:
            pass
        except RigError as e:
            self.say("outage: %s" % e)
        finally:
            self.ready.set()
            self.plan.ended()

    def marked_waiting(self, i, name):
        """Whether the window of call I carries the module's "(N waiting) "."""
        r = subprocess.run(
            ["xdotool", "search", "--name", waiting_title("Caller %d" % i, self.jids[name])],
            env=self.agent.pidgin.env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=30,
        )
        return bool(r.stdout.split())

    def _outage(self, kind, call_number):
        self.ready.clear()
        t0 = time.monotonic()
        with self.state_lock:
            waiting = dict(self.waiting)
        was_online = [n for n in self.names if self.callers.is_online(n)]
        if kind == "restart":
            self.server.restart()
        elif kind == "cut":
            self.relay.cut()
        else:
            self.relay.black_hole(self.rng.uniform(2.0, 8.0))
        if kind == "restart":
            # The callers' service logs them in again.
            for n in was_online:
                self.callers.wait(n, lambda l: l.startswith("offline "), t0, 5)
                if not self.callers.is_online(n):
                    self.sim.send(
                        "login %s %s/sim %s %d" % (n, self.jids[n], PASSWORD, self.server.port)
                    )
        signed = {}
        deadline = t0 + RECONNECT_WAIT_S
        nudged = t0
        while len(signed) < len(self.agents()) and time.monotonic() < deadline:
            self.check_crash()
            for ag in self.agents():
                if ag.name in signed:
                    continue
                hit = [t for t, l in ag.events.since(t0) if "Activating keepalive" in l]
                if hit:
                    signed[ag.name] = hit[0]
            # A connection error shows only as the account drops; asked
            # while still connected, connecting does nothing: ask again.
            if (
                self.args.nudge_after is not None
                and time.monotonic() - nudged > self.args.nudge_after
            ):
                for ag in self.agents():
                    if ag.name not in signed:
                        ag.sign_on()
                nudged = time.monotonic()
            time.sleep(0.1)
        if self.agent.name not in signed:
            raise RigError("Pidgin did not sign on again after a %s" % kind)
        back = signed[self.agent.name]
        # Rings of the calls that waited through the outage: two ring
        # intervals from the agent's sign-on, nothing else going on.
        until = back + 2 * self.ring_interval + RING_SLACK_S
        time.sleep(max(0.0, until - time.monotonic()))
        rings = [t for t, _ in self.sounds().events.since(back) if t <= until]
        # Each call on its own: every call that waited through the outage
        # (its caller online again) is marked waiting in its window, and no
        # call answered before the outage is.
        with self.state_lock:
            still = {
                i: n for i, n in waiting.items() if i in self.waiting and self.callers.is_online(n)
            }
            answered = {
                i: n
                for i, n in self.open_calls.items()
                if i not in self.waiting and self.answered_at.get(i, t0) < t0
            }
        unmarked = [i for i, n in sorted(still.items()) if not self.marked_waiting(i, n)]
        marked_answered = [i for i, n in sorted(answered.items()) if self.marked_waiting(i, n)]
        # A call that ended meanwhile (its window closing) says nothing.
        with self.state_lock:
            unmarked = [i for i in unmarked if i in self.waiting]
            marked_answered = [i for i in marked_answered if i in self.open_calls]
        entry = {
            "kind": kind,
            "call": call_number,
            "at": round(t0 - self.started, 1),
            "back_after_s": round(back - t0, 1),
            "span": (t0, until),
            "waiting": len(still),
            "rings": len(rings),
            "not_waiting_again": unmarked,
            "answered": len(answered),
            "answered_waiting": marked_answered,
            "done": self.done_count,
        }
        self.outages.append(entry)
        self.say(
            "outage %d (%s at call %d): Pidgin back after %.1f s, %d calls waiting, "
            "%d rings, %d of them marked waiting again; %d answered, %d of them marked waiting"
            % (
                len(self.outages),
                kind,
                call_number,
                back - t0,
                len(still),
                len(rings),
                len(still) - len(unmarked),
                len(answered),
                len(marked_answered),
            )
        )

    # --- figures ---------------------------------------------------------------

    def entries(self):
        roster = self.server.roster(self.agent_jid)
        return sum(1 for groups in roster.values() if "Vellomar" in groups)

    def entries_of_online_callers(self):
        """Entries in "Vellomar" whose caller is still online: these stay
        until the caller signs off."""
        roster = self.server.roster(self.agent_jid)
        online = {self.jids[n] for n in self.names if self.callers.is_online(n)}
        return sum(1 for jid, groups in roster.items() if "Vellomar" in groups and jid in online)

    def row(self, upto):
        with self.state_lock:
            # The calls finished since the last row.
            block, self.reported = self.calls[self.reported :], len(self.calls)  # noqa: E203
            lost = sum(c["lost_more"] for c in block)
            more = sum(c["more"] for c in block)
        outs = [o for o in self.outages if o["done"] > upto - 100 and o["done"] <= upto]
        r = {
            "calls": upto,
            "minutes": round((time.monotonic() - self.started) / 60, 1),
            "rss_kib": self.agent.rss_kib(),
            "rss_base_kib": self.base.rss_kib() if self.base else None,
            "more_per_call": round(more / max(1, len(block)), 2),
            "lost_more": lost,
            "outages": len(outs),
            "silent_outages": sum(1 for o in outs if is_silent(o)),
            "entries": self.entries(),
            "warnings": len(self.agent.pidgin.warnings),
            "warnings_base": len(self.base.pidgin.warnings) if self.base else None,
        }
        self.rows.append(r)
        self.say(
            "%(calls)d calls, %(minutes).1f min: VmRSS %(rss_kib)s KiB (baseline "
            "%(rss_base_kib)s), /more per call %(more_per_call)s, lost %(lost_more)d, "
            "outages %(outages)d (silent %(silent_outages)d), Vellomar entries "
            "%(entries)d, warnings %(warnings)d (baseline %(warnings_base)s)" % r
        )

    def run(self):
        a = self.args
        self.say(
            "seed %d, %d calls, %d at a time, %d outages planned"
            % (a.seed, a.calls, a.concurrency, len(self.plan.planned))
        )
        self.start()
        next_row = 100
        deadline = self.started + a.max_minutes * 60
        with concurrent.futures.ThreadPoolExecutor(a.concurrency) as pool:
            futures = [pool.submit(self.run_call, i) for i in range(a.calls)]
            for f in concurrent.futures.as_completed(futures):
                try:
                    f.result()
                except Crash:
                    pass
                except RigError as e:
                    self.failed_calls += 1
                    self.say("call failed: %s" % e)
                while self.done_count >= next_row:
                    self.row(next_row)
                    next_row += 100
                if self.crash or time.monotonic() > deadline:
                    for g in futures:
                        g.cancel()
                    self.ready.set()
                    break
        if self.done_count % 100 and not self.crash:
            self.row(self.done_count)
        self.finish()

    def finish(self):
        if self.crash:
            self.say("CRASH of %s after %d calls" % (self.crash, self.done_count))
            self.backtrace()
        else:
            # Entries of callers gone for good leave after the removal delay.
            time.sleep(12)
            self.final_entries = self.entries()
            self.final_entries_online = self.entries_of_online_callers()
            self.say(
                "%d entries left in Vellomar 12 s after the last call, %d of them of callers "
                "still online" % (self.final_entries, self.final_entries_online)
            )
        report = {
            "seed": self.args.seed,
            "calls": self.done_count,
            "crash": self.crash,
            "concurrency": self.args.concurrency,
            "rows": self.rows,
            "outages": self.outages,
            "outages_planned": len(self.plan.planned),
            "outages_moved": self.plan.moved(),
            "outages_not_struck": self.plan.not_struck(),
            "failed_calls": self.failed_calls,
            "entries_after": getattr(self, "final_entries", None),
            "entries_after_online": getattr(self, "final_entries_online", None),
            "warnings": self.agent.pidgin.warnings[:200],
            "warnings_base": self.base.pidgin.warnings[:200] if self.base else None,
            "warning_kinds": warning_kinds(self.agent.pidgin.warnings),
            "warning_kinds_base": warning_kinds(self.base.pidgin.warnings) if self.base else None,
            "minutes": round((time.monotonic() - self.started) / 60, 1),
            "message_notification": self.args.message_notification,
            "ring_interval": self.ring_interval,
            "hold": self.args.hold,
            "notifications": self.notification_report() if self.desktop else None,
        }
        with open(os.path.join(self.out, "report.json"), "w") as f:
            json.dump(report, f, indent=1)
        with open(os.path.join(self.out, "report.md"), "w") as f:
            f.write(markdown(report))
        self.say("report: %s" % os.path.join(self.out, "report.md"))

    def notification_report(self):
        """What the agent's desktop showed of the calls (rules.
        notification_figures), with the traffic on the bus."""
        now = time.monotonic()
        self.desktop.timeline.flush()
        with self.state_lock:
            calls = [
                {
                    "n": c["n"],
                    "name": "Caller %d" % c["n"],
                    "jid": self.jids[c["caller"]],
                    "wait": (c["t0"], c["wait_end"]) if "t0" in c and "wait_end" in c else None,
                    "answered_at": c.get("answered_at"),
                    "closed_at": c.get("closed_at"),
                }
                for c in self.calls
            ]
        figures = notification_figures(
            calls, self.desktop.timeline, now, [tuple(o["span"]) for o in self.outages]
        )
        hidden, held_back = self.desktop.hidden_samples()
        figures.update(
            {
                "samples": len(self.desktop.samples),
                "samples_hidden": len(hidden),
                "hidden_at": [
                    [round(t - self.started, 1), shown, opened] for t, shown, opened in hidden[:20]
                ],
                "held_back_most": held_back,
                "refocused": self.desktop.refocused,
            }
        )
        return figures

    def backtrace(self):
        ag = self.agent if self.crash == self.agent.name else self.base
        path = os.path.join(self.out, "backtrace-%s.txt" % ag.name)
        if ag.pidgin.gdb:
            time.sleep(5)  # gdb writes the backtrace as Pidgin stops
            with open(os.path.join(self.out, ag.name + ".log"), errors="replace") as f:
                lines = f.read().splitlines()
            at = max([k for k, l in enumerate(lines) if "Program received signal" in l] or [0])
            text = "\n".join(lines[at:]) + "\n"
        else:
            cores = sorted(
                (os.path.join(self.out, c) for c in os.listdir(self.out) if c.startswith("core")),
                key=os.path.getmtime,
            )
            if not cores:
                text = "no core file in %s (core pattern: %s)\n" % (self.out, core_pattern())
            else:
                r = subprocess.run(
                    GDB + BACKTRACES + ["/usr/bin/pidgin", cores[-1]],
                    capture_output=True,
                    text=True,
                    timeout=300,
                    env=dict(os.environ, DEBUGINFOD_URLS=""),
                )
                text = r.stdout + r.stderr
        with open(path, "w") as f:
            f.write(text)
        self.say("backtrace: %s" % path)

    def stop(self):
        for part in (self.desktop, self.agent, self.base, self.sim, self.relay, self.server):
            if part is not None:
                try:
                    part.stop()
                except Exception as e:  # keep stopping the rest
                    print("stopping: %s" % e, file=sys.stderr)
        if self.sim:
            self.callers.done = True


def is_silent(o):
    """An outage after which a call that waited through it does not ring
    again: nothing rang, or its window was not marked waiting again."""
    return bool(o["waiting"]) and (not o["rings"] or bool(o.get("not_waiting_again")))


def percent(x):
    return "%.0f %%" % (100 * x)


# Why the server closed a notification (NotificationClosed's reason).
CLOSE_REASONS = {"1": "expired", "2": "dismissed", "3": "withdrawn", "4": "other"}


def notification_markdown(n):
    """The report's paragraph on what the agent's desktop showed."""
    if not n["calls_waited"]:
        return ["Desktop notifications (dunst on the agent's bus): no call waited."]
    waited = n["calls_waited"]
    out = [
        "Desktop notifications (dunst, Debian's stock configuration, on the agent's bus), "
        "of %d calls that waited, %.1f minutes in all:" % (waited, n["waiting_minutes"]),
        "",
        "- Share of each call's wait with a notification naming the call on screen: mean %s, "
        "median %s, lowest %s; %d calls at 95 %% or more, %d under 50 %%, %d never shown."
        % (
            percent(n["share_mean"]),
            percent(n["share_median"]),
            percent(n["share_lowest"]),
            n["calls_share_95"],
            n["calls_share_under_50"],
            n["calls_never_shown"],
        ),
    ]
    if n["first_median_s"] is not None:
        out.append(
            "- First notification after the call's first line: %.1f s (median), %.1f s at most."
            % (n["first_median_s"], n["first_longest_s"])
        )
    out.append(
        "- Silent (a stretch of %.0f s or more without one, after the first %.0f s): %d of %d "
        "calls, %d of them only during an outage%s."
        % (
            SILENT_GAP_S,
            ARRIVAL_S,
            len(n["silent"]),
            waited,
            len(n["silent_in_outage"]),
            calls_named(n["silent"], "silent"),
        )
    )
    out.append(
        "- False (a notification naming a call more than %.0f s after it was answered or "
        "closed): %d calls, %.1f s in all%s."
        % (FALSE_GRACE_S, len(n["false"]), n["false_s"], calls_named(n["false"], "false"))
    )
    per = n["per_waiting_call_minute"]
    out.append(
        "- Traffic: %d Notify and %d CloseNotification calls, %s per waiting call per minute."
        % (n["notify_calls"], n["close_calls"], "%.2f" % per if per is not None else "?")
    )
    reasons = ", ".join(
        "%d %s" % (v, CLOSE_REASONS.get(k, "reason " + k))
        for k, v in sorted(n["closed_by_reason"].items())
    )
    out.append("- Closed by the server: %s." % (reasons or "none"))
    out.append(
        "- dunst's own count, once a second: fewer shown than open in %d of %d samples; at "
        "most %d held back unseen. A call's window had the keyboard focus %d times (moved "
        "back to the buddy list)."
        % (n["samples_hidden"], n["samples"], n["held_back_most"], n["refocused"])
    )
    return out


def core_pattern():
    try:
        with open("/proc/sys/kernel/core_pattern") as f:
            return f.read().strip()
    except OSError:
        return "?"


def markdown(r):
    out = [
        "| Calls | Minutes | VmRSS with module (KiB) | VmRSS baseline (KiB) | /more per call"
        " | Lost /more | Outages | Silent outages | Vellomar entries | Warnings (baseline) |",
        "| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for x in r["rows"]:
        out.append(
            "| %(calls)d | %(minutes)s | %(rss_kib)s | %(rss_base_kib)s | "
            "%(more_per_call)s | %(lost_more)d | %(outages)d | %(silent_outages)d | "
            "%(entries)d | %(warnings)d (%(warnings_base)s) |" % x
        )
    outs = r["outages"]
    waited = [o for o in outs if o["waiting"]]
    out.append("")
    out.append(
        "Outages: %d of %d planned (%s); %d struck at a later call than planned, another "
        "being under way; %d not struck, the run having ended first."
        % (
            len(outs),
            r["outages_planned"],
            ", ".join(
                "%d %s" % (sum(1 for o in outs if o["kind"] == k), k)
                for k in ("restart", "cut", "black-hole")
            ),
            r["outages_moved"],
            r["outages_not_struck"],
        )
    )
    unmarked = [i for o in outs for i in o["not_waiting_again"]]
    marked = [i for o in outs for i in o["answered_waiting"]]
    out.append(
        "With calls waiting: %d outages, after %d of which every waiting call rang again (a ring, "
        "and the call's window marked waiting). Calls that waited through an outage: %d, of "
        "which marked waiting again: %d%s. Calls answered before an outage: %d, of which marked "
        "waiting after it: %d%s."
        % (
            len(waited),
            sum(1 for o in waited if not is_silent(o)),
            sum(o["waiting"] for o in outs),
            sum(o["waiting"] for o in outs) - len(unmarked),
            calls_named(unmarked, "not marked"),
            sum(o["answered"] for o in outs),
            len(marked),
            calls_named(marked, "marked"),
        )
    )
    if r["outages"]:
        backs = sorted(o["back_after_s"] for o in r["outages"])
        out.append("Pidgin signed on again %.1f to %.1f s after an outage." % (backs[0], backs[-1]))
    if r["entries_after"] is not None:
        out.append(
            'Entries left in "Vellomar" 12 s after the last call: %d, of which %s of callers '
            "still online (their entries go when they sign off)."
            % (r["entries_after"], r.get("entries_after_online", "?"))
        )
    if r.get("failed_calls"):
        out.append(
            "Calls the rig could not play out (a caller not back online in time): %d."
            % r["failed_calls"]
        )
    for key, who in (("warning_kinds", "with the module"), ("warning_kinds_base", "baseline")):
        if r.get(key):
            out.append("")
            out.append("Warnings of the Pidgin %s, by kind (numbers as N):" % who)
            out.append("")
            out.extend("- %d × `%s`" % (n, kind.replace("`", "'")) for n, kind in r[key])
    if r.get("notifications"):
        out.append("")
        out.extend(notification_markdown(r["notifications"]))
    out.append("")
    out.append("Crash: %s." % (r["crash"] or "none"))
    return "\n".join(out) + "\n"


def calls_named(numbers, how):
    """ " (HOW: calls 3, 7)" for a list of call numbers, "" for none."""
    if not numbers:
        return ""
    shown = ", ".join(str(i) for i in numbers[:20])
    return " (%s: call%s %s%s)" % (
        how,
        "s" if len(numbers) > 1 else "",
        shown,
        ", ..." if len(numbers) > 20 else "",
    )


def pidgin_plugin_dir():
    return subprocess.run(
        ["pkg-config", "--variable=plugindir", "pidgin"], capture_output=True, text=True
    ).stdout.strip()


def main():
    tree = os.path.normpath(os.path.join(HERE, "..", ".."))
    build = os.path.join(tree, os.environ.get("BUILD_DIR", "build-soak"))
    ap = argparse.ArgumentParser(
        prog="scripts/soak",
        description="A day's worth of calls through the real Pidgin with the module, while the "
        "server restarts and the agent's connection is cut. scripts/soak builds the module and "
        "the simulator into BUILD_DIR (default build-soak/) and passes --module, --simulator, "
        "--domain (VELLOMAR_SERVICE_DOMAIN), --seed and --out; the rest are the run's own.",
    )
    ap.add_argument(
        "--calls", metavar="N", type=int, default=1000, help="calls in the run (default 1000)"
    )
    ap.add_argument(
        "--seed",
        metavar="S",
        type=int,
        default=None,
        help="seeds which calls the outages strike and each call's course (default: a new one, "
        "printed); a seed used before starts its folder afresh",
    )
    ap.add_argument(
        "--concurrency", metavar="C", type=int, default=10, help="calls at a time (default 10)"
    )
    ap.add_argument(
        "--outages",
        metavar="N",
        type=int,
        default=None,
        help="outages in the run (default one per 50 calls)",
    )
    ap.add_argument(
        "--gdb", action="store_true", help="run each Pidgin under gdb, for a backtrace on a crash"
    )
    ap.add_argument(
        "--no-baseline",
        action="store_true",
        help="no second Pidgin without the module (no baseline figures)",
    )
    ap.add_argument(
        "--message-notification",
        action="store_true",
        help="both Pidgins run Pidgin's Message Notification plug-in (notify.so) with its count "
        'and "insert string into title" on: "(*)" and "[N] " in the titles beside the module\'s '
        "count",
    )
    ap.add_argument(
        "--notification-server",
        action="store_true",
        help="dunst (Debian's stock configuration) on the agent's session bus, its traffic "
        "recorded by dbus-monitor (notifications.log); the report adds the share of each "
        "call's wait with its notification on screen, silent and false notifications and "
        "the traffic per waiting call",
    )
    ap.add_argument(
        "--ring-interval",
        metavar="S",
        type=int,
        default=RING_INTERVAL,
        help="the module's ring interval in seconds (default %d; the module's own default is 30)"
        % RING_INTERVAL,
    )
    ap.add_argument(
        "--hold",
        metavar="S",
        type=float,
        default=0.0,
        help="each call waits this many seconds more on average before the agent answers "
        "(drawn from 0 to 2S; default 0), for waits longer than a notification server's "
        "timeout",
    )
    ap.add_argument(
        "--nudge-after",
        metavar="S",
        type=float,
        default=3.0,
        help="seconds after an outage before the account is told to sign on "
        "(as Pidgin's Reconnect does; default 3); negative: wait for Pidgin's own",
    )
    ap.add_argument(
        "--max-minutes",
        metavar="M",
        type=float,
        default=600,
        help="stop starting calls after this long (default 600)",
    )
    ap.add_argument(
        "--out",
        metavar="DIR",
        default=None,
        help="the run's folder: logs, events, report.md and report.json, a core or backtrace "
        "(default BUILD_DIR/soak-SEED); the files of an earlier run there are removed first",
    )
    ap.add_argument(
        "--module",
        metavar="SO",
        default=os.path.join(build, "vellomar.so"),
        help="the module (default BUILD_DIR/vellomar.so)",
    )
    ap.add_argument(
        "--simulator",
        metavar="BIN",
        default=os.path.join(build, "e2e", "simulator", "vellomar-sim"),
        help="the service simulator (default BUILD_DIR/e2e/simulator/vellomar-sim)",
    )
    ap.add_argument(
        "--domain",
        metavar="D",
        default=os.environ.get("VELLOMAR_SERVICE_DOMAIN", "vellomar.example"),
        help="the service domain the module was built for (default VELLOMAR_SERVICE_DOMAIN, "
        "or vellomar.example)",
    )
    args = ap.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 1 << 31)
    if args.out is None:
        args.out = os.path.join(build, "soak-%d" % args.seed)
    if args.nudge_after is not None and args.nudge_after < 0:
        args.nudge_after = None
    for what, path in (("module", args.module), ("simulator", args.simulator)):
        if not os.path.isfile(path):
            ap.error("no %s at %s: scripts/soak builds it" % (what, path))
    # Pidgin runs in the output folder, where a core lands.
    args.module, args.simulator, args.out = (
        os.path.abspath(p) for p in (args.module, args.simulator, args.out)
    )
    os.makedirs(args.out, exist_ok=True)
    gone = clear_run(args.out)
    if gone:
        print("removed %d files of an earlier run from %s" % (len(gone), args.out), flush=True)
    soak = Soak(args)
    try:
        soak.run()
    except KeyboardInterrupt:
        soak.say("interrupted")
    finally:
        soak.stop()
    sys.exit(1 if soak.crash else 0)


if __name__ == "__main__":
    main()
