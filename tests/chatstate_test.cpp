// SPDX-License-Identifier: GPL-2.0-or-later
// The gone chat state sent raw when a service conversation closes, through
// purple_conversation_destroy on the real core and the test protocol's
// send_raw recorder.
#include "support/rig.h"

#include <connection.h>
#include <prefs.h>
#include <xmlnode.h>

#include <functional>
#include <memory>
#include <vector>

#include "service/service.h"
#include "settings/settings.h"

namespace {

using rig::recorded;

// A single constant feeds both the expected text and the namespace check on the parsed element, so
// the two cannot drift apart.
const std::string chatstates = "http://jabber.org/protocol/chatstates";

// The argument goes in as it stands, so a name holding XML special characters must be escaped by
// the caller. GoneNames does not use this helper for that reason: it takes the stanza apart and
// parses it.
std::string expected_stanza(const std::string &escaped_to)
{
    return "<message type='chat' id='purple-goneabc' to='" + escaped_to + "'><gone xmlns='" +
           chatstates + "'/></message>";
}

// Keeps the order of sending and drops the account, so comparing the result with a list checks
// number, order and text in one go.
std::vector<std::string> stanzas()
{
    std::vector<std::string> texts;
    for (const auto &raw : recorded().raw)
        texts.push_back(raw.text);
    return texts;
}

// xmlnode_free releases the whole tree, so nodes and attribute strings taken from a message are
// borrowed and must not outlive its Xml. A unique_ptr skips the deleter when null, which covers a
// failed parse.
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

    // The account must have a connection, because the host refuses to create a conversation
    // without one. Cases about offline accounts therefore disconnect after opening.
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
    // The fixed text is 45 characters before the name and 65 after it, 110 in all. Counting it
    // separately catches an accidental edit to expected_stanza that a matching edit elsewhere
    // would hide.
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
    // 1800 ms lets the pending "/more" requests go out before the agent replies, so the reply
    // below comes after that exchange has started.
    clock.advance(1800);
    send(im(service_account_, answered), "good day");
    PurpleConversation *plain_conv = open(service_account_, plain);
    PurpleConversation *chat = open(service_account_, room, PURPLE_CONV_TYPE_CHAT);
    ASSERT_NE(chat, nullptr);
    ASSERT_EQ(purple_conversation_get_type(chat), PURPLE_CONV_TYPE_CHAT);
    receive(service_account_, ringing, "still there?");
    EXPECT_TRUE(stanzas().empty()) << "nothing goes raw before a close";

    // The closing order differs from the opening order, and the expected list follows the
    // closings. A stanza sent at any other moment, or for the wrong conversation, would show up as
    // a mismatch.
    close(im(service_account_, ringing));
    close(chat);
    close(im(service_account_, answered));
    close(plain_conv);
    // Ring ticks and other timers get time to run, so a second stanza sent late would make the
    // list too long.
    clock.advance_seconds(120); // whatever the calls had scheduled runs out

    EXPECT_EQ(stanzas(),
              (std::vector<std::string>{expected_stanza(ringing), expected_stanza(room),
                                        expected_stanza(answered), expected_stanza(plain)}));
}

// Any name at all yields well-formed XML whose `to` reads back as the name.
struct NameCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *label;
    std::string name;
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

class GoneNames : public Gone, public ::testing::WithParamInterface<NameCase> {};

