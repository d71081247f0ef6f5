// SPDX-License-Identifier: GPL-2.0-or-later
// Service message handling, a file for each thing that happens (what they
// share with each other is in messages/internal.h):
//  - receiving.cpp: the service's chat protocol on the way in
//    ("receiving-im-msg"): calls placed (where the conversation appears,
//    "conversation-created", when the host creates it hidden), notices,
//    "/identity" and the title it keeps ("conversation-updated");
//  - resume.cpp: start (the calls open before the module loaded) and stop;
//  - more.cpp: the module's own "/more", scheduled (one pending per call),
//    sent, and asked again for every open call after each sign-on and for a
//    caller back after leaving;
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

#include <glib.h>

#include <account.h>
#include <blist.h>
#include <connection.h>
#include <conversation.h>

// At load: every service conversation open already is a call again, its
// transcript the lines its window shows; it waits unless the agent's line
// (or an "answered by " notice) is its last word. At unload: a kept text,
// an awaited first message and the watch on Pidgin's info panes are let go.
void messages_start(void);
void messages_stop(void);

// Handler of "receiving-im-msg": the service's chat protocol on the way in.
// "/identity", one separator character of any length, then the caller's
// name, titles the window and names the caller's later lines, shown on one
// line and closing what it opens (the identity itself is kept as sent). The
// name is always valid UTF-8 (each invalid byte read as U+FFFD); an empty
// or blank one clears the identity, giving back the host's own title and
// names.
gboolean receiving_im_msg_cb(PurpleAccount *account, char **sender, char **message,
                             PurpleConversation *conv, PurpleMessageFlags *flags);
// "conversation-created": the conversation a caller's first message was
// received for, created by the host after the message (hidden, as the agent
// chose), gets its call.
void messages_conversation_created(PurpleConversation *conv);
// Handler of "conversation-updated": a call with an identity keeps it as the
// title whatever the host sets, and Pidgin's info pane shows it as text.
void messages_conversation_updated(PurpleConversation *conv, PurpleConvUpdateType type);
// Handler of "sending-im-msg": a reply in a call's conversation answers it.
void sending_im_msg_cb(PurpleAccount *account, char *recipient, char **buffer);
// Handler of "writing-im-msg": what the window shows, written by the module
// itself where it differs from the host's line.
gboolean writing_im_msg_cb(PurpleAccount *account, const char *who, char **buffer,
                           PurpleConversation *conv, PurpleMessageFlags flags);
// "signed-on": every open call of the account asks for more once, 200 to
// 1799 ms later, for what the outage lost (a request, a caller's line, a
// replayed line), unless a request of the call is pending already; a caller
// who is not back yet is asked when back. Whether the call waits does not
// change.
void messages_signed_on(PurpleConnection *gc);
// "buddy-signed-off": a caller who leaves during the call is owed a request
// for more (a replay under way may lose its end).
void messages_buddy_signed_off(PurpleBuddy *buddy);
// "buddy-signed-on": a caller who left during the call, or was away when its
// call's request fell due, is back, and the request is asked again, once
// (joining one pending already). Repeats of the replay stay hidden.
void messages_buddy_signed_on(PurpleBuddy *buddy);
