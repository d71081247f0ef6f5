// SPDX-License-Identifier: GPL-2.0-or-later
// The two forms of a message's text: the plain text the module works on (a
// caller's markup stripped) and the display text the host shows (plain text
// escaped once).
#include "messages/messages.h"
#include "messages/internal.h"

#include <util.h>

char *display_to_plain(const char *html)
{
    return purple_markup_strip_html(html != nullptr ? html : "");
}

char *plain_to_display(const char *plain)
{
    char *escaped = g_markup_escape_text(plain != nullptr ? plain : "", -1);
    char *display = purple_strdup_withhtml(escaped);
    g_free(escaped);
    return display;
}
