// SPDX-License-Identifier: GPL-2.0-or-later
// The desktop notification of each waiting call, on the real core with a
// private session bus and a notification server of the tests' own
// (support/notification_server.h): what it shows, when it is updated, when
// it goes, what the agent's click on it does, and that nothing of it ever
// holds Pidgin up. Ring ticks come from the virtual clock; D-Bus replies
// arrive when a test runs the main context (pump_until, pump_quiet).
#include "support/rig.h"
// After GoogleTest: Pidgin's headers bring X11's None and Bool macros.
#include "support/notification_server.h"
#include "support/pidgin_windows.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glib/gstdio.h>

#include <prefs.h>
#include <prpl.h>

#include "service/service.h"

// Under valgrind every step is tens of times slower: the bound for a call
// into the module is then one that only a wait for the bus would pass.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define RUNNING_UNDER_VALGRIND RUNNING_ON_VALGRIND
#else
#define RUNNING_UNDER_VALGRIND 0
#endif

namespace {

using rig::NotificationServer;
using rig::Notified;
using rig::pump_quiet;
using rig::pump_until;

// What the module asked of GTK when it presented a window: the time it gave.
std::vector<guint32> g_presented;

} // namespace

// The module's call resolves to this definition first; it records the time
// and presents the window as GTK does.
extern "C" G_MODULE_EXPORT void gtk_window_present_with_time(GtkWindow *window, guint32 timestamp)
{
    g_presented.push_back(timestamp);
    using present_fn = void (*)(GtkWindow *, guint32);
    static auto real =
        reinterpret_cast<present_fn>(dlsym(RTLD_NEXT, "gtk_window_present_with_time"));
    if (real != nullptr)
        real(window, timestamp);
}

namespace {

const std::vector<std::string> full = {"actions", "body-markup", "body"};

// "waiting M:SS" at the end of a body, in seconds; -1 for none.
int waited_in(const std::string &body)
{
    const size_t at = body.rfind("waiting ");
    unsigned minutes = 0, seconds = 0;
    if (at == std::string::npos ||
        std::sscanf(body.c_str() + at, "waiting %u:%u", &minutes, &seconds) != 2)
        return -1;
    return static_cast<int>(minutes * 60 + seconds);
}

class Notify : public rig::Test {
protected:
    void TearDown() override
    {
        rig::Test::TearDown();
        server_.reset();
        bus_.reset();
    }

    // A private session bus, where the module's connection goes.
    void start_bus()
    {
        bus_ = std::make_unique<rig::SessionBus>();
        ASSERT_TRUE(bus_->running()) << "dbus-daemon did not start";
    }
    void start_server(const std::vector<std::string> &capabilities = full,
                      NotificationServer::Answers answers = NotificationServer::Answers::at_once)
    {
        server_ = std::make_unique<NotificationServer>(bus_->address(), capabilities, answers);
        ASSERT_TRUE(server_->ready()) << "the test server did not get its name";
    }
    // The bus, the server and the module, which has asked the server what it
    // can do.
    void start(const std::vector<std::string> &capabilities = full,
               NotificationServer::Answers answers = NotificationServer::Answers::at_once)
    {
        start_bus();
        start_server(capabilities, answers);
        load_module();
        ASSERT_TRUE(pump_until([&] { return server_->capability_requests > 0; }));
        pump_quiet(50);
    }

    // A caller's first message: the call waits.
    PurpleConversation *call(const std::string &who, const std::string &text = "hi")
    {
        if (ring_start_ == G_MAXUINT64)
            ring_start_ = clock.now(); // the ring timer starts with the first call
        receive(service_account_, who, text);
        return im(service_account_, who);
    }
    // Past the "/more" that follows a caller's first message.
    void settle() { clock.advance(1800); }
    // To the ring timer's next tick, exactly.
    void tick()
    {
        const guint64 interval = 30000;
        const guint64 next = ring_start_ + ((clock.now() - ring_start_) / interval + 1) * interval;
        clock.advance(next - clock.now());
    }

    // NotificationClosed's reasons.
    static constexpr guint32 expired = 1, dismissed = 2;
    // A call's notification, shown and then closed by the server for
    // `reason`; its id, or 0 when it never showed.
    guint32 first_call_closed_by_server(guint32 reason)
    {
        start();
        call(rig::caller("c1"));
        settle();
        if (!notified(1))
            return 0;
        const guint32 id = id_of(0);
        pump_quiet(50);
        server_->closed(id, reason);
        pump_quiet();
        return id;
    }

