// SPDX-License-Identifier: GPL-2.0-or-later
#include "messages/messages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <debug.h>

#include "calls/calls.h"
#include "service/service.h"

const char transfer_text[] = "this is a transfer, please see: ";
const char answer_text[] = "answered by ";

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

void send_more_now(Caller *caller) { send_more(caller->conv_); }

// "/more" goes out after a short random delay, as a person would answer.
void schedule_more(Caller *caller)
{
    int sleep_time = std::rand() % 1600 + 200;
    purple_debug_info("VLM", "send more in %i milliseconds\n", sleep_time);
    call_timeout_add(caller, static_cast<guint>(sleep_time), send_more_now);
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
    gboolean is_new = caller == nullptr;
    if (is_new) {
        place_call(conv);
        caller = find_caller(conv);
    }
    if (caller != nullptr && (is_new || begins_with(plain.get(), transfer_text)))
        schedule_more(caller);
    if (caller != nullptr && begins_with(plain.get(), answer_text)) {
        caller->is_answered_ = TRUE;
        notify_waiting_changed();
    }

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

    Caller *caller = find_caller(conv);
    if (caller == nullptr) {
        place_call(conv);
        caller = find_caller(conv);
        if (caller == nullptr)
            return TRUE;
    }

    // "/identity" and one separator character, whatever its length in bytes.
    // The caller's bytes are read as UTF-8 with each invalid one as U+FFFD, so
    // the identity is valid UTF-8 wherever it is shown or logged.
    const size_t name_length = std::min(std::strlen(command), std::strlen("/identity"));
    char *rest = g_utf8_make_valid(command + name_length, -1);
    const char *identity = *rest != '\0' ? g_utf8_next_char(rest) : rest;
    g_free(caller->identity_);
    caller->identity_ = is_blank(identity) ? nullptr : g_strdup(identity);
    g_free(rest);

    // No name (a bare command, or only blanks) clears the identity: the title
    // and the caller's lines are the host's own again.
    if (caller->identity_ != nullptr)
        purple_conversation_set_title(conv, caller->identity_);
    else
        purple_conversation_autoset_title(conv);
    return TRUE;
}

void send_im_msg(PurpleConversation *conv, const char *message)
{
    purple_debug_misc("vellomar", "send_im_msg %s\n", message);
    // The account may have gone offline since the request was scheduled, or
    // be still signing on: the host would send into a connection not up.
    if (!purple_account_is_connected(purple_conversation_get_account(conv)))
        return;
    purple_conv_im_send(PURPLE_CONV_IM(conv), message);
}

gboolean send_more(PurpleConversation *conv)
{
    const gboolean online = purple_account_is_connected(purple_conversation_get_account(conv));
    send_im_msg(conv, "/more");
    // Sending marked the call answered; it still waits for a person.
    Caller *caller = find_caller(conv);
    if (caller != nullptr) {
        // One request due covers any number skipped; one sent covers it.
        caller->more_due_ = !online;
        caller->is_answered_ = FALSE;
        notify_waiting_changed();
        start_ringing(conv);
    }
    purple_debug_info("VLM", "/more sent. \n");
    return FALSE;
}

void signed_on_cb(PurpleConnection *gc)
{
    g_return_if_fail(0 != gc);
    PurpleAccount *account = purple_connection_get_account(gc);
    // One call at a time, looked up afresh: sending runs the host's handlers.
    // Should the account drop again meanwhile, the rest stay due.
    while (purple_account_is_connected(account)) {
        Caller *caller = find_caller_custom(
            [](gconstpointer data, gconstpointer account) {
                auto *caller = static_cast<const Caller *>(data);
                return caller->more_due_ && purple_conversation_get_account(caller->conv_) ==
                                                static_cast<const PurpleAccount *>(account)
                           ? 0
                           : 1;
            },
            account);
        if (caller == nullptr)
            break;
        send_more(caller->conv_);
    }
}
