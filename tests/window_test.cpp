// SPDX-License-Identifier: GPL-2.0-or-later
// What the window says stays true under Pidgin's own conversation settings:
// a tab closed while Pidgin keeps the conversation ends its call; a call
// Pidgin creates hidden rings and keeps its lines; every line the module
// writes is in the conversation's message history; the identity stays the
// title; the service's notices are system messages. On the real core, with
// Pidgin's "conversation-hiding" and its hidden creation in stand-in.
#include "support/rig.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <connection.h>
#include <log.h>
#include <prefs.h>
#include <prpl.h>
#include <server.h>

namespace {

using rig::recorded;

const char gone_pref[] = "/plugins/core/vellomar/gone_notifications";

// One entry of a conversation's message history, as a reader of it sees it.
struct Entry {
    std::string who, alias, what;
    PurpleMessageFlags flags;
    bool operator==(const Entry &other) const
    {
        return who == other.who && alias == other.alias && what == other.what &&
               flags == other.flags;
    }
};

void PrintTo(const Entry &e, std::ostream *os)
{
    *os << "{" << e.who << ", " << e.alias << ", \"" << e.what << "\", flags " << e.flags << "}";
}

// The history oldest first; every entry belongs to `conv` and has its time.
std::vector<Entry> history(PurpleConversation *conv, time_t since)
{
    std::vector<Entry> entries;
    for (GList *node = g_list_last(purple_conversation_get_message_history(conv)); node != nullptr;
         node = node->prev) {
        auto *msg = static_cast<PurpleConvMessage *>(node->data);
        EXPECT_EQ(msg->conv, conv);
        EXPECT_GE(msg->when, since);
        EXPECT_LE(msg->when, time(nullptr));
        entries.push_back(Entry{purple_conversation_message_get_sender(msg),
                                msg->alias != nullptr ? msg->alias : "",
                                purple_conversation_message_get_message(msg),
                                purple_conversation_message_get_flags(msg)});
    }
    return entries;
}

class Window : public rig::Test {
protected:
    void SetUp() override
    {
        rig::Test::SetUp();
        load_module();
    }

    void from_caller(const std::string &html) { receive(service_account_, caller_, html); }
    PurpleConversation *conv() const { return im(service_account_, caller_); }
    std::string title() const { return purple_conversation_get_title(conv()); }