    // Waits for the server to have received `count` Notify calls.
    bool notified(size_t count)
    {
        return pump_until([&] { return server_->notified.size() >= count; });
    }
    // The id of the notification whose first Notify is the n-th (from 0)
    // with no id to replace.
    guint32 id_of(size_t n) const
    {
        size_t seen = 0;
        for (const auto &each : server_->notified)
            if (each.replaces_id == 0 && seen++ == n)
                return each.id;
        return 0;
    }
    bool showing(guint32 id) const
    {
        auto ids = server_->showing();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    size_t notifies_for(guint32 id) const
    {
        return std::count_if(server_->notified.begin(), server_->notified.end(),
                             [id](const Notified &n) { return n.id == id; });
    }

    std::unique_ptr<rig::SessionBus> bus_;
    std::unique_ptr<NotificationServer> server_;
    guint64 ring_start_ = G_MAXUINT64;
};

// ---- What shows ----------------------------------------------------------------

TEST_F(Notify, TwoCallsShowTwoNotificationsEachUpdatedInPlace)
{
    start();
    call(rig::caller("c1"));
    call(rig::caller("c2"), "anyone there?");
    ASSERT_TRUE(notified(2));
    const guint32 first = id_of(0), second = id_of(1);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);

    // The caller's first words come with the message that placed the call.
    ASSERT_TRUE(pump_until([&] { return server_->latest(first)->body == "hi\nwaiting 0:00"; }));
    ASSERT_TRUE(
        pump_until([&] { return server_->latest(second)->body == "anyone there?\nwaiting 0:00"; }));
    const Notified &shown = *server_->latest(first);
    EXPECT_EQ(shown.app_name, "Pidgin");
    EXPECT_EQ(shown.app_icon, "pidgin");
    EXPECT_EQ(shown.summary, rig::caller("c1")) << "the chat address until the identity comes";
    EXPECT_EQ(shown.hints.at("category"), "im.received");
    EXPECT_EQ(shown.hints.at("desktop-entry"), "pidgin");
    EXPECT_EQ(shown.hints.at("urgency"), "1");
    EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "Answer", "answer", "Answer"}));

    receive(service_account_, rig::caller("c1"), "/identity Pat Smith");
    ASSERT_TRUE(pump_until([&] { return server_->latest(first)->summary == "Pat Smith"; }));
    receive(service_account_, rig::caller("c1"), "my order is late");
    ASSERT_TRUE(pump_until(
        [&] { return server_->latest(first)->body.rfind("my order is late\n", 0) == 0; }));

    settle(); // each call asks for more and rings anew: updated
    pump_quiet(50);
    for (int expected : {30, 60}) {
        const size_t before = server_->notified.size();
        tick();
        ASSERT_TRUE(notified(before + 2)) << "one update each at the tick";
        pump_quiet(50);
        EXPECT_EQ(server_->notified.size(), before + 2) << "and only one";
        for (guint32 id : {first, second})
            EXPECT_NEAR(waited_in(server_->latest(id)->body), expected, 1) << id;
    }
    EXPECT_EQ(server_->latest(first)->summary, "Pat Smith");
    EXPECT_EQ(server_->latest(first)->body.rfind("my order is late\n", 0), 0u);

    // Never a second notification for a call: every later Notify replaces.
    for (const auto &each : server_->notified)
        EXPECT_TRUE(each.replaces_id == 0 || each.replaces_id == each.id) << each.summary;
    EXPECT_EQ(server_->showing(), (std::vector<guint32>{first, second}));
}

