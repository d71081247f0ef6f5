// SPDX-License-Identifier: GPL-2.0-or-later
// The module's own requests for more: "/more" a short random while after a
// new or transferred call's message, sent to the caller and never shown;
// and once more for every open call each time its account has
// signed on again, for whatever the outage lost.
#include "messages/messages.h"
#include "messages/internal.h"

#include <cstring>

#include <blist.h>
#include <debug.h>
#include <server.h>

#include "calls/calls.h"
#include "service/service.h"

namespace {

// TRUE when `name` (an address, perhaps with its resource) is a contact of
// the account's buddy list who is not online. A caller without an entry
// may be online: nothing tells otherwise.
bool is_listed_offline(PurpleAccount *account, const char *name)
{
    owned_text bare(g_strdup(name));
    if (char *slash = std::strchr(bare.get(), '/'))
        *slash = '\0';
    PurpleBuddy *buddy = purple_find_buddy(account, bare.get());
    return buddy != nullptr && !PURPLE_BUDDY_IS_ONLINE(buddy);
}

// Sends "/more" straight to the protocol: no window, log, plug-in or handler
// of the module sees it as a message the agent sent, so it answers nothing,
// clears no other plug-in's alert of the call, and the call waits or not as
// it did. Unsent while the account's connection does not reach the server
// (gone offline since the request was scheduled, still signing on, or
// failing): the request after the next sign-on covers it.
void send_more(Caller *caller)
{
    g_return_if_fail(caller != nullptr);
    PurpleConversation *conv = caller_conversation(caller);
    PurpleAccount *account = purple_conversation_get_account(conv);
    if (!is_account_online(account)) {
        purple_debug_info("VLM", "/more not sent: the account is offline\n");
        return;
    }
    purple_debug_misc("vellomar", "send_im_msg %s\n", more_text);
    serv_send_im(purple_account_get_connection(account), purple_conversation_get_name(conv),
                 more_text, static_cast<PurpleMessageFlags>(0));
    purple_debug_info("VLM", "/more sent. \n");
}

// The request after the agent's sign-on. The callers come back after the
// agent, and the server bounces a message to a contact who is not online:
// one still away is asked when back. A new or transferred call's caller has
// just written, so its request goes whatever its entry says.
void send_more_unless_away(Caller *caller)
{
    g_return_if_fail(caller != nullptr);
    PurpleConversation *conv = caller_conversation(caller);
    if (is_listed_offline(purple_conversation_get_account(conv),
                          purple_conversation_get_name(conv))) {
        owe_request(caller);
        purple_debug_info("VLM", "/more held: the caller is offline\n");
        return;
    }
    send_more(caller);
}

void schedule(Caller *caller, void (*send)(Caller *caller))
{
    // As a person would answer: 200 to 1799 ms.
    const gint32 sleep_time = g_random_int_range(200, 1800);
    purple_debug_info("VLM", "send more in %i milliseconds\n", sleep_time);
    call_timeout_add(caller, static_cast<guint>(sleep_time), send);
}

bool has_pending_request(const Caller *caller)
{
    return has_call_timeout(caller, send_more) || has_call_timeout(caller, send_more_unless_away);
}

} // namespace

void schedule_more(Caller *caller)
{
    g_return_if_fail(caller != nullptr);
    // One request pending per call: whatever else asks meanwhile (the
    // service's notice again, a caller's words that read as one, the
    // caller back) joins it, as its answer covers them all.
    if (has_pending_request(caller)) {
        purple_debug_info("VLM", "/more pending already\n");
        return;
    }
    schedule(caller, send_more);
}

void messages_signed_on(PurpleConnection *gc)
{
    g_return_if_fail(gc != nullptr);
    // Only scheduled here, never sent: the connection may drop again before
    // the requests fall due, and the service hears a person's pace.
    foreach_caller(
        [](gpointer data, gpointer account) {
            auto *caller = static_cast<Caller *>(data);
            if (purple_conversation_get_account(caller_conversation(caller)) != account)
                return;
            // A request still pending goes out on this connection and covers
            // this sign-on: one request per call and sign-on.
            if (has_pending_request(caller))
                return;
            // It asks only for what the outage may have lost: whether the
            // call waits stays as it was, so an answered call stays quiet.
            schedule(caller, send_more_unless_away);
        },
        purple_connection_get_account(gc));
}

void messages_buddy_signed_off(PurpleBuddy *buddy)
{
    g_return_if_fail(buddy != nullptr);
    Caller *caller =
        find_caller_named(purple_buddy_get_account(buddy), purple_buddy_get_name(buddy));
    // Whatever the service was sending (a replay under way) may be lost
    // while the caller is away: asked again when back.
    if (caller != nullptr)
        owe_request(caller);
}

void messages_buddy_signed_on(PurpleBuddy *buddy)
{
    g_return_if_fail(buddy != nullptr);
    Caller *caller =
        find_caller_named(purple_buddy_get_account(buddy), purple_buddy_get_name(buddy));
    // Once: the request it was owed.
    if (caller != nullptr && take_owed_request(caller))
        schedule_more(caller);
}
