// SPDX-License-Identifier: GPL-2.0-or-later
// The service's chat protocol on the way in, through serv_got_im on a signed-on
// account: calls placed, "/more" requested, answers noted, "/identity" run,
// and everything that is not the service's left alone.
#include "support/rig.h"
#include "support/pidgin_windows.h"

#include <functional>
#include <set>
#include <vector>

#include <connection.h>
#include <prpl.h>
#include <util.h>

namespace {

using rig::recorded;

class Incoming : public rig::Test {
protected:
    void SetUp() override
    {
        rig::Test::SetUp();
        load_module();
    }

    std::vector<std::string> received_writes() const
    {
        std::vector<std::string> texts;
        for (const auto &write : recorded().writes)
            if (write.flags & PURPLE_MESSAGE_RECV)
                texts.push_back(write.message);
        return texts;
    }
};

TEST_F(Incoming, FirstMessageOpensAConversationPlacesACallAndAsksForMore)
{
    const std::string c1 = rig::caller("c1");
    ASSERT_EQ(im(service_account_, c1), nullptr);
    receive(service_account_, c1, "hi");

    PurpleConversation *conv = im(service_account_, c1);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(calls_placed(), 1u);
    EXPECT_EQ(sounds(), 1u);
    EXPECT_TRUE(purple_conversation_is_logging(conv)) << "every call is logged";
    EXPECT_EQ(received_writes(), std::vector<std::string>{"hi"});
    EXPECT_EQ(mores_sent(), 0u) << "not before the delay";

    clock.advance(1800);
    ASSERT_EQ(sent_texts(), std::vector<std::string>{"/more"});
    const rig::SentIm &more = recorded().sent[0];
    EXPECT_EQ(more.to, c1);
    EXPECT_EQ(more.account, service_account_);
    EXPECT_GE(more.at, 200u);
    EXPECT_LE(more.at, 1799u);
    // What the debug log says of the request is the support staff's view of
    // it in Pidgin's debug window, where the delay drawn and the send are
    // told: these lines are the contract here, the request itself is what
    // the protocol sent, above.
    EXPECT_EQ(count_debug("vellomar", "send_im_msg /more\n"), 1u);
    EXPECT_EQ(count_debug("VLM", "/more sent. \n"), 1u);
    EXPECT_EQ(count_debug("VLM", "send more in " + std::to_string(more.at) + " milliseconds\n"),
              1u);

    clock.advance_seconds(60);
    EXPECT_EQ(mores_sent(), 1u) << "asked for once";
    EXPECT_EQ(calls_placed(), 1u);
}

TEST_F(Incoming, TheMoreDelayStaysWithinItsBoundsAndVaries)
{
    std::set<guint64> delays;
    for (int i = 0; i < 60; ++i) {
        const guint64 start = clock.now();
        const size_t before = recorded().sent.size();
        receive(service_account_, rig::caller("c" + std::to_string(i)), "hello");
        clock.advance(1800);
        ASSERT_EQ(recorded().sent.size(), before + 1);
        const guint64 delay = recorded().sent.back().at - start;
        EXPECT_GE(delay, 200u);
        EXPECT_LE(delay, 1799u);
        delays.insert(delay);
    }
    EXPECT_GT(delays.size(), 10u) << "the delay is drawn at random";
}

TEST_F(Incoming, LaterMessagesOfACallPlaceNothingNew)
{
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    clock.advance(1800);
    receive(service_account_, c1, "are you there?");
    receive(service_account_, c1, "hello?");
    clock.advance(1800);
    EXPECT_EQ(calls_placed(), 1u);
    EXPECT_EQ(mores_sent(), 1u);
    EXPECT_EQ(received_writes(), (std::vector<std::string>{"hi", "are you there?", "hello?"}));
}

TEST_F(Incoming, ATransferNoticeAsksForMoreAgainWithoutANewCall)
{
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    clock.advance(1800);
    receive(service_account_, c1, "this is a transfer, please see: Sam");
    EXPECT_EQ(mores_sent(), 1u);
    clock.advance(1800);
    EXPECT_EQ(mores_sent(), 2u);
    EXPECT_EQ(calls_placed(), 1u);

    // Only the exact beginning counts.
    receive(service_account_, c1, "This is a transfer, please see: Sam");
    receive(service_account_, c1, "this is a transfer, please see:Sam");
    clock.advance(1800);
    EXPECT_EQ(mores_sent(), 2u);
}

// A caller's words arrive on the service's own address, so a caller can
// type the transfer notice as often as it likes: one request per call is
// pending at a time, and every notice while it is joins it.
struct NoticesCase {
    const char *name;
    std::function<void(rig::Test &, const std::string &c1)> happen;
    size_t sent; // requests in all, the first message's included
};

void PrintTo(const NoticesCase &c, std::ostream *os) { *os << c.name; }

class TransferNotices : public Incoming, public ::testing::WithParamInterface<NoticesCase> {};

TEST_P(TransferNotices, JoinTheRequestPending)
{
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    GetParam().happen(*this, c1);
    clock.advance_seconds(60);
    EXPECT_EQ(mores_sent(), GetParam().sent);
    EXPECT_EQ(calls_placed(), 1u);
    EXPECT_LE(module_timers(), 1u) << "no request left pending, at most the ring timer";
}

const char notice[] = "this is a transfer, please see: x";

INSTANTIATE_TEST_SUITE_P(
    Table, TransferNotices,
    ::testing::Values(NoticesCase{"WhileTheFirstMessagesIsPending",
                                  [](rig::Test &t, const std::string &c1) {
                                      t.receive(t.service_account_, c1, notice);
                                  },
                                  1},
                      NoticesCase{"TwoHundredAtOnce",
                                  [](rig::Test &t, const std::string &c1) {
                                      t.clock.advance(1800);
                                      for (int i = 0; i < 200; ++i)
                                          t.receive(t.service_account_, c1, notice);
                                  },
                                  2},
                      NoticesCase{"TwoHundredAMillisecondApart",
                                  [](rig::Test &t, const std::string &c1) {
                                      t.clock.advance(1800);
                                      for (int i = 0; i < 200; ++i) {
                                          t.receive(t.service_account_, c1, notice);
                                          t.clock.advance(1);
                                      }
                                  },
                                  2},
                      NoticesCase{"EachAfterTheLastWent",
                                  [](rig::Test &t, const std::string &c1) {
                                      for (int i = 0; i < 3; ++i) {
                                          t.clock.advance(1800);
                                          t.receive(t.service_account_, c1, notice);
                                      }
                                  },
                                  4}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Incoming, ATransferNoticeAsTheFirstMessageAsksForMoreOnce)
{
    receive(service_account_, rig::caller("c1"), "this is a transfer, please see: Sam");
    clock.advance(5000);
    EXPECT_EQ(mores_sent(), 1u);
}

TEST_F(Incoming, AnAnsweredNoticeStopsTheRinging)
{
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    clock.advance(1800); // "/more" went out: the call waits for a person
    receive(service_account_, c1, "answered by Sam");
    clock.advance_seconds(90);
    EXPECT_EQ(sounds(), 1u) << "only the first ring";
    EXPECT_EQ(written_texts(), (std::vector<std::string>{"hi", "answered by Sam"}));
    EXPECT_EQ(received_writes(), std::vector<std::string>{"hi"}) << "the notice is the service's";
}

TEST_F(Incoming, AnAnsweredNoticeAsTheFirstMessageStaysAnsweredAfterTheMoreRequest)
{
    receive(service_account_, rig::caller("c1"), "answered by Sam");
    EXPECT_EQ(calls_placed(), 1u);
    EXPECT_EQ(sounds(), 1u);
    clock.advance(1800);
    EXPECT_EQ(mores_sent(), 1u);
    clock.advance_seconds(90);
    EXPECT_EQ(sounds(), 1u) << "the request is no reason to wait";
}

// What makes a call wait is a new call or a transfer notice; what answers it
// is the agent's reply. The request for more, sent in between, changes
// neither: an agent who replies before it goes out has answered.
struct AnswerCase {
    const char *name;
    bool transfer; // the call is handed over again after a first reply
    bool reply;    // the agent replies before the request goes out
    size_t rings;  // by 91 s: the first one, then one each 30 s while it waits
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class AnswerAroundTheRequest : public Incoming, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerAroundTheRequest, OnlyTheAgentsReplyAnswers)
{
    const AnswerCase &c = GetParam();
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    PurpleConversation *conv = im(service_account_, c1);
    ASSERT_NE(conv, nullptr);
    size_t requests = 1;
    if (c.transfer) {
        clock.advance(1800);
        send(conv, "Hello, how can I help?");
        receive(service_account_, c1, "this is a transfer, please see: Sam");
        ++requests;
    }
    clock.advance(100); // sooner than any request
    if (c.reply)
        send(conv, "One moment please");
    clock.advance(1800);
    EXPECT_EQ(mores_sent(), requests);
    clock.advance(91000 - clock.now());
    EXPECT_EQ(sounds(), c.rings);
}

INSTANTIATE_TEST_SUITE_P(Calls, AnswerAroundTheRequest,
                         ::testing::Values(AnswerCase{"NewCallAnswered", false, true, 1},
                                           AnswerCase{"NewCallWaiting", false, false, 4},
                                           AnswerCase{"TransferAnswered", true, true, 1},
                                           AnswerCase{"TransferWaiting", true, false, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

// The request goes to the protocol alone: no plug-in sees it as a message the
// agent sent (Message Notification would clear a waiting call's count and
// flash on it), and no window or log shows it.
TEST_F(Incoming, TheRequestForMoreIsNoSentMessageForAnyPlugin)
{
    static int sending = 0, sent = 0;
    sending = sent = 0;
    static int handle;
    purple_signal_connect(purple_conversations_get_handle(), "sending-im-msg", &handle,
                          PURPLE_CALLBACK(+[](PurpleAccount *, char *, char **) { ++sending; }),
                          nullptr);
    purple_signal_connect(purple_conversations_get_handle(), "sent-im-msg", &handle,
                          PURPLE_CALLBACK(+[](PurpleAccount *, char *, char *) { ++sent; }),
                          nullptr);
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    clock.advance(1800);
    ASSERT_EQ(mores_sent(c1), 1u);
    EXPECT_EQ(sending, 0);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(written_texts(), std::vector<std::string>{"hi"});

    // As the agent's own reply does.
    send(im(service_account_, c1), "Hello");
    EXPECT_EQ(sending, 1);
    EXPECT_EQ(sent, 1);
    purple_signals_disconnect_by_handle(&handle);
}

// An identity names the caller in the title and on the caller's later lines;
// an empty or blank one names nobody, so the host's own title and sender name
// stay. Whatever the caller's bytes, the identity is valid UTF-8.
struct IdentityCase {
    const char *html;
    bool is_command;
    const char *identity; // when it is one; null: none, the host's own title and name
};

void PrintTo(const IdentityCase &c, std::ostream *os)
{
    char *escaped = g_strescape(c.html, nullptr);
    *os << '"' << escaped << '"';
    g_free(escaped);
}

class Identity : public Incoming, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, NamesTheCallerAndTitlesTheWindowOrIsShown)
{
    const IdentityCase &c = GetParam();
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    receive(service_account_, c1, c.html);
    PurpleConversation *conv = im(service_account_, c1);
    ASSERT_NE(conv, nullptr);
    const std::string title = purple_conversation_get_title(conv);
    EXPECT_TRUE(g_utf8_validate(title.c_str(), -1, nullptr));
    if (c.is_command) {
        EXPECT_EQ(title, c.identity != nullptr ? c.identity : c1);
        EXPECT_EQ(received_writes(), std::vector<std::string>{"hi"}) << "the command is dropped";
        char *plain = purple_markup_strip_html(c.html);
        EXPECT_EQ(count_debug("vellomar", std::string("handle_identity_command ") + plain + "\n"),
                  1u);
        g_free(plain);

        receive(service_account_, c1, "later");
        ASSERT_EQ(received_writes().size(), 2u);
        const rig::Write &later = recorded().writes.back();
        EXPECT_EQ(later.alias, c.identity != nullptr ? c.identity : c1) << "the sender's name";
        EXPECT_TRUE(g_utf8_validate(later.alias.c_str(), -1, nullptr));
    } else {
        EXPECT_EQ(title, c1);
        EXPECT_EQ(received_writes().size(), 2u) << "shown like any other message";
    }
    EXPECT_EQ(calls_placed(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Identity,
    ::testing::Values(
        IdentityCase{"/identity Pat Smith", true, "Pat Smith"},
        IdentityCase{"<b>/identity Pat</b>", true, "Pat"},
        IdentityCase{"/identity Pat &amp; Co", true, "Pat & Co"},
        IdentityCase{"/identity  Pat", true, " Pat"}, IdentityCase{"/identityX", true, nullptr},
        IdentityCase{"/identityXPat", true, "Pat"},
        // The separator is one character, whatever its length.
        IdentityCase{"/identity\tPat", true, "Pat"},
        IdentityCase{"/identity\xc3\xa9Pat", true, "Pat"},         // é
        IdentityCase{"/identity\xe2\x80\x83Pat", true, "Pat"},     // EM SPACE
        IdentityCase{"/identity\xf0\x9f\x99\x82Pat", true, "Pat"}, // U+1F642
        IdentityCase{"/identity Ren\xc3\xa9\xe2\x80\x83Z", true, "Ren\xc3\xa9\xe2\x80\x83Z"},
        // Invalid UTF-8: each invalid byte is read as U+FFFD.
        IdentityCase{"/identity Pat\xff", true, "Pat\xef\xbf\xbd"},
        IdentityCase{"/identity P\xc3", true, "P\xef\xbf\xbd"},
        IdentityCase{"/identity\xffPat", true, "Pat"},
        IdentityCase{"/identity\xe2\x80Pat", true, "\xef\xbf\xbdPat"},
        IdentityCase{"/identity \xc0\xafPat", true, "\xef\xbf\xbd\xef\xbf\xbdPat"},
        IdentityCase{"/identity \xed\xa0\x80", true, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        // Empty or blank: no identity.
        IdentityCase{"/identity", true, nullptr}, IdentityCase{"/identity ", true, nullptr},
        IdentityCase{"/identity    ", true, nullptr},
        IdentityCase{"/identity \t \xe2\x80\x83\xc2\xa0", true, nullptr},
        IdentityCase{"/identity\xc3", true, nullptr}, IdentityCase{"/Identity Pat", false, nullptr},
        IdentityCase{"/unknown Pat", false, nullptr},
        IdentityCase{" /identity Pat", false, nullptr}));

// The identity is the remote side's text: shown, it stays on one line (each
// line break a space) and leaves what follows it as it was, every
// bidirectional embedding, override or isolate it leaves open closed at its
// end, in the title and on the caller's lines alike.
struct ShownNameCase {
    const char *html;  // the "/identity" command as the protocol hands it over
    const char *shown; // the title and the caller's name
};

void PrintTo(const ShownNameCase &c, std::ostream *os)
{
    char *escaped = g_strescape(c.html, nullptr);
    *os << '"' << escaped << '"';
    g_free(escaped);
}

class ShownName : public Incoming, public ::testing::WithParamInterface<ShownNameCase> {};

TEST_P(ShownName, IsOneLineAndClosesWhatItOpens)
{
    const ShownNameCase &c = GetParam();
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    receive(service_account_, c1, c.html);
    PurpleConversation *conv = im(service_account_, c1);
    ASSERT_NE(conv, nullptr);
    EXPECT_STREQ(purple_conversation_get_title(conv), c.shown);
    receive(service_account_, c1, "later");
    ASSERT_EQ(received_writes().size(), 2u);
    // In front of a left-to-right line, a name in an isolate gets an LRM.
    const std::string label =
        g_str_has_prefix(c.shown, "\u2068") ? std::string("\u200e") + c.shown : c.shown;
    EXPECT_EQ(recorded().writes.back().alias, label);

    // The host sets its own title again: the shown name comes back.
    purple_conversation_autoset_title(conv);
    EXPECT_STREQ(purple_conversation_get_title(conv), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShownName,
    ::testing::Values(
        // Line breaks: one space each.
        ShownNameCase{"/identity Pat<br>Smith", "Pat Smith"},
        ShownNameCase{"/identity Pat<BR>Smith", "Pat Smith"}, // a plain body's line break
        ShownNameCase{"/identity Pat\vSmith", "Pat Smith"},
        ShownNameCase{"/identity Pat\u2028Smith", "Pat Smith"}, // LINE SEPARATOR
        ShownNameCase{"/identity Pat\u2029Smith", "Pat Smith"}, // PARAGRAPH SEPARATOR
        ShownNameCase{"/identity Pat\u0085Smith", "Pat Smith"}, // NEXT LINE
        ShownNameCase{"/identity Pat<br><br>Smith", "Pat  Smith"},
        // What a name opens, it closes; a name with bidi controls stands in
        // an isolate of its own, which the line's direction skips.
        ShownNameCase{"/identity \u202e Bob", "\u2068\u202e Bob\u202c\u2069"}, // RLO
        ShownNameCase{"/identity \u202eBob", "\u2068\u202eBob\u202c\u2069"},
        ShownNameCase{"/identity \u202bBob", "\u2068\u202bBob\u202c\u2069"}, // RLE
        ShownNameCase{"/identity \u202a\u202dBob",
                      "\u2068\u202a\u202dBob\u202c\u202c\u2069"},            // LRE LRO
        ShownNameCase{"/identity \u2067Bob", "\u2068\u2067Bob\u2069\u2069"}, // RLI
        ShownNameCase{"/identity \u2066\u2068Bob",
                      "\u2068\u2066\u2068Bob\u2069\u2069\u2069"}, // LRI FSI
        ShownNameCase{"/identity \u202d\u2068x", "\u2068\u202d\u2068x\u2069\u202c\u2069"},
        ShownNameCase{"/identity \u2067\u202ex", "\u2068\u2067\u202ex\u202c\u2069\u2069"},
        // Closed already, or closers alone: nothing added.
        ShownNameCase{"/identity \u202eBob\u202c", "\u2068\u202eBob\u202c\u2069"},
        ShownNameCase{"/identity \u2066a\u202eb\u2069c", "\u2068\u2066a\u202eb\u2069c\u2069"},
        // A PDI that closes nothing of the name's would close the isolate
        // around it: left out.
        ShownNameCase{"/identity Bob\u202c\u2069", "\u2068Bob\u202c\u2069"},
        ShownNameCase{"/identity \u202ea\u2069b", "\u2068\u202eab\u202c\u2069"},
        // A PDF that closes nothing of what is open.
        ShownNameCase{"/identity \u2067a\u202cb", "\u2068\u2067a\u202cb\u2069\u2069"},
        // Both at once.
        ShownNameCase{"/identity \u202ePat<br>Smith", "\u2068\u202ePat Smith\u202c\u2069"}));

// Pidgin's info pane (the header above the messages) renders the title of a
// conversation without a buddy as Pango markup. The caller's name reads
// there as the text it is, whatever Pidgin writes it for: the name itself,
// the account offline and back, the caller typing; the title itself, which
// the tab and the window show as plain text, stays the name.
struct InfoPaneCase {
    const char *html;  // the identity as the protocol hands it over
    const char *shown; // what the pane reads
    // What it reads for the name "2 " and then this one; null: "2 " + shown.
    const char *shown_after_two = nullptr;
};

void PrintTo(const InfoPaneCase &c, std::ostream *os)
{
    char *escaped = g_strescape(c.html, nullptr);
    *os << '"' << escaped << '"';
    g_free(escaped);
}

class InfoPaneTest : public rig::WindowTest {
protected:
    void SetUp() override
    {
        rig::WindowTest::SetUp();
        load_module();
    }

    // What the pane shows: its markup parsed as Pidgin's renderer parses it,
    // and rendered (a text that does not parse is a GTK warning).
    void expect_pane_reads(PurpleConversation *conv, const std::string &expected)
    {
        const std::string markup = rig::info_pane_text(conv);
        char *text = nullptr;
        GError *error = nullptr;
        EXPECT_TRUE(pango_parse_markup(markup.c_str(), -1, 0, nullptr, &text, nullptr, &error))
            << markup << ": " << (error != nullptr ? error->message : "");
        EXPECT_EQ(text != nullptr ? text : "", expected) << markup;
        g_free(text);
        g_clear_error(&error);
        GtkRequisition size;
        gtk_widget_size_request(static_cast<PidginConversation *>(conv->ui_data)->infopane, &size);
    }
};

class InfoPane : public InfoPaneTest, public ::testing::WithParamInterface<InfoPaneCase> {};

TEST_P(InfoPane, ShowsTheCallersNameAsText)
{
    const InfoPaneCase &c = GetParam();
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    PurpleConversation *conv = im(service_account_, c1);
    ASSERT_NE(conv, nullptr);
    ASSERT_NE(conv->ui_data, nullptr);
    expect_pane_reads(conv, c1);

    receive(service_account_, c1, std::string("/identity ") + c.html);
    expect_pane_reads(conv, c.shown);
    EXPECT_STREQ(purple_conversation_get_title(conv), c.shown) << "the title itself is text";
    purple_conv_im_set_typing_state(PURPLE_CONV_IM(conv), PURPLE_TYPING);
    expect_pane_reads(conv, c.shown);
    disconnect(service_account_);
    expect_pane_reads(conv, std::string("(") + c.shown + ")");
    connect(service_account_);
    expect_pane_reads(conv, c.shown);
    receive(service_account_, c1, std::string("/identity 2 ") + c.html);
    expect_pane_reads(conv, c.shown_after_two != nullptr ? c.shown_after_two
                                                         : std::string("2 ") + c.shown);

    // Unloaded, the module leaves no handler on the pane.
    PurpleConversation *other =
        purple_conversation_new(PURPLE_CONV_TYPE_IM, service_account_, "friend@example.org");
    ASSERT_NE(other->ui_data, nullptr);
    auto *pane = static_cast<PidginConversation *>(conv->ui_data)->infopane_model;
    const guint handlers = rig::count_handlers(
        static_cast<PidginConversation *>(other->ui_data)->infopane_model, "row-changed");
    unload_module();
    EXPECT_EQ(rig::count_handlers(pane, "row-changed"), handlers);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InfoPane,
    ::testing::Values(InfoPaneCase{"&lt;span foreground='red' size='xx-large'&gt;BIG&lt;/span&gt;",
                                   "<span foreground='red' size='xx-large'>BIG</span>"},
                      InfoPaneCase{"a &lt; b &amp; c", "a < b & c"},
                      InfoPaneCase{"Pat &amp; Co", "Pat & Co"},
                      InfoPaneCase{"&lt;b&gt;Pat&lt;/b&gt;", "<b>Pat</b>"},
                      InfoPaneCase{"&amp;amp; &amp;#60;", "&amp; &#60;"},
                      InfoPaneCase{"Pat", "Pat"},
                      InfoPaneCase{"\u202eBob", "\u2068\u202eBob\u202c\u2069",
                                   "\u2068"
                                   "2 \u202eBob\u202c\u2069"}));

// A pane kept beyond its conversation (a reference held elsewhere) and
// written after the conversation is gone is not the module's to touch: the
// conversation it was watched for is never reached.
TEST_F(InfoPaneTest, APaneThatOutlivesItsConversationIsLeftAlone)
{
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "/identity a < b");
    PurpleConversation *conv = im(service_account_, c1);
    ASSERT_NE(conv, nullptr);
    expect_pane_reads(conv, "a < b");
    auto *pane = static_cast<PidginConversation *>(conv->ui_data)->infopane_model;
    g_object_ref(pane);
    close(conv);

    GtkTreeIter row;
    ASSERT_TRUE(gtk_tree_model_get_iter_first(GTK_TREE_MODEL(pane), &row));
    gtk_list_store_set(pane, &row, 1, "a < b", -1);
    gchar *text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(pane), &row, 1, &text, -1);
    EXPECT_STREQ(text, "a < b");
    g_free(text);
    g_object_unref(pane);
}

TEST_F(Incoming, ALaterIdentityReplacesTheEarlierOne)
{
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "/identity Pat");
    receive(service_account_, c1, "/identity Sam Jones");
    EXPECT_EQ(std::string(purple_conversation_get_title(im(service_account_, c1))), "Sam Jones");
    EXPECT_TRUE(received_writes().empty());
    EXPECT_EQ(calls_placed(), 1u) << "an identity as the first message places the call";
}

// An empty identity after a real one clears it: the window and the caller's
// lines are as before any identity, with the name the host itself gives the
// caller (here the buddy's alias).
TEST_F(Incoming, AnEmptyIdentityClearsAnEarlierOne)
{
    const std::string c1 = rig::caller("c1");
    PurpleBuddy *buddy = purple_buddy_new(service_account_, c1.c_str(), "Visitor 7");
    purple_blist_add_buddy(buddy, nullptr, nullptr, nullptr);
    receive(service_account_, c1, "hi");
    PurpleConversation *conv = im(service_account_, c1);
    ASSERT_NE(conv, nullptr);
    const std::string hosts_title = purple_conversation_get_title(conv);
    ASSERT_EQ(hosts_title, "Visitor 7");

    for (const char *empty : {"/identity", "/identity  	"}) {
        SCOPED_TRACE(empty);
        receive(service_account_, c1, "/identity Pat");
        receive(service_account_, c1, "as Pat");
        ASSERT_EQ(recorded().writes.back().alias, "Pat");
        receive(service_account_, c1, empty);
        EXPECT_EQ(std::string(purple_conversation_get_title(conv)), hosts_title);
        receive(service_account_, c1, "as myself");
        EXPECT_EQ(recorded().writes.back().message, "as myself");
        EXPECT_EQ(recorded().writes.back().alias, "Visitor 7");
        EXPECT_EQ(recorded().writes.back().name, c1);
    }
    EXPECT_EQ(calls_placed(), 1u);
}

// The caller's words reach the window as text: markup is stripped once and
// the plain text is handed on escaped, so the window shows exactly what was
// typed, never live markup.
struct TextCase {
    const char *arriving; // as the XMPP protocol hands it over (HTML)
    const char *shown;    // as handed to the window (HTML)
    const char *plain;    // what the agent reads
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << '"' << c.arriving << '"'; }

class CallerText : public Incoming, public ::testing::WithParamInterface<TextCase> {};

TEST_P(CallerText, StaysText)
{
    const TextCase &c = GetParam();
    receive(service_account_, rig::caller("c1"), c.arriving);
    ASSERT_EQ(received_writes().size(), 1u);
    EXPECT_EQ(received_writes()[0], c.shown);
    char *plain = purple_markup_strip_html(received_writes()[0].c_str());
    EXPECT_STREQ(plain, c.plain);
    g_free(plain);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CallerText,
    ::testing::Values(
        TextCase{"a &lt; b", "a &lt; b", "a < b"},
        TextCase{"fish &amp; chips", "fish &amp; chips", "fish & chips"},
        TextCase{"&lt;a href=\"http://evil.example/\"&gt;click&lt;/a&gt;",
                 "&lt;a href=&quot;http://evil.example/&quot;&gt;click&lt;/a&gt;",
                 "<a href=\"http://evil.example/\">click</a>"},
        TextCase{"it&apos;s \"quoted\"", "it&apos;s &quot;quoted&quot;", "it's \"quoted\""},
        TextCase{"<b>bold</b> words", "bold words", "bold words"},
        TextCase{"line one<br>line two", "line one<BR>line two", "line one\nline two"},
        TextCase{"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        // Texts a protocol hands over raw: each character that means something
        // in HTML is escaped, and a raw line break is white space, as in HTML.
        TextCase{"1 < 2", "1 &lt; 2", "1 < 2"}, TextCase{"2 > 1", "2 &gt; 1", "2 > 1"},
        TextCase{"don't", "don&apos;t", "don't"},
        TextCase{"line one\nline two", "line one line two", "line one line two"},
        TextCase{"tab\there", "tab here", "tab here"},
        TextCase{"see http://example.org/?a=1&amp;b=2", "see http://example.org/?a=1&amp;b=2",
                 "see http://example.org/?a=1&b=2"},
        TextCase{"see http://example.org/page", "see http://example.org/page",
                 "see http://example.org/page"}));

// Most texts need neither stripping nor escaping and are handed on as they
// are; every text is shown as its plain form escaped once, exactly as the
// host's own functions make it, whether the host writes the line (no
// identity yet) or the module does (under the caller's identity). A sweep
// of every character up to U+00FF, alone and between words, as a protocol
// hands it over raw and as markup would carry it.
class EveryCharacter : public Incoming, public ::testing::WithParamInterface<bool> {};

TEST_P(EveryCharacter, IsShownAsItsPlainFormEscapedOnce)
{
    const bool named = GetParam();
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    if (named)
        receive(service_account_, c1, "/identity Pat");
    std::vector<std::string> arriving;
    for (gunichar c = 1; c <= 0xff; ++c) {
        char utf8[8] = {};
        g_unichar_to_utf8(c, utf8);
        arriving.push_back(std::string("a") + utf8 + "b c");
        arriving.push_back(std::string("say ") + utf8);
        // As the XMPP protocol hands a plain body over: escaped once.
        char *escaped = g_markup_escape_text(utf8, -1);
        arriving.push_back(std::string("a") + escaped + "b c");
        arriving.push_back(std::string("say ") + escaped);
        g_free(escaped);
    }
    for (const char *entities :
         {"&amp;lt;", "&amp;amp;", "&amp", "&foo; bar", "&#39;", "&#x27;", "&apos;&quot;",
          "it&apos;s &quot;late&quot; &amp; &lt;b&gt;", "&lt;", "&nbsp;", "& amp;", "&&amp;"})
        arriving.push_back(entities);
    arriving.push_back("my order 12 has not arrived, can you check it?");
    arriving.push_back("Gr\xc3\xbc\xc3\x9f"
                       "e, \xe6\x97\xa5\xe6\x9c\xac \xe2\x80\x94 ok");
    for (const auto &text : arriving) {
        SCOPED_TRACE(text);
        recorded().writes.clear();
        receive(service_account_, c1, text);
        ASSERT_EQ(received_writes().size(), 1u);
        char *plain = purple_markup_strip_html(text.c_str());
        char *escaped = g_markup_escape_text(plain, -1);
        char *shown = purple_strdup_withhtml(escaped);
        EXPECT_EQ(received_writes()[0], shown);
        if (named) {
            EXPECT_EQ(recorded().writes.back().alias, "Pat");
        }
        g_free(shown);
        g_free(escaped);
        g_free(plain);
    }
}

INSTANTIATE_TEST_SUITE_P(WrittenBy, EveryCharacter, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "TheModule" : "TheHost");
                         });

// Nothing that is not the service's is touched: no call, no "/more", no
// sound, and the text keeps its markup.
struct ForeignCase {
    const char *what;
    std::string account; // empty: the rig's service account
    std::string protocol;
    std::string sender;
};

void PrintTo(const ForeignCase &c, std::ostream *os) { *os << c.what; }

class Foreign : public Incoming, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(Foreign, IsLeftAlone)
{
    const ForeignCase &c = GetParam();
    PurpleAccount *account =
        c.account.empty() ? service_account_ : add_account(c.account, c.protocol);
    receive(account, c.sender, "<b>hi</b>");
    receive(account, c.sender, "/identity Mallory");
    receive(account, c.sender, "this is a transfer, please see: x");
    clock.advance_seconds(65);

    EXPECT_EQ(calls_placed(), 0u);
    EXPECT_EQ(sounds(), 0u);
    EXPECT_TRUE(recorded().sent.empty());
    PurpleConversation *conv = im(account, c.sender);
    ASSERT_NE(conv, nullptr) << "the host opens the conversation as for any IM";
    EXPECT_EQ(std::string(purple_conversation_get_title(conv)), c.sender);
    EXPECT_FALSE(purple_conversation_is_logging(conv));
    ASSERT_EQ(received_writes().size(), 3u);
    EXPECT_EQ(received_writes()[0], "<b>hi</b>");
    EXPECT_EQ(received_writes()[1], "/identity Mallory");
}

const std::string D = rig::domain;

INSTANTIATE_TEST_SUITE_P(
    Table, Foreign,
    ::testing::Values(
        ForeignCase{"sender on the service domain itself", "", "", "c1@" + D},
        ForeignCase{"sender on a look-alike host", "", "", "c1@chat." + D + ".evil.net"},
        ForeignCase{"sender with a prefixed host", "", "", "c1@evilchat." + D},
        ForeignCase{"chat host in the resource", "", "", "c1@evil.net/x@chat." + D},
        ForeignCase{"account on a look-alike domain", "agent@" + D + ".evil.net", "prpl-jabber",
                    rig::caller("c1")},
        ForeignCase{"account on a subdomain", "agent@sub." + D, "prpl-jabber", rig::caller("c1")},
        ForeignCase{"account elsewhere", "agent@example.org", "prpl-jabber", rig::caller("c1")},
        ForeignCase{"account not XMPP", "agent@" + D, rig::other_protocol, rig::caller("c1")}),
    [](const ::testing::TestParamInfo<ForeignCase> &info) {
        std::string name;
        for (const char *p = info.param.what; *p; ++p)
            name += g_ascii_isalnum(*p) ? *p : '_';
        return name;
    });

TEST_F(Incoming, AServiceAccountMatchesItsDomainInAnyCaseAndWithAResource)
{
    char *upper = g_ascii_strup(D.c_str(), -1);
    PurpleAccount *account = add_account("Agent2@" + std::string(upper) + "/Home");
    g_free(upper);
    receive(account, rig::caller("c1"), "hi");
    EXPECT_EQ(calls_placed(), 1u);
}

// Whether an account is the service's is kept for the account, and follows
// it: an account whose username or protocol the agent edits is judged anew,
// each time.
TEST_F(Incoming, AnAccountEditedOffTheServiceAndBackIsJudgedAnewEachTime)
{
    const std::string on_service = "agent2@" + D + "/desk";
    PurpleAccount *account = add_account(on_service);
    receive(account, rig::caller("c1"), "hi");
    ASSERT_EQ(calls_placed(), 1u);

    purple_account_set_username(account, "agent2@example.org/desk");
    receive(account, rig::caller("c2"), "<b>hi</b>");
    EXPECT_EQ(calls_placed(), 1u) << "no longer on the service domain";
    EXPECT_EQ(received_writes().back(), "<b>hi</b>") << "ordinary traffic keeps its markup";

    purple_account_set_username(account, on_service.c_str());
    purple_account_set_protocol_id(account, rig::other_protocol);
    receive(account, rig::caller("c3"), "hi");
    EXPECT_EQ(calls_placed(), 1u) << "on the service domain, but not XMPP";

    purple_account_set_protocol_id(account, "prpl-jabber");
    receive(account, rig::caller("c4"), "hi");
    EXPECT_EQ(calls_placed(), 2u) << "the service's again";
}

TEST_F(Incoming, CallsOnTwoAccountsAreTwoCalls)
{
    PurpleAccount *second = add_account("agent2@" + D + "/desk");
    receive(service_account_, rig::caller("c1"), "hi");
    receive(second, rig::caller("c1"), "hi");
    EXPECT_EQ(calls_placed(), 2u);
    clock.advance(1800);
    EXPECT_EQ(mores_sent(), 2u);
}

// A pending "/more" belongs to its call: once the conversation is gone, the
// timer neither sends nor touches anything (run under ASan, freed memory is
// poisoned, so a stale read crashes).
TEST_F(Incoming, APendingMoreDiesWithItsConversation)
{
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    ASSERT_EQ(module_timers(), 2u) << "the ring timer and the \"/more\"";
    close(im(service_account_, c1));
    EXPECT_EQ(module_timers(), 1u) << "the \"/more\" went with its call; the ring timer ends "
                                      "at its next tick, which finds no call waiting";
    clock.advance_seconds(120);
    EXPECT_TRUE(recorded().sent.empty());
    EXPECT_EQ(sounds(), 1u);
}

TEST_F(Incoming, APendingMoreAfterATransferDiesWithItsConversation)
{
    const std::string c1 = rig::caller("c1");
    receive(service_account_, c1, "hi");
    clock.advance(1800);
    receive(service_account_, c1, "this is a transfer, please see: x");
    receive(service_account_, c1, "this is a transfer, please see: y");
    close(im(service_account_, c1));
    // A new conversation with the same caller is a new call with its own timer.
    receive(service_account_, c1, "hi again");
    clock.advance(1800);
    EXPECT_EQ(mores_sent(), 2u);
    EXPECT_EQ(calls_placed(), 2u);
}

} // namespace

namespace {

TEST_F(Incoming, APendingMoreOnAnAccountThatWentOfflineSendsNothing)
{
    receive(service_account_, rig::caller("c1"), "hi");
    disconnect(service_account_);
    clock.advance_seconds(60);
    EXPECT_TRUE(recorded().sent.empty());
    EXPECT_EQ(sounds(), 3u) << "the call still waits for a person";
}

} // namespace

namespace {

// A "/more" that falls due while the service account is offline goes out
// after the account has signed on again: once, and only for a call that
// still exists.
class OfflineMore : public Incoming {
protected:
    // A call whose first "/more" fell due while its account was offline.
    void skipped_call(PurpleAccount *account, const std::string &who)
    {
        receive(account, who, "hi");
        disconnect(account);
        clock.advance(1800);
        EXPECT_EQ(mores_sent(), 0u);
    }
};

TEST_F(OfflineMore, IsSentWhenTheAccountSignsOnAgain)
{
    const std::string c1 = rig::caller("c1");
    skipped_call(service_account_, c1);
    clock.advance_seconds(60);
    EXPECT_EQ(mores_sent(), 0u) << "not while offline";

    connect(service_account_);
    EXPECT_EQ(mores_sent(), 0u) << "after the usual delay";
    clock.advance(1800);
    ASSERT_EQ(mores_sent(), 1u) << "after sign-on";
    EXPECT_EQ(recorded().sent.back().to, c1);
    EXPECT_EQ(recorded().sent.back().account, service_account_);
    // The debug log tells the truth of each request (the lines are the
    // contract here: nothing else shows a request that was not sent).
    EXPECT_EQ(count_debug("VLM", "/more not sent: the account is offline\n"), 1u);
    EXPECT_EQ(count_debug("VLM", "/more sent. \n"), 1u) << "only the one sent";

    const size_t rung = sounds();
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), rung + 1) << "the call still waits for a person";
    clock.advance_seconds(600);
    EXPECT_EQ(mores_sent(), 1u);
}

// A request that is still due is sent once, whatever happens before or after
// the account comes back.
class OfflineMoreOnce;
struct Meanwhile {
    const char *name;
    // What happens around the outage of the call with `c1`.
    std::function<void(OfflineMoreOnce &, const std::string &c1)> happen;
    size_t sent = 1; // the "/more" requests that go out in all
};

void PrintTo(const Meanwhile &what, std::ostream *os) { *os << what.name; }

class OfflineMoreOnce : public OfflineMore, public ::testing::WithParamInterface<Meanwhile> {
public:
    static const std::vector<Meanwhile> &orders();
};

const std::vector<Meanwhile> &OfflineMoreOnce::orders()
{
    using Who = const std::string &;
    static const std::vector<Meanwhile> table = {
        {"TwoRequestsDueInOneOutage", // the first message's and a transfer's
         [](OfflineMoreOnce &t, Who c1) {
             t.receive(t.service_account_, c1, "hi");
             t.receive(t.service_account_, c1, "this is a transfer, please see: Sam");
             t.disconnect(t.service_account_);
             t.clock.advance(1800);
             t.connect(t.service_account_);
         }},
        {"SecondOutage",
         [](OfflineMoreOnce &t, Who c1) {
             t.skipped_call(t.service_account_, c1);
             t.connect(t.service_account_);
             t.disconnect(t.service_account_);
             t.clock.advance_seconds(60);
             t.connect(t.service_account_);
         }},
        {"ReconnectedTwiceInARow",
         [](OfflineMoreOnce &t, Who c1) {
             t.skipped_call(t.service_account_, c1);
             t.connect(t.service_account_);
             t.disconnect(t.service_account_);
             t.connect(t.service_account_);
         }},
        {"TransferAfterSignOn", // joins the sign-on's request, still pending
         [](OfflineMoreOnce &t, Who c1) {
             t.skipped_call(t.service_account_, c1);
             t.connect(t.service_account_);
             t.receive(t.service_account_, c1, "this is a transfer, please see: Sam");
         }},
        {"TransferAfterSignOnsRequest", // a new request once that one went
         [](OfflineMoreOnce &t, Who c1) {
             t.skipped_call(t.service_account_, c1);
             t.connect(t.service_account_);
             t.clock.advance(1800);
             t.receive(t.service_account_, c1, "this is a transfer, please see: Sam");
         },
         2},
        {"ConversationClosed",
         [](OfflineMoreOnce &t, Who c1) {
             t.skipped_call(t.service_account_, c1);
             t.close(t.im(t.service_account_, c1));
             t.connect(t.service_account_);
         },
         0},
        {"OtherAccountSignsOn",
         [](OfflineMoreOnce &t, Who c1) {
             PurpleAccount *second = t.add_account("agent2@" + rig::domain + "/desk");
             t.skipped_call(t.service_account_, c1);
             t.disconnect(second);
             t.connect(second);
             EXPECT_EQ(t.mores_sent(), 0u) << "another account's sign-on";
             t.connect(t.service_account_);
         }},
        {"DueWhileSigningOn",
         [](OfflineMoreOnce &t, Who c1) {
             // Signing on takes a while on a real server: the request is not
             // sent into a connection that is not up yet, but once it is.
             PurplePluginProtocolInfo &protocol = rig::test_protocol();
             auto login = protocol.login;
             protocol.login = [](PurpleAccount *) {};
             t.receive(t.service_account_, c1, "hi");
             t.disconnect(t.service_account_);
             t.connect(t.service_account_);
             t.clock.advance(1800);
             EXPECT_EQ(t.mores_sent(), 0u) << "still signing on";
             purple_connection_set_state(purple_account_get_connection(t.service_account_),
                                         PURPLE_CONNECTED);
             protocol.login = login;
         }},
    };
    return table;
}

TEST_P(OfflineMoreOnce, IsNeverSentTwice)
{
    const std::string c1 = rig::caller("c1");
    GetParam().happen(*this, c1);
    clock.advance_seconds(120);
    EXPECT_EQ(mores_sent(), GetParam().sent);
    for (const auto &sent : recorded().sent)
        EXPECT_EQ(sent.to, c1);
}

INSTANTIATE_TEST_SUITE_P(Orders, OfflineMoreOnce, ::testing::ValuesIn(OfflineMoreOnce::orders()),
                         [](const ::testing::TestParamInfo<Meanwhile> &info) {
                             return std::string(info.param.name);
                         });

// Two calls skipped in one outage each get their request; calls on another
// account wait for theirs.
TEST_F(OfflineMore, EveryCallOfTheAccountGetsItsOwnRequest)
{
    PurpleAccount *second = add_account("agent2@" + rig::domain + "/desk");
    receive(service_account_, rig::caller("c1"), "hi");
    receive(service_account_, rig::caller("c2"), "hi");
    receive(second, rig::caller("c3"), "hi");
    disconnect(service_account_);
    disconnect(second);
    clock.advance(1800);
    ASSERT_TRUE(recorded().sent.empty());

    connect(service_account_);
    clock.advance(1800);
    std::multiset<std::string> to;
    for (const auto &sent : recorded().sent) {
        EXPECT_EQ(sent.account, service_account_);
        EXPECT_EQ(sent.text, "/more");
        to.insert(sent.to);
    }
    EXPECT_EQ(to, (std::multiset<std::string>{rig::caller("c1"), rig::caller("c2")}));

    connect(second);
    clock.advance(1800);
    ASSERT_EQ(recorded().sent.size(), 3u);
    EXPECT_EQ(recorded().sent.back().account, second);
    EXPECT_EQ(recorded().sent.back().to, rig::caller("c3"));
}

} // namespace