// The latest line is the caller's last words whether the transcript held
// them already (a repeat) or not, replayed or typed, and reads the same
// after many more lines have joined the transcript.
TEST_F(Notify, TheLatestLineFollowsTheCallersWordsRepeatsAndReplaysIncluded)
{
    start();
    const std::string c1 = rig::caller("c1");
    call(c1);
    ASSERT_TRUE(notified(1));
    const guint32 id = id_of(0);
    receive(service_account_, c1, "/identity Pat");
    const auto body_begins = [&](const std::string &line) {
        return pump_until(
            [&] { return server_->latest(id)->body.rfind(line + "\nwaiting ", 0) == 0; });
    };
    receive(service_account_, c1, "my order is late");
    ASSERT_TRUE(body_begins("my order is late"));
    receive(service_account_, c1, "hi");
    ASSERT_TRUE(body_begins("hi")) << "a repeat of the first line";
    receive(service_account_, c1, "/from Pat where is it?");
    ASSERT_TRUE(body_begins("where is it?")) << "the caller's own line, replayed";
    receive(service_account_, c1, "/from Sam one moment");
    for (int i = 0; i < 500; ++i)
        receive(service_account_, c1, "/from Sam line " + std::to_string(i));
    pump_quiet(50);
    const size_t before = server_->notified.size();
    tick(); // written again, from the call's latest line as it reads now
    ASSERT_TRUE(notified(before + 1));
    EXPECT_EQ(server_->latest(id)->body.rfind("where is it?\nwaiting ", 0), 0u)
        << "another speaker's lines are not the caller's";
}

struct Capabilities {
    const char *name;
    std::vector<std::string> announced;
    bool escaped, actions;
};

void PrintTo(const Capabilities &c, std::ostream *os) { *os << c.name; }

class ByCapabilities : public Notify, public ::testing::WithParamInterface<Capabilities> {};

INSTANTIATE_TEST_SUITE_P(Servers, ByCapabilities,
                         ::testing::Values(Capabilities{"Full", full, true, true},
                                           Capabilities{"MarkupOnly", {"body-markup"}, true, false},
                                           Capabilities{"ActionsOnly", {"actions"}, false, true},
                                           Capabilities{"Bare", {}, false, false}),
                         [](const ::testing::TestParamInfo<Capabilities> &info) {
                             return info.param.name;
                         });

TEST_P(ByCapabilities, LinesAreEscapedForMarkupAndActionsOfferedWhereTheServerCan)
{
    start(GetParam().announced);
    // The caller typed "<i>help</i> & now": HTML-escaped on the wire.
    call(rig::caller("c1"), "&lt;i&gt;help&lt;/i&gt; &amp; now");
    receive(service_account_, rig::caller("c1"), "/identity &lt;b&gt;Pat&lt;/b&gt;");
    ASSERT_TRUE(notified(2));
    ASSERT_TRUE(pump_until([&] { return server_->notified.back().summary == "<b>Pat</b>"; }))
        << "the summary is plain text by the protocol: sent as it is";
    const Notified &shown = server_->notified.back();
    EXPECT_EQ(shown.body, GetParam().escaped ? "&lt;i&gt;help&lt;/i&gt; &amp; now\nwaiting 0:00"
                                             : "<i>help</i> & now\nwaiting 0:00");
    EXPECT_EQ(shown.actions.empty(), !GetParam().actions);
}

TEST_F(Notify, ALongLineIsCutAtACharacterBoundary)
{
    start({});
    std::string long_line;
    for (int i = 0; i < 100; ++i)
        long_line += "\u00e9"; // two bytes each
    call(rig::caller("c1"), long_line);
    ASSERT_TRUE(pump_until([&] {
        return !server_->notified.empty() &&
               server_->notified.back().body.find('\n') != std::string::npos;
    }));
    const std::string body = server_->notified.back().body;
    const std::string line = body.substr(0, body.find('\n'));
    EXPECT_TRUE(g_utf8_validate(line.c_str(), -1, nullptr));
    EXPECT_EQ(g_utf8_strlen(line.c_str(), -1), 80);
    EXPECT_EQ(line.substr(line.size() - 3), "\u2026");
}

// ---- When it goes ----------------------------------------------------------------

struct Ending {
    const char *name;
    void (*end)(Notify &t, PurpleConversation *conv);
};

void PrintTo(const Ending &e, std::ostream *os) { *os << e.name; }

class Withdrawn : public Notify, public ::testing::WithParamInterface<Ending> {};

void granted_cb(void *) {}

