// SPDX-License-Identifier: GPL-2.0-or-later
// Chat-state notification: closing a service conversation tells the peer,
// with the XMPP chat state "gone", when the agent wants that.
#pragma once

#include <conversation.h>

// Handler of "deleting-conversation", after the call has been ended.
void gone_notify(PurpleConversation *c);
// Builds the gone stanza for the conversation's peer and sends it raw.
void send_gone_notification(PurpleConversation *c);
