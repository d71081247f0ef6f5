# SPDX-License-Identifier: GPL-2.0-or-later
"""Driving the real Pidgin's windows as a person would: typing and pressing
keys through xdotool, clicking and reading through AT-SPI."""

import re
import time

from pidgin import message_line
from procs import RigError
from waits import WAIT_S, Failure, poll

# A title that counts waiting calls, as the module writes it.
WAITING = re.compile(r"^(?:\[\d+\] )*\(\d+ waiting\) ")
# How long the module may take to flash the windows again after a ring.
RENEWAL_WAIT_S = 1.5


def plugin_row(name):
    """Pidgin's plug-in list shows each plug-in as its name, then its
    summary, in one text."""
    return lambda text: text.startswith(name + " ")


class PidginUI:
    """The windows of one running Pidgin. WINDOW_MATCH(ref) gives the test
    of a window's name for a reference in a script; ACTION() marks the time
    of an action; SAY(text) reports; TEXT(msgid) is Pidgin's text as the
    desktop's language reads it, for the windows, menus and buttons the rig
    finds by name (Pidgin's English unless given)."""

    def __init__(self, pidgin, window_match, action, say, text=None):
        self.p = pidgin
        self.window_match = window_match
        self.action = action
        self.say = say
        self.text = text or (lambda msgid: msgid.rsplit("/", 1)[-1].replace("_", ""))

    @property
    def atspi(self):
        return self.p.atspi

    def window(self, ref, timeout=WAIT_S):
        p = self.p
        return poll("window %r" % ref, lambda: p.atspi.window(self.window_match(ref)), timeout)

    # --- acting ----------------------------------------------------------

    def focus(self, ref):
        p = self.p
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
        self.p.xdotool("type", "--window", wid, "--delay", "20", text)

    def press(self, key, ref):
        wid = self.focus(ref)
        self.p.xdotool("key", "--window", wid, key)

    def close(self, ref):
        """Closes the window's conversation as its Ctrl+W does. The window may
        go before the key is released, which xdotool then reports."""
        wid = self.focus(ref)
        try:
            self.p.xdotool("key", "--window", wid, "ctrl+w")
        except RigError:
            if self.atspi.window(self.window_match(ref)) is not None:
                raise

    def conversation_id(self, jid):
        """Pidgin's D-Bus id of its IM conversation with JID."""
        for conv in re.findall(r"int32 (\d+)", self.p.purple_dbus("PurpleGetIms")):
            got = self.p.purple_dbus("PurpleConversationGetName", "int32:" + conv)
            m = re.search(r'string "([^"]*)"', got)
            if m and (m.group(1) == jid or m.group(1).startswith(jid + "/")):
                return conv
        raise Failure("Pidgin has no conversation with %s" % jid)

    def send_to(self, jid, text):
        """The agent's reply in the conversation with JID, sent as Pidgin
        sends what is typed (purple_conv_im_send, over Pidgin's D-Bus),
        without the window taking the focus."""
        self.action()
        conv = self.conversation_id(jid)
        got = self.p.purple_dbus("PurpleConversationGetImData", "int32:" + conv)
        im = re.search(r"int32 (\d+)", got).group(1)
        self.p.purple_dbus("PurpleConvImSend", "int32:" + im, "string:" + text)

    def open_conversation(self, jid):
        """Shows the IM conversation with JID, as opening it from the buddy
        list does (purple_conversation_present, over Pidgin's D-Bus)."""
        self.action()
        for conv in re.findall(r"int32 (\d+)", self.p.purple_dbus("PurpleGetIms")):
            got = self.p.purple_dbus("PurpleConversationGetName", "int32:" + conv)
            m = re.search(r'string "([^"]*)"', got)
            if m and (m.group(1) == jid or m.group(1).startswith(jid + "/")):
                self.p.purple_dbus("PurpleConversationPresent", "int32:" + conv)
                return
        raise Failure("Pidgin has no conversation with %s" % jid)

    def click(self, button, ref):
        """A push button of a window, by its name, clicked through AT-SPI."""
        r = self.atspi
        win = self.window(ref)
        self.action()
        found = poll(
            "button %r in %r" % (button, ref),
            lambda: r.sensitive(r.find(win, "push button", button)),
        )
        r.act(found)

    def open_settings(self, plugin):
        r = self.atspi
        self.action()
        t = self.text
        blist = self.window(t("Buddy List"))
        # Tools > Plugins, as from the menu.
        plugins = t("/Tools/Plu_gins")
        item = poll("menu item %s" % plugins, lambda: r.find(blist, "menu item", plugins))
        r.act(item)
        dialog = self.window(t("Plugins"))
        cell = poll("%s in the plug-in list" % plugin, lambda: r.cell(dialog, plugin_row(plugin)))
        r.select_row(cell)
        configure = t("Configure Pl_ugin")
        button = poll(
            "%s button" % configure,
            lambda: r.sensitive(r.find(dialog, "push button", configure)),
        )
        r.act(button)
        self.window(plugin)

    def open_preferences(self):
        """Tools > Preferences, as from the menu; Pidgin fills its pages from
        the preferences when it opens."""
        r = self.atspi
        self.action()
        t = self.text
        blist = self.window(t("Buddy List"))
        preferences = t("/Tools/Pr_eferences")
        item = poll("menu item %s" % preferences, lambda: r.find(blist, "menu item", preferences))
        r.act(item)
        return self.window(t("Preferences"))

    def arrange(self):
        """Without a window manager every window opens at the top left; side
        by side, a screenshot shows them all."""
        p = self.p
        x = 0
        for name, _ in p.atspi.windows():
            ids = p.xdotool("search", "--onlyvisible", "--name", "^%s$" % re.escape(name)).split()
            for wid in ids:
                wide = 260 if name == self.text("Buddy List") else 560
                p.xdotool("windowsize", wid, str(wide), "520")
                p.xdotool("windowmove", wid, str(x), "0")
                x += wide + 10
        # Without a window manager the focus follows the pointer: off every
        # window, it leaves the focus where the scenario put it.
        p.xdotool("mousemove", "1279", "799")

    def x_window(self, ref):
        """The X window id of a Pidgin window, found by its title."""
        win = self.window(ref)
        ids = self.p.xdotool("search", "--onlyvisible", "--name", "^%s$" % re.escape(win.name))
        if not ids.split():
            raise Failure("no X window named %r" % win.name)
        return ids.split()[0]

    def focus_in_entry(self, ref):
        """The window has the X input focus (as a window manager would give
        it to the window in front) and its message entry the keyboard
        focus."""
        wid = self.x_window(ref)
        poll(
            "the focus in %s" % ref,
            lambda: int(self.p.xdotool("getwindowfocus").strip()) == int(wid),
        )
        win = self.window(ref)
        poll("the focus in the entry of %s" % ref, lambda: self.atspi.entry_has_focus(win))

    def close_by_window_manager(self, ref):
        """The window closed as its title bar's close button does: the
        window manager (Alt+F4, openbox's stock binding) asks the window to
        close, and Pidgin decides what closing it means."""
        wid = self.x_window(ref)
        self.p.xdotool("windowactivate", "--sync", wid)
        self.p.xdotool("key", "alt+F4")

    def clear_urgency(self, ref):
        """What a window manager does once it has shown the flash."""
        self.p.xdotool("set_window", "--urgency", "0", self.x_window(ref))

    # --- reading ---------------------------------------------------------

    def window_stays(self, ref, seconds):
        """The window shows, and goes on showing for SECONDS."""
        self.window(ref)
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if self.atspi.window(self.window_match(ref)) is None:
                raise Failure("window %r went away" % ref)
            time.sleep(0.2)

    def no_window(self, ref):
        if self.atspi.window(self.window_match(ref)) is not None:
            raise Failure("a window %r shows" % ref)

    def no_window_for(self, ref, seconds):
        """No such window shows, now or for SECONDS."""
        until = time.monotonic() + seconds
        while True:
            self.no_window(ref)
            if time.monotonic() >= until:
                return
            time.sleep(0.2)

    def shown(self, ref):
        """The window is on the screen: mapped and viewable, not iconified
        (a window manager unmaps an iconic window) nor withdrawn."""
        win = self.window(ref)
        title = "^%s$" % re.escape(win.name)

        def states():
            ids = self.p.xdotool("search", "--name", title).split()
            return [self.map_state(wid) for wid in ids]

        seen = []
        try:
            poll("%r shown" % ref, lambda: seen.append(states()) or "IsViewable" in seen[-1])
        except Failure as e:
            raise Failure("%s; its X windows are %s" % (e, seen[-1] if seen else "none"))

    def map_state(self, wid):
        """IsViewable, IsUnMapped or IsUnviewable, as xwininfo reads it."""
        info = self.p._run(["xwininfo", "-id", wid], "xwininfo %s" % wid)
        m = re.search(r"Map State: (\w+)", info)
        return m.group(1) if m else None

    def title(self, wid):
        """A window's _NET_WM_NAME, as a window manager reads it."""
        m = re.match(r'^[^=]*= "(.*)"$', self.p.xprop(wid, "_NET_WM_NAME").strip())
        return m.group(1) if m else None

    def urgent(self, wid):
        return "urgency hint bit is set" in self.p.xprop(wid, "WM_HINTS")

    def urgency_is(self, ref, urgent):
        poll(
            "urgency hint %s on %s" % ("set" if urgent else "cleared", ref),
            lambda: self.urgent(self.x_window(ref)) == urgent,
        )

    def title_reads(self, ref, text):
        seen = []
        try:
            poll(
                "title %r" % text,
                lambda: seen.append(self.title(self.x_window(ref))) or seen[-1] == text,
            )
        except Failure as e:
            raise Failure("%s; it reads %r" % (e, seen[-1] if seen else None))

    def say_windows(self):
        """What the agent sees at a ring: each window's title and whether it
        flashes, read once the flash cleared at the tick is set again (each
        window counting waiting calls flashes, but the one with the focus),
        or after RENEWAL_WAIT_S, whichever comes first."""

        def read():
            windows = []
            for wid in self.p.xdotool("search", "--onlyvisible", "--name", ".").split():
                title = self.title(wid)
                if title is not None:
                    windows.append((wid, title, self.urgent(wid)))
            return windows

        def renewed(windows):
            focus = self.p.xdotool("getwindowfocus").strip()
            return all(
                urgent or wid == focus or not WAITING.match(title) for wid, title, urgent in windows
            )

        try:
            deadline = time.monotonic() + RENEWAL_WAIT_S
            windows = read()
            while not renewed(windows) and time.monotonic() < deadline:
                time.sleep(0.05)
                windows = read()
            for _, title, urgent in windows:
                self.say("  window %r: %s" % (title, "flashing" if urgent else "not flashing"))
        except RigError:
            pass  # a window went away while it was read

    def log_shows(self, text, mark, timeout):
        """A line of Pidgin's debug log."""
        self.p.events.wait(lambda l: text in l, mark, timeout, "%r in the log" % text)

    def log_lacks(self, text):
        """No line of Pidgin's debug log so far holds TEXT."""
        found = [line for _, line in self.p.events.since(0.0) if text in line]
        if found:
            raise Failure("Pidgin's log has %r" % found[0])

    def history_shows(self, ref, text, n=None):
        r = self.atspi
        win = self.window(ref)
        hist = poll(
            "%r in the history" % text,
            lambda: (lambda h: h if text in h else None)(r.history(win)),
        )
        if n is not None and hist.count(text) != n:
            raise Failure(
                "%r shows %d times in the history, expected %d:\n%s"
                % (text, hist.count(text), n, hist)
            )

    def history_lacks(self, ref, text):
        hist = self.atspi.history(self.window(ref))
        if text in hist:
            raise Failure("%r shows in the history:\n%s" % (text, hist))

    def toolbar_shows(self, ref, label):
        r = self.atspi
        win = self.window(ref)
        poll("label %r in the window" % label, lambda: label in r.labels(win))

    def settings_show(self, plugin, text):
        r = self.atspi
        dlg = self.window(plugin)
        poll("setting %r" % text, lambda: any(n == text for _, n in r.names(dlg)))

    def settings_read_whole(self, plugin):
        """Every setting of the plug-in shows whole at the size the dialog
        opened with (no window manager resizes it): each label, check box and
        spin button, and the first and the last character of each text, lie
        inside the visible part of the scrolled area Pidgin puts the
        settings in (the dialog's buttons inside the dialog), and the dialog
        on the screen."""
        r = self.atspi
        dlg = self.window(plugin)
        screen = tuple(int(v) for v in self.p.xdotool("getdisplaygeometry").split())

        def inside(box, area):
            x, y, w, h = box
            ax, ay, aw, ah = area
            return w > 0 and h > 0 and x >= ax and y >= ay and x + w <= ax + aw and y + h <= ay + ah

        def faults():
            dialog = r.extents(dlg)
            out = []
            if not inside(dialog, (0, 0) + screen):
                out.append("the dialog %r lies beyond the screen %r" % (dialog, screen))
            texts = r.text_ends(dlg)
            if not any(role in ("label", "check box") for role, _, _, _ in texts):
                out.append("no setting shows yet")
            views = r.viewports(dlg)
            # The settings' own widgets whole too: a spin button's arrows, a
            # check box's box.
            for role, name, box in r.widgets(dlg, ("spin button", "check box", "label")):
                holder = next((v for v in views if inside(box[:2] + (1, 1), v)), None)
                if holder and not inside(box, holder):
                    out.append(
                        "%s %r at %r, outside the visible settings at %r"
                        % (role, name, box, holder)
                    )
            for role, text, first, last in texts:
                # The scrolled area that holds it; the dialog for its buttons.
                holder = next((v for v in views if inside(first, v)), None)
                area, what = (holder, "the visible settings") if holder else (dialog, "the dialog")
                for end, box in (("first", first), ("last", last)):
                    if not inside(box, area):
                        out.append(
                            "%s %r: its %s character at %r, outside %s at %r"
                            % (role, text, end, box, what, area)
                        )
            return out

        found = faults()
        for _ in range(20):  # the dialog may still be laid out
            if not found:
                break
            time.sleep(0.1)
            found = faults()
        if found:
            raise Failure("settings of %s cut off:\n  %s" % (plugin, "\n  ".join(found)))
        self.say("visible settings at %r" % (r.viewports(dlg),))
        for role, text, first, last in r.text_ends(dlg):
            self.say("%s %r: x %d..%d" % (role, text, first[0], last[0] + last[2]))

    def sound_is(self, label, on):
        """Its box on the Sounds page of Pidgin's preferences."""
        r = self.atspi
        dialog = self.open_preferences()
        (ticked,) = poll(
            "%r on the Sounds page" % label,
            lambda: (lambda v: None if v is None else (v,))(
                r.row_ticked(dialog, lambda n: n == label)
            ),
        )
        if ticked != on:
            raise Failure("%r is %s on Pidgin's Sounds page" % (label, "on" if ticked else "off"))

    def plugin_loaded(self, name):
        r = self.atspi
        dialog = self.window(self.text("Plugins"))
        row = poll("%s in the plug-in list" % name, lambda: r.row_ticked(dialog, plugin_row(name)))
        if not row:
            raise Failure("%s is not loaded" % name)

    # --- the conversation logs Pidgin writes -----------------------------

    def conversation_log_shows(self, jid, name, text, n=None):
        """The log files Pidgin wrote of a caller's conversation, read as
        message lines "SPEAKER: TEXT" (time stamps dropped), oldest first."""
        p = self.p
        lines = poll(
            "%r in the log of %s" % (text, name),
            lambda: (lambda l: l if text in l else None)(p.conversation_log(jid)),
        )
        if n is not None and lines.count(text) != n:
            raise Failure(
                "%r is %d times in the log, expected %d:\n%s"
                % (text, lines.count(text), n, "\n".join(lines))
            )

    def conversation_log_holds_history(self, jid, name, ref):
        p = self.p
        win = self.window(ref)
        shown = [message_line(l) for l in p.atspi.history(win).splitlines()]
        shown = [l for l in shown if l]
        if not shown:
            raise Failure("the history of %s shows no line" % ref)
        try:
            poll(
                "every shown line in the log of %s" % name,
                lambda: p.conversation_log(jid) == shown,
                timeout=5,
            )
        except Failure:
            raise Failure(
                "the log of %s is not what the window shows, once each, in "
                "order:\n  shown:  %r\n  logged: %r" % (name, shown, p.conversation_log(jid))
            )
        self.say("the log of %s holds the %d shown lines, once each, in order" % (name, len(shown)))
