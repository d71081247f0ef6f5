// SPDX-License-Identifier: GPL-2.0-or-later
// Ringing over virtual time: one sound when a call is placed while the ringer
// is idle, then one sound a tick, for the oldest unanswered call, until none
// is left.
#include "support/rig.h"

#include <algorithm>

#include <prefs.h>

#include "service/service.h"
#include "settings/settings.h"

namespace {

using rig::recorded;

class Ringing : public rig::Test {
protected:
    void SetUp() override
    {
        rig::Test::SetUp();
        load_module();
    }

    // A caller's first message, and the "/more" exchange that follows it.
    void call_in(PurpleAccount *account, const std::string &who) { receive(account, who, "hi"); }
    void answered_by_service(PurpleAccount *account, const std::string &who)
    {
        receive(account, who, "answered by Sam");
    }
    const PurpleAccount *last_sound_account() const { return recorded().sounds.back().account; }
};

TEST_F(Ringing, FirstCallRingsAtOnceThenEveryIntervalUntilAnswered)
{
    call_in(service_account_, rig::caller("c1"));
    ASSERT_EQ(sounds(), 1u);
    EXPECT_EQ(recorded().sounds[0].event, PURPLE_SOUND_FIRST_RECEIVE);
    EXPECT_EQ(recorded().sounds[0].account, service_account_);

    clock.advance_seconds(29.9);
    EXPECT_EQ(sounds(), 1u);
    clock.advance_seconds(0.1);
    EXPECT_EQ(sounds(), 2u);
    clock.advance_seconds(60);
    EXPECT_EQ(sounds(), 4u);

    answered_by_service(service_account_, rig::caller("c1"));
    clock.advance_seconds(300);
    EXPECT_EQ(sounds(), 4u) << "an answered call rings no more";
}

TEST_F(Ringing, TwoCallersFiveSecondsApartShareOneRinger)
{
    call_in(service_account_, rig::caller("c1"));
    clock.advance_seconds(5);
    call_in(service_account_, rig::caller("c2"));
    EXPECT_EQ(sounds(), 1u) << "the ringer runs: the second call makes no sound of its own";

    clock.advance_seconds(25); // first tick, 30 s after the first call
    EXPECT_EQ(sounds(), 2u);
    EXPECT_EQ(last_sound_account(), service_account_);

    answered_by_service(service_account_, rig::caller("c1"));
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), 3u) << "the second call still waits";
    answered_by_service(service_account_, rig::caller("c2"));
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), 3u);
    clock.advance_seconds(300);
    EXPECT_EQ(sounds(), 3u);
}

TEST_F(Ringing, EachTickRingsOnceForTheOldestUnansweredCall)
{
    PurpleAccount *second = add_account("agent2@" + rig::domain + "/desk");
    call_in(service_account_, rig::caller("c1"));
    call_in(second, rig::caller("c2"));
    call_in(second, rig::caller("c3"));
    clock.advance(1800);
    answered_by_service(service_account_, rig::caller("c1"));

    for (int tick = 1; tick <= 3; ++tick) {
        clock.advance_seconds(30);
        EXPECT_EQ(sounds(), 1u + tick) << "one sound a tick, however many calls wait";
        EXPECT_EQ(last_sound_account(), second) << "for the second caller's account";
    }
}

TEST_F(Ringing, ACallPlacedWhileTheTimerRunsWaitsForTheNextTick)
{
    PurpleAccount *second = add_account("agent2@" + rig::domain + "/desk");
    call_in(service_account_, rig::caller("c1"));
    clock.advance(1800);
    answered_by_service(service_account_, rig::caller("c1")); // every earlier call answered
    clock.advance_seconds(10);
    call_in(second, rig::caller("c2"));
    EXPECT_EQ(sounds(), 1u) << "the timer still runs: no sound of its own";
    clock.advance_seconds(18.2); // the tick at 30 s
    EXPECT_EQ(sounds(), 2u);
    EXPECT_EQ(last_sound_account(), second);
}

TEST_F(Ringing, ClosingTheOnlyUnansweredCallEndsTheRinger)
{
    call_in(service_account_, rig::caller("c1"));
    clock.advance(1800);
    close(im(service_account_, rig::caller("c1")));
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), 1u) << "the next tick finds no call";

    // The ringer is idle again: a new call rings at once.
    call_in(service_account_, rig::caller("c2"));
    EXPECT_EQ(sounds(), 2u);
}

