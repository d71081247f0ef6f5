// SPDX-License-Identifier: GPL-2.0-or-later
// Subscription requests and departed callers, through the host's own paths:
// purple_account_request_authorization for requests, the protocol's presence
// reports (purple_prpl_got_user_status) for sign-offs, the real buddy list and
// the test protocol's server-side roster.
#include "support/rig.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <buddyicon.h>
#include <prpl.h>

namespace {

using rig::recorded;

// The tests compare this with the names libpurple reports, so it has to match the module's group
// letter for letter.
const char group_name[] = "Vellomar";

// How a request was answered, through the callbacks the host was handed.
struct Answers {
    // Counts rather than flags, so a request that is answered twice, or both granted and denied,
    // shows up as a wrong number.
    int granted = 0, denied = 0;
};
// The data pointer is the fixture's own Answers, passed along with the request, so a prompt may be
// answered only while that test's fixture is alive.
void granted_cb(void *data) { ++static_cast<Answers *>(data)->granted; }
void denied_cb(void *data) { ++static_cast<Answers *>(data)->denied; }

// Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
// are.
std::string upper(const std::string &text)
{
    // GLib allocates the new string, so it is copied into the result and then released with
    // g_free.
    char *up = g_ascii_strup(text.c_str(), -1);
    std::string result = up;
    g_free(up);
    return result;
}

// Each test starts with the module loaded. One that needs the host in another state at load time
// has to unload, change the host and load again.
class Roster : public rig::Test {
protected:
    void SetUp() override
    {
        rig::Test::SetUp();
        load_module();
    }

    // Goes through libpurple's public entry point, which calls the request_authorize operation
    // installed at that moment, so the tests reach the module just as a protocol would. The
    // answers land in answers_, either before this returns or when a recorded prompt is answered.
    void request(PurpleAccount *account, const std::string &who, const char *id = "sub-1",
                 const char *alias = "Caller", const char *message = "let me in",
                 gboolean on_list = FALSE)
    {
        purple_account_request_authorization(account, who.c_str(), id, alias, message, on_list,
                                             granted_cb, denied_cb, &answers_);
    }

    // A buddy the user put on the list by hand, in a group of its own.
    PurpleBuddy *list_buddy(PurpleAccount *account, const std::string &name)
    {
        // The group is reused when it exists, so several buddies can be listed by hand in one
        // test.
        PurpleGroup *group = purple_find_group("Friends");
        if (group == nullptr) {
            group = purple_group_new("Friends");
            purple_blist_add_group(group, nullptr);
        }
        PurpleBuddy *buddy = purple_buddy_new(account, name.c_str(), nullptr);
        // This changes the local list only; the server side is a separate libpurple call. That is
        // why tests using this helper can expect the recorded server additions to stay empty. With
        // no contact given, libpurple makes one for the buddy.
        purple_blist_add_buddy(buddy, nullptr, group, nullptr);
        return buddy;
    }

    // libpurple applies a status report to buddies already on the list and drops it when there is
    // none, so the name must be listed first and the account connected.
    void sign_on(PurpleAccount *account, const std::string &name)
    {
        purple_prpl_got_user_status(account, name.c_str(), "available", nullptr);
    }
    // Signing off matters here as a change from online to offline, so the tests sign the buddy on
    // first.
    void sign_off(PurpleAccount *account, const std::string &name)
    {
        purple_prpl_got_user_status(account, name.c_str(), "offline", nullptr);
    }

    PurpleBuddy *buddy(PurpleAccount *account, const std::string &name) const
    {
        return purple_find_buddy(account, name.c_str());
    }
    // Counts the entries in all groups, where a plain find would return one buddy and hide a
    // duplicate. The returned list belongs to the caller, the buddies in it do not, so only the
    // list is freed.
    size_t buddies_named(PurpleAccount *account, const std::string &name) const
    {
        GSList *found = purple_find_buddies(account, name.c_str());
        size_t n = g_slist_length(found);
        g_slist_free(found);
        return n;
    }
    // Walks the list itself because a lookup by name returns a single group and could not show
    // that a second load had made another.
    static size_t groups_named(const char *name)
    {
        size_t n = 0;
        // Groups are the top level of the buddy list, so following siblings from the root is
        // enough and contacts and buddies are not visited.
        for (PurpleBlistNode *node = purple_blist_get_root(); node != nullptr;
             node = purple_blist_node_get_sibling_next(node))
            n += PURPLE_BLIST_NODE_IS_GROUP(node) &&
                 g_strcmp0(purple_group_get_name(PURPLE_GROUP(node)), name) == 0;
        return n;
    }

