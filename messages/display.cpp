// SPDX-License-Identifier: GPL-2.0-or-later
// What the window shows of a service conversation: the module's "/more" is
// hidden, the caller's lines stand under the caller's identity, and replayed
// "/from " lines are laid in under their speakers, each text once; the
// service's notices are the conversation's system messages. A line the
// module takes over it writes itself, as the host would: logs, window, the
// conversation's message history, then "wrote-im-msg".
#include "messages/messages.h"

#include <cstring>
#include <ctime>
#include <string>

#include <log.h>
#include <signals.h>
#include <util.h>

#include "calls/calls.h"
#include "service/service.h"

// The host registers each history entry with its D-Bus server, where D-Bus
// clients find it, and unregisters it as it frees it. A libpurple built
// without D-Bus has neither: then there is nothing to register with.
extern "C" {
typedef struct _PurpleDBusType PurpleDBusType;
extern PurpleDBusType PURPLE_DBUS_TYPE_PurpleConvMessage __attribute__((weak));
void purple_dbus_register_pointer(gpointer node, PurpleDBusType *type) __attribute__((weak));
}

namespace {

const char from_text[] = "/from ";

// The line in the conversation's message history, as the host enters its
// own writes: newest first, a sent line under the account's own name, the
// entry the host's to free with the conversation.
void add_to_history(PurpleConversation *conv, const char *who, const char *alias,
                    const char *display, PurpleMessageFlags flags, time_t mtime)
{
    PurpleAccount *account = purple_conversation_get_account(conv);
    if (flags & PURPLE_MESSAGE_SEND) {
        PurpleConnection *gc = purple_account_get_connection(account);
        const char *me = gc != nullptr ? purple_connection_get_display_name(gc) : nullptr;
        who = me != nullptr ? me : purple_account_get_username(account);
    }
    PurpleConvMessage *msg = g_new0(PurpleConvMessage, 1);
    if (purple_dbus_register_pointer != nullptr && &PURPLE_DBUS_TYPE_PurpleConvMessage != nullptr)
        purple_dbus_register_pointer(msg, &PURPLE_DBUS_TYPE_PurpleConvMessage);
    msg->who = g_strdup(who);
    msg->alias = g_strdup(alias);
    msg->flags = flags;
    msg->what = g_strdup(display);
    msg->when = mtime;
    msg->conv = conv;
    conv->message_history = g_list_prepend(conv->message_history, msg);
}

// A conversation that logs opens its log when the host first writes in it
// (at once when it is created, if the agent logs IMs). The module may write
// first: then it opens the log here exactly as the host would, so the host's
// own later lines go into this same log.
void open_log_if_none(PurpleConversation *conv)
{
    if (conv->logs != nullptr)
        return;
    const PurpleLogType type = purple_conversation_get_type(conv) == PURPLE_CONV_TYPE_CHAT
                                   ? PURPLE_LOG_CHAT
                                   : PURPLE_LOG_IM;
    conv->logs = g_list_append(nullptr, purple_log_new(type, purple_conversation_get_name(conv),
                                                       purple_conversation_get_account(conv), conv,
                                                       std::time(nullptr), nullptr));
}

// Writes a received line the way the host would, under `alias` and with
// `flags`: the conversation's logs, its window, then "wrote-im-msg". The line
// is stamped now, not with the message's own time.
void write_as_host(PurpleAccount *account, const char *who, PurpleConversation *conv,
                   const char *alias, const char *display, PurpleMessageFlags flags)
{
    const time_t mtime = std::time(nullptr);
    if (!(flags & PURPLE_MESSAGE_NO_LOG) && purple_conversation_is_logging(conv)) {
        open_log_if_none(conv);
        for (GList *log = conv->logs; log != nullptr; log = log->next)
            purple_log_write(static_cast<PurpleLog *>(log->data), flags, alias, mtime, display);
    }

    PurpleConversationUiOps *ops = purple_conversation_get_ui_ops(conv);
    if (ops != nullptr && ops->write_conv != nullptr)
        ops->write_conv(conv, who, alias, display, flags, mtime);
    add_to_history(conv, who, alias, display, flags, mtime);

    purple_signal_emit(purple_conversations_get_handle(), "wrote-im-msg", account, who, display,
                       conv, flags);
}

// "/from <name> <text>": the name is the next word, the text all after the
// one space that ends it. false when the line has no name or no text.
bool split_replayed(const char *line, std::string *speaker, const char **text)
{
    const char *name = line + std::strlen(from_text);
    while (*name == ' ')
        ++name;
    const char *end = std::strchr(name, ' ');
    if (end == nullptr || end == name || end[1] == '\0')
        return false;
    speaker->assign(name, end);
    *text = end + 1;
    return true;
}

// A replayed line of the conversation, shown under its speaker's name once:
// hidden when it is incomplete or the window shows its text already, else
// recorded in the call's transcript and written.
void write_replayed(PurpleAccount *account, const char *who, PurpleConversation *conv,
                    Caller *caller, const char *line, PurpleMessageFlags flags)
{
    std::string speaker;
    const char *text = nullptr;
    if (!split_replayed(line, &speaker, &text))
        return;
    // A replayed "/more" is hidden like the request itself, also before this
    // call's own request has put it in the transcript.
    if (std::strcmp(text, more_text) == 0)
        return;
    if (caller != nullptr) {
        if (find_in_transcript(caller, text))
            return; // the window shows it already
        append_to_transcript(caller, who, text);
    }

    // A replayed line spoken by anyone but the caller is the service's side.
    const char *identity = caller != nullptr ? caller_identity(caller) : nullptr;
    if (identity != nullptr && std::strcmp(identity, speaker.c_str()) != 0)
        flags =
            static_cast<PurpleMessageFlags>((flags & ~PURPLE_MESSAGE_RECV) | PURPLE_MESSAGE_SEND);
    else if (identity != nullptr)
        set_caller_latest_line(caller, text); // the caller's own, replayed

    // The text comes out of a longer plain line: it is escaped here, once.
    owned_text display(plain_to_display(text));
    write_as_host(account, who, conv, speaker.c_str(), display.get(), flags);
}

} // namespace

