// SPDX-License-Identifier: GPL-2.0-or-later
// The desktop notification of each waiting call, on the real core with a
// private session bus and a notification server of the tests' own
// (support/notification_server.h): what it shows for one call and for
// several, when it is updated, when it goes and when it comes back, what the
// agent's click on it does, and that nothing of it ever holds Pidgin up. Ring ticks come from the
// virtual clock; D-Bus replies arrive when a test runs the main context (pump_until, pump_quiet).
#include "support/rig.h"
// After GoogleTest: Pidgin's headers bring X11's None and Bool macros.
#include "support/notification_server.h"
#include "support/pidgin_windows.h"

#include <dlfcn.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <libintl.h>

#include <prefs.h>
#include <prpl.h>
#include <util.h>

#include "service/service.h"
#include "settings/settings.h"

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

// "waiting since T" as the module writes it, T the time of day as Pidgin
// writes a message's.
std::string since(time_t when)
{
    struct tm local;
    localtime_r(&when, &local);
    return purple_time_format(&local);
}

// The body says the call waits since `start`, or the second after (the wall
// clock may turn between the test's reading and the module's).
bool says_since(const std::string &text, time_t start)
{
    return text.find(since(start)) != std::string::npos ||
           text.find(since(start + 1)) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string &body)
{
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = body.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(body.substr(from, end - from));
    lines.push_back(body.substr(from));
    return lines;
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

TEST_F(Notify, OneCallShowsWhoWaitsSinceWhenAndTheirWordsAndStays)
{
    start();
    const time_t start = std::time(nullptr);
    call(rig::caller("c1"));
    ASSERT_TRUE(notified(1));
    const guint32 id = id_of(0);
    ASSERT_NE(id, 0u);
    // The caller's first words come with the message that placed the call.
    ASSERT_TRUE(pump_until([&] { return server_->latest(id)->body.rfind("hi\n", 0) == 0; }));
    const Notified &shown = *server_->latest(id);
    EXPECT_EQ(shown.app_name, "Pidgin");
    EXPECT_EQ(shown.app_icon, "pidgin");
    EXPECT_EQ(shown.summary, rig::caller("c1")) << "the chat address until the identity comes";
    EXPECT_EQ(shown.body.rfind("hi\nwaiting since ", 0), 0u) << shown.body;
    EXPECT_TRUE(says_since(shown.body, start)) << shown.body;
    EXPECT_EQ(shown.hints.at("category"), "im.received");
    EXPECT_EQ(shown.hints.at("desktop-entry"), "pidgin");
    EXPECT_EQ(shown.hints.at("urgency"), "1");
    EXPECT_EQ(shown.expire_timeout, 0) << "it stays until the call stops waiting";
    EXPECT_EQ(shown.actions, (std::vector<std::string>{"default", "Answer"}))
        << "one action: a server that draws the default one as a button draws one";

    receive(service_account_, rig::caller("c1"), "/identity Pat Smith");
    ASSERT_TRUE(pump_until([&] { return server_->latest(id)->summary == "Pat Smith"; }));
    receive(service_account_, rig::caller("c1"), "my order is late");
    ASSERT_TRUE(
        pump_until([&] { return server_->latest(id)->body.rfind("my order is late\n", 0) == 0; }));
    settle();
    pump_quiet(50);

    // The wait goes on for an hour (never urgent here, which would count its
    // minutes): what it says stays true, nothing is sent.
    purple_prefs_set_int(pref_urgent_after, 0);
    const size_t before = server_->notified.size();
    for (int minute = 0; minute < 60; ++minute)
        clock.advance_seconds(60);
    pump_quiet();
    EXPECT_EQ(server_->notified.size(), before) << "no update while nothing it says changes";
    EXPECT_TRUE(says_since(server_->latest(id)->body, start));
    for (const auto &each : server_->notified)
        EXPECT_TRUE(each.replaces_id == 0 || each.replaces_id == each.id) << each.summary;
    EXPECT_EQ(server_->showing(), std::vector<guint32>{id});
}

// Several waiting calls share one notification: how many wait, one line each,
// longest waiting first, an action each for the first three.
TEST_F(Notify, SeveralCallsShareOneNotificationLongestWaitingFirst)
{
    start({"actions"});
    std::vector<std::string> who;
    std::vector<time_t> started;
    for (int i = 1; i <= 7; ++i) {
        who.push_back(rig::caller("c" + std::to_string(i)));
        started.push_back(std::time(nullptr));
        call(who.back(), "words of c" + std::to_string(i));
        pump_quiet(20);
        clock.advance_seconds(2);
    }
    settle();
    ASSERT_TRUE(pump_until([&] {
        return !server_->notified.empty() &&
               server_->notified.back().summary == "7 callers waiting";
    }));
    pump_quiet(50);
    EXPECT_EQ(server_->showing().size(), 1u) << "one notification for all of them";
    const guint32 id = id_of(0);
    for (const auto &each : server_->notified)
        EXPECT_TRUE(each.replaces_id == 0 ? each.id == id : each.replaces_id == id)
            << "every later Notify replaces the one notification";

    const Notified &all = server_->notified.back();
    const std::vector<std::string> lines = lines_of(all.body);
    ASSERT_EQ(lines.size(), 6u) << all.body;
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[i].rfind(who[i] + ", since ", 0), 0u) << lines[i];
        EXPECT_TRUE(says_since(lines[i], started[i])) << lines[i];
        EXPECT_NE(lines[i].find(": words of c" + std::to_string(i + 1)), std::string::npos)
            << lines[i];
    }
    EXPECT_EQ(lines[5], "and 2 more");
    EXPECT_EQ(all.actions,
              (std::vector<std::string>{"default", "Answer " + who[0], "answer-2",
                                        "Answer " + who[1], "answer-3", "Answer " + who[2]}));

    // Answered one by one: the longest waiting answered first moves the next
    // up; with one call left it reads as that call's own.
    for (int i = 0; i < 5; ++i)
        send(im(service_account_, who[i]), "Hello");
    ASSERT_TRUE(
        pump_until([&] { return server_->notified.back().summary == "2 callers waiting"; }));
    pump_quiet(50);
    EXPECT_EQ(server_->notified.back().actions[1], "Answer " + who[5]);
    send(im(service_account_, who[5]), "Hello");
    ASSERT_TRUE(pump_until([&] { return server_->notified.back().summary == who[6]; }));
    EXPECT_EQ(server_->notified.back().replaces_id, id);
    EXPECT_EQ(server_->notified.back().body.rfind("words of c7\nwaiting since ", 0), 0u);
    send(im(service_account_, who[6]), "Hello");
    EXPECT_TRUE(pump_until([&] { return server_->showing().empty(); }));
}