    // GoogleTest builds a new fixture for each test, so the counts start at zero; within one test
    // they add up over all its requests.
    Answers answers_;
};

// ---- Subscription requests -------------------------------------------------

class GrantedRequester : public Roster, public ::testing::WithParamInterface<std::string> {};

// A request from the service's own hosts is answered inside the call: the clock is not advanced
// here, yet the grant, the list entry and the server addition are all checked straight afterwards.
TEST_P(GrantedRequester, IsGrantedWithoutPromptFiledInTheGroupAndAddedOnTheServer)
{
    const std::string who = GetParam();
    request(service_account_, who);

    EXPECT_EQ(answers_.granted, 1);
    EXPECT_EQ(answers_.denied, 0);
    EXPECT_TRUE(recorded().prompts.empty());

    PurpleBuddy *added = buddy(service_account_, who);
    ASSERT_NE(added, nullptr);
    // The entry keeps the name exactly as the requester sent it, even for the parameter with its
    // host in capitals.
    EXPECT_STREQ(purple_buddy_get_name(added), who.c_str());
    // This getter returns null when no alias is set, whereas others fall back to the buddy's name
    // and would hide the difference. The request did carry the alias "Caller".
    EXPECT_EQ(purple_buddy_get_alias_only(added), nullptr) << "the requester's alias is ignored";
    EXPECT_STREQ(purple_group_get_name(purple_buddy_get_group(added)), group_name);

    // The size is asserted before the first element is read, and also shows that the server was
    // told once.
    ASSERT_EQ(recorded().added.size(), 1u);
    EXPECT_EQ(recorded().added[0].account, service_account_);
    EXPECT_EQ(recorded().added[0].name, who);
    EXPECT_EQ(recorded().added[0].group, group_name);
}

// Both the service domain and its chat host count as the service, with or without the transient
// caller's mark, and the host in capitals shows that its case does not matter.
INSTANTIATE_TEST_SUITE_P(ServiceHosts, GrantedRequester,
                         ::testing::Values(rig::transient("c1"), rig::caller("c1"),
                                           "desk2@" + rig::domain, "c1@" + upper(rig::chat_host)));

// The second request must still be granted, or the requester would be left waiting, but it finds
// the entry of the first: two grants, one buddy, one server addition.
TEST_F(Roster, SameRequestAgainIsGrantedAndAddsNothing)
{
    const std::string who = rig::transient("c1");
    request(service_account_, who);
    request(service_account_, who);

    EXPECT_EQ(answers_.granted, 2);
    EXPECT_EQ(buddies_named(service_account_, who), 1u);
    EXPECT_EQ(recorded().added.size(), 1u);
    EXPECT_TRUE(recorded().prompts.empty());
}

// The grant does not depend on where the buddy is filed. An entry the user placed is neither moved
// to the module's group nor added to the server again.
TEST_F(Roster, RequesterAlreadyListedElsewhereStaysWhereItIs)
{
    const std::string who = rig::transient("c1");
    list_buddy(service_account_, who);
    request(service_account_, who);

    EXPECT_EQ(answers_.granted, 1);
    EXPECT_EQ(buddies_named(service_account_, who), 1u);
    EXPECT_STREQ(purple_group_get_name(purple_buddy_get_group(buddy(service_account_, who))),
                 "Friends");
    EXPECT_TRUE(recorded().added.empty());
}

TEST_F(Roster, GroupDeletedMeanwhileIsCreatedAgainOnTheNextRequest)
{
    PurpleGroup *group = purple_find_group(group_name);
    ASSERT_NE(group, nullptr);
    // libpurple removes a group only when it is empty, so this happens before the first request
    // has filed anyone in it. The lookup below confirms that it is gone.
    purple_blist_remove_group(group);
    ASSERT_EQ(purple_find_group(group_name), nullptr);

    request(service_account_, rig::transient("c1"));
    PurpleBuddy *added = buddy(service_account_, rig::transient("c1"));
    ASSERT_NE(added, nullptr);
    EXPECT_STREQ(purple_group_get_name(purple_buddy_get_group(added)), group_name);
    EXPECT_EQ(groups_named(group_name), 1u);
}

// Requests that are not the service's own reach the host's prompt unchanged;
// answering the prompt reaches the requester's own callbacks.
struct PassedOn {
    // Also used as the test's name, so it must be unique and made of letters and digits.
    const char *label;
    std::string username, protocol, who;
    bool grant; // how the user answers the prompt
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the struct's
// raw bytes.
void PrintTo(const PassedOn &c, std::ostream *os) { *os << c.label; }

class PassedOnRequest : public Roster, public ::testing::WithParamInterface<PassedOn> {};

TEST_P(PassedOnRequest, ReachesTheHostsPromptWithAllNineArguments)
{
    const PassedOn &c = GetParam();
    // The rig's own account serves when both username and protocol match. The row "OtherProtocol"
    // has the same username under another protocol, so it gets an account of its own.
    PurpleAccount *account = c.username == rig::agent && c.protocol == "prpl-jabber"
                                 ? service_account_
                                 : add_account(c.username, c.protocol);
    // Every text differs from the defaults of request(), and on_list is TRUE instead of FALSE, so
    // an argument dropped or replaced on the way to the prompt would be noticed.
    request(account, c.who, "sub-7", "Someone", "add me", TRUE);

    ASSERT_EQ(recorded().prompts.size(), 1u);
    const rig::Prompt &prompt = recorded().prompts[0];
    EXPECT_EQ(prompt.account, account);
    EXPECT_EQ(prompt.remote_user, c.who);
    EXPECT_EQ(prompt.id, "sub-7");
    EXPECT_EQ(prompt.alias, "Someone");
    EXPECT_EQ(prompt.message, "add me");
    EXPECT_TRUE(prompt.on_list);
    // Asserted, not just expected, because one of the two is called below.
    ASSERT_NE(prompt.authorize_cb, nullptr);
    ASSERT_NE(prompt.deny_cb, nullptr);

    EXPECT_EQ(answers_.granted + answers_.denied, 0) << "nothing is answered before the user";
    EXPECT_EQ(buddy(account, c.who), nullptr);
    EXPECT_TRUE(recorded().added.empty());

    // The answer goes through the callbacks and data the prompt received, not through the test's
    // own functions, so a mixed-up pair or a lost data pointer would give wrong counts.
    if (c.grant)
        prompt.authorize_cb(prompt.user_data);
    else
        prompt.deny_cb(prompt.user_data);
    EXPECT_EQ(answers_.granted, c.grant ? 1 : 0);
    EXPECT_EQ(answers_.denied, c.grant ? 0 : 1);
    EXPECT_EQ(buddy(account, c.who), nullptr) << "filing is the user's business here";
}

// These rows show that hosts are compared whole. The chat host followed by ".evil.net" begins with
// the right text and "sub." before it ends with it, yet neither matches; nor does the domain as
// the local part of another address, or alone without an "@". Half the rows grant and half deny,
// so both callbacks are exercised.
INSTANTIATE_TEST_SUITE_P(
    NotTheService, PassedOnRequest,
    ::testing::Values(
        PassedOn{"OtherDomainAccount", "agent@other.example/desk", "prpl-jabber",
                 rig::transient("c1"), true},
        PassedOn{"LookAlikeAccount", "agent@" + rig::domain + ".evil.net/desk", "prpl-jabber",
                 rig::transient("c1"), false},
        PassedOn{"OtherProtocol", rig::agent, rig::other_protocol, rig::transient("c1"), true},
        PassedOn{"RequesterElsewhere", rig::agent, "prpl-jabber", "c1@other.net", true},
        PassedOn{"RequesterOnLookAlikeHost", rig::agent, "prpl-jabber",
                 "c1." + rig::domain + "@" + rig::chat_host + ".evil.net", false},
        PassedOn{"RequesterOnSubdomain", rig::agent, "prpl-jabber", "c1@sub." + rig::chat_host,
                 true},
        PassedOn{"RequesterNamedLikeTheService", rig::agent, "prpl-jabber",
                 rig::domain + "@evil.net", false},
        PassedOn{"RequesterWithoutDomain", rig::agent, "prpl-jabber", rig::domain, true}),
    [](const ::testing::TestParamInfo<PassedOn> &info) { return std::string(info.param.label); });

TEST_F(Roster, WithoutAnEarlierOperationOthersRequestsGetNoAnswerAndTheServiceIsStillGranted)
{
    unload_module();
    PurpleAccountUiOps *ops = purple_accounts_get_ui_ops();
    // Cleared while the module is unloaded, so that the next load finds no operation to keep and
    // has nothing to pass other requests on to.
    ops->request_authorize = nullptr;
    load_module();

    // With no earlier operation the module must drop the request quietly instead of calling
    // through a null pointer; the requester gets neither answer.
    request(service_account_, "c1@other.net");
    EXPECT_EQ(answers_.granted + answers_.denied, 0);
    EXPECT_TRUE(recorded().prompts.empty());

    request(service_account_, rig::transient("c1"));
    EXPECT_EQ(answers_.granted, 1);

    // Unloading puts back what was found at load, here a null pointer, so no pointer into the
    // module stays in the host's record.
    unload_module();
    EXPECT_EQ(purple_accounts_get_ui_ops()->request_authorize, nullptr);
}

TEST_F(Roster, WithoutAnAccountOperationsRecordLoadAndUnloadInstallNothing)
{
    // Unloaded while the record is still in place, so the module undoes its change there before
    // the test takes the record away.
    unload_module();
    PurpleAccountUiOps *ops = purple_accounts_get_ui_ops();
    purple_accounts_set_ui_ops(nullptr);
    load_module();
    EXPECT_EQ(purple_accounts_get_ui_ops(), nullptr);
    // With no operations record libpurple has nothing to call, so even the service's own request
    // stays unanswered.
    request(service_account_, rig::transient("c1"));
    EXPECT_EQ(answers_.granted + answers_.denied, 0);
    unload_module();
    EXPECT_EQ(purple_accounts_get_ui_ops(), nullptr);

    // With the record back, the next load installs and its unload restores.
    purple_accounts_set_ui_ops(ops);
    load_module();
    request(service_account_, rig::transient("c1"));
    EXPECT_EQ(answers_.granted, 1);
    unload_module();
    EXPECT_EQ(purple_accounts_get_ui_ops()->request_authorize, rig::host_request_authorize);
}

// The first round uses the load made by SetUp and the second loads again. A module that saved its
// own operation as the host's on the second load would fail the check after that round's unload.
TEST_F(Roster, HostsOwnOperationRunsAgainAfterUnloadAndAfterASecondLoadAndUnload)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round > 0)
            load_module();
        EXPECT_NE(purple_accounts_get_ui_ops()->request_authorize, rig::host_request_authorize);
        unload_module();
        EXPECT_EQ(purple_accounts_get_ui_ops()->request_authorize, rig::host_request_authorize);

