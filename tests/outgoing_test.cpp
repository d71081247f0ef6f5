// SPDX-License-Identifier: GPL-2.0-or-later
// Sent messages and the rewriting of what the window shows, driven through
// the host's own paths: serv_got_im in, purple_conv_im_send out, the
// conversation's real logs.
#include "support/rig.h"

#include <ctime>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <log.h>
#include <prefs.h>
#include <server.h>
#include <signals.h>
#include <util.h>

namespace {

struct Wrote { // one "wrote-im-msg" emission
    std::string who, message;
    PurpleMessageFlags flags;
};
std::vector<Wrote> g_wrote;
int g_wrote_handle;

void wrote_im_msg(PurpleAccount *, const char *who, const char *message, PurpleConversation *,
                  PurpleMessageFlags flags)
{
    g_wrote.push_back(Wrote{who ? who : "", message ? message : "", flags});
}

std::string escaped(const std::string &plain)
{
    char *escape = g_markup_escape_text(plain.c_str(), -1);
    char *html = purple_strdup_withhtml(escape);
    std::string result = html;
    g_free(escape);
    g_free(html);
    return result;
}

std::string stripped(const std::string &html)
{
    char *plain = purple_markup_strip_html(html.c_str());
    std::string result = plain;
    g_free(plain);
    return result;
}

// The logged line that holds `text`, or "".
std::string log_line(const std::string &log, const std::string &text)
{
    const size_t at = log.find(text);
    if (at == std::string::npos)
        return "";
    const size_t begin = log.rfind('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1,
                      log.find('\n', at) - (begin == std::string::npos ? 0 : begin + 1));
}

// The html logger's colours for the two directions.
const char log_received[] = "#A82F2F";
const char log_sent[] = "#16569E";

bool is_received(PurpleMessageFlags flags)
{
    return (flags & PURPLE_MESSAGE_RECV) && !(flags & PURPLE_MESSAGE_SEND);
}

bool is_sent(PurpleMessageFlags flags)
{
    return (flags & PURPLE_MESSAGE_SEND) && !(flags & PURPLE_MESSAGE_RECV);
}

class Outgoing : public rig::Test {
protected:
    void SetUp() override
    {
        rig::Test::SetUp();
        g_wrote.clear();
        purple_signal_connect(purple_conversations_get_handle(), "wrote-im-msg", &g_wrote_handle,
                              PURPLE_CALLBACK(wrote_im_msg), nullptr);
        load_module();
    }

    // The caller's chat, answered with "/more" and, when given, identified.
    PurpleConversation *call(const std::string &identity = "Pat", const std::string &first = "hi")
    {
        receive(service_account_, caller_, first);
        clock.advance(2000); // "/more" goes out
        if (!identity.empty())
            receive(service_account_, caller_, "/identity " + identity);
        PurpleConversation *conv = im(service_account_, caller_);
        EXPECT_NE(conv, nullptr);
        rig::recorded().writes.clear();
        g_wrote.clear();
        return conv;
    }

    void from_caller(const std::string &html) { receive(service_account_, caller_, html); }

    const std::string caller_ = rig::caller("c1");
};

// ---- The caller's own messages --------------------------------------------

TEST_F(Outgoing, KnownIdentityNamesTheCallerOnceInWindowSignalAndLog)
{
    PurpleConversation *conv = call("Pat");
    ASSERT_TRUE(purple_conversation_is_logging(conv));
    ASSERT_EQ(g_list_length(conv->logs), 1u); // the host's, opened for "hi"

    // The message's own time is long past; the line is stamped now.
    const time_t before = time(nullptr);
    serv_got_im(purple_account_get_connection(service_account_), caller_.c_str(), "hello",
                static_cast<PurpleMessageFlags>(0), 1000);

    const auto &writes = rig::recorded().writes;
    ASSERT_EQ(writes.size(), 1u) << "the host must not write it again";
    EXPECT_EQ(writes[0].conv, conv);
    EXPECT_EQ(writes[0].name, caller_);
    EXPECT_EQ(writes[0].alias, "Pat");
    EXPECT_EQ(writes[0].message, "hello");
    EXPECT_TRUE(is_received(writes[0].flags));
    EXPECT_GE(writes[0].mtime, before);

    ASSERT_EQ(g_wrote.size(), 1u);
    EXPECT_EQ(g_wrote[0].who, caller_);
    EXPECT_EQ(g_wrote[0].message, "hello");
    EXPECT_EQ(g_wrote[0].flags, writes[0].flags);

    const std::string text = rig::logged(service_account_, caller_);
    const std::string line = log_line(text, "hello");
    EXPECT_NE(line.find("<b>Pat:</b></span> hello<br>"), std::string::npos) << text;
    EXPECT_NE(line.find(log_received), std::string::npos) << text;
}

TEST_F(Outgoing, UnknownIdentityLeavesTheWritingToTheHostAndRecordsTheText)
{
    PurpleConversation *conv = call("");
    from_caller("hello");
    const auto &writes = rig::recorded().writes;
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].name, caller_);
    EXPECT_EQ(writes[0].alias, caller_); // the host's own name for the sender
    EXPECT_EQ(writes[0].message, "hello");

    // Recorded all the same: a replay of it is hidden once the caller is known.
    from_caller("/identity Pat");
    from_caller("/from Pat hello");
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(im(service_account_, caller_), conv);
}

