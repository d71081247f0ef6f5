// SPDX-License-Identifier: GPL-2.0-or-later
// What every fuzz target shares: the real libpurple core of the test rig,
// started once per process with the module loaded, and the checks that turn
// a quiet misbehaviour into a finding (an abort libFuzzer reports and keeps).
#pragma once

#include <string>
#include <vector>

#include <account.h>
#include <conversation.h>

#include "support/rig.h"

namespace fuzz {

struct Accounts {
    PurpleAccount *service;   // rig::agent: the service account
    PurpleAccount *foreign;   // XMPP, but not on the service domain
    PurpleAccount *lookalike; // on the service domain, not XMPP
};

// Starts the core (once) and loads the module with counters off, as the
// headless tests run it. Returns the accounts, all signed on.
const Accounts &start();

// Reports a finding: prints it and aborts, so libFuzzer keeps the input.
[[noreturn]] void fail(const std::string &what);
inline void check(bool ok, const std::string &what)
{
    if (!ok)
        fail(what);
}

// Any GLib critical or warning is a finding: the module's preconditions and
// the host's alike mean something reached a place it must not.
void check_no_warnings(const char *after);

// The end of one input: every conversation closed, buddies the input added
// removed, accounts signed on again, the clock run past the ring timer's last
// tick; then no timer of the module may be left, and the recorders start
// empty for the next input.
void finish_input();

// Input bytes as text the host can hand on: the XMPP protocol delivers only
// valid UTF-8 (its XML parser refuses anything else), and libpurple's own
// name handling relies on that (g_utf8_normalize reads past the end of
// invalid text), so invalid sequences become U+FFFD as they would never
// arrive. Cut at the first NUL, as every C string the host passes is.
std::string host_text(const std::string &bytes);

// Every IM conversation the host has open.
std::vector<PurpleConversation *> open_ims();

// The domain part of an address as the service tests read it: after the last
// '@' of the bare address, before any '/'; empty when there is no '@'.
// Written here independently of the module, as the oracle's own reading.
std::string domain_of(const std::string &address);
bool iequals(const std::string &a, const std::string &b);

} // namespace fuzz
