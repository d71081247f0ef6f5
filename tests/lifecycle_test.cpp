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

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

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

// GDK keeps a record (a region and a weak reference, about 190 bytes) of
// each area it paints until the X server's next Expose event, which drops
// every older one; with 64 records piled up it drops them itself. On the
// test display no window manager causes an Expose, so each cycle's redraw
// left one record more: the heap climbed by about 190 bytes a cycle and fell
// by 12 KiB every 64th, and a stretch of 40 cycles between two falls read as
// 7 to 14 KiB of growth from GDK alone. An Expose asked of the X server
// empties the records before each reading: of a window of one pixel in the
// screen's far corner, raised first, since the server exposes nothing of a
// window that another test's window covers on the shared display.
class ExposeProbe {
public:
    ExposeProbe()
    {
        GdkScreen *screen = gdk_screen_get_default();
        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_window_set_default_size(GTK_WINDOW(window_), 1, 1);
        gtk_window_move(GTK_WINDOW(window_), gdk_screen_get_width(screen) - 1,
                        gdk_screen_get_height(screen) - 1);
        gtk_widget_show(window_);
    }
    ~ExposeProbe() { gtk_widget_destroy(window_); }
    ExposeProbe(const ExposeProbe &) = delete;
    ExposeProbe &operator=(const ExposeProbe &) = delete;

    void expose()
    {
        GdkWindow *window = gtk_widget_get_window(window_);
        gdk_window_raise(window);
        XClearArea(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), 0, 0, 1, 1, True);
        gdk_display_sync(gdk_window_get_display(window));
        rig::process_gtk_events();
    }

private:
    GtkWidget *window_;
};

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
        EXPECT_EQ(calls_placed(closed), 1u);
        EXPECT_EQ(module_timers(), 1u) << "the call's \"/more\" went with it; the ring timer "
                                          "ends at its next tick";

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
        EXPECT_EQ(calls_placed(), 2u);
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
    heap.reserve(140);        // so that its own growth stays out of the readings
    ExposeProbe probe;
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
            probe.expose();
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
    // The host's and GTK's caches fill over the first few dozen cycles.
    // Anything the module kept from each cycle (a record with its transcript
    // is hundreds of bytes) would show as ten kilobytes or more in 40
    // cycles, and again in the next 40. With GDK's paint records emptied
    // (ExposeProbe) the heap still wavers in steps of a few hundred bytes:
    // by up to 4 KiB in a run alone and up to 8 KiB with 40 copies on one
    // display, while valgrind's count of the blocks held shows none more
    // from the 30th cycle to the 100th. A waver does not repeat, a leak
    // does: a stretch that grew past the bound is measured once more, 40
    // cycles on, before it counts.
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
