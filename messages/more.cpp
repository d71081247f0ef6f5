// SPDX-License-Identifier: GPL-2.0-or-later
// The module's own requests for more: "/more" a short random while after a
// new or transferred call's message, sent in the call's conversation and
// never shown; and once more for every open call each time its account has
// signed on again, for whatever the outage lost.
#include "messages/messages.h"

#include <debug.h>

#include "calls/calls.h"
#include "service/service.h"

namespace {

// Sends "/more" in the call's conversation and makes the call wait for a
// person again.
void send_more(Caller *caller);

// TRUE while the module itself sends "/more", so the sending handler can
// tell its own request from a reply.
bool g_sending_own_request = false;

void send_im_msg(PurpleConversation *conv, const char *message)
{
    purple_debug_misc("vellomar", "send_im_msg %s\n", message);
    // The account may have gone offline since the request was scheduled, be
    // still signing on, or its connection may be failing: the host would
    // send into a connection the server does not read.
    if (!is_account_online(purple_conversation_get_account(conv)))
        return;
    purple_conv_im_send(PURPLE_CONV_IM(conv), message);
}

// Sends "/more" in the call's conversation, if its connection still reaches
// the server.
void send_request(Caller *caller)
{
    g_sending_own_request = true;
    send_im_msg(caller_conversation(caller), more_text);
    g_sending_own_request = false;
    purple_debug_info("VLM", "/more sent. \n");
}

void schedule_request(Caller *caller, void (*action)(Caller *caller))
{
    // As a person would answer: 200 to 1799 ms.
    const gint32 sleep_time = g_random_int_range(200, 1800);
    purple_debug_info("VLM", "send more in %i milliseconds\n", sleep_time);
    call_timeout_add(caller, static_cast<guint>(sleep_time), action);
}

void send_more(Caller *caller)
{
    g_return_if_fail(0 != caller);
    // Unsent while offline: the request after the next sign-on covers it.
    send_request(caller);
    await_agent(caller);
}

} // namespace

void schedule_more(Caller *caller)
{
    g_return_if_fail(0 != caller);
    schedule_request(caller, send_more);
}

bool is_sending_own_request(void) { return g_sending_own_request; }

void signed_on_cb(PurpleConnection *gc)
{
    g_return_if_fail(0 != gc);
    // Only scheduled here, never sent: sending runs the host's handlers, and
    // the connection may drop again before the requests fall due.
    foreach_caller(
        [](gpointer data, gpointer account) {
            auto *caller = static_cast<Caller *>(data);
            if (purple_conversation_get_account(caller_conversation(caller)) != account)
                return;
            // A request still pending goes out on this connection and covers
            // this sign-on: one request per call and sign-on.
            if (has_call_timeout(caller, send_more) || has_call_timeout(caller, send_request))
                return;
            // It asks only for what the outage may have lost: whether the
            // call waits stays as it was, so an answered call stays quiet.
            schedule_request(caller, send_request);
        },
        purple_connection_get_account(gc));
}
