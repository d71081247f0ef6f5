# SPDX-License-Identifier: GPL-2.0-or-later
"""The files of a throwaway libpurple user folder, written before the core
starts and reads them: prefs.xml (the headless agent's and Pidgin's) and
accounts.xml (Pidgin's)."""

import xml.etree.ElementTree as ET


class PathPref(str):
    """A preference of libpurple's type path (a file name), not string: Pidgin
    reads its sound command and files as paths and ignores a string."""


# Keeps libpurple from looking for STUN, UPnP and NAT-PMP servers: read at
# core start, so written before.
NETWORK_PREFS = {
    "/purple/network/stun_server": "127.0.0.1",
    "/purple/network/map_ports": False,
    "/purple/network/auto_ip": False,
    "/purple/away/away_when_idle": False,
}


def _write(path, root):
    ET.indent(root, space=" ")
    with open(path, "wb") as f:
        ET.ElementTree(root).write(f, encoding="UTF-8", xml_declaration=True)
        f.write(b"\n")


def _pref(parent, name, value):
    if isinstance(value, bool):
        ET.SubElement(parent, "pref", name=name, type="bool", value="%d" % value)
    elif isinstance(value, int):
        ET.SubElement(parent, "pref", name=name, type="int", value="%d" % value)
    elif isinstance(value, list):
        node = ET.SubElement(parent, "pref", name=name, type="pathlist")
        for item in value:
            ET.SubElement(node, "item", value=item)
    else:
        ET.SubElement(
            parent,
            "pref",
            name=name,
            type="path" if isinstance(value, PathPref) else "string",
            value=value,
        )


def write_prefs(path, prefs):
    """prefs.xml from {"/a/b": value}; bool, int, str, PathPref, or list (path
    list). None leaves the preference out, so the program's default applies."""
    root = ET.Element("pref", version="1", name="/")
    folders = {(): root}
    for key, value in prefs.items():
        if value is None:
            continue
        *path_parts, name = key.strip("/").split("/")
        for depth in range(1, len(path_parts) + 1):
            folder = tuple(path_parts[:depth])
            if folder not in folders:
                folders[folder] = ET.SubElement(folders[folder[:-1]], "pref", name=folder[-1])
        _pref(folders[tuple(path_parts)], name, value)
    _write(path, root)


def write_account(path, jid, password, port, alias=None):
    """accounts.xml with one XMPP account on the loopback server, signed on
    by Pidgin at start."""
    root = ET.Element("account", version="1.0")
    account = ET.SubElement(root, "account")
    ET.SubElement(account, "protocol").text = "prpl-jabber"
    ET.SubElement(account, "name").text = jid
    ET.SubElement(account, "password").text = password
    if alias:
        # The name the agent's own lines show under.
        ET.SubElement(account, "alias").text = alias
    settings = ET.SubElement(account, "settings")
    for name, kind, value in (
        ("connect_server", "string", "127.0.0.1"),
        ("port", "int", "%d" % port),
        ("connection_security", "string", "opportunistic_tls"),
        ("ft_proxies", "string", ""),
    ):
        ET.SubElement(settings, "setting", name=name, type=kind).text = value
    ui = ET.SubElement(account, "settings", ui="gtk-gaim")
    ET.SubElement(ui, "setting", name="auto-login", type="bool").text = "1"
    _write(path, root)
