// SPDX-License-Identifier: GPL-2.0-or-later
// The module's own text domain: every text the agent reads goes through it,
// so the module speaks the agent's language wherever a catalogue for it is
// installed, and English everywhere else. Pidgin's process has its own
// default domain ("pidgin"), so every lookup names the module's.
//
//   _("text")              the text in the agent's language
//   N_("text")             only marked, for a text looked up later with _()
//   P_("one", "many", n)   the plural form for n
//
// The template (po/) is extracted with exactly these three keywords; a text
// handed to any other call is not translated. Debug lines, the service's
// protocol and preference paths are not the agent's reading: never marked.
// Include this header after every other, since it defines `_`.
#pragma once

#include <libintl.h>

#define VELLOMAR_TEXT_DOMAIN "pidgin-vellomar"

#define _(text) dgettext(VELLOMAR_TEXT_DOMAIN, text)
#define N_(text) text
#define P_(singular, plural, n) dngettext(VELLOMAR_TEXT_DOMAIN, singular, plural, n)

// Binds the domain, once the module knows where it was loaded from
// (`module_path`, null for a module that is not a file): the catalogues in
// the folder "locale" next to the module when there is one (a per-user
// install in ~/.purple/plugins, or the build folder), else those of the
// install prefix (share/locale). The texts come back in UTF-8 whatever the
// locale's character set, as GTK wants them. A missing catalogue or locale
// leaves every text in English.
void bind_text_domain(const char *module_path);
