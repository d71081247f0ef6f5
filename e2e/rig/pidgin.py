# SPDX-License-Identifier: GPL-2.0-or-later
"""The real Pidgin with a throwaway profile, on a display and a session bus
of its own: Xvfb (or the user's display), a private D-Bus session bus with
its accessibility bus, and a log of the sounds Pidgin plays."""

import glob
import html
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from procs import Events, Proc, RigError, run_tool, stopped
from purple_profile import NETWORK_PREFS, PathPref, write_account, write_prefs


class Display:
    """Xvfb on a free display number, or the user's own display."""

    def __init__(self, artifacts, own=None):
        self.proc = None
        if own:
            self.name = own
            return
        r, w = os.pipe()
        self.proc = Proc(
            "xvfb",
            ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
            artifacts,
            pass_fds=(w,),
        )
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
        subprocess.run(
            ["import", "-display", self.name, "-window", "root", path],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=30,
        )

    def stop(self):
        if self.proc:
            self.proc.stop()


class WindowManager:
    """openbox on the rig's Xvfb, with its stock key bindings (Alt+F4 closes
    the active window), as a desktop has one: it decides what iconifying a
    window means and asks a window to close as its close button does."""

    def __init__(self, artifacts, env):
        self.env = env
        self.proc = Proc("openbox", ["openbox", "--sm-disable"], artifacts, env=env)
        deadline = time.monotonic() + 20
        while not self.managing():
            if self.proc.popen.poll() is not None:
                raise RigError("openbox ended at start; see openbox.log")
            if time.monotonic() > deadline:
                self.stop()
                raise RigError("openbox did not take the display within 20 s")
            time.sleep(0.05)

    def managing(self):
        # A window manager that follows the desktop standard names itself
        # on the root window once it manages the screen.
        r = subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
            env=self.env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=10,
        )
        return "window id #" in r.stdout

    def stop(self):
        self.proc.stop()


# The machine's session bus configuration, with one service directory of the
# rig's own in front, whose services win over the machine's of the same name.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <servicedir>%s</servicedir>
  <include>/usr/share/dbus-1/session.conf</include>
