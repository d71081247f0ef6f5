// SPDX-License-Identifier: GPL-2.0-or-later
#include "notify/notify.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <conversation.h>
#include <debug.h>
#include <eventloop.h>
#include <util.h>

#include "calls/calls.h"
#include "service/service.h"
#include "settings/settings.h"
#include "text/text.h"

extern "C" {
#include <gtkconv.h>
#include <gtkconvwin.h>
}

#include "i18n/i18n.h"

namespace {

// ---- What the agent reads ------------------------------------------------------
// Every text a notification shows, in one place.
constexpr char text_app_name[] = "Pidgin"; // a name: not translated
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

// ---- The notification interface -------------------------------------------------
constexpr char bus_name[] = "org.freedesktop.Notifications";
constexpr char object_path[] = "/org/freedesktop/Notifications";
constexpr char interface_name[] = "org.freedesktop.Notifications";
constexpr char app_icon[] = "pidgin";
// A click on the notification; the one action of a notification for one
// call. Servers that draw actions as buttons (Xfce's) draw this one too, so
// no second action answers the same call.
constexpr char action_default[] = "default";
// In the list of several calls, the others' actions: the prefix, then the
// call's serial.
constexpr char action_answer_prefix[] = "answer-";
constexpr guint32 closed_dismissed = 2; // NotificationClosed's reason: by the user
constexpr guchar urgency_normal = 1, urgency_critical = 2;
constexpr gint32 never_expires = 0; // Notify's expire_timeout
// A longer latest line is cut at a character boundary.
constexpr glong line_limit = 80;
// The list of several calls names this many; the rest are counted.
constexpr size_t listed_limit = 5;
// Actions for this many calls at most, the default one included.
constexpr size_t answer_limit = 3;
// A desktop whose server failed to start is asked again at most this often.
constexpr guint start_pause_seconds = 60;
// How long after its action a server's close of the notification is taken
// for the close that follows the action, in seconds.
constexpr gint64 opening_close_seconds = 2;

// One call as notify sees it.
struct Note {
    Caller *caller_ = nullptr;
    guint serial_ = 0;     // names the call in actions
    bool waiting_ = false; // the call waited when last looked at
    // The agent dismissed the notification that showed it: held back until
    // it turns urgent or another call begins to wait.
    bool dismissed_ = false;
    bool urgent_ = false;
    // Presented from its notification: held back until the next ring tick,
    // by when the agent has answered it or looked elsewhere.
    bool presented_ = false;
    gint64 since_ = 0;       // when the call began waiting, on the stopwatch
    time_t since_clock_ = 0; // the same, on the wall clock, for the agent to read
};

// What one Notify says.
struct Content {
    std::string summary, body;
    std::vector<std::string> actions; // pairs: key, label
    bool urgent = false;
    std::vector<guint> serials; // the calls it shows, longest waiting first
    bool operator==(const Content &other) const
    {
        return summary == other.summary && body == other.body && actions == other.actions &&
               urgent == other.urgent && serials == other.serials;
    }
};

// One load's watch of the bus, and the one notification that shows every
// waiting call. Replies and signals still on their way after unload hold a
// reference and find it stopped.
struct Session {
    int refs_ = 1;
    bool running_ = true;
    guint watch_ = 0;
    GDBusConnection *bus_ = nullptr; // while the server's name has an owner
    guint server_ = 0;               // counts the owners seen: an id is only the owner's
    guint action_signal_ = 0, closed_signal_ = 0;
    bool capabilities_known_ = false, actions_ = false, markup_ = false;
    bool told_unavailable_ = false;
    // The bus while no one owns the name, where a server may be started on
    // demand (D-Bus activation): asked when a call begins to wait, at most
    // once a start_pause_seconds.
    GDBusConnection *idle_bus_ = nullptr;
    guint start_pause_ = 0;  // the pause after asking; 0: none
    GList *notes_ = nullptr; // Note *, one for each call, in the order placed; owned
    guint next_serial_ = 1;
    guint stopwatch_ = 0; // the second timer, while a call waits
    gint64 seconds_ = 0;  // seconds counted by the stopwatch
    // The notification: its id (0 while none shows), the owner it belongs to,
    // what it says, the one Notify on its way and whether it must go again.
    guint32 id_ = 0;
    guint id_server_ = 0;
    Content shown_;
    bool sending_ = false, resend_ = false;
    // The server refused the last Notify: tried again at the next ring tick
    // or server, not at every second.
    bool failed_ = false;
    // The id whose action the agent invoked, and when on the stopwatch: the
    // close that follows at once is no dismissal; a later one is.
    guint32 opened_id_ = 0;
    gint64 opened_at_ = 0;
};

Session *g_session = nullptr; // the running session; null while unloaded

// A session lives while anything holds it: the module, or a call to the bus
// still on its way.
Session *ref(Session *session)
{
    ++session->refs_;
    return session;
}

void unref(Session *session)
{
    if (--session->refs_ == 0)
        delete session;
}

// ---- Calls to the server ------------------------------------------------------

// Withdraws a notification. Nothing comes back that notify needs, but the
// connection is kept until the answer: the last reference to it going (at
// unload) would drop the call before it was written.
void close_notification(GDBusConnection *bus, guint32 id)
{
    if (bus == nullptr || id == 0)
        return;
    g_dbus_connection_call(
        bus, bus_name, object_path, interface_name, "CloseNotification", g_variant_new("(u)", id),
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer) {
            GVariant *reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply != nullptr)
                g_variant_unref(reply);
            g_object_unref(source);
        },
        g_object_ref(bus));
}

