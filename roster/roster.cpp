// SPDX-License-Identifier: GPL-2.0-or-later
#include "roster/roster.h"

#include <buddyicon.h>
#include <conversation.h>
#include <status.h>

#include "calls/calls.h"
#include "service/service.h"

namespace {

// The host's authorization operation that was in place before load.
decltype(PurpleAccountUiOps::request_authorize) g_previous_request_authorize = nullptr;

const char group_name[] = "Vellomar";
const guint removal_delay_ms = 10000;
// An entry the module added whose caller never calls and is never seen online
// goes at the latest this long after it was added.
const guint unseen_entry_ms = 60 * 60 * 1000;

// Why an entry is to go.
enum class RemovalCause {
    caller_left, // its caller signed off
    call_ended,  // its caller's conversation closed while the caller was offline
    unseen,      // added by the module an hour ago
};

// A removal waiting for its time. It belongs to the buddy entry it was
// scheduled for and ends when that entry or its account goes
// (roster_buddy_removed, roster_account_removed) or the module unloads, so `buddy_`
// is alive whenever the timer fires, and a later entry of the same name,
// even at the same address, is never touched.
struct PendingRemoval {
    PurpleBuddy *buddy_;     // not owned
    PurpleAccount *account_; // the buddy's; only compared
    RemovalCause cause_;
    guint timer_; // 0: fell due while the account was offline, waits for its sign-on
};

// Every removal not done yet; the list owns the records.
GList *g_pending_removals = nullptr;

void remove_buddy(PurpleBuddy *buddy)
{
    g_return_if_fail(buddy != nullptr);
    purple_account_remove_buddy(purple_buddy_get_account(buddy), buddy,
                                purple_buddy_get_group(buddy));
    purple_blist_remove_buddy(buddy);
}

gboolean removal_due_cb(gpointer data);

void start_removal_timer(PendingRemoval *removal, guint milliseconds)
{
    removal->timer_ = purple_timeout_add(milliseconds, removal_due_cb, removal);
}

// TRUE when the entry is to go now: its caller is not online and, unless the
// caller left, has no open call.
bool is_removal_due(const PendingRemoval *removal)
{
    if (purple_presence_is_online(purple_buddy_get_presence(removal->buddy_)))
        return false;
    return removal->cause_ == RemovalCause::caller_left ||
           find_caller_named(removal->account_, purple_buddy_get_name(removal->buddy_)) == nullptr;
}

gboolean removal_due_cb(gpointer data)
{
    auto *removal = static_cast<PendingRemoval *>(data);
    // The server's roster is out of reach: the removal waits for the account
    // to sign on again (roster_signed_on).
    if (!is_account_online(removal->account_)) {
        removal->timer_ = 0;
        return FALSE;
    }
    g_pending_removals = g_list_remove(g_pending_removals, removal);
    if (is_removal_due(removal))
        remove_buddy(removal->buddy_);
    g_free(removal);
    return FALSE;
}

bool is_pending_for(PurpleBuddy *buddy, RemovalCause cause)
{
    for (GList *node = g_pending_removals; node != nullptr; node = node->next) {
        auto *removal = static_cast<const PendingRemoval *>(node->data);
        if (removal->buddy_ == buddy && removal->cause_ == cause)
            return true;
    }
    return false;
}

void schedule_removal(PurpleBuddy *buddy, RemovalCause cause, guint milliseconds)
{
    PurpleAccount *account = purple_buddy_get_account(buddy);
    // Only an account the host still lists is sure to announce its removal,
    // which ends the record.
    if (g_list_find(purple_accounts_get_all(), account) == nullptr)
        return;
    auto *removal = g_new0(PendingRemoval, 1);
    removal->buddy_ = buddy;
    removal->account_ = account;
    removal->cause_ = cause;
    start_removal_timer(removal, milliseconds);
    g_pending_removals = g_list_prepend(g_pending_removals, removal);
}

// Cancels every pending removal for which `gone(removal, data)` holds.
void cancel_removals(bool (*gone)(const PendingRemoval *removal, gconstpointer data),
                     gconstpointer data)
{
    for (GList *node = g_pending_removals; node != nullptr;) {
        GList *next = node->next;
        auto *removal = static_cast<PendingRemoval *>(node->data);
        if (gone(removal, data)) {
            if (removal->timer_ != 0)
                purple_timeout_remove(removal->timer_);
            g_free(removal);
            g_pending_removals = g_list_delete_link(g_pending_removals, node);
        }
        node = next;
    }
}

// A transient caller's entry on a service account: the only kind the module
// ever removes.
bool is_caller_entry(PurpleAccount *account, const char *name)
{
    return is_service_account(account) && is_transient_caller(name);
}

void add_group(const char *name)
{
    g_return_if_fail(name != nullptr);
    if (purple_find_group(name) != nullptr)
        return;
    purple_blist_add_group(purple_group_new(name), purple_blist_get_root());
}

void *always_authorize(PurpleAccount *account, const char *remote_user, const char *id,
                       const char *alias, const char *message, gboolean on_list,
                       PurpleAccountRequestAuthorizationCb authorize_cb,
                       PurpleAccountRequestAuthorizationCb deny_cb, void *user_data)
{
    g_return_val_if_fail(account != nullptr, nullptr);
    g_return_val_if_fail(remote_user != nullptr, nullptr);

    // Granting presence without asking is only for the service's own hosts;
    // anyone else on the network gets the usual prompt.
    if (!is_service_account(account) || !is_service_host(remote_user)) {
        if (g_previous_request_authorize == nullptr)
            return nullptr;
        return g_previous_request_authorize(account, remote_user, id, alias, message, on_list,
                                            authorize_cb, deny_cb, user_data);
    }

    g_return_val_if_fail(authorize_cb != nullptr, nullptr);
    authorize_cb(user_data);

    if (purple_find_buddy(account, remote_user) != nullptr)
        return nullptr;

    add_group(group_name);
    PurpleBuddy *buddy = purple_buddy_new(account, remote_user, nullptr);
    purple_blist_add_buddy(buddy, nullptr, purple_find_group(group_name), nullptr);
    purple_account_add_buddy(account, buddy);
    if (is_transient_caller(remote_user))
        schedule_removal(buddy, RemovalCause::unseen, unseen_entry_ms);

    // The new entry shows the icon the conversation already has.
    PurpleConversation *conv =
        purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, remote_user, account);
    if (conv != nullptr) {
        if (PurpleBuddyIcon *icon = purple_conv_im_get_icon(PURPLE_CONV_IM(conv)))
            purple_buddy_icon_update(icon);
    }
    return nullptr;
}

} // namespace

