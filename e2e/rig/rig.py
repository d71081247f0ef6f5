# SPDX-License-Identifier: GPL-2.0-or-later
"""The end-to-end rig: a throwaway XMPP server, the service simulator, the
headless agent and the real Pidgin under Xvfb, each started by a scenario and
stopped by its PID.

Every process that reports events writes one line per event on its standard
output; a reader thread time-stamps each line, so a scenario waits for the
event it needs instead of sleeping.
"""

import glob
import html
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

NOBODY = 65534


class RigError(Exception):
    pass


def free_port():
    # The kernel hands out a port nobody listens on; the window until prosody
    # binds it is small, and in CI each test has a loopback of its own.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        self.lines = []          # (monotonic seconds, text)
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
        seen = 0
        with self.cond:
            while True:
                for i in range(seen, len(self.lines)):
                    t, line = self.lines[i]
                    if t >= t0 and match(line):
                        return t, line
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise RigError("%s: no %s within %.0f s%s" % (
                        self.name, what or "matching event", timeout,
                        " (process ended)" if self.closed else ""))
                self.cond.wait(left)


class Proc:
    """One child process, stopped by its own PID."""

    def __init__(self, name, argv, artifacts, env=None, events=False,
                 stdin=False, cwd=None, pass_fds=()):
        self.name = name
        self.stderr_path = os.path.join(artifacts, name + ".log")
        err = open(self.stderr_path, "ab")
        self.events = Events(name, os.path.join(artifacts, name + ".events")) if events else None
        self.popen = subprocess.Popen(
            argv, env=env, cwd=cwd,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE if events else err,
            stderr=err, pass_fds=pass_fds)
        err.close()
        self.pid = self.popen.pid
        if events:
            threading.Thread(target=self.events.feed, args=(self.popen.stdout,),
                             daemon=True).start()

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
                    pos += 2            # "]" "="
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
            return re.sub(r'\\(.)', r'\1', tok[1:-1])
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
        self.accounts = {}
        self.rosters = {}
        self.proc = None
        lines = [
            'pidfile = %s' % lua_string(os.path.join(self.data, "prosody.pid")),
            # No certificates: loopback needs no TLS.
            'certificates = %s' % lua_string(os.path.join(self.dir, "certs")),
            'data_path = %s' % lua_string(self.data),
            # In the run folder: the artifacts may sit below a folder that the
            # server's user cannot enter. Copied to the artifacts at stop.
            'log = { info = %s }' % lua_string(self.log),
            'interfaces = { "127.0.0.1" }',
            'c2s_ports = { %d }' % self.port,
            's2s_ports = { }', 'component_ports = { }',
            'http_ports = { }', 'https_ports = { }',
            'modules_enabled = { "roster"; "saslauth"; "disco"; "ping"; "posix" }',
            'modules_disabled = { "s2s"; "dialback"; "offline" }',
            'c2s_require_encryption = false',
            'allow_unencrypted_plain_auth = true',
            'authentication = "internal_hashed"',
            'storage = "internal"',
        ] + ['VirtualHost %s' % lua_string(h) for h in self.hosts]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.chmod(self.config, 0o644)

    def _as_server_user(self, argv):
        if os.geteuid() != 0:
            return argv
        # prosody refuses to be root's; every folder on the way is 0755.
        return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                "--clear-groups"] + argv

    def register(self, jid, password):
        user, host = jid.split("@", 1)
        self.accounts[jid] = password
        if os.geteuid() == 0:
            os.chown(self.data, NOBODY, NOBODY)
        r = subprocess.run(self._as_server_user(
            ["prosodyctl", "--config", self.config, "register", user, host, password]),
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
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
                groups = '{ [%s] = true; }' % lua_string(group) if group else "{ }"
                body.append('\t[%s] = { ["subscription"] = "both"; ["groups"] = %s; };'
                            % (lua_string(jid), groups))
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
        self.proc = Proc("prosody", self._as_server_user(
            ["prosody", "--config", self.config, "-F"]), self.artifacts)
        try:
            self._wait_listening()
        except BaseException:
            self.proc.stop()
            raise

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
        path = os.path.join(self.data, prosody_encode(host), "roster",
                            prosody_encode(user) + ".dat")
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


class PathPref(str):
    """A preference of libpurple's type path (a file name), not string: Pidgin
    reads its sound command and files as paths and ignores a string."""


def write_prefs(path, prefs):
    """prefs.xml from {"/a/b": value}; bool, int, str, PathPref, or list (path
    list). None leaves the preference out, so the program's default applies."""
    tree = {}
    for key, value in prefs.items():
        if value is None:
            continue
        node = tree
        for part in key.strip("/").split("/")[:-1]:
            node = node.setdefault(part, {})
        node[key.strip("/").split("/")[-1]] = value

    def esc(s):
        return (str(s).replace("&", "&amp;").replace("'", "&apos;")
                .replace("<", "&lt;").replace(">", "&gt;"))

    def emit(name, node, depth):
        pad = " " * depth
        if isinstance(node, dict):
            out = ["%s<pref name='%s'>" % (pad, esc(name))]
            for k, v in node.items():
                out += emit(k, v, depth + 1)
            return out + ["%s</pref>" % pad]
        if isinstance(node, bool):
            return ["%s<pref name='%s' type='bool' value='%d'/>" % (pad, esc(name), node)]
        if isinstance(node, int):
            return ["%s<pref name='%s' type='int' value='%d'/>" % (pad, esc(name), node)]
        if isinstance(node, list):
            return (["%s<pref name='%s' type='pathlist'>" % (pad, esc(name))]
                    + ["%s <item value='%s'/>" % (pad, esc(v)) for v in node]
                    + ["%s</pref>" % pad])
        kind = "path" if isinstance(node, PathPref) else "string"
        return ["%s<pref name='%s' type='%s' value='%s'/>" % (pad, esc(name), kind, esc(node))]

    lines = ["<?xml version='1.0' encoding='UTF-8' ?>", "<pref version='1' name='/'>"]
    for k, v in tree.items():
        lines += emit(k, v, 1)
    lines.append("</pref>")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# Keeps libpurple from looking for STUN, UPnP and NAT-PMP servers: read at
# core start, so written before.
NETWORK_PREFS = {
    "/purple/network/stun_server": "127.0.0.1",
    "/purple/network/map_ports": False,
    "/purple/network/auto_ip": False,
    "/purple/away/away_when_idle": False,
}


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
        self.proc = Proc("agent", [binary, self.dir, jid + "/agent", password, str(port), module],
                         artifacts, env=env, events=True, stdin=True)
        self.events = self.proc.events

    def stop(self):
        super().stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Simulator(CommandedProc):
    def __init__(self, artifacts, binary):
        self.proc = Proc("simulator", [binary], artifacts, events=True, stdin=True)
        self.events = self.proc.events


class Display:
    """Xvfb on a free display number, or the user's own display."""

    def __init__(self, artifacts, own=None):
        self.proc = None
        if own:
            self.name = own
            return
        r, w = os.pipe()
        self.proc = Proc("xvfb", ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp",
                                  "-screen", "0", "1280x800x24"], artifacts, pass_fds=(w,))
        os.close(w)
        number = b""
        try:
            while not number.endswith(b"\n"):
                chunk = os.read(r, 16)
                if not chunk:
                    raise RigError("Xvfb ended at start; see xvfb.log")
                number += chunk
        except BaseException:
            self.proc.stop()
            raise
        finally:
            os.close(r)
        self.name = ":" + number.decode().strip()

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.name, "-window", "root", path],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)

    def stop(self):
        if self.proc:
            self.proc.stop()


