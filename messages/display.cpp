// SPDX-License-Identifier: GPL-2.0-or-later
// What the window shows of a service conversation: a "/more" from the
// caller's side of a call is hidden, the caller's lines stand under the
// caller's identity, and replayed "/from " lines are laid in under their
// speakers, each text once; the service's notices are the conversation's
// system messages. A line the module takes over it writes itself, as the
// host would (write_as_host).
#include "messages/messages.h"
#include "messages/internal.h"

#include <cstring>
#include <ctime>
#include <string>

#include <gtk/gtk.h>

#include <log.h>
#include <signals.h>
#include <util.h>

#include "calls/calls.h"
#include "service/service.h"
#include "text/text.h"

// The host registers each history entry with its D-Bus server, where D-Bus
// clients find it, and unregisters it as it frees it. A libpurple built
// without D-Bus has neither: then there is nothing to register with. The
// host's own header for this (dbus-maybe.h) cannot be included from C++:
// dbus-bindings.h, which it pulls in, names a parameter `typename`.
extern "C" {
typedef struct _PurpleDBusType PurpleDBusType;
extern PurpleDBusType PURPLE_DBUS_TYPE_PurpleConvMessage __attribute__((weak));
void purple_dbus_register_pointer(gpointer node, PurpleDBusType *type) __attribute__((weak));
}

namespace {

const char from_text[] = "/from ";

// Writes a line the way the host's purple_conversation_write does, under
// `alias` (in the logs under `log_alias`, the name whole) and with `flags`,
// stamped now rather than with the message's own time.
// purple_conversation_write itself cannot serve: it emits
// "writing-im-msg" again (which would come back here) and names the speaker
// from the buddy list, not the caller's identity or a replayed speaker. So
// its steps are copied here, and only here, in its order:
//  1. the logs: a conversation that logs opens its log when the host first
//     writes in it (at once when it is created, if the agent logs IMs); the
//     module may write first, and then opens it exactly as the host would,
//     so the host's own later lines go into this same log;
//  2. the window (the UI's write_conv);
//  3. the message history (newest first, a sent line under the account's
//     own name, the entry the host's to free with the conversation), which
//     D-Bus clients, other plug-ins and a new window of the conversation
//     read;
//  4. "wrote-im-msg".
void write_as_host(PurpleAccount *account, const char *who, PurpleConversation *conv,
                   const char *alias, const char *log_alias, const char *display,
                   PurpleMessageFlags flags)
{
    const time_t mtime = std::time(nullptr);
    if (!(flags & PURPLE_MESSAGE_NO_LOG) && purple_conversation_is_logging(conv)) {
        if (conv->logs == nullptr)
            conv->logs = g_list_append(nullptr, purple_log_new(PURPLE_LOG_IM,
                                                               purple_conversation_get_name(conv),
                                                               account, conv, mtime, nullptr));
        for (GList *log = conv->logs; log != nullptr; log = log->next)
            purple_log_write(static_cast<PurpleLog *>(log->data), flags, log_alias, mtime, display);
    }

    PurpleConversationUiOps *ops = purple_conversation_get_ui_ops(conv);
    if (ops != nullptr && ops->write_conv != nullptr)
        ops->write_conv(conv, who, alias, display, flags, mtime);

    const char *speaker = who;
    if (flags & PURPLE_MESSAGE_SEND) {
        PurpleConnection *gc = purple_account_get_connection(account);
        const char *me = gc != nullptr ? purple_connection_get_display_name(gc) : nullptr;
        speaker = me != nullptr ? me : purple_account_get_username(account);
    }
    PurpleConvMessage *msg = g_new0(PurpleConvMessage, 1);
    if (purple_dbus_register_pointer != nullptr && &PURPLE_DBUS_TYPE_PurpleConvMessage != nullptr)
        purple_dbus_register_pointer(msg, &PURPLE_DBUS_TYPE_PurpleConvMessage);
    msg->who = g_strdup(speaker);
    msg->alias = g_strdup(alias);
    msg->flags = flags;
    msg->what = g_strdup(display);
    msg->when = mtime;
    msg->conv = conv;
    conv->message_history = g_list_prepend(conv->message_history, msg);

    purple_signal_emit(purple_conversations_get_handle(), "wrote-im-msg", account, who, display,
                       conv, flags);
}

// The speaker shown as `shown` in front of the plain `text`: a name in an
// isolate with the mark of the line's own direction (a line without a
// strong character goes the desktop's way).
std::string speaker_label(const char *shown, const char *text)
{
    if (!g_str_has_prefix(shown, "\u2068"))
        return shown; // no isolate: the name leaves the line as it is
    TextDirection direction = direction_of(text);
    if (direction == TextDirection::neutral)
        direction = gtk_widget_get_default_direction() == GTK_TEXT_DIR_RTL
                        ? TextDirection::right_to_left
                        : TextDirection::left_to_right;
    return speaker_for_line(shown, direction);
}

// The name a log keeps for a speaker shown as `shown`: `name` whole, on one
// line, closing what it opens; `name` itself when it shows as it is.
std::string log_name(const char *shown, const char *name)
{
    return std::strcmp(shown, name) == 0 ? std::string(name) : name_on_one_line(name);
}

// "/from <name> <text>", split: the text is all after the one space that
// ends the name. A caller's name may have several words: when the line
// begins with the call's identity and a space (or is the identity alone),
// that is the name and the caller speaks (*by_caller); else the name is the
// next word. false when the line has no name or no text.
bool split_replayed(const char *line, const char *identity, std::string *speaker, const char **text,
                    bool *by_caller)
{
    const char *name = line + std::strlen(from_text);
    while (*name == ' ')
        ++name;
    const char *end = nullptr;
    *by_caller = false;
    if (identity != nullptr) {
        while (*identity == ' ') // as the line's own leading spaces
            ++identity;
        const size_t length = std::strlen(identity);
        if (length > 0 && std::strncmp(name, identity, length) == 0 &&
            (name[length] == ' ' || name[length] == '\0')) {
            end = name + length;
            *by_caller = true;
        }
    }
    if (end == nullptr)
        end = std::strchr(name, ' ');
    if (end == nullptr || end == name || *end == '\0' || end[1] == '\0')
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
    const char *identity = caller != nullptr ? caller_identity(caller) : nullptr;
    std::string speaker;
    const char *text = nullptr;
    bool by_caller = false;
    if (!split_replayed(line, identity, &speaker, &text, &by_caller))
        return;
    // A replayed "/more" is the module's own request: no line of the call.
    if (std::strcmp(text, more_text) == 0)
        return;
    if (caller != nullptr && !append_to_transcript(caller, text))
        return; // the window shows it already

    // A replayed line spoken by anyone but the caller is the service's side.
    if (identity != nullptr && !by_caller)
        flags =
            static_cast<PurpleMessageFlags>((flags & ~PURPLE_MESSAGE_RECV) | PURPLE_MESSAGE_SEND);
    else if (identity != nullptr)
        set_caller_latest_line(caller, text, true); // the caller's own, replayed

    // The text comes out of a longer plain line: it is escaped here, once,
    // unless it is its own display form.
    owned_text escaped;
    const char *display = text;
    if (!is_plain_as_displayed(text)) {
        escaped.reset(plain_to_display(text));
        display = escaped.get();
    }
    if (by_caller) {
        write_as_host(account, who, conv, speaker_label(caller_name_to_show(caller), text).c_str(),
                      caller_name_to_log(caller), display, flags);
        return;
    }
    // Shaped for every line: a short plain name costs one scan. One that
    // shows nothing stands as the address the line came from.
    std::string shown = name_to_show(speaker.c_str());
    if (shown.empty())
        shown = who;
    write_as_host(account, who, conv, speaker_label(shown.c_str(), text).c_str(),
                  log_name(shown.c_str(), speaker.c_str()).c_str(), display, flags);
}

} // namespace

