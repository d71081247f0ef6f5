// SPDX-License-Identifier: GPL-2.0-or-later
// The offer of the ring's sound: in a profile where Pidgin's "Message
// received begins conversation" is off, as a stock Pidgin has it, loading
// the module asks once whether to switch it on; "Leave Off" is remembered, a
// question left open goes with the module, and a client without Pidgin's
// preference is asked nothing.
#include "support/rig.h"

#include <algorithm>

#include <pluginpref.h>
#include <prefs.h>

#include "service/service.h"
#include "settings/settings.h"

namespace {

using rig::recorded;

const char first_im_recv[] = "/pidgin/sound/enabled/first_im_recv";

class RingOffer : public rig::Test {
protected:
    // Pidgin's sound preferences as Pidgin registers them at start; a stock
    // profile has the event off.
    void pidgin_sounds(gboolean first_im_recv_on)
    {
        purple_prefs_add_none("/pidgin");
        purple_prefs_add_none("/pidgin/sound");
        purple_prefs_add_none("/pidgin/sound/enabled");
        purple_prefs_add_bool(first_im_recv, first_im_recv_on);
    }

    size_t asked() const { return recorded().requests.size(); }
    bool open(size_t request) const { return !recorded().requests.at(request).closed; }
    bool sound_on() const { return purple_prefs_get_bool(first_im_recv); }
    bool left_off() const { return purple_prefs_get_bool(pref_ring_sound_left_off); }
    size_t debug_errors() const
    {
        return static_cast<size_t>(
            std::count_if(recorded().debug.begin(), recorded().debug.end(),
                          [](const rig::DebugLine &l) { return l.level >= PURPLE_DEBUG_ERROR; }));
    }
};

TEST_F(RingOffer, StockProfileIsAskedOnceWithTwoChoices)
{
    pidgin_sounds(FALSE);
    load_module();
    ASSERT_EQ(asked(), 1u);
    const rig::Request &request = recorded().requests[0];
    EXPECT_EQ(request.labels, (std::vector<std::string>{"_Switch On", "_Leave Off"}));
    EXPECT_EQ(request.default_action, 0) << "Switch On";
    EXPECT_NE(request.title, "");
    const std::string text = request.primary + " " + request.secondary;
    EXPECT_NE(text.find("\"Message received begins conversation\""), std::string::npos) << text;
    EXPECT_NE(text.find("Calls ring with"), std::string::npos) << text;
    EXPECT_NE(text.find("Sounds"), std::string::npos) << "where to change it later: " << text;
    EXPECT_TRUE(open(0));
    EXPECT_FALSE(sound_on()) << "asking changes nothing";
    EXPECT_EQ(count_debug("vellomar", "ring sound is off: offering to switch it on\n"), 1u);
}

TEST_F(RingOffer, SwitchOnTicksPidginsSoundAndIsNotAskedAgain)
{
    pidgin_sounds(FALSE);
    load_module();
    answer(0, 0);
    EXPECT_TRUE(sound_on());
    EXPECT_FALSE(left_off());
    EXPECT_FALSE(open(0));
    EXPECT_EQ(count_debug("vellomar", "ring sound switched on\n"), 1u);

    unload_module();
    load_module();
    EXPECT_EQ(asked(), 1u) << "the sound is on now";
}

TEST_F(RingOffer, LeaveOffChangesNothingInPidginAndIsRemembered)
{
    pidgin_sounds(FALSE);
    load_module();
    answer(0, 1);
    EXPECT_FALSE(sound_on());
    EXPECT_TRUE(left_off());
    EXPECT_EQ(count_debug("vellomar", "ring sound left off\n"), 1u);

    for (int i = 0; i < 2; ++i) {
        unload_module();
        load_module();
    }
    EXPECT_EQ(asked(), 1u) << "later loads ask nothing";
    EXPECT_FALSE(sound_on());
}

// A question still open at unload is closed by the module itself, before the
// rest of its unload (here: ending a call) and before the host's own clean-up,
// so its answer can never reach the unloaded module (the rig refuses to answer
// a closed dialog). The next load asks again, and that answer counts.
TEST_F(RingOffer, UnloadClosesAnOpenQuestionAndTheNextLoadAsksAgain)
{
    pidgin_sounds(FALSE);
    load_module();
    receive(service_account_, rig::caller("c1"), "hi");
    ASSERT_TRUE(open(0));
    unload_module();
    EXPECT_FALSE(open(0));
    ASSERT_EQ(recorded().closed_requests.size(), 1u);
    EXPECT_EQ(recorded().closed_requests[0].ui_handle, recorded().requests[0].ui_handle);
    // Ending the call cancels its timers (the ring and its "/more"): they
    // were still pending when the question closed.
    EXPECT_EQ(recorded().closed_requests[0].module_timers, 2u)
        << "closed before the module ended its calls";
    EXPECT_FALSE(sound_on());
    EXPECT_FALSE(left_off());

    load_module();
    ASSERT_EQ(asked(), 2u);
    EXPECT_TRUE(open(1));
    answer(1, 0);
    EXPECT_TRUE(sound_on());
}

TEST_F(RingOffer, SoundAlreadyOnIsNotAskedAbout)
{
    pidgin_sounds(TRUE);
    load_module();
    EXPECT_EQ(asked(), 0u);
    EXPECT_TRUE(sound_on());
}

// Another libpurple client has no Pidgin sound settings (or something else
// under that name): nothing is asked, nothing created, nothing complained of.
// The rig fails a test on any GLib warning.
TEST_F(RingOffer, ClientWithoutPidginsPreferenceIsAskedNothing)
{
    load_module();
    unload_module();
    load_module();
    EXPECT_EQ(asked(), 0u);
    EXPECT_FALSE(purple_prefs_exists(first_im_recv));
    EXPECT_FALSE(purple_prefs_exists("/pidgin"));
    EXPECT_EQ(debug_errors(), 0u);
}

TEST_F(RingOffer, PreferenceOfAnotherTypeIsNotPidginsSwitch)
{
    purple_prefs_add_none("/pidgin");
    purple_prefs_add_none("/pidgin/sound");
    purple_prefs_add_none("/pidgin/sound/enabled");
    purple_prefs_add_string(first_im_recv, "");
    load_module();
    EXPECT_EQ(asked(), 0u);
    EXPECT_EQ(purple_prefs_get_type(first_im_recv), PURPLE_PREF_STRING);
    EXPECT_EQ(debug_errors(), 0u);
}

TEST_F(RingOffer, RememberedAnswerStartsUnsetAndIsNoSetting)
{
    PurplePlugin *plugin = probe_module();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(purple_prefs_get_type(pref_ring_sound_left_off), PURPLE_PREF_BOOLEAN);
    EXPECT_FALSE(left_off());
    PurplePluginPrefFrame *frame = plugin->info->prefs_info->get_plugin_pref_frame(plugin);
    for (GList *node = purple_plugin_pref_frame_get_prefs(frame); node != nullptr;
         node = node->next)
        EXPECT_STRNE(purple_plugin_pref_get_name(static_cast<PurplePluginPref *>(node->data)),
                     pref_ring_sound_left_off);
    purple_plugin_pref_frame_destroy(frame);
}

} // namespace
