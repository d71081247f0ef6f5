// SPDX-License-Identifier: GPL-2.0-or-later
#include "harness.h"

#include <cstdio>
#include <cstdlib>

#include <blist.h>

namespace fuzz {

namespace {
// Filled in by start() and read by finish_input(), so start() has to come first.
Accounts g_accounts;
// At namespace scope because the exit handler in start() captures nothing and still needs the
// directory.
std::string g_user_dir;
} // namespace

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "\n==== finding: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void check_no_warnings(const char *after)
{
    auto &warnings = rig::recorded().warnings;
    // Only the first warning is reported. The list is not emptied here, so callers reset the
    // recorders themselves.
    if (!warnings.empty())
        fail(std::string("GLib warning after ") + after + ": " + warnings.front());
}

const Accounts &start()
{
    static bool started = false;
    if (started)
        return g_accounts;
    started = true;

    std::string error;
    if (!rig::start_core(g_user_dir, &error))
        fail("the core did not start: " + error);
    // Registered only once the core is up. abort() skips exit handlers, so a finding ends the
    // process without stop_core().
    std::atexit([] { rig::stop_core(g_user_dir); });

    g_accounts.service = rig::add_account(rig::agent);
    g_accounts.foreign = rig::add_account("agent@example.org/desk");
    g_accounts.lookalike = rig::add_account("agent2@" + rig::domain + "/desk", rig::other_protocol);

    // No Pidgin windows here: counters stay off, as in the headless tests.
    PurplePlugin *module = rig::probe_module(false, &error);
    if (module == nullptr) {
        // fail() prints just the error, so the recorded debug lines go out before it aborts.
        for (const auto &line : rig::recorded().debug)
            std::fprintf(stderr, "%s: %s", line.category.c_str(), line.text.c_str());
        fail(error);
    }
    if (!rig::load_module(module, &error))
        fail("could not load the module: " + error);
    check_no_warnings("start-up");
    // Has to follow the check above, or start-up warnings would be dropped unseen.
    rig::recorded() = rig::Recorders{};
    return g_accounts;
}

std::vector<PurpleConversation *> open_ims()
{
    // A copy of the host's list: destroying a conversation unlinks it there, which would break a
    // walk over the live nodes.
    std::vector<PurpleConversation *> ims;
    for (GList *node = purple_get_ims(); node != nullptr; node = node->next)
        ims.push_back(static_cast<PurpleConversation *>(node->data));
    return ims;
}

void finish_input()
{
    for (PurpleConversation *conv : open_ims())
        purple_conversation_destroy(conv);
    for (PurpleAccount *account : {g_accounts.service, g_accounts.foreign, g_accounts.lookalike}) {
        // A null name finds every buddy of the account. The list is a fresh one owned here, so
        // removing buddies leaves its nodes intact.
        GSList *buddies = purple_find_buddies(account, nullptr);
        for (GSList *node = buddies; node != nullptr; node = node->next)
            purple_blist_remove_buddy(static_cast<PurpleBuddy *>(node->data));
        g_slist_free(buddies);
        // An input may have left the account offline; the next one expects it signed on.
        if (!purple_account_is_connected(account))
            rig::connect(account);
    }
    check_no_warnings("closing everything");

    // Closing the conversations ended their calls with the calls' timers, and
    // removing the buddies their pending removals; the ring timer ends at its
    // next tick, at most one interval (the stock 30 s) on. Nothing of the
    // module may outlive that.
    rig::Clock clock;
    clock.advance(130 * 1000);
    const size_t left = clock.pending_in(VELLOMAR_MODULE_PATH);
    if (left != 0)
        fail(std::to_string(left) + " module timer(s) left with no conversation or buddy");
    check_no_warnings("the last timers");
    rig::recorded() = rig::Recorders{};
}

std::string host_text(const std::string &bytes)
{
    // With no NUL, find() gives npos and the whole string is kept.
    std::string text = bytes.substr(0, bytes.find('\0'));
    // Returns a newly allocated string, possibly longer than the input, as U+FFFD takes three
    // bytes.
    char *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
    return text;
}

std::string domain_of(const std::string &address)
{
    // The resource is cut first, so an '@' behind the slash cannot count: "evil.example/c1@host"
    // has no domain.
    std::string bare = address.substr(0, address.find('/'));
    // The last '@' decides: "c1@a@b" gives "b".
    size_t at = bare.rfind('@');
    return at == std::string::npos ? std::string() : bare.substr(at + 1);
}

bool iequals(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    // Folds ASCII letters only; other bytes must match exactly.
    for (size_t i = 0; i < a.size(); ++i)
        if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i]))
            return false;
    return true;
}

} // namespace fuzz
