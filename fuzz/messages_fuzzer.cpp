// SPDX-License-Identifier: GPL-2.0-or-later
// Arbitrary incoming texts and sender addresses through the host's receiving
// and writing, interleaved with the agent's sends, clock advances,
// conversation deletions, buddies signing off and going, accounts dropping,
// and subscription requests.
//
// Beyond crashes and sanitizer reports, each input is checked for:
//  - a message that fails the service test reaching the window untouched,
//  - a service message reaching the window as text: no tag but <br>,
//  - "/more" never written in a call from the service or as the module's own
//    request (anyone else's "/more" is shown as it came), and every text the
//    module sends by itself being "/more" to a caller on the service
//    account,
//  - presence granted only to the service's own hosts on the service account,
//  - no GLib warning, and no timer of the module left once every
//    conversation and buddy is gone.
// Texts and names are valid UTF-8, as the host's XMPP protocol hands them on
// (see fuzz::host_text). FUZZ_TRACE=1 prints each received message, to read
// a finding's steps.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ctime>
#include <string>

#include <blist.h>
#include <connection.h>
#include <prpl.h>
#include <server.h>

#include "harness.h"

namespace {

const fuzz::Accounts *g_accounts;

// Senders worth reaching often; an input may also bring its own.
std::string pick_sender(FuzzedDataProvider &in)
{
    static const std::string senders[] = {
        rig::caller("c1"),
        rig::caller("c2"),
        rig::transient("c3"),
        rig::caller("c1") + "/res",
        "C1@CHAT." + rig::domain,
        "c1@" + rig::chat_host + ".evil.example",
        "c1@evil" + rig::chat_host,
        "c1@" + rig::chat_host + "@evil.example",
        "evil.example/c1@" + rig::chat_host,
        "someone@example.org",
        rig::domain,
    };
    const size_t choice = in.ConsumeIntegralInRange<size_t>(0, std::size(senders));
    if (choice == std::size(senders))
        return fuzz::host_text(in.ConsumeRandomLengthString(80));
    return senders[choice];
}

PurpleAccount *pick_account(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange(0, 5)) {
    case 4: return g_accounts->foreign;
    case 5: return g_accounts->lookalike;
    default: return g_accounts->service;
    }
}

// Texts that steer into the service's protocol; the rest is the input's.
std::string pick_text(FuzzedDataProvider &in)
{
    static const char *const prefixes[] = {
        "",
        "",
        "",
        "/identity ",
        "/from ",
        "/from Pat ",
        "this is a transfer, please see: ",
        "answered by ",
        "/more",
        "<b>/identity</b> ",
        "/identity",
    };
    std::string text = prefixes[in.ConsumeIntegralInRange<size_t>(0, std::size(prefixes) - 1)];
    return fuzz::host_text(text + in.ConsumeRandomLengthString(400));
}

PurpleConversation *pick_conversation(FuzzedDataProvider &in)
{
    auto ims = fuzz::open_ims();
    if (ims.empty())
        return nullptr;
    return ims[in.ConsumeIntegralInRange<size_t>(0, ims.size() - 1)];
}

bool is_service_account(PurpleAccount *account)
{
    return std::string(purple_account_get_protocol_id(account)) == "prpl-jabber" &&
           fuzz::iequals(fuzz::domain_of(purple_account_get_username(account)), rig::domain);
}

bool passes_service_test(PurpleAccount *account, const std::string &sender)
{
    return is_service_account(account) && fuzz::iequals(fuzz::domain_of(sender), rig::chat_host);
}

// Display text made from plain text: every '<' opens a line break (the
// host's purple_strdup_withhtml writes them as "<BR>").
bool only_line_breaks(const std::string &html)
{
    for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1))
        if (g_ascii_strncasecmp(html.c_str() + at, "<br>", 4) != 0)
            return false;
    return true;
}

void check_writes_since(size_t first, const std::string &what)
{
    const auto &writes = rig::recorded().writes;
    for (size_t i = first; i < writes.size(); ++i)
        fuzz::check(writes[i].message != "/more", "\"/more\" was written after " + what +
                                                      ", from " + writes[i].name + " as " +
                                                      writes[i].alias);
}

void check_module_sends_since(size_t first, const std::string &what)
{
    const auto &sent = rig::recorded().sent;
    for (size_t i = first; i < sent.size(); ++i) {
        fuzz::check(sent[i].text == "/more",
                    "the module sent '" + sent[i].text + "' after " + what);
        fuzz::check(passes_service_test(sent[i].account, sent[i].to),
                    "\"/more\" went to " + sent[i].to + " after " + what);
    }
}