// What ticks, a second call and a minute's wait cost on the bus: only what
// changes what the notification says goes, never a repeat of what shows.
TEST_F(Notify, OnlyAChangeOfWhatItSaysGoesToTheServer)
{
    start();
    purple_prefs_set_int(pref_urgent_after, 0); // no minutes counted
    call(rig::caller("c1"));
    ASSERT_TRUE(notified(1));
    settle();
    pump_quiet(50);
    const size_t one = server_->notified.size();
    for (int i = 0; i < 6; ++i)
        tick();
    pump_quiet();
    EXPECT_EQ(server_->notified.size(), one) << "ticks change nothing it says";
    call(rig::caller("c2"));
    settle();
    for (int i = 0; i < 6; ++i)
        tick();
    pump_quiet();
    EXPECT_LE(server_->notified.size(), one + 2) << "the second call, and its words";
    for (size_t i = 1; i < server_->notified.size(); ++i) {
        const Notified &a = server_->notified[i - 1], &b = server_->notified[i];
        EXPECT_FALSE(a.summary == b.summary && a.body == b.body && a.actions == b.actions &&
                     a.hints == b.hints)
            << "sent twice: " << b.summary << " / " << b.body;
    }
    EXPECT_TRUE(server_->closed_ids.empty());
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
    pump_quiet(50);
    EXPECT_EQ(server_->latest(id)->body.rfind("hi\nwaiting ", 0), 0u)
        << "the caller's own line, replayed, is older than what they said here";
    receive(service_account_, c1, "/from Sam one moment");
    for (int i = 0; i < 500; ++i)
        receive(service_account_, c1, "/from Sam line " + std::to_string(i));
    pump_quiet(50);
    const size_t before = server_->notified.size();
    // A new name: written again, with the call's latest line as it reads now.
    receive(service_account_, c1, "/identity Pat Smith");
    ASSERT_TRUE(notified(before + 1));
    EXPECT_EQ(server_->latest(id)->body.rfind("hi\nwaiting ", 0), 0u)
        << "another speaker's lines are not the caller's, and the transcript's growth moves "
           "none of its texts";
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

TEST_P(ByCapabilities, TextsAreEscapedForMarkupAndActionsOfferedWhereTheServerCan)
{
    start(GetParam().announced);
    // The caller typed "<i>help</i> & now": HTML-escaped on the wire.
    call(rig::caller("c1"), "&lt;i&gt;help&lt;/i&gt; &amp; now");
    receive(service_account_, rig::caller("c1"), "/identity &lt;b&gt;Pat&lt;/b&gt;");
    ASSERT_TRUE(notified(2));
    ASSERT_TRUE(pump_until([&] { return server_->notified.back().summary == "<b>Pat</b>"; }))
        << "the summary is plain text by the protocol: sent as it is";
    const Notified &shown = server_->notified.back();
    EXPECT_EQ(shown.body.substr(0, shown.body.find('\n')),
              GetParam().escaped ? "&lt;i&gt;help&lt;/i&gt; &amp; now" : "<i>help</i> & now");
    EXPECT_EQ(shown.actions.empty(), !GetParam().actions);

    // In the list of several calls the names stand in the body: escaped too.
    call(rig::caller("c2"), "x");
    ASSERT_TRUE(
        pump_until([&] { return server_->notified.back().summary == "2 callers waiting"; }));
    const std::string first =
        server_->notified.back().body.substr(0, server_->notified.back().body.find('\n'));
    EXPECT_EQ(first.rfind(
                  GetParam().escaped ? "&lt;b&gt;Pat&lt;/b&gt;, since " : "<b>Pat</b>, since ", 0),
              0u)
        << first;
    EXPECT_NE(first.find(GetParam().escaped ? ": &lt;i&gt;help&lt;/i&gt; &amp; now"
                                            : ": <i>help</i> & now"),
              std::string::npos)
        << first;
    EXPECT_EQ(server_->notified.back().actions.size(), GetParam().actions ? 4u : 0u);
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

// Separators a caller can type become spaces, in the summary as in the
// body, and the latest line is cut between clusters: a family emoji stays
// one, and a letter under a pile of marks leaves the words after it.
TEST_F(Notify, TheCallersTextIsOneLineCutBetweenClusters)
{
    start({});
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    call(rig::caller("c1"), std::string(77, 'x') + family + " and more words to cut");
    ASSERT_TRUE(pump_until([&] {
        return !server_->notified.empty() &&
               server_->notified.back().body.find('\n') != std::string::npos;
    }));
    std::string body = server_->notified.back().body;
    EXPECT_EQ(body.substr(0, body.find('\n')), std::string(77, 'x') + "\u2026");

    std::string marks;
    for (int i = 0; i < 1000; ++i)
        marks += "\u0301";
    receive(service_account_, rig::caller("c1"),
            "a" + marks + " please\u2028help\u2029me\u0085now");
    receive(service_account_, rig::caller("c1"), "/identity Pat\u2028Smith\u2029Jr");
    ASSERT_TRUE(pump_until([&] { return server_->notified.back().summary == "Pat Smith Jr"; }));
    body = server_->notified.back().body;
    EXPECT_EQ(body.substr(0, body.find('\n')),
              "a" + marks.substr(0, 15 * 2) + " please help me now");
}

// The preview is the caller's newest line: a transcript replayed after it
// (the call's earlier lines, laid in when it was handed over) is older.
TEST_F(Notify, TheLatestWordsAreTheCallersNewestLineNotAReplayedOne)
{
    start({});
    call(rig::caller("c1"), "this is a transfer, please see: x");
    receive(service_account_, rig::caller("c1"), "/identity Pat");
    receive(service_account_, rig::caller("c1"), "/from Pat I called yesterday");
    ASSERT_TRUE(pump_until([&] {
        return !server_->notified.empty() &&
               server_->notified.back().body.rfind("I called yesterday\n", 0) == 0;
    })) << "before the caller says anything here, the replayed line is all there is";
    receive(service_account_, rig::caller("c1"), "hi, my order has not arrived");
    receive(service_account_, rig::caller("c1"), "/from Pat where is my order?");
    receive(service_account_, rig::caller("c1"), "/from Sam we are looking into it");
    pump_quiet();
    EXPECT_EQ(server_->notified.back().body.rfind("hi, my order has not arrived\n", 0), 0u)
        << server_->notified.back().body;
}

// In the agent's language: the count of waiting calls with its plural
// forms, the action and since when, from the catalogues the build compiled.
struct Language {
    const char *name, *language;
    const char *answer, *since, *singular, *two;
};

void PrintTo(const Language &l, std::ostream *os) { *os << l.name; }

class InLanguage : public Notify, public ::testing::WithParamInterface<Language> {};

INSTANTIATE_TEST_SUITE_P(
    Languages, InLanguage,
    ::testing::Values(Language{"German", "de", "Annehmen", "wartet seit ", "%u Anrufer wartet",
                               "2 Anrufer warten"},
                      Language{"French", "fr", "Répondre", "en attente depuis ",
                               "%u appelant en attente", "2 appelants en attente"},
                      Language{"English", "en", "Answer", "waiting since ", "%u caller waiting",
                               "2 callers waiting"}),
    [](const ::testing::TestParamInfo<Language> &info) { return info.param.name; });

TEST_P(InLanguage, TheNotificationSpeaksTheAgentsLanguage)
{
    const Language &l = GetParam();
    g_setenv("LANGUAGE", l.language, TRUE);
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    start({"actions"});
    call(rig::caller("c1"));
    ASSERT_TRUE(pump_until([&] {
        return !server_->notified.empty() && server_->notified.back().body.find(l.since) == 3;
    })) << server_->notified.back().body;
    EXPECT_EQ(server_->notified.back().actions, (std::vector<std::string>{"default", l.answer}));
    call(rig::caller("c2"));
    ASSERT_TRUE(pump_until([&] { return server_->notified.back().summary == l.two; }))
        << server_->notified.back().summary;
    // The singular form exists for languages that count one otherwise; the
    // module shows the count from two on.
    EXPECT_STREQ(dngettext("pidgin-vellomar", "%u caller waiting", "%u callers waiting", 1),
                 l.singular);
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

// ---- Dismissed, closed by the server, urgent -----------------------------------------

TEST_F(Notify, DismissedHoldsUntilAnotherCallBeginsToWaitOrTheCallRingsAnew)
{
    const guint32 id = first_call_closed_by_server(dismissed);
    ASSERT_NE(id, 0u);
    const size_t before = server_->notified.size();
    tick();
    tick();
    clock.advance_seconds(5);
    pump_quiet();
    EXPECT_EQ(server_->notified.size(), before) << "the agent dismissed it";

    // Another call begins to wait: news, and the dismissed one comes along.
    call(rig::caller("c2"));
    ASSERT_TRUE(pump_until([&] {
        return server_->notified.size() > before &&
               server_->notified.back().summary == "2 callers waiting";
    }));
    EXPECT_EQ(server_->showing().size(), 1u);

    // Both dismissed at once; a transfer of the first rings it anew.
    server_->closed(server_->showing()[0], dismissed);
    pump_quiet();
    const size_t dismissed_both = server_->notified.size();
    tick();
    pump_quiet();
    EXPECT_EQ(server_->notified.size(), dismissed_both) << "the dismissal holds for both";
    receive(service_account_, rig::caller("c1"), "this is a transfer, please see: x");
    settle();
    ASSERT_TRUE(pump_until([&] { return server_->showing().size() == 1; }));
    EXPECT_EQ(server_->notified.back().summary, rig::caller("c1")) << "only the one that rang";

    // Dismissed again; the agent's account drops and signs on again.
    server_->closed(server_->showing()[0], dismissed);
    pump_quiet();
    disconnect(service_account_);
    connect(service_account_);
    EXPECT_TRUE(pump_until([&] { return server_->showing().size() == 1; }))
        << "back online, the calls that still wait ring anew";
}

// Whatever closed it, if not the agent: shown again at once, not at the next
// ring (stock dunst drops a notification after 10 s, GNOME's after 5 s).
class ClosedByServer : public Notify, public ::testing::WithParamInterface<guint32> {};

std::string reason_name(const ::testing::TestParamInfo<guint32> &info)
{
    switch (info.param) {
    case 1: return "Expired";
    case 3: return "ClosedByCall";
    default: return "Undefined";
    }
}

INSTANTIATE_TEST_SUITE_P(Reasons, ClosedByServer, ::testing::Values(1u, 3u, 4u), reason_name);

TEST_P(ClosedByServer, ItIsShownAgainAtOnce)
{
    const guint32 id = first_call_closed_by_server(GetParam());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(pump_until([&] { return server_->showing().size() == 1; }))
        << "back before any tick";
    const Notified &again = server_->notified.back();
    EXPECT_EQ(again.replaces_id, 0u) << "a new one: the old id is gone";
    EXPECT_EQ(again.summary, rig::caller("c1"));
    EXPECT_EQ(again.expire_timeout, 0);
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
                                           UrgentCase{"Short", 45, "Waiting under 1 min: "},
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
    server_->closed(id, dismissed);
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

    // Dismissed once urgent: that holds (it came back once).
    server_->closed(server_->showing()[0], dismissed);
    pump_quiet(50);
    clock.advance_seconds(180);
    pump_quiet();
    EXPECT_TRUE(server_->showing().empty());
}

// Urgent, the summary counts whole minutes: one update as each minute turns,
// each right to the minute, and none between.
TEST_F(Notify, TheUrgentSummaryCountsWholeMinutesOneUpdateEach)
{
    start();
    call(rig::caller("c1"));
    receive(service_account_, rig::caller("c1"), "/identity Pat");
    settle();
    pump_quiet(50);
    clock.advance(120 * 1000 - clock.now());
    ASSERT_TRUE(
        pump_until([&] { return server_->notified.back().summary == "Waiting 2 min: Pat"; }));
    pump_quiet(50);
    const size_t at_two = server_->notified.size();
    for (guint minute = 3; minute <= 5; ++minute) {
        clock.advance(minute * 60 * 1000 - 1000 - clock.now());
        pump_quiet(30);
        EXPECT_EQ(server_->notified.size(), at_two + (minute - 3)) << "none within the minute";
        clock.advance(1000);
        ASSERT_TRUE(pump_until([&] {
            return server_->notified.back().summary ==
                   "Waiting " + std::to_string(minute) + " min: Pat";
        }));
    }
    pump_quiet();
    EXPECT_EQ(server_->notified.size(), at_two + 3);
}

// The wait is counted whether or not a server shows it: a server that
// restarts meanwhile finds the wait as long as it is.
TEST_F(Notify, TheWaitIsToldTrueAfterTheServerWasAway)
{
    start();
    const time_t start = std::time(nullptr);
    call(rig::caller("c1"));
    receive(service_account_, rig::caller("c1"), "/identity Pat");
    ASSERT_TRUE(notified(1));
    clock.advance_seconds(5);
    server_.reset(); // the server quits
    pump_quiet();
    clock.advance_seconds(115); // 2 min into the call, with no server
    pump_quiet(50);
    start_server();
    ASSERT_TRUE(pump_until([&] { return !server_->notified.empty(); }));
    ASSERT_TRUE(pump_until([&] { return server_->showing().size() == 1; }));
    const Notified &back = server_->notified.back();
    EXPECT_EQ(back.summary, "Waiting 2 min: Pat") << "turned urgent at 2 min, server or not";
    EXPECT_TRUE(says_since(back.body, start)) << back.body;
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
    EXPECT_TRUE(pump_until([&] { return server_->showing().size() == 1; }));
    EXPECT_EQ(server_->notified.back().summary, "2 callers waiting");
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

// A desktop that starts its notification server on demand; this one only
// leaves a mark each time it is asked, and fails.
class FailingStart : public Notify {
protected:
    void SetUp() override
    {
        Notify::SetUp();
        char *dir = g_dir_make_tmp("vellomar-start-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        g_free(dir);
        marks_ = dir_ + "/asked";
        script_ = dir_ + "/start";
        const std::string text = "#!/bin/sh\necho asked >> '" + marks_ + "'\nexit 1\n";
        ASSERT_TRUE(g_file_set_contents(script_.c_str(), text.c_str(), -1, nullptr));
        g_chmod(script_.c_str(), 0700);
        bus_ = std::make_unique<rig::SessionBus>(script_);
        ASSERT_TRUE(bus_->running());
    }
    void TearDown() override
    {
        Notify::TearDown();
        g_unlink(marks_.c_str());
        g_unlink(script_.c_str());
        g_rmdir(dir_.c_str());
    }
    int asked() const
    {
        char *got = nullptr;
        if (!g_file_get_contents(marks_.c_str(), &got, nullptr, nullptr))
            return 0;
        const int times = static_cast<int>(std::count(got, got + std::strlen(got), '\n'));
        g_free(got);
        return times;
    }
    static size_t failed_starts()
    {
        return std::count_if(rig::recorded().debug.begin(), rig::recorded().debug.end(),
                             [](const rig::DebugLine &line) {
                                 return line.text.rfind("no notification server to start: ", 0) ==
                                        0;
                             });
    }
    std::string dir_, marks_, script_;
};

TEST_F(FailingStart, ANewWaitingCallAsksAgainAtMostOnceAMinute)
{
    load_module();
    pump_quiet();
    EXPECT_EQ(asked(), 0) << "no call waits: nothing to start it for";

    call(rig::caller("c1"));
    EXPECT_TRUE(pump_until([&] { return asked() == 1; }));
    EXPECT_TRUE(pump_until([&] { return failed_starts() == 1; })) << "said once";
    settle();
    clock.advance_seconds(20);
    call(rig::caller("c2")); // within the minute
    settle();
    tick();
    pump_quiet();
    EXPECT_EQ(asked(), 1) << "not again within the minute";
    clock.advance_seconds(120);
    pump_quiet();
    EXPECT_EQ(asked(), 1) << "the calls that wait ask nothing by themselves";

    call(rig::caller("c3")); // a new call, past the minute
    EXPECT_TRUE(pump_until([&] { return asked() == 2; })) << "asked again";
    EXPECT_TRUE(pump_until([&] { return failed_starts() == 2; }));
    EXPECT_GE(sounds(), 5u) << "the calls ring as ever";

    unload_module(); // the pause belongs to the module
    EXPECT_EQ(module_timers(), 0u);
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
    size_t presents; // which of the two calls, by age
    bool hidden;
};

void PrintTo(const Click &c, std::ostream *os) { *os << c.name; }

class Answering : public NotifyWindows, public ::testing::WithParamInterface<Click> {};

INSTANTIATE_TEST_SUITE_P(Clicks, Answering,
                         ::testing::Values(Click{"Default", "default", 0, false},
                                           Click{"AnswerSecond", "answer-2", 1, false},
                                           Click{"DefaultHidden", "default", 0, true},
                                           Click{"AnswerSecondHidden", "answer-2", 1, true}),
                         [](const ::testing::TestParamInfo<Click> &info) {
                             return info.param.name;
                         });

TEST_P(Answering, TheActionBringsTheConversationToTheFrontAndTheCallStillRings)
{
    start();
    PurpleConversation *convs[] = {call(rig::caller("c1")), nullptr};
    clock.advance_seconds(1);
    convs[1] = call(rig::caller("c2"));
    settle();
    ASSERT_TRUE(pump_until([&] {
        return !server_->notified.empty() &&
               server_->notified.back().summary == "2 callers waiting";
    }));
    pump_quiet(50);
    PurpleConversation *conv = convs[GetParam().presents];
    auto *gtkconv = static_cast<PidginConversation *>(conv->ui_data);
    ASSERT_NE(gtkconv, nullptr);
    GtkNotebook *notebook = GTK_NOTEBOOK(window_->notebook);
    if (GetParam().presents == 0)
        gtk_notebook_set_current_page(notebook, 1); // c1's tab behind c2's
    ASSERT_NE(gtk_notebook_get_current_page(notebook),
              gtk_notebook_page_num(notebook, gtkconv->tab_cont))
        << "the call's tab is behind the other";
    if (GetParam().hidden) {
        rig::hide_conversation(conv);
        ASSERT_TRUE(pidgin_conv_is_hidden(gtkconv));
    }
    g_presented.clear();

    server_->invoke(id_of(0), GetParam().action);
    ASSERT_TRUE(pump_until([&] { return !g_presented.empty(); })) << "presented";
    EXPECT_NE(g_presented[0], static_cast<guint32>(GDK_CURRENT_TIME))
        << "with the X server's time, not Pidgin's last user time";
    EXPECT_FALSE(pidgin_conv_is_hidden(gtkconv));
    EXPECT_EQ(gtkconv->win, window_);
    EXPECT_EQ(gtk_notebook_get_current_page(notebook),
              gtk_notebook_page_num(notebook, gtkconv->tab_cont));
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window_->window)), gtkconv->entry);

    // The other call stays in view, alone.
    PurpleConversation *other = convs[1 - GetParam().presents];
    ASSERT_TRUE(pump_until(
        [&] { return server_->notified.back().summary == purple_conversation_get_name(other); }));
    const size_t rang = sounds();
    tick();
    EXPECT_EQ(sounds(), rang + 1) << "presenting is no answer: the calls still ring";
}

// Opening is not dismissing: GNOME's, Xfce's and MATE's servers close a
// notification with "dismissed by the user" right after its action ran, and
// a server may close it as the call's window comes to the front. The call
// that still waits once the agent looks elsewhere is back by the next ring.
struct Opening {
    const char *name;
    bool action;    // the notification's action was invoked
    bool closed;    // then the server closed it, reason 2
    bool looked_at; // the call's window has the focus, its tab shown, when it closes
};

void PrintTo(const Opening &o, std::ostream *os) { *os << o.name; }

class Opened : public NotifyWindows, public ::testing::WithParamInterface<Opening> {};

INSTANTIATE_TEST_SUITE_P(
    Servers, Opened,
    ::testing::Values(Opening{"ClosedAfterItsAction", true, true, false},
                      Opening{"LeftOpenAfterItsAction", true, false, false},
                      Opening{"ClosedAsTheWindowIsInFront", false, true, true}),
    [](const ::testing::TestParamInfo<Opening> &info) { return info.param.name; });

TEST_P(Opened, TheCallIsBackByTheNextRingOnceTheAgentLooksElsewhere)
{
    const Opening &o = GetParam();
    start();
    PurpleConversation *conv = call(rig::caller("c1"));
    settle();
    ASSERT_TRUE(notified(1));
    pump_quiet(50);
    const guint32 id = id_of(0);
    if (o.action) {
        server_->invoke(id, "default");
        ASSERT_TRUE(pump_until([&] { return !g_presented.empty(); }));
    }
    if (o.looked_at) {
        rig::give_focus(window_->window, true);
        ASSERT_TRUE(gtk_window_has_toplevel_focus(GTK_WINDOW(window_->window)));
    }
    if (o.closed)
        server_->closed(id, dismissed);
    pump_quiet();
    EXPECT_TRUE(server_->showing().empty()) << "the agent has the call in front";

    rig::process_gtk_events();               // the display's own focus news, if presenting gave it
    rig::give_focus(window_->window, false); // looks elsewhere, unanswered
    tick();
    ASSERT_TRUE(pump_until([&] { return server_->showing().size() == 1; }))
        << "no dismissal: back by the ring";
    EXPECT_EQ(server_->notified.back().summary, rig::caller("c1"));
    send(conv, "Hello");
    EXPECT_TRUE(pump_until([&] { return server_->showing().empty(); }));
}

// A server that leaves the notification open after its action (dunst): the
// list goes on without the call opened, and the agent's dismissal of it
// later is a dismissal all the same.
TEST_F(NotifyWindows, ADismissalAfterAnOpeningStillHolds)
{
    start();
    call(rig::caller("c1"));
    clock.advance_seconds(1);
    call(rig::caller("c2"));
    clock.advance_seconds(1);
    call(rig::caller("c3"));
    ASSERT_TRUE(pump_until([&] {
        return !server_->notified.empty() &&
               server_->notified.back().summary == "3 callers waiting";
    }));
    pump_quiet(50);
    const guint32 id = id_of(0);
    server_->invoke(id, "default"); // c1, the longest waiting
    ASSERT_TRUE(
        pump_until([&] { return server_->notified.back().summary == "2 callers waiting"; }));
    EXPECT_EQ(server_->notified.back().replaces_id, id) << "updated in place";
    rig::give_focus(window_->window, false); // the agent looks elsewhere

    clock.advance_seconds(5);
    pump_quiet(50);
    server_->closed(id, dismissed); // the agent, later
    pump_quiet();
    EXPECT_TRUE(server_->showing().empty());
    // Presenting may have given the window the display's real focus, whose
    // news comes later: the agent has looked elsewhere since.
    rig::process_gtk_events();
    rig::give_focus(window_->window, false);
    tick();
    ASSERT_TRUE(pump_until([&] { return server_->showing().size() == 1; }))
        << "the call opened and left waiting is back by the ring";
    EXPECT_EQ(server_->notified.back().summary, rig::caller("c1")) << "the other two dismissed";
}

// Pidgin's stock placement opens a new call as a tab behind the one the
// agent types in: the window has the focus, but the call is not seen.
TEST_F(NotifyWindows, ACallInABackgroundTabIsNotifiedUntilItsTabIsShown)
{
    start();
    rig::give_focus(window_->window, true);
    PurpleConversation *front = call(rig::caller("c1"));
    settle();
    pump_quiet();
    EXPECT_TRUE(server_->notified.empty()) << "the agent looks at it";

    PurpleConversation *behind = call(rig::caller("c2"));
    GtkNotebook *notebook = GTK_NOTEBOOK(window_->notebook);
    auto page = [&](PurpleConversation *conv) {
        return gtk_notebook_page_num(notebook,
                                     static_cast<PidginConversation *>(conv->ui_data)->tab_cont);
    };
    gtk_notebook_set_current_page(notebook, page(front));
    ASSERT_TRUE(pump_until([&] { return server_->showing().size() == 1; }))
        << "behind the tab in front: notified at once";
    EXPECT_EQ(server_->notified.back().summary, rig::caller("c2"));

    tick();
    clock.advance_seconds(100); // turns urgent behind: still notified
    ASSERT_TRUE(pump_until([&] { return server_->notified.back().hints.at("urgency") == "2"; }));
    EXPECT_EQ(server_->notified.back().summary, "Waiting 2 min: " + rig::caller("c2"));

    // The agent switches to it: within a second it is the other one shown.
    gtk_notebook_set_current_page(notebook, page(behind));
    clock.advance_seconds(1);
    ASSERT_TRUE(pump_until(
        [&] { return server_->notified.back().summary == "Waiting 2 min: " + rig::caller("c1"); }));
    EXPECT_EQ(server_->showing().size(), 1u);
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

// The server's action for a call whose conversation the host has freed
// meanwhile (run under ASan: a read of it would be caught).
TEST_F(NotifyWindows, AnActionForACallThatEndedMeanwhilePresentsNothing)
{
    start();
    call(rig::caller("c1"));
    clock.advance_seconds(1);
    PurpleConversation *second = call(rig::caller("c2"));
    ASSERT_TRUE(pump_until([&] {
        return !server_->notified.empty() &&
               server_->notified.back().summary == "2 callers waiting";
    }));
    pump_quiet(50);
    const guint32 id = id_of(0);
    close(second);
    server_->invoke(id, "answer-2"); // sent before the server heard of the close
    pump_quiet();
    g_presented.clear();
    pump_quiet();
    EXPECT_TRUE(g_presented.empty());
    EXPECT_EQ(server_->notified.back().summary, rig::caller("c1"));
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