// The window the conversation's tab is in; null while it has none or Pidgin
// keeps it hidden.
PidginWindow *window_of(PurpleConversation *conv)
{
    auto *gtkconv = static_cast<PidginConversation *>(conv->ui_data);
    if (gtkconv == nullptr || pidgin_conv_is_hidden(gtkconv))
        return nullptr;
    PidginWindow *win = pidgin_conv_get_window(gtkconv);
    return win != nullptr && win->window != nullptr ? win : nullptr;
}

// TRUE while the agent looks at the call: its own tab is the one its window
// shows, and that window has the focus. A tab behind another is not seen.
bool is_looked_at(PurpleConversation *conv)
{
    PidginWindow *win = window_of(conv);
    if (win == nullptr || !gtk_window_has_toplevel_focus(GTK_WINDOW(win->window)))
        return false;
    auto *gtkconv = static_cast<PidginConversation *>(conv->ui_data);
    if (win->notebook == nullptr || gtkconv->tab_cont == nullptr)
        return true; // a window of one conversation
    GtkNotebook *notebook = GTK_NOTEBOOK(win->notebook);
    return gtk_notebook_get_current_page(notebook) ==
           gtk_notebook_page_num(notebook, gtkconv->tab_cont);
}

bool server_ready(const Session *session)
{
    return session->running_ && session->bus_ != nullptr && session->capabilities_known_;
}

// TRUE when the call belongs in the notification now.
bool wanted(const Session *session, const Note *note)
{
    return server_ready(session) && note->caller_ != nullptr && note->waiting_ &&
           !note->dismissed_ && !note->presented_ && purple_prefs_get_bool(pref_notify_calls) &&
           !is_looked_at(caller_conversation(note->caller_));
}

guint64 waited(const Session *session, const Note *note)
{
    return static_cast<guint64>(MAX(session->seconds_ - note->since_, 0));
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

// The calls the notification shows now, longest waiting first.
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

GVariant *notify_arguments(const Session *session, const Content &content)
{
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto &each : content.actions)
        g_variant_builder_add(&actions, "s", each.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("pidgin"));
    g_variant_builder_add(&hints, "{sv}", "urgency",
                          g_variant_new_byte(content.urgent ? urgency_critical : urgency_normal));
    const guint32 replaces = session->id_server_ == session->server_ ? session->id_ : 0;
    // It stays until the calls stop waiting: a reminder that expired would
    // leave them waiting unseen.
    return g_variant_new("(susssasa{sv}i)", text_app_name, replaces, app_icon,
                         content.summary.c_str(), content.body.c_str(), &actions, &hints,
                         never_expires);
}

// A Notify on its way: the connection to withdraw it on, and its owner.
struct Sent {
    Session *session_;
    GDBusConnection *bus_;
    guint server_;
};

void show(Session *session);

