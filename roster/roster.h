// SPDX-License-Identifier: GPL-2.0-or-later
// Roster handling: subscription requests from the service's own hosts on
// service accounts are granted without a prompt and filed in the group
// "Vellomar"; callers' transient buddy entries are removed shortly after they
// sign off.
#pragma once

#include <glib.h>

#include <account.h>
#include <blist.h>

void add_group(const char *name);
void init_groups(void);
// Puts always_authorize into the host's account UI operations and keeps the
// operation it replaces, to which requests that are not the service's go.
// Run at load; nothing happens when the host offers no operations record.
void install_always_authorize(void);
// Puts the kept operation back and forgets it. Run at unload.
void restore_request_authorize(void);
void *always_authorize(PurpleAccount *account, const char *remote_user, const char *id,
                       const char *alias, const char *message, gboolean on_list,
                       PurpleAccountRequestAuthorizationCb authorize_cb,
                       PurpleAccountRequestAuthorizationCb deny_cb, void *user_data);
// Handler of "buddy-signed-off": a caller's transient entry on a service
// account is removed ten seconds later, and its call stops ringing. The
// pending removal belongs to that entry: it ends when the entry or its
// account goes, so it never touches a later entry of the same name.
void buddy_signed_off_cb(PurpleBuddy *buddy);
// Removes the buddy from the account's server-side list and from the local
// list; always FALSE. A pending removal calls it for the entry it was
// scheduled for, on a connected account only.
gboolean remove_buddy(PurpleBuddy *buddy);
// Handler of the buddy list's "buddy-removed": the entry's pending removals end.
void buddy_removed_cb(PurpleBuddy *buddy);
// Handler of the accounts' "account-removed": pending removals of the
// account's entries end.
void account_removed_cb(PurpleAccount *account);
// Cancels every pending removal: the module is being unloaded.
void end_pending_removals(void);