TEST_F(Outgoing, CallersMarkupCharactersAndLinkTagsReachTheWindowLiterally)
{
    const std::string plain =
        "1 < 2 & \"quoted\" 'single' <a href=\"http://x.org\">click</a> <b>no</b>";
    call("Pat");
    from_caller(escaped(plain)); // as the protocol hands over a plain body
    from_caller(escaped("/from Sam " + plain + "!"));

    const auto &writes = rig::recorded().writes;
    ASSERT_EQ(writes.size(), 2u);
    for (const auto &write : writes) {
        SCOPED_TRACE(write.message);
        EXPECT_EQ(write.message.find("<a "), std::string::npos) << "became markup";
        EXPECT_EQ(write.message.find("<b>"), std::string::npos) << "became markup";
        EXPECT_EQ(write.message.find("&amp;lt;"), std::string::npos) << "escaped twice";
    }
    EXPECT_EQ(writes[0].message, escaped(plain));
    EXPECT_EQ(stripped(writes[0].message), plain);
    EXPECT_EQ(writes[1].alias, "Sam");
    EXPECT_EQ(writes[1].message, escaped(plain + "!"));
    EXPECT_EQ(stripped(writes[1].message), plain + "!");
}

TEST_F(Outgoing, NamesWithMarkupCharactersArePassedPlain)
{
    call(escaped("Pat & <Co>"));
    from_caller("hello");
    from_caller(escaped("/from A&B <x> hi"));
    const auto &writes = rig::recorded().writes;
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].alias, "Pat & <Co>");
    EXPECT_EQ(writes[1].alias, "A&B");
    EXPECT_EQ(writes[1].message, escaped("<x> hi"));
}

// ---- Replayed transcripts ---------------------------------------------------

TEST_F(Outgoing, ReplayedLinesAreWrittenUnderEachSpeakerAndRepeatsHidden)
{
    call("Pat");
    struct Step {
        const char *line;
        bool shown;
        const char *alias, *text;
        bool received; // as the caller's line, or as an outgoing one
    };
    const Step steps[] = {
        {"/from Pat is anyone there?", true, "Pat", "is anyone there?", true},
        {"/from Sam one moment please", true, "Sam", "one moment please", false},
        {"/from Sam one moment please", false, "", "", false}, // a repeat
        {"/from Pat one moment please", false, "", "", false}, // speaker not compared
        {"/from Sam ok", true, "Sam", "ok", false},
        {"/from Pat ok", false, "", "", false},
        {"/from Sam one moment please ", true, "Sam", "one moment please ", false}, // exact
        {"/from  Sam  two spaces", true, "Sam", " two spaces", false},
        {"/from Pat Is anyone there?", true, "Pat", "Is anyone there?", true},
    };
    const auto &writes = rig::recorded().writes;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.line);
        const size_t before = writes.size();
        const size_t wrote_before = g_wrote.size();
        from_caller(step.line);
        if (!step.shown) {
            EXPECT_EQ(writes.size(), before);
            EXPECT_EQ(g_wrote.size(), wrote_before);
            continue;
        }
        ASSERT_EQ(writes.size(), before + 1);
        EXPECT_EQ(writes.back().name, caller_);
        EXPECT_EQ(writes.back().alias, step.alias);
        EXPECT_EQ(writes.back().message, step.text);
        EXPECT_EQ(is_received(writes.back().flags), step.received);
        EXPECT_EQ(is_sent(writes.back().flags), !step.received);
        ASSERT_EQ(g_wrote.size(), wrote_before + 1);
        EXPECT_EQ(g_wrote.back().message, step.text);
        EXPECT_EQ(g_wrote.back().flags, writes.back().flags);
    }
}

// A caller's name may have several words: a replayed line that begins with
// the call's identity and a space is the caller's, under that name; any other
// line's speaker is its first word, as for a name of one word.
struct SpeakerCase {
    const char *identity, *line; // as the service sends them (HTML)
    const char *alias, *text;    // shown; null alias: hidden
    bool received;               // the caller's line, or an outgoing one
};

void PrintTo(const SpeakerCase &c, std::ostream *os)
{
    // Escaped: a name may hold controls that would turn the line around.
    char *identity = g_strescape(c.identity, nullptr);
    char *line = g_strescape(c.line, nullptr);
    *os << '"' << identity << "\" \"" << line << '"';
    g_free(identity);
    g_free(line);
}

class ReplayedSpeaker : public Outgoing, public ::testing::WithParamInterface<SpeakerCase> {};

