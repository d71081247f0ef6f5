// SPDX-License-Identifier: GPL-2.0-or-later
// The module as the host's plugin loader sees it: its record, its preferences
// and settings page, and load and unload, including what must not survive an
// unload.
#include "support/rig.h"
#include "support/pidgin_windows.h"

#include <cstdlib>
#include <cstring>

#include <pluginpref.h>
#include <prefs.h>
#include <version.h>
// Without guards of their own.
extern "C" {
#include <gtkplugin.h>
}

#include "plugin/entry.h"
#include "service/service.h"
#include "settings/settings.h"

namespace {

using rig::recorded;

class Plugin : public rig::Test {
protected:
    // A plugin of another maker, loaded under `name`.
    void load_plugin_named(const char *name)
    {
        PurplePlugin *other =
            rig::register_plugin(other_info_, PURPLE_PLUGIN_STANDARD, "core-other-plugin", name);
        // A failed ASSERT returns from this helper only; the test that called it carries on.
        ASSERT_NE(other, nullptr);
        ASSERT_TRUE(purple_plugin_load(other));
    }

    // A member and not a local, so that it outlives load_plugin_named: a PurplePlugin refers to
    // its info record by pointer for as long as it exists.
    PurplePluginInfo other_info_ = {};
};

// What the host's loader checks before it accepts the record (the magic,
// a major version equal to its own and a minor one no newer, the type, the
// id, a load and an unload) and what it shows under Tools -> Plugins.
void expect_accepted_by_the_loader(PurplePlugin *plugin)
{
    ASSERT_NE(plugin, nullptr);
    const PurplePluginInfo *info = plugin->info;
    EXPECT_EQ(info->magic, static_cast<unsigned>(PURPLE_PLUGIN_MAGIC));
    EXPECT_EQ(info->major_version, static_cast<unsigned>(PURPLE_MAJOR_VERSION));
    EXPECT_LE(info->minor_version, static_cast<unsigned>(PURPLE_MINOR_VERSION));
    EXPECT_EQ(info->type, PURPLE_PLUGIN_STANDARD);
    EXPECT_STREQ(info->id, "core-zennory-vellomar");
    EXPECT_EQ(purple_plugins_find_with_id("core-zennory-vellomar"), plugin);
    EXPECT_NE(info->load, nullptr);
    EXPECT_NE(info->unload, nullptr);
    for (const char *shown : {info->name, info->version, info->summary, info->description}) {
        ASSERT_NE(shown, nullptr);
        EXPECT_STRNE(shown, "");
    }
    EXPECT_EQ(plugin->error, nullptr) << plugin->error;
}

// In any client but Pidgin the module asks for no UI and offers its settings
// as a preference frame, which the client lays out itself.
TEST_F(Plugin, OtherClientsGetTheRecordWithAPreferenceFrame)
{
    PurplePlugin *plugin = probe_module();
    expect_accepted_by_the_loader(plugin);
    const PurplePluginInfo *info = plugin->info;
    EXPECT_EQ(info->ui_requirement, nullptr);
    EXPECT_EQ(info->ui_info, nullptr);
    ASSERT_NE(info->prefs_info, nullptr);
    EXPECT_NE(info->prefs_info->get_plugin_pref_frame, nullptr);
    load_module();
    EXPECT_TRUE(purple_plugin_is_loaded(plugin));
}

// Pidgin's program builds a settings page from a preference frame; this
// process stands in for it, as Pidgin's executable would export it.
extern "C" G_MODULE_EXPORT GtkWidget *pidgin_plugin_pref_create_frame(PurplePluginPrefFrame *)
{
    return nullptr; // never reached here: no test opens the page
}

// In Pidgin the module asks for Pidgin's UI and offers the page Pidgin
// builds, fitted to its dialog, in place of the bare frame.
class InPidgin : public Plugin {
protected:
    void SetUp() override
    {
        rig::core_ui = "gtk-gaim"; // PIDGIN_UI
        Plugin::SetUp();
    }
};

TEST_F(InPidgin, TheRecordAsksForPidginAndOffersPidginsPage)
{
    PurplePlugin *plugin = probe_module();
    expect_accepted_by_the_loader(plugin);
    const PurplePluginInfo *info = plugin->info;
    EXPECT_STREQ(info->ui_requirement, "gtk-gaim");
    ASSERT_NE(info->ui_info, nullptr);
    EXPECT_NE(static_cast<PidginPluginUiInfo *>(info->ui_info)->get_config_frame, nullptr);
    EXPECT_EQ(info->prefs_info, nullptr) << "Pidgin would warn of a frame beside the page";
    load_module();
    EXPECT_TRUE(purple_plugin_is_loaded(plugin));
}

TEST_F(Plugin, PreferencesStartWithTheirDefaults)
{
    counters_ = true; // the rig leaves char_count as the module set it
    ASSERT_NE(probe_module(), nullptr);
    EXPECT_EQ(purple_prefs_get_type(pref_root), PURPLE_PREF_NONE);
    EXPECT_EQ(purple_prefs_get_int(pref_ring_interval), 30);
    EXPECT_TRUE(purple_prefs_get_bool(pref_gone_notifications));
    EXPECT_TRUE(purple_prefs_get_bool(pref_char_count));
    EXPECT_TRUE(purple_prefs_get_bool(pref_flash_window));
    EXPECT_TRUE(purple_prefs_get_bool(pref_waiting_in_title));
    EXPECT_TRUE(purple_prefs_get_bool(pref_notify_calls));
    EXPECT_EQ(purple_prefs_get_int(pref_urgent_after), 120);
    EXPECT_FALSE(purple_prefs_get_bool(pref_ring_sound_left_off));
}

// The agents' prefs.xml hold the settings under these paths, written out
// here rather than through the module's names, so a renamed path fails:
// each keeps the value stored under it, of its type.
TEST_F(Plugin, StoredPreferencesKeepTheirValues)
{
    counters_ = true;
    const struct {
        const char *path;
        PurplePrefType type;
        int stored;
    } stored[] = {
        {"/plugins/core/vellomar/ring_interval", PURPLE_PREF_INT, 7},
        {"/plugins/core/vellomar/gone_notifications", PURPLE_PREF_BOOLEAN, FALSE},
        {"/plugins/core/vellomar/char_count", PURPLE_PREF_BOOLEAN, FALSE},
        {"/plugins/core/vellomar/flash_window", PURPLE_PREF_BOOLEAN, FALSE},
        {"/plugins/core/vellomar/waiting_in_title", PURPLE_PREF_BOOLEAN, FALSE},
        {"/plugins/core/vellomar/notify_calls", PURPLE_PREF_BOOLEAN, FALSE},
        {"/plugins/core/vellomar/urgent_after", PURPLE_PREF_INT, 45},
        {"/plugins/core/vellomar/ring_sound_left_off", PURPLE_PREF_BOOLEAN, TRUE},
    };
    purple_prefs_add_none("/plugins/core/vellomar");
    for (const auto &pref : stored) {
        if (pref.type == PURPLE_PREF_INT)
            purple_prefs_add_int(pref.path, pref.stored);
        else
            purple_prefs_add_bool(pref.path, pref.stored);
    }
    load_module();
    for (const auto &pref : stored) {
        ASSERT_EQ(purple_prefs_get_type(pref.path), pref.type) << pref.path;
        const int value = pref.type == PURPLE_PREF_INT ? purple_prefs_get_int(pref.path)
                                                       : purple_prefs_get_bool(pref.path);
        EXPECT_EQ(value, pref.stored) << pref.path;
    }
    // Nothing else is stored under the module's folder.
    GList *children = purple_prefs_get_children_names("/plugins/core/vellomar");
    EXPECT_EQ(g_list_length(children), G_N_ELEMENTS(stored));
    g_list_free_full(children, g_free);
}

// A ring interval stored outside the settings page's bounds (prefs.xml
// edited by hand) is taken at load as the page shows it, the nearest bound,
// and stored so: the call rings as often as the page says.
struct StoredValueCase { // a stored value and the value taken at load
    int stored, taken;
};

void PrintTo(const StoredValueCase &c, std::ostream *os) { *os << c.stored; }

std::string stored_value_name(const ::testing::TestParamInfo<StoredValueCase> &info)
{
    const long long stored = info.param.stored;
    return std::string(stored < 0 ? "Minus" : "") + std::to_string(std::llabs(stored));
}

class StoredInterval : public Plugin, public ::testing::WithParamInterface<StoredValueCase> {};

TEST_P(StoredInterval, IsTakenAtLoadAsTheSettingsPageShowsIt)
{
    const StoredValueCase &c = GetParam();
    purple_prefs_add_none(pref_root);
    purple_prefs_add_int(pref_ring_interval, c.stored);
    load_module();
    EXPECT_EQ(purple_prefs_get_int(pref_ring_interval), c.taken);

    receive(service_account_, rig::caller("c1"), "hi");
    if (c.taken == 0) {
        clock.advance_seconds(600);
        EXPECT_EQ(sounds(), 0u) << "0 switches the ring off";
        return;
    }
    EXPECT_EQ(sounds(), 1u) << "at once";
    clock.advance(1000 * static_cast<guint64>(c.taken) - 1);
    EXPECT_EQ(sounds(), 1u);
    clock.advance(1);
    EXPECT_EQ(sounds(), 2u) << "one interval as the page shows it";
    clock.advance(1000 * static_cast<guint64>(c.taken));
    EXPECT_EQ(sounds(), 3u);
    unload_module();
    EXPECT_EQ(purple_prefs_get_int(pref_ring_interval), c.taken) << "stored so";
}

INSTANTIATE_TEST_SUITE_P(Table, StoredInterval,
                         ::testing::Values(StoredValueCase{100000, 120}, StoredValueCase{121, 120},
                                           StoredValueCase{G_MAXINT, 120},
                                           StoredValueCase{120, 120}, StoredValueCase{30, 30},
                                           StoredValueCase{1, 1}, StoredValueCase{0, 0},
                                           StoredValueCase{-5, 0}, StoredValueCase{G_MININT, 0}),
                         stored_value_name);

// The urgent wait too is taken at load as its spin button shows it.
class StoredUrgentAfter : public Plugin, public ::testing::WithParamInterface<StoredValueCase> {};

TEST_P(StoredUrgentAfter, IsTakenAtLoadAsTheSettingsPageShowsIt)
{
    const StoredValueCase &c = GetParam();
    purple_prefs_add_none(pref_root);
    purple_prefs_add_int(pref_urgent_after, c.stored);
    load_module();
    EXPECT_EQ(purple_prefs_get_int(pref_urgent_after), c.taken);
    EXPECT_EQ(purple_prefs_get_int(pref_ring_interval), 30) << "the other bounded setting";
}

INSTANTIATE_TEST_SUITE_P(Table, StoredUrgentAfter,
                         ::testing::Values(StoredValueCase{G_MAXINT, 3600},
                                           StoredValueCase{3601, 3600}, StoredValueCase{3600, 3600},
                                           StoredValueCase{120, 120}, StoredValueCase{0, 0},
                                           StoredValueCase{-1, 0}, StoredValueCase{G_MININT, 0}),
                         stored_value_name);

TEST_F(Plugin, SettingsPageOffersItsSettingsInOrder)
{
    PurplePlugin *plugin = probe_module();
    ASSERT_NE(plugin, nullptr);
    PurplePluginPrefFrame *frame = plugin->info->prefs_info->get_plugin_pref_frame(plugin);
    ASSERT_NE(frame, nullptr);
    struct Expected {
        const char *name, *label;
        int min, max;
    } expected[] = {
        {pref_ring_interval, "Time in seconds between new message alerts.", 0, 120},
        {pref_gone_notifications, "Send Gone notifications.", 0, 0},
        {pref_char_count, "Display remaining character count from 140 characters in chat window.",
         0, 0},
        {pref_flash_window, "Flash the windows of waiting calls.", 0, 0},
        {pref_waiting_in_title, "Count waiting calls in window titles.", 0, 0},
        {pref_notify_calls, "Notify the desktop of waiting calls.", 0, 0},
        {pref_urgent_after, "Urgent after waiting (seconds, 0 never):", 0, 3600},
    };
    GList *prefs = purple_plugin_pref_frame_get_prefs(frame);
    ASSERT_EQ(g_list_length(prefs), G_N_ELEMENTS(expected));
    size_t i = 0;
    for (GList *node = prefs; node != nullptr; node = node->next, ++i) {
        auto *pref = static_cast<PurplePluginPref *>(node->data);
        EXPECT_STREQ(purple_plugin_pref_get_name(pref), expected[i].name);
        EXPECT_STREQ(purple_plugin_pref_get_label(pref), expected[i].label);
        if (expected[i].max == 0)
            continue; // a check box has no bounds
        int min = -1, max = -1;
        purple_plugin_pref_get_bounds(pref, &min, &max);
        EXPECT_EQ(min, expected[i].min) << expected[i].name;
        EXPECT_EQ(max, expected[i].max) << expected[i].name;
    }
    purple_plugin_pref_frame_destroy(frame);
}

// The name of the other plugin, and what the two preferences must read once the module has loaded
// beside it.
struct ConflictCase {
    const char *loaded;
    bool gone_after, char_count_after;
};

// googletest picks this up to describe a failing case. The quotes make the trailing space in one
// of the names visible.
void PrintTo(const ConflictCase &c, std::ostream *os) { *os << '"' << c.loaded << '"'; }

class Conflicts : public Plugin, public ::testing::WithParamInterface<ConflictCase> {};

// A plugin that already offers a feature switches ours off, for good: the
// store persists after the other plugin goes.
TEST_P(Conflicts, SwitchOffWhatAnotherPluginProvides)
{
    counters_ = true;
    const ConflictCase &c = GetParam();
    // Has to come before load_module, so that the other plugin is already in place when the module
    // starts.
    load_plugin_named(c.loaded);
    load_module();
    EXPECT_EQ(purple_prefs_get_bool(pref_gone_notifications), c.gone_after);
    EXPECT_EQ(purple_prefs_get_bool(pref_char_count), c.char_count_after);
    unload_module();
    // The same values again: unloading must not put a switched-off preference back to true.
    EXPECT_EQ(purple_prefs_get_bool(pref_gone_notifications), c.gone_after);
    EXPECT_EQ(purple_prefs_get_bool(pref_char_count), c.char_count_after);
}

// The name must match exactly. The first two cases each switch off one preference and leave the
// other alone; the last three differ by letter case, a trailing space or a missing word, and
// switch off nothing.
INSTANTIATE_TEST_SUITE_P(Table, Conflicts,
                         ::testing::Values(ConflictCase{"GONE Notifications", false, true},
                                           ConflictCase{"Conv. input chars count", true, false},
                                           ConflictCase{"gone notifications", true, true},
                                           ConflictCase{"GONE Notifications ", true, true},
                                           ConflictCase{"Conv. input chars", true, true}));

// The control for Conflicts: loading by itself leaves both preferences true, so a false there
// comes from the other plugin.
TEST_F(Plugin, WithoutLoadedPluginsNothingIsSwitchedOff)
{
    counters_ = true;
    load_module();
    EXPECT_TRUE(purple_prefs_get_bool(pref_gone_notifications));
    EXPECT_TRUE(purple_prefs_get_bool(pref_char_count));
}

// Which domain a build serves is fixed when it is built; the debug log says
// it each time the module is enabled, under "vellomar" at misc level.
TEST_F(Plugin, EachLoadNamesTheServedDomainInTheDebugLog)
{
    const std::string serving = "serving " + rig::domain + "\n";
    // Scans the whole record at each call, so the result accumulates: none after the probe, one
    // after the first load, two after the second.
    auto said = [&] {
        std::vector<PurpleDebugLevel> levels;
        for (const auto &line : recorded().debug)
            if (line.category == "vellomar" && line.text == serving)
                levels.push_back(line.level);
        return levels;
    };
    ASSERT_NE(probe_module(), nullptr);
    EXPECT_TRUE(said().empty()) << "probing alone says nothing";
    load_module();
    EXPECT_EQ(said(), std::vector<PurpleDebugLevel>{PURPLE_DEBUG_MISC});
    unload_module();
    load_module();
    EXPECT_EQ(said().size(), 2u);
}

TEST_F(Plugin, UnloadedModuleLetsServiceTrafficPass)
{
    load_module();
    unload_module();
    receive(service_account_, rig::caller("c1"), "<b>hi</b>");
    // Long enough for a "/more" request and two ticks of the default 30-second ring, had either
    // been left running.
    clock.advance_seconds(60);
    EXPECT_EQ(calls_placed(), 0u);
    EXPECT_EQ(sounds(), 0u);
    EXPECT_TRUE(recorded().sent.empty());
    EXPECT_EQ(written_texts(), std::vector<std::string>{"<b>hi</b>"});
}

// Nothing the module scheduled outlives it: the ring timer and pending
// "/more" requests end at unload, the calls are dropped, and the ringer is
// idle, so a later load starts clean.
TEST_F(Plugin, UnloadEndsRingingPendingRequestsAndCalls)
{
    load_module();
    receive(service_account_, rig::caller("c1"), "hi");
    receive(service_account_, rig::caller("c2"), "hi");
    ASSERT_EQ(sounds(), 1u);
    ASSERT_EQ(module_timers(), 3u) << "ring timer and two \"/more\" requests";

    unload_module();
    EXPECT_EQ(module_timers(), 0u);
    clock.advance_seconds(300);
    EXPECT_EQ(sounds(), 1u) << "no ring after unload";
    EXPECT_TRUE(recorded().sent.empty()) << "no \"/more\" after unload";

    // The calls went with the unload: the next load takes both open
    // conversations up as calls afresh, and they ring at once (a call kept
    // from before would be passed over, and nothing would ring).
    load_module();
    EXPECT_EQ(sounds(), 2u) << "the calls taken up again ring at once";
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), 3u) << "and every ring interval";
}

