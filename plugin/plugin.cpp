// SPDX-License-Identifier: GPL-2.0-or-later
#include "plugin/entry.h"
#include "plugin/wiring.h"

#include <cstring>

#include <core.h>
#include <debug.h>
#include <pluginpref.h>
#include <prefs.h>
#include <version.h>

#include "alerts/alerts.h"
#include "calls/calls.h"
#include "chatstate/chatstate.h"
#include "counter/counter.h"
#include "messages/messages.h"
#include "notify/notify.h"
#include "roster/roster.h"
#include "service/service.h"
#include "ui/ui.h"

#include "i18n/i18n.h"
#include "plugin/settings_page.h"

// Pidgin's program builds its settings pages with this; no other host has
// it. The plug-in loader binds every symbol the module uses when it opens
// the module, so a plain reference would keep the module out of every other
// host: weak, it is null there.
extern "C" GtkWidget *pidgin_plugin_pref_create_frame(PurplePluginPrefFrame *frame)
    __attribute__((weak));

namespace {

// The record below names these; they are defined further down.
PurplePluginPrefFrame *get_plugin_pref_frame(PurplePlugin *plugin);
GtkWidget *get_config_frame(PurplePlugin *plugin);
gboolean plugin_load(PurplePlugin *plugin);
gboolean plugin_unload(PurplePlugin *plugin);

PurplePluginUiInfo prefs_info = {
    get_plugin_pref_frame,
    0,       // page_num
    nullptr, // frame
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// In Pidgin, the same page built by Pidgin and fitted to its dialog.
PidginPluginUiInfo pidgin_prefs_info = {
    get_config_frame,
    0, // page_num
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
    // Looked up in the module's text domain at init (translate_info): Pidgin
    // would look them up in its own, which has none of them.
    // TRANSLATORS: the service's name; keep it as it is.
    const_cast<char *>(N_("Vellomar")),
    const_cast<char *>(VELLOMAR_VERSION),
    const_cast<char *>(N_("Enhanced feature support for Vellomar VR system.")),
    const_cast<char *>(N_("Repeats new chat alert noise until chat is answered, shows in-line "
                          "transcript on receipt of transfer, automatically approves individual "
                          "buddy subscription requests, provides option for 140 character "
                          "countdown, and provides option for XMPP gone notifications.")),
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
    PurplePluginPref *pref = purple_plugin_pref_new_with_name_and_label(path, label);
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

// The record's texts in the agent's language. The catalogue's strings live
// as long as the process; a text already translated is looked up in vain
// and stays as it is, so a second init changes nothing.
void translate_info(void)
{
    info.name = const_cast<char *>(_(info.name));
    info.summary = const_cast<char *>(_(info.summary));
    info.description = const_cast<char *>(_(info.description));
}

// The settings page offers the ring interval from 0 to 120 s.
constexpr int ring_interval_min = 0, ring_interval_max = 120;

// A stored ring interval outside the page's bounds (prefs.xml edited by
// hand, or by another program) is what the page shows of it, and is stored
// so: the nearest bound. What rings is then what the agent reads.
void keep_ring_interval_in_bounds(void)
{
    const int stored = purple_prefs_get_int(pref_ring_interval);
    const int shown = CLAMP(stored, ring_interval_min, ring_interval_max);
    if (shown != stored)
        purple_prefs_set_int(pref_ring_interval, shown);
}

// Pidgin shows a page from the preference frame at the width of its longest
// label, in a dialog that opens narrower: the English "Display remaining
// character count ..." was cut, and the spin buttons beside the labels.
// Given a page of its own, Pidgin shows that instead (and would warn of
// the frame left beside it); the page is Pidgin's own build of the same
// frame, its labels wrapping to the dialog's width. Other hosts keep the
// frame, and Pidgin too where it lacks the builder.
void use_pidgin_settings_page(void)
{
    if (pidgin_plugin_pref_create_frame == nullptr ||
        g_strcmp0(purple_core_get_ui(), PIDGIN_UI) != 0)
        return;
    info.ui_requirement = const_cast<char *>(PIDGIN_UI);
    info.ui_info = &pidgin_prefs_info;
    info.prefs_info = nullptr;
}

void init_plugin(PurplePlugin *plugin)
{
    bind_text_domain(plugin->path);
    translate_info();
    init_prefs();
    use_pidgin_settings_page();
}

PurplePluginPrefFrame *get_plugin_pref_frame(PurplePlugin *plugin)
{
    (void)plugin;
    PurplePluginPrefFrame *frame = purple_plugin_pref_frame_new();
    // Each label reads whole at the dialog's default size, in every language.
    add_pref(frame, pref_ring_interval, _("Time in seconds between new message alerts."),
             ring_interval_min, ring_interval_max);
    add_pref(frame, pref_gone_notifications, _("Send Gone notifications."));
    add_pref(frame, pref_char_count,
             _("Display remaining character count from 140 characters in chat window."));
    add_pref(frame, pref_flash_window, _("Flash the windows of waiting calls."));
    add_pref(frame, pref_waiting_in_title, _("Count waiting calls in window titles."));
    add_pref(frame, pref_notify_calls, _("Notify the desktop of waiting calls."));
    add_pref(frame, pref_urgent_after, _("Urgent after waiting (seconds, 0 never):"), 0, 3600);
    return frame;
}

void destroy_frame(gpointer frame)
{
    purple_plugin_pref_frame_destroy(static_cast<PurplePluginPrefFrame *>(frame));
}

GtkWidget *get_config_frame(PurplePlugin *plugin)
{
    PurplePluginPrefFrame *frame = get_plugin_pref_frame(plugin);
    GtkWidget *page = pidgin_plugin_pref_create_frame(frame);
    // The page's widgets hold the frame's preference names: the frame goes
    // with the page (Pidgin frees only a frame it built the page from).
    g_object_set_data_full(G_OBJECT(page), "vellomar-pref-frame", frame, destroy_frame);
    fit_labels_to_width(page);
    return page;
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

gboolean plugin_load(PurplePlugin *plugin)
{
    // A build serves one domain, fixed when it was built: say which.
    purple_debug_misc("vellomar", "serving %s\n", service_domain);
    keep_ring_interval_in_bounds();
    if (check_plugins("GONE Notifications"))
        purple_prefs_set_bool(pref_gone_notifications, FALSE);
    if (check_plugins("Conv. input chars count"))
        purple_prefs_set_bool(pref_char_count, FALSE);

    connect_host_signals(plugin);
    roster_start();
    counter_start();
    calls_start(plugin);
    alerts_start();
    notify_start();
    // After the alerts and notifications: the calls it resumes show as waiting.
    messages_start();
    return TRUE;
}

// The host disconnects the signal handlers; timers, records, widgets and
// the authorization operation are the folders' own to release.
gboolean plugin_unload(PurplePlugin *plugin)
{
    messages_stop();
    alerts_stop();
    notify_stop();
    calls_stop(plugin);
    counter_stop();
    roster_stop();
    chatstate_stop();
    service_stop();
    return TRUE;
}

} // namespace

gboolean purple_init_plugin(PurplePlugin *plugin)
{
    plugin->info = &info;
    init_plugin(plugin);
    return purple_plugin_register(plugin);
}
