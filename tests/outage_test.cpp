// SPDX-License-Identifier: GPL-2.0-or-later
// Calls through outages of the agent's own connection and restarts of the
// server, on the real core: the account drops (silently, with the protocol
// reporting its contacts offline as the stream ends, or after a connection
// error), or the server signs every contact off before it goes; then the
// account signs on again and the callers come back.
#include "support/rig.h"

#include <functional>
#include <vector>

#include <connection.h>
#include <core.h>
#include <prpl.h>

namespace {

using rig::recorded;

void granted_cb(void *) {}

class Outage : public rig::Test {
protected:
    void SetUp() override
    {
        rig::Test::SetUp();
        load_module();
    }

    // The service's subscription request, granted by the module: the
    // caller's entry is listed.
    void subscribe(const std::string &who)
    {
        purple_account_request_authorization(service_account_, who.c_str(), "sub", nullptr, nullptr,
                                             FALSE, granted_cb, granted_cb, nullptr);
    }
    bool listed(const std::string &who) const
    {
        return purple_find_buddy(service_account_, who.c_str()) != nullptr;
    }
    // A caller online with its entry, whose call has asked for more and waits.
    void waiting_call(const std::string &who)
    {
        subscribe(who);
        buddy_signs_on(service_account_, who);
        receive(service_account_, who, "hi");
        clock.advance(1800);
    }
};

// ---- Waiting calls keep waiting ------------------------------------------

class Dropping;
struct Drop {
    const char *name;
    // How the account goes offline while the calls of `callers` wait.
    std::function<void(Dropping &, const std::vector<std::string> &callers)> go;
    double seconds_down; // before the account signs on again
};

void PrintTo(const Drop &drop, std::ostream *os) { *os << drop.name; }

class Dropping : public Outage, public ::testing::WithParamInterface<Drop> {
public:
    static const std::vector<Drop> &drops();
};

const std::vector<Drop> &Dropping::drops()
{
    using Callers = const std::vector<std::string> &;
    static const std::vector<Drop> table = {
        {"AccountDisconnected", // the host sets the buddies offline silently
         [](Dropping &t, Callers) { t.disconnect(t.service_account_); }, 60},
        {"ProtocolReportsContactsOfflineAsItCloses",
         [](Dropping &t, Callers) {
             rig::report_contacts_offline_on_close(true);
             t.disconnect(t.service_account_);
         },
         60},
        {"ConnectionError",
         [](Dropping &t, Callers) {
             rig::report_contacts_offline_on_close(true);
             t.connection_error(t.service_account_);
             t.clock.advance(0); // the host's disconnect
         },
         60},
        {"AccountDisabled",
         [](Dropping &t, Callers) {
             rig::report_contacts_offline_on_close(true);
             purple_account_set_enabled(t.service_account_, purple_core_get_ui(), FALSE);
         },
         60},
        {"ServerShutsDownForAMinute", // every contact's offline presence first
         [](Dropping &t, Callers callers) {
             for (const auto &who : callers)
                 t.buddy_signs_off(t.service_account_, who);
             t.disconnect(t.service_account_);
         },
         60},
        {"ServerRestartsWithinTheRemovalDelay",
         [](Dropping &t, Callers callers) {
             for (const auto &who : callers)
                 t.buddy_signs_off(t.service_account_, who);
             t.disconnect(t.service_account_);
         },
         3},
    };
    return table;
}

TEST_P(Dropping, CallsRingAgainOnceTheCallersAreBackAndNoEntryGoes)
{
    const Drop &drop = GetParam();
    const std::vector<std::string> callers = {rig::transient("c1"), rig::transient("c2")};
    for (const auto &who : callers)
        waiting_call(who);

    drop.go(*this, callers);
    ASSERT_FALSE(purple_account_is_connected(service_account_));
    clock.advance_seconds(drop.seconds_down);
    connect(service_account_);
    for (const auto &who : callers)
        buddy_signs_on(service_account_, who);

    const size_t rung = sounds();
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), rung + 1) << "the calls wait: the next tick rings";
    for (const auto &who : callers)
        EXPECT_EQ(mores_sent(who), 2u) << who << ": the first one, and one after sign-on";

    clock.advance_seconds(120);
    EXPECT_TRUE(recorded().removed.empty());
    for (const auto &who : callers)
        EXPECT_TRUE(listed(who)) << who;
}

INSTANTIATE_TEST_SUITE_P(Ways, Dropping, ::testing::ValuesIn(Dropping::drops()),
                         [](const ::testing::TestParamInfo<Drop> &info) {
                             return std::string(info.param.name);
                         });

// A caller's own departure: one who is back within the removal delay has not
// left; one who stays away has; one the agent or a colleague answered stays
// answered whatever it does.
struct Departure {
    const char *name;
    std::function<void(Outage &, const std::string &who)> before; // while the call waits
    bool back;         // signs on again 5 s after signing off
    size_t rings;      // sounds in the 30 s after
    bool still_listed; // 10 s after the sign-off
};