TEST_F(Plugin, ConversationsClosedWhileUnloadedAreNotReachedAfterReload)
{
    load_module();
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    unload_module();
    close(im(service_account_, c1)); // the module hears nothing of this
    load_module();
    clock.advance_seconds(120);
    EXPECT_TRUE(recorded().sent.empty());
    // The one sound is from the first "hi", before the unload; the reload adds none for the
    // forgotten call.
    EXPECT_EQ(sounds(), 1u);

    // The same caller again is a new call, and rings at once: the ringer was
    // left idle by the unload.
    receive(service_account_, c1, "hi again");
    EXPECT_EQ(sounds(), 2u);
    EXPECT_EQ(calls_placed(), 2u);
}

TEST_F(Plugin, ReloadWiresOneSetOfHandlers)
{
    load_module();
    unload_module();
    load_module();
    unload_module();
    load_module();
    receive(service_account_, rig::caller("c1"), "hi");
    // Enough for "/more" to go out but short of the first ring tick. Handlers left connected by
    // the two earlier loads would raise the counts below.
    clock.advance(1800);
    EXPECT_EQ(calls_placed(), 1u);
    EXPECT_EQ(sent_texts(), std::vector<std::string>{"/more"});
    EXPECT_EQ(sounds(), 1u);
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), 2u) << "one ring timer, one sound a tick";
}

