// SPDX-License-Identifier: GPL-2.0-or-later
// Service message handling: the service's chat protocol on the way in
// ("receiving-im-msg"), the agent's and the module's own messages on the way
// out ("sending-im-msg"), and the rewriting of what the window shows
// ("writing-im-msg").
//
// Inside, every text is plain text: markup is stripped once where a message
// enters, and every test, split and transcript comparison works on the plain
// form. What goes back to the host for display is that plain text escaped
// once (plain_to_display), so a caller's "<" or "&" stays a character and
// never becomes markup.
#pragma once

#include <glib.h>

#include <account.h>
#include <connection.h>
#include <conversation.h>

// Fixed beginnings of the service's notices (prefix tests, case-sensitive).
extern const char transfer_text[]; // "this is a transfer, please see: "
extern const char answer_text[];   // "answered by "

typedef gboolean (*command_handler)(PurpleConversation *conv, char *command);

gboolean receiving_im_msg_cb(PurpleAccount *account, char **sender, char **message,
                             PurpleConversation *conv, PurpleMessageFlags *flags);
void sending_im_msg_cb(PurpleAccount *account, char *recipient, char **buffer);
gboolean writing_im_msg_cb(PurpleAccount *account, const char *who, char **buffer,
                           PurpleConversation *conv, PurpleMessageFlags flags);

// Runs the service command in `command` (plain text); TRUE drops the message.
gboolean handle_command(PurpleConversation *conv, char *command);
// "/identity", one separator character of any length, then the caller's
// name: it titles the window and names the caller's later lines. The name is
// always valid UTF-8 (each invalid byte read as U+FFFD); an empty or blank
// one clears the identity, giving back the host's own title and names.
gboolean handle_identity_command(PurpleConversation *conv, char *command);

// Sends "/more" in the conversation and makes the call wait for a person
// again. While the account is not signed on nothing is sent and the call
// keeps the request due until it is. Returns FALSE: as a timer it runs once.
gboolean send_more(PurpleConversation *conv);
// Sends one IM text in the conversation; nothing while its account is not
// signed on.
void send_im_msg(PurpleConversation *conv, const char *message);
// Handler of the connections' "signed-on": every call of the account whose
// "/more" fell due while it was offline gets it now, once.
void signed_on_cb(PurpleConnection *gc);

// Hands the plain text of a received service message, which the host was
// handed as `display`, on to the writing of that message, so the text is not
// stripped twice. Takes `plain` (g_free'd by the module); `conv` is only
// compared, never used.
void keep_received_plain(PurpleConversation *conv, const char *display, char *plain);
// Drops a kept text that no writing came for: the module is being unloaded.
void forget_received_plain(void);

// The plain text of a message the host holds as HTML; g_free the result.
char *display_to_plain(const char *html);
// `plain` escaped once for the host's HTML display, newlines as <br>; g_free
// the result.
char *plain_to_display(const char *plain);