void notified_cb(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *sent = static_cast<Sent *>(data);
    Session *session = sent->session_;
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    guint32 id = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
    } else {
        purple_debug_misc("vellomar", "notification not shown: %s\n", error->message);
        g_error_free(error);
    }
    session->sending_ = false;
    if (!session->running_) {
        close_notification(sent->bus_, id); // notify stopped: nothing of it stays
    } else if (sent->server_ != session->server_ || session->bus_ == nullptr) {
        // Its server went meanwhile, and with it what it showed.
    } else if (id != 0) {
        session->id_ = id;
        session->id_server_ = sent->server_;
        if (session->resend_)
            show(session); // changed meanwhile
    } else {
        session->shown_ = Content{};
        session->resend_ = false;
        session->failed_ = true;
    }
    g_object_unref(sent->bus_);
    unref(session);
    g_free(sent);
}

// Takes the notification away; one still on its way goes when its id comes.
void withdraw(Session *session)
{
    session->resend_ = false;
    session->shown_ = Content{};
    if (session->id_ != 0 && session->id_server_ == session->server_)
        close_notification(session->bus_, session->id_);
    session->id_ = 0;
}

// The notification as the waiting calls want it now: shown, updated in
// place, or withdrawn. Only a change of what it says goes to the server,
// one Notify on its way at a time.
void show(Session *session)
{
    const std::vector<const Note *> notes = wanted_notes(session);
    if (notes.empty()) {
        const bool sending = session->sending_;
        withdraw(session);
        session->resend_ = sending; // what the Notify on its way brings goes too
        return;
    }
    Content content =
        notes.size() == 1 ? content_of_one(session, notes[0]) : content_of_many(session, notes);
    if (session->sending_) {
        session->resend_ = true;
        return;
    }
    session->resend_ = false;
    if (session->failed_)
        return;
    if (session->id_ != 0 && content == session->shown_)
        return;
    session->shown_ = std::move(content);
    session->sending_ = true;
    Sent *sent = g_new0(Sent, 1);
    sent->session_ = ref(session);
    sent->bus_ = G_DBUS_CONNECTION(g_object_ref(session->bus_));
    sent->server_ = session->server_;
    g_dbus_connection_call(session->bus_, bus_name, object_path, interface_name, "Notify",
                           notify_arguments(session, session->shown_), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, notified_cb, sent);
}

// ---- The stopwatch -----------------------------------------------------------
// Counts the seconds calls wait, on the host's timer; a
// call turns urgent by it and its urgent summary counts minutes by it. Each
// second the notification is also brought up to date with where the agent
// looks, which costs the bus nothing while nothing it says changes.

void refresh(Session *session);
void start_server_if_needed(Session *session);

bool any_waiting(const Session *session)
{
    for (GList *node = session->notes_; node != nullptr; node = node->next)
        if (static_cast<Note *>(node->data)->waiting_)
            return true;
    return false;
}

gboolean stopwatch_cb(gpointer)
{
    Session *session = g_session;
    if (session == nullptr)
        return FALSE;
    ++session->seconds_;
    const int urgent_after = purple_prefs_get_int(pref_urgent_after);
    for (GList *node = session->notes_; node != nullptr; node = node->next) {
        auto *note = static_cast<Note *>(node->data);
        if (urgent_after <= 0 || !note->waiting_ || note->urgent_ ||
            waited(session, note) < static_cast<guint64>(urgent_after))
            continue;
        // Urgent: critical, and back once where the agent dismissed it.
        note->urgent_ = true;
        note->dismissed_ = false;
    }
    show(session);
    return TRUE;
}

// Runs while a call waits on a desktop with a session bus, with or without
// a notification server: one that starts late or restarts finds the wait
// as long as it is. Without a bus nothing can ever show it.
void update_stopwatch(Session *session)
{
    const bool needed = session->running_ &&
                        (session->bus_ != nullptr || session->idle_bus_ != nullptr) &&
                        any_waiting(session);
    if (needed && session->stopwatch_ == 0) {
        session->stopwatch_ = purple_timeout_add(1000, stopwatch_cb, nullptr);
    } else if (!needed && session->stopwatch_ != 0) {
        purple_timeout_remove(session->stopwatch_);
        session->stopwatch_ = 0;
    }
}

// ---- Calls and their notes ------------------------------------------------------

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

// Looks at the call again: whether it waits, and since when. A call that
// begins to wait brings back every call the agent dismissed: there is news.
// TRUE when it began to wait.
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

