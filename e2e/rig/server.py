# SPDX-License-Identifier: GPL-2.0-or-later
"""A throwaway XMPP server for one scenario: prosody on loopback, its
accounts registered and its rosters seeded before it starts, stopped by its
PID."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

from procs import Proc, RigError

NOBODY = 65534


def free_port():
    # The kernel hands out a port nobody listens on; the window until prosody
    # binds it is small, and in CI each test has a loopback of its own.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_lua_table(text):
    """Reads the Lua tables prosody's internal storage writes: `return { [key]
    = value; ... }` with strings, numbers, booleans and nested tables."""
    tokens = re.findall(r'"(?:\\.|[^"\\])*"|-?\d+(?:\.\d+)?|[A-Za-z_]\w*|[{}\[\]=;,]', text)
    pos = 0

    def value():
        nonlocal pos
        tok = tokens[pos]
        pos += 1
        if tok == "{":
            out, index = {}, 1
            while tokens[pos] != "}":
                if tokens[pos] == "[":
                    pos += 1
                    key = value()
                    pos += 2  # "]" "="
                elif pos + 1 < len(tokens) and tokens[pos + 1] == "=":
                    key = tokens[pos]
                    pos += 2
                else:
                    key, index = index, index + 1
                out[key] = value()
                if tokens[pos] in (";", ","):
                    pos += 1
            pos += 1
            return out
        if tok.startswith('"'):
            return re.sub(r"\\(.)", r"\1", tok[1:-1])
        if tok in ("true", "false"):
            return tok == "true"
        try:
            return float(tok) if "." in tok else int(tok)
        except ValueError:
            return tok

    if tokens and tokens[0] == "return":
        pos = 1
    return value() if pos < len(tokens) else {}


def lua_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def prosody_encode(s):
    # prosody's datamanager keeps every non-alphanumeric byte as %xx.
    return re.sub(r"[^A-Za-z0-9]", lambda m: "%%%02x" % ord(m.group(0)), s)


class Server:
    """A throwaway prosody: loopback only, no server-to-server, no offline
    storage (a message to an absent client bounces)."""

    def __init__(self, artifacts, hosts):
        self.artifacts = artifacts
        self.hosts = list(dict.fromkeys(hosts))
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="vellomar-prosody-")
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        os.mkdir(self.data)
        os.mkdir(os.path.join(self.dir, "certs"))
        self.config = os.path.join(self.dir, "prosody.cfg.lua")
        self.log = os.path.join(self.data, "prosody.log")
        self.rosters = {}
        self.proc = None
        lines = [
            "pidfile = %s" % lua_string(os.path.join(self.data, "prosody.pid")),
            # No certificates: loopback needs no TLS.
            "certificates = %s" % lua_string(os.path.join(self.dir, "certs")),
            "data_path = %s" % lua_string(self.data),
            # In the run folder: the artifacts may sit below a folder that the
            # server's user cannot enter. Copied to the artifacts at stop.
            "log = { info = %s }" % lua_string(self.log),
            'interfaces = { "127.0.0.1" }',
            "c2s_ports = { %d }" % self.port,
            "s2s_ports = { }",
            "component_ports = { }",
            "http_ports = { }",
            "https_ports = { }",
            'modules_enabled = { "roster"; "saslauth"; "disco"; "ping"; "posix" }',
            'modules_disabled = { "s2s"; "dialback"; "offline" }',
            "c2s_require_encryption = false",
            "allow_unencrypted_plain_auth = true",
            'authentication = "internal_hashed"',
            'storage = "internal"',
        ] + ["VirtualHost %s" % lua_string(h) for h in self.hosts]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.config, 0o644)

    def _as_server_user(self, argv):
        if os.geteuid() != 0:
            return argv
        # prosody refuses to be root's; every folder on the way is 0755.
        return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + argv

    def register(self, jid, password):
        user, host = jid.split("@", 1)
        if os.geteuid() == 0:
            os.chown(self.data, NOBODY, NOBODY)
        r = subprocess.run(
            self._as_server_user(
                ["prosodyctl", "--config", self.config, "register", user, host, password]
            ),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        )
        if r.returncode != 0:
            raise RigError("prosodyctl register %s failed: %s%s" % (jid, r.stdout, r.stderr))

    def seed_contacts(self, a, b, group=None):
        """a and b on each other's roster with subscription both, written
        before start so presence flows without subscription dialogs."""
        for owner, other in ((a, b), (b, a)):
            self.rosters.setdefault(owner, {})[other] = group if owner == a else None

    def _write_rosters(self):
        for owner, items in self.rosters.items():
            user, host = owner.split("@", 1)
            folder = os.path.join(self.data, prosody_encode(host), "roster")
            os.makedirs(folder, exist_ok=True)
            body = ["return {", '\t[false] = { ["version"] = 1; };']
            for jid, group in items.items():
                groups = "{ [%s] = true; }" % lua_string(group) if group else "{ }"
                body.append(
                    '\t[%s] = { ["subscription"] = "both"; ["groups"] = %s; };'
                    % (lua_string(jid), groups)
                )
            body.append("};")
            with open(os.path.join(folder, prosody_encode(user) + ".dat"), "w") as f:
                f.write("\n".join(body) + "\n")

    def start(self):
        self._write_rosters()
        if os.geteuid() == 0:
            for root, dirs, files in os.walk(self.data):
                os.chown(root, NOBODY, NOBODY)
                for name in files:
                    os.chown(os.path.join(root, name), NOBODY, NOBODY)
        self.proc = Proc(
            "prosody",
            self._as_server_user(["prosody", "--config", self.config, "-F"]),
            self.artifacts,
        )
        try:
            self._wait_listening()
        except BaseException:
            self.proc.stop()
            raise

    def restart(self):
        """Stops prosody and starts it again on the same port with the same
        data: accounts and rosters as the clients left them."""
        self.proc.stop()
        self.proc = Proc(
            "prosody",
            self._as_server_user(["prosody", "--config", self.config, "-F"]),
            self.artifacts,
        )
        self._wait_listening()

    def _wait_listening(self):
        deadline = time.monotonic() + 20
        while True:
            if self.proc.popen.poll() is not None:
                raise RigError("prosody ended at start; see prosody.log")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if time.monotonic() > deadline:
                    raise RigError("prosody does not listen on %d" % self.port)
                time.sleep(0.02)

    def roster(self, owner):
        """The owner's roster as the server stores it: {jid: set(groups)}."""
        user, host = owner.split("@", 1)
        path = os.path.join(
            self.data, prosody_encode(host), "roster", prosody_encode(user) + ".dat"
        )
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            return {}
        table = parse_lua_table(text)
        items = {}
        for jid, item in table.items():
            if isinstance(jid, str) and isinstance(item, dict):
                items[jid] = {g for g, on in item.get("groups", {}).items() if on is True}
        return items

    def stop(self):
        if self.proc:
            self.proc.stop()
        if os.path.exists(self.log):
            shutil.copy(self.log, os.path.join(self.artifacts, "prosody-server.log"))
        if os.environ.get("VELLOMAR_E2E_KEEP") != "1":
            shutil.rmtree(self.dir, ignore_errors=True)
