// SPDX-License-Identifier: GPL-2.0-or-later
// Chat-state notification: closing a service conversation tells the peer,
// with the XMPP chat state "gone", when the agent wants that. Closing is
// closing whether the host then destroys the conversation or, as Pidgin does
// with close_immediately off, hides it and destroys it minutes later: the
// peer is told at the close, once.
#pragma once

#include <conversation.h>

// The conversation is being deleted ("deleting-conversation"), after its
// call has been ended: gone, unless it was closed earlier and told then.
void gone_notify(PurpleConversation *c);
// The agent closed the conversation's tab and Pidgin keeps it hidden
// ("conversation-hiding"), after its call has been ended: gone now, once.
void gone_notify_closed(PurpleConversation *c);
// A message received in the conversation or sent to `receiver`
// ("received-im-msg", "sent-im-msg"): a closed conversation in use again
// (Pidgin shows it again) tells gone at its next close.
void chatstate_received_im(PurpleConversation *conv);
void chatstate_sent_im(PurpleAccount *account, const char *receiver);
// Forgets which conversations were closed: the module is being unloaded.
void chatstate_stop(void);