// Every call looked at again, and the notification as they want it.
void refresh(Session *session)
{
    bool began = false;
    for (GList *node = session->notes_; node != nullptr; node = node->next)
        began |= look_at(session, static_cast<Note *>(node->data));
    update_stopwatch(session);
    show(session);
    if (began)
        start_server_if_needed(session);
}

void foreach_call_cb(gpointer data, gpointer session)
{
    note_of(static_cast<Session *>(session), static_cast<Caller *>(data));
}

// ---- What call tracking tells -------------------------------------------------

void waiting_changed() { refresh(g_session); }

// Each ring: a call presented from its notification and still waiting is
// back unless the agent looks at it.
void ring_tick()
{
    Session *session = g_session;
    for (GList *node = session->notes_; node != nullptr; node = node->next)
        static_cast<Note *>(node->data)->presented_ = false;
    session->failed_ = false;
    refresh(session);
}

void call_rings(Caller *caller)
{
    Session *session = g_session;
    Note *note = note_of(session, caller);
    const bool began = look_at(session, note);
    note->dismissed_ = false; // ringing anew is news of this call
    update_stopwatch(session);
    show(session);
    if (began)
        start_server_if_needed(session);
}

void call_changed(Caller *) { show(g_session); }

void call_ending(Caller *caller)
{
    Session *session = g_session;
    Note *note = find_note(session, caller);
    if (note == nullptr)
        return;
    session->notes_ = g_list_remove(session->notes_, note);
    delete note;
    update_stopwatch(session);
    show(session);
}

const CallObserver g_observer = {
    waiting_changed, ring_tick, call_rings, call_changed, call_ending,
};

// ---- Answering from the notification --------------------------------------------

// The agent clicked the call's notification: its conversation to the front,
// shown if hidden, its tab switched to, the keyboard focus in its entry. The
// click happened in the notification server, so Pidgin's last user time is
// older than the focus the agent left: the window is presented with the X
// server's time, which the window manager does not refuse.
void present_call(Caller *caller)
{
    PurpleConversation *conv = caller_conversation(caller);
    purple_conversation_present(conv); // Pidgin shows a hidden conversation
    PidginWindow *win = window_of(conv);
    if (win == nullptr)
        return;
    auto *gtkconv = static_cast<PidginConversation *>(conv->ui_data);
    if (win->notebook != nullptr) {
        const gint page = gtk_notebook_page_num(GTK_NOTEBOOK(win->notebook), gtkconv->tab_cont);
        if (page >= 0)
            gtk_notebook_set_current_page(GTK_NOTEBOOK(win->notebook), page);
    }
    gtk_widget_realize(win->window);
    const guint32 now = gdk_x11_get_server_time(gtk_widget_get_window(win->window));
    gtk_window_present_with_time(GTK_WINDOW(win->window), now);
    if (gtkconv->entry != nullptr)
        gtk_widget_grab_focus(gtkconv->entry);
}

bool is_shown_id(const Session *session, guint32 id)
{
    return id != 0 && session->id_ == id && session->id_server_ == session->server_;
}

Note *note_with_serial(const Session *session, guint serial)
{
    for (GList *node = session->notes_; node != nullptr; node = node->next)
        if (static_cast<Note *>(node->data)->serial_ == serial)
            return static_cast<Note *>(node->data);
    return nullptr;
}

// The call an action of the notification answers; null for none it shows.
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

