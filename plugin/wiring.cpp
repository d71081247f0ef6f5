// SPDX-License-Identifier: GPL-2.0-or-later
// Every host signal the module hears. A signal only one folder hears is
// connected to that folder's step itself; one that several hear has a
// handler here that calls each folder's step. No step relies on another
// having run before it (each looks at its own records, and whatever it
// sends it schedules): the order within a handler is not significant. The
// one order that matters is between plug-ins: the alerts' look at a window
// comes after every other plug-in's handler (after_others below).
#include "plugin/wiring.h"

#include <blist.h>
#include <connection.h>
#include <conversation.h>
#include <prefs.h>
#include <signals.h>

#include "alerts/alerts.h"
#include "calls/calls.h"
#include "chatstate/chatstate.h"
#include "counter/counter.h"
#include "messages/messages.h"
#include "notify/notify.h"
#include "roster/roster.h"
#include "service/service.h"
#include "settings/settings.h"
#include "ui/ui.h"

namespace {

// ---- The buddy list ---------------------------------------------------------

void buddy_signed_off_cb(PurpleBuddy *buddy)
{
    roster_buddy_signed_off(buddy);
    messages_buddy_signed_off(buddy); // a request is owed when back
}

void buddy_signed_on_cb(PurpleBuddy *buddy)
{
    roster_buddy_signed_on(buddy);   // back, so not gone: the call waits again
    messages_buddy_signed_on(buddy); // the request it was owed
}

// ---- Conversations ----------------------------------------------------------

void deleting_conversation_cb(PurpleConversation *conv)
{
    end_call_of(conv);
    gone_notify(conv);
    roster_conversation_deleting(conv); // the caller's entry outlives no call
}

void conversation_created_cb(PurpleConversation *conv)
{
    counter_conversation_created(conv);
    messages_conversation_created(conv);
}

// The one wrapper for a signal one folder hears: the conversation is the
// signal's fourth argument, and the folder's step takes it alone.
void received_im_msg_cb(PurpleAccount *, char *, char *, PurpleConversation *conv,
                        PurpleMessageFlags)
{
    chatstate_received_im(conv);
}

// ---- Pidgin's conversation windows -----------------------------------------

// The agent closed a tab and Pidgin keeps its conversations a while: closing
// is closing, as deleting is.
void conversation_hiding_cb(PidginConversation *gtkconv)
{
    for (GList *node = gtkconv->convs; node != nullptr; node = node->next) {
        auto *conv = static_cast<PurpleConversation *>(node->data);
        end_call_of(conv);
        gone_notify_closed(conv);
    }
}

void conversation_displayed_cb(PidginConversation *gtkconv)
{
    counter_conversation_displayed(gtkconv);
    alerts_conversation_displayed(gtkconv);
}

// ---- Accounts and their connections -------------------------------------------

void signed_on_cb(PurpleConnection *gc)
{
    messages_signed_on(gc);
    roster_signed_on(gc);
    notify_signed_on(gc);
}

struct SignalHandler {
    void *(*source)(void);
    const char *name;
    PurpleCallback func;
    int priority;
};

void *pidgin_conversations() { return pidgin_conversations_get_handle(); }
void *pidgin_blist() { return pidgin_blist_get_handle(); }

// The alerts look at a window's hint and title once every other plug-in's
// handler (Message Notification's too) has changed them: their signals come
// last, whichever plug-in loaded first.
constexpr int after_others = PURPLE_SIGNAL_PRIORITY_HIGHEST;
constexpr int in_turn = PURPLE_SIGNAL_PRIORITY_DEFAULT;

const SignalHandler host_signals[] = {
    {purple_blist_get_handle, "buddy-signed-off", PURPLE_CALLBACK(buddy_signed_off_cb), in_turn},
    {purple_blist_get_handle, "buddy-signed-on", PURPLE_CALLBACK(buddy_signed_on_cb), in_turn},
    {purple_blist_get_handle, "buddy-removed", PURPLE_CALLBACK(roster_buddy_removed), in_turn},
    {purple_conversations_get_handle, "deleting-conversation",
     PURPLE_CALLBACK(deleting_conversation_cb), in_turn},
    {purple_conversations_get_handle, "receiving-im-msg", PURPLE_CALLBACK(receiving_im_msg_cb),
     in_turn},
    {purple_conversations_get_handle, "sending-im-msg", PURPLE_CALLBACK(sending_im_msg_cb),
     in_turn},
    {purple_conversations_get_handle, "writing-im-msg", PURPLE_CALLBACK(writing_im_msg_cb),
     in_turn},
    {purple_conversations_get_handle, "conversation-created",
     PURPLE_CALLBACK(conversation_created_cb), in_turn},
    {purple_conversations_get_handle, "conversation-updated",
     PURPLE_CALLBACK(messages_conversation_updated), in_turn},
    {purple_conversations_get_handle, "received-im-msg", PURPLE_CALLBACK(received_im_msg_cb),
     in_turn},
    {purple_conversations_get_handle, "sent-im-msg", PURPLE_CALLBACK(chatstate_sent_im), in_turn},
    {pidgin_conversations, "conversation-hiding", PURPLE_CALLBACK(conversation_hiding_cb), in_turn},
    {pidgin_conversations, "conversation-displayed", PURPLE_CALLBACK(conversation_displayed_cb),
     after_others},
    {pidgin_conversations, "conversation-switched", PURPLE_CALLBACK(alerts_conversation_switched),
     after_others},
    {pidgin_blist, "gtkblist-created", PURPLE_CALLBACK(alerts_blist_created), in_turn},
    {purple_accounts_get_handle, "account-removed", PURPLE_CALLBACK(roster_account_removed),
     in_turn},
    {purple_connections_get_handle, "connection-error", PURPLE_CALLBACK(service_connection_error),
     in_turn},
    {purple_connections_get_handle, "signing-off", PURPLE_CALLBACK(service_signing_off), in_turn},
    {purple_connections_get_handle, "signed-off", PURPLE_CALLBACK(service_signed_off), in_turn},
    {purple_connections_get_handle, "signed-on", PURPLE_CALLBACK(signed_on_cb), in_turn},
};

// The handler of the folder each setting's row names.
PurplePrefCallback handler_of(SettingListener listener)
{
    switch (listener) {
    case SettingListener::alerts: return alerts_pref_changed_cb;
    case SettingListener::notify: return notify_pref_changed_cb;
    case SettingListener::none: break;
    }
    return nullptr;
}

} // namespace

void connect_host_signals(PurplePlugin *plugin)
{
    for (const auto &handler : host_signals)
        purple_signal_connect_priority(handler.source(), handler.name, plugin, handler.func,
                                       nullptr, handler.priority);
    for (const Setting &setting : settings_rows())
        if (PurplePrefCallback handler = handler_of(setting.listener))
            purple_prefs_connect_callback(plugin, setting.path, handler, nullptr);
}