TEST_P(ReplayedSpeaker, IsTheCallerWhenTheLineBeginsWithTheIdentity)
{
    const SpeakerCase &c = GetParam();
    call(c.identity);
    const auto &writes = rig::recorded().writes;
    from_caller(c.line);
    if (c.alias == nullptr) {
        EXPECT_TRUE(writes.empty());
        EXPECT_TRUE(g_wrote.empty());
        return;
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].name, caller_);
    EXPECT_EQ(writes[0].alias, c.alias);
    EXPECT_EQ(writes[0].message, c.text);
    EXPECT_EQ(is_received(writes[0].flags), c.received);
    EXPECT_EQ(is_sent(writes[0].flags), !c.received);
    ASSERT_EQ(g_wrote.size(), 1u);
    EXPECT_EQ(g_wrote[0].flags, writes[0].flags);

    from_caller(c.line);
    EXPECT_EQ(writes.size(), 1u) << "a repeat is hidden";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplayedSpeaker,
    ::testing::Values(
        SpeakerCase{"Pat Smith", "/from Pat Smith my parcel is late", "Pat Smith",
                    "my parcel is late", true},
        SpeakerCase{"Pat Smith", "/from  Pat Smith  two spaces", "Pat Smith", " two spaces", true},
        SpeakerCase{"Mary Ann de la Cruz", "/from Mary Ann de la Cruz where is it?",
                    "Mary Ann de la Cruz", "where is it?", true},
        SpeakerCase{"Pat &amp; Co", "/from Pat &amp; Co hello", "Pat & Co", "hello", true},
        SpeakerCase{"Pat Smith", "/from Pat Smith", nullptr, nullptr, false},
        SpeakerCase{"Pat Smith", "/from Pat Smith ", nullptr, nullptr, false},
        // Any other line: the first word speaks.
        SpeakerCase{"Pat Smith", "/from Pat hello there", "Pat", "hello there", false},
        SpeakerCase{"Pat Smith", "/from Pat Smithers here", "Pat", "Smithers here", false},
        SpeakerCase{"Pat Smith", "/from pat smith here", "pat", "smith here", false},
        SpeakerCase{"Pat Smith", "/from Sam Jones one moment", "Sam", "Jones one moment", false},
        // A name of one word, as ever.
        SpeakerCase{"Pat", "/from Pat here", "Pat", "here", true},
        SpeakerCase{"Pat", "/from Patrick here", "Patrick", "here", false},
        // Each speaker's name shown on one line, closing what it opens, in
        // an isolate where it holds bidi controls, with the mark of the
        // line's own direction in front (GTK's text view skips no isolate).
        SpeakerCase{"Pat<br>Smith", "/from Pat<br>Smith my parcel", "Pat Smith", "my parcel", true},
        SpeakerCase{"\u202eBob", "/from \u202eBob hello", "\u200e\u2068\u202eBob\u202c\u2069",
                    "hello", true},
        SpeakerCase{"Pat", "/from \u2067Sam one moment", "\u200e\u2068\u2067Sam\u2069\u2069",
                    "one moment", false},
        SpeakerCase{"Pat", "/from Sam\u2028Jones one moment", "Sam Jones", "one moment", false},
        // Bounded, and never turning the line.
        SpeakerCase{"Pat",
                    "/from xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx "
                    "one moment",
                    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\u2026",
                    "one moment", false},
        SpeakerCase{"Pat", "/from \u05d3\u05e0\u05d4 one moment",
                    "\u200e\u2068\u05d3\u05e0\u05d4\u2069", "one moment", false},
        SpeakerCase{"Pat", "/from \u200fSam one moment", "\u200e\u2068\u200fSam\u2069",
                    "one moment", false},
        SpeakerCase{"\u05d3\u05e0\u05d4", "/from \u05d3\u05e0\u05d4 hello",
                    "\u200e\u2068\u05d3\u05e0\u05d4\u2069", "hello", true}));

// A name of any form, as the caller's identity: the title, the caller's
// lines (window, message history) and the caller's replayed lines show it
// bounded and valid (Pidgin cuts a longer speaker inside a character and
// asserts), a name of which nothing shows is none (the host's own), and one
// with right-to-left text or bidi controls stands in an isolate so the
// line keeps its own direction; the log keeps it whole.
struct AnyNameCase {
    const char *label;
    std::string name;
    std::string shown; // empty: no name, the host's own title and names
};

void PrintTo(const AnyNameCase &c, std::ostream *os) { *os << c.label; }

class AnyName : public Outgoing, public ::testing::WithParamInterface<AnyNameCase> {};

std::string times(const std::string &text, size_t count)
{
    std::string all;
    for (size_t i = 0; i < count; ++i)
        all += text;
    return all;
}

