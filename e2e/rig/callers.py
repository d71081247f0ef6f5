# SPDX-License-Identifier: GPL-2.0-or-later
"""The simulated callers: the service's side of the chat, spoken through the
simulator (e2e/simulator), and what the rig reads back from it."""

from waits import WAIT_S, Failure


class Callers:
    """The callers a scenario declares, by name, and the simulator that
    speaks for them once the server is up."""

    def __init__(self, agent_jid, password):
        self.agent_jid = agent_jid
        self.password = password
        self.jids = {}  # name -> jid
        self.sim = None
        self.port = None
        self.online = set()  # callers whose stream is up

    def __contains__(self, name):
        return name in self.jids

    def declare(self, name, jid):
        self.jids[name] = jid

    def jid(self, name):
        if name not in self.jids:
            raise Failure("unknown caller %s" % name)
        return self.jids[name]

    def start(self, sim, port):
        self.sim, self.port = sim, port

    def need_sim(self):
        if self.sim is None:
            raise Failure("the sim is not started")
        return self.sim

    # --- what a caller does ----------------------------------------------

    def come_online(self, name, mark):
        sim = self.need_sim()
        sim.send("login %s %s/sim %s %d" % (name, self.jid(name), self.password, self.port))
        sim.events.wait(
            lambda l: l == "online " + name or l.startswith("error"),
            mark,
            WAIT_S,
            "%s online" % name,
        )
        self.online.add(name)

    def lose_streams(self, mark):
        """After a server restart: each caller that was online sees its
        stream end, and is offline; the names of those that were."""
        sim = self.need_sim()
        names = sorted(self.online)
        for name in names:
            sim.events.wait(
                lambda l: l.startswith("offline %s " % name),
                mark,
                WAIT_S,
                "end of %s's stream" % name,
            )
        self.online.clear()
        return names

    def log_in_again(self, mark):
        """After a server restart: each caller that was online sees its
        stream end and logs in again."""
        sim = self.need_sim()
        for name in self.lose_streams(mark):
            self.online.add(name)
            sim.send("login %s %s/sim %s %d" % (name, self.jid(name), self.password, self.port))
            sim.events.wait(lambda l: l == "online " + name, mark, WAIT_S, "%s online again" % name)

    def say(self, name, text, mark):
        sim = self.need_sim()
        sim.send("say %s %s %s" % (name, self.agent_jid, text))
        sim.events.wait(lambda l: l.startswith("sent %s " % name), mark, WAIT_S)

    def answer_more(self, name, text):
        self.need_sim().send("answer %s %s" % (name, text))

    def send_presence(self, name, kind, mark):
        sim = self.need_sim()
        sim.send("presence %s %s %s" % (name, self.agent_jid, kind))
        sim.events.wait(lambda l: l.startswith("sent %s " % name), mark, WAIT_S)

    def sign_off(self, name, mark):
        sim = self.need_sim()
        sim.send("logout " + name)
        sim.events.wait(lambda l: l.startswith("offline " + name), mark, WAIT_S)
        self.online.discard(name)

    # --- what a caller sent and got --------------------------------------

    def sent(self, name):
        """When the simulator sent each message for this caller, oldest first."""
        sent = [t for t, l in self.need_sim().events.since(0) if l.startswith("sent %s " % name)]
        if not sent:
            raise Failure("%s has sent nothing" % name)
        return sent

    def last_sent(self, name):
        return self.sent(name)[-1]

    def first_sent(self, name):
        return self.sent(name)[0]

    def call_start(self, t, otherwise):
        """The call a ring at t belongs to began with the first message a
        caller sent before it."""
        sent = [s for s, l in self.need_sim().events.since(0) if l.startswith("sent ") and s <= t]
        return sent[0] if sent else otherwise

    def bodies(self, name, text, t0=0.0):
        prefix = "body %s " % name
        return [
            (t, l)
            for t, l in self.need_sim().events.since(t0)
            if l.startswith(prefix) and l.split(" ", 3)[3:] == [text]
        ]

    def wait_for(self, name, kind, value, mark):
        """Waits for the caller to get a chat state or a subscription; gives
        when."""
        t, _ = self.need_sim().events.wait(
            lambda l: l.startswith("%s %s " % (kind, name)) and l.endswith(" " + value),
            mark,
            WAIT_S,
            "%s %s for %s" % (kind, value, name),
        )
        return t

    def states(self, name, value):
        """When the caller got chat state VALUE, each as (time, line)."""
        return [
            (t, l)
            for t, l in self.need_sim().events.since(0)
            if l.startswith("state %s " % name) and l.endswith(" " + value)
        ]

    def wait_for_body(self, name, text, mark):
        """Waits for the caller to get TEXT; gives when."""
        t, _ = self.need_sim().events.wait(
            lambda l: l.startswith("body %s " % name) and l.split(" ", 3)[3:] == [text],
            mark,
            WAIT_S,
            "%r for %s" % (text, name),
        )
        return t

    def got(self, name, kind, value):
        """Every chat state or subscription of that value the caller got."""
        return [
            l
            for _, l in self.need_sim().events.since(0)
            if l.startswith("%s %s " % (kind, name)) and l.endswith(" " + value)
        ]
