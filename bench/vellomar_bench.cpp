// SPDX-License-Identifier: GPL-2.0-or-later
// What the module costs on the host's main loop, measured on the test rig's
// real libpurple paths: messages arrive through serv_got_im and end in the
// conversation UI's write_conv (the rig's recorder, counting only), timers
// run from the rig's virtual clock. The host starts once; benchmarks switch
// the module on and off in the same process, and each one opens the
// conversations it needs and closes them again, so it leaves no call behind.
//
// scripts/bench runs this with repetitions, interleaved at random, and turns
// the figures into ratios in docs/benchmarks.md.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <connection.h>
#include <prefs.h>
#include <server.h>

#include "service/service.h"
#include "settings/settings.h"
#include "support/rig.h"
// After the rig: Pidgin's headers bring X11's None and Bool macros.
#include "support/notification_server.h"
#include "support/pidgin_windows.h"

namespace {

PurpleAccount *g_agent = nullptr;
PurplePlugin *g_module = nullptr;
rig::Clock g_clock;

// A check of what the host was asked to do failed in some benchmark: the run
// ends with a failing status, so the short run in the tests catches it.
bool g_failed = false;

void fail(benchmark::State &state, const char *why)
{
    g_failed = true;
    state.SkipWithError(why);
}

// Longer than the longest "/more" delay (1799 ms).
const guint64 more_delay = 2000;
const char identity[] = "Pat";

void use_module(bool on)
{
    std::string error;
    if (g_module == nullptr) {
        // Headless conversations have no toolbar to count in.
        g_module = rig::probe_module(false, &error);
        if (g_module == nullptr) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(2);
        }
    }
    if (on && !purple_plugin_is_loaded(g_module) && !rig::load_module(g_module, &error)) {
        std::fprintf(stderr, "could not load the module: %s\n", error.c_str());
        std::exit(2);
    }
    if (!on && purple_plugin_is_loaded(g_module))
        purple_plugin_unload(g_module);
}

void receive(const std::string &from, const std::string &text)
{
    serv_got_im(purple_account_get_connection(g_agent), from.c_str(), text.c_str(),
                static_cast<PurpleMessageFlags>(0), time(nullptr));
}

void send(PurpleConversation *conv, const char *text)
{
    purple_conv_im_send(PURPLE_CONV_IM(conv), text);
}

PurpleConversation *im(const std::string &who)
{
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, who.c_str(), g_agent);
}

void close(const std::string &who)
{
    if (PurpleConversation *conv = im(who))
        purple_conversation_destroy(conv);
}

// Bytes the heap holds: small blocks and the large ones mapped on their own.
double heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

size_t writes() { return rig::recorded().write_count; }
size_t sounds() { return rig::recorded().sounds.size(); }
size_t module_timers() { return g_clock.pending_in(VELLOMAR_MODULE_PATH); }

// A caller's chat as the module sees it after its first message: the call is
// placed, "/more" has gone out, and with the module the service has named
// the caller. Without the module it is a plain conversation.
void open_chat(const std::string &from)
{
    receive(from, "hello, is anyone there?");
    g_clock.advance(more_delay);
    receive(from, std::string("/identity ") + identity);
}

// Short plain lines, as callers type them, all different.
std::vector<std::string> chat_lines(size_t count)
{
    std::vector<std::string> lines;
    lines.reserve(count);
    char text[128];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "my order %zu has not arrived, can you check it?", i);
        lines.emplace_back(text);
    }
    return lines;
}

// ---- 1. Message path ----------------------------------------------------------
// Messages per second from serv_got_im to write_conv, in a service
// conversation whose caller's identity is known. The conversation is logged
// either way: the module logs every call, so the host does the same logging
// work without it (what the module's logging costs on its own is the
// "unlogged" row).
void BM_MessagePath(benchmark::State &state)
{
    const bool with_module = state.range(0) != 0;
    const bool logged = state.range(1) != 0;
    static const std::vector<std::string> lines = chat_lines(4096);
    const std::string from = rig::caller("steady");

    use_module(with_module);
    open_chat(from);
    PurpleConversation *conv = im(from);
    if (conv == nullptr) {
        fail(state, "no conversation");
        return;
    }
    if (logged)
        purple_conversation_set_logging(conv, TRUE);
    else if (!with_module)
        purple_conversation_set_logging(conv, FALSE);

    const size_t written = writes();
    size_t next = 0;
    for (auto _ : state) {
        receive(from, lines[next]);
        next = (next + 1) % lines.size();
    }
    const size_t messages = static_cast<size_t>(state.iterations());
    if (writes() - written != messages)
        fail(state, "not every message reached write_conv");
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    close(from);
}
BENCHMARK(BM_MessagePath)->ArgNames({"module", "logged"})->Args({0, 1})->Args({1, 1})->Args({0, 0});

