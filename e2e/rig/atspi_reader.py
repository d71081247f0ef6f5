# SPDX-License-Identifier: GPL-2.0-or-later
"""Reads Pidgin's widgets through AT-SPI (GTK 2 with gail and atk-bridge).

What a person sees is what the scenarios check: window titles, the labels of
a conversation's toolbar, the text of the history view, the settings of a
plug-in's page.
"""

import pyatspi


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
        return [n.name for n in descendants(win)
                if n.getRole() == pyatspi.ROLE_LABEL and _state(n, pyatspi.STATE_SHOWING)]

    def names(self, win):
        """Every named widget that shows: labels, check boxes, buttons."""
        return [(n.getRoleName(), n.name) for n in descendants(win)
                if n.name and _state(n, pyatspi.STATE_SHOWING)]

    def _texts(self, win, editable):
        out = []
        for n in descendants(win):
            if n.getRole() != pyatspi.ROLE_TEXT:
                continue
            if not (_state(n, pyatspi.STATE_MULTI_LINE) and _state(n, pyatspi.STATE_SHOWING)):
                continue
            if _state(n, pyatspi.STATE_EDITABLE) != editable:
                continue
            out.append(n)
        return out

    def history(self, win):
        """The text of the conversation's history view (non-editable)."""
        parts = []
        for n in self._texts(win, editable=False):
            t = n.queryText()
            parts.append(t.getText(0, t.characterCount))
        return "\n".join(parts)

    def entry(self, win):
        """The message entry: the editable, multi-line text that shows."""
        texts = self._texts(win, editable=True)
        return texts[0] if texts else None

    def find(self, win, role, name):
        for n in descendants(win):
            if n.getRole() == role and n.name == name:
                return n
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

    def extents(self, acc):
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height
