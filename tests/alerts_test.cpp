// SPDX-License-Identifier: GPL-2.0-or-later
// What an agent sees of waiting calls, on real GTK+ 2 windows under the test
// display: the urgency hint read back from the X server's WM_HINTS as a
// window manager reads it, the titles as GTK holds them. Ring ticks come
// from the virtual clock; focus changes are delivered to GTK as the X server
// would deliver them, since test processes share one display.
#include "support/rig.h"
#include "support/pidgin_windows.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <plugin.h>
#include <prefs.h>
#include <signals.h>
#include <version.h>

#include "service/service.h"
#include "settings/settings.h"

namespace {

constexpr long x_urgency_hint = 1L << 8; // UrgencyHint in WM_HINTS' flags
// How long after a ring tick the hint is set again. The tests step the virtual clock by exactly
// this much, so it has to agree with the module's own delay.
const guint64 renew_ms = 500;

// WM_HINTS as the X server holds it; empty when the window has none.
std::vector<long> wm_hints(GtkWidget *window)
{
    GdkAtom atom = gdk_atom_intern("WM_HINTS", FALSE);
    GdkAtom type;
    gint format = 0, length = 0;
    guchar *data = nullptr;
    std::vector<long> hints;
    // Xlib hands out format 32 data as an array of C longs, whatever their size, so the byte
    // length is divided by sizeof(long). Any other format leaves the vector empty.
    if (gdk_property_get(gtk_widget_get_window(window), atom, atom, 0, 9, FALSE, &type, &format,
                         &length, &data) &&
        format == 32)
        hints.assign(reinterpret_cast<long *>(data),
                     reinterpret_cast<long *>(data) + length / sizeof(long));
    // `data` is still null when the property could not be read, which g_free() accepts.
    g_free(data);
    return hints;
}

// The urgency bit on the X server, which is what a window manager sees.
bool urgent_on_server(GtkWidget *window)
{
    std::vector<long> hints = wm_hints(window);
    // The flags are the first item of WM_HINTS, hence index 0. A window without the property
    // counts as not urgent.
    return !hints.empty() && (hints[0] & x_urgency_hint) != 0;
}

// What a window manager does once the agent has seen the flash: it clears
// the bit on the server. GTK's own record of the hint stays as it was.
void window_manager_clears(GtkWidget *window)
{
    std::vector<long> hints = wm_hints(window);
    // A failed ASSERT leaves this helper but not the test that called it; the checks after the
    // call still run.
    ASSERT_FALSE(hints.empty());
    // Just the one bit goes; the other flags and fields are written back as they were read.
    hints[0] &= ~x_urgency_hint;
    GdkAtom atom = gdk_atom_intern("WM_HINTS", FALSE);
    gdk_property_change(gtk_widget_get_window(window), atom, atom, 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar *>(hints.data()),
                        static_cast<gint>(hints.size()));
    // Waits until the X server has handled the change, so that the next read of the property sees
    // it.
    gdk_flush();
}

std::string title_of(GtkWidget *window)
{
    const char *title = gtk_window_get_title(GTK_WINDOW(window));
    // GTK returns null for a window that never had a title, and a std::string must not be built
    // from null.
    return title != nullptr ? title : "";
}

void retitle(GtkWidget *window, const std::string &title)
{
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
}

// A total to compare before load and after unload: a handler the module left on the window would
// raise it.
guint all_handlers(GtkWidget *window)
{
    return rig::count_handlers(window, "notify") + rig::count_handlers(window, "destroy");
}

// Pidgin's Message Notification plug-in as the module can see it: loaded
// under its id, with its urgency method switched on.
PurplePluginInfo notify_info = {};

void load_message_notification()
{
    notify_info.magic = PURPLE_PLUGIN_MAGIC;
    notify_info.major_version = PURPLE_MAJOR_VERSION;
    notify_info.minor_version = PURPLE_MINOR_VERSION;
    notify_info.type = PURPLE_PLUGIN_STANDARD;
    notify_info.priority = PURPLE_PRIORITY_DEFAULT;
    notify_info.id = const_cast<char *>("gtk-x11-notify");
    notify_info.name = const_cast<char *>("Message Notification");
    notify_info.version = const_cast<char *>("1");
    PurplePlugin *notify = purple_plugin_new(TRUE, nullptr);
    // The plug-in keeps a pointer to this record, so the record is a global that outlives the
    // function.
    notify->info = &notify_info;
    purple_plugin_register(notify);
    ASSERT_TRUE(purple_plugin_load(notify));
    // libpurple adds a preference only below a parent that exists, so the path is built from the
    // top down before the boolean.
    purple_prefs_add_none("/plugins/gtk");
    purple_prefs_add_none("/plugins/gtk/X11");
    purple_prefs_add_none("/plugins/gtk/X11/notify");
    purple_prefs_add_bool("/plugins/gtk/X11/notify/method_urgent", TRUE);
}

// Message Notification counting unread messages in `conv` and flashing its
// window, as it does for a message that arrives while the window is away.
void notify_unread(PurpleConversation *conv, int count)
{
    // The count is stored before the title and the hint change: GTK runs "notify" handlers during
    // those calls, and they must already find it.
    purple_conversation_set_data(conv, "notify-message-count", GINT_TO_POINTER(count));
    auto *gtkconv = static_cast<PidginConversation *>(conv->ui_data);
    GtkWidget *window = gtkconv->win->window;
    gtk_window_set_title(GTK_WINDOW(window),
                         ("[" + std::to_string(count) + "] " + title_of(window)).c_str());
    gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
}

class Alerts : public rig::WindowTest {
protected:
    void SetUp() override
    {
        rig::WindowTest::SetUp();
        if (window_ != nullptr)
            retitle(window_->window, "Conversations");
    }

