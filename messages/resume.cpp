// SPDX-License-Identifier: GPL-2.0-or-later
// The start and stop of messages/. At start, the calls that were open before
// the module loaded (it was disabled and enabled again while callers
// waited): each service conversation is a call again, its transcript is what
// its window shows, and it waits unless the agent had the last word.
#include "messages/messages.h"
#include "messages/internal.h"

#include <cstring>

#include "calls/calls.h"
#include "service/service.h"

#include "ui/ui.h"

namespace {

// The name the host gives the agent's own lines in the conversation: the
// account's alias, else the connection's display name, else the username.
const char *own_alias(PurpleAccount *account)
{
    if (const char *alias = purple_account_get_alias(account))
        return alias;
    PurpleConnection *gc = purple_account_get_connection(account);
    if (const char *name = gc != nullptr ? purple_connection_get_display_name(gc) : nullptr)
        return name;
    return purple_account_get_username(account);
}

// Whether the call waits, from its lines, newest first: the caller's line
// or a transfer notice leaves it waiting, the agent's line or an "answered
// by " notice answers it; replayed lines of the service's side (outgoing,
// under another speaker's name) and other system lines tell nothing.
bool waits(PurpleConversation *conv, GList *history)
{
    const char *agent = own_alias(purple_conversation_get_account(conv));
    for (GList *node = history; node != nullptr; node = node->next) {
        auto *msg = static_cast<PurpleConvMessage *>(node->data);
        if (msg->flags & PURPLE_MESSAGE_RECV)
            return true;
        if (msg->flags & PURPLE_MESSAGE_SEND) {
            if (msg->alias != nullptr && std::strcmp(msg->alias, agent) == 0)
                return false;
            continue;
        }
        owned_text plain(display_to_plain(msg->what));
        if (g_str_has_prefix(plain.get(), answer_text))
            return false;
        if (g_str_has_prefix(plain.get(), transfer_text))
            return true;
    }
    return true;
}

void resume_call(PurpleConversation *conv)
{
    GList *history = purple_conversation_get_message_history(conv);
    Caller *caller = place_call(conv, !waits(conv, history));
    if (caller == nullptr)
        return;
    for (GList *node = history; node != nullptr; node = node->next) {
        owned_text plain(display_to_plain(static_cast<PurpleConvMessage *>(node->data)->what));
        append_to_transcript(caller, plain.get());
    }
}

void resume_open_calls(void)
{
    for (GList *node = purple_get_ims(); node != nullptr; node = node->next) {
        auto *conv = static_cast<PurpleConversation *>(node->data);
        if (find_caller(conv) != nullptr || !check_security(purple_conversation_get_account(conv),
                                                            purple_conversation_get_name(conv)))
            continue;
        // A tab Pidgin keeps hidden was closed by the agent: no call. (One
        // Pidgin created hidden for a new message has no tab yet: a call.)
        PidginConversation *gtkconv = gtkconv_of(conv);
        if (gtkconv != nullptr && pidgin_conv_is_hidden(gtkconv))
            continue;
        resume_call(conv);
    }
}

} // namespace

void messages_start(void) { resume_open_calls(); }

void messages_stop(void)
{
    forget_received_plain();
    stop_showing_titles_as_text();
    forget_awaited_call();
}