        // Emptied in each round, so that a size of one means this round's request and not the one
        // before.
        recorded().prompts.clear();
        request(service_account_, rig::transient("c1"));
        EXPECT_EQ(recorded().prompts.size(), 1u) << "the service's requests are prompted too";
        EXPECT_EQ(answers_.granted, 0);
    }
    EXPECT_EQ(groups_named(group_name), 1u);
}

// The group and its buddy outlive the unload, and the next load must adopt them: the same group
// pointer, one group of that name, and the buddy still inside.
TEST_F(Roster, LoadKeepsAGroupThatIsAlreadyThere)
{
    unload_module();
    PurpleGroup *group = purple_find_group(group_name);
    ASSERT_NE(group, nullptr) << "made by the first load";
    PurpleBuddy *kept = list_buddy(service_account_, rig::transient("old"));
    // The helper listed the buddy in "Friends"; adding it again with another group moves it there.
    purple_blist_add_buddy(kept, nullptr, group, nullptr);

    load_module();
    EXPECT_EQ(purple_find_group(group_name), group);
    EXPECT_EQ(groups_named(group_name), 1u);
    EXPECT_EQ(purple_buddy_get_group(buddy(service_account_, rig::transient("old"))), group);
}

TEST_F(Roster, NewEntryShowsTheIconTheConversationAlreadyHas)
{
    // A 1x1 transparent PNG.
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
        0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
        0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
        0x9c, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0d, 0x0a, 0x2d, 0xb4, 0x00,
        0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // PNG icons with no minimum size, at most 96 by 96, no limit on the file size, and scaling
    // left to display. The cast is needed because the field is not const, though it points to a
    // literal.
    rig::test_protocol().icon_spec =
        PurpleBuddyIconSpec{const_cast<char *>("png"), 0, 0, 96, 96, 0, PURPLE_ICON_SCALE_DISPLAY};

    const std::string who = rig::transient("c1");
    // The order matters: the conversation comes first, then the icon, and only then the list
    // entry. At the time the icon arrives there is no buddy to receive it, so the later request
    // has to carry it over from the conversation.
    receive(service_account_, who, "hi");
    PurpleConversation *conv = im(service_account_, who);
    ASSERT_NE(conv, nullptr);
    // libpurple takes ownership of the image data and frees it, so it is given a heap copy and not
    // the static array.
    purple_buddy_icons_set_for_user(service_account_, who.c_str(), g_memdup2(png, sizeof png),
                                    sizeof png, "c1-icon");
    PurpleBuddyIcon *icon = purple_conv_im_get_icon(PURPLE_CONV_IM(conv));
    ASSERT_NE(icon, nullptr);

    request(service_account_, who);
    PurpleBuddy *added = buddy(service_account_, who);
    ASSERT_NE(added, nullptr);
    // The very same icon object, not an equal one. The checksum is checked too because libpurple
    // keeps it on the list node, apart from the icon itself.
    EXPECT_EQ(purple_buddy_get_icon(added), icon);
    EXPECT_STREQ(purple_blist_node_get_string(PURPLE_BLIST_NODE(added), "icon_checksum"),
                 "c1-icon");
}