void PrintTo(const Departure &d, std::ostream *os) { *os << d.name; }

class Departing : public Outage, public ::testing::WithParamInterface<Departure> {};

TEST_P(Departing, RingsAndKeepsItsEntryOnlyWhileItsCallerIsThere)
{
    const Departure &d = GetParam();
    const std::string who = rig::transient("c1");
    waiting_call(who);
    if (d.before)
        d.before(*this, who);

    buddy_signs_off(service_account_, who);
    clock.advance(5000);
    if (d.back)
        buddy_signs_on(service_account_, who);
    const size_t rung = sounds();
    clock.advance(4999);
    EXPECT_TRUE(listed(who)) << "not before ten seconds";
    clock.advance(1);
    EXPECT_EQ(listed(who), d.still_listed);
    clock.advance_seconds(25);
    EXPECT_EQ(sounds(), rung + d.rings);
    EXPECT_NE(im(service_account_, who), nullptr) << "the conversation stays open";
}

INSTANTIATE_TEST_SUITE_P(
    Callers, Departing,
    ::testing::Values(Departure{"BackWithinTheDelay", nullptr, true, 1, true},
                      Departure{"NeverBack", nullptr, false, 0, false},
                      Departure{"RepliedToThenBack",
                                [](Outage &t, const std::string &who) {
                                    t.send(t.im(t.service_account_, who), "hello");
                                },
                                true, 0, true},
                      Departure{"AnsweredByAColleagueThenBack",
                                [](Outage &t, const std::string &who) {
                                    t.receive(t.service_account_, who, "answered by Sam");
                                },
                                true, 0, true}),
    [](const ::testing::TestParamInfo<Departure> &info) { return std::string(info.param.name); });

// ---- Nothing goes into a failing connection --------------------------------

// Between the connection error and the host's disconnect the account still
// counts as connected, but the server reads nothing: a request falling due
// then, a gone notice and a removal wait, and the request after sign-on
// covers what was lost.
TEST_F(Outage, NothingIsWrittenBetweenAConnectionErrorAndTheDisconnect)
{
    const std::string asking = rig::caller("asking"), closing = rig::caller("closing");
    const std::string departed = rig::transient("departed");
    receive(service_account_, closing, "hi");
    subscribe(departed);
    buddy_signs_on(service_account_, departed);
    buddy_signs_off(service_account_, departed);
    clock.advance(9000);
    ASSERT_EQ(mores_sent(closing), 1u);

    receive(service_account_, asking, "hi"); // its "/more" is due within 1.8 s
    connection_error(service_account_, 2000);
    close(im(service_account_, closing));
    clock.advance(1999);
    ASSERT_TRUE(purple_account_is_connected(service_account_)) << "the host has not disconnected";
    EXPECT_EQ(mores_sent(asking), 0u);
    EXPECT_TRUE(recorded().raw.empty()) << "no gone notice";
    EXPECT_TRUE(listed(departed));
    EXPECT_TRUE(recorded().removed.empty());

    clock.advance(1);
    ASSERT_FALSE(purple_account_is_connected(service_account_));
    connect(service_account_);
    clock.advance(1800);
    EXPECT_EQ(mores_sent(asking), 1u) << "after sign-on";
    EXPECT_EQ(mores_sent(closing), 1u) << "closed: nothing more";
    EXPECT_TRUE(listed(departed)) << "its caller may yet be reported back";
    clock.advance_seconds(10);
    EXPECT_FALSE(listed(departed)) << "not back: it left";
    EXPECT_EQ(recorded().removed.size(), 1u);
}

// ---- Every open call asks again after each sign-on ---------------------------

TEST_F(Outage, EachSignOnAsksOnceForEveryOpenCallAndAnsweredCallsStayQuiet)
{
    const std::string replied = rig::caller("replied"), taken = rig::caller("taken");
    const std::string closed = rig::caller("closed");
    for (const auto &who : {replied, taken, closed})
        receive(service_account_, who, "hi");
    clock.advance(1800);
    send(im(service_account_, replied), "hello");
    receive(service_account_, taken, "answered by Sam");
    close(im(service_account_, closed));
    clock.advance_seconds(30); // the last tick finds no call waiting
    const size_t rung = sounds();

    for (size_t outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE(outage);
        disconnect(service_account_);
        clock.advance_seconds(60);
        connect(service_account_);
        EXPECT_EQ(mores_sent(replied), outage) << "not at the instant of sign-on";
        clock.advance(1800);
        EXPECT_EQ(mores_sent(replied), outage + 1);
        EXPECT_EQ(mores_sent(taken), outage + 1);
        EXPECT_EQ(mores_sent(closed), 1u);
    }
    clock.advance_seconds(120);
    EXPECT_EQ(sounds(), rung) << "answered calls stay answered";
    EXPECT_EQ(recorded().sent.size(), 3u + 2 * 2 + 1) << "the three first, two per sign-on, "
                                                         "the reply";
}