TEST_P(AnyName, IsShownBoundedVisibleAndIsolatedAndLoggedWhole)
{
    const AnyNameCase &c = GetParam();
    PurpleConversation *conv = call(c.name);
    const std::string shown = !c.shown.empty() ? c.shown : caller_;
    EXPECT_EQ(purple_conversation_get_title(conv), shown);

    from_caller("hello");
    from_caller("/from " + c.name + " said before");
    const auto &writes = rig::recorded().writes;
    // Without a name, the replayed line's speaker shows nothing either: the
    // line stands under the address it came from.
    ASSERT_EQ(writes.size(), 2u);
    // In front of these left-to-right lines, a name in an isolate gets an
    // LRM: GTK's text view takes the line's direction from it.
    const std::string label = g_str_has_prefix(shown.c_str(), "\u2068") ? "\u200e" + shown : shown;
    for (const rig::Write &write : writes) {
        EXPECT_EQ(write.alias, label) << write.message;
        EXPECT_TRUE(is_received(write.flags)) << write.message;
        EXPECT_LT(write.alias.size(), 1024u);
        EXPECT_TRUE(g_utf8_validate(write.alias.c_str(), -1, nullptr));
    }
    if (c.shown.empty())
        return;
    auto *newest = static_cast<PurpleConvMessage *>(
        g_list_first(purple_conversation_get_message_history(conv))->data);
    EXPECT_EQ(newest->alias, label) << "a window given to the conversation draws from it";

    const std::string text = rig::logged(service_account_, caller_);
    EXPECT_NE(log_line(text, "hello").find("<b>" + c.name + ":</b>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnyName,
    ::testing::Values(
        AnyNameCase{"Plain", "Pat Smith", "Pat Smith"},
        AnyNameCase{"FiveThousand", times("x", 5000), times("x", 63) + "\u2026"},
        AnyNameCase{"Bytes1024", times("\u00e9", 512), times("\u00e9", 63) + "\u2026"},
        AnyNameCase{"Bytes1024Odd", "a" + times("\u00e9", 600),
                    "a" + times("\u00e9", 62) + "\u2026"},
        AnyNameCase{"ZeroWidthAlone", "\u200b\u200d\ufeff", ""},
        AnyNameCase{"MarksAlone", "\u0301\u0308", ""},
        AnyNameCase{"BidiMarksAlone", "\u200e\u200f\u061c", ""},
        AnyNameCase{"LrmsBeforeEve", times("\u200e", 3000) + "Eve", "Eve"},
        AnyNameCase{"RlmFirst", "\u200fPat", "\u2068\u200fPat\u2069"},
        AnyNameCase{"AlmFirst", "\u061cPat", "\u2068\u061cPat\u2069"},
        AnyNameCase{"Hebrew", "\u05d3\u05e0\u05d4 Levi", "\u2068\u05d3\u05e0\u05d4 Levi\u2069"},
        AnyNameCase{"Arabic", "\u0633\u0627\u0631\u0629", "\u2068\u0633\u0627\u0631\u0629\u2069"}),
    [](const auto &info) { return std::string(info.param.label); });

// A line goes the way of its own text, whatever its speaker's name: Pidgin's
// message view takes a paragraph's direction from its first strong
// character, skipping no isolate, so a name in an isolate gets the mark of
// the line's direction in front (a line with no strong character goes the
// desktop's way, left to right here).
struct DirectionCase {
    const char *label;
    const char *text;
    const char *mark; // in front of the isolated name
};

void PrintTo(const DirectionCase &c, std::ostream *os) { *os << c.label; }

class LineDirection : public Outgoing, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(LineDirection, IsTheTextsOwn)
{
    const DirectionCase &c = GetParam();
    for (const char *name : {"\u200fPat", "\u05d3\u05e0\u05d4"}) {
        SCOPED_TRACE(name);
        call(name);
        const std::string shown = std::string("\u2068") + name + "\u2069";
        from_caller(c.text);
        from_caller(std::string("/from Sam ") + c.text + " (Sam)");
        const auto &writes = rig::recorded().writes;
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].alias, c.mark + shown);
        EXPECT_EQ(writes[1].alias, "Sam") << "a name without bidi text stays as it is";
        close(im(service_account_, caller_));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineDirection,
    ::testing::Values(DirectionCase{"Latin", "my parcel is late", "\u200e"},
                      DirectionCase{"Hebrew", "\u05e9\u05dc\u05d5\u05dd", "\u200f"},
                      DirectionCase{"Arabic", "\u0645\u0631\u062d\u0628\u0627", "\u200f"},
                      DirectionCase{"DigitsFirst", "42 \u05e9\u05dc\u05d5\u05dd", "\u200f"},
                      DirectionCase{"NoStrongCharacter", "42?", "\u200e"},
                      DirectionCase{"IsolatedHebrewFirst", "\u2067\u05e9\u2069 ok", "\u200e"},
                      DirectionCase{"RlmFirst", "\u200fok", "\u200f"}),
    [](const auto &info) { return std::string(info.param.label); });

// The log keeps a name from the service whole, on one line and closing what
// it opens, so it neither breaks nor turns the logged line.
TEST_F(Outgoing, NamesFromTheServiceAreLoggedAsShown)
{
    call("\u202ePat<br>Smith");
    from_caller("hello");
    from_caller("/from Sam\u2028Jones\u2066 one moment");
    const std::string text = rig::logged(service_account_, caller_);
    EXPECT_NE(log_line(text, "hello").find("<b>\u202ePat Smith\u202c:</b></span> hello<br>"),
              std::string::npos)
        << text;
    EXPECT_NE(log_line(text, "one moment").find("<b>Sam Jones\u2066\u2069:</b>"), std::string::npos)
        << text;
}

TEST_F(Outgoing, LinesTheCallerTypedEarlierAreHiddenWhenReplayed)
{
    call("", "can you help?");
    from_caller("it is &lt;urgent&gt; &amp; &quot;now&quot;");
    from_caller("/identity Pat");
    const size_t before = rig::recorded().writes.size();
    from_caller("/from Pat can you help?");
    from_caller("/from Sam can you help?");
    from_caller(escaped("/from Pat it is <urgent> & \"now\""));
    EXPECT_EQ(rig::recorded().writes.size(), before);
    from_caller("/from Pat can you help");
    EXPECT_EQ(rig::recorded().writes.size(), before + 1);
}

// The agent's line goes out as HTML; the service gets the protocol's plain
// body of it and replays that body as text. Whatever the line's characters
// or formatting, the replay is recognised.
TEST_F(Outgoing, LinesTheAgentSentAreHiddenWhenTheServiceReplaysThem)
{
    PurpleConversation *conv = call("Pat");
    const char *lines[] = {
        "sure",
        "<b>bold</b> and <i>italic</i> <font color=\"#ff0000\">red</font>",
        "1 &lt; 2 &amp;&amp; 3 &gt; 2",
        "&quot;quoted&quot; don&apos;t",
        "see <a href=\"http://x.org/?a=1&amp;b=2\">the page</a>",
        "mail <a href=\"mailto:a@b.org\">a@b.org</a> or http://y.org",
        "two<br>lines",
        "tab\there",
        "  spaced  out  ",
    };
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        rig::recorded().sent.clear();
        send(conv, line);
        ASSERT_EQ(rig::recorded().sent.size(), 1u);
        char *body = nullptr;
        purple_markup_html_to_xhtml(rig::recorded().sent[0].text.c_str(), nullptr, &body);
        const std::string replay = "/from agent " + std::string(body);
        g_free(body);

        rig::recorded().writes.clear();
        from_caller(escaped(replay));
        EXPECT_TRUE(rig::recorded().writes.empty()) << "shown again: " << replay;
    }
    from_caller("/from agent something new");
    EXPECT_EQ(rig::recorded().writes.size(), 1u);
}