// ---- Departed callers --------------------------------------------------------

class MarkedBuddy : public Roster, public ::testing::WithParamInterface<std::string> {};

// Goes through the whole life of an entry: request, sign-on, sign-off, removal. The clock is the
// rig's, so the edge is exact: at 9999 ms the entry is there, and one millisecond later it is gone
// from both the list and the server's roster.
TEST_P(MarkedBuddy, IsRemovedFromListAndRosterTenSecondsAfterSigningOff)
{
    const std::string who = GetParam();
    request(service_account_, who);
    sign_on(service_account_, who);
    sign_off(service_account_, who);

    clock.advance(9999);
    EXPECT_NE(buddy(service_account_, who), nullptr);
    EXPECT_TRUE(recorded().removed.empty());

    clock.advance(1);
    EXPECT_EQ(buddy(service_account_, who), nullptr);
    ASSERT_EQ(recorded().removed.size(), 1u);
    EXPECT_EQ(recorded().removed[0].account, service_account_);
    EXPECT_EQ(recorded().removed[0].name, who);
    EXPECT_EQ(recorded().removed[0].group, group_name);
}

// The second name is in capitals throughout, so the mark in the local part must be recognised
// whatever its case.
INSTANTIATE_TEST_SUITE_P(Transient, MarkedBuddy,
                         ::testing::Values(rig::transient("c1"), upper(rig::transient("c2"))));

