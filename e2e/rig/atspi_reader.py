# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads Pidgin's widgets through AT-SPI (GTK 2 with gail and atk-bridge).

What a person sees is what the scenarios check: window titles, the labels of
a conversation's toolbar, the text of the history view, the settings of a
plug-in's page, the ticked boxes of a list; and it finds the menu items and
buttons a scenario clicks.
"""

import pyatspi

# The roles a scenario finds widgets by, as AT-SPI names them.
ROLES = {"menu item": pyatspi.ROLE_MENU_ITEM, "push button": pyatspi.ROLE_PUSH_BUTTON}


def _state(acc, state):
    try:
        return acc.getState().contains(state)
    except Exception:
        return False


def descendants(acc, max_nodes=20000):
    out, stack = [], [acc]
    while stack and len(out) < max_nodes:
        node = stack.pop()
        out.append(node)
        try:
            count = node.childCount
        except Exception:
            continue
        # A long list (buddy list, plug-in list) is walked too; the cap only
        # guards against a tree that changes under the walk.
        for i in range(count - 1, -1, -1):
            try:
                child = node.getChildAtIndex(i)
            except Exception:
                child = None
            if child is not None:
                stack.append(child)
    return out


class Reader:
    def __init__(self):
        self.desktop = pyatspi.Registry.getDesktop(0)

    def app(self):
        for i in range(self.desktop.childCount):
            a = self.desktop.getChildAtIndex(i)
            if a is not None and (a.name or "").lower() == "pidgin":
                return a
        return None

    def windows(self):
        """Top-level windows as (name, accessible), frames and dialogs alike."""
        a = self.app()
        if a is None:
            return []
        out = []
        for i in range(a.childCount):
            w = a.getChildAtIndex(i)
            if w is not None:
                out.append((w.name or "", w))
        return out

    def window(self, match):
        for name, w in self.windows():
            if match(name) and _state(w, pyatspi.STATE_SHOWING):
                return w
        return None

    def labels(self, win):
        return [
            n.name
            for n in descendants(win)
            if n.getRole() == pyatspi.ROLE_LABEL and _state(n, pyatspi.STATE_SHOWING)
        ]

    def names(self, win):
        """Every named widget that shows: labels, check boxes, buttons."""
        return [
            (n.getRoleName(), n.name)
            for n in descendants(win)
            if n.name and _state(n, pyatspi.STATE_SHOWING)
        ]

    @staticmethod
    def extents(acc):
        """(x, y, width, height) of the widget on the screen."""
        box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return (box.x, box.y, box.width, box.height)

    def viewports(self, win):
        """The showing viewports of a window (the visible part of each
        scrolled area), as extents."""
        return [
            self.extents(n)
            for n in descendants(win)
            if n.getRole() == pyatspi.ROLE_VIEWPORT and _state(n, pyatspi.STATE_SHOWING)
        ]

    def widgets(self, win, roles):
        """(role, name, extents) of every showing widget of those roles
        (AT-SPI role names, e.g. "check box")."""
        return [
            (n.getRoleName(), n.name or "", self.extents(n))
            for n in descendants(win)
            if n.getRoleName() in roles and _state(n, pyatspi.STATE_SHOWING)
        ]

    def text_ends(self, win):
        """(role, text, box of its first character, box of its last), each
        box (x, y, width, height) on the screen, for
        every widget that shows a text of its own (labels, check boxes):
        where the text begins and ends on the screen, however the widget
        was sized."""
        out = []
        for n in descendants(win):
            if not (n.name and _state(n, pyatspi.STATE_SHOWING)):
                continue
            try:
                t = n.queryText()
            except NotImplementedError:
                continue
            count = t.characterCount
            if count == 0:
                continue
            boxes = [
                tuple(t.getCharacterExtents(i, pyatspi.DESKTOP_COORDS)) for i in (0, count - 1)
            ]
            out.append((n.getRoleName(), t.getText(0, count), boxes[0], boxes[1]))
        return out

    def history(self, win):
        """The text of the conversation's history view: the multi-line text
        that shows and is not editable (the message entry is)."""
        parts = []
        for n in descendants(win):
            if n.getRole() != pyatspi.ROLE_TEXT:
                continue
            if not (_state(n, pyatspi.STATE_MULTI_LINE) and _state(n, pyatspi.STATE_SHOWING)):
                continue
            if _state(n, pyatspi.STATE_EDITABLE):
                continue
            t = n.queryText()
            parts.append(t.getText(0, t.characterCount))
        return "\n".join(parts)

    def entry_has_focus(self, win):
        """Whether the window's message entry (the multi-line text that
        shows and is editable) has the keyboard focus."""
        for n in descendants(win):
            if n.getRole() != pyatspi.ROLE_TEXT:
                continue
            if all(
                _state(n, s)
                for s in (
                    pyatspi.STATE_MULTI_LINE,
                    pyatspi.STATE_SHOWING,
                    pyatspi.STATE_EDITABLE,
                    pyatspi.STATE_FOCUSED,
                )
            ):
                return True
        return False

    def find(self, win, role, name):
        """The first widget of `role` (a name in ROLES) called `name`."""
        role = ROLES[role]
        for n in descendants(win):
            if n.getRole() == role and n.name == name:
                return n
        return None

    @staticmethod
    def sensitive(acc):
        """acc when it takes input (a button not greyed out), else None."""
        if acc is not None and acc.getState().contains(pyatspi.STATE_SENSITIVE):
            return acc
        return None

    def _cells(self, win):
        return [n for n in descendants(win) if n.getRoleName() == "table cell"]

    def cell(self, win, match):
        """The first table cell whose text matches."""
        return next((c for c in self._cells(win) if match(c.name or "")), None)

    def row_ticked(self, win, match):
        """A list of a check box and a text per row (plug-ins, sound events):
        whether the box of the first row whose text matches is checked, None
        when no row does."""
        cells = self._cells(win)
        for i, c in enumerate(cells):
            if match(c.name or ""):
                # The row's toggle is the cell just before its text.
                for j in range(i - 1, max(i - 3, -1), -1):
                    if cells[j].getState().contains(pyatspi.STATE_CHECKED):
                        return True
                return False
        return None

    def act(self, acc, preferred=("click", "press", "activate", "toggle")):
        action = acc.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        for p in preferred:
            if p in names:
                return action.doAction(names.index(p))
        if names:
            return action.doAction(0)
        raise RuntimeError("%s has no action" % acc.name)

    def select_row(self, cell):
        """Selects the row of a table cell, as a click on it would (the row
        may be scrolled out of view)."""
        table = cell.parent.queryTable()
        if not table.addRowSelection(table.getRowAtIndex(cell.getIndexInParent())):
            raise RuntimeError("cannot select the row of %r" % cell.name)