TEST_F(Outgoing, ReplayedLinesWithoutTextAreHiddenAndNotRecorded)
{
    call("Pat");
    const char *lines[] = {"/from Sam", "/from ", "/from Sam ", "/from    "};
    for (const char *line : lines)
        from_caller(line);
    EXPECT_TRUE(rig::recorded().writes.empty());
    EXPECT_TRUE(g_wrote.empty());

    // Nothing of them is in the transcript.
    const char *texts[] = {"/from Sam", "Sam", "/from", "/from Sam "};
    for (const char *text : texts)
        from_caller(std::string("/from Kim ") + text);
    EXPECT_EQ(rig::recorded().writes.size(), std::size(texts));
}

TEST_F(Outgoing, ReplayedLineWithoutACallIsWrittenAsReceivedAndNotRecorded)
{
    // A service conversation the module has no call for.
    PurpleConversation *conv =
        purple_conversation_new(PURPLE_CONV_TYPE_IM, service_account_, caller_.c_str());
    for (int i = 0; i < 2; ++i)
        purple_conv_im_write(PURPLE_CONV_IM(conv), caller_.c_str(), "/from Sam hello",
                             PURPLE_MESSAGE_RECV, time(nullptr));
    const auto &writes = rig::recorded().writes;
    ASSERT_EQ(writes.size(), 2u) << "nothing was recorded, so nothing is a repeat";
    for (const auto &write : writes) {
        EXPECT_EQ(write.alias, "Sam");
        EXPECT_EQ(write.message, "hello");
        EXPECT_TRUE(is_received(write.flags));
    }
    EXPECT_EQ(g_wrote.size(), 2u);
}

// ---- "/more" ---------------------------------------------------------------------