void action_invoked_cb(GDBusConnection *, const char *, const char *, const char *, const char *,
                       GVariant *parameters, gpointer data)
{
    auto *session = static_cast<Session *>(data);
    if (!session->running_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
        return;
    guint32 id = 0;
    const char *action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (!is_shown_id(session, id))
        return;
    Note *note = note_of_action(session, action);
    if (note == nullptr || note->caller_ == nullptr)
        return;
    // The servers that close a notification once its action ran say the
    // agent dismissed it: that close is the opening, not a dismissal.
    session->opened_id_ = id;
    session->opened_at_ = session->seconds_;
    note->presented_ = true;
    present_call(note->caller_);
    show(session); // the others stay in view
}

// A close the agent's opening of a call explains: after the notification's
// own action, or while a call it shows is in front of the agent.
bool closed_by_opening(const Session *session, guint32 id)
{
    if (id == session->opened_id_ &&
        session->seconds_ - session->opened_at_ <= opening_close_seconds)
        return true;
    for (guint serial : session->shown_.serials) {
        const Note *note = note_with_serial(session, serial);
        if (note != nullptr && note->caller_ != nullptr &&
            (note->presented_ || is_looked_at(caller_conversation(note->caller_))))
            return true;
    }
    return false;
}

void notification_closed_cb(GDBusConnection *, const char *, const char *, const char *,
                            const char *, GVariant *parameters, gpointer data)
{
    auto *session = static_cast<Session *>(data);
    if (!session->running_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
        return;
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    if (!is_shown_id(session, id))
        return;
    // The agent's own dismissal holds for every call it showed; any other
    // close (expired, the server's own, an opening) shows again at once
    // what still wants showing.
    if (reason == closed_dismissed && !closed_by_opening(session, id)) {
        for (guint serial : session->shown_.serials)
            if (Note *note = note_with_serial(session, serial))
                note->dismissed_ = true;
    }
    session->id_ = 0;
    session->shown_ = Content{};
    show(session);
}

// ---- The server on the bus -------------------------------------------------------

void tell_unavailable(Session *session, const char *why)
{
    if (session->told_unavailable_)
        return;
    session->told_unavailable_ = true;
    purple_debug_info("vellomar", "desktop notifications unavailable: %s\n", why);
}

struct Asked {
    Session *session_;
    guint server_;
};

void capabilities_cb(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *asked = static_cast<Asked *>(data);
    Session *session = asked->session_;
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (session->running_ && asked->server_ == session->server_ && session->bus_ != nullptr) {
        session->actions_ = session->markup_ = false;
        if (reply != nullptr) {
            GVariantIter *capabilities = nullptr;
            const char *capability = nullptr;
            g_variant_get(reply, "(as)", &capabilities);
            while (g_variant_iter_loop(capabilities, "&s", &capability)) {
                session->actions_ |= g_strcmp0(capability, "actions") == 0;
                session->markup_ |= g_strcmp0(capability, "body-markup") == 0;
            }
            g_variant_iter_free(capabilities);
        } else {
            // A server that cannot say still shows plain notifications.
            purple_debug_warning("vellomar", "notification server capabilities: %s\n",
                                 error->message);
        }
        session->capabilities_known_ = true;
        refresh(session);
    }
    if (reply != nullptr)
        g_variant_unref(reply);
    if (error != nullptr)
        g_error_free(error);
    unref(session);
    g_free(asked);
}

void forget_server(Session *session)
{
    if (session->bus_ == nullptr)
        return;
    g_dbus_connection_signal_unsubscribe(session->bus_, session->action_signal_);
    g_dbus_connection_signal_unsubscribe(session->bus_, session->closed_signal_);
    session->action_signal_ = session->closed_signal_ = 0;
    g_object_unref(session->bus_);
    session->bus_ = nullptr;
    session->capabilities_known_ = false;
    session->id_ = 0; // gone with the server
    session->shown_ = Content{};
    session->resend_ = session->failed_ = false;
    session->opened_id_ = 0;
}

guint subscribe(Session *session, GDBusConnection *bus, const char *owner, const char *member,
                GDBusSignalCallback callback)
{
    return g_dbus_connection_signal_subscribe(
        bus, owner, interface_name, member, object_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        callback, ref(session), [](gpointer data) { unref(static_cast<Session *>(data)); });
}

void forget_idle_bus(Session *session)
{
    if (session->idle_bus_ != nullptr)
        g_object_unref(session->idle_bus_);
    session->idle_bus_ = nullptr;
}

void end_start_pause(Session *session)
{
    if (session->start_pause_ != 0)
        purple_timeout_remove(session->start_pause_);
    session->start_pause_ = 0;
}

// GLib's shared session-bus connection, which the watch uses, ends the whole
// process when the bus goes away, unless told not to: the bus restarting is
// no reason for Pidgin to quit. Nothing else in Pidgin uses this connection.
void keep_pidgin_when_the_bus_goes(GDBusConnection *bus)
{
    if (bus != nullptr)
        g_dbus_connection_set_exit_on_close(bus, FALSE);
}

void name_appeared_cb(GDBusConnection *bus, const char *, const char *owner, gpointer data)
{
    keep_pidgin_when_the_bus_goes(bus);
    auto *session = static_cast<Session *>(data);
    if (!session->running_)
        return;
    forget_server(session);
    forget_idle_bus(session);
    purple_debug_info("vellomar", "desktop notifications by %s\n", owner);
    session->told_unavailable_ = false;
    session->bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    ++session->server_;
    session->action_signal_ = subscribe(session, bus, owner, "ActionInvoked", action_invoked_cb);
    session->closed_signal_ =
        subscribe(session, bus, owner, "NotificationClosed", notification_closed_cb);
    Asked *asked = g_new0(Asked, 1);
    asked->session_ = ref(session);
    asked->server_ = session->server_;
    g_dbus_connection_call(bus, bus_name, object_path, interface_name, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           capabilities_cb, asked);
}

void name_vanished_cb(GDBusConnection *bus, const char *, gpointer data)
{
    keep_pidgin_when_the_bus_goes(bus);
    auto *session = static_cast<Session *>(data);
    if (!session->running_)
        return;
    forget_server(session);
    tell_unavailable(session, bus == nullptr ? "no session bus"
                                             : "no notification server on the session bus");
    forget_idle_bus(session);
    if (bus != nullptr)
        session->idle_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    update_stopwatch(session);
    // A server that came and went (one that quits when idle) is started
    // again at once for the calls that wait.
    end_start_pause(session);
    start_server_if_needed(session);
}

void started_cb(GObject *source, GAsyncResult *result, gpointer data)
{
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply); // the server's name appears to the watch
    } else {
        purple_debug_misc("vellomar", "no notification server to start: %s\n", error->message);
        g_error_free(error);
    }
    unref(static_cast<Session *>(data));
}

