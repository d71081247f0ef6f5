// SPDX-License-Identifier: GPL-2.0-or-later
// The service's chat protocol on the way in: a caller's first message places
// the call, notices ask for more or mark the call answered, and "/identity"
// names the caller.
#include "messages/messages.h"
#include "messages/internal.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <debug.h>
#include <prefs.h>
#include <status.h>

#include "calls/calls.h"
#include "service/service.h"
#include "settings/settings.h"

const char transfer_text[] = "this is a transfer, please see: ";
const char answer_text[] = "answered by ";
const char more_text[] = "/more";

namespace {

typedef gboolean (*command_handler)(PurpleConversation *conv, const char *command);
// Runs the service command in `command` (plain text); TRUE drops the message.
gboolean handle_command(PurpleConversation *conv, const char *command);
gboolean handle_identity_command(PurpleConversation *conv, const char *command);

struct command {
    const char *name;
    command_handler func;
};

const command handlers[] = {
    {"/identity", handle_identity_command},
};

// The handler of the service command that `text` begins with; null for none.
const command *find_command(const char *text)
{
    if (text == nullptr || text[0] != '/')
        return nullptr;
    for (const auto &handler : handlers)
        if (g_str_has_prefix(text, handler.name))
            return &handler;
    return nullptr;
}

// TRUE when the host creates a new IM conversation on the account hidden,
// itself, as the message is received ("received-im-msg"): Pidgin does with
// hide_new "always", or "away" while the account's status is not
// available. A client without the preference creates none there.
bool host_creates_hidden(PurpleAccount *account)
{
    if (!purple_prefs_exists(pidgin_pref_hide_new))
        return false;
    const char *hide_new = purple_prefs_get_string(pidgin_pref_hide_new);
    if (hide_new == nullptr)
        return false;
    if (std::strcmp(hide_new, "always") == 0)
        return true;
    return std::strcmp(hide_new, "away") == 0 &&
           !purple_status_is_available(purple_account_get_active_status(account));
}

// A caller's first message whose conversation the host creates after it:
// the call is placed when that conversation appears. One at a time, as
// messages are received one at a time; `account_` is only compared.
struct AwaitedCall {
    PurpleAccount *account_ = nullptr;
    owned_text name_; // normalised
    bool answered_ = false;
};
AwaitedCall g_awaited;

// A new call: ringing, and "/more" asked for; a first message that says it
// was answered makes it so.
Caller *begin_call(PurpleConversation *conv, bool answered)
{
    Caller *caller = place_call(conv);
    if (caller != nullptr)
        schedule_more(caller);
    if (caller != nullptr && answered)
        answer_call(caller);
    return caller;
}

} // namespace

gboolean receiving_im_msg_cb(PurpleAccount *account, char **sender, char **message,
                             PurpleConversation *conv, PurpleMessageFlags *flags)
{
    (void)flags;
    if (sender == nullptr || message == nullptr || *message == nullptr ||
        !check_security(account, *sender))
        return FALSE;

    // The host shows what it is handed as HTML: hand it the plain text
    // escaped. Most texts are that already, and are left as they are.
    owned_text stripped(plain_of_received(message));
    const char *plain = stripped != nullptr ? stripped.get() : *message;
    const bool answered = g_str_has_prefix(plain, answer_text);

    forget_awaited_call();
    if (conv == nullptr && host_creates_hidden(account) && find_command(plain) == nullptr) {
        // The host creates the conversation, hidden as the agent chose, when
        // the message is received; the call begins there. A command is
        // dropped here, and nothing would create it: it is created below.
        g_awaited.account_ = account;
        g_awaited.name_.reset(g_strdup(purple_normalize(account, *sender)));
        g_awaited.answered_ = answered;
        keep_received_plain(nullptr, *message, std::move(stripped));
        return FALSE;
    }
    const bool kept = conv != nullptr;
    if (conv == nullptr)
        conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account, *sender);

    Caller *caller = find_caller(conv);
    if (caller == nullptr && kept)               // e.g. closed, kept hidden, now shown again
        purple_conversation_autoset_title(conv); // a new call has no identity yet
    if (caller == nullptr)
        caller = begin_call(conv, answered);
    else if (g_str_has_prefix(plain, transfer_text)) {
        // Handed over to this agent: the call waits for them now.
        await_agent(caller);
        schedule_more(caller);
    } else if (answered)
        answer_call(caller);

    gboolean handled = handle_command(conv, plain);
    if (!handled) // the writing side needs it next, unless the text is its own plain form
        keep_received_plain(conv, *message, std::move(stripped));
    return handled;
}

void messages_conversation_created(PurpleConversation *conv)
{
    g_return_if_fail(conv != nullptr);
    if (g_awaited.account_ == nullptr ||
        purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_IM ||
        purple_conversation_get_account(conv) != g_awaited.account_ ||
        std::strcmp(purple_normalize(g_awaited.account_, purple_conversation_get_name(conv)),
                    g_awaited.name_.get()) != 0)
        return;
    const bool answered = g_awaited.answered_;
    forget_awaited_call();
    if (find_caller(conv) == nullptr)
        begin_call(conv, answered);
}

void forget_awaited_call(void) { g_awaited = AwaitedCall{}; }

void messages_conversation_updated(PurpleConversation *conv, PurpleConvUpdateType type)
{
    g_return_if_fail(conv != nullptr);
    Caller *caller = find_caller(conv);
    const char *title = caller != nullptr ? caller_name_to_show(caller) : nullptr;
    if (title == nullptr)
        return;
    if (type == PURPLE_CONV_UPDATE_TITLE) {
        // The host sets its own title again (the caller signed off or on,
        // was aliased, or the entry went): the call's identity stays the
        // title. Setting it updates again, then with the title already the
        // identity.
        if (g_strcmp0(purple_conversation_get_title(conv), title) != 0)
            purple_conversation_set_title(conv, title);
    }
    // Pidgin, whose handler came first, has written the title into the info
    // pane as markup.
    show_title_as_text(conv);
}

namespace {

gboolean handle_command(PurpleConversation *conv, const char *command)
{
    const struct command *handler = find_command(command);
    return handler != nullptr && handler->func(conv, command) ? TRUE : FALSE;
}

gboolean handle_identity_command(PurpleConversation *conv, const char *command)
{
    g_return_val_if_fail(conv != nullptr, FALSE);
    g_return_val_if_fail(command != nullptr, FALSE);
    purple_debug_misc("vellomar", "handle_identity_command %s\n", command);

    // A service message reaches a command only after its call was placed.
    Caller *caller = find_caller(conv);
    g_return_val_if_fail(caller != nullptr, TRUE);

    // "/identity" and one separator character, whatever its length in bytes.
    // The caller's bytes are read as UTF-8 with each invalid one as U+FFFD, so
    // the identity is valid UTF-8 wherever it is shown or logged.
    const size_t name_length = std::min(std::strlen(command), std::strlen("/identity"));
    char *rest = g_utf8_make_valid(command + name_length, -1);
    const char *identity = *rest != '\0' ? g_utf8_next_char(rest) : rest;
    set_caller_identity(caller, g_strdup(identity));
    g_free(rest);

    // No name (a bare command, or one of which nothing shows) clears the
    // identity: the title and the caller's lines are the host's own again.
    if (const char *title = caller_name_to_show(caller))
        purple_conversation_set_title(conv, title);
    else
        purple_conversation_autoset_title(conv);
    return TRUE;
}

} // namespace