INSTANTIATE_TEST_SUITE_P(
    Endings, Withdrawn,
    ::testing::Values(
        Ending{"AgentReplies", [](Notify &t, PurpleConversation *conv) { t.send(conv, "Hello"); }},
        Ending{"AnsweredBy",
               [](Notify &t, PurpleConversation *conv) {
                   t.receive(t.service_account_, purple_conversation_get_name(conv),
                             "answered by Sam");
               }},
        Ending{"Closed", [](Notify &t, PurpleConversation *conv) { t.close(conv); }},
        Ending{"HiddenOnClose", [](Notify &t, PurpleConversation *conv) { t.hide(conv); }},
        Ending{"CallerLeaves",
               [](Notify &t, PurpleConversation *conv) {
                   purple_prpl_got_user_status(
                       t.service_account_, purple_conversation_get_name(conv), "offline", nullptr);
               }},
        Ending{"PreferenceOff",
               [](Notify &, PurpleConversation *) {
                   purple_prefs_set_bool(pref_notify_calls, FALSE);
               }},
        Ending{"Unload", [](Notify &t, PurpleConversation *) { t.unload_module(); }}),
    [](const ::testing::TestParamInfo<Ending> &info) { return info.param.name; });

TEST_P(Withdrawn, TheNotificationGoesAsSoonAsTheCallStopsWaiting)
{
    start();
    // A caller on the roster, online, so it can leave.
    const std::string who = rig::transient("c1");
    purple_account_request_authorization(service_account_, who.c_str(), "sub", nullptr, nullptr,
                                         FALSE, granted_cb, granted_cb, nullptr);
    purple_prpl_got_user_status(service_account_, who.c_str(), "available", nullptr);
    const size_t roster_timers = module_timers(); // the entry's, until it is seen in a call
    PurpleConversation *conv = call(who);
    settle();
    ASSERT_TRUE(notified(1));
    const guint32 id = id_of(0);
    ASSERT_TRUE(pump_until([&] { return showing(id); }));
    pump_quiet(50);

    GetParam().end(*this, conv);
    EXPECT_TRUE(pump_until([&] { return !showing(id); }));
    EXPECT_EQ(server_->closed_ids, std::vector<guint32>{id});
    if (std::string(GetParam().name) != "Unload") {
        const size_t before = server_->notified.size();
        tick();
        pump_quiet();
        EXPECT_EQ(server_->notified.size(), before) << "not shown again at the tick";
    }
    if (std::string(GetParam().name) != "PreferenceOff") {
        clock.advance_seconds(11); // past the removal of a caller's entry after it left
        EXPECT_LE(module_timers(), roster_timers)
            << "nothing of notify keeps waking once no call waits";
    }
}

TEST_F(Notify, PreferenceOnAgainShowsTheWaitingCalls)
{
    start();
    call(rig::caller("c1"));
    ASSERT_TRUE(notified(1));
    purple_prefs_set_bool(pref_notify_calls, FALSE);
    ASSERT_TRUE(pump_until([&] { return server_->showing().empty(); }));
    purple_prefs_set_bool(pref_notify_calls, TRUE);
    tick();
    EXPECT_TRUE(pump_until([&] { return server_->showing().size() == 1; }));
    EXPECT_EQ(server_->notified.back().summary, rig::caller("c1"));
}

TEST_F(Notify, UnloadWithdrawsOneWhoseIdIsStillOnItsWay)
{
    start(full, NotificationServer::Answers::late);
    server_->answer_held(); // what it can do
    pump_quiet(50);
    call(rig::caller("c1"));
    ASSERT_TRUE(pump_until([&] { return server_->notified.size() == 1; }));
    ASSERT_TRUE(showing(server_->notified[0].id));
    unload_module();
    server_->answer_held();
    EXPECT_TRUE(pump_until([&] { return server_->showing().empty(); }))
        << "the answer found the module stopped, and withdrew what it announced";
}

// ---- Dismissed, expired, urgent ------------------------------------------------------

TEST_F(Notify, DismissedStaysDismissedUntilTheCallRingsAnew)
{
    const guint32 id = first_call_closed_by_server(dismissed);
    ASSERT_NE(id, 0u);
    const size_t before = server_->notified.size();
    tick();
    tick();
    pump_quiet();
    EXPECT_EQ(server_->notified.size(), before) << "the agent dismissed it";

    // A transfer: the call rings anew once it has asked for more.
    receive(service_account_, rig::caller("c1"), "this is a transfer, please see: x");
    settle();
    ASSERT_TRUE(notified(before + 1));
    EXPECT_EQ(server_->notified.back().replaces_id, 0u) << "a new one";
    EXPECT_EQ(server_->showing().size(), 1u);

    // Dismissed again; the agent's account drops and signs on again.
    server_->closed(server_->showing()[0], 2);
    pump_quiet();
    disconnect(service_account_);
    connect(service_account_);
    EXPECT_TRUE(pump_until([&] { return server_->showing().size() == 1; }))
        << "back online, the call that still waits rings anew";
}