// "/more" from the caller's side of a call is the service echoing the
// module's request: no line of the call. Anyone else's is their message.
TEST_F(Outgoing, MoreIsHiddenOnlyFromTheCallersSideOfACall)
{
    PurpleAccount *other = add_account("someone@example.org/home");
    struct Case {
        PurpleAccount *account;
        std::string peer;
        bool hidden;
    };
    const Case cases[] = {
        {service_account_, caller_, true},
        {service_account_, "colleague@" + rig::domain, false},
        {other, "friend@example.org", false},
        {other, rig::caller("c2"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(purple_account_get_username(c.account) + (" with " + c.peer));
        rig::recorded().writes.clear();
        g_wrote.clear();
        receive(c.account, c.peer, "/more");
        PurpleConversation *conv = im(c.account, c.peer);
        ASSERT_NE(conv, nullptr);
        purple_conv_im_write(PURPLE_CONV_IM(conv), c.peer.c_str(), "/more", PURPLE_MESSAGE_RECV,
                             time(nullptr));
        EXPECT_EQ(rig::recorded().writes.size(), c.hidden ? 0u : 2u);
        // The agent's own "/more" (another plug-in's, say) is theirs to see.
        rig::recorded().writes.clear();
        send(conv, "/more");
        EXPECT_EQ(rig::recorded().writes.size(), 1u);
    }
}

// A replayed line may carry an earlier agent's "/more": it is hidden, before
// this call's own request has gone out and after.
TEST_F(Outgoing, AReplayedMoreIsNeverWrittenEvenBeforeTheCallsOwnRequest)
{
    from_caller("/from Sam /more");
    from_caller("hi");
    from_caller("/from Pat /more");
    EXPECT_EQ(written_texts(), std::vector<std::string>{"hi"});
    EXPECT_EQ(g_wrote.size(), 1u);
    receive(service_account_, caller_, "/identity Pat");
    from_caller("/from Sam /more");
    EXPECT_EQ(written_texts(), std::vector<std::string>{"hi"});
    EXPECT_EQ(g_wrote.size(), 1u);
}

// ---- Logging ------------------------------------------------------------------------

TEST_F(Outgoing, ReplayedLinesAreLoggedUnderTheirSpeakersWithTheirDirection)
{
    PurpleConversation *conv = call("Pat");
    from_caller(escaped("/from Pat I <3 you & them"));
    from_caller("/from Sam one moment please");
    // The agent's own line is the host's to log.
    send(conv, "thanks");

    const std::string text = rig::logged(service_account_, caller_);
    struct Expected {
        const char *text, *speaker, *colour;
    };
    const Expected lines[] = {
        {"I &lt;3 you &amp; them<br>", "<b>Pat:</b>", log_received},
        {"one moment please<br>", "<b>Sam:</b>", log_sent},
        {"thanks<br>", "<b>agent@", log_sent},
    };
    for (const auto &expected : lines) {
        SCOPED_TRACE(expected.text);
        const std::string line = log_line(text, std::string("</span> ") + expected.text);
        EXPECT_NE(line.find(expected.speaker), std::string::npos) << text;
        EXPECT_NE(line.find(expected.colour), std::string::npos) << text;
    }
}

TEST_F(Outgoing, LinesMarkedNotToBeLoggedStayOutOfTheLog)
{
    call("Pat");
    serv_got_im(purple_account_get_connection(service_account_), caller_.c_str(), "secret",
                PURPLE_MESSAGE_NO_LOG, time(nullptr));
    ASSERT_EQ(rig::recorded().writes.size(), 1u);
    EXPECT_EQ(rig::recorded().writes[0].alias, "Pat");
    const std::string text = rig::logged(service_account_, caller_);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// One message line of a log: who spoke, the text as displayed, and whether
// the logger wrote it as received (else as sent).
struct LogLine {
    std::string speaker, text;
    bool received;
    bool operator==(const LogLine &other) const
    {
        return speaker == other.speaker && text == other.text && received == other.received;
    }
};

void PrintTo(const LogLine &line, std::ostream *out)
{
    *out << (line.received ? "received " : "sent ") << line.speaker << ": " << line.text;
}

// Every message line of the conversation's logs, oldest first.
std::vector<LogLine> log_lines(PurpleAccount *account, const std::string &who)
{
    static const std::regex message(
        "<span style=\"color: (#[0-9A-Fa-f]{6})\"><span style=\"font-size: smaller\">"
        "\\([^)]*\\)</span> <b>(.*?):</b></span> (.*)<br/?>");
    std::vector<LogLine> lines;
    for (const auto &file : rig::log_files(account, who)) {
        std::istringstream in(file);
        for (std::string line; std::getline(in, line);) {
            std::smatch match;
            if (std::regex_match(line, match, message))
                lines.push_back(LogLine{match[2], match[3], match[1] == log_received});
        }
    }
    return lines;
}

// Pidgin's stock setting logs IMs, and the host then opens a conversation's
// log as it creates the conversation. With it off, the host opens the log
// only when it first writes a line there itself. Either way a call is
// logged, whoever writes first.
class Logging : public Outgoing, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        Outgoing::SetUp();
        purple_prefs_set_bool("/purple/logging/log_ims", GetParam());
    }

    std::vector<LogLine> log(const std::string &who) const
    {
        return log_lines(service_account_, who);
    }

    // The conversation has one open log, the one the host opens for it: an
    // IM log under the conversation's name, on its account, for it.
    static PurpleLog *hosts_log(PurpleConversation *conv)
    {
        EXPECT_EQ(g_list_length(conv->logs), 1u);
        if (conv->logs == nullptr)
            return nullptr;
        auto *log = static_cast<PurpleLog *>(conv->logs->data);
        EXPECT_EQ(log->type, PURPLE_LOG_IM);
        EXPECT_STREQ(log->name, purple_conversation_get_name(conv));
        EXPECT_EQ(log->account, purple_conversation_get_account(conv));
        EXPECT_EQ(log->conv, conv);
        return log;
    }

    const std::string agent_ = rig::agent; // how the host names the agent's lines
};

INSTANTIATE_TEST_SUITE_P(Pref, Logging, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "StockLogIms" : "LogImsOff";
                         });

