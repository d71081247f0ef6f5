#include "roster/roster.h"

request_authorize_op g_previous_request_authorize = nullptr;

void add_group(const char *name)
{
    (void)name;
}

void init_groups(void)
{
    add_group("Vellomar");
}

void *always_authorize(PurpleAccount *account, const char *remote_user, const char *id,
                       const char *alias, const char *message, gboolean on_list,
                       PurpleAccountRequestAuthorizationCb authorize_cb,
                       PurpleAccountRequestAuthorizationCb deny_cb, void *user_data)
{
    if (g_previous_request_authorize == nullptr)
        return nullptr;
    return g_previous_request_authorize(account, remote_user, id, alias, message, on_list,
                                        authorize_cb, deny_cb, user_data);
}

void buddy_signed_off_cb(PurpleBuddy *buddy)
{
    (void)buddy;
}

void end_pending_removals(void)
{
}