gboolean writing_im_msg_cb(PurpleAccount *account, const char *who, char **buffer,
                           PurpleConversation *conv, PurpleMessageFlags flags)
{
    if (buffer == nullptr || *buffer == nullptr)
        return FALSE;
    if (conv == nullptr || who == nullptr || !check_security(account, who))
        return FALSE;
    if (!(flags & PURPLE_MESSAGE_RECV))
        return FALSE;
    Caller *caller = find_caller_named(account, who);
    // The caller's side of a call echoes the request for more: no line of the
    // call. Anyone else's "/more" is their message, shown.
    if (caller != nullptr && std::strcmp(*buffer, more_text) == 0)
        return TRUE;

    purple_conv_im_set_typing_state(PURPLE_CONV_IM(conv), PURPLE_NOT_TYPING);

    // A text that is its own plain form needs nothing from the receiving side.
    owned_text stripped;
    const char *plain = *buffer;
    if (is_plain_as_displayed(*buffer))
        forget_received_plain();
    else {
        stripped = take_received_plain(conv, *buffer);
        plain = stripped.get();
    }
    if (g_str_has_prefix(plain, from_text)) {
        write_replayed(account, who, conv, caller, plain, flags);
        return TRUE;
    }

    if (caller != nullptr)
        append_to_transcript(caller, plain);
    // The service's notices are no one's words: the host writes them as the
    // conversation's own system messages (no speaker), with the same text.
    if (g_str_has_prefix(plain, transfer_text) || g_str_has_prefix(plain, answer_text)) {
        const auto system = static_cast<PurpleMessageFlags>(
            (flags & ~(PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_SEND)) | PURPLE_MESSAGE_SYSTEM);
        purple_conversation_write(conv, nullptr, *buffer, system, std::time(nullptr));
        return TRUE;
    }
    if (caller != nullptr)
        set_caller_latest_line(caller, plain);
    if (caller == nullptr || caller_identity(caller) == nullptr)
        return FALSE; // no identity yet: the host writes it as usual
    // The host's own text is already the display form of the whole message.
    write_as_host(account, who, conv, speaker_label(caller_name_to_show(caller), plain).c_str(),
                  caller_name_to_log(caller), *buffer, flags);
    return TRUE;
}
