/*
 * Leaves messages alone: both handlers ignore their arguments, so text passes through them
 * unchanged.
 */
#include "messages/messages.h"

void sending_im_msg_cb(PurpleAccount *account, char *recipient, char **buffer)
{
    (void)account;
    (void)recipient;
    (void)buffer;
}

gboolean writing_im_msg_cb(PurpleAccount *account, const char *who, char **buffer,
                           PurpleConversation *conv, PurpleMessageFlags flags)
{
    (void)account;
    (void)who;
    (void)buffer;
    (void)conv;
    (void)flags;
    // FALSE lets the host write the message; TRUE would cancel it.
    return FALSE;
}
