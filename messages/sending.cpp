// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's messages on the way out: a reply in a call's conversation
// answers the call, and its text joins the call's transcript in the form a
// replay of it will have.
#include "messages/messages.h"
#include "messages/internal.h"

#include <util.h>

#include "calls/calls.h"

namespace {

// What the service receives of a message sent as `html`: the XMPP body the
// protocol makes of it, in the form the receiving side gives a service text
// (escaped for display, then stripped), so a replay of it compares equal.
owned_text sent_plain(const char *html)
{
    char *body = nullptr;
    purple_markup_html_to_xhtml(html, nullptr, &body);
    owned_text display(plain_to_display(body));
    g_free(body);
    return owned_text(display_to_plain(display.get()));
}

} // namespace

void sending_im_msg_cb(PurpleAccount *account, char *recipient, char **buffer)
{
    if (recipient == nullptr || buffer == nullptr || *buffer == nullptr)
        return;
    Caller *caller = find_caller_named(account, recipient);
    if (caller == nullptr)
        return;
    answer_call(caller);
    owned_text plain = sent_plain(*buffer);
    append_to_transcript(caller, plain.get());
}
