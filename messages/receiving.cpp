// SPDX-License-Identifier: GPL-2.0-or-later
// The service's chat protocol on the way in: a caller's first message places
// the call, notices ask for more or mark the call answered, and "/identity"
// names the caller.
#include "messages/messages.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <debug.h>

#include "calls/calls.h"
#include "service/service.h"

const char transfer_text[] = "this is a transfer, please see: ";
const char answer_text[] = "answered by ";
const char more_text[] = "/more";

namespace {

struct command {
    const char *name;
    command_handler func;
};

const command handlers[] = {
    {"/identity", handle_identity_command},
};

bool begins_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// TRUE when the valid UTF-8 `text` is empty or holds only white space.
bool is_blank(const char *text)
{
    for (const char *p = text; *p != '\0'; p = g_utf8_next_char(p))
        if (!g_unichar_isspace(g_utf8_get_char(p)))
            return false;
    return true;
}

} // namespace

gboolean receiving_im_msg_cb(PurpleAccount *account, char **sender, char **message,
                             PurpleConversation *conv, PurpleMessageFlags *flags)
{
    (void)flags;
    if (sender == nullptr || message == nullptr || *message == nullptr ||
        !check_security(account, *sender))
        return FALSE;

    if (conv == nullptr)
        conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account, *sender);

    owned_text plain(display_to_plain(*message));
    Caller *caller = find_caller(conv);
    const bool is_new = caller == nullptr;
    if (is_new)
        caller = place_call(conv);
    if (caller != nullptr && (is_new || begins_with(plain.get(), transfer_text)))
        schedule_more(caller);
    if (caller != nullptr && begins_with(plain.get(), answer_text))
        answer_call(caller);

    // The host shows what it is handed as HTML: hand it the plain text escaped.
    g_free(*message);
    *message = plain_to_display(plain.get());

    gboolean handled = handle_command(conv, plain.get());
    if (!handled) // the writing side needs it next
        keep_received_plain(conv, *message, std::move(plain));
    return handled;
}

gboolean handle_command(PurpleConversation *conv, char *command)
{
    if (command == nullptr || command[0] != '/')
        return FALSE;
    for (const auto &handler : handlers)
        if (begins_with(command, handler.name))
            return handler.func(conv, command) ? TRUE : FALSE;
    return FALSE;
}

gboolean handle_identity_command(PurpleConversation *conv, char *command)
{
    g_return_val_if_fail(0 != conv, FALSE);
    g_return_val_if_fail(0 != command, FALSE);
    purple_debug_misc("vellomar", "handle_identity_command %s\n", command);

    // A service message reaches a command only after its call was placed.
    Caller *caller = find_caller(conv);
    g_return_val_if_fail(0 != caller, TRUE);

    // "/identity" and one separator character, whatever its length in bytes.
    // The caller's bytes are read as UTF-8 with each invalid one as U+FFFD, so
    // the identity is valid UTF-8 wherever it is shown or logged.
    const size_t name_length = std::min(std::strlen(command), std::strlen("/identity"));
    char *rest = g_utf8_make_valid(command + name_length, -1);
    const char *identity = *rest != '\0' ? g_utf8_next_char(rest) : rest;
    set_caller_identity(caller, is_blank(identity) ? nullptr : g_strdup(identity));
    g_free(rest);

    // No name (a bare command, or only blanks) clears the identity: the title
    // and the caller's lines are the host's own again.
    if (caller_identity(caller) != nullptr)
        purple_conversation_set_title(conv, caller_identity(caller));
    else
        purple_conversation_autoset_title(conv);
    return TRUE;
}
