// SPDX-License-Identifier: GPL-2.0-or-later
#include "chatstate/chatstate.h"

#include <cstring>
#include <string>

#include <account.h>
#include <connection.h>
#include <prefs.h>
#include <prpl.h>

#include "service/service.h"
#include "settings/settings.h"

namespace {

// The conversations the agent closed that the host keeps hidden, told gone
// at the close (or not, by the preference then). A set of pointers, only
// compared: each leaves it when its conversation goes or is used again.
GHashTable *g_closed = nullptr;

void send_gone_notification(PurpleConversation *c);

void tell_gone(PurpleConversation *c)
{
    if (!purple_prefs_get_bool(pref_gone_notifications))
        return;
    if (!is_conv_on_vellomar(c))
        return;
    send_gone_notification(c);
}

// FALSE when `c` was not among the closed conversations.
bool forget_closed(PurpleConversation *c)
{
    return g_closed != nullptr && g_hash_table_remove(g_closed, c);
}

constexpr char stanza_head[] = "<message type='chat' id='purple-goneabc' to='";
constexpr char stanza_middle[] = "'><gone xmlns='";
constexpr char chatstates_namespace[] = "http://jabber.org/protocol/chatstates";
constexpr char stanza_tail[] = "'/></message>";

// TRUE for the code points XML 1.0 allows in a document at all; anything else
// cannot be written even as a character reference.
bool is_xml_char(gunichar c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Appends `value` escaped for an attribute value in single quotes. Tab, line
// feed and carriage return go out as character references so that attribute
// normalisation does not turn them into blanks. FALSE when the value is not
// UTF-8 or holds a character XML cannot carry: such a stanza would be
// malformed, and a malformed stanza makes the server close the stream.
bool append_attribute_value(std::string &out, const char *value)
{
    if (!g_utf8_validate(value, -1, nullptr))
        return false;
    for (const char *p = value; *p != '\0'; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (!is_xml_char(c))
            return false;
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out.append(p, static_cast<size_t>(g_utf8_next_char(p) - p)); break;
        }
    }
    return true;
}

// Builds the gone stanza for the conversation's peer and sends it raw.
void send_gone_notification(PurpleConversation *c)
{
    g_return_if_fail(c != nullptr);
    PurpleAccount *account = purple_conversation_get_account(c);
    // Before sign-on completes the stream is not ready for stanzas; once the
    // connection is failing or closing the server reads none.
    if (!is_account_online(account))
        return;
    PurpleConnection *gc = purple_account_get_connection(account);
    PurplePlugin *prpl = purple_connection_get_prpl(gc);
    PurplePluginProtocolInfo *prpl_info = prpl ? PURPLE_PLUGIN_PROTOCOL_INFO(prpl) : nullptr;
    if (prpl_info == nullptr || !PURPLE_PROTOCOL_PLUGIN_HAS_FUNC(prpl_info, send_raw))
        return;

    const char *name = purple_conversation_get_name(c);
    if (name == nullptr)
        return;
    std::string stanza;
    stanza.reserve(std::strlen(name) + 256);
    stanza += stanza_head;
    if (!append_attribute_value(stanza, name))
        return;
    stanza += stanza_middle;
    stanza += chatstates_namespace;
    stanza += stanza_tail;

    prpl_info->send_raw(gc, stanza.c_str(), static_cast<int>(stanza.size()));
}

} // namespace

void gone_notify(PurpleConversation *c)
{
    g_return_if_fail(c != nullptr);
    // Closed before and hidden since: its close was its end.
    if (forget_closed(c))
        return;
    tell_gone(c);
}

void gone_notify_closed(PurpleConversation *c)
{
    g_return_if_fail(c != nullptr);
    if (g_closed == nullptr)
        g_closed = g_hash_table_new(g_direct_hash, g_direct_equal);
    if (!g_hash_table_add(g_closed, c))
        return; // closed already, and not used since
    tell_gone(c);
}

void chatstate_received_im(PurpleConversation *conv)
{
    // Null for a conversation's first message: the host creates it after.
    if (conv != nullptr)
        forget_closed(conv);
}

void chatstate_sent_im(PurpleAccount *account, const char *receiver)
{
    g_return_if_fail(receiver != nullptr);
    if (g_closed == nullptr)
        return;
    forget_closed(purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, receiver, account));
}

void chatstate_stop(void)
{
    if (g_closed != nullptr)
        g_hash_table_destroy(g_closed);
    g_closed = nullptr;
}