TEST_F(Notify, ExpiredComesBackAtTheNextTick)
{
    const guint32 id = first_call_closed_by_server(expired);
    ASSERT_NE(id, 0u);
    const size_t before = notifies_for(id);
    call(rig::caller("c2")); // something else happens meanwhile
    ASSERT_TRUE(pump_until([&] { return server_->showing().size() == 1; }));
    pump_quiet();
    EXPECT_EQ(notifies_for(id), before) << "nothing for c1 until the tick";
    for (const auto &each : server_->notified) {
        if (each.replaces_id == 0 && each.id != id) {
            EXPECT_EQ(each.summary, rig::caller("c2"));
        }
    }
    tick();
    ASSERT_TRUE(pump_until([&] { return server_->showing().size() == 2; }))
        << "the reminder at the tick";
}

struct UrgentCase {
    const char *name;
    int urgent_after;   // seconds; 0 never
    const char *prefix; // of the summary once urgent
};

void PrintTo(const UrgentCase &c, std::ostream *os) { *os << c.name; }

class Urgent : public Notify, public ::testing::WithParamInterface<UrgentCase> {};

INSTANTIATE_TEST_SUITE_P(Waits, Urgent,
                         ::testing::Values(UrgentCase{"Stock", 120, "Waiting 2 min: "},
                                           UrgentCase{"Short", 45, "Waiting 45 s: "},
                                           UrgentCase{"Never", 0, nullptr}),
                         [](const ::testing::TestParamInfo<UrgentCase> &info) {
                             return info.param.name;
                         });

TEST_P(Urgent, ALongWaitTurnsTheNotificationCriticalAndBackFromDismissed)
{
    const UrgentCase &c = GetParam();
    start_bus();
    start_server();
    probe_module();
    if (c.urgent_after != 120) // 120 is the stock value
        purple_prefs_set_int(pref_urgent_after, c.urgent_after);
    load_module();
    ASSERT_TRUE(pump_until([&] { return server_->capability_requests > 0; }));
    pump_quiet(50);

    call(rig::caller("c1"));
    receive(service_account_, rig::caller("c1"), "/identity Pat");
    settle();
    ASSERT_TRUE(pump_until([&] { return server_->notified.size() >= 2; }));
    pump_quiet(50);
    const guint32 id = id_of(0);
    EXPECT_EQ(server_->latest(id)->hints.at("urgency"), "1");
    server_->closed(id, 2); // dismissed
    pump_quiet(50);

    const guint64 until = c.urgent_after > 0 ? c.urgent_after * 1000 : 3600 * 1000;
    clock.advance(until - 1000 - clock.now());
    pump_quiet(50);
    EXPECT_TRUE(server_->showing().empty()) << "still dismissed";
    clock.advance(1000);
    pump_quiet();
    if (c.prefix == nullptr) {
        EXPECT_TRUE(server_->showing().empty()) << "never urgent";
        return;
    }
    ASSERT_EQ(server_->showing().size(), 1u) << "urgent brings it back";
    const Notified &urgent = server_->notified.back();
    EXPECT_EQ(urgent.hints.at("urgency"), "2");
    EXPECT_EQ(urgent.summary, std::string(c.prefix) + "Pat");
}

// ---- Never in the way ------------------------------------------------------------------

struct Trouble {
    const char *name;
    bool bus, server;
    NotificationServer::Answers answers;
    const char *debug; // the one line that says so; null for none
};

void PrintTo(const Trouble &t, std::ostream *os) { *os << t.name; }

class Unavailable : public Notify, public ::testing::WithParamInterface<Trouble> {};

INSTANTIATE_TEST_SUITE_P(
    Desktops, Unavailable,
    ::testing::Values(
        Trouble{"NoBus", false, false, NotificationServer::Answers::at_once,
                "desktop notifications unavailable: no session bus\n"},
        Trouble{"NoServer", true, false, NotificationServer::Answers::at_once,
                "desktop notifications unavailable: no notification server on the session bus\n"},
        Trouble{"ServerNeverAnswers", true, true, NotificationServer::Answers::never, nullptr}),
    [](const ::testing::TestParamInfo<Trouble> &info) { return info.param.name; });