    const std::string caller_ = rig::caller("c1");
};

// ---- Closing while Pidgin keeps the conversation ------------------------------

// Whatever the call's state, the close ends it: no "/more", no ring, gone at
// once (when switched on), and nothing more when Pidgin destroys the hidden
// conversation ten minutes later.
struct HidingCase {
    const char *name;
    bool gone_on;
    bool more_sent; // the close comes after "/more" went out, else before
};

void PrintTo(const HidingCase &c, std::ostream *os) { *os << c.name; }

class Hiding : public Window, public ::testing::WithParamInterface<HidingCase> {};

TEST_P(Hiding, EndsTheCallAtOnceAndTellsGoneOnce)
{
    const HidingCase &c = GetParam();
    purple_prefs_set_bool(gone_pref, c.gone_on);
    from_caller("hi");
    if (c.more_sent)
        clock.advance(1800);
    ASSERT_EQ(mores_sent(), c.more_sent ? 1u : 0u);
    ASSERT_EQ(sounds(), 1u);

    hide(conv());
    EXPECT_EQ(recorded().raw.size(), c.gone_on ? 1u : 0u) << "gone at the close";
    clock.advance_seconds(599);
    EXPECT_EQ(mores_sent(), c.more_sent ? 1u : 0u) << "a pending \"/more\" is cancelled";
    EXPECT_EQ(sounds(), 1u) << "no ring after the close";
    EXPECT_EQ(module_timers(), 0u);

    // Pidgin destroys the hidden conversation; that is no second close.
    purple_prefs_set_bool(gone_pref, TRUE);
    close(conv());
    clock.advance_seconds(60);
    EXPECT_EQ(recorded().raw.size(), c.gone_on ? 1u : 0u);
    EXPECT_EQ(sounds(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Closes, Hiding,
                         ::testing::Values(HidingCase{"WhileMoreIsPending", true, false},
                                           HidingCase{"AfterMore", true, true},
                                           HidingCase{"GoneSwitchedOff", false, false}),
                         [](const ::testing::TestParamInfo<HidingCase> &info) {
                             return std::string(info.param.name);
                         });

// The caller writes again and Pidgin shows the same conversation: a new call,
// as after a destroyed one, and its own close tells gone again.
TEST_F(Window, AMessageAfterTheCloseInTheSameConversationIsANewCall)
{
    from_caller("hi");
    clock.advance(1800);
    from_caller("/identity Pat");
    ASSERT_EQ(title(), "Pat");
    PurpleConversation *kept = conv();
    hide(kept);
    clock.advance_seconds(60);
    ASSERT_EQ(sounds(), 1u);

    recorded().writes.clear();
    from_caller("hello again");
    ASSERT_EQ(conv(), kept) << "Pidgin shows the conversation it kept";
    EXPECT_EQ(sounds(), 2u) << "the new call rings at once";
    EXPECT_EQ(title(), caller_) << "with no identity";
    ASSERT_EQ(recorded().writes.size(), 1u);
    EXPECT_EQ(recorded().writes[0].alias, caller_) << "the host writes it: no identity yet";
    clock.advance(1800);
    EXPECT_EQ(mores_sent(), 2u) << "it asks for more once";
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), 3u) << "and rings while it waits";
    clock.advance_seconds(60);
    EXPECT_EQ(mores_sent(), 2u);

    hide(kept);
    EXPECT_EQ(recorded().raw.size(), 2u) << "each close tells gone";
    close(kept);
    EXPECT_EQ(recorded().raw.size(), 2u);
}

// ---- Calls Pidgin creates hidden ------------------------------------------------

struct HideNewCase {
    const char *name;
    const char *hide_new;
    const char *status;
    bool hidden;
};

void PrintTo(const HideNewCase &c, std::ostream *os) { *os << c.name; }

class HideNew : public rig::Test, public ::testing::WithParamInterface<HideNewCase> {
protected:
    void SetUp() override
    {
        rig::offer_away_status = true;
        rig::Test::SetUp();
        rig::hide_new_as_pidgin(GetParam().hide_new); // Pidgin's handler comes first
        load_module();
        purple_account_set_status(service_account_, GetParam().status, TRUE, nullptr);
    }

