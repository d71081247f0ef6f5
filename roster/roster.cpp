// SPDX-License-Identifier: GPL-2.0-or-later
#include "roster/roster.h"

#include <buddyicon.h>
#include <conversation.h>

#include "calls/calls.h"
#include "service/service.h"

namespace {

// The host's authorization operation that was in place before load.
decltype(PurpleAccountUiOps::request_authorize) g_previous_request_authorize = nullptr;

const char group_name[] = "Vellomar";
const guint removal_delay_ms = 10000;

// A removal waiting for its time. It belongs to the buddy entry it was
// scheduled for and ends when that entry or its account goes
// (buddy_removed_cb, account_removed_cb) or the module unloads, so `buddy_`
// is alive whenever the timer fires, and a later entry of the same name,
// even at the same address, is never touched.
struct PendingRemoval {
    PurpleBuddy *buddy_;     // not owned
    PurpleAccount *account_; // the buddy's; only compared
    guint timer_;
};

// Every removal whose timer has not fired yet; the list owns the records.
GList *g_pending_removals = nullptr;

gboolean removal_due_cb(gpointer data)
{
    auto *removal = static_cast<PendingRemoval *>(data);
    g_pending_removals = g_list_remove(g_pending_removals, removal);

    // Offline: the entry stays as the host has it.
    if (purple_account_is_connected(removal->account_))
        remove_buddy(removal->buddy_);
    g_free(removal);
    return FALSE;
}

void schedule_removal(PurpleBuddy *buddy)
{
    auto *removal = g_new0(PendingRemoval, 1);
    removal->buddy_ = buddy;
    removal->account_ = purple_buddy_get_account(buddy);
    removal->timer_ = purple_timeout_add(removal_delay_ms, removal_due_cb, removal);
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
            purple_timeout_remove(removal->timer_);
            g_free(removal);
            g_pending_removals = g_list_delete_link(g_pending_removals, node);
        }
        node = next;
    }
}

} // namespace

void add_group(const char *name)
{
    g_return_if_fail(name != nullptr);
    if (purple_find_group(name) != nullptr)
        return;
    purple_blist_add_group(purple_group_new(name), purple_blist_get_root());
}

void init_groups(void) { add_group(group_name); }

void install_always_authorize(void)
{
    PurpleAccountUiOps *ops = purple_accounts_get_ui_ops();
    if (ops == nullptr)
        return;
    g_previous_request_authorize = ops->request_authorize;
    ops->request_authorize = always_authorize;
    purple_accounts_set_ui_ops(ops);
}

void restore_request_authorize(void)
{
    PurpleAccountUiOps *ops = purple_accounts_get_ui_ops();
    if (ops != nullptr) {
        ops->request_authorize = g_previous_request_authorize;
        purple_accounts_set_ui_ops(ops);
    }
    g_previous_request_authorize = nullptr;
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

    // The new entry shows the icon the conversation already has.
    PurpleConversation *conv =
        purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, remote_user, account);
    if (conv != nullptr) {
        if (PurpleBuddyIcon *icon = purple_conv_im_get_icon(PURPLE_CONV_IM(conv)))
            purple_buddy_icon_update(icon);
    }
    return nullptr;
}

void buddy_signed_off_cb(PurpleBuddy *buddy)
{
    g_return_if_fail(buddy != nullptr);
    PurpleAccount *account = purple_buddy_get_account(buddy);
    const char *name = purple_buddy_get_name(buddy);
    if (!is_service_account(account) || !is_transient_caller(name))
        return;

    // Every sign-off schedules its own removal; a later one finds the entry
    // already gone and leaves it at that.
    schedule_removal(buddy);

    // A caller who left no longer rings.
    if (Caller *caller = find_caller_named(account, name))
        answer_call(caller);
}

gboolean remove_buddy(PurpleBuddy *buddy)
{
    g_return_val_if_fail(buddy != nullptr, FALSE);
    purple_account_remove_buddy(purple_buddy_get_account(buddy), buddy,
                                purple_buddy_get_group(buddy));
    purple_blist_remove_buddy(buddy);
    return FALSE;
}

void buddy_removed_cb(PurpleBuddy *buddy)
{
    g_return_if_fail(buddy != nullptr);
    cancel_removals(
        [](const PendingRemoval *removal, gconstpointer buddy) { return removal->buddy_ == buddy; },
        buddy);
}

void account_removed_cb(PurpleAccount *account)
{
    g_return_if_fail(account != nullptr);
    cancel_removals([](const PendingRemoval *removal,
                       gconstpointer account) { return removal->account_ == account; },
                    account);
}

void end_pending_removals(void)
{
    cancel_removals([](const PendingRemoval *, gconstpointer) { return true; }, nullptr);
}