// A signal name the host does not know is no error to it, only a debug line,
// and the handler would never run.
TEST_F(Plugin, EveryHandlerIsWiredToASignalTheHostHas)
{
    load_module();
    // The record is searched from its start, so a complaint made while any handler was being
    // connected fails the test.
    for (const auto &line : recorded().debug)
        EXPECT_NE(line.category, "signals") << line.text;
}

TEST_F(Plugin, ReloadAfterUnloadWhileRingingRingsAgain)
{
    load_module();
    receive(service_account_, rig::caller("c1"), "hi");
    // Unloads in the middle of a ring interval. A timer that survived would have 20 seconds left,
    // and its tick would fall inside the 30 seconds advanced below.
    clock.advance_seconds(10);
    unload_module();
    load_module();
    receive(service_account_, rig::caller("c2"), "hi");
    EXPECT_EQ(sounds(), 2u) << "the new call rings at once";
    clock.advance_seconds(30);
    // One sound for c1, one for c2 on arrival and one for the new timer's first tick.
    EXPECT_EQ(sounds(), 3u);
}

// Disabled and enabled again while calls are open: each service conversation
// is a call again, waiting unless the agent had the last word, and its
// window's lines are its transcript, so a replay after the reload shows
// nothing twice.
TEST_F(Plugin, AReloadKeepsOpenCallsAndTheirTranscripts)
{
    load_module();
    const std::string waiting = rig::caller("waiting"), replied = rig::caller("replied");
    const std::string handed = rig::caller("handed"), taken = rig::caller("taken");
    receive(service_account_, waiting, "hi");
    receive(service_account_, replied, "hi");
    receive(service_account_, handed, "hi");
    receive(service_account_, taken, "hi");
    clock.advance(1800);
    send(im(service_account_, replied), "Hello");
    send(im(service_account_, handed), "Hello");
    receive(service_account_, handed, "this is a transfer, please see: Sam");
    receive(service_account_, handed, "/from Sam one moment please");
    receive(service_account_, taken, "answered by Kim");
    receive(service_account_, waiting, "/identity Pat");
    receive(service_account_, waiting, "/from Pat my parcel is late");
    receive(service_account_, waiting, "/from Sam let me pass you on");
    clock.advance_seconds(60);

    unload_module();
    const size_t writes = recorded().writes.size(), rung = sounds();
    load_module();
    EXPECT_EQ(sounds(), rung + 1) << "the calls that wait ring again";
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), rung + 2);

    // The replay the next request brings shows nothing twice.
    for (const char *line :
         {"/from Pat hi", "/from Pat my parcel is late", "/from Sam let me pass you on"})
        receive(service_account_, waiting, line);
    for (const char *line :
         {"/from replied hi", "/from agent Hello", "/from Sam one moment please"})
        receive(service_account_, handed, line);
    EXPECT_EQ(recorded().writes.size(), writes);

    // Only those two waited: answered, they ring no more.
    send(im(service_account_, waiting), "Hello Pat");
    send(im(service_account_, handed), "Hello again");
    const size_t quiet = sounds();
    clock.advance_seconds(120);
    EXPECT_EQ(sounds(), quiet);
}

// A tab the agent closed and Pidgin keeps hidden is no call after a reload.
class PluginWindows : public rig::WindowTest {};

TEST_F(PluginWindows, AClosedConversationKeptHiddenIsNoCallAfterAReload)
{
    load_module();
    receive(service_account_, rig::caller("c1"), "hi");
    PurpleConversation *conv = im(service_account_, rig::caller("c1"));
    clock.advance(1800);
    hide(conv);
    rig::hide_conversation(conv);
    unload_module();
    load_module();
    clock.advance_seconds(120);
    EXPECT_EQ(sounds(), 1u) << "only the ring of its first message";
}

} // namespace