    // A caller's first message: the call opens in the window conversations
    // open in now, and waits.
    PurpleConversation *call(const std::string &local)
    {
        // With no module timer running, this call is the one that starts the ringer, so its time
        // is the origin tick() counts from. A call that arrives while the ringer runs must leave
        // the origin alone.
        if (module_timers() == 0)
            ring_start_ = clock.now(); // the ringer starts with this call
        receive(service_account_, rig::caller(local), "hi");
        return im(service_account_, rig::caller(local));
    }
    void answered(const std::string &local)
    {
        receive(service_account_, rig::caller(local), "answered by Sam");
    }
    // Past the "/more" that follows a caller's first message.
    void settle() { clock.advance(1800); }
    // To the ring timer's next tick, exactly.
    void tick()
    {
        // The preference is in seconds, the clock in milliseconds. It must not be 0 here, as the
        // next line divides by it.
        const guint64 interval = 1000 * purple_prefs_get_int(pref_ring_interval);
        // Rounds up to the next whole interval since the ringer began. With a start at 1000, a
        // time of 2800 and an interval of 10000, 1800 / 10000 + 1 is 1, so the tick is at 11000.
        // Called exactly on a tick, it goes to the following one.
        const guint64 next = ring_start_ + ((clock.now() - ring_start_) / interval + 1) * interval;
        clock.advance(next - clock.now());
    }

    // Reads the hint from both sides and fails the test if they differ. After
    // window_manager_clears() they do differ, so tests look at urgent_on_server() there until the
    // module has written the hint again.
    bool flashing(GtkWidget *window)
    {
        const bool gtk = gtk_window_get_urgency_hint(GTK_WINDOW(window));
        const bool server = urgent_on_server(window);
        EXPECT_EQ(gtk, server) << "GTK and the X server disagree";
        return gtk && server;
    }