TEST_P(Unavailable, CallsRingAsBeforeAndNothingWaitsForTheDesktop)
{
    const Trouble &t = GetParam();
    if (t.bus)
        start_bus();
    if (t.server)
        start_server(full, t.answers);
    load_module();
    pump_quiet();

    // Each call into the module returns at once, whatever the bus does.
    auto timed = [](const std::function<void()> &step) {
        const gint64 start = g_get_monotonic_time();
        step();
        return (g_get_monotonic_time() - start) / 1000;
    };
    const gint64 limit_ms = RUNNING_UNDER_VALGRIND ? 2000 : 50;
    EXPECT_LT(timed([&] { call(rig::caller("c1")); }), limit_ms);
    EXPECT_LT(timed([&] { call(rig::caller("c2")); }), limit_ms);
    pump_quiet();
    EXPECT_LT(timed([&] { settle(); }), limit_ms);
    EXPECT_LT(timed([&] { tick(); }), limit_ms);
    EXPECT_LT(timed([&] { receive(service_account_, rig::caller("c1"), "/identity Pat"); }),
              limit_ms);
    pump_quiet();
    EXPECT_EQ(sounds(), 2u) << "the first call's ring and the tick's";
    if (t.debug != nullptr) {
        EXPECT_EQ(count_debug("vellomar", t.debug), 1u);
    }
    if (t.server) {
        EXPECT_LE(server_->notified.size(), 2u) << "one Notify a call under way, no pile";
    }

    if (!t.bus)
        return;
    // A server that appears later (again) shows the calls that still wait.
    server_.reset();
    pump_quiet();
    start_server();
    tick();
    EXPECT_TRUE(pump_until([&] { return server_->showing().size() == 2; }));
    EXPECT_EQ(server_->notified.back().summary.empty(), false);
}

// The session bus itself goes (the desktop's bus restarted): GLib would end
// the whole process with its shared connection; Pidgin goes on, and its
// calls ring.
TEST_F(Notify, TheBusGoingAwayLeavesPidginRunningAndRinging)
{
    start();
    call(rig::caller("c1"));
    ASSERT_TRUE(notified(1));
    settle();
    server_.reset();
    bus_.reset();
    pump_quiet(300);
    const size_t rung = sounds();
    tick();
    pump_quiet();
    EXPECT_EQ(sounds(), rung + 1);
}