class SessionBus:
    """A private D-Bus session bus, so nothing autolaunches one that nobody
    stops and AT-SPI's bus is ours alone."""

    def __init__(self, artifacts, env):
        # Without DISPLAY the accessibility bus it starts leaves the X
        # display alone: on a person's desktop it would otherwise take over
        # the display's AT_SPI_BUS property, which their own programs read.
        env = {k: v for k, v in env.items() if k != "DISPLAY"}
        r = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                            "--print-pid=1"], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=20)
        out = r.stdout.split()
        if r.returncode != 0 or len(out) < 2:
            raise RigError("dbus-daemon did not start: %s" % r.stderr)
        self.address, self.pid = out[0], int(out[1])
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        r = subprocess.run(["dbus-send", "--session", "--print-reply=literal",
                            "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                           env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=20)
        if r.returncode != 0 or not r.stdout.strip():
            self.stop()
            raise RigError("no accessibility bus: %s" % r.stderr)
        self.a11y_address = r.stdout.strip()

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 5
        while not stopped(self.pid) and time.monotonic() < deadline:
            time.sleep(0.02)


def message_line(text):
    """A shown or logged message line without its time stamp: "SPEAKER:
    TEXT"; None for a line without one (a heading, an empty line)."""
    m = re.match(r"^\([^)]*\) (.*)$", text.strip())
    return m.group(1) if m else None


# Pidgin's sound events, as named in its preferences (/pidgin/sound/enabled/
# NAME); a call rings with first_im_recv, "Message received begins
# conversation" on Pidgin's Sounds page.
PIDGIN_SOUND_EVENTS = ("login", "logout", "im_recv", "first_im_recv", "send_im", "join_chat",
                       "left_chat", "send_chat_msg", "chat_msg_recv", "nick_said",
                       "pounce_default", "sent_attention", "got_attention")
RING_EVENT_PREF = "/pidgin/sound/enabled/first_im_recv"


class SoundLog:
    """Pidgin's sound method "custom" with a command that appends the file of
    each sound Pidgin plays to a log; a thread reads the log into
    time-stamped events, one line ("FILE") a sound."""

    def __init__(self, folder, artifacts):
        self.path = os.path.join(folder, "sounds.log")
        open(self.path, "w").close()
        script = os.path.join(folder, "log-sound")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n# SPDX-License-Identifier: GPL-2.0-or-later\n"
                    "printf '%%s\\n' \"$1\" >> %s\n" % shlex.quote(self.path))
        os.chmod(script, 0o755)
        # Pidgin puts the sound's file, quoted, where %s stands.
        self.prefs = {"/pidgin/sound/method": "custom",
                      "/pidgin/sound/command": PathPref(script + " %s")}
        self.events = Events("sounds", os.path.join(artifacts, "sounds.events"))
        self._done = threading.Event()
        threading.Thread(target=self._follow, daemon=True).start()

    def _follow(self):
        with open(self.path, "rb") as f:
            rest = b""
            while not self._done.is_set():
                chunk = f.read()
                if not chunk:
                    time.sleep(0.02)
                    continue
                rest += chunk
                *lines, rest = rest.split(b"\n")
                for line in lines:
                    self.events.add(line.decode("utf-8", "replace"))

    def stop(self):
        self._done.set()


class Pidgin:
    """The real Pidgin with a throwaway profile; its widgets read through
    AT-SPI on a private session bus.

    The call's sound event is on, as after the module's offer was answered
    "Switch On", and the sound method is "none": nothing is heard and the
    offer does not show. A scenario about sound passes prefs of its own
    (RING_EVENT_PREF None for Pidgin's stock value), and log_sounds for a
    SoundLog (then self.sounds) as the sound method."""

    def __init__(self, artifacts, module, jid, password, port, display=None, prefs=None,
                 alias=None, log_sounds=False):
        self.artifacts = artifacts
        self.module = module
        self.home = tempfile.mkdtemp(prefix="vellomar-pidgin-")
        self.profile = os.path.join(self.home, "purple")
        self.runtime = runtime = os.path.join(self.home, "run")
        os.makedirs(self.profile)
        os.makedirs(runtime, mode=0o700)
        all_prefs = dict(NETWORK_PREFS)
        all_prefs.update({
            "/pidgin/plugins/loaded": [module],
            "/pidgin/sound/method": "none",
            RING_EVENT_PREF: True,
            "/pidgin/docklet/show": "never",
            "/pidgin/conversations/im/hide_new": "never",
            "/pidgin/debug/enabled": False,
        })
        self.sounds = SoundLog(self.home, artifacts) if log_sounds else None
        if self.sounds:
            all_prefs.update(self.sounds.prefs)
        all_prefs.update(prefs or {})
        write_prefs(os.path.join(self.profile, "prefs.xml"), all_prefs)
        self._write_account(jid + "/pidgin", password, port, alias)
        self.display = self.bus = self.proc = None
        try:
            self._start(artifacts, display)
        except BaseException:
            self.stop()
            raise
        self._atspi = None

    def _start(self, artifacts, display):
        self.display = Display(artifacts, own=display)
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime,
                        XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                        XDG_DATA_HOME=os.path.join(self.home, "data"),
                        XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                        DISPLAY=self.display.name,
                        GTK_MODULES="gail:atk-bridge", GNOME_ACCESSIBILITY="1")
        self.env.pop("NO_AT_BRIDGE", None)   # it would switch AT-SPI off
        self.bus = SessionBus(artifacts, self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.env["AT_SPI_BUS_ADDRESS"] = self.bus.a11y_address
        self.proc = Proc("pidgin", ["pidgin", "-c", self.profile, "-d", "-m", "-f"],
                         artifacts, env=self.env, events=True)
        self.events = self.proc.events

    def _write_account(self, jid, password, port, alias=None):
        def esc(s):
            return str(s).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
        # The alias is the name the agent's own lines show under.
        alias_xml = "  <alias>%s</alias>\n" % esc(alias) if alias else ""
        xml = """<?xml version='1.0' encoding='UTF-8' ?>
<account version='1.0'>
 <account>
  <protocol>prpl-jabber</protocol>
  <name>%s</name>
  <password>%s</password>
%s  <settings>
   <setting name='connect_server' type='string'>127.0.0.1</setting>
   <setting name='port' type='int'>%d</setting>
   <setting name='connection_security' type='string'>opportunistic_tls</setting>
   <setting name='ft_proxies' type='string'></setting>
  </settings>
  <settings ui='gtk-gaim'>
   <setting name='auto-login' type='bool'>1</setting>
  </settings>
 </account>
</account>
""" % (esc(jid), esc(password), alias_xml, port)
        with open(os.path.join(self.profile, "accounts.xml"), "w") as f:
            f.write(xml)

    @property
    def atspi(self):
        if self._atspi is None:
            # The reader joins Pidgin's session bus; set before the first use.
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
            os.environ["AT_SPI_BUS_ADDRESS"] = self.bus.a11y_address
            os.environ["DISPLAY"] = self.display.name
            import atspi_reader
            self._atspi = atspi_reader.Reader()
        return self._atspi

    def xdotool(self, *args):
        r = subprocess.run(["xdotool"] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RigError("xdotool %s failed: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def screenshot(self, name):
        self.display.screenshot(os.path.join(self.artifacts, name + ".png"))

    def conversation_log(self, jid):
        """The message lines of the logs Pidgin wrote of its IM conversation
        with `jid` (a bare address), oldest log first: each "SPEAKER: TEXT"
        with tags and time stamp removed. The html logger keeps one file per
        conversation under logs/PROTOCOL/ACCOUNT/BUDDY/, named by the time the
        log was opened."""
        lines = []
        for path in sorted(glob.glob(os.path.join(self.profile, "logs", "jabber", "*",
                                                  glob.escape(jid), "*.html"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                for raw in f:
                    line = message_line(html.unescape(re.sub(r"<[^>]*>", "", raw)))
                    if line:
                        lines.append(line)
        return lines

    def saved_loaded_plugins(self):
        """The module list Pidgin saved when it quit."""
        try:
            with open(os.path.join(self.profile, "prefs.xml")) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        m = re.search(r"<pref name='plugins'>\s*<pref name='loaded' type='pathlist'>(.*?)</pref>",
                      text, re.S)
        return re.findall(r"<item value='([^']*)'", m.group(1)) if m else []

    def quit(self):
        """Pidgin quits on SIGTERM the orderly way, saving its preferences."""
        self.proc.stop(grace=10)

    def stop(self):
        for part in (self.proc, self.bus, self.display, self.sounds):
            if part is not None:
                part.stop()
        shutil.rmtree(self.home, ignore_errors=True)