// The same two cases in alternation, one block of messages each, so both
// halves of a round see the same machine: the ratio of each round, median
// over the rounds, is the figure a busy machine moves least.
void BM_MessagePathPaired(benchmark::State &state)
{
    static const std::vector<std::string> lines = chat_lines(4096);
    const size_t block = static_cast<size_t>(state.range(0));
    const std::string from = rig::caller("paired");
    std::vector<double> ratios;
    double plain_ns = 0, module_ns = 0;
    auto time_block = [&](size_t start) {
        const size_t written = writes();
        const auto begin = std::chrono::steady_clock::now();
        for (size_t i = 0; i < block; ++i)
            receive(from, lines[(start + i) % lines.size()]);
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - begin;
        if (writes() - written != block)
            fail(state, "not every message reached write_conv");
        return took.count() / static_cast<double>(block);
    };
    size_t start = 0;
    for (auto _ : state) {
        state.PauseTiming();
        use_module(false);
        open_chat(from);
        purple_conversation_set_logging(im(from), TRUE);
        const double plain = time_block(start);
        close(from);
        use_module(true);
        open_chat(from);
        const double module = time_block(start);
        close(from);
        start += block;
        ratios.push_back(plain / module); // throughput with ÷ throughput without
        plain_ns += plain;
        module_ns += module;
        state.ResumeTiming();
    }
    std::sort(ratios.begin(), ratios.end());
    const auto rounds = static_cast<double>(ratios.size());
    state.counters["rounds"] = rounds;
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["plain_ns"] = plain_ns / rounds;
    state.counters["module_ns"] = module_ns / rounds;
}
BENCHMARK(BM_MessagePathPaired)->ArgName("block")->Arg(1000)->Iterations(30);

// ---- 2. Replay scaling --------------------------------------------------------
// A transferred chat replaying n lines beginning "/from ": half of them
// repeat an earlier line and are hidden, the other half are laid into the
// window. Cost per line at n; bytes the heap grew per stored line, apart
// from the host's message history, which keeps every line written to a
// conversation, the module's as any other.
// The n lines of a replay, every second one a repeat of an earlier one;
// `shown` gets the indices of the first occurrences.
std::vector<std::string> replay_lines(size_t n, std::vector<size_t> *shown)
{
    std::vector<std::string> replay;
    replay.reserve(n);
    char text[160];
    for (size_t i = 0; i < n; ++i) {
        if (i % 2 == 0 || shown->empty()) {
            std::snprintf(text, sizeof text, "/from %s line %zu: the parcel was sent on Monday",
                          i % 4 == 0 ? identity : "Sam", i / 2);
            shown->push_back(replay.size());
            replay.emplace_back(text);
        } else {
            // An earlier line again, picked from all over the transcript.
            replay.push_back(replay[(*shown)[(i * 2654435761u) % shown->size()]]);
        }
    }
    return replay;
}

// A transferred chat whose replay is about to begin, its history empty.
void open_transferred_chat(const std::string &from)
{
    open_chat(from);
    receive(from, "this is a transfer, please see: the earlier chat");
    g_clock.advance(more_delay);
    purple_conversation_clear_message_history(im(from));
}