TEST_F(Roster, DepartedCallersRingingCallIsSilentAtTheNextTick)
{
    const std::string who = rig::transient("c1");
    receive(service_account_, who, "hi");
    request(service_account_, who);
    sign_on(service_account_, who);
    ASSERT_EQ(sounds(), 1u);
    clock.advance_seconds(2); // "/more" goes out and the call waits again

    // Signed off at 2 s, the entry is due to go at 12 s, well before the first ring tick at 2 + 28
    // = 30 s. The tick must therefore cope with a call whose buddy no longer exists.
    sign_off(service_account_, who);
    clock.advance_seconds(28); // the first ring tick
    EXPECT_EQ(sounds(), 1u);
    EXPECT_EQ(buddy(service_account_, who), nullptr);
    EXPECT_NE(im(service_account_, who), nullptr) << "the conversation stays open";

    // Guards against silencing too much: the departure ends the ringing for that caller, not for
    // the module.
    receive(service_account_, rig::caller("c2"), "hello");
    EXPECT_EQ(sounds(), 2u) << "ringing still works for the next call";
}

// Sign-offs that are none of the module's business.
struct Untouched {
    const char *label;
    // The protocol comes last with a default, so only the row about another protocol has to name
    // one.
    std::string username, who;
    std::string protocol = "prpl-jabber";
};

void PrintTo(const Untouched &c, std::ostream *os) { *os << c.label; }

class UntouchedBuddy : public Roster, public ::testing::WithParamInterface<Untouched> {};

TEST_P(UntouchedBuddy, StaysListedAfterSigningOff)
{
    const Untouched &c = GetParam();
    PurpleAccount *account = c.username == rig::agent && c.protocol == "prpl-jabber"
                                 ? service_account_
                                 : add_account(c.username, c.protocol);
    // Listed by hand and not through a request, so the module has added nothing and the sign-off
    // alone decides.
    list_buddy(account, c.who);
    sign_on(account, c.who);
    sign_off(account, c.who);

    clock.advance_seconds(60);
    EXPECT_NE(buddy(account, c.who), nullptr);
    EXPECT_TRUE(recorded().removed.empty());
}

// Each row breaks one condition for removal. The account must be the service's, under the right
// protocol; the buddy's host must be the chat host exactly, not the service domain or a longer
// name; and the local part must end with the mark, so "c1.", the domain and ".evil.net" before the
// "@" does not count.
INSTANTIATE_TEST_SUITE_P(
    NotACaller, UntouchedBuddy,
    ::testing::Values(
        Untouched{"UnmarkedCaller", rig::agent, rig::caller("c1")},
        Untouched{"MarkedOnTheServiceDomain", rig::agent, "c1." + rig::domain + "@" + rig::domain},
        Untouched{"MarkedOnLookAlikeHost", rig::agent,
                  "c1." + rig::domain + "@" + rig::chat_host + ".evil.net"},
        Untouched{"LocalPartElsewhere", rig::agent,
                  "c1." + rig::domain + ".evil.net@" + rig::chat_host},
        Untouched{"Colleague", rig::agent, "desk2@" + rig::domain},
        Untouched{"OtherDomainAccount", "agent@other.example/desk", rig::transient("c1")},
        Untouched{"OtherProtocol", rig::agent, rig::transient("c1"), rig::other_protocol}),
    [](const ::testing::TestParamInfo<Untouched> &info) { return std::string(info.param.label); });

// Whatever happens to the buddy or its account before the pending removal is
// due, the removal leaves it alone; nothing it held is touched after. It
// belongs to the entry it was scheduled for: a new entry of the same name,
// on the same account or on one re-created under the same name, stays.
class PendingRemoval;
struct First {
    const char *name;
    // What befalls the entry of `who` three seconds after it signed off.
    std::function<void(PendingRemoval &, const std::string &who)> happen;
    // Includes removals made by the step itself. Where the agent removes the buddy the count is 1,
    // and a 2 would mean that the timer had acted as well.
    size_t server_removals; // the protocol's removals in the end
    bool still_listed;      // the entry is on the list in the end
};

void PrintTo(const First &first, std::ostream *os) { *os << first.name; }

class PendingRemoval : public Roster, public ::testing::WithParamInterface<First> {
public:
    // A static member so that its lambdas may use the fixture's protected members. C++ grants that
    // access only through a reference to this class, which is why they take a PendingRemoval.
    static const std::vector<First> &orders();
};

