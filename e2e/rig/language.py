# SPDX-License-Identifier: GPL-2.0-or-later
"""The desktop language Pidgin runs in, for a scenario that names one
(`language de`), and the texts of it the rig needs itself.

Pidgin reads its language as every GTK program does: LANGUAGE, in a locale
that the C library has (LANG=de_DE.UTF-8). A fresh machine has only C and
C.UTF-8, so a missing locale is generated here from the `locales`
package's sources (localedef, into a folder of the run, named to the
C library by LOCPATH): no root needed, nothing of the machine changed.

The rig finds Pidgin's windows, menus and buttons by the names a person
reads, so it looks up the ones it uses in Pidgin's own catalogue; the
module's count in front of titles comes from the module's catalogue built
next to it, so a window is recognised whatever count stands in front."""

import gettext
import os
import re
import subprocess

from procs import RigError

# Locales by language, as a desktop of that language has them.
LOCALES = {"de": "de_DE.UTF-8", "fr": "fr_FR.UTF-8", "en": "C.UTF-8"}
COUNT_MSGID = "(%u waiting) "


def _installed_locales():
    r = subprocess.run(["locale", "-a"], capture_output=True, text=True)
    return {name.lower().replace("utf-8", "utf8") for name in r.stdout.split()}


def _generate(locale, folder):
    """The locale compiled into folder/<locale> unless it is there."""
    if os.path.exists(os.path.join(folder, locale, "LC_CTYPE")):
        return
    os.makedirs(folder, exist_ok=True)
    source, charmap = locale.split(".")
    r = subprocess.run(
        ["localedef", "-i", source, "-f", charmap, os.path.join(folder, locale)],
        capture_output=True,
        text=True,
    )
    # localedef warns about some sources and still writes the locale.
    if not os.path.exists(os.path.join(folder, locale, "LC_CTYPE")):
        raise RigError(
            "could not generate the locale %s (Debian: locales): %s" % (locale, r.stderr.strip())
        )


class Language:
    """English, Pidgin's stock: nothing set, every text as written."""

    code = None

    def env(self):
        return {}

    def pidgin(self, msgid):
        return msgid.rsplit("/", 1)[-1].replace("_", "")

    def counts(self):
        return [re.escape(COUNT_MSGID).replace("%u", r"\d+")]


class Desktop(Language):
    """A desktop in language CODE; the module's catalogues in MODULE_LOCALE
    (the folder beside the module), a generated locale under WORK."""

    def __init__(self, code, module_locale, work):
        self.code = code
        self.locale = LOCALES.get(code)
        if self.locale is None:
            raise RigError("no locale known for language %r: add it to LOCALES" % code)
        self.locpath = None
        if self.locale.lower().replace("utf-8", "utf8") not in _installed_locales():
            self.locpath = os.path.join(work, "locales")
            _generate(self.locale, self.locpath)
        self._pidgin = gettext.translation("pidgin", languages=[code], fallback=True)
        self._module = gettext.translation(
            "pidgin-vellomar", localedir=module_locale, languages=[code]
        )

    def env(self):
        env = {"LANGUAGE": self.code, "LANG": self.locale, "LC_ALL": "", "LC_MESSAGES": ""}
        if self.locpath:
            env["LOCPATH"] = self.locpath
        return env

    def pidgin(self, msgid):
        """Pidgin's text for msgid as a person reads it: the last part of a
        menu path, without the mnemonic's underscore."""
        return Language.pidgin(self, self._pidgin.gettext(msgid))

    def counts(self):
        """The module's count in every form the language has, as patterns."""
        forms = {self._module.ngettext(COUNT_MSGID, COUNT_MSGID, n) for n in range(1, 30)}
        return sorted(re.escape(f).replace("%u", r"\d+") for f in forms)


def desktop(code, module, work):
    """The language a scenario names; English (Pidgin's stock) for None."""
    if code is None:
        return Language()
    return Desktop(code, os.path.join(os.path.dirname(os.path.abspath(module)), "locale"), work)