    const std::string caller_ = rig::caller("c1");
};

// The conversation is created as the agent chose, and the call is the same
// either way: it rings, asks for more, takes its identity and transcript,
// logs and keeps every line, in order, under the right names.
TEST_P(HideNew, TheCallsConversationIsCreatedAsChosenAndTheCallIsTheSame)
{
    const time_t since = time(nullptr);
    receive(service_account_, caller_, "hi");
    PurpleConversation *conv = im(service_account_, caller_);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(rig::created_hidden(conv), GetParam().hidden);
    EXPECT_EQ(calls_placed(), 1u);
    EXPECT_EQ(sounds(), 1u) << "it rings";
    EXPECT_TRUE(purple_conversation_is_logging(conv));
    clock.advance(1800);
    EXPECT_EQ(sent_texts(), std::vector<std::string>{"/more"});

    receive(service_account_, caller_, "/identity Pat");
    receive(service_account_, caller_, "/from Pat hi");
    receive(service_account_, caller_, "/from Sam one moment");
    receive(service_account_, caller_, "hello");
    EXPECT_EQ(std::string(purple_conversation_get_title(conv)), "Pat");
    clock.advance_seconds(30);
    EXPECT_EQ(sounds(), 2u) << "it rings while it waits";
    EXPECT_EQ(im(service_account_, caller_), conv);

    const std::string me = rig::agent;
    const auto recv = PURPLE_MESSAGE_RECV;
    EXPECT_EQ(history(conv, since), (std::vector<Entry>{
                                        {caller_, caller_, "hi", recv},
                                        {me, "Sam", "one moment", PURPLE_MESSAGE_SEND},
                                        {caller_, "Pat", "hello", recv},
                                    }));
    const std::string log = rig::logged(service_account_, caller_);
    for (const char *line : {"hi", "<b>Sam:</b></span> one moment", "<b>Pat:</b></span> hello"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, HideNew,
    ::testing::Values(HideNewCase{"Always", "always", "available", true},
                      HideNewCase{"AwayWhileAway", "away", "away", true},
                      HideNewCase{"AwayWhileAvailable", "away", "available", false},
                      HideNewCase{"Never", "never", "away", false}),
    [](const ::testing::TestParamInfo<HideNewCase> &info) { return std::string(info.param.name); });

// ---- The message history ----------------------------------------------------------

// Every line written, by the host or the module, is in the history once, in
// order, as it was shown; the module's "/more" is not.
TEST_F(Window, EveryLineShownIsInTheHistoryOnceInOrderUnderItsName)
{
    const time_t since = time(nullptr);
    from_caller("hi");
    clock.advance(1800); // "/more", never shown
    from_caller("/identity Pat");
    from_caller("hello &amp; <b>more</b>");
    from_caller("/from Sam one moment");
    from_caller("/from Sam one moment"); // a repeat, not shown
    from_caller("/from Pat is anyone there?");
    send(conv(), "thanks");
    from_caller("this is a transfer, please see: Sam");

    const std::string me = rig::agent;
    const auto recv = PURPLE_MESSAGE_RECV, sent = PURPLE_MESSAGE_SEND;
    const std::vector<Entry> expected = {
        {caller_, caller_, "hi", recv},
        {caller_, "Pat", "hello &amp; more", recv},
        {me, "Sam", "one moment", sent},
        {caller_, "Pat", "is anyone there?", recv},
        {me, me, "thanks", sent},
        {caller_, caller_, "this is a transfer, please see: Sam", PURPLE_MESSAGE_SYSTEM},
    };
    EXPECT_EQ(history(conv(), since), expected);
    // Each is what the window was handed, in the same order.
    std::vector<std::string> shown;
    for (const auto &entry : expected)
        shown.push_back(entry.what);
    EXPECT_EQ(written_texts(), shown);
}

// ---- The title ---------------------------------------------------------------------

// What the host does to a conversation's title when the caller's buddy entry
// changes; the identity stays the title through each.
struct TitleCase {
    const char *name;
    std::function<void(PurpleAccount *, const std::string &caller)> event;
};

void PrintTo(const TitleCase &c, std::ostream *os) { *os << c.name; }

class Title : public Window, public ::testing::WithParamInterface<TitleCase> {
protected:
    void SetUp() override
    {
        rig::offer_away_status = true; // the caller's status may be away
        Window::SetUp();
    }
};

TEST_P(Title, TheIdentityStaysTheTitleUntilCleared)
{
    PurpleBuddy *buddy = purple_buddy_new(service_account_, caller_.c_str(), "Visitor 7");
    purple_blist_add_buddy(buddy, nullptr, nullptr, nullptr);
    purple_prpl_got_user_status(service_account_, caller_.c_str(), "available", nullptr);
    from_caller("hi");
    from_caller("/identity Pat");
    ASSERT_EQ(title(), "Pat");

    GetParam().event(service_account_, caller_);
    EXPECT_EQ(title(), "Pat");
    clock.advance_seconds(30);
    EXPECT_EQ(title(), "Pat");

    // An empty identity gives the host its own title back.
    from_caller("/identity");
    PurpleBuddy *now = purple_find_buddy(service_account_, caller_.c_str());
    EXPECT_EQ(title(), now != nullptr ? purple_buddy_get_contact_alias(now) : caller_);
    EXPECT_NE(title(), "Pat");
}

INSTANTIATE_TEST_SUITE_P(
    BuddyChanges, Title,
    ::testing::Values(TitleCase{"SignOff",
                                [](PurpleAccount *account, const std::string &caller) {
                                    purple_prpl_got_user_status(account, caller.c_str(), "offline",
                                                                nullptr);
                                }},
                      TitleCase{"SignOffAndOn",
                                [](PurpleAccount *account, const std::string &caller) {
                                    purple_prpl_got_user_status(account, caller.c_str(), "offline",
                                                                nullptr);
                                    purple_prpl_got_user_status(account, caller.c_str(),
                                                                "available", nullptr);
                                }},
                      TitleCase{"Away",
                                [](PurpleAccount *account, const std::string &caller) {
                                    purple_prpl_got_user_status(account, caller.c_str(), "away",
                                                                nullptr);
                                }},
                      TitleCase{"ServerAlias",
                                [](PurpleAccount *account, const std::string &caller) {
                                    serv_got_alias(purple_account_get_connection(account),
                                                   caller.c_str(), "Guest");
                                }},
                      TitleCase{"LocalAlias",
                                [](PurpleAccount *account, const std::string &caller) {
                                    purple_blist_alias_buddy(
                                        purple_find_buddy(account, caller.c_str()), "Someone");
                                }},
                      TitleCase{"EntryRemoved",
                                [](PurpleAccount *account, const std::string &caller) {
                                    purple_blist_remove_buddy(
                                        purple_find_buddy(account, caller.c_str()));
                                }},
                      TitleCase{
                          "ConversationRenamed", // as XMPP does when the caller's resource goes
                          [](PurpleAccount *account, const std::string &caller) {
                              purple_conversation_set_name(
                                  purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM,
                                                                        caller.c_str(), account),
                                  caller.c_str());
                          }},
                      TitleCase{"HostSetsItsOwn",
                                [](PurpleAccount *account, const std::string &caller) {
                                    purple_conversation_autoset_title(
                                        purple_find_conversation_with_account(
                                            PURPLE_CONV_TYPE_IM, caller.c_str(), account));
                                }}),
    [](const ::testing::TestParamInfo<TitleCase> &info) { return std::string(info.param.name); });

// ---- The service's notices ------------------------------------------------------------

// A notice is the conversation's system message, with no speaker, logged as
// one, its text as the service sent it (markup stripped); what it does stays.
TEST_F(Window, NoticesAreSystemMessagesWithNoSpeaker)
{
    from_caller("hi");
    clock.advance(1800);
    from_caller("/identity Pat");
    recorded().writes.clear();

    from_caller("<b>this is a transfer, please see: </b>Sam");
    EXPECT_EQ(mores_sent(), 1u);
    clock.advance(1800);
    EXPECT_EQ(mores_sent(), 2u) << "the transfer still asks for more";
    from_caller("answered by <i>Kim</i>");
    clock.advance_seconds(120);
    EXPECT_EQ(sounds(), 1u) << "the answer still stops the ringing";

    const char *texts[] = {"this is a transfer, please see: Sam", "answered by Kim"};
    const auto &writes = recorded().writes;
    ASSERT_EQ(writes.size(), 2u);
    const std::string log = rig::logged(service_account_, caller_);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(writes[i].message, texts[i]);
        EXPECT_EQ(writes[i].flags, PURPLE_MESSAGE_SYSTEM);
        EXPECT_NE(writes[i].alias, "Pat") << "not the caller's words";
        const size_t at = log.find(texts[i]);
        ASSERT_NE(at, std::string::npos) << log;
        const size_t begin = log.rfind('\n', at) + 1;
        const std::string line = log.substr(begin, log.find('\n', at) - begin);
        // The html logger's system line: the time, then the text in bold.
        EXPECT_NE(line.find(")</span><b> " + std::string(texts[i]) + "</b>"), std::string::npos)
            << line;
    }
}

} // namespace
