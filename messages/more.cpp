// SPDX-License-Identifier: GPL-2.0-or-later
// The module's own requests for more: "/more" a short random while after a
// new or transferred call's message, sent in the call's conversation and
// never shown; and the requests that fell due while the account was offline,
// sent when it signs on again.
#include "messages/messages.h"

#include <debug.h>

#include "calls/calls.h"

namespace {

// TRUE while the module itself sends "/more", so the sending handler can
// tell its own request from a reply.
bool g_sending_own_request = false;

void send_more_now(Caller *caller) { send_more(caller); }

} // namespace

void schedule_more(Caller *caller)
{
    g_return_if_fail(0 != caller);
    // As a person would answer: 200 to 1799 ms.
    const gint32 sleep_time = g_random_int_range(200, 1800);
    purple_debug_info("VLM", "send more in %i milliseconds\n", sleep_time);
    call_timeout_add(caller, static_cast<guint>(sleep_time), send_more_now);
}

void send_im_msg(PurpleConversation *conv, const char *message)
{
    purple_debug_misc("vellomar", "send_im_msg %s\n", message);
    // The account may have gone offline since the request was scheduled, or
    // be still signing on: the host would send into a connection not up.
    if (!purple_account_is_connected(purple_conversation_get_account(conv)))
        return;
    purple_conv_im_send(PURPLE_CONV_IM(conv), message);
}

void send_more(Caller *caller)
{
    g_return_if_fail(0 != caller);
    PurpleConversation *conv = caller_conversation(caller);
    const gboolean online = purple_account_is_connected(purple_conversation_get_account(conv));
    g_sending_own_request = true;
    send_im_msg(conv, more_text);
    g_sending_own_request = false;
    // One request due covers any number skipped; one sent covers it.
    set_more_due(caller, !online);
    await_agent(caller);
    purple_debug_info("VLM", "/more sent. \n");
}

bool is_sending_own_request(void) { return g_sending_own_request; }

void signed_on_cb(PurpleConnection *gc)
{
    g_return_if_fail(0 != gc);
    PurpleAccount *account = purple_connection_get_account(gc);
    // One call at a time, looked up afresh: sending runs the host's handlers.
    // Should the account drop again meanwhile, the rest stay due.
    while (purple_account_is_connected(account)) {
        Caller *caller = find_caller_custom(
            [](gconstpointer data, gconstpointer account) {
                auto *caller = static_cast<const Caller *>(data);
                return is_more_due(caller) &&
                               purple_conversation_get_account(caller_conversation(caller)) ==
                                   static_cast<const PurpleAccount *>(account)
                           ? 0
                           : 1;
            },
            account);
        if (caller == nullptr)
            break;
        send_more(caller);
    }
}
