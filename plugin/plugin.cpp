// SPDX-License-Identifier: GPL-2.0-or-later
#include "plugin/entry.h"
#include "plugin/wiring.h"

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
#include "settings/settings.h"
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

// The record's texts in the agent's language. The catalogue's strings live
// as long as the process; a text already translated is looked up in vain
// and stays as it is, so a second init changes nothing.
void translate_info(void)
{
    info.name = const_cast<char *>(_(info.name));
    info.summary = const_cast<char *>(_(info.summary));
    info.description = const_cast<char *>(_(info.description));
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
    add_settings();
    use_pidgin_settings_page();
}

PurplePluginPrefFrame *get_plugin_pref_frame(PurplePlugin *plugin)
{
    (void)plugin;
    PurplePluginPrefFrame *frame = purple_plugin_pref_frame_new();
    for (const Setting &setting : settings_rows()) {
        if (setting.label == nullptr)
            continue;
        PurplePluginPref *pref =
            purple_plugin_pref_new_with_name_and_label(setting.path, _(setting.label));
        if (setting.type == PURPLE_PREF_INT)
            purple_plugin_pref_set_bounds(pref, setting.min, setting.max);
        purple_plugin_pref_frame_add(frame, pref);
    }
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

// Each folder's start beside its stop: load runs the starts down the list,
// unload the stops up it, so the teardown is the start reversed. The host
// disconnects the signal handlers itself at unload; the records they built
// (closed conversations, closing connections) are the folders' own to let go.
struct Stage {
    void (*start)(PurplePlugin *plugin);
    void (*stop)(PurplePlugin *plugin);
};

const Stage stages[] = {
    {connect_host_signals,
     [](PurplePlugin *) {
         chatstate_stop();
         service_stop();
     }},
    {[](PurplePlugin *) { roster_start(); }, [](PurplePlugin *) { roster_stop(); }},
    {[](PurplePlugin *) { counter_start(); }, [](PurplePlugin *) { counter_stop(); }},
    {calls_start, calls_stop},
    {[](PurplePlugin *) { alerts_start(); }, [](PurplePlugin *) { alerts_stop(); }},
    {[](PurplePlugin *) { notify_start(); }, [](PurplePlugin *) { notify_stop(); }},
    {[](PurplePlugin *) { messages_start(); }, [](PurplePlugin *) { messages_stop(); }},
};

gboolean plugin_load(PurplePlugin *plugin)
{
    // A build serves one domain, fixed when it was built: say which.
    purple_debug_misc("vellomar", "serving %s\n", service_domain);
    keep_settings_in_bounds();
    switch_off_what_others_offer();

    for (const Stage &stage : stages)
        stage.start(plugin);
    return TRUE;
}

// Timers, records, widgets and the authorization operation are the folders'
// own to release.
gboolean plugin_unload(PurplePlugin *plugin)
{
    for (size_t i = G_N_ELEMENTS(stages); i > 0; --i)
        stages[i - 1].stop(plugin);
    return TRUE;
}

} // namespace

gboolean purple_init_plugin(PurplePlugin *plugin)
{
    plugin->info = &info;
    init_plugin(plugin);
    return purple_plugin_register(plugin);
}