TEST_P(Logging, ACallThatBeginsWithTheIdentityLogsTheCallersLines)
{
    from_caller("/identity Pat");
    from_caller("hello");
    clock.advance(2000); // "/more" goes out, neither shown nor logged
    PurpleConversation *conv = im(service_account_, caller_);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(written_texts(), std::vector<std::string>{"hello"});
    EXPECT_EQ(log(caller_), (std::vector<LogLine>{{"Pat", "hello", true}}));
    hosts_log(conv);
    EXPECT_EQ(rig::log_files(service_account_, caller_).size(), 1u);
}

TEST_P(Logging, ACallThatBeginsWithReplayedLinesLogsEachUnderItsSpeakerInOrder)
{
    from_caller("/from Pat is anyone there?");
    from_caller("/from Sam one moment please");
    clock.advance(2000);
    from_caller("/identity Pat");
    from_caller("/from Kim still there?");
    EXPECT_EQ(log(caller_), (std::vector<LogLine>{
                                {"Pat", "is anyone there?", true},
                                {"Sam", "one moment please", true}, // no identity known yet
                                {"Kim", "still there?", false},
                            }));
    hosts_log(im(service_account_, caller_));
}

// The agent closes the window in the middle of a long replay; the next
// replayed line opens a new conversation, and a new call, and it and every
// later line are logged too.
TEST_P(Logging, AConversationClosedMidReplayIsLoggedAgainWhenTheNextLineReopensIt)
{
    PurpleConversation *conv = call("Pat");
    const int lines = 40, closed_after = 15;
    std::vector<LogLine> expected{{caller_, "hi", true}};
    for (int i = 0; i < lines; ++i) {
        if (i == closed_after) {
            close(conv);
            ASSERT_EQ(im(service_account_, caller_), nullptr);
        }
        const std::string speaker = i % 2 == 0 ? "Pat" : "Sam";
        const std::string text = "line " + std::to_string(i);
        from_caller("/from " + speaker + " " + text);
        // Before the close the caller is Pat and Sam the agent's side; after
        // it the new call knows no identity and every line is the caller's.
        expected.push_back(LogLine{speaker, text, i >= closed_after || speaker == "Pat"});
    }
    EXPECT_EQ(rig::recorded().writes.size(), static_cast<size_t>(lines));
    PurpleConversation *again = im(service_account_, caller_);
    ASSERT_NE(again, nullptr);
    hosts_log(again);
    EXPECT_EQ(log(caller_), expected);
}

// The host writes the agent's lines (and the caller's until an identity is
// known), the module the rest: each line is in the one log once, in order,
// whichever of the two writes first.
TEST_P(Logging, HostAndModuleLinesInterleavedLandInOneLogOnceEach)
{
    enum From { caller, agent };
    struct Step {
        From from;
        const char *text;
        const char *speaker; // as logged; null: not shown, not logged
        const char *logged;  // the text as logged
        bool received;
    };
    const std::string c1 = rig::caller("c1"), c2 = rig::caller("c2");
    struct Sequence {
        const char *name;
        std::string who;
        std::vector<Step> steps;
    };
    const Sequence sequences[] = {
        {"the module writes first",
         c1,
         {
             {caller, "/identity Pat", nullptr, nullptr, true},
             {caller, "hello", "Pat", "hello", true},
             {agent, "hi Pat", agent_.c_str(), "hi Pat", false},
             {caller, "/from Sam one moment", "Sam", "one moment", false},
             {caller, "/from Pat hello", nullptr, nullptr, true}, // a repeat
             {agent, "how can I help?", agent_.c_str(), "how can I help?", false},
             {caller, "my order", "Pat", "my order", true},
         }},
        {"the host writes first",
         c2,
         {
             {caller, "hi", c2.c_str(), "hi", true},
             {agent, "hello", agent_.c_str(), "hello", false},
             {caller, "/identity Kim", nullptr, nullptr, true},
             {caller, "I need help", "Kim", "I need help", true},
             {caller, "/from Sam one moment", "Sam", "one moment", false},
             {agent, "sure", agent_.c_str(), "sure", false},
             {caller, "thanks", "Kim", "thanks", true},
         }},
    };
    for (const auto &sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        std::vector<LogLine> expected;
        PurpleLog *first = nullptr;
        for (const auto &step : sequence.steps) {
            SCOPED_TRACE(step.text);
            if (step.from == caller)
                receive(service_account_, sequence.who, step.text);
            else
                send(im(service_account_, sequence.who), step.text);
            if (step.speaker != nullptr)
                expected.push_back(LogLine{step.speaker, step.logged, step.received});
            PurpleConversation *conv = im(service_account_, sequence.who);
            ASSERT_NE(conv, nullptr);
            if (expected.empty())
                continue;
            PurpleLog *log = hosts_log(conv);
            if (first == nullptr)
                first = log;
            EXPECT_EQ(log, first) << "a second log was opened";
        }
        clock.advance(2000); // "/more" goes out, neither shown nor logged
        EXPECT_EQ(log(sequence.who), expected);
        EXPECT_EQ(rig::log_files(service_account_, sequence.who).size(), 1u);
    }
}

