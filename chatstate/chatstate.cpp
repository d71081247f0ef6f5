#include "chatstate/chatstate.h"

void gone_notify(PurpleConversation *c)
{
    (void)c;
}

void send_gone_notification(PurpleConversation *c)
{
    (void)c;
}
