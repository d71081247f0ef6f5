// SPDX-License-Identifier: GPL-2.0-or-later
#include "plugin/plugin.h"

#include <cstring>

#include <libintl.h>

#include <account.h>
#include <blist.h>
#include <connection.h>
#include <conversation.h>
#include <debug.h>
#include <prefs.h>
#include <signals.h>
#include <version.h>

#include "alerts/alerts.h"
#include "calls/calls.h"
#include "chatstate/chatstate.h"
#include "counter/counter.h"
#include "messages/messages.h"
#include "notify/notify.h"
#include "roster/roster.h"
#include "service/service.h"

extern "C" {
#include <gtkconv.h>
}

namespace {

// The record below names these; they are defined further down.
PurplePluginPrefFrame *get_plugin_pref_frame(PurplePlugin *plugin);
gboolean plugin_load(PurplePlugin *plugin);
gboolean plugin_unload(PurplePlugin *plugin);

struct signal_handler {
    const char *name;
    PurpleCallback func;
};

// Connects a table's handlers, in its order, to one signal source.
template <size_t N>
void connect_table(void *source, const signal_handler (&callbacks)[N], PurplePlugin *plugin,
                   int priority = PURPLE_SIGNAL_PRIORITY_DEFAULT)
{
    for (const auto &callback : callbacks)
        purple_signal_connect_priority(source, callback.name, plugin, callback.func, nullptr,
                                       priority);
}

PurplePluginUiInfo prefs_info = {
    get_plugin_pref_frame,
    0,       // page_num
    nullptr, // frame
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PurplePluginInfo info = {
    PURPLE_PLUGIN_MAGIC,
    PURPLE_MAJOR_VERSION,
    PURPLE_MINOR_VERSION,
    PURPLE_PLUGIN_STANDARD,
    nullptr, // ui_requirement
    0,       // flags
    nullptr, // dependencies
    PURPLE_PRIORITY_DEFAULT,
    const_cast<char *>("core-zennory-vellomar"),
    const_cast<char *>("Vellomar"),
    const_cast<char *>("0.1.8.2"),
    const_cast<char *>("Enhanced feature support for Vellomar VR system."),
    const_cast<char *>("Repeats new chat alert noise until chat is answered, shows in-line "
                       "transcript on receipt of transfer, automatically approves individual "
                       "buddy subscription requests, provides option for 140 character "
                       "countdown, and provides option for XMPP gone notifications."),
    const_cast<char *>("Zennory <support@zennory.example>"),
    const_cast<char *>("https://www.vellomar.example/"),
    plugin_load,
    plugin_unload,
    nullptr, // destroy
    nullptr, // ui_info
    nullptr, // extra_info
    &prefs_info,
    nullptr, // actions
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void add_pref(PurplePluginPrefFrame *frame, const char *path, const char *label, int min = 0,
              int max = 0)
{
    PurplePluginPref *pref =
        purple_plugin_pref_new_with_name_and_label(path, dgettext("pidgin", label));
    if (min != 0 || max != 0)
        purple_plugin_pref_set_bounds(pref, min, max);
    purple_plugin_pref_frame_add(frame, pref);
}

void init_prefs(void)
{
    // Adding keeps a value already stored: the defaults apply on first use only.
    purple_prefs_add_none(pref_root);
    purple_prefs_add_int(pref_ring_interval, 30);
    purple_prefs_add_bool(pref_gone_notifications, TRUE);
    purple_prefs_add_bool(pref_char_count, TRUE);
    purple_prefs_add_bool(pref_flash_window, TRUE);
    purple_prefs_add_bool(pref_waiting_in_title, TRUE);
    purple_prefs_add_bool(pref_notify_calls, TRUE);
    purple_prefs_add_int(pref_urgent_after, 120);
    purple_prefs_add_bool(pref_ring_sound_left_off, FALSE);
}

void init_plugin(PurplePlugin *plugin)
{
    (void)plugin;
    init_prefs();
}

PurplePluginPrefFrame *get_plugin_pref_frame(PurplePlugin *plugin)
{
    (void)plugin;
    PurplePluginPrefFrame *frame = purple_plugin_pref_frame_new();
    add_pref(frame, pref_ring_interval, "Time in seconds between new message alerts.", 0, 120);
    add_pref(frame, pref_gone_notifications, "Send Gone notifications.");
    add_pref(frame, pref_char_count,
             "Display remaining character count from 140 characters in chat window.");
    add_pref(frame, pref_flash_window, "Flash the windows of waiting calls.");
    add_pref(frame, pref_waiting_in_title, "Count waiting calls in window titles.");
    add_pref(frame, pref_notify_calls, "Notify the desktop of waiting calls.");
    add_pref(frame, pref_urgent_after, "Urgent after waiting (seconds, 0 never):", 0, 3600);
    return frame;
}

gboolean check_plugins(const char *name)
{
    if (name == nullptr)
        return FALSE;
    for (GList *node = purple_plugins_get_loaded(); node != nullptr; node = node->next) {
        auto *plugin = static_cast<PurplePlugin *>(node->data);
        if (plugin != nullptr && plugin->info != nullptr && plugin->info->name != nullptr &&
            std::strcmp(plugin->info->name, name) == 0)
            return TRUE;
    }
    return FALSE;
}

void connect_blist_callbacks(PurplePlugin *plugin)
{
    static const signal_handler callbacks[] = {
        {"buddy-signed-off", PURPLE_CALLBACK(buddy_signed_off_cb)},
        {"buddy-signed-on", PURPLE_CALLBACK(buddy_signed_on_cb)},
        {"buddy-removed", PURPLE_CALLBACK(buddy_removed_cb)},
    };
    connect_table(purple_blist_get_handle(), callbacks, plugin);
}

void connect_conv_callbacks(PurplePlugin *plugin)
{
    static const signal_handler callbacks[] = {
        {"deleting-conversation", PURPLE_CALLBACK(deleting_conversation_cb)},
        {"receiving-im-msg", PURPLE_CALLBACK(receiving_im_msg_cb)},
        {"sending-im-msg", PURPLE_CALLBACK(sending_im_msg_cb)},
        {"writing-im-msg", PURPLE_CALLBACK(writing_im_msg_cb)},
        // After the call is ended: the gone notice needs no call.
        {"deleting-conversation", PURPLE_CALLBACK(gone_notify)},
        // After the call is ended too: the caller's entry outlives no call.
        {"deleting-conversation", PURPLE_CALLBACK(roster_deleting_conversation_cb)},
        {"conversation-created", PURPLE_CALLBACK(conv_created_cb)},
        {"conversation-created", PURPLE_CALLBACK(call_conversation_created_cb)},
        {"conversation-updated", PURPLE_CALLBACK(conversation_updated_cb)},
        {"received-im-msg", PURPLE_CALLBACK(received_im_msg_cb)},
        {"sent-im-msg", PURPLE_CALLBACK(sent_im_msg_cb)},
    };
    connect_table(purple_conversations_get_handle(), callbacks, plugin);
}

// Pidgin's own conversation signals: closing a tab while Pidgin keeps the
// conversation is closing it, as deleting is.
void connect_pidgin_conv_callbacks(PurplePlugin *plugin)
{
    static const signal_handler callbacks[] = {
        {"conversation-hiding", PURPLE_CALLBACK(conversation_hiding_cb)},
        // After the calls are ended, as on deletion.
        {"conversation-hiding", PURPLE_CALLBACK(gone_notify_hidden)},
        // A conversation Pidgin created hidden has a window from now on.
        {"conversation-displayed", PURPLE_CALLBACK(counter_conversation_displayed_cb)},
    };
    connect_table(pidgin_conversations_get_handle(), callbacks, plugin);
}

void connect_account_callbacks(PurplePlugin *plugin)
{
    static const signal_handler callbacks[] = {
        {"account-removed", PURPLE_CALLBACK(account_removed_cb)},
    };
    connect_table(purple_accounts_get_handle(), callbacks, plugin);
}

void connect_connection_callbacks(PurplePlugin *plugin)
{
    static const signal_handler callbacks[] = {
        // Before anything that writes: a closing connection reaches no one.
        {"connection-error", PURPLE_CALLBACK(connection_error_cb)},
        {"signing-off", PURPLE_CALLBACK(signing_off_cb)},
        {"signed-off", PURPLE_CALLBACK(signed_off_cb)},
        {"signed-on", PURPLE_CALLBACK(signed_on_cb)},
        {"signed-on", PURPLE_CALLBACK(roster_signed_on_cb)},
        {"signed-on", PURPLE_CALLBACK(notify_signed_on_cb)},
    };
    connect_table(purple_connections_get_handle(), callbacks, plugin);
}

// After every other handler (Message Notification's too), so a window's
// hint and title are looked at once the others have changed them.
void connect_alert_callbacks(PurplePlugin *plugin)
{
    static const signal_handler callbacks[] = {
        {"conversation-switched", PURPLE_CALLBACK(conversation_switched_cb)},
        {"conversation-displayed", PURPLE_CALLBACK(conversation_displayed_cb)},
    };
    connect_table(pidgin_conversations_get_handle(), callbacks, plugin,
                  PURPLE_SIGNAL_PRIORITY_HIGHEST);
    purple_signal_connect(pidgin_blist_get_handle(), "gtkblist-created", plugin,
                          PURPLE_CALLBACK(gtkblist_created_cb), nullptr);
    purple_prefs_connect_callback(plugin, pref_flash_window, alert_pref_changed_cb, nullptr);
    purple_prefs_connect_callback(plugin, pref_waiting_in_title, alert_pref_changed_cb, nullptr);
}

void connect_notify_callbacks(PurplePlugin *plugin)
{
    purple_prefs_connect_callback(plugin, pref_notify_calls, notify_pref_changed_cb, nullptr);
    purple_prefs_connect_callback(plugin, pref_urgent_after, notify_pref_changed_cb, nullptr);
}

void connect_callbacks(PurplePlugin *plugin)
{
    connect_blist_callbacks(plugin);
    connect_conv_callbacks(plugin);
    connect_pidgin_conv_callbacks(plugin);
    connect_account_callbacks(plugin);
    connect_connection_callbacks(plugin);
    connect_alert_callbacks(plugin);
    connect_notify_callbacks(plugin);
}

gboolean plugin_load(PurplePlugin *plugin)
{
    // A build serves one domain, fixed when it was built: say which.
    purple_debug_misc("vellomar", "serving %s\n", service_domain);
    if (check_plugins("GONE Notifications"))
        purple_prefs_set_bool(pref_gone_notifications, FALSE);
    if (check_plugins("Conv. input chars count"))
        purple_prefs_set_bool(pref_char_count, FALSE);

    init_groups();
    if (purple_prefs_get_bool(pref_char_count))
        attach_to_all_windows();
    connect_callbacks(plugin);
    install_always_authorize();
    offer_ring_sound(plugin);
    start_alerts();
    start_notify();
    return TRUE;
}

gboolean plugin_unload(PurplePlugin *plugin)
{
    withdraw_ring_sound_offer(plugin);
    stop_alerts();
    stop_notify();

    // Counters attached before char_count was switched off go too: detaching
    // a conversation without one is harmless.
    detach_from_all_windows();
    restore_request_authorize();

    // The host disconnects the signal handlers; timers and records are ours.
    end_all_calls();
    end_pending_removals();
    forget_received_plain();
    forget_awaited_call();
    forget_closed_conversations();
    forget_closing_connections();
    return TRUE;
}

} // namespace

gboolean purple_init_plugin(PurplePlugin *plugin)
{
    plugin->info = &info;
    init_plugin(plugin);
    return purple_plugin_register(plugin);
}
