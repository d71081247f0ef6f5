// SPDX-License-Identifier: GPL-2.0-or-later
// The service as the client sees it: its XMPP domain, fixed at build time, and
// the tests that tell the service's accounts, senders and callers from all
// other traffic. Every test compares whole domain parts, never substrings, so
// a look-alike host such as chat.<domain>.evil.net is not the service. And
// whether an account's connection still reaches the server
// (service/connection.cpp), which every feature that writes to it asks.
#pragma once

#include <glib.h>

#include <account.h>
#include <connection.h>
#include <conversation.h>

#ifndef VELLOMAR_SERVICE_DOMAIN
#error "VELLOMAR_SERVICE_DOMAIN must be defined by the build"
#endif

// The service's domain and its chat host, where callers chat from.
inline constexpr const char service_domain[] = VELLOMAR_SERVICE_DOMAIN;
inline constexpr const char chat_host[] = "chat." VELLOMAR_SERVICE_DOMAIN;

// TRUE when the domain part of `address` (after the last '@' of the bare
// address, before any '/') equals `domain`, ASCII case-insensitively. An
// address without '@' has no domain part here and never matches.
gboolean address_has_domain(const char *address, const char *domain);

// TRUE when `address` is on the service's chat host, where callers chat from.
gboolean is_service_sender(const char *address);

// TRUE when `address` is on the service domain itself or on its chat host.
gboolean is_service_host(const char *address);

// TRUE when `name` is a caller's transient address: on the chat host, with a
// local part that ends with the service domain.
gboolean is_transient_caller(const char *name);

// TRUE when the account speaks XMPP ("prpl-jabber") and its username is on
// the service domain. Every message asks, so the verdict is kept for the
// account, with the username and protocol it was reached for: a change of
// either is judged again. forget_account_verdicts lets every kept one go
// (the module is being unloaded; service_stop does it).
gboolean is_service_account(PurpleAccount *account);
void forget_account_verdicts(void);

// TRUE when the account is a service account and `sender` is on the chat host.
gboolean check_security(PurpleAccount *account, const char *sender);

// TRUE when the conversation is on a service account: the one definition of
// a service conversation, where every feature of the module is offered.
gboolean is_conv_on_vellomar(PurpleConversation *conv);

// ---- Whether the server still hears the account ----------------------------
// TRUE when the account is connected and its connection is not closing: no
// "connection-error" and no "signing-off" yet. A closing connection still
// counts as connected to the host, but what is written into it is lost, and
// what it reports about contacts going offline is the outage's doing, not
// theirs. Whatever the module sends, or removes from the server's roster,
// waits for this.
gboolean is_account_online(PurpleAccount *account);
// Handlers of the connections' "connection-error", "signing-off" and
// "signed-off", which keep the closing connections.
void service_connection_error(PurpleConnection *gc, PurpleConnectionError reason,
                              const char *description);
void service_signing_off(PurpleConnection *gc);
void service_signed_off(PurpleConnection *gc);
// Forgets every closing connection: the module is being unloaded.
void service_stop(void);
