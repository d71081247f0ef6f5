# SPDX-License-Identifier: GPL-2.0-or-later
"""The rig's own helper programs, commanded on their standard input and
reporting events on their standard output: the service simulator
(e2e/simulator) and the headless agent (e2e/agent)."""

import os
import shutil
import subprocess
import tempfile

from procs import Proc, RigError
from purple_profile import NETWORK_PREFS, write_prefs


class CommandedProc:
    """A helper program that takes commands on stdin and ends on "quit"."""

    def send(self, line):
        self.proc.send(line)

    def stop(self):
        if self.proc.popen.poll() is None:
            try:
                self.proc.send("quit")
                self.proc.popen.wait(5)
            except (RigError, subprocess.TimeoutExpired):
                pass
        self.proc.stop()


class Agent(CommandedProc):
    """The headless agent: libpurple's real core and XMPP protocol with the
    module loaded from its file."""

    def __init__(self, artifacts, binary, module, jid, password, port, prefs=None):
        self.dir = tempfile.mkdtemp(prefix="vellomar-agent-")
        all_prefs = dict(NETWORK_PREFS)
        all_prefs.update(prefs or {})
        write_prefs(os.path.join(self.dir, "prefs.xml"), all_prefs)
        env = dict(os.environ, HOME=self.dir)
        self.proc = Proc(
            "agent",
            [binary, self.dir, jid + "/agent", password, str(port), module],
            artifacts,
            env=env,
            events=True,
            stdin=True,
        )
        self.events = self.proc.events

    def stop(self):
        super().stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Simulator(CommandedProc):
    """The service's side of the chat: logs callers in and speaks for them."""

    def __init__(self, artifacts, binary):
        self.proc = Proc("simulator", [binary], artifacts, events=True, stdin=True)
        self.events = self.proc.events
