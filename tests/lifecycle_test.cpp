// SPDX-License-Identifier: GPL-2.0-or-later
// The module loaded and unloaded a hundred times in one client, as an agent
// who switches it off and on over days would, each time with work under way:
// a call ringing, a "/more" request and a buddy removal pending, and counters
// on the open conversations. After each load exactly one set of handlers
// runs; after each unload the host's own authorization operation is back, no
// timer of the module is left to fire, no counter is left on a toolbar; and
// the heap does not grow from one cycle to the next.
#include "support/rig.h"
#include "support/pidgin_windows.h"

#include "counter/counter.h"

#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include <prefs.h>
#include <prpl.h>

// When the suite runs under AddressSanitizer, glibc's heap statistics see
// nothing: the sanitizer's own count is used then.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

size_t heap_in_use()
{
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

int counters_on(PurpleConversation *conv)
{
    auto *gtkconv = static_cast<PidginConversation *>(conv->ui_data);
    if (gtkconv == nullptr)
        return -1;
    int labels = 0;
    GList *children = gtk_container_get_children(GTK_CONTAINER(gtkconv->toolbar));
    for (GList *node = children; node != nullptr; node = node->next)
        labels += g_strcmp0(gtk_widget_get_name(GTK_WIDGET(node->data)), counter_label_name) == 0;
    g_list_free(children);
    return labels;
}

class Lifecycle : public rig::WindowTest {
protected:
    void SetUp() override
    {
        counters_ = true;
        rig::WindowTest::SetUp();
    }

    // Empties the recorders but the warnings, which teardown checks; the
    // vectors are replaced so their memory goes too.
    void forget_recorded()
    {
        auto &rec = rig::recorded();
        auto warnings = rec.warnings;
        rec = rig::Recorders{};
        rec.warnings = warnings;
    }

    void sign_off(const std::string &name)
    {
        purple_prpl_got_user_status(service_account_, name.c_str(), "available", nullptr);
        purple_prpl_got_user_status(service_account_, name.c_str(), "offline", nullptr);
    }

    // One cycle: load, put work under way, check, unload with it pending.
    void cycle(int n)
    {
        SCOPED_TRACE("cycle " + std::to_string(n));
        forget_recorded();
        const std::string ringing = rig::caller("ringing"), closed = rig::caller("closed");
        const std::string departed = rig::transient("departed");

        load_module();
        ASSERT_TRUE(purple_plugin_is_loaded(module()));

        // One set of handlers: one call placed for a new caller, one sound,
        // one counter on its conversation, one gone stanza when it closes.
        receive(service_account_, closed, "hi");
        PurpleConversation *closing = im(service_account_, closed);
        ASSERT_NE(closing, nullptr);
        EXPECT_EQ(counters_on(closing), 1);
        close(closing);
        EXPECT_EQ(rig::recorded().raw.size(), 1u) << "one gone stanza per closing";
        EXPECT_EQ(count_debug("vellomar", "place_call\n"), 1u);
        EXPECT_EQ(count_debug("vellomar", "delete_caller\n"), 1u);

        // Work under way at unload: a call that rings, with its "/more"
        // request sent and another pending; a departed caller's removal.
        receive(service_account_, ringing, "hello");
        PurpleConversation *conv = im(service_account_, ringing);
        ASSERT_NE(conv, nullptr);
        EXPECT_EQ(counters_on(conv), 1);
        clock.advance(1800);
        EXPECT_EQ(sent_texts(), std::vector<std::string>{"/more"});
        receive(service_account_, ringing, "this is a transfer, please see: x");
        purple_blist_add_buddy(purple_buddy_new(service_account_, departed.c_str(), nullptr),
                               nullptr, nullptr, nullptr);
        sign_off(departed);
        EXPECT_EQ(sounds(), 1u) << "the first call rings at once: the last unload left the "
                                   "ringer idle; the second finds the ring timer running";
        EXPECT_EQ(module_timers(), 3u) << "ring, \"/more\" and removal timers";

        unload_module();
        EXPECT_FALSE(purple_plugin_is_loaded(module()));
        PurpleAccountUiOps *ops = purple_accounts_get_ui_ops();
        ASSERT_NE(ops, nullptr);
        EXPECT_EQ(ops->request_authorize, rig::host_request_authorize);
        EXPECT_EQ(module_timers(), 0u) << "a timer would fire into the unloaded module";
        EXPECT_EQ(counters_on(conv), 0);
        EXPECT_EQ(g_object_get_data(G_OBJECT(PIDGIN_CONVERSATION(conv)->toolbar), counter_key),
                  nullptr);

        // While unloaded the module hears nothing: the call's conversation
        // goes, and time passes well beyond every pending delay.
        close(conv);
        const size_t sounds_before = sounds(), sent_before = rig::recorded().sent.size();
        clock.advance_seconds(120);
        EXPECT_EQ(sounds(), sounds_before);
        EXPECT_EQ(rig::recorded().sent.size(), sent_before);
        EXPECT_TRUE(rig::recorded().removed.empty()) << "no removal after unload";
        EXPECT_EQ(count_debug("vellomar", "place_call\n"), 2u);
        if (PurpleBuddy *buddy = purple_find_buddy(service_account_, departed.c_str()))
            purple_blist_remove_buddy(buddy);
    }
};

size_t median(std::vector<size_t> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

TEST_F(Lifecycle, AHundredLoadsAndUnloadsWithWorkPendingLeaveNothingBehind)
{
    std::vector<size_t> heap; // in use after each cycle
    auto run_cycles = [&](int until) {
        for (int n = static_cast<int>(heap.size()); n < until; ++n) {
            cycle(n);
            if (HasFatalFailure() || HasNonfatalFailure())
                return false; // one broken cycle says it all
            // Every reply and event the X server owes for this cycle is
            // read and handled before the heap is read: on a busy display
            // they would otherwise arrive, queued, in a later cycle.
            gdk_display_sync(gdk_display_get_default());
            rig::process_gtk_events();
            forget_recorded();
            malloc_trim(0);
            heap.push_back(heap_in_use());
        }
        return true;
    };
    // Growth between the medians of two stretches of 20 cycles, 40 apart.
    auto growth_from = [&](int start) {
        const size_t early = median({heap.begin() + start, heap.begin() + start + 20});
        const size_t late = median({heap.begin() + start + 40, heap.begin() + start + 60});
        return static_cast<long>(late) - static_cast<long>(early);
    };
    // The host's and GTK's caches fill over the first few dozen cycles and
    // the heap then wavers by a few kilobytes (the display is synced at each
    // cycle: on a busy machine its late replies wavered by tens). Anything the module kept from
    // each cycle (a record with its transcript is hundreds of bytes) would show as ten kilobytes or
    // more in 40 cycles, and again in the next 40: a stretch that grew past the bound is measured
    // once more before it counts.
    const long bound = 8 * 1024;
    if (!run_cycles(100))
        return;
    long growth = growth_from(40);
    if (growth >= bound) {
        if (!run_cycles(140))
            return;
        growth = std::min(growth, growth_from(80));
    }
    EXPECT_LT(growth, bound) << "the heap grew by " << growth << " bytes in 40 cycles, twice";
}

} // namespace
