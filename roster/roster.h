// SPDX-License-Identifier: GPL-2.0-or-later
// Roster handling: subscription requests from the service's own hosts on
// service accounts are granted without a prompt and filed in the group
// "Vellomar"; callers' transient buddy entries are removed shortly after they
// leave.
#pragma once

#include <glib.h>

#include <account.h>
#include <blist.h>
#include <connection.h>
#include <conversation.h>

// At load: makes sure the group "Vellomar" exists, and puts the module's
// authorization operation into the host's account UI operations, keeping the
// operation it replaces, to which requests that are not the service's go
// (nothing is put when the host offers no operations record). The module's
// grants a request from the service's own hosts on a service account at once
// and files the requester in "Vellomar".
void roster_start(void);
// At unload: puts the kept operation back and forgets it, and cancels every
// pending removal.
void roster_stop(void);
// Removing callers' entries. Only a transient caller's entry on a service
// account is ever removed, ten seconds after its caller left: signed off, or
// closed its call while offline; an entry the module added whose caller
// never calls and is never seen online goes an hour after it was added.
// Every pending removal belongs to its entry: it ends when the entry or its
// account goes, so it never touches a later entry of the same name. Nothing
// is removed while the account's connection does not reach the server
// (is_account_online): a removal due then waits for the next sign-on.
//
// Handler of "buddy-signed-off": the entry goes ten seconds later, and its
// call stops ringing; not while the agent's own connection closes or is down,
// when the contacts go offline with it.
void roster_buddy_signed_off(PurpleBuddy *buddy);
// Handler of "buddy-signed-on": the caller is back; the removal its sign-off
// or its call's end scheduled ends, and a call that only its leaving stopped
// rings again.
void roster_buddy_signed_on(PurpleBuddy *buddy);
// Handler of "deleting-conversation": a caller's call ended; its entry goes
// ten seconds later unless the caller is online.
void roster_conversation_deleting(PurpleConversation *conv);
// Handler of the connections' "signed-on": the account's removals wait ten
// seconds more, for the presences the server reports anew.
void roster_signed_on(PurpleConnection *gc);
// Handler of the buddy list's "buddy-removed": the entry's pending removals end.
void roster_buddy_removed(PurpleBuddy *buddy);
// Handler of the accounts' "account-removed": pending removals of the
// account's entries end.
void roster_account_removed(PurpleAccount *account);