TEST_F(Notify, TheFirstWaitingCallAsksTheDesktopToStartItsServerOnce)
{
    // A desktop that starts its notification server on demand; this one
    // only leaves a mark each time it is asked, and fails.
    char *dir = g_dir_make_tmp("vellomar-start-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string marks = std::string(dir) + "/asked", script = std::string(dir) + "/start";
    g_free(dir);
    const std::string text = "#!/bin/sh\necho asked >> '" + marks + "'\nexit 1\n";
    ASSERT_TRUE(g_file_set_contents(script.c_str(), text.c_str(), -1, nullptr));
    g_chmod(script.c_str(), 0700);
    auto asked = [&] {
        char *got = nullptr;
        if (!g_file_get_contents(marks.c_str(), &got, nullptr, nullptr))
            return 0;
        const int times = static_cast<int>(std::count(got, got + std::strlen(got), '\n'));
        g_free(got);
        return times;
    };
    bus_ = std::make_unique<rig::SessionBus>(script);
    ASSERT_TRUE(bus_->running());
    load_module();
    pump_quiet();
    EXPECT_EQ(asked(), 0) << "no call waits: nothing to start it for";

    call(rig::caller("c1"));
    EXPECT_TRUE(pump_until([&] { return asked() == 1; }));
    auto failed_starts = [] {
        return std::count_if(rig::recorded().debug.begin(), rig::recorded().debug.end(),
                             [](const rig::DebugLine &line) {
                                 return line.text.rfind("no notification server to start: ", 0) ==
                                        0;
                             });
    };
    EXPECT_TRUE(pump_until([&] { return failed_starts() == 1; })) << "said once";
    call(rig::caller("c2"));
    settle();
    tick();
    pump_quiet();
    EXPECT_EQ(asked(), 1) << "asked once";
    EXPECT_EQ(failed_starts(), 1);
    EXPECT_EQ(sounds(), 2u) << "the calls ring as ever";
    g_unlink(marks.c_str());
    g_unlink(script.c_str());
    g_rmdir(marks.substr(0, marks.rfind('/')).c_str());
}

// ---- Answer from the notification (real GTK windows) ----------------------------------

class NotifyWindows : public Notify {
protected:
    void SetUp() override
    {
        Notify::SetUp();
        ASSERT_TRUE(rig::init_gtk()) << "GTK needs a display: run under xvfb-run -a";
        gtk_ready_ = true;
        window_ = rig::new_pidgin_window();
        rig::open_conversations_in(window_);
    }

    void TearDown() override
    {
        Notify::TearDown();
        if (gtk_ready_) {
            while (rig::g_pidgin_windows != nullptr)
                rig::destroy_pidgin_window(
                    static_cast<PidginWindow *>(rig::g_pidgin_windows->data));
            if (rig::g_hidden_conversations != nullptr)
                rig::destroy_pidgin_window(rig::g_hidden_conversations);
        }
    }

    PidginWindow *window_ = nullptr;
    bool gtk_ready_ = false;
};

struct Click {
    const char *name;
    const char *action;
    bool hidden;
};

void PrintTo(const Click &c, std::ostream *os) { *os << c.name; }

class Answering : public NotifyWindows, public ::testing::WithParamInterface<Click> {};

INSTANTIATE_TEST_SUITE_P(Clicks, Answering,
                         ::testing::Values(Click{"Default", "default", false},
                                           Click{"Answer", "answer", false},
                                           Click{"DefaultHidden", "default", true},
                                           Click{"AnswerHidden", "answer", true}),
                         [](const ::testing::TestParamInfo<Click> &info) {
                             return info.param.name;
                         });

TEST_P(Answering, TheActionBringsTheConversationToTheFrontAndTheCallStillRings)
{
    start();
    call(rig::caller("c1"));
    PurpleConversation *conv = call(rig::caller("c2"));
    settle();
    ASSERT_TRUE(notified(2));
    pump_quiet(50);
    auto *gtkconv = static_cast<PidginConversation *>(conv->ui_data);
    ASSERT_NE(gtkconv, nullptr);
    GtkNotebook *notebook = GTK_NOTEBOOK(window_->notebook);
    ASSERT_NE(gtk_notebook_get_current_page(notebook),
              gtk_notebook_page_num(notebook, gtkconv->tab_cont))
        << "c2's tab is behind c1's";
    if (GetParam().hidden) {
        rig::hide_conversation(conv);
        ASSERT_TRUE(pidgin_conv_is_hidden(gtkconv));
    }
    g_presented.clear();

    server_->invoke(id_of(1), GetParam().action);
    ASSERT_TRUE(pump_until([&] { return !g_presented.empty(); })) << "presented";
    EXPECT_NE(g_presented[0], static_cast<guint32>(GDK_CURRENT_TIME))
        << "with the X server's time, not Pidgin's last user time";
    EXPECT_FALSE(pidgin_conv_is_hidden(gtkconv));
    EXPECT_EQ(gtkconv->win, window_);
    EXPECT_EQ(gtk_notebook_get_current_page(notebook),
              gtk_notebook_page_num(notebook, gtkconv->tab_cont));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window_->window)), gtkconv->entry);

    const size_t rang = sounds();
    tick();
    EXPECT_EQ(sounds(), rang + 1) << "presenting is no answer: the calls still ring";
}

TEST_F(NotifyWindows, AnActionForAnotherIdOrActionPresentsNothing)
{
    start();
    call(rig::caller("c1"));
    ASSERT_TRUE(notified(1));
    pump_quiet(50);
    g_presented.clear();
    server_->invoke(id_of(0) + 100, "default");
    server_->invoke(id_of(0), "something-else");
    pump_quiet();
    EXPECT_TRUE(g_presented.empty());
}

TEST_F(NotifyWindows, AFocusedWindowShowsNoneUntilTheAgentLooksAway)
{
    start();
    rig::give_focus(window_->window, true);
    ASSERT_TRUE(gtk_window_has_toplevel_focus(GTK_WINDOW(window_->window)));
    call(rig::caller("c1"));
    settle();
    pump_quiet();
    EXPECT_TRUE(server_->notified.empty()) << "the agent looks at it";

    rig::give_focus(window_->window, false);
    tick();
    ASSERT_TRUE(pump_until([&] { return server_->showing().size() == 1; }))
        << "looked away while it still waits: back by the tick";

    rig::give_focus(window_->window, true);
    tick();
    EXPECT_TRUE(pump_until([&] { return server_->showing().empty(); }))
        << "looked at again: withdrawn by the tick";
}

} // namespace
