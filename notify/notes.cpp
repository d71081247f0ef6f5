// SPDX-License-Identifier: GPL-2.0-or-later
// The notes of the calls, and what the notification says of them.
#include "notify/internal.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <conversation.h>
#include <util.h>

#include "settings/settings.h"
#include "text/text.h"
#include "ui/ui.h"

#include "i18n/i18n.h"

namespace notify_internal {
namespace {

// ---- What the agent reads ------------------------------------------------------
// Every text a notification shows, in one place (but the application's
// name, which bus.cpp sends).
// Marked here, looked up in the agent's language where they are used.
// TRANSLATORS: the action of a waiting call's desktop notification, which
// brings the call's window to the front.
constexpr char text_answer[] = N_("Answer");
// TRANSLATORS: an action of the desktop notification that lists several
// waiting calls: it brings that caller's window to the front; %s is the
// caller's name.
constexpr char text_answer_name[] = N_("Answer %s");
// TRANSLATORS: in a waiting call's desktop notification, since when the
// caller waits: %s is the time of day, as Pidgin shows times, "14:03:27".
constexpr char text_waiting_since[] = N_("waiting since %s");
// TRANSLATORS: in front of the caller's name in the title of a notification
// of a call that has waited long; %u is whole minutes.
constexpr char text_urgent_minutes[] = N_("Waiting %u min: ");
// TRANSLATORS: as "Waiting %u min: ", before the first minute is full.
constexpr char text_urgent_under_a_minute[] = N_("Waiting under 1 min: ");
// TRANSLATORS: one line of the notification that lists several waiting
// calls: the caller's name, since when the caller waits (a time of day, as
// Pidgin shows times) and the caller's latest words.
constexpr char text_call_line[] = N_("%s, since %s: %s");
// TRANSLATORS: as "%s, since %s: %s", for a caller who has said nothing yet.
constexpr char text_call_line_silent[] = N_("%s, since %s");

// The title of the notification that lists several waiting calls.
std::string callers_waiting(guint count)
{
    // TRANSLATORS: the title of the desktop notification that lists every
    // waiting call; %u is their number, two or more.
    char *text = g_strdup_printf(P_("%u caller waiting", "%u callers waiting", count), count);
    std::string owned = text;
    g_free(text);
    return owned;
}

// The last line of that list when more calls wait than it names.
std::string more_waiting(guint count)
{
    // TRANSLATORS: the last line of the desktop notification that lists
    // waiting calls, when more wait than it names; %u is how many more.
    char *text = g_strdup_printf(P_("and %u more", "and %u more", count), count);
    std::string owned = text;
    g_free(text);
    return owned;
}

// ---- The notification's content ------------------------------------------------
// A click on the notification; the one action of a notification for one
// call. Servers that draw actions as buttons (Xfce's) draw this one too, so
// no second action answers the same call.
constexpr char action_default[] = "default";
// In the list of several calls, the others' actions: the prefix, then the
// call's serial.
constexpr char action_answer_prefix[] = "answer-";
// A longer latest line is cut at a character boundary.
constexpr glong line_limit = 80;
// The list of several calls names this many; the rest are counted.
constexpr size_t listed_limit = 5;
// Actions for this many calls at most, the default one included.
constexpr size_t answer_limit = 3;

// TRUE when the call belongs in the notification now.
bool wanted(const Session *session, const Note *note)
{
    return server_ready(session) && note->caller_ != nullptr && note->waiting_ &&
           !note->dismissed_ && !note->presented_ && purple_prefs_get_bool(pref_notify_calls) &&
           !is_looked_at(caller_conversation(note->caller_));
}

// The caller's name as a notification shows it, on one line and bounded as
// every shown name is: the identity, else the chat address without its
// resource.
std::string name_text(const Caller *caller)
{
    if (const char *identity = caller_name_to_show(caller))
        return identity;
    const char *address = purple_conversation_get_name(caller_conversation(caller));
    std::string bare = address != nullptr ? address : "";
    const size_t slash = bare.find('/');
    if (slash != std::string::npos)
        bare.erase(slash);
    return name_to_show(bare.c_str());
}

// The caller's latest line as its one-line preview, cut between clusters to
// line_limit characters; empty for none yet.
std::string line_preview(const char *line)
{
    return line != nullptr ? line_to_show(line, line_limit) : std::string();
}

// A text for the body: escaped where the server reads markup.
std::string body_text(const Session *session, const std::string &text)
{
    if (!session->markup_)
        return text;
    char *escaped = g_markup_escape_text(text.c_str(), -1);
    std::string owned = escaped;
    g_free(escaped);
    return owned;
}

// Since when the call waits, as Pidgin writes a message's time: a time of
// day that stays true however long the call waits, so nothing needs to be
// sent again as the wait goes on.
std::string since_text(const Note *note)
{
    struct tm local;
    localtime_r(&note->since_clock_, &local);
    return purple_time_format(&local);
}

std::string printed(const char *format, const char *text)
{
    char *composed = g_strdup_printf(format, text);
    std::string owned = composed;
    g_free(composed);
    return owned;
}

// The notification of one waiting call: its name (after the time waited,
// in whole minutes, once urgent), its latest line and since when it waits.
Content content_of_one(const Session *session, const Note *note)
{
    Content content;
    content.serials.push_back(note->serial_);
    content.urgent = note->urgent_;
    content.summary = name_text(note->caller_);
    if (note->urgent_) {
        const guint minutes = static_cast<guint>(waited(session, note) / 60);
        char prefix[64];
        if (minutes > 0)
            g_snprintf(prefix, sizeof prefix, _(text_urgent_minutes), minutes);
        else
            g_strlcpy(prefix, _(text_urgent_under_a_minute), sizeof prefix);
        content.summary = prefix + content.summary;
    }
    const std::string line = line_preview(caller_latest_line(note->caller_));
    if (!line.empty())
        content.body = body_text(session, line) + "\n";
    content.body += body_text(session, printed(_(text_waiting_since), since_text(note).c_str()));
    if (session->actions_)
        content.actions = {action_default, _(text_answer)};
    return content;
}

// The notification of several waiting calls: how many, one line each
// (longest waiting first), the default action for the first and one action
// each for the next few.
Content content_of_many(const Session *session, const std::vector<const Note *> &notes)
{
    Content content;
    content.summary = callers_waiting(static_cast<guint>(notes.size()));
    for (size_t i = 0; i < notes.size(); ++i) {
        const Note *note = notes[i];
        content.serials.push_back(note->serial_);
        content.urgent |= note->urgent_;
        const std::string name = name_text(note->caller_);
        if (session->actions_ && i < answer_limit) {
            content.actions.push_back(i == 0
                                          ? std::string(action_default)
                                          : action_answer_prefix + std::to_string(note->serial_));
            content.actions.push_back(printed(_(text_answer_name), name.c_str()));
        }
        if (i >= listed_limit)
            continue;
        const std::string line = line_preview(caller_latest_line(note->caller_));
        const std::string since = since_text(note);
        char *composed =
            line.empty()
                ? g_strdup_printf(_(text_call_line_silent), name.c_str(), since.c_str())
                : g_strdup_printf(_(text_call_line), name.c_str(), since.c_str(), line.c_str());
        if (!content.body.empty())
            content.body += "\n";
        content.body += body_text(session, composed);
        g_free(composed);
    }
    if (notes.size() > listed_limit)
        content.body +=
            "\n" +
            body_text(session, more_waiting(static_cast<guint>(notes.size() - listed_limit)));
    return content;
}

} // namespace

// ---- Calls and their notes ------------------------------------------------------

bool any_waiting(const Session *session)
{
    for (GList *node = session->notes_; node != nullptr; node = node->next)
        if (static_cast<Note *>(node->data)->waiting_)
            return true;
    return false;
}

Note *find_note(const Session *session, const Caller *caller)
{
    for (GList *node = session->notes_; node != nullptr; node = node->next)
        if (static_cast<Note *>(node->data)->caller_ == caller)
            return static_cast<Note *>(node->data);
    return nullptr;
}

Note *note_of(Session *session, Caller *caller)
{
    if (Note *note = find_note(session, caller))
        return note;
    auto *note = new Note{};
    note->caller_ = caller;
    note->serial_ = session->next_serial_++;
    session->notes_ = g_list_append(session->notes_, note);
    return note;
}

bool look_at(Session *session, Note *note)
{
    const bool waiting = !is_answered(note->caller_);
    const bool began = waiting && !note->waiting_;
    if (began) {
        note->since_ = session->seconds_;
        note->since_clock_ = std::time(nullptr);
        note->urgent_ = false;
        note->presented_ = false;
        for (GList *node = session->notes_; node != nullptr; node = node->next)
            static_cast<Note *>(node->data)->dismissed_ = false;
    }
    note->waiting_ = waiting;
    return began;
}

Note *note_with_serial(const Session *session, guint serial)
{
    for (GList *node = session->notes_; node != nullptr; node = node->next)
        if (static_cast<Note *>(node->data)->serial_ == serial)
            return static_cast<Note *>(node->data);
    return nullptr;
}

Note *note_of_action(const Session *session, const char *action)
{
    const std::vector<guint> &serials = session->shown_.serials;
    if (serials.empty())
        return nullptr;
    if (g_strcmp0(action, action_default) == 0)
        return note_with_serial(session, serials.front());
    if (!g_str_has_prefix(action, action_answer_prefix))
        return nullptr;
    const char *digits = action + std::strlen(action_answer_prefix);
    char *end = nullptr;
    const guint64 serial = g_ascii_strtoull(digits, &end, 10);
    if (end == digits || *end != '\0' ||
        std::find(serials.begin(), serials.end(), serial) == serials.end())
        return nullptr;
    return note_with_serial(session, static_cast<guint>(serial));
}

// ---- The calls the notification shows ----------------------------------------

guint64 waited(const Session *session, const Note *note)
{
    return static_cast<guint64>(MAX(session->seconds_ - note->since_, 0));
}

std::vector<const Note *> wanted_notes(const Session *session)
{
    std::vector<const Note *> notes;
    for (GList *node = session->notes_; node != nullptr; node = node->next)
        if (wanted(session, static_cast<Note *>(node->data)))
            notes.push_back(static_cast<Note *>(node->data));
    std::stable_sort(notes.begin(), notes.end(),
                     [](const Note *a, const Note *b) { return a->since_ < b->since_; });
    return notes;
}

Content content_of(const Session *session, const std::vector<const Note *> &notes)
{
    return notes.size() == 1 ? content_of_one(session, notes[0]) : content_of_many(session, notes);
}

} // namespace notify_internal