TEST_F(Ringing, AnsweringEveryCallLetsTheNextCallRingAtOnce)
{
    call_in(service_account_, rig::caller("c1"));
    clock.advance(1800);
    answered_by_service(service_account_, rig::caller("c1"));
    clock.advance_seconds(30); // this tick finds nobody and ends the timer
    EXPECT_EQ(sounds(), 1u);
    call_in(service_account_, rig::caller("c2"));
    EXPECT_EQ(sounds(), 2u);
}

struct IntervalCase {
    int seconds;
};

void PrintTo(const IntervalCase &c, std::ostream *os) { *os << c.seconds << " s"; }

class Interval : public Ringing, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(Interval, ZeroOrLessDisablesRinging)
{
    purple_prefs_set_int(pref_ring_interval, GetParam().seconds);
    call_in(service_account_, rig::caller("c1"));
    EXPECT_EQ(sounds(), 0u);
    EXPECT_EQ(module_timers(), 1u) << "only the \"/more\" request";
    clock.advance(1800); // "/more" goes out and would start ringing
    EXPECT_EQ(module_timers(), 0u) << "nothing of the module's is left scheduled";
    clock.advance_seconds(600);
    EXPECT_EQ(sounds(), 0u);

    // Switched on again, the next call rings: the ringer was never marked on.
    purple_prefs_set_int(pref_ring_interval, 30);
    call_in(service_account_, rig::caller("c2"));
    EXPECT_EQ(sounds(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Interval, ::testing::Values(IntervalCase{0}, IntervalCase{-5}));

// The host's timer counts milliseconds in 32 bits. A stored interval is never
// turned into a shorter one: one longer than the timer holds rings at the
// longest interval it holds.
struct LongIntervalCase {
    int seconds;
    guint64 delay_ms; // of the ring timer
};

void PrintTo(const LongIntervalCase &c, std::ostream *os) { *os << c.seconds << " s"; }

class LongInterval : public Ringing, public ::testing::WithParamInterface<LongIntervalCase> {};

TEST_P(LongInterval, NeverBecomesAShorterOne)
{
    const LongIntervalCase &c = GetParam();
    purple_prefs_set_int(pref_ring_interval, c.seconds);
    call_in(service_account_, rig::caller("c1"));
    ASSERT_EQ(sounds(), 1u);
    ASSERT_EQ(module_timers(), 2u) << "the ring timer and the \"/more\" request";
    const auto delays = clock.pending_delays();
    EXPECT_EQ(std::count(delays.begin(), delays.end(), c.delay_ms), 1) << "the ring timer";

    clock.advance_seconds(60);
    EXPECT_EQ(sounds(), 1u) << "the next ring is far off";
    EXPECT_EQ(module_timers(), 1u) << "only the ring timer is left";
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongInterval,
    ::testing::Values(LongIntervalCase{4294967, 4294967000u}, // the longest that fits
                      LongIntervalCase{4294968, G_MAXUINT},   // wrapped to 704 ms
                      LongIntervalCase{536870912, G_MAXUINT}, // wrapped to 0 ms
                      LongIntervalCase{G_MAXINT, G_MAXUINT}));

TEST_F(Ringing, TheIntervalIsReadWhenRingingStarts)
{
    purple_prefs_set_int(pref_ring_interval, 5);
    call_in(service_account_, rig::caller("c1"));
    purple_prefs_set_int(pref_ring_interval, 60); // applies from the next start
    clock.advance_seconds(5);
    EXPECT_EQ(sounds(), 2u);
    clock.advance_seconds(5);
    EXPECT_EQ(sounds(), 3u);
}

TEST_F(Ringing, NoTimerIsLeftOnceEveryCallIsAnswered)
{
    call_in(service_account_, rig::caller("c1"));
    EXPECT_EQ(module_timers(), 2u) << "the ring timer and the \"/more\" request";
    clock.advance(1800);
    answered_by_service(service_account_, rig::caller("c1"));
    EXPECT_EQ(module_timers(), 1u);
    clock.advance_seconds(30);
    EXPECT_EQ(module_timers(), 0u) << "the agent's client idles";
}

} // namespace
