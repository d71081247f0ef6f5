# SPDX-License-Identifier: GPL-2.0-or-later
"""A freedesktop notification server on the session bus of its environment
that closes a notification the way GNOME's notification-daemon, Xfce's and
MATE's servers were measured to: right after one of its actions was
invoked, with reason 2 ("dismissed by the user"), the same reason as a
plain dismissal.

It shows every notification (none expires) and reads commands on its
standard input, one a line:

    invoke       the newest notification's default action, then its close (reason 2)
    dismiss      the newest notification closed by the user (reason 2), no action
    expire       the newest notification expired (reason 1)

and writes one line an event on its standard output:

    ready
    notify ID REPLACES <summary> <body>     (summary and body as JSON strings)
    closed ID REASON
    showing N                               after every change
"""

import json
import sys
import threading

from gi.repository import Gio, GLib

INTERFACE = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""
PATH = "/org/freedesktop/Notifications"
NAME = "org.freedesktop.Notifications"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Server:
    def __init__(self):
        self.showing = []  # ids, oldest first
        self.next_id = 1
        self.bus = None

    def emit(self, member, args):
        self.bus.emit_signal(None, PATH, NAME, member, args)

    def close(self, nid, reason):
        if nid in self.showing:
            self.showing.remove(nid)
            self.emit("NotificationClosed", GLib.Variant("(uu)", (nid, reason)))
            say("closed %d %d" % (nid, reason))
            say("showing %d" % len(self.showing))

    def method(self, conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("closing", "vellomar", "1", "1.2")))
        elif method == "Notify":
            _, replaces, _, summary, body, _, _, _ = params.unpack()
            if replaces in self.showing:
                nid = replaces
            else:
                nid = self.next_id
                self.next_id += 1
                self.showing.append(nid)
            say("notify %d %d %s %s" % (nid, replaces, json.dumps(summary), json.dumps(body)))
            say("showing %d" % len(self.showing))
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            (nid,) = params.unpack()
            self.close(nid, 3)
            invocation.return_value(None)

    def command(self, line):
        if not self.showing:
            return False
        newest = self.showing[-1]
        if line == "invoke":
            self.emit("ActionInvoked", GLib.Variant("(us)", (newest, "default")))
            self.close(newest, 2)
        elif line == "dismiss":
            self.close(newest, 2)
        elif line == "expire":
            self.close(newest, 1)
        return False


def main():
    server = Server()
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)

    def acquired(conn, name):
        say("ready")

    def on_bus(conn, name):
        server.bus = conn
        conn.register_object(PATH, node.interfaces[0], server.method, None, None)

    Gio.bus_own_name(
        Gio.BusType.SESSION,
        NAME,
        Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
        on_bus,
        acquired,
        lambda conn, name: loop.quit(),
    )

    def read_commands():
        for line in sys.stdin:
            GLib.idle_add(server.command, line.strip())
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