// The logs were closed while logging stays on (the host's own note on
// closing logs: new ones are opened as needed); the module's next line
// opens the conversation's log again.
TEST_P(Logging, LogsClosedDuringACallAreOpenedAgainByTheNextLine)
{
    PurpleConversation *conv = call("Pat");
    purple_conversation_close_logs(conv);
    ASSERT_TRUE(purple_conversation_is_logging(conv));
    ASSERT_EQ(conv->logs, nullptr);

    from_caller("hello");
    from_caller("/from Sam one moment");
    EXPECT_EQ(rig::recorded().writes.size(), 2u);
    EXPECT_EQ(g_wrote.size(), 2u);
    PurpleLog *log = hosts_log(conv);
    send(conv, "thanks");
    EXPECT_EQ(hosts_log(conv), log) << "the host opened a second log";
    EXPECT_EQ(this->log(caller_), (std::vector<LogLine>{
                                      {caller_, "hi", true},
                                      {"Pat", "hello", true},
                                      {"Sam", "one moment", false},
                                      {agent_, "thanks", false},
                                  }));
}

// A line marked not to be logged, and any line of a conversation whose
// logging is off, opens no log and reaches none.
TEST_P(Logging, UnloggedLinesOpenNoLog)
{
    const std::string c1 = rig::caller("c1"), c2 = rig::caller("c2");
    PurpleConnection *gc = purple_account_get_connection(service_account_);
    receive(service_account_, c1, "/identity Pat");
    serv_got_im(gc, c1.c_str(), "secret", PURPLE_MESSAGE_NO_LOG, time(nullptr));
    serv_got_im(gc, c1.c_str(), "/from Sam also secret", PURPLE_MESSAGE_NO_LOG, time(nullptr));

    receive(service_account_, c2, "/identity Kim");
    PurpleConversation *off = im(service_account_, c2);
    ASSERT_NE(off, nullptr);
    purple_conversation_set_logging(off, FALSE); // as the window's menu does
    receive(service_account_, c2, "hello");
    receive(service_account_, c2, "/from Sam one moment");

    EXPECT_EQ(written_texts(),
              (std::vector<std::string>{"secret", "also secret", "hello", "one moment"}));
    for (const auto &who : {c1, c2}) {
        SCOPED_TRACE(who);
        PurpleConversation *conv = im(service_account_, who);
        if (!GetParam()) { // the host opened none; nor did the module
            EXPECT_EQ(conv->logs, nullptr);
        }
        EXPECT_TRUE(log(who).empty());
        const std::string text = rig::logged(service_account_, who);
        for (const char *line : {"secret", "hello", "one moment"})
            EXPECT_EQ(text.find(line), std::string::npos) << text;
    }
}

// ---- Answering ----------------------------------------------------------------------

TEST_F(Outgoing, TheAgentsReplyStopsTheRingAtTheNextTick)
{
    receive(service_account_, caller_, "hi");
    clock.advance(2000); // "/more" went out; the call still waits
    ASSERT_EQ(sounds(), 1u);
    send(im(service_account_, caller_), "hello, how can I help?");
    EXPECT_EQ(sent_texts().back(), "hello, how can I help?");
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), 1u);
    clock.advance_seconds(300);
    EXPECT_EQ(sounds(), 1u);
}

TEST_F(Outgoing, SendingOutsideACallAnswersNothing)
{
    receive(service_account_, caller_, "hi");
    clock.advance(2000);
    PurpleConversation *colleague = purple_conversation_new(PURPLE_CONV_TYPE_IM, service_account_,
                                                            ("colleague@" + rig::domain).c_str());
    send(colleague, "are you there?");
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), 2u);
}

// ---- Lifetimes ------------------------------------------------------------------------

TEST_F(Outgoing, AClosedCallsConversationIsNotReachedByLaterMessages)
{
    PurpleConversation *conv = call("Pat");
    from_caller("first");
    close(conv);
    clock.advance_seconds(60);
    // The same caller again: a new call, no identity, nothing remembered.
    from_caller("first");
    clock.advance_seconds(60);
    from_caller("/from Pat first");
    const auto &writes = rig::recorded().writes;
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.back().message, "first");
    EXPECT_EQ(writes.back().alias, caller_) << "the host writes it: no identity yet";
}

} // namespace
