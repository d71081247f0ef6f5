// SPDX-License-Identifier: GPL-2.0-or-later
// Inside messages/: what its files share with each other. Nothing outside
// the folder uses these.
#pragma once

#include <memory>
#include <string>

#include <glib.h>

#include <conversation.h>

#include "calls/calls.h"

// Fixed beginnings of the service's notices (prefix tests, case-sensitive).
extern const char transfer_text[]; // "this is a transfer, please see: "
extern const char answer_text[];   // "answered by "
// The module's request for more, never shown in a call's window.
extern const char more_text[]; // "/more"

// Sends "/more" to the caller 200 to 1799 ms from now, unless the call ends
// first; while a request of the call is pending already, nothing more: it
// joins that one (one request pending per call). The request is no message
// of the agent's: it changes nothing of whether the call waits. While the
// account's connection does not reach the server (is_account_online) it is
// not sent: the one after the next sign-on covers it.
void schedule_more(Caller *caller);

// Forgets a first message whose conversation never came (receiving.cpp).
void forget_awaited_call(void);

// Pidgin's info pane (info_pane.cpp) renders the title of a conversation
// without a buddy as markup: for a call with an identity it shows the title
// as text from now on, whenever Pidgin writes it there. At unload, every
// pane is left as it is and no longer watched.
void show_title_as_text(PurpleConversation *conv);
void stop_showing_titles_as_text(void);

// A text the module owns, g_free'd when it goes.
struct GFreeDeleter {
    void operator()(char *text) const { g_free(text); }
};
using owned_text = std::unique_ptr<char, GFreeDeleter>;

// TRUE when `text` is its own plain text and its own display text: it holds
// no markup or entity to strip, nothing the display form escapes ("<", ">",
// "&", quotes, control characters, line breaks) and no byte 0xC2 (where the
// C1 controls the display form escapes begin). Then display_to_plain and
// plain_to_display would each hand back a copy of it, and the module uses it
// as it is. A caller's text with a "<" or an "&" is never such a text.
bool is_plain_as_displayed(const char *text);

// The plain text of a received message, and `*message` (g_malloc'd) made
// its display form: the plain text escaped once. Null when `*message` is
// its own plain form (is_plain_as_displayed); a message in the display form
// already (as a protocol hands over a plain body) is left as it is too.
// g_free the result.
char *plain_of_received(char **message);

// The plain text of a message the host holds as HTML; g_free the result.
char *display_to_plain(const char *html);
// `plain` escaped once for the host's HTML display, newlines as <br>; g_free
// the result.
char *plain_to_display(const char *plain);

// The plain text of a received service message, handed from its
// "receiving-im-msg" to its "writing-im-msg" so the text is not stripped
// twice. One text is kept at a time; `conv` is only compared, never used,
// and null while the host is still to create the conversation (the text then
// goes to the first writing of exactly that text).
//
// Keeps `plain`, the source of the `display` text the host was handed.
void keep_received_plain(PurpleConversation *conv, const char *display, owned_text plain);
// The plain text of the received message the host is about to write as
// `buffer`: the kept one when the host writes exactly the text it was handed
// in `conv` (no link added, no other plug-in changed it), else `buffer`
// stripped. The kept text is dropped either way.
owned_text take_received_plain(PurpleConversation *conv, const char *buffer);
// Drops a kept text that no writing came for: the module is being unloaded.
void forget_received_plain(void);