gboolean start_pause_over_cb(gpointer)
{
    if (g_session != nullptr)
        g_session->start_pause_ = 0;
    return FALSE;
}

// Where the desktop starts its notification server on demand, as it does
// for any program that notifies, a call that begins to wait asks for it;
// the watch sees it appear. A start that failed (the server could not run
// just then) is asked again by a later call, at most once a minute.
void start_server_if_needed(Session *session)
{
    if (!session->running_ || session->bus_ != nullptr || session->idle_bus_ == nullptr ||
        session->start_pause_ != 0 || !purple_prefs_get_bool(pref_notify_calls) ||
        !any_waiting(session))
        return;
    session->start_pause_ =
        purple_timeout_add_seconds(start_pause_seconds, start_pause_over_cb, nullptr);
    g_dbus_connection_call(session->idle_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "StartServiceByName",
                           g_variant_new("(su)", bus_name, 0u), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, started_cb, ref(session));
}

} // namespace

void notify_start(void)
{
    if (g_session != nullptr)
        return;
    g_session = new Session{};
    foreach_caller(foreach_call_cb, g_session);
    for (GList *node = g_session->notes_; node != nullptr; node = node->next)
        look_at(g_session, static_cast<Note *>(node->data));
    update_stopwatch(g_session);
    add_call_observer(&g_observer);
    g_session->watch_ =
        g_bus_watch_name(G_BUS_TYPE_SESSION, bus_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         name_appeared_cb, name_vanished_cb, ref(g_session),
                         [](gpointer data) { unref(static_cast<Session *>(data)); });
}

void notify_stop(void)
{
    Session *session = g_session;
    if (session == nullptr)
        return;
    remove_call_observer(&g_observer);
    g_session = nullptr;
    withdraw(session);
    session->running_ = false; // replies on their way withdraw what they bring
    g_list_free_full(session->notes_, [](gpointer note) { delete static_cast<Note *>(note); });
    session->notes_ = nullptr;
    forget_server(session);
    forget_idle_bus(session);
    end_start_pause(session);
    g_bus_unwatch_name(session->watch_);
    if (session->stopwatch_ != 0)
        purple_timeout_remove(session->stopwatch_);
    session->stopwatch_ = 0;
    unref(session);
}

void notify_pref_changed_cb(const char *, PurplePrefType, gconstpointer, gpointer)
{
    if (g_session != nullptr)
        refresh(g_session);
}

void notify_signed_on(PurpleConnection *gc)
{
    g_return_if_fail(gc != nullptr);
    Session *session = g_session;
    if (session == nullptr)
        return;
    PurpleAccount *account = purple_connection_get_account(gc);
    for (GList *node = session->notes_; node != nullptr; node = node->next) {
        auto *note = static_cast<Note *>(node->data);
        if (note->caller_ != nullptr &&
            purple_conversation_get_account(caller_conversation(note->caller_)) == account)
            note->dismissed_ = false;
    }
    refresh(session);
}