// The server bounces a request to a caller who is not back yet: it is sent
// when the caller is, once; a caller without an entry is asked at once.
TEST_F(Outage, ARequestAfterSignOnWaitsForItsCallerToBeBack)
{
    const std::string late = rig::transient("late"), unlisted = rig::caller("unlisted");
    waiting_call(late);
    receive(service_account_, unlisted, "hi");
    clock.advance(1800);
    disconnect(service_account_);
    connect(service_account_);
    clock.advance(1800);
    EXPECT_EQ(mores_sent(late), 1u) << "held while its caller is away";
    EXPECT_EQ(mores_sent(unlisted), 2u);
    // The debug log says why nothing went (the line is the contract here:
    // a request held shows nowhere else).
    EXPECT_EQ(count_debug("VLM", "/more held: the caller is offline\n"), 1u);

    clock.advance_seconds(4);
    buddy_signs_on(service_account_, late);
    EXPECT_EQ(mores_sent(late), 1u) << "at a person's pace";
    clock.advance(1800);
    EXPECT_EQ(mores_sent(late), 2u);

    // Back after leaving during the call: asked once more, for what its
    // leaving lost.
    buddy_signs_off(service_account_, late);
    buddy_signs_on(service_account_, late);
    clock.advance_seconds(60);
    EXPECT_EQ(mores_sent(late), 3u) << "owed once";
    EXPECT_EQ(mores_sent(unlisted), 2u);
}

// A caller who signs off in the middle of a replay and comes back is asked
// for more once more: the rest of the transcript comes, and what the window
// shows already stays hidden.
TEST_F(Outage, ACallerBackDuringAReplayIsAskedAgainAndTheReplayCompletes)
{
    const std::string caller = rig::transient("replayed");
    waiting_call(caller);
    ASSERT_EQ(mores_sent(caller), 1u);
    receive(service_account_, caller, "/identity Pat");
    receive(service_account_, caller, "/from Pat my parcel is late");
    receive(service_account_, caller, "/from Sam let me look");
    buddy_signs_off(service_account_, caller);
    clock.advance_seconds(3);
    EXPECT_EQ(mores_sent(caller), 1u) << "nobody to ask while away";
    buddy_signs_on(service_account_, caller);
    EXPECT_EQ(mores_sent(caller), 1u) << "at a person's pace";
    clock.advance(1800);
    EXPECT_EQ(mores_sent(caller), 2u);

    // The service replays the whole transcript again.
    rig::recorded().writes.clear();
    for (const char *line : {"/from Pat my parcel is late", "/from Sam let me look",
                             "/from Sam it left on Monday", "/from Pat thank you"})
        receive(service_account_, caller, line);
    std::vector<std::string> shown;
    for (const rig::Write &write : rig::recorded().writes)
        shown.push_back(write.message);
    EXPECT_EQ(shown, (std::vector<std::string>{"it left on Monday", "thank you"}));

    // Asked once for each return, whatever else asks meanwhile.
    buddy_signs_off(service_account_, caller);
    buddy_signs_on(service_account_, caller);
    receive(service_account_, caller, "this is a transfer, please see: Sam");
    clock.advance_seconds(60);
    EXPECT_EQ(mores_sent(caller), 3u);
}

// ---- A sign-on request belongs to its call -----------------------------------

// Whatever ends the call before its request after sign-on falls due, the
// timer goes with it (under ASan freed memory is poisoned, so a stale read
// crashes).
struct Ending {
    const char *name;
    std::function<void(Outage &, const std::string &who)> end;
};

void PrintTo(const Ending &e, std::ostream *os) { *os << e.name; }

class SignOnRequest : public Outage, public ::testing::WithParamInterface<Ending> {};

TEST_P(SignOnRequest, DiesWithItsCall)
{
    const std::string who = rig::transient("c1");
    waiting_call(who);
    disconnect(service_account_);
    connect(service_account_);
    const size_t sent = recorded().sent.size();
    GetParam().end(*this, who);
    clock.advance_seconds(3600);
    EXPECT_EQ(recorded().sent.size(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SignOnRequest,
    ::testing::Values(
        Ending{"ConversationClosed",
               [](Outage &t, const std::string &who) { t.close(t.im(t.service_account_, who)); }},
        Ending{"AccountDeleted",
               [](Outage &t, const std::string &) {
                   purple_accounts_delete(t.service_account_);
                   t.service_account_ = nullptr;
               }},
        Ending{"ModuleUnloaded", [](Outage &t, const std::string &) { t.unload_module(); }}),
    [](const ::testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });

} // namespace