</busconfig>
"""
# A notification server the bus cannot start: a desktop where none runs.
NO_NOTIFICATIONS = "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n"


class SessionBus:
    """A private D-Bus session bus, so nothing autolaunches one that nobody
    stops and AT-SPI's bus is ours alone. A notification server installed
    on the machine (dunst) is not started on demand, unless
    `notifications_on_demand`: then the bus starts it on Pidgin's display
    when asked, as a desktop does."""

    def __init__(self, artifacts, env, folder, notifications_on_demand=False):
        services = os.path.join(folder, "services")
        os.makedirs(services, exist_ok=True)
        if not notifications_on_demand:
            with open(os.path.join(services, "notifications.service"), "w") as f:
                f.write(NO_NOTIFICATIONS)
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % services)
        display = env.get("DISPLAY")
        # Without DISPLAY the accessibility bus it starts leaves the X
        # display alone: on a person's desktop it would otherwise take over
        # the display's AT_SPI_BUS property, which their own programs read.
        env = {k: v for k, v in env.items() if k != "DISPLAY"}
        # Its socket in this folder, not in /tmp (session.conf's listen),
        # where the folder's name leaves room for the socket's (108 bytes).
        listen = []
        if len(os.path.abspath(folder)) <= 80:
            listen = ["--address=unix:dir=" + os.path.abspath(folder)]
        r = subprocess.run(
            [
                "dbus-daemon",
                "--config-file=" + config,
                *listen,
                "--fork",
                "--print-address=1",
                "--print-pid=1",
            ],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=20,
        )
        out = r.stdout.split()
        if r.returncode != 0 or len(out) < 2:
            raise RigError("dbus-daemon did not start: %s" % r.stderr)
        self.address, self.pid = out[0], int(out[1])
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        r = subprocess.run(
            [
                "dbus-send",
                "--session",
                "--print-reply=literal",
                "--dest=org.a11y.Bus",
                "/org/a11y/bus",
                "org.a11y.Bus.GetAddress",
            ],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=20,
        )
        if r.returncode != 0 or not r.stdout.strip():
            self.stop()
            raise RigError("no accessibility bus: %s" % r.stderr)
        self.a11y_address = r.stdout.strip()
        if notifications_on_demand and display:
            # What the bus starts from now on shows on Pidgin's display.
            r = subprocess.run(
                [
                    "dbus-send",
                    "--session",
                    "--print-reply",
                    "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.UpdateActivationEnvironment",
                    "dict:string:string:DISPLAY,%s" % display,
                ],
                env=env,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                text=True,
                timeout=20,
            )
            if r.returncode != 0:
                self.stop()
                raise RigError("activation environment not set: %s" % r.stderr)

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
PIDGIN_SOUND_EVENTS = (
    "login",
    "logout",
    "im_recv",
    "first_im_recv",
    "send_im",
    "join_chat",
    "left_chat",
    "send_chat_msg",
    "chat_msg_recv",
    "nick_said",
    "pounce_default",
    "sent_attention",
    "got_attention",
)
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
            f.write(
                "#!/bin/sh\n# SPDX-License-Identifier: GPL-2.0-or-later\n"
                "printf '%%s\\n' \"$1\" >> %s\n" % shlex.quote(self.path)
            )
        os.chmod(script, 0o755)
        # Pidgin puts the sound's file, quoted, where %s stands.
        self.prefs = {
            "/pidgin/sound/method": "custom",
            "/pidgin/sound/command": PathPref(script + " %s"),
        }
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

    def __init__(
        self,
        artifacts,
        module,
        jid,
        password,
        port,
        display=None,
        prefs=None,
        alias=None,
        log_sounds=False,
        plugins=(),
        env=None,
        notifications_on_demand=False,
        window_manager=False,
    ):
        self.artifacts = artifacts
        self.window_manager = window_manager
        self.extra_env = env or {}  # e.g. the desktop's language
        self.notifications_on_demand = notifications_on_demand
        self.home = tempfile.mkdtemp(prefix="vellomar-pidgin-")
        self.profile = os.path.join(self.home, "purple")
        self.runtime = runtime = os.path.join(self.home, "run")
        os.makedirs(self.profile)
        os.makedirs(runtime, mode=0o700)
        all_prefs = dict(NETWORK_PREFS)
        all_prefs.update(
            {
                "/pidgin/plugins/loaded": [module] + list(plugins),
                "/pidgin/sound/method": "none",
                RING_EVENT_PREF: True,
                "/pidgin/docklet/show": "never",
                # As in every profile whose buddy list has shown once. A new
                # profile says the list is hidden, and Pidgin without a tray
                # icon "hides" it at start by iconifying it: under a window
                # manager the list is gone from the screen, and once the
                # last conversation closes nothing of Pidgin is left to
                # close, so it never quits.
                "/pidgin/blist/list_visible": True,
                "/pidgin/conversations/im/hide_new": "never",
                "/pidgin/debug/enabled": False,
            }
        )
        self.sounds = SoundLog(self.home, artifacts) if log_sounds else None
        if self.sounds:
            all_prefs.update(self.sounds.prefs)
        all_prefs.update(prefs or {})
        write_prefs(os.path.join(self.profile, "prefs.xml"), all_prefs)
        write_account(
            os.path.join(self.profile, "accounts.xml"), jid + "/pidgin", password, port, alias
        )
        self.display = self.bus = self.proc = self.wm = None
        try:
            self._start(artifacts, display)
        except BaseException:
            self.stop()
            raise
        self._atspi = None

    def _start(self, artifacts, display):
        self._prepare(artifacts, display)
        self.proc = Proc(
            "pidgin",
            self.argv(),
            artifacts,
            env=self.env,
            events=True,
        )
        self.events = self.proc.events

    def _prepare(self, artifacts, display):
        """The display, session bus and environment Pidgin runs in."""
        self.display = Display(artifacts, own=display)
        self.env = dict(
            os.environ,
            HOME=self.home,
            XDG_RUNTIME_DIR=self.runtime,
            XDG_CONFIG_HOME=os.path.join(self.home, "config"),
            XDG_DATA_HOME=os.path.join(self.home, "data"),
            XDG_CACHE_HOME=os.path.join(self.home, "cache"),
            DISPLAY=self.display.name,
            GTK_MODULES="gail:atk-bridge",
            GNOME_ACCESSIBILITY="1",
        )
        self.env.pop("NO_AT_BRIDGE", None)  # it would switch AT-SPI off
        self.env.update(self.extra_env)
        self.bus = SessionBus(
            artifacts, self.env, os.path.join(self.home, "bus"), self.notifications_on_demand
        )
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.env["AT_SPI_BUS_ADDRESS"] = self.bus.a11y_address
        if self.window_manager and self.display.proc:
            self.wm = WindowManager(artifacts, self.env)

    def argv(self):
        return ["pidgin", "-c", self.profile, "-d", "-m", "-f"]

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

    def _run(self, argv, what):
        """A tool run in Pidgin's environment; its output as text."""
        return run_tool(argv, self.env, what)

    def xdotool(self, *args):
        return self._run(["xdotool"] + list(args), "xdotool " + " ".join(args))

    def xprop(self, wid, prop):
        """One X property of a window as xprop prints it, e.g. WM_HINTS."""
        return self._run(["xprop", "-id", wid, prop], "xprop %s %s" % (wid, prop))

    def purple_dbus(self, method, *args):
        """Calls libpurple's D-Bus interface in Pidgin; its reply as text."""
        return self._run(
            [
                "dbus-send",
                "--session",
                "--print-reply",
                "--dest=im.pidgin.purple.PurpleService",
                "/im/pidgin/purple/PurpleObject",
                "im.pidgin.purple.PurpleInterface." + method,
            ]
            + list(args),
            "D-Bus " + method,
        )

    def screenshot(self, name):
        self.display.screenshot(os.path.join(self.artifacts, name + ".png"))

    def conversation_log(self, jid):
        """The message lines of the logs Pidgin wrote of its IM conversation
        with `jid` (a bare address), oldest log first: each "SPEAKER: TEXT"
        with tags and time stamp removed. The html logger keeps one file per
        conversation under logs/PROTOCOL/ACCOUNT/BUDDY/, named by the time the
        log was opened."""
        lines = []
        for path in sorted(
            glob.glob(os.path.join(self.profile, "logs", "jabber", "*", glob.escape(jid), "*.html"))
        ):
            with open(path, encoding="utf-8", errors="replace") as f:
                for raw in f:
                    line = message_line(html.unescape(re.sub(r"<[^>]*>", "", raw)))
                    if line:
                        lines.append(line)
        return lines

    def quit(self):
        """Pidgin quits on SIGTERM the orderly way, saving its preferences."""
        self.proc.stop(grace=10)

    def exit_status(self):
        """Pidgin's exit status once it has ended by itself; None while it runs."""
        return self.proc.popen.poll()

    def stop(self):
        for part in (self.proc, self.wm, self.bus, self.display, self.sounds):
            if part is not None:
                part.stop()
        shutil.rmtree(self.home, ignore_errors=True)
