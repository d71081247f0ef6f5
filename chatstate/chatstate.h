// SPDX-License-Identifier: GPL-2.0-or-later
// Chat-state notification: closing a service conversation tells the peer,
// with the XMPP chat state "gone", when the agent wants that. Closing is
// closing whether the host then destroys the conversation or, as Pidgin does
// with close_immediately off, hides it and destroys it minutes later: the
// peer is told at the close, once.
#pragma once

#include <conversation.h>

// Pidgin's conversation tab, as "conversation-hiding" hands it over.
typedef struct _PidginConversation PidginConversation;

// Handler of "deleting-conversation", after the call has been ended: gone,
// unless the conversation was closed earlier and told then.
void gone_notify(PurpleConversation *c);
// Handler of Pidgin's "conversation-hiding", after the calls have been
// ended: each conversation of the closed tab tells gone now.
void gone_notify_hidden(PidginConversation *gtkconv);
// Handlers of "received-im-msg" and "sent-im-msg": a closed conversation in
// use again (Pidgin shows it again) tells gone at its next close.
void received_im_msg_cb(PurpleAccount *account, char *sender, char *message,
                        PurpleConversation *conv, PurpleMessageFlags flags);
void sent_im_msg_cb(PurpleAccount *account, const char *receiver, const char *message);
// Forgets which conversations were closed: the module is being unloaded.
void forget_closed_conversations(void);
// Builds the gone stanza for the conversation's peer and sends it raw.
void send_gone_notification(PurpleConversation *c);