// Checks the stanza twice: first as text, cutting off the fixed head and tail to look at the
// escaped name between them, then as parsed XML, where the name must come back unchanged.
TEST_P(GoneNames, StanzaParsesAndCarriesTheNameExactly)
{
    const std::string &name = GetParam().name;
    close(open(service_account_, name));
    ASSERT_EQ(recorded().raw.size(), 1u);
    const std::string &text = recorded().raw[0].text;

    const std::string head = "<message type='chat' id='purple-goneabc' to='";
    const std::string tail = "'><gone xmlns='" + chatstates + "'/></message>";
    // Has to be fatal. With a shorter text the unsigned subtractions below would wrap round, and
    // compare or substr would throw for a position past the end.
    ASSERT_GE(text.size(), head.size() + tail.size());
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << text;
    const std::string escaped = text.substr(head.size(), text.size() - head.size() - tail.size());
    // The ampersand is left out of this set because escaping itself produces it, as in
    // "tom&amp;jerry". A bare one is caught by the parse below instead.
    EXPECT_EQ(escaped.find_first_of("'\"<>"), std::string::npos) << escaped;

    Xml message(xmlnode_from_str(text.c_str(), static_cast<gssize>(text.size())));
    ASSERT_NE(message, nullptr) << "not well-formed: " << text;
    EXPECT_STREQ(message->name, "message");
    ASSERT_NE(xmlnode_get_attrib(message.get(), "to"), nullptr);
    // Catches what a well-formedness check misses. A raw tab or line break in an attribute parses,
    // but XML turns it into a space, so WhitespaceKeptAsIs passes only if those characters are
    // sent as references.
    EXPECT_EQ(std::string(xmlnode_get_attrib(message.get(), "to")), name);
    EXPECT_STREQ(xmlnode_get_attrib(message.get(), "type"), "chat");
    EXPECT_STREQ(xmlnode_get_attrib(message.get(), "id"), "purple-goneabc");

    // Exactly three attributes and one child element, gone, which is empty.
    int attributes = 0, elements = 0, others = 0;
    // libpurple keeps attributes, child elements and text in one sibling list, told apart by type.
    // Markup smuggled in through a name, as AttributeBreakout tries, would raise one of these
    // counts.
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

// EntityLookalike guards against treating a name as already escaped: its "&amp;" must travel as
// "&amp;amp;" to read back the same.
INSTANTIATE_TEST_SUITE_P(
    AnyName, GoneNames,
    ::testing::Values(NameCase{"Plain", rig::caller("c1")},
                      NameCase{"Apostrophe", "o'brien@" + rig::chat_host},
                      NameCase{"Quote", "say\"hi\"@" + rig::chat_host},
                      NameCase{"LessAndGreater", "a<b>c@" + rig::chat_host},
                      NameCase{"Ampersand", "tom&jerry@" + rig::chat_host},
                      NameCase{"EntityLookalike", "&amp;&#39;&lt;@" + rig::chat_host},
                      NameCase{"AttributeBreakout",
                               "x' id='evil'/><body>hi</body></message><x y='"},
                      NameCase{"NonAscii", "zo\xC3\xAB.\xE6\x97\xA5\xE6\x9C\xAC@" + rig::chat_host},
                      NameCase{"FourByteUtf8", "\xF0\x9F\x98\x80@" + rig::chat_host},
                      NameCase{"WhitespaceKeptAsIs", "a b\tc\nd\re@" + rig::chat_host},
                      NameCase{"Resource", rig::caller("c1") + "/desk 'one'"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return info.param.label; });

// Closings that send nothing, and must not warn or fail either. The service
// account opens a conversation with a caller and closes it, unless the case
// changes the account or the name first (`setup`) or ends the conversation
// its own way (`end`).
class GoneQuiet;
struct Quiet {
    const char *name;
    // Runs before the conversation exists and takes both arguments by reference, so a case can
    // swap in another account or name.
    std::function<void(GoneQuiet &, PurpleAccount *&account, std::string &name)> setup = nullptr;
    // Replaces the plain close, so a case that sets it must see to the closing itself.
    std::function<void(GoneQuiet &, PurpleAccount *account, PurpleConversation *conv)> end =
        nullptr;
};

// Without this, GoogleTest would print the struct as raw bytes in its messages.
void PrintTo(const Quiet &quiet, std::ostream *os) { *os << quiet.name; }

class GoneQuiet : public Gone, public ::testing::WithParamInterface<Quiet> {
public:
    // Static, since the table is needed before any fixture object exists; as a member it also
    // gives its lambdas access to the fixture's protected members.
    static const std::vector<Quiet> &cases();

protected:
    void TearDown() override
    {
        // NoSendRaw clears this pointer in the shared protocol struct. Putting it back here, which
        // happens even after a fatal failure, keeps the change from reaching later tests.
        rig::test_protocol().send_raw = saved_send_raw_;
        Gone::TearDown();
    }

    // Opens a conversation set up for the case and closes it.
    void close_case()
    {
        const Quiet &quiet = GetParam();
        PurpleAccount *account = service_account_;
        std::string name = rig::caller("c1");
        if (quiet.setup)
            quiet.setup(*this, account, name);
        // A fatal assertion inside setup leaves only that lambda, so the failure has to be checked
        // here before going on with a half-prepared case.
        if (HasFatalFailure())
            return;
        PurpleConversation *conv = open(account, name);
        ASSERT_NE(conv, nullptr);
        // Either end or close runs, never both: after AccountDeleted, for instance, conv has
        // already been destroyed and must not be touched.
        if (quiet.end)
            quiet.end(*this, account, conv);
        else
            close(conv);
    }

private:
    // Initialised while the fixture is constructed, before a case's setup can change the pointer.
    decltype(PurplePluginProtocolInfo::send_raw) saved_send_raw_ = rig::test_protocol().send_raw;
};

const std::vector<Quiet> &GoneQuiet::cases()
{
    using Account = PurpleAccount *&;
    static const std::vector<Quiet> table = {
        {"PreferenceOff",
         [](GoneQuiet &, Account, std::string &) {
             purple_prefs_set_bool(pref_gone_notifications, FALSE);
         }},
        {"LookalikeDomain",
         [](GoneQuiet &t, Account account, std::string &) {
             // The next three cases pin an exact match of the account's domain. Here the domain is
             // followed by more text, which a prefix comparison would accept.
             account = t.add_account("agent@" + rig::domain + ".evil.net/desk");
         }},
        {"SubdomainAccount",
         [](GoneQuiet &t, Account account, std::string &) {
             // A comparison that accepts anything ending in a dot and the domain would let this
             // one through.
             account = t.add_account("agent@sub." + rig::domain + "/desk");
         }},
        {"DomainAsPrefix",
         [](GoneQuiet &t, Account account, std::string &) {
             // Despite the case's name, the domain stands at the end here, so a bare suffix
             // comparison would accept it.
             account = t.add_account("agent@evil" + rig::domain + "/desk");
         }},
        {"OtherProtocol",
         [](GoneQuiet &t, Account account, std::string &) {
             // Signed on, with send_raw, on the service domain, but not XMPP.
             account = t.add_account("agent2@" + rig::domain + "/desk", rig::other_protocol);
             // Makes sure the silence comes from the protocol and not from an account that failed
             // to sign on.
             ASSERT_TRUE(purple_account_is_connected(account));
         }},
        {"AccountOffline", nullptr,
         [](GoneQuiet &t, PurpleAccount *account, PurpleConversation *conv) {
             // The host opens IMs only on signed-on accounts.
             t.disconnect(account);
             ASSERT_EQ(purple_account_get_connection(account), nullptr);
             t.close(conv);
         }},
        {"StillConnecting", nullptr,
         [](GoneQuiet &t, PurpleAccount *account, PurpleConversation *conv) {
             // The connection object exists but is not yet signed on, so testing it for null would
             // not be enough to keep quiet.
             purple_connection_set_state(purple_account_get_connection(account), PURPLE_CONNECTING);
             t.close(conv);
         }},
        {"NoSendRaw",
         [](GoneQuiet &, Account, std::string &) { rig::test_protocol().send_raw = nullptr; }},
        {"ModuleUnloaded", nullptr,
         [](GoneQuiet &t, PurpleAccount *, PurpleConversation *conv) {
             // The conversation outlives the module, so a signal handler left connected would
             // still be called by this close.
             t.unload_module();
             t.close(conv);
         }},
        {"AccountDeleted", nullptr,
         [](GoneQuiet &t, PurpleAccount *account, PurpleConversation *) {
             purple_accounts_delete(account); // closes the account's conversations
             // The account has been freed, so the fixture must not keep a pointer to it.
             t.service_account_ = nullptr;
         }},
        {"NameNotUtf8",
         [](GoneQuiet &, Account, std::string &name) {
             // The literal is split because a hex escape takes in every hex digit that follows:
             // joined up, the "1" would become part of the last escape.
             name = "c\xFF\xFE" + std::string("1@") + rig::chat_host;
         }},
        {"NameWithControlCharacter",
         [](GoneQuiet &, Account, std::string &name) {
             // XML 1.0 forbids this character even as a reference, so no escaping could carry the
             // name.
             name = "c\x01" + std::string("1@") + rig::chat_host;
         }},
        {"NameWithATruncatedCharacter",
         [](GoneQuiet &, Account, std::string &name) {
             // Inside the name: the host's own normalising reads a truncated
             // sequence's missing bytes, which must not lie past the end.
             name = "c\xF0\x9F" + std::string("1@") + rig::chat_host;
         }},
    };
    return table;
}

TEST_P(GoneQuiet, NothingIsSent)
{
    close_case();
    clock.advance_seconds(60);
    // The streamed message is evaluated only when the expectation fails, so the index is never
    // applied to an empty list.
    EXPECT_TRUE(stanzas().empty()) << stanzas()[0];
}

INSTANTIATE_TEST_SUITE_P(Closings, GoneQuiet, ::testing::ValuesIn(GoneQuiet::cases()),
                         [](const ::testing::TestParamInfo<Quiet> &info) {
                             return std::string(info.param.name);
                         });

// The preference is read at each closing, not once at load.
TEST_F(Gone, PreferenceIsReadAtEachClosing)
{
    purple_prefs_set_bool(pref_gone_notifications, FALSE);
    close(open(service_account_, rig::caller("c1")));
    purple_prefs_set_bool(pref_gone_notifications, TRUE);
    close(open(service_account_, rig::caller("c2")));
    // Different callers for the two closings show which one sent the stanza; a bare count of one
    // could not.
    EXPECT_EQ(stanzas(), std::vector<std::string>{expected_stanza(rig::caller("c2"))});
}

} // namespace
