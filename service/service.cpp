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

gboolean address_has_domain(const char *address, const char *domain)
{
    const char *begin;
    size_t length;
    if (domain == nullptr || !domain_part(address, &begin, &length))
        return FALSE;
    // The comparison covers just the first `length` characters, so without the length test "a.org"
    // would match the longer domain "a.org.net".
    return length == std::strlen(domain) && g_ascii_strncasecmp(begin, domain, length) == 0;
}

gboolean is_service_sender(const char *address) { return address_has_domain(address, chat_host); }

gboolean is_service_host(const char *address)
{
    return address_has_domain(address, service_domain) || address_has_domain(address, chat_host);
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
    const char *protocol = purple_account_get_protocol_id(account);
    return protocol != nullptr && std::strcmp(protocol, "prpl-jabber") == 0 &&
           address_has_domain(purple_account_get_username(account), service_domain);
}

gboolean check_security(PurpleAccount *account, const char *sender)
{
    return is_service_account(account) && is_service_sender(sender);
}

gboolean is_conv_on_vellomar(PurpleConversation *conv)
{
    return conv != nullptr && is_service_account(purple_conversation_get_account(conv));
}