    guint64 ring_start_ = 0;
};

// Focus decides over the flash at each point where the module could set it: when a call arrives,
// when a tick renews the hint, and when the focus itself moves.
TEST_F(Alerts, AWaitingCallFlashesItsWindowUnlessTheWindowHasTheFocus)
{
    PidginWindow *focused = rig::new_pidgin_window();
    rig::give_focus(focused->window, true);
    ASSERT_TRUE(gtk_window_has_toplevel_focus(GTK_WINDOW(focused->window)));
    load_module();
    EXPECT_FALSE(flashing(window_->window)) << "no call yet";

    call("c1");
    EXPECT_TRUE(flashing(window_->window));
    // The second call goes into the focused window, so each window holds one waiting call and
    // focus is all that tells them apart.
    rig::open_conversations_in(focused);
    call("c2");
    EXPECT_FALSE(flashing(focused->window)) << "the agent looks at it already";
    settle();
    tick();
    clock.advance(renew_ms);
    EXPECT_TRUE(flashing(window_->window));
    EXPECT_FALSE(flashing(focused->window)) << "no renewal on a focused window";

    // No time passes between the focus change and the check, so the hint has to come from the
    // focus change and not from a tick.
    rig::give_focus(focused->window, false);
    EXPECT_TRUE(flashing(focused->window)) << "the agent looked away from a waiting call";
    rig::give_focus(window_->window, true);
    EXPECT_FALSE(flashing(window_->window)) << "the hint goes when the window gains the focus";
    // A full tick and renewal with the focus swapped: the renewal must go by the focus of now, not
    // by that of the call's arrival.
    tick();
    clock.advance(renew_ms);
    EXPECT_FALSE(flashing(window_->window));
    EXPECT_TRUE(flashing(focused->window));
}

TEST_F(Alerts, EveryTickClearsTheHintAndSetsItAgainHalfASecondLater)
{
    load_module();
    call("c1");
    settle();
    window_manager_clears(window_->window);
    EXPECT_FALSE(urgent_on_server(window_->window));
    EXPECT_TRUE(gtk_window_get_urgency_hint(GTK_WINDOW(window_->window)))
        << "GTK still holds the hint set: setting it again would change nothing";

    // Each round begins with the hint set in GTK but cleared on the server. The tick brings both
    // to cleared, and the renewal then sets both, which is a real change on the server.
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("tick " + std::to_string(n + 1));
        tick();
        EXPECT_FALSE(flashing(window_->window)) << "cleared at the tick";
        EXPECT_EQ(module_timers(), 2u) << "the ring timer and one renewal for all windows";
        // Stopping one millisecond short, at 499, and then adding the last one pins the renewal to
        // exactly 500 ms after the tick.
        clock.advance(renew_ms - 1);
        EXPECT_FALSE(flashing(window_->window));
        clock.advance(1);
        EXPECT_TRUE(flashing(window_->window)) << "a change the window manager sees";
        EXPECT_EQ(module_timers(), 1u) << "only the ring timer between ticks";
        // Puts the two sides apart again, so the next round starts from the same state as the
        // first.
        window_manager_clears(window_->window);
    }
}

struct EndCase {
    const char *name;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    // They cast `test` down to CallEnds, so the cases are for that fixture alone.
    void (*end)(Alerts *test, PurpleConversation *conv);
};

// GoogleTest finds this by the argument's type and prints the name instead of the bytes of the
// struct.
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class CallEnds : public Alerts, public ::testing::WithParamInterface<EndCase> {
public:
    // The lambdas in end_cases are outside the class and cannot reach protected helpers; these
    // public methods pass the calls on.
    void do_answer(const std::string &local) { answered(local); }
    void do_send(PurpleConversation *conv) { send(conv, "Hello, how can I help?"); }
    void do_close(PurpleConversation *conv) { close(conv); }
};

const EndCase end_cases[] = {
    {"ServiceSaysAnswered",
     [](Alerts *test, PurpleConversation *) { static_cast<CallEnds *>(test)->do_answer("c1"); }},
    {"AgentReplies",
     [](Alerts *test, PurpleConversation *conv) { static_cast<CallEnds *>(test)->do_send(conv); }},
    {"ConversationCloses",
     [](Alerts *test, PurpleConversation *conv) { static_cast<CallEnds *>(test)->do_close(conv); }},
};

TEST_P(CallEnds, TheWindowLosesItsHintAndMarkerAtOnceAndForGood)
{
    load_module();
    PurpleConversation *other = call("c0");
    PurpleConversation *conv = call("c1");
    ASSERT_NE(conv, nullptr);
    ASSERT_NE(other, nullptr);
    settle();
    // Leaves one answered and one waiting call in the same window, so the marker reads 1 and not
    // 2, and the case below ends the last waiting call.
    answered("c0"); // the window holds an answered call besides
    ASSERT_TRUE(flashing(window_->window));
    ASSERT_EQ(title_of(window_->window), "(1 waiting) Conversations");

    GetParam().end(this, conv);
    EXPECT_FALSE(flashing(window_->window));
    EXPECT_EQ(title_of(window_->window), "Conversations");
    // tick() moves the clock whether or not a ringer still runs, so a timer left behind by the
    // ended call would show here.
    tick();
    clock.advance(renew_ms);
    EXPECT_FALSE(flashing(window_->window)) << "a window whose calls are all answered or gone";
    EXPECT_EQ(title_of(window_->window), "Conversations");
}

