// SPDX-License-Identifier: GPL-2.0-or-later
// The plain form of a received service message, kept from its
// "receiving-im-msg" to its "writing-im-msg", so the text is stripped once.
#include "messages/messages.h"
#include "messages/internal.h"

#include <cstring>
#include <utility>

namespace {

// The received service message on its way from "receiving-im-msg" to its
// "writing-im-msg": the display text the host was handed and the plain text
// it came from. Only compared and taken over, never a key to anything the
// host owns: `conv` is never dereferenced; null while the host is still to
// create the conversation.
struct ReceivedPlain {
    PurpleConversation *conv = nullptr;
    owned_text display;
    owned_text plain;
};
ReceivedPlain g_received;

} // namespace

void keep_received_plain(PurpleConversation *conv, const char *display, owned_text plain)
{
    forget_received_plain();
    if (display == nullptr || plain == nullptr)
        return;
    g_received.conv = conv;
    g_received.display.reset(g_strdup(display));
    g_received.plain = std::move(plain);
}

owned_text take_received_plain(PurpleConversation *conv, const char *buffer)
{
    owned_text plain;
    if (g_received.plain != nullptr && (g_received.conv == conv || g_received.conv == nullptr) &&
        std::strcmp(g_received.display.get(), buffer) == 0)
        plain = std::move(g_received.plain);
    else
        plain.reset(display_to_plain(buffer));
    forget_received_plain();
    return plain;
}

void forget_received_plain(void) { g_received = ReceivedPlain{}; }
