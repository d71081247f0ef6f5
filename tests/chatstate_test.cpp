// SPDX-License-Identifier: GPL-2.0-or-later
// The gone chat state sent raw when a service conversation closes, through
// purple_conversation_destroy on the real core and the test protocol's
// send_raw recorder.
#include "support/rig.h"

#include <connection.h>
#include <prefs.h>
#include <xmlnode.h>

#include <memory>

namespace {

using rig::recorded;

const std::string chatstates = "http://jabber.org/protocol/chatstates";
const char gone_pref[] = "/plugins/core/vellomar/gone_notifications";

std::string expected_stanza(const std::string &escaped_to)
{
    return "<message type='chat' id='purple-goneabc' to='" + escaped_to + "'><gone xmlns='" +
           chatstates + "'/></message>";
}

std::vector<std::string> stanzas()
{
    std::vector<std::string> texts;
    for (const auto &raw : recorded().raw)
        texts.push_back(raw.text);
    return texts;
}

struct XmlnodeFree {
    void operator()(xmlnode *node) const { xmlnode_free(node); }
};
using Xml = std::unique_ptr<xmlnode, XmlnodeFree>;

class Gone : public rig::Test {
protected:
    void SetUp() override
    {
        rig::Test::SetUp();
        load_module();
    }

    PurpleConversation *open(PurpleAccount *account, const std::string &name,
                             PurpleConversationType type = PURPLE_CONV_TYPE_IM)
    {
        return purple_conversation_new(type, account, name.c_str());
    }
};

TEST_F(Gone, ClosingAServiceImSendsTheExactStanzaOnce)
{
    const std::string c1 = rig::caller("c1");
    close(open(service_account_, c1));
    ASSERT_EQ(recorded().raw.size(), 1u);
    EXPECT_EQ(recorded().raw[0].account, service_account_);
    EXPECT_EQ(recorded().raw[0].text, expected_stanza(c1));
    EXPECT_EQ(recorded().raw[0].text.size(), 110 + c1.size());
}

// Every closed conversation sends one stanza of its own, whatever its kind and
// whether or not a call was placed or answered in it.
TEST_F(Gone, OneStanzaPerClosedConversationImOrChatWithOrWithoutACall)
{
    const std::string ringing = rig::caller("ringing");
    const std::string answered = rig::caller("answered");
    const std::string plain = rig::caller("plain");
    const std::string room = "room@" + rig::chat_host;

    receive(service_account_, ringing, "hi"); // a call, unanswered, "/more" pending
    receive(service_account_, answered, "hello");
    clock.advance(1800);
    send(im(service_account_, answered), "good day");
    PurpleConversation *plain_conv = open(service_account_, plain);
    PurpleConversation *chat = open(service_account_, room, PURPLE_CONV_TYPE_CHAT);
    ASSERT_NE(chat, nullptr);
    ASSERT_EQ(purple_conversation_get_type(chat), PURPLE_CONV_TYPE_CHAT);
    receive(service_account_, ringing, "still there?");
    EXPECT_TRUE(stanzas().empty()) << "nothing goes raw before a close";

    close(im(service_account_, ringing));
    close(chat);
    close(im(service_account_, answered));
    close(plain_conv);
    clock.advance_seconds(120); // whatever the calls had scheduled runs out

    EXPECT_EQ(stanzas(), (std::vector<std::string>{expected_stanza(ringing), expected_stanza(room),
                                                   expected_stanza(answered),
                                                   expected_stanza(plain)}));
}

// Any name at all yields well-formed XML whose `to` reads back as the name.
struct NameCase {
    const char *label;
    std::string name;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

class GoneNames : public Gone, public ::testing::WithParamInterface<NameCase> {};

TEST_P(GoneNames, StanzaParsesAndCarriesTheNameExactly)
{
    const std::string &name = GetParam().name;
    close(open(service_account_, name));
    ASSERT_EQ(recorded().raw.size(), 1u);
    const std::string &text = recorded().raw[0].text;

    const std::string head = "<message type='chat' id='purple-goneabc' to='";
    const std::string tail = "'><gone xmlns='" + chatstates + "'/></message>";
    ASSERT_GE(text.size(), head.size() + tail.size());
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << text;
    const std::string escaped = text.substr(head.size(), text.size() - head.size() - tail.size());
    EXPECT_EQ(escaped.find_first_of("'\"<>"), std::string::npos) << escaped;

    Xml message(xmlnode_from_str(text.c_str(), static_cast<gssize>(text.size())));
    ASSERT_NE(message, nullptr) << "not well-formed: " << text;
    EXPECT_STREQ(message->name, "message");
    ASSERT_NE(xmlnode_get_attrib(message.get(), "to"), nullptr);
    EXPECT_EQ(std::string(xmlnode_get_attrib(message.get(), "to")), name);
    EXPECT_STREQ(xmlnode_get_attrib(message.get(), "type"), "chat");
    EXPECT_STREQ(xmlnode_get_attrib(message.get(), "id"), "purple-goneabc");

    // Exactly three attributes and one child element, gone, which is empty.
    int attributes = 0, elements = 0, others = 0;
    for (xmlnode *node = message->child; node != nullptr; node = node->next) {
        if (node->type == XMLNODE_TYPE_ATTRIB)
            ++attributes;
        else if (node->type == XMLNODE_TYPE_TAG)
            ++elements;
        else
            ++others;
    }
    EXPECT_EQ(attributes, 3);
    EXPECT_EQ(elements, 1);
    EXPECT_EQ(others, 0) << "no text inside message";
    xmlnode *gone = xmlnode_get_child(message.get(), "gone");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(std::string(xmlnode_get_namespace(gone)), chatstates);
    EXPECT_EQ(gone->child, nullptr) << "gone is empty";
}

INSTANTIATE_TEST_SUITE_P(
    AnyName, GoneNames,
    ::testing::Values(NameCase{"Plain", rig::caller("c1")},
                      NameCase{"Apostrophe", "o'brien@" + rig::chat_host},
                      NameCase{"Quote", "say\"hi\"@" + rig::chat_host},
                      NameCase{"LessAndGreater", "a<b>c@" + rig::chat_host},
                      NameCase{"Ampersand", "tom&jerry@" + rig::chat_host},
                      NameCase{"EntityLookalike", "&amp;&#39;&lt;@" + rig::chat_host},
                      NameCase{"AttributeBreakout", "x' id='evil'/><body>hi</body></message><x y='"},
                      NameCase{"NonAscii", "zo\xC3\xAB.\xE6\x97\xA5\xE6\x9C\xAC@" + rig::chat_host},
                      NameCase{"FourByteUtf8", "\xF0\x9F\x98\x80@" + rig::chat_host},
                      NameCase{"WhitespaceKeptAsIs", "a b\tc\nd\re@" + rig::chat_host},
                      NameCase{"Resource", rig::caller("c1") + "/desk 'one'"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return info.param.label; });

// Closings that send nothing, and must not warn or fail either.
enum class Quiet {
    PreferenceOff,
    LookalikeDomain,
    SubdomainAccount,
    DomainAsPrefix,
    OtherProtocol,
    AccountOffline,
    StillConnecting,
    NoSendRaw,
    ModuleUnloaded,
    AccountDeleted,
    NameNotUtf8,
    NameWithControlCharacter,
    NameWithATruncatedCharacter,
};

class GoneQuiet : public Gone, public ::testing::WithParamInterface<Quiet> {
protected:
    void TearDown() override
    {
        rig::test_protocol().send_raw = saved_send_raw_;
        Gone::TearDown();
    }

    // Opens a conversation set up for the case and closes it.
    void close_case()
    {
        const std::string peer = rig::caller("c1");
        PurpleAccount *account = service_account_;
        std::string name = peer;
        switch (GetParam()) {
        case Quiet::PreferenceOff:
            purple_prefs_set_bool(gone_pref, FALSE);
            break;
        case Quiet::LookalikeDomain:
            account = add_account("agent@" + rig::domain + ".evil.net/desk");
            break;
        case Quiet::SubdomainAccount:
            account = add_account("agent@sub." + rig::domain + "/desk");
            break;
        case Quiet::DomainAsPrefix:
            account = add_account("agent@evil" + rig::domain + "/desk");
            break;
        case Quiet::OtherProtocol:
            // Signed on, with send_raw, on the service domain, but not XMPP.
            account = add_account("agent2@" + rig::domain + "/desk", rig::other_protocol);
            ASSERT_TRUE(purple_account_is_connected(account));
            break;
        case Quiet::AccountOffline:
            break;
        case Quiet::StillConnecting:
            break;
        case Quiet::NoSendRaw:
            rig::test_protocol().send_raw = nullptr;
            break;
        case Quiet::ModuleUnloaded:
            break;
        case Quiet::AccountDeleted:
            break;
        case Quiet::NameNotUtf8:
            name = "c\xFF\xFE" + std::string("1@") + rig::chat_host;
            break;
        case Quiet::NameWithControlCharacter:
            name = "c\x01" + std::string("1@") + rig::chat_host;
            break;
        case Quiet::NameWithATruncatedCharacter:
            // Inside the name: the host's own normalising reads a truncated
            // sequence's missing bytes, which must not lie past the end.
            name = "c\xF0\x9F" + std::string("1@") + rig::chat_host;
            break;
        }
        PurpleConversation *conv = open(account, name);
        ASSERT_NE(conv, nullptr);
        switch (GetParam()) {
        case Quiet::AccountOffline:
            // The host opens IMs only on signed-on accounts.
            disconnect(account);
            ASSERT_EQ(purple_account_get_connection(account), nullptr);
            break;
        case Quiet::StillConnecting:
            purple_connection_set_state(purple_account_get_connection(account),
                                        PURPLE_CONNECTING);
            break;
        case Quiet::ModuleUnloaded:
            unload_module();
            break;
        case Quiet::AccountDeleted:
            purple_accounts_delete(account); // closes the account's conversations
            service_account_ = nullptr;
            return;
        default:
            break;
        }
        close(conv);
    }

private:
    decltype(PurplePluginProtocolInfo::send_raw) saved_send_raw_ = rig::test_protocol().send_raw;
};

const char *quiet_name(Quiet quiet)
{
    static const char *const labels[] = {
        "PreferenceOff",  "LookalikeDomain", "SubdomainAccount", "DomainAsPrefix",
        "OtherProtocol",  "AccountOffline",  "StillConnecting",  "NoSendRaw",
        "ModuleUnloaded", "AccountDeleted",  "NameNotUtf8",      "NameWithControlCharacter",
        "NameWithATruncatedCharacter",
    };
    return labels[static_cast<int>(quiet)];
}

void PrintTo(Quiet quiet, std::ostream *os) { *os << quiet_name(quiet); }

std::string quiet_label(const ::testing::TestParamInfo<Quiet> &info)
{
    return quiet_name(info.param);
}

TEST_P(GoneQuiet, NothingIsSent)
{
    close_case();
    clock.advance_seconds(60);
    EXPECT_TRUE(stanzas().empty()) << stanzas()[0];
}

INSTANTIATE_TEST_SUITE_P(Closings, GoneQuiet,
                         ::testing::Values(Quiet::PreferenceOff, Quiet::LookalikeDomain,
                                           Quiet::SubdomainAccount, Quiet::DomainAsPrefix,
                                           Quiet::OtherProtocol, Quiet::AccountOffline,
                                           Quiet::StillConnecting, Quiet::NoSendRaw,
                                           Quiet::ModuleUnloaded, Quiet::AccountDeleted,
                                           Quiet::NameNotUtf8, Quiet::NameWithControlCharacter,
                                           Quiet::NameWithATruncatedCharacter),
                         quiet_label);

// The preference is read at each closing, not once at load.
TEST_F(Gone, PreferenceIsReadAtEachClosing)
{
    purple_prefs_set_bool(gone_pref, FALSE);
    close(open(service_account_, rig::caller("c1")));
    purple_prefs_set_bool(gone_pref, TRUE);
    close(open(service_account_, rig::caller("c2")));
    EXPECT_EQ(stanzas(), std::vector<std::string>{expected_stanza(rig::caller("c2"))});
}

} // namespace