void receive(FuzzedDataProvider &in, std::string text)
{
    PurpleAccount *account = pick_account(in);
    const std::string sender = pick_sender(in);
    PurpleConnection *gc = purple_account_get_connection(account);
    if (gc == nullptr || sender.empty())
        return;

    auto &rec = rig::recorded();
    const size_t writes = rec.writes.size();
    const size_t sent = rec.sent.size();
    if (std::getenv("FUZZ_TRACE"))
        std::fprintf(stderr, "receive on %s from '%s': '%s'\n",
                     purple_account_get_username(account), sender.c_str(), text.c_str());
    serv_got_im(gc, sender.c_str(), text.c_str(), static_cast<PurpleMessageFlags>(0),
                std::time(nullptr));
    fuzz::check_no_warnings("a received message");
    check_module_sends_since(sent, "a received message");

    if (!passes_service_test(account, sender)) {
        // Not the service's: the host shows it as it came, "/more" too.
        fuzz::check(rec.writes.size() == writes + 1, "a foreign message was not written once");
        fuzz::check(rec.writes.back().message == text, "a foreign message was changed: '" + text +
                                                           "' became '" +
                                                           rec.writes.back().message + "'");
        return;
    }
    // A service message always has its call: its "/more" is the caller's
    // side's, never shown.
    check_writes_since(writes, "a received message");
    for (size_t i = writes; i < rec.writes.size(); ++i)
        fuzz::check(only_line_breaks(rec.writes[i].message), "a service message became markup: '" +
                                                                 text + "' was written as '" +
                                                                 rec.writes[i].message + "'");
}

void send(FuzzedDataProvider &in)
{
    PurpleConversation *conv = pick_conversation(in);
    std::string text = pick_text(in);
    // Pidgin takes no typing in a conversation whose account is offline.
    if (conv == nullptr || text.empty() ||
        !purple_account_is_connected(purple_conversation_get_account(conv)))
        return;
    // The agent's own "/more" (another plug-in's, say) is theirs to see.
    purple_conv_im_send(PURPLE_CONV_IM(conv), text.c_str());
    fuzz::check_no_warnings("a sent message");
}

void advance(FuzzedDataProvider &in)
{
    rig::Clock clock;
    const size_t writes = rig::recorded().writes.size();
    const size_t sent = rig::recorded().sent.size();
    clock.advance(in.ConsumeIntegralInRange<guint64>(0, 40000));
    fuzz::check_no_warnings("advancing the clock");
    check_writes_since(writes, "advancing the clock");
    check_module_sends_since(sent, "advancing the clock");
}

void close_conversation(FuzzedDataProvider &in)
{
    if (PurpleConversation *conv = pick_conversation(in))
        purple_conversation_destroy(conv);
    fuzz::check_no_warnings("closing a conversation");
}

// The sender's buddy comes online and leaves again: a caller signing off.
void sign_off(FuzzedDataProvider &in)
{
    PurpleAccount *account = pick_account(in);
    const std::string name = pick_sender(in);
    if (!purple_account_is_connected(account) || name.empty())
        return;
    if (purple_find_buddy(account, name.c_str()) == nullptr)
        purple_blist_add_buddy(purple_buddy_new(account, name.c_str(), nullptr), nullptr, nullptr,
                               nullptr);
    purple_prpl_got_user_status(account, name.c_str(), "available", nullptr);
    purple_prpl_got_user_status(account, name.c_str(), "offline", nullptr);
    fuzz::check_no_warnings("a buddy signing off");
}

void remove_buddy(FuzzedDataProvider &in)
{
    PurpleAccount *account = pick_account(in);
    const std::string name = pick_sender(in);
    if (name.empty())
        return;
    if (PurpleBuddy *buddy = purple_find_buddy(account, name.c_str()))
        purple_blist_remove_buddy(buddy);
    fuzz::check_no_warnings("removing a buddy");
}

void toggle_connection(FuzzedDataProvider &in)
{
    PurpleAccount *account = pick_account(in);
    if (purple_account_is_connected(account))
        purple_account_disconnect(account);
    else
        rig::connect(account);
    fuzz::check_no_warnings("an account going off or on");
}

int g_granted;
void granted_cb(void *) { ++g_granted; }
void denied_cb(void *) {}

void request_authorization(FuzzedDataProvider &in)
{
    PurpleAccount *account = pick_account(in);
    const std::string who = pick_sender(in);
    if (who.empty())
        return;
    auto &rec = rig::recorded();
    const size_t prompts = rec.prompts.size();
    g_granted = 0;
    purple_account_request_authorization(account, who.c_str(), nullptr, nullptr, nullptr, FALSE,
                                         granted_cb, denied_cb, nullptr);
    fuzz::check_no_warnings("a subscription request");
    const std::string host = fuzz::domain_of(who);
    const bool ours = is_service_account(account) &&
                      (fuzz::iequals(host, rig::domain) || fuzz::iequals(host, rig::chat_host));
    if (ours) {
        fuzz::check(g_granted == 1 && rec.prompts.size() == prompts,
                    "a request from the service's " + who + " was not granted silently");
    } else {
        fuzz::check(g_granted == 0, "presence was granted to " + who);
        fuzz::check(rec.prompts.size() == prompts + 1, "the agent was not asked about " + who);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_accounts = &fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 11)) {
        case 0:
        case 1:
        case 2: receive(in, fuzz::host_text(in.ConsumeRandomLengthString(400))); break;
        case 3:
        case 4: receive(in, pick_text(in)); break;
        case 5: send(in); break;
        case 6:
        case 7: advance(in); break;
        case 8: close_conversation(in); break;
        case 9: sign_off(in); break;
        case 10: remove_buddy(in); break;
        case 11:
            if (in.ConsumeBool())
                toggle_connection(in);
            else
                request_authorization(in);
            break;
        }
    }
    fuzz::finish_input();
    return 0;
}