void BM_Replay(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<size_t> shown; // indices into replay of the first occurrences
    const std::vector<std::string> replay = replay_lines(n, &shown);
    const size_t stored = shown.size();
    double text_bytes = 0; // of the stored texts, each with its terminating zero
    for (size_t index : shown)
        text_bytes += static_cast<double>(replay[index].size() -
                                          replay[index].find(' ', std::strlen("/from ")));

    use_module(true);
    size_t chat = 0;
    double grown = 0;
    double history = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string from = rig::caller("replay" + std::to_string(chat++));
        open_transferred_chat(from);
        const size_t written = writes();
        const double heap = heap_in_use();
        state.ResumeTiming();

        for (const auto &line : replay)
            receive(from, line);

        state.PauseTiming();
        const double with_history = heap_in_use();
        purple_conversation_clear_message_history(im(from));
        const double without_history = heap_in_use();
        grown += without_history - heap;
        history += with_history - without_history;
        if (writes() - written != stored)
            fail(state, "repeats were shown or new lines hidden");
        close(from);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["lines"] = static_cast<double>(n);
    state.counters["bytes_per_stored_line"] =
        grown / static_cast<double>(state.iterations()) / static_cast<double>(stored);
    state.counters["text_bytes_per_stored_line"] = text_bytes / static_cast<double>(stored);
    state.counters["history_bytes_per_stored_line"] =
        history / static_cast<double>(state.iterations()) / static_cast<double>(stored);
}
BENCHMARK(BM_Replay)->ArgName("lines")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(
    benchmark::kMillisecond);