const std::vector<First> &PendingRemoval::orders()
{
    using Who = const std::string &;
    static const std::vector<First> table = {
        {"BuddyRemovedByAgent",
         [](PendingRemoval &t, Who who) {
             PurpleBuddy *b = t.buddy(t.service_account_, who);
             // The server call needs the buddy and its group, so it comes before the list removal,
             // which frees the buddy.
             purple_account_remove_buddy(t.service_account_, b, purple_buddy_get_group(b));
             purple_blist_remove_buddy(b);
         },
         1, // the agent's own
         false},
        {"SignedOffAgain", // the first removal takes it; the second finds nothing
         [](PendingRemoval &t, Who who) {
             t.sign_on(t.service_account_, who);
             t.sign_off(t.service_account_, who);
         },
         1, false},
        {"AccountDeleted",
         [](PendingRemoval &t, Who) {
             purple_accounts_delete(t.service_account_);
             // The account is freed at this point; the null pointer tells the end of the test to
             // skip the list check.
             t.service_account_ = nullptr;
         },
         0, false},
        {"AccountDisconnected", [](PendingRemoval &t, Who) { t.disconnect(t.service_account_); }, 0,
         true},
        {"PluginUnloaded",
         [](PendingRemoval &t, Who) {
             // Counts the timers with 7000 ms left: ten seconds from the sign-off, less the three
             // that have passed.
             auto due_in_7s = [&t] {
                 auto delays = t.clock.pending_delays();
                 return std::count(delays.begin(), delays.end(), 7000u);
             };
             // A failed assertion leaves only this lambda, so the test body looks for a fatal
             // failure after calling it.
             ASSERT_EQ(due_in_7s(), 1) << "the removal is pending";
             t.unload_module();
             EXPECT_EQ(due_in_7s(), 0) << "and ends with the module";
         },
         0, true},
        {"BuddyRemovedAndAddedAgain",
         [](PendingRemoval &t, Who who) {
             PurpleBuddy *b = t.buddy(t.service_account_, who);
             purple_account_remove_buddy(t.service_account_, b, purple_buddy_get_group(b));
             purple_blist_remove_buddy(b);
             // The new entry has the same name, but the old timer must not take it. Its own
             // removal as an unseen entry is an hour away, far beyond the time this test waits.
             t.request(t.service_account_, who);
             ASSERT_NE(t.buddy(t.service_account_, who), nullptr) << "listed anew";
         },
         1, // the agent's own
         true},
        {"AccountDeletedAndCreatedAgain",
         [](PendingRemoval &t, Who who) {
             purple_accounts_delete(t.service_account_);
             // Same username, but a new account. The pending removal refers to the deleted one,
             // and the allocator can hand out the same address again, so an address alone would
             // not tell the two apart.
             t.service_account_ = t.add_account(rig::agent);
             t.request(t.service_account_, who);
             ASSERT_NE(t.buddy(t.service_account_, who), nullptr) << "listed anew";
         },
         0, true},
    };
    return table;
}

