// SPDX-License-Identifier: GPL-2.0-or-later
#include "service/service.h"

#include <cstring>

namespace {

// The domain part of an address as a view into it: after the last '@' of the
// bare address (the part before any '/'), up to the '/'.
bool domain_part(const char *address, const char **begin, size_t *length)
{
    if (address == nullptr)
        return false;
    const char *bare_end = std::strchr(address, '/');
    if (bare_end == nullptr)
        bare_end = address + std::strlen(address);
    const char *at = nullptr;
    for (const char *p = address; p < bare_end; ++p)
        if (*p == '@')
            at = p;
    if (at == nullptr)
        return false;
    *begin = at + 1;
    *length = static_cast<size_t>(bare_end - *begin);
    // The view has no terminator of its own, so callers must go by `length`, which is 0 for
    // "ann@".
    return true;
}

bool ends_with_ascii_nocase(const char *text, size_t text_length, const char *suffix)
{
    size_t suffix_length = std::strlen(suffix);
    // The length test has to come first: both lengths are unsigned, and for a text shorter than
    // the suffix the subtraction would wrap.
    return text_length >= suffix_length &&
           g_ascii_strncasecmp(text + text_length - suffix_length, suffix, suffix_length) == 0;
}

} // namespace

namespace {

// address_has_domain for a `domain` of `length` bytes. Every message runs
// this (its sender, its account), so it looks at the end of the bare address
// only: the domain part equals `domain` exactly when the bare address ends
// with '@' and `domain`, and `domain` holds no '@' itself (a domain part
// never does: it follows the last one).
bool has_domain(const char *address, const char *domain, size_t length)
{
    if (address == nullptr || domain == nullptr)
        return false;
    const char *bare_end = std::strchr(address, '/');
    const size_t bare_length =
        bare_end != nullptr ? static_cast<size_t>(bare_end - address) : std::strlen(address);
    if (bare_length <= length)
        return false;
    const char *begin = address + bare_length - length;
    if (begin[-1] != '@' || std::memchr(domain, '@', length) != nullptr)
        return false;
    // Mostly spelt as the build spells it; else ASCII case is ignored.
    return std::memcmp(begin, domain, length) == 0 ||
           g_ascii_strncasecmp(begin, domain, length) == 0;
}

template <size_t N>
bool has_domain(const char *address, const char (&domain)[N])
{
    return has_domain(address, domain, N - 1);
}

// The verdict on an account, kept with the username and protocol it was
// reached for: an account whose username or protocol changed (the agent
// edited it) is judged again. A handful of accounts at most, one slot each;
// an account that finds no slot takes the oldest.
struct AccountVerdict {
    PurpleAccount *account = nullptr; // only compared
    char *username = nullptr;         // as judged; owned
    char *protocol = nullptr;         // as judged; owned
    bool service = false;
};
AccountVerdict g_verdicts[8];
size_t g_next_verdict = 0;

bool judge_account(PurpleAccount *account)
{
    const char *protocol = purple_account_get_protocol_id(account);
    return protocol != nullptr && std::strcmp(protocol, "prpl-jabber") == 0 &&
           has_domain(purple_account_get_username(account), service_domain);
}

void forget_verdict(AccountVerdict *verdict)
{
    g_free(verdict->username);
    g_free(verdict->protocol);
    *verdict = AccountVerdict{};
}

} // namespace

gboolean address_has_domain(const char *address, const char *domain)
{
    return domain != nullptr && has_domain(address, domain, std::strlen(domain));
}

gboolean is_service_sender(const char *address) { return has_domain(address, chat_host); }

gboolean is_service_host(const char *address)
{
    return has_domain(address, service_domain) || has_domain(address, chat_host);
}

gboolean is_transient_caller(const char *name)
{
    const char *domain;
    size_t length;
    // A null name ends here, since domain_part() refuses it; the second call is for the position
    // of the domain.
    if (!is_service_sender(name) || !domain_part(name, &domain, &length))
        return FALSE;
    // `domain` points just past the last '@', so the local part is one shorter than that offset:
    // for "ann@b" it is 4 - 1 = 3.
    size_t local_length = static_cast<size_t>(domain - 1 - name);
    return ends_with_ascii_nocase(name, local_length, service_domain);
}

gboolean is_service_account(PurpleAccount *account)
{
    if (account == nullptr)
        return FALSE;
    const char *username = purple_account_get_username(account);
    const char *protocol = purple_account_get_protocol_id(account);
    for (AccountVerdict &verdict : g_verdicts)
        if (verdict.account == account && g_strcmp0(verdict.username, username) == 0 &&
            g_strcmp0(verdict.protocol, protocol) == 0)
            return verdict.service;
    AccountVerdict *slot = nullptr;
    for (AccountVerdict &verdict : g_verdicts)
        if (verdict.account == account)
            slot = &verdict; // judged before, under another name or protocol
    if (slot == nullptr) {
        slot = &g_verdicts[g_next_verdict];
        g_next_verdict = (g_next_verdict + 1) % G_N_ELEMENTS(g_verdicts);
    }
    forget_verdict(slot);
    slot->account = account;
    slot->username = g_strdup(username);
    slot->protocol = g_strdup(protocol);
    slot->service = judge_account(account);
    return slot->service;
}

void forget_account_verdicts(void)
{
    for (AccountVerdict &verdict : g_verdicts)
        forget_verdict(&verdict);
    g_next_verdict = 0;
}

gboolean check_security(PurpleAccount *account, const char *sender)
{
    return is_service_account(account) && is_service_sender(sender);
}

gboolean is_conv_on_vellomar(PurpleConversation *conv)
{
    return conv != nullptr && is_service_account(purple_conversation_get_account(conv));
}