// ---- 2b. Replayed speakers ----------------------------------------------------
// A replay of 1000 new lines under one speaker of another form than the
// caller's: a short ASCII name (the usual, shaped on its fast path), one
// with accents, one in Hebrew (isolated, and its line's direction read), and
// one of 5,000 letters (cut). Cost per line: each speaker is shaped for its
// line.
void BM_ReplaySpeakers(benchmark::State &state)
{
    std::string speaker;
    switch (state.range(0)) {
    case 0: speaker = "Sam"; break;
    case 1: speaker = "Zo\u00eb-Ren\u00e9e"; break;
    case 2: speaker = "\u05d3\u05e0\u05d4"; break;
    default: speaker = std::string(5000, 'x'); break;
    }
    std::vector<std::string> replay;
    for (size_t i = 0; i < 1000; ++i)
        replay.push_back("/from " + speaker + " line " + std::to_string(i) + " of the transcript");

    use_module(true);
    size_t chat = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string from = rig::caller("speakers" + std::to_string(chat++));
        open_chat(from);
        receive(from, "this is a transfer, please see: the earlier chat");
        g_clock.advance(more_delay);
        const size_t written = writes();
        state.ResumeTiming();

        for (const auto &line : replay)
            receive(from, line);

        state.PauseTiming();
        if (writes() - written != replay.size())
            fail(state, "a replayed line was not shown");
        close(from);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * replay.size()));
}
BENCHMARK(BM_ReplaySpeakers)->ArgName("speaker")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// ---- 3. Ring tick -----------------------------------------------------------
// One ring tick with 1000 calls, all answered but one: the last placed, or
// the first. Each iteration advances the clock by one ring interval: any
// span of one interval holds exactly one tick of the ring timer.
void BM_RingTick(benchmark::State &state)
{
    const size_t calls = static_cast<size_t>(state.range(0));
    const bool first_unanswered = state.range(1) != 0;
    const size_t waiting = first_unanswered ? 0 : calls - 1;

    use_module(true);
    const int interval_ms = purple_prefs_get_int(pref_ring_interval) * 1000;
    std::vector<std::string> callers;
    for (size_t i = 0; i < calls; ++i) {
        callers.push_back(rig::caller("ring" + std::to_string(i)));
        receive(callers.back(), "hello");
    }
    g_clock.advance(more_delay); // every "/more" out: every call unanswered
    for (size_t i = 0; i < calls; ++i)
        if (i != waiting)
            send(im(callers[i]), "good morning, how can I help?");

    const size_t before = sounds();
    for (auto _ : state)
        g_clock.advance(static_cast<guint64>(interval_ms));
    const size_t played = sounds() - before;
    const auto ticks = static_cast<size_t>(state.iterations());
    if (played != ticks)
        fail(state, "not exactly one sound per tick");
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["sounds_per_tick"] = static_cast<double>(played) / static_cast<double>(ticks);

    for (const auto &who : callers)
        close(who);
    g_clock.advance(static_cast<guint64>(interval_ms)); // the tick that ends the ringing
}
BENCHMARK(BM_RingTick)
    ->ArgNames({"calls", "first_unanswered"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMicrosecond);

// ---- 5. Alert tick ----------------------------------------------------------
// One ring interval with 1000 waiting calls in 50 real GTK windows under the
// display: the tick, where each window's urgency hint is cleared, and the
// renewal half a second later, where it is set again. Every change GTK passes
// on to the X server is counted (each is one write of WM_HINTS or of the
// title): per window, one at the tick and one at the renewal, and no title
// change while the count stays the same.
constexpr guint64 renew_ms = 500;

void count_change_cb(GObject *, GParamSpec *, gpointer changes)
{
    ++*static_cast<size_t *>(changes);
}

void BM_AlertTick(benchmark::State &state)
{
    const size_t calls = static_cast<size_t>(state.range(0));
    const size_t windows = static_cast<size_t>(state.range(1));
    if (!rig::init_gtk()) {
        fail(state, "no display: the alerts need real windows (run under xvfb-run -a)");
        return;
    }
    use_module(true);
    const guint64 interval_ms =
        static_cast<guint64>(purple_prefs_get_int(pref_ring_interval)) * 1000;
    size_t hint_changes = 0, title_changes = 0;
    std::vector<PidginWindow *> wins;
    std::vector<std::string> callers;
    // A ring timer an earlier case left (its calls are closed) ends at its
    // next tick: the ringer then starts with the first call here.
    g_clock.advance(interval_ms);
    const guint64 ring_start = g_clock.now();
    for (size_t w = 0; w < windows; ++w) {
        wins.push_back(rig::new_pidgin_window());
        rig::open_conversations_in(wins.back());
        g_signal_connect(wins.back()->window, "notify::urgency-hint", G_CALLBACK(count_change_cb),
                         &hint_changes);
        g_signal_connect(wins.back()->window, "notify::title", G_CALLBACK(count_change_cb),
                         &title_changes);
        for (size_t i = w; i < calls; i += windows) {
            callers.push_back(rig::caller("alert" + std::to_string(i)));
            receive(callers.back(), "hello");
        }
    }
    // Every "/more" out, and on to just after a renewal.
    g_clock.advance(interval_ms + renew_ms - (g_clock.now() - ring_start));

    size_t at_tick = 0, at_renewal = 0, titles = 0;
    for (auto _ : state) {
        size_t before = hint_changes, titles_before = title_changes;
        g_clock.advance(interval_ms - renew_ms); // the tick
        at_tick += hint_changes - before;
        before = hint_changes;
        g_clock.advance(renew_ms); // the renewal
        at_renewal += hint_changes - before;
        titles += title_changes - titles_before;
    }
    const double per_window = static_cast<double>(state.iterations() * windows);
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["windows"] = static_cast<double>(windows);
    state.counters["hint_changes_per_window_at_tick"] = static_cast<double>(at_tick) / per_window;
    state.counters["hint_changes_per_window_at_renewal"] =
        static_cast<double>(at_renewal) / per_window;
    state.counters["title_changes_per_tick"] =
        static_cast<double>(titles) / static_cast<double>(state.iterations());
    if (at_tick != state.iterations() * windows || at_renewal != state.iterations() * windows)
        fail(state, "not exactly one hint change per window at a tick and at its renewal");
    if (titles != 0)
        fail(state, "a title changed while the count stayed the same");

    rig::open_conversations_in(nullptr);
    for (const auto &who : callers)
        close(who);
    g_clock.advance(interval_ms); // the tick that ends the ringing
    for (PidginWindow *win : wins)
        rig::destroy_pidgin_window(win);
    rig::process_gtk_events();
}
BENCHMARK(BM_AlertTick)
    ->ArgNames({"calls", "windows"})
    ->Args({1000, 50})
    ->Unit(benchmark::kMicrosecond);

// ---- 4. Idle ------------------------------------------------------------------
// A call that rings, then is answered: how many of the module's timers are
// pending while it rings, and once the agent merely waits; and what an hour
// of waiting wakes. Each iteration is one ring interval of idle time.
void BM_Idle(benchmark::State &state)
{
    use_module(true);
    const guint64 interval_ms =
        static_cast<guint64>(purple_prefs_get_int(pref_ring_interval)) * 1000;
    const std::string from = rig::caller("idle");
    open_chat(from);
    const size_t ringing_timers = module_timers();
    send(im(from), "hello, this is the desk");
    g_clock.advance(interval_ms); // the tick that finds no one waiting
    const size_t idle_timers = module_timers();

    const size_t before = sounds();
    for (auto _ : state)
        g_clock.advance(interval_ms);
    g_clock.advance(3600 * 1000);
    const size_t played = sounds() - before;

    if (ringing_timers == 0)
        fail(state, "no ring timer while a call waited");
    if (idle_timers != 0 || module_timers() != 0 || played != 0)
        fail(state, "the module keeps waking while no call waits");
    state.counters["module_timers_ringing"] = static_cast<double>(ringing_timers);
    state.counters["module_timers_idle"] = static_cast<double>(idle_timers);
    state.counters["sounds_while_idle"] = static_cast<double>(played);
    close(from);
}
BENCHMARK(BM_Idle);

// ---- 6. Desktop notifications ------------------------------------------------------
// 200 waiting calls on a desktop with a notification server (the tests' own,
// on a private session bus), the stock settings (urgent after 120 s): the
// module's messages to the bus (Notify and CloseNotification, counted at the
// server) per waiting call per minute of waiting, and the time a minute of
// the module's work takes (its ring ticks and its second timer, which looks
// where the agent looks), the bus's delivery not counted. Each
// iteration is one minute on the virtual clock, from the calls' first; the
// calls turn urgent during the third.
void BM_NotifyTraffic(benchmark::State &state)
{
    const size_t calls = static_cast<size_t>(state.range(0));
    use_module(false);
    // The earlier loads' attempts to reach the rig's absent bus hold GLib's
    // session bus connection, failed, until their answers are run: then a
    // new connection goes to the bus below.
    rig::pump_quiet(50);
    const char *before_bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string rig_bus = before_bus != nullptr ? before_bus : "";
    {
        rig::SessionBus bus;
        rig::NotificationServer server(bus.address(), {"actions", "body-markup"});
        if (!bus.running() || !server.ready()) {
            fail(state, "no session bus or notification server");
            return;
        }
        use_module(true);
        rig::pump_until([&] { return server.capability_requests > 0; });
        std::vector<std::string> callers;
        for (size_t i = 0; i < calls; ++i) {
            callers.push_back(rig::caller("notified" + std::to_string(i)));
            receive(callers.back(), "hello, is anyone there?");
        }
        g_clock.advance(more_delay);
        for (const auto &who : callers)
            receive(who, std::string("/identity ") + identity);
        rig::pump_quiet(50);

        auto sent = [&] { return server.notified.size() + server.closed_ids.size(); };
        const size_t at_start = sent();
        size_t minutes = 0;
        for (auto _ : state) {
            g_clock.advance(60 * 1000);
            state.PauseTiming(); // the bus's own time, and the server's
            rig::pump_quiet(20);
            state.ResumeTiming();
            ++minutes;
        }
        const size_t messages = sent() - at_start;
        if (server.showing().size() != 1)
            fail(state, "not one notification for the waiting calls");
        for (const auto &who : callers)
            close(who);
        rig::pump_until([&] { return server.showing().empty(); });
        use_module(false);
        state.counters["calls"] = static_cast<double>(calls);
        state.counters["minutes"] = static_cast<double>(minutes);
        state.counters["messages"] = static_cast<double>(messages);
        state.counters["messages_per_call_minute"] =
            static_cast<double>(messages) / static_cast<double>(calls * minutes);
    }
    // The rest of the run has no bus again, as the rig gives it.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", rig_bus.c_str(), TRUE);
    // GLib hands out its shared session bus connection, closed now with its
    // bus, until the last of its callbacks has run and let it go: until then
    // the module's next load would watch for the server on it.
    rig::pump_quiet(50);
}
BENCHMARK(BM_NotifyTraffic)
    ->ArgName("calls")
    ->Arg(200)
    ->Iterations(10)
    ->Unit(benchmark::kMicrosecond);

// ---- Instructions -------------------------------------------------------------
// The same paths counted in instructions, which a busy machine does not move:
// run under callgrind (scripts/bench does), every section below is dumped as
// a profile part of its own, named by its label, with the instructions it
// ran (bench/report.py divides them by the count in the label). Outside
// callgrind it only checks that every section does what it measures.
bool run_instruction_sections()
{
    bool ok = true;
    // A section: `count` items of `work`, counted from zero, after a warm-up.
    // Callgrind reads a part's label as it writes the part, after the
    // request: the labels live to the end of the run.
    static std::deque<std::string> labels;
    auto section = [&](const std::string &label, size_t count, const auto &work) {
        labels.push_back(label + " " + std::to_string(count));
        CALLGRIND_ZERO_STATS;
        work();
        CALLGRIND_DUMP_STATS_AT(labels.back().c_str());
    };

    // Receive path: a service conversation whose caller has an identity,
    // logged, with and without the module; the counts are per message. The
    // plain lines need no escaping for display; the quoted ones hold an
    // apostrophe and an ampersand, escaped as the XMPP protocol hands a plain
    // body over.
    static const std::vector<std::string> plain_lines = chat_lines(4096);
    static const std::vector<std::string> quoted_lines = [] {
        std::vector<std::string> quoted = chat_lines(4096);
        for (auto &line : quoted)
            line += " it&apos;s urgent &amp; late";
        return quoted;
    }();
    const size_t messages = 2000, warm_up = 200;
    for (const bool quoted : {false, true})
        for (const bool with_module : {false, true}) {
            const auto &lines = quoted ? quoted_lines : plain_lines;
            const std::string kind = quoted ? "quoted" : "path";
            // One caller in every case: the host's cost of a name grows with its length.
            const std::string from = rig::caller("counted");
            use_module(with_module);
            open_chat(from);
            PurpleConversation *conv = im(from);
            if (conv == nullptr)
                return false;
            purple_conversation_set_logging(conv, TRUE);
            for (size_t i = 0; i < warm_up; ++i)
                receive(from, lines[lines.size() - 1 - i]);
            const size_t written = writes();
            section(kind + (with_module ? "-with" : "-without"), messages, [&] {
                for (size_t i = 0; i < messages; ++i)
                    receive(from, lines[i]);
            });
            if (writes() - written != messages) {
                std::fprintf(stderr, "instructions: not every message reached write_conv\n");
                ok = false;
            }
            close(from);
        }

    // Replay: the cost per line at 1,000 and at 100,000 lines.
    use_module(true);
    for (const size_t n : {size_t(1000), size_t(100000)}) {
        std::vector<size_t> shown;
        const std::vector<std::string> replay = replay_lines(n, &shown);
        const std::string from = rig::caller("counted-replay" + std::to_string(n));
        open_transferred_chat(from);
        const size_t written = writes();
        section("replay", n, [&] {
            for (const auto &line : replay)
                receive(from, line);
        });
        if (writes() - written != shown.size()) {
            std::fprintf(stderr, "instructions: repeats were shown or new lines hidden\n");
            ok = false;
        }
        close(from);
    }
    use_module(false);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    // --instructions: the sections counted in instructions, nothing else.
    bool instructions = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--instructions") == 0) {
            instructions = true;
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    // Every small block straight from malloc (as GLib 2.76 and later do
    // anyway), so the heap figures see every block of the transcript.
    // Read by GLib at its first slice allocation, which is still to come.
    setenv("G_SLICE", "always-malloc", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    std::string user_dir, error;
    if (!rig::start_core(user_dir, &error)) {
        std::fprintf(stderr, "the host did not start: %s\n", error.c_str());
        return 2;
    }
    // Pidgin with its debug window closed formats no debug lines, and the
    // window's recorder counts writes without keeping them: what remains is
    // the host's path and the module's.
    rig::keep_debug(false);
    rig::keep_writes(false);
    g_agent = rig::add_account(rig::agent);

    if (instructions)
        g_failed = !run_instruction_sections();
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    use_module(false);
    rig::stop_core(user_dir);
    const auto &warnings = rig::recorded().warnings;
    for (const auto &warning : warnings)
        std::fprintf(stderr, "GLib warning: %s\n", warning.c_str());
    return warnings.empty() && !g_failed ? 0 : 1;
}