TEST_P(PendingRemoval, LeavesAloneWhatWentFirst)
{
    const First &first = GetParam();
    const std::string who = rig::transient("c1");
    request(service_account_, who);
    sign_on(service_account_, who);
    sign_off(service_account_, who);
    clock.advance_seconds(3);

    first.happen(*this, who);
    if (HasFatalFailure())
        return;

    // Together with the three seconds before, 33 s have passed since the first sign-off. That
    // covers the removal due at 10 s as well as the one at 13 s after a second sign-off.
    clock.advance_seconds(30);
    EXPECT_EQ(recorded().removed.size(), first.server_removals);
    if (service_account_ != nullptr) {
        EXPECT_EQ(buddy(service_account_, who) != nullptr, first.still_listed);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, PendingRemoval, ::testing::ValuesIn(PendingRemoval::orders()),
                         [](const ::testing::TestParamInfo<First> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Roster, ReconnectedAccountStillLosesTheEntry)
{
    const std::string who = rig::transient("c1");
    request(service_account_, who);
    sign_on(service_account_, who);
    sign_off(service_account_, who);
    // Neither call moves the clock, so sign-off and reconnection share one instant. A short break
    // in the connection must not lose the removal.
    disconnect(service_account_);
    connect(service_account_);

    clock.advance_seconds(10);
    EXPECT_EQ(buddy(service_account_, who), nullptr);
    EXPECT_EQ(recorded().removed.size(), 1u);
}

// ---- Entries that outlive their calls ------------------------------------------

// A caller's call ended (its conversation closed): the entry goes ten seconds
// later unless the caller is online, whether or not it was ever seen online;
// then it goes when the caller signs off.
struct ClosedCall {
    const char *label;
    std::string who;
    // Chooses whether the caller signs on before the call; in the other case the entry has no
    // presence report at all.
    bool online_at_close;
    bool listed_after; // ten seconds after the close
};

void PrintTo(const ClosedCall &c, std::ostream *os) { *os << c.label; }

class EntryOfAClosedCall : public Roster, public ::testing::WithParamInterface<ClosedCall> {};

TEST_P(EntryOfAClosedCall, GoesTenSecondsLaterUnlessItsCallerIsOnline)
{
    const ClosedCall &c = GetParam();
    request(service_account_, c.who);
    if (c.online_at_close)
        sign_on(service_account_, c.who);
    receive(service_account_, c.who, "hi");
    // The two seconds let the call get under way, and the ten seconds below are counted from the
    // close, not from the message.
    clock.advance_seconds(2);
    close(im(service_account_, c.who));

    clock.advance(9999);
    EXPECT_NE(buddy(service_account_, c.who), nullptr) << "not before ten seconds";
    clock.advance(1);
    EXPECT_EQ(buddy(service_account_, c.who) != nullptr, c.listed_after);
    EXPECT_EQ(recorded().removed.size(), c.listed_after ? 0u : 1u);
}

// The same transient name gives opposite results depending on presence alone, while a caller
// without the mark keeps its entry even when offline.
INSTANTIATE_TEST_SUITE_P(
    Callers, EntryOfAClosedCall,
    ::testing::Values(ClosedCall{"NeverOnline", rig::transient("c1"), false, false},
                      ClosedCall{"Online", rig::transient("c1"), true, true},
                      ClosedCall{"NotATransientCaller", rig::caller("c1"), false, true}),
    [](const ::testing::TestParamInfo<ClosedCall> &info) { return std::string(info.param.label); });

TEST_F(Roster, EntryOfACallClosedWhileOnlineGoesWhenItsCallerSignsOff)
{
    const std::string who = rig::transient("c1");
    request(service_account_, who);
    sign_on(service_account_, who);
    receive(service_account_, who, "hi");
    close(im(service_account_, who));
    // Six times the delay, to show that closing the call leaves no removal running while the
    // caller is online. The sign-off then starts a full ten seconds of its own.
    clock.advance_seconds(60);
    ASSERT_NE(buddy(service_account_, who), nullptr);
    sign_off(service_account_, who);
    clock.advance_seconds(10);
    EXPECT_EQ(buddy(service_account_, who), nullptr);
}

// An entry the module added whose caller never calls and is never seen
// online goes an hour after it was added, not before; any other stays.
class UnseenEntry;
struct Unseen {
    const char *label;
    std::string who;
    // May be empty, meaning that nothing happens after the add; the test checks it first, since
    // calling an empty std::function throws.
    std::function<void(UnseenEntry &, const std::string &who)> meanwhile; // after the add
    bool listed_after_an_hour;
};

void PrintTo(const Unseen &c, std::ostream *os) { *os << c.label; }

class UnseenEntry : public Roster, public ::testing::WithParamInterface<Unseen> {
public:
    static const std::vector<Unseen> &cases();
};

const std::vector<Unseen> &UnseenEntry::cases()
{
    using Who = const std::string &;
    // A sign-on or an open conversation is each enough to keep a transient caller's entry past the
    // hour.
    static const std::vector<Unseen> table = {
        {"NeverOnlineNeverCalls", rig::transient("c1"), nullptr, false},
        {"Online", rig::transient("c1"),
         [](UnseenEntry &t, Who who) { t.sign_on(t.service_account_, who); }, true},
        {"CallOpen", rig::transient("c1"),
         [](UnseenEntry &t, Who who) { t.receive(t.service_account_, who, "hi"); }, true},
        {"NotATransientCaller", rig::caller("c1"), nullptr, true},
    };
    return table;
}

TEST_P(UnseenEntry, GoesAfterAnHourOnlyWhenItsCallerNeverCameAtAll)
{
    const Unseen &c = GetParam();
    request(service_account_, c.who);
    if (c.meanwhile)
        c.meanwhile(*this, c.who);
    // 3,599,999 ms, one short of the hour, counted from the request because the steps in between
    // do not move the clock.
    clock.advance(60 * 60 * 1000 - 1);
    EXPECT_NE(buddy(service_account_, c.who), nullptr) << "not before an hour";
    clock.advance(1);
    EXPECT_EQ(buddy(service_account_, c.who) != nullptr, c.listed_after_an_hour);
    // Ten more minutes show that the removal is not repeated and that the entries which stayed are
    // not merely taken later.
    clock.advance_seconds(600);
    EXPECT_EQ(recorded().removed.size(), c.listed_after_an_hour ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Entries, UnseenEntry, ::testing::ValuesIn(UnseenEntry::cases()),
                         [](const ::testing::TestParamInfo<Unseen> &info) {
                             return std::string(info.param.label);
                         });

// A removal that falls due while the account is offline waits for its next
// sign-on, then for the delay in which the server reports its contacts anew.
TEST_F(Roster, ARemovalDueWhileOfflineWaitsForTheNextSignOn)
{
    const std::string who = rig::transient("c1");
    request(service_account_, who);
    receive(service_account_, who, "hi");
    close(im(service_account_, who));
    disconnect(service_account_);
    // The removal was due ten seconds after the close, so it has fallen due and could not be
    // carried out, as the account is offline.
    clock.advance_seconds(60);
    connect(service_account_);
    // The wait starts at the sign-on, 60 s in, so the entry is still there at 69,999 ms and goes
    // at 70,000 ms.
    clock.advance(9999);
    EXPECT_NE(buddy(service_account_, who), nullptr);
    clock.advance(1);
    EXPECT_EQ(buddy(service_account_, who), nullptr);
    EXPECT_EQ(recorded().removed.size(), 1u);
}

// Each new kind of removal belongs to its entry and its account as the
// sign-off's does: whatever goes first, the timer, or the removal waiting for
// a sign-on, leaves it alone and touches nothing freed (under ASan freed
// memory is poisoned, so a stale read crashes).
class RemovalLifetime;
struct Scheduled {
    const char *name;
    std::function<void(RemovalLifetime &, const std::string &who)> schedule; // after the add
    // How long the test has to wait for the removal to come due; it is 0 where the schedule step
    // has already passed that moment.
    guint64 due_ms;                                                          // from the add
};
struct Goes {
    const char *name;
    std::function<void(RemovalLifetime &, const std::string &who)> happen;
    // No step here removes anything on the server itself, so any count above zero comes from the
    // module.
    size_t server_removals;
    bool still_listed;
};

// Each way of scheduling is combined with each thing that can go first, three times four, giving
// twelve tests.
class RemovalLifetime : public Roster,
                        public ::testing::WithParamInterface<std::tuple<Scheduled, Goes>> {
public:
    static const std::vector<Scheduled> &schedulings();
    static const std::vector<Goes> &goings();
};

const std::vector<Scheduled> &RemovalLifetime::schedulings()
{
    using Who = const std::string &;
    static const std::vector<Scheduled> table = {
        {"CallClosed",
         [](RemovalLifetime &t, Who who) {
             t.receive(t.service_account_, who, "hi");
             t.close(t.im(t.service_account_, who));
         },
         10000},
        {"Unseen", [](RemovalLifetime &, Who) {}, 3600000},
        {"DueWhileOffline", // waits for a sign-on, no timer
         [](RemovalLifetime &t, Who who) {
             // The close makes the removal due at 10 s; the account is already offline and the
             // clock moves 20 s, so what remains is a removal waiting for a sign-on.
             t.receive(t.service_account_, who, "hi");
             t.close(t.im(t.service_account_, who));
             t.disconnect(t.service_account_);
             t.clock.advance_seconds(20);
         },
         0},
    };
    return table;
}

const std::vector<Goes> &RemovalLifetime::goings()
{
    using Who = const std::string &;
    static const std::vector<Goes> table = {
        {"BuddyRemovedByAgent",
         [](RemovalLifetime &t, Who who) {
             PurpleBuddy *b = t.buddy(t.service_account_, who);
             // Taken from the local list only, unlike the agent's removal in PendingRemoval, so
             // the expected server count is 0 here and not 1.
             purple_blist_remove_buddy(b);
         },
         0, false},
        {"AccountDeleted",
         [](RemovalLifetime &t, Who) {
             purple_accounts_delete(t.service_account_);
             t.service_account_ = nullptr;
         },
         0, false},
        {"AccountDeletedAndCreatedAgain",
         [](RemovalLifetime &t, Who who) {
             purple_accounts_delete(t.service_account_);
             t.service_account_ = t.add_account(rig::agent);
             // Listed by hand on purpose. A request would make it the module's own entry with its
             // own hour to live, and the "Unseen" case waits 3,660 s, long enough for that removal
             // to take it.
             t.list_buddy(t.service_account_, who);
         },
         0, true},
        {"ModuleUnloaded",
         [](RemovalLifetime &t, Who) {
             t.unload_module();
             // A timer that outlived the unload would call into code that is no longer there.
             EXPECT_EQ(t.module_timers(), 0u);
         },
         0, true},
    };
    return table;
}

TEST_P(RemovalLifetime, LeavesAloneWhatWentFirst)
{
    const Scheduled &scheduled = std::get<0>(GetParam());
    const Goes &goes = std::get<1>(GetParam());
    const std::string who = rig::transient("c1");
    request(service_account_, who);
    scheduled.schedule(*this, who);
    goes.happen(*this, who);
    // "DueWhileOffline" leaves the account disconnected. Without a sign-on its removal would have
    // no occasion to act, and the test would pass without proving anything.
    if (service_account_ != nullptr && !purple_account_is_connected(service_account_))
        connect(service_account_);
    // The extra minute goes past the due time and also covers the ten-second delay that starts at
    // the sign-on.
    clock.advance(scheduled.due_ms + 60000);
    EXPECT_EQ(recorded().removed.size(), goes.server_removals);
    if (service_account_ != nullptr) {
        EXPECT_EQ(buddy(service_account_, who) != nullptr, goes.still_listed);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, RemovalLifetime,
                         ::testing::Combine(::testing::ValuesIn(RemovalLifetime::schedulings()),
                                            ::testing::ValuesIn(RemovalLifetime::goings())),
                         [](const ::testing::TestParamInfo<std::tuple<Scheduled, Goes>> &info) {
                             // Joins both names, for example "CallClosed_AccountDeleted", so each
                             // of the combinations has a unique test name.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

} // namespace