gboolean writing_im_msg_cb(PurpleAccount *account, const char *who, char **buffer,
                           PurpleConversation *conv, PurpleMessageFlags flags)
{
    if (buffer == nullptr || *buffer == nullptr)
        return FALSE;
    // The module's own requests are never shown, whoever sends them.
    if (std::strcmp(*buffer, more_text) == 0)
        return TRUE;
    if (conv == nullptr || who == nullptr || !check_security(account, who))
        return FALSE;
    if (!(flags & PURPLE_MESSAGE_RECV))
        return FALSE;

    purple_conv_im_set_typing_state(PURPLE_CONV_IM(conv), PURPLE_NOT_TYPING);

    owned_text plain = take_received_plain(conv, *buffer);
    Caller *caller = find_caller_named(account, who);
    if (g_str_has_prefix(plain.get(), from_text)) {
        write_replayed(account, who, conv, caller, plain.get(), flags);
        return TRUE;
    }

    if (caller != nullptr)
        append_to_transcript(caller, who, plain.get());
    // The service's notices are no one's words: the host writes them as the
    // conversation's own system messages (no speaker), with the same text.
    if (g_str_has_prefix(plain.get(), transfer_text) ||
        g_str_has_prefix(plain.get(), answer_text)) {
        const auto system = static_cast<PurpleMessageFlags>(
            (flags & ~(PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_SEND)) | PURPLE_MESSAGE_SYSTEM);
        purple_conversation_write(conv, nullptr, *buffer, system, std::time(nullptr));
        return TRUE;
    }
    if (caller != nullptr)
        set_caller_latest_line(caller, plain.get());
    if (caller == nullptr || caller_identity(caller) == nullptr)
        return FALSE; // no identity yet: the host writes it as usual
    // The host's own text is already the display form of the whole message.
    write_as_host(account, who, conv, caller_identity(caller), *buffer, flags);
    return TRUE;
}
