// SPDX-License-Identifier: GPL-2.0-or-later
// Which connections still carry what the module writes: a connection is
// closing from its "connection-error" or "signing-off" until its
// "signed-off", though the host counts its account connected all along.
#include "service/service.h"

namespace {

// The connections that are closing. Only compared, never dereferenced: each
// leaves the list at its "signed-off", just before the host frees it.
GList *g_closing_connections = nullptr;

void mark_closing(PurpleConnection *gc)
{
    if (g_list_find(g_closing_connections, gc) == nullptr)
        g_closing_connections = g_list_prepend(g_closing_connections, gc);
}

} // namespace

gboolean is_account_online(PurpleAccount *account)
{
    if (account == nullptr || !purple_account_is_connected(account))
        return FALSE;
    return g_list_find(g_closing_connections, purple_account_get_connection(account)) == nullptr;
}

void service_connection_error(PurpleConnection *gc, PurpleConnectionError reason,
                              const char *description)
{
    (void)reason;
    (void)description;
    g_return_if_fail(gc != nullptr);
    mark_closing(gc);
}

void service_signing_off(PurpleConnection *gc)
{
    g_return_if_fail(gc != nullptr);
    mark_closing(gc);
}

void service_signed_off(PurpleConnection *gc)
{
    g_return_if_fail(gc != nullptr);
    g_closing_connections = g_list_remove(g_closing_connections, gc);
}

void service_stop(void)
{
    g_list_free(g_closing_connections);
    g_closing_connections = nullptr;
    forget_account_verdicts();
}
