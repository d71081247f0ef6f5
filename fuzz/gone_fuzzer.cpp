// SPDX-License-Identifier: GPL-2.0-or-later
// Arbitrary peer names through the gone notification: a service conversation
// with that name is opened and closed. What goes out raw must be exactly one
// well-formed `message` element whose `to` reads back as the name, with one
// empty `gone` child in the chat-states namespace; a name XML cannot carry
// (characters outside XML's range) sends nothing at all. Names are valid
// UTF-8, as the host's XMPP protocol hands them on (see fuzz::host_text).
#include <cstdint>
#include <cstring>
#include <string>

#include <xmlnode.h>

#include "harness.h"

namespace {

const fuzz::Accounts *g_accounts;

bool xml_can_carry(const std::string &name)
{
    if (!g_utf8_validate(name.c_str(), static_cast<gssize>(name.size()), nullptr))
        return false;
    for (const char *p = name.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        bool ok = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                  (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
        if (!ok)
            return false;
    }
    return true;
}

// A second, independent reading of the stanza with GLib's strict parser: one
// root element, nothing before or after it.
struct Reading {
    int depth = 0, roots = 0;
    std::string to;
};

void start_element(GMarkupParseContext *, const gchar *element, const gchar **names,
                   const gchar **values, gpointer data, GError **)
{
    auto *reading = static_cast<Reading *>(data);
    if (reading->depth++ == 0) {
        ++reading->roots;
        if (std::strcmp(element, "message") == 0)
            for (int i = 0; names[i] != nullptr; ++i)
                if (std::strcmp(names[i], "to") == 0)
                    reading->to = values[i];
    }
}

void end_element(GMarkupParseContext *, const gchar *, gpointer data, GError **)
{
    --static_cast<Reading *>(data)->depth;
}

void check_with_gmarkup(const std::string &stanza, const std::string &name)
{
    GMarkupParser parser = {start_element, end_element, nullptr, nullptr, nullptr};
    Reading reading;
    GMarkupParseContext *context =
        g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &reading, nullptr);
    GError *error = nullptr;
    gboolean ok = g_markup_parse_context_parse(context, stanza.data(),
                                               static_cast<gssize>(stanza.size()), &error) &&
                  g_markup_parse_context_end_parse(context, &error);
    std::string why = error != nullptr ? error->message : "";
    g_clear_error(&error);
    g_markup_parse_context_free(context);
    fuzz::check(ok, "the stanza is not well-formed (" + why + "): " + stanza);
    fuzz::check(reading.roots == 1, "the stanza is not one element: " + stanza);
    fuzz::check(reading.to == name,
                "'to' reads back as '" + reading.to + "', not '" + name + "': " + stanza);
}

void check_with_xmlnode(const std::string &stanza, const std::string &name)
{
    xmlnode *root = xmlnode_from_str(stanza.data(), static_cast<gssize>(stanza.size()));
    fuzz::check(root != nullptr, "libxml2 cannot read the stanza: " + stanza);
    fuzz::check(std::strcmp(root->name, "message") == 0, "the root is not a message: " + stanza);
    const char *to = xmlnode_get_attrib(root, "to");
    fuzz::check(to != nullptr && name == to, "'to' does not read back as the name: " + stanza);
    const char *type = xmlnode_get_attrib(root, "type");
    fuzz::check(type != nullptr && std::strcmp(type, "chat") == 0, "not a chat message: " + stanza);

    int children = 0;
    xmlnode *gone = nullptr;
    for (xmlnode *child = root->child; child != nullptr; child = child->next)
        if (child->type == XMLNODE_TYPE_TAG) {
            ++children;
            gone = child;
        } else if (child->type == XMLNODE_TYPE_DATA) {
            fuzz::check(false, "text inside the message: " + stanza);
        }
    fuzz::check(children == 1 && std::strcmp(gone->name, "gone") == 0,
                "the message does not hold exactly one gone: " + stanza);
    const char *xmlns = xmlnode_get_namespace(gone);
    fuzz::check(xmlns != nullptr &&
                    std::strcmp(xmlns, "http://jabber.org/protocol/chatstates") == 0,
                "gone is not in the chat-states namespace: " + stanza);
    fuzz::check(gone->child == nullptr, "gone is not empty: " + stanza);
    xmlnode_free(root);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_accounts = &fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string name =
        fuzz::host_text(std::string(reinterpret_cast<const char *>(data), size));
    // The host never opens a conversation without a name (and warns when
    // asked to).
    if (name.empty())
        return 0;

    PurpleConversation *conv =
        purple_conversation_new(PURPLE_CONV_TYPE_IM, g_accounts->service, name.c_str());
    fuzz::check(conv != nullptr, "no conversation for the name");
    // The host keeps the name as given: that is what the stanza must carry.
    const std::string kept = purple_conversation_get_name(conv);
    purple_conversation_destroy(conv);
    fuzz::check_no_warnings("closing the conversation");

    const auto &raw = rig::recorded().raw;
    if (!xml_can_carry(kept)) {
        fuzz::check(raw.empty(), "a stanza went out for a name XML cannot carry: " +
                                     (raw.empty() ? std::string() : raw.front().text));
    } else {
        fuzz::check(raw.size() == 1, std::to_string(raw.size()) + " stanzas for one closing");
        fuzz::check(raw.front().account == g_accounts->service,
                    "the stanza left on another account");
        const std::string &stanza = raw.front().text;
        fuzz::check(std::strlen(stanza.c_str()) == stanza.size(), "a NUL inside the stanza");
        check_with_gmarkup(stanza, kept);
        check_with_xmlnode(stanza, kept);
    }
    fuzz::finish_input();
    return 0;
}