void roster_start(void)
{
    add_group(group_name);
    PurpleAccountUiOps *ops = purple_accounts_get_ui_ops();
    if (ops == nullptr)
        return;
    g_previous_request_authorize = ops->request_authorize;
    ops->request_authorize = always_authorize;
    purple_accounts_set_ui_ops(ops);
}

void roster_stop(void)
{
    PurpleAccountUiOps *ops = purple_accounts_get_ui_ops();
    if (ops != nullptr) {
        ops->request_authorize = g_previous_request_authorize;
        purple_accounts_set_ui_ops(ops);
    }
    g_previous_request_authorize = nullptr;
    cancel_removals([](const PendingRemoval *, gconstpointer) { return true; }, nullptr);
}

void roster_buddy_signed_off(PurpleBuddy *buddy)
{
    g_return_if_fail(buddy != nullptr);
    PurpleAccount *account = purple_buddy_get_account(buddy);
    const char *name = purple_buddy_get_name(buddy);
    if (!is_caller_entry(account, name))
        return;
    // The agent's own connection is closing or down: the contacts go offline
    // with it, and the callers have not left.
    if (!is_account_online(account))
        return;

    // Every sign-off schedules its own removal; a later one finds the entry
    // already gone and leaves it at that.
    schedule_removal(buddy, RemovalCause::caller_left, removal_delay_ms);

    // A caller who left no longer rings, until back.
    if (Caller *caller = find_caller_named(account, name))
        caller_left(caller);
}

void roster_buddy_signed_on(PurpleBuddy *buddy)
{
    g_return_if_fail(buddy != nullptr);
    PurpleAccount *account = purple_buddy_get_account(buddy);
    const char *name = purple_buddy_get_name(buddy);
    if (!is_caller_entry(account, name))
        return;

    // Back, so it has not left: a server that restarts signs every contact
    // off and on again.
    cancel_removals(
        [](const PendingRemoval *removal, gconstpointer buddy) {
            return removal->buddy_ == buddy && removal->cause_ != RemovalCause::unseen;
        },
        buddy);
    if (Caller *caller = find_caller_named(account, name))
        caller_returned(caller);
}

void roster_conversation_deleting(PurpleConversation *conv)
{
    g_return_if_fail(conv != nullptr);
    if (purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_IM)
        return;
    PurpleAccount *account = purple_conversation_get_account(conv);
    const char *name = purple_conversation_get_name(conv);
    if (!is_caller_entry(account, name))
        return;
    PurpleBuddy *buddy = purple_find_buddy(account, name);
    if (buddy == nullptr || is_pending_for(buddy, RemovalCause::call_ended) ||
        is_pending_for(buddy, RemovalCause::caller_left))
        return;
    // A caller online now goes when it signs off.
    if (!purple_presence_is_online(purple_buddy_get_presence(buddy)))
        schedule_removal(buddy, RemovalCause::call_ended, removal_delay_ms);
}

void roster_signed_on(PurpleConnection *gc)
{
    g_return_if_fail(gc != nullptr);
    PurpleAccount *account = purple_connection_get_account(gc);
    // The server reports every contact anew after sign-on: no entry of the
    // account goes before its caller has had the delay to be reported back.
    for (GList *node = g_pending_removals; node != nullptr; node = node->next) {
        auto *removal = static_cast<PendingRemoval *>(node->data);
        if (removal->account_ != account)
            continue;
        if (removal->timer_ == 0) {
            start_removal_timer(removal, removal_delay_ms);
        } else if (removal->cause_ != RemovalCause::unseen) {
            purple_timeout_remove(removal->timer_);
            start_removal_timer(removal, removal_delay_ms);
        }
    }
}

void roster_buddy_removed(PurpleBuddy *buddy)
{
    g_return_if_fail(buddy != nullptr);
    cancel_removals(
        [](const PendingRemoval *removal, gconstpointer buddy) { return removal->buddy_ == buddy; },
        buddy);
}

void roster_account_removed(PurpleAccount *account)
{
    g_return_if_fail(account != nullptr);
    cancel_removals([](const PendingRemoval *removal,
                       gconstpointer account) { return removal->account_ == account; },
                    account);
}