// GoogleTest accepts just letters, digits and underscores in these names, which is why the cases
// are named without spaces.
INSTANTIATE_TEST_SUITE_P(Alerts, CallEnds, ::testing::ValuesIn(end_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Alerts, AHiddenConversationFlashesTheBuddyListUntilItIsShown)
{
    load_module();
    PidginBuddyList *blist = rig::new_pidgin_blist(); // after load: "gtkblist-created"
    PurpleConversation *conv = call("c1");
    settle();
    rig::hide_conversation(conv);
    // Hiding is followed by a whole tick and renewal before the checks, so they show where the
    // renewed hint goes once the call has no shown window.
    tick();
    clock.advance(renew_ms);
    EXPECT_TRUE(flashing(blist->window));
    EXPECT_FALSE(flashing(window_->window)) << "its window no longer holds the call";
    EXPECT_FALSE(flashing(rig::g_hidden_conversations->window)) << "never shown";
    EXPECT_EQ(title_of(blist->window), "(1 waiting) Buddy List");

    // From here on the clock stands still: the flash must move from the buddy list to the window
    // on the signal alone. The buddy list's count covers waiting calls wherever they are, so it
    // does not change.
    rig::show_conversation(conv, window_); // "conversation-displayed"
    EXPECT_TRUE(flashing(window_->window));
    EXPECT_FALSE(flashing(blist->window));
    EXPECT_EQ(title_of(blist->window), "(1 waiting) Buddy List") << "the count stays";

    answered("c1");
    EXPECT_FALSE(flashing(window_->window));
    EXPECT_EQ(title_of(blist->window), "Buddy List");
}

TEST_F(Alerts, ATabSwitchLooksAtTheWindowAgain)
{
    load_module();
    PurpleConversation *conv = call("c1");
    settle();
    // Another plug-in cleared the hint when the agent switched tabs.
    gtk_window_set_urgency_hint(GTK_WINDOW(window_->window), FALSE);
    // Emitted by hand, with no clock step after it: the hint can come back just through the
    // module's handler for this signal.
    purple_signal_emit(pidgin_conversations_get_handle(), "conversation-switched", conv);
    EXPECT_TRUE(flashing(window_->window));
}

// Another plug-in's handler of a tab switch or a window shown (Message
// Notification's clears the hint of the window the agent looks at) runs
// before the module's, whose look at the window is the last word.
class OthersFirst : public Alerts, public ::testing::WithParamInterface<const char *> {};

INSTANTIATE_TEST_SUITE_P(Signals, OthersFirst,
                         ::testing::Values("conversation-switched", "conversation-displayed"),
                         [](const auto &info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST_P(OthersFirst, TheModuleLooksAtTheWindowLast)
{
    static int other_plugin; // loaded before the module, as plug-ins load in their list's order
    auto clears_hint = +[](PidginConversation *gtkconv) {
        gtk_window_set_urgency_hint(GTK_WINDOW(gtkconv->win->window), FALSE);
    };
    auto clears_hint_of = +[](PurpleConversation *switched) {
        auto *gtkconv = static_cast<PidginConversation *>(switched->ui_data);
        gtk_window_set_urgency_hint(GTK_WINDOW(gtkconv->win->window), FALSE);
    };
    const bool switched = std::strcmp(GetParam(), "conversation-switched") == 0;
    purple_signal_connect(pidgin_conversations_get_handle(), GetParam(), &other_plugin,
                          switched ? PURPLE_CALLBACK(clears_hint_of) : PURPLE_CALLBACK(clears_hint),
                          nullptr);
    load_module();
    PurpleConversation *conv = call("c1");
    settle();
    ASSERT_TRUE(flashing(window_->window));
    if (switched)
        purple_signal_emit(pidgin_conversations_get_handle(), GetParam(), conv);
    else
        purple_signal_emit(pidgin_conversations_get_handle(), GetParam(), conv->ui_data);
    purple_signals_disconnect_by_handle(&other_plugin);
    EXPECT_TRUE(flashing(window_->window));
}

TEST_F(Alerts, WithoutARingIntervalTheFlashComesOnceAndIsNotRenewed)
{
    probe_module();
    // Set before load_module(), so the module already finds 0 when the call arrives.
    purple_prefs_set_int(pref_ring_interval, 0);
    load_module();
    call("c1");
    EXPECT_TRUE(flashing(window_->window)) << "when the call arrives";
    settle();
    window_manager_clears(window_->window);
    EXPECT_EQ(module_timers(), 0u) << "no timer runs";
    // tick() cannot be used with an interval of 0, so the clock moves by a plain five minutes
    // instead.
    clock.advance_seconds(300);
    EXPECT_FALSE(urgent_on_server(window_->window)) << "not renewed";
    EXPECT_EQ(title_of(window_->window), "(1 waiting) Conversations");
}

// A preference and what is left of a waiting call's two signs, the hint and the title marker, once
// it is switched off.
struct PrefCase {
    const char *pref;
    bool hint_stays, marker_stays;
};

void PrintTo(const PrefCase &c, std::ostream *os) { *os << c.pref; }

class AlertPrefs : public Alerts, public ::testing::WithParamInterface<PrefCase> {};

// Each preference takes away its own sign and leaves the other: without flash_window the marker
// stays, without waiting_in_title the hint does.
const PrefCase pref_cases[] = {
    {pref_flash_window, false, true},
    {pref_waiting_in_title, true, false},
};

TEST_P(AlertPrefs, SwitchedOffTheyGoAtOnceSwitchedOnTheyComeBack)
{
    const PrefCase c = GetParam();
    load_module();
    PidginBuddyList *blist = rig::new_pidgin_blist();
    call("c1");
    settle();

    // The checks follow without a clock step, so they pass only if the module reacts to the change
    // itself and not at its next tick.
    purple_prefs_set_bool(c.pref, FALSE);
    EXPECT_EQ(flashing(window_->window), c.hint_stays);
    EXPECT_EQ(title_of(window_->window),
              c.marker_stays ? "(1 waiting) Conversations" : "Conversations");
    EXPECT_EQ(title_of(blist->window), c.marker_stays ? "(1 waiting) Buddy List" : "Buddy List");
    tick();
    clock.advance(renew_ms);
    EXPECT_EQ(flashing(window_->window), c.hint_stays) << "a tick does not bring it back";
    // This call arrives while the preference is off. Where the marker stays it goes to 2 at once;
    // where it is off the title must remain bare.
    call("c2");
    EXPECT_EQ(title_of(window_->window),
              c.marker_stays ? "(2 waiting) Conversations" : "Conversations");

    // The titles come back with the present count of 2, not the 1 they showed when the preference
    // was switched off.
    purple_prefs_set_bool(c.pref, TRUE);
    EXPECT_TRUE(flashing(window_->window));
    EXPECT_EQ(title_of(window_->window), "(2 waiting) Conversations");
    EXPECT_EQ(title_of(blist->window), "(2 waiting) Buddy List");
}

INSTANTIATE_TEST_SUITE_P(Alerts, AlertPrefs, ::testing::ValuesIn(pref_cases), [](const auto &info) {
    std::string name = info.param.pref;
    // Takes what follows the last '/', as a test name may not contain one:
    // "/plugins/core/vellomar/flash_window" becomes "flash_window".
    return name.substr(name.rfind('/') + 1);
});

TEST_F(Alerts, TheCountLeadsEveryTitleThroughPidginsRewritesNeverTwice)
{
    // Made before load, so the module has to find a buddy list that is already there, without its
    // creation signal.
    PidginBuddyList *blist = rig::new_pidgin_blist(); // before load
    PidginWindow *second = rig::new_pidgin_window();
    retitle(second->window, "Others");
    load_module();
    EXPECT_EQ(title_of(blist->window), "Buddy List") << "nothing waits";

    PurpleConversation *conv = call("c1");
    settle();
    EXPECT_EQ(title_of(window_->window), "(1 waiting) Conversations");
    EXPECT_EQ(title_of(blist->window), "(1 waiting) Buddy List");
    EXPECT_EQ(title_of(second->window), "Others") << "it holds no waiting call";
    EXPECT_STREQ(purple_conversation_get_title(conv), rig::caller("c1").c_str())
        << "the conversation's own title stays the caller's";

    // Pidgin titles the window after the tab shown, and again as the
    // caller types; Message Notification puts its count in front.
    const struct {
        // What is written to the title and what must then be read back. A marker already in front
        // is not doubled, and one that "[2] " was put before moves back to the front: "[2] (1
        // waiting) Pat" becomes "(1 waiting) [2] Pat".
        const char *written, *shown;
    } rewrites[] = {
        {"Pat", "(1 waiting) Pat"},
        {"Pat is typing", "(1 waiting) Pat is typing"},
        {"(1 waiting) Pat", "(1 waiting) Pat"},
        {"[2] (1 waiting) Pat", "(1 waiting) [2] Pat"},
        {"Pat", "(1 waiting) Pat"},
    };
    for (const auto &rewrite : rewrites) {
        retitle(window_->window, rewrite.written);
        EXPECT_EQ(title_of(window_->window), rewrite.shown) << rewrite.written;
    }

    // The first window keeps the "Pat" of the last rewrite, and the new call goes to the other
    // one.
    rig::open_conversations_in(second);
    call("c2");
    settle();
    EXPECT_EQ(title_of(window_->window), "(2 waiting) Pat");
    // The number is the total over all windows: this one holds just one waiting call but shows 2,
    // because c1 still waits in the first.
    EXPECT_EQ(title_of(second->window), "(2 waiting) Others");
    EXPECT_EQ(title_of(blist->window), "(2 waiting) Buddy List");
    answered("c1");
    EXPECT_EQ(title_of(window_->window), "Pat") << "its call is answered";
    EXPECT_EQ(title_of(second->window), "(1 waiting) Others");
    EXPECT_EQ(title_of(blist->window), "(1 waiting) Buddy List");
    // c2 still waits elsewhere, yet a new title on a window without a waiting call must stay bare.
    retitle(window_->window, "Pat");
    EXPECT_EQ(title_of(window_->window), "Pat");

    // Unloaded while c2 still waits, so marker and hint have to be taken off by the unload and not
    // by the call's end.
    unload_module();
    EXPECT_EQ(title_of(second->window), "Others");
    EXPECT_EQ(title_of(blist->window), "Buddy List");
    EXPECT_FALSE(flashing(second->window));
}

// Message Notification's "insert string into title" as it does it: its
// string (the agent's choice, "(*)" unless changed) in front of whatever
// title the window has, for a message that arrives while the window is away.
void notify_string(PurpleConversation *conv, const std::string &string)
{
    GtkWidget *window = static_cast<PidginConversation *>(conv->ui_data)->win->window;
    retitle(window, string + title_of(window));
}

// Other plug-ins' text before or after a title that holds a waiting call's
// count: the count stays in front, once, and their text stays where they
// put it, whatever it says, through every change of the count.
struct TitleTextCase {
    const char *name, *before, *after;
};

void PrintTo(const TitleTextCase &c, std::ostream *os) { *os << c.name; }

class OtherPluginsText : public Alerts, public ::testing::WithParamInterface<TitleTextCase> {};

const TitleTextCase title_text_cases[] = {
    {"MessageNotificationsString", "(*)", ""},
    {"AStringOfTheAgents", "NEW: ", ""},
    {"ABracketedString", "[*] ", ""},
    {"AStringLikeTheCount", "(1 waiting) ", ""},
    {"TextAfter", "", " - unread"},
    {"TextAroundIt", "(*)", " *"},
};

TEST_P(OtherPluginsText, StaysBesideTheCountWhichLeadsOnce)
{
    const TitleTextCase &c = GetParam();
    const std::string before = c.before, after = c.after;
    GtkWidget *window = window_->window;
    load_message_notification();
    load_module();
    PurpleConversation *conv = call("c1");
    settle();
    ASSERT_EQ(title_of(window), "(1 waiting) Conversations");

    for (int message = 1; message <= 2; ++message) {
        SCOPED_TRACE("message " + std::to_string(message));
        retitle(window, before + title_of(window) + after);
        EXPECT_EQ(title_of(window), "(1 waiting) " + before + "Conversations" + after);
        // Cleared, the title is Pidgin's own again.
        retitle(window, "Conversations");
        EXPECT_EQ(title_of(window), "(1 waiting) Conversations");
    }
    notify_string(conv, before);
    retitle(window, title_of(window) + after);
    call("c2");
    EXPECT_EQ(title_of(window), "(2 waiting) " + before + "Conversations" + after);
    notify_unread(conv, 1);
    EXPECT_EQ(title_of(window), "(2 waiting) [1] " + before + "Conversations" + after);
    answered("c1");
    EXPECT_EQ(title_of(window), "(1 waiting) [1] " + before + "Conversations" + after);
    answered("c2");
    EXPECT_EQ(title_of(window), "[1] " + before + "Conversations" + after);
}

INSTANTIATE_TEST_SUITE_P(Alerts, OtherPluginsText, ::testing::ValuesIn(title_text_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Pidgin titles a window after the conversation it shows, written afresh
// whenever that conversation's title changes (before any plug-in hears of
// the change).
void pidgin_retitles_cb(PurpleConversation *conv, PurpleConvUpdateType type)
{
    auto *gtkconv = static_cast<PidginConversation *>(conv->ui_data);
    if (type == PURPLE_CONV_UPDATE_TITLE && gtkconv != nullptr)
        retitle(gtkconv->win->window, purple_conversation_get_title(conv));
}

// The caller's name arrives while Message Notification marks unread lines in
// the title: its marks stay around the new name, and the count in front,
// until Message Notification changes them itself (never twice).
struct RenamedCase {
    const char *name;
    int unread;         // Message Notification's "[N] ", 0 for none
    const char *string; // its "(*)", null for none
    const char *identity, *shown;
};

void PrintTo(const RenamedCase &c, std::ostream *os) { *os << c.name; }

class Renamed : public Alerts, public ::testing::WithParamInterface<RenamedCase> {};

TEST_P(Renamed, KeepsMessageNotificationsMarks)
{
    const RenamedCase &c = GetParam();
    int handle = 0;
    purple_signal_connect_priority(purple_conversations_get_handle(), "conversation-updated",
                                   &handle, PURPLE_CALLBACK(pidgin_retitles_cb), nullptr,
                                   PURPLE_SIGNAL_PRIORITY_HIGHEST);
    load_message_notification();
    load_module();
    PurpleConversation *conv = call("c1");
    settle();
    GtkWidget *window = window_->window;
    retitle(window, purple_conversation_get_title(conv));
    std::string marks;
    if (c.unread > 0) {
        notify_unread(conv, c.unread);
        marks = "[" + std::to_string(c.unread) + "] ";
    }
    if (c.string != nullptr) {
        notify_string(conv, c.string);
        marks = c.string + marks;
    }
    ASSERT_EQ(title_of(window), "(1 waiting) " + marks + rig::caller("c1"));

    receive(service_account_, rig::caller("c1"), std::string("/identity ") + c.identity);
    EXPECT_EQ(title_of(window), "(1 waiting) " + marks + c.shown);
    // Message Notification's next unread line: it titles the window anew
    // (the conversation's own title again), then puts its marks in front.
    purple_conversation_autoset_title(conv);
    EXPECT_EQ(title_of(window), std::string("(1 waiting) ") + c.shown);
    if (c.unread > 0)
        notify_unread(conv, c.unread + 1);
    if (c.string != nullptr)
        notify_string(conv, c.string);
    const std::string next = (c.string != nullptr ? c.string : "") +
                             (c.unread > 0 ? "[" + std::to_string(c.unread + 1) + "] " : "");
    EXPECT_EQ(title_of(window), "(1 waiting) " + next + c.shown);
    answered("c1");
    EXPECT_EQ(title_of(window), next + c.shown);
    purple_signals_disconnect_by_handle(&handle);
}

INSTANTIATE_TEST_SUITE_P(
    Alerts, Renamed,
    ::testing::Values(RenamedCase{"CountAndString", 1, "(*)", "Pat", "Pat"},
                      RenamedCase{"Count", 3, nullptr, "Pat Smith", "Pat Smith"},
                      RenamedCase{"String", 0, "(*)", "Pat", "Pat"},
                      RenamedCase{"RightToLeftName", 1, "(*)", "\u05d3\u05e0\u05d4",
                                  "\u2068\u05d3\u05e0\u05d4\u2069"}),
    [](const auto &info) { return std::string(info.param.name); });

// Without marks of Message Notification, the new name is the title as
// Pidgin writes it, the count in front; a tab that is not the one shown
// leaves the window's title alone.
TEST_F(Alerts, ANameArrivingTitlesTheWindowWithTheCountAlone)
{
    int handle = 0;
    purple_signal_connect_priority(purple_conversations_get_handle(), "conversation-updated",
                                   &handle, PURPLE_CALLBACK(pidgin_retitles_cb), nullptr,
                                   PURPLE_SIGNAL_PRIORITY_HIGHEST);
    load_module();
    PurpleConversation *conv = call("c1");
    settle();
    GtkWidget *window = window_->window;
    retitle(window, purple_conversation_get_title(conv));
    ASSERT_EQ(title_of(window), "(1 waiting) " + rig::caller("c1"));
    receive(service_account_, rig::caller("c1"), "/identity Pat");
    EXPECT_EQ(title_of(window), "(1 waiting) Pat");
    purple_signals_disconnect_by_handle(&handle);
}

// A title written afresh that only looks like the count (the caller's own
// name, say) is not read as one: the count goes in front of all of it.
TEST_F(Alerts, AFreshTitleThatLooksLikeTheCountKeepsItsText)
{
    load_module();
    call("c1");
    settle();
    for (const char *fresh : {"(1 waiting) Bob", "Ann (1 waiting) Bob", "(2 waiting) Bob"}) {
        SCOPED_TRACE(fresh);
        retitle(window_->window, fresh);
        EXPECT_EQ(title_of(window_->window), std::string("(1 waiting) ") + fresh);
    }
    answered("c1");
    EXPECT_EQ(title_of(window_->window), "(2 waiting) Bob");
}

TEST_F(Alerts, MessageNotificationsHintIsNeverClearedByTheModule)
{
    load_message_notification();
    load_module();
    PurpleConversation *conv = call("c1");
    settle();
    // The helper writes "[2] " in front of the marker, and the module moves the marker ahead of it
    // again, as the next check shows.
    notify_unread(conv, 2);
    EXPECT_EQ(title_of(window_->window), "(1 waiting) [2] Conversations");

    window_manager_clears(window_->window);
    // The check comes right at the tick, without the 500 ms. A window with just the module's hint
    // would be dark at this moment; one with unread messages must not be.
    tick();
    EXPECT_TRUE(flashing(window_->window))
        << "renewed where the window manager cleared it, and never cleared for it";
    clock.advance(renew_ms);
    answered("c1");
    EXPECT_TRUE(flashing(window_->window)) << "the unread messages still flash it";
    EXPECT_EQ(title_of(window_->window), "[2] Conversations");
    // The unread count is still on the conversation, so the unload too has to leave the hint set.
    unload_module();
    EXPECT_TRUE(flashing(window_->window));
}

TEST_F(Alerts, UnloadRestoresEveryWindowAndDisconnectsEverything)
{
    PidginBuddyList *blist = rig::new_pidgin_blist();
    // Counted before the first load; each cycle has to come back to these numbers.
    const guint window_handlers = all_handlers(window_->window);
    const guint blist_handlers = all_handlers(blist->window);

    // Twenty rounds against the same baseline: a handler or timer left behind in any one of them
    // fails that round's checks.
    for (int n = 0; n < 20; ++n) {
        SCOPED_TRACE("cycle " + std::to_string(n + 1));
        load_module();
        // A new caller for each cycle. The unload before left no module timer, so call() also
        // takes a new origin for tick().
        PurpleConversation *conv = call("c" + std::to_string(n));
        settle();
        tick(); // unloaded with the renewal pending
        EXPECT_EQ(module_timers(), 2u);
        EXPECT_EQ(title_of(window_->window), "(1 waiting) Conversations");
        unload_module();
        EXPECT_EQ(module_timers(), 0u);
        EXPECT_FALSE(flashing(window_->window));
        EXPECT_FALSE(flashing(blist->window));
        EXPECT_EQ(title_of(window_->window), "Conversations");
        EXPECT_EQ(title_of(blist->window), "Buddy List");
        EXPECT_EQ(all_handlers(window_->window), window_handlers);
        EXPECT_EQ(all_handlers(blist->window), blist_handlers);
        close(conv);
        // Well past the pending 500 ms renewal, so a timeout that survived the unload would have
        // fired by now.
        clock.advance_seconds(60);
        EXPECT_FALSE(flashing(window_->window)) << "nothing fires into the unloaded module";
    }
}

struct GoneCase {
    const char *name;
    bool window; // the window goes, else only the conversation
};

void PrintTo(const GoneCase &c, std::ostream *os) { *os << c.name; }

class GoneBeforeRenewal : public Alerts, public ::testing::WithParamInterface<GoneCase> {};

const GoneCase gone_cases[] = {{"Window", true}, {"Conversation", false}};

// Between the tick and the renewal a window or its call disappears. The pending renewal must
// neither reach for the destroyed window nor flash one that has no call left, and must still serve
// the other window.
TEST_P(GoneBeforeRenewal, TheRenewalFindsOnlyWhatIsLeft)
{
    PidginWindow *doomed = rig::new_pidgin_window();
    rig::open_conversations_in(doomed);
    load_module();
    PurpleConversation *conv = call("c1");
    // The second call goes to the window that survives, so the renewal still has something to do.
    rig::open_conversations_in(window_);
    call("c2");
    settle();
    tick();
    ASSERT_EQ(module_timers(), 2u) << "the renewal is pending";
    if (GetParam().window) {
        rig::destroy_pidgin_window(doomed);
    } else {
        close(conv);
        EXPECT_FALSE(flashing(doomed->window));
    }
    clock.advance(renew_ms);
    EXPECT_TRUE(flashing(window_->window));
    // In the window case `doomed` was destroyed above and must not be read any more.
    if (!GetParam().window) {
        EXPECT_FALSE(flashing(doomed->window));
    }
}

INSTANTIATE_TEST_SUITE_P(Alerts, GoneBeforeRenewal, ::testing::ValuesIn(gone_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
