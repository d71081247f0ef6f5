// SPDX-License-Identifier: GPL-2.0-or-later
// Service message handling, a file for each thing that happens:
//  - receiving.cpp: the service's chat protocol on the way in
//    ("receiving-im-msg"): calls placed (where the conversation appears,
//    "conversation-created", when the host creates it hidden), notices,
//    "/identity" and the title it keeps ("conversation-updated");
//  - resume.cpp: the calls open before the module loaded;
//  - more.cpp: the module's own "/more", scheduled, sent, and asked again
//    for every open call after each sign-on;
//  - sending.cpp: the agent's replies on the way out ("sending-im-msg");
//  - display.cpp: what the window shows ("writing-im-msg"), written by the
//    module itself where it differs from the host's line;
//  - plain_text.cpp: where a caller's text is stripped and escaped, and how
//    a name from the service is shown;
//  - info_pane.cpp: the caller's name as text in Pidgin's info pane;
//  - handoff.cpp: the stripped text handed from receiving to display.
//
// Inside, every text is plain text: markup is stripped once where a message
// enters, and every test, split and transcript comparison works on the plain
// form. What goes back to the host for display is that plain text escaped
// once (plain_to_display), so a caller's "<" or "&" stays a character and
// never becomes markup.
#pragma once

#include <memory>
#include <string>

#include <glib.h>

#include <account.h>
#include <blist.h>
#include <connection.h>
#include <conversation.h>

#include "calls/calls.h"

// Fixed beginnings of the service's notices (prefix tests, case-sensitive).
extern const char transfer_text[]; // "this is a transfer, please see: "
extern const char answer_text[];   // "answered by "
// The module's request for more, and what the window never shows.
extern const char more_text[]; // "/more"

gboolean receiving_im_msg_cb(PurpleAccount *account, char **sender, char **message,
                             PurpleConversation *conv, PurpleMessageFlags *flags);
// "/identity", one separator character of any length, then the caller's
// name, titles the window and names the caller's later lines, shown as
// name_to_show shows it (the identity itself is kept as sent). The name is
// always valid UTF-8 (each invalid byte read as U+FFFD); an empty or blank
// one clears the identity, giving back the host's own title and names.
// Handler of "conversation-created": the conversation a caller's first
// message was received for, created by the host after the message (hidden,
// as the agent chose), gets its call.
void call_conversation_created_cb(PurpleConversation *conv);
// Forgets a first message whose conversation never came: the module is
// being unloaded.
void forget_awaited_call(void);
// At load: every service conversation open already is a call again, its
// transcript the lines its window shows; it waits unless the agent's line
// (or an "answered by " notice) is its last word.
void resume_open_calls(void);
// Handler of "conversation-updated": a call with an identity keeps it as the
// title whatever the host sets, and Pidgin's info pane shows it as text.
void conversation_updated_cb(PurpleConversation *conv, PurpleConvUpdateType type);
// Pidgin's info pane (info_pane.cpp) renders the title of a conversation
// without a buddy as markup: for a call with an identity it shows the title
// as text from now on, whenever Pidgin writes it there. At unload, every
// pane is left as it is and no longer watched.
void show_title_as_text(PurpleConversation *conv);
void stop_showing_titles_as_text(void);
void sending_im_msg_cb(PurpleAccount *account, char *recipient, char **buffer);
gboolean writing_im_msg_cb(PurpleAccount *account, const char *who, char **buffer,
                           PurpleConversation *conv, PurpleMessageFlags flags);

// Sends "/more" to the caller 200 to 1799 ms from now, unless the call ends
// first. The request is no message of the agent's: it changes nothing of
// whether the call waits. While the account's connection does not reach the
// server (is_account_online) it is not sent: the one after the next sign-on
// covers it.
void schedule_more(Caller *caller);
// Handler of the connections' "signed-on": every open call of the account
// asks for more once, 200 to 1799 ms later, for what the outage lost (a
// request, a caller's line, a replayed line), unless a request of the call
// is pending already. Whether the call waits does not change.
void signed_on_cb(PurpleConnection *gc);
// Handler of "buddy-signed-on": a caller who was away when its call's request
// fell due is back, and the request is asked again, once.
void more_buddy_signed_on_cb(PurpleBuddy *buddy);

// A text the module owns, g_free'd when it goes.
struct GFreeDeleter {
    void operator()(char *text) const { g_free(text); }
};
using owned_text = std::unique_ptr<char, GFreeDeleter>;

// A name from the service (the caller's identity, a replayed line's
// speaker) as the window title, a line's speaker and the log show it: the
// remote side's text, so it never spills into what follows it. One line
// (each line or paragraph break a space), and every bidirectional
// embedding, override or isolate it opens and leaves open closed at its end
// (the matching PDF U+202C or PDI U+2069), so the text after the name reads
// as it would without it. `name` is valid UTF-8.
std::string name_to_show(const char *name);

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
