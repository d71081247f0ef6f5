// SPDX-License-Identifier: GPL-2.0-or-later
#include "notify/notify.h"

#include <string>

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <conversation.h>
#include <debug.h>
#include <eventloop.h>

#include "calls/calls.h"
#include "service/service.h"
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
// TRANSLATORS: in a waiting call's desktop notification, how long the caller
// has waited: %s is minutes and seconds, "1:05".
constexpr char text_waiting[] = N_("waiting %s");
// In front of an urgent call's summary: the time waited, in whole minutes,
// or in seconds before the first minute.
// TRANSLATORS: in front of the caller's name in the title of a notification
// of a call that has waited long; %u is whole minutes.
constexpr char text_urgent_minutes[] = N_("Waiting %u min: ");
// TRANSLATORS: as "Waiting %u min: ", before the first minute; %u is seconds.
constexpr char text_urgent_seconds[] = N_("Waiting %u s: ");

// ---- The notification interface -------------------------------------------------
constexpr char bus_name[] = "org.freedesktop.Notifications";
constexpr char object_path[] = "/org/freedesktop/Notifications";
constexpr char interface_name[] = "org.freedesktop.Notifications";
constexpr char app_icon[] = "pidgin";
constexpr char action_default[] = "default"; // a click on the notification
constexpr char action_answer[] = "answer";
constexpr guint32 closed_dismissed = 2; // NotificationClosed's reason: by the user
constexpr guchar urgency_normal = 1, urgency_critical = 2;
// A longer latest line is cut at a character boundary.
constexpr glong line_limit = 80;

struct Note;

// One load's watch of the bus. Replies and signals still on their way after
// unload hold a reference and find it stopped.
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
    // demand (D-Bus activation): asked once, when a call first waits.
    GDBusConnection *idle_bus_ = nullptr;
    bool start_asked_ = false;
    GList *notes_ = nullptr; // Note *, one for each call; the session holds a reference
    guint stopwatch_ = 0;    // the second timer (see update_stopwatch)
    gint64 seconds_ = 0;     // seconds counted by the stopwatch
};

// One call's notification.
struct Note {
    int refs_ = 1;
    Caller *caller_ = nullptr; // null once the call ended
    guint32 id_ = 0;           // the server's id for what shows; 0: nothing shows
    guint server_ = 0;         // the owner the id belongs to
    bool sending_ = false;     // a Notify is on its way
    bool resend_ = false;      // changed meanwhile: sent again once its id is known
    bool waiting_ = false;     // the call waited when last looked at
    bool dismissed_ = false;
    bool expired_ = false; // the server let it expire: back at the next tick
    bool urgent_ = false;
    // When the call began waiting: on the stopwatch, and on the system's
    // monotonic clock for the time it waited while the stopwatch stood (no
    // server yet): the stopwatch takes that over when it starts.
    gint64 since_ = 0;
    gint64 since_clock_ = 0;
    bool timed_ = false; // since_ counts on the stopwatch
};

Session *g_session = nullptr; // the running session; null while unloaded

// A session and a note each live while anything holds them: the module, or
// a call to the bus still on its way.
template <typename Counted>
Counted *ref(Counted *counted)
{
    ++counted->refs_;
    return counted;
}

template <typename Counted>
void unref(Counted *counted)
{
    if (--counted->refs_ == 0)
        delete counted;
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

// The window the conversation's tab shows in; null while it has none or
// Pidgin keeps it hidden.
PidginWindow *shown_window(PurpleConversation *conv)
{
    auto *gtkconv = static_cast<PidginConversation *>(conv->ui_data);
    if (gtkconv == nullptr || pidgin_conv_is_hidden(gtkconv))
        return nullptr;
    PidginWindow *win = pidgin_conv_get_window(gtkconv);
    return win != nullptr && win->window != nullptr ? win : nullptr;
}

bool window_has_focus(PurpleConversation *conv)
{
    PidginWindow *win = shown_window(conv);
    return win != nullptr && gtk_window_has_toplevel_focus(GTK_WINDOW(win->window));
}

bool server_ready(const Session *session)
{
    return session->running_ && session->bus_ != nullptr && session->capabilities_known_;
}

// TRUE when the call's notification should show now.
bool wanted(const Session *session, const Note *note)
{
    return server_ready(session) && note->caller_ != nullptr && note->waiting_ &&
           !note->dismissed_ && purple_prefs_get_bool(pref_notify_calls) &&
           !window_has_focus(caller_conversation(note->caller_));
}

guint64 waited(const Session *session, const Note *note)
{
    return static_cast<guint64>(MAX(session->seconds_ - note->since_, 0));
}

// "1:05", or "1:02:05" past an hour.
std::string format_wait(guint64 seconds)
{
    char text[32];
    if (seconds >= 3600)
        g_snprintf(text, sizeof text, "%u:%02u:%02u", static_cast<guint>(seconds / 3600),
                   static_cast<guint>(seconds / 60 % 60), static_cast<guint>(seconds % 60));
    else
        g_snprintf(text, sizeof text, "%u:%02u", static_cast<guint>(seconds / 60),
                   static_cast<guint>(seconds % 60));
    return text;
}

// The caller's name on one line: the identity, else the chat address
// without its resource.
std::string summary_of(const Session *session, const Note *note)
{
    const char *identity = caller_name_to_show(note->caller_);
    std::string name;
    if (identity != nullptr) {
        name = identity;
    } else {
        const char *address = purple_conversation_get_name(caller_conversation(note->caller_));
        name = address != nullptr ? address : "";
        const size_t slash = name.find('/');
        if (slash != std::string::npos)
            name.erase(slash);
    }
    for (char &c : name)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    if (!note->urgent_)
        return name;
    char prefix[64];
    const guint64 seconds = waited(session, note);
    if (seconds >= 60)
        g_snprintf(prefix, sizeof prefix, _(text_urgent_minutes), static_cast<guint>(seconds / 60));
    else
        g_snprintf(prefix, sizeof prefix, _(text_urgent_seconds), static_cast<guint>(seconds));
    return prefix + name;
}

// The latest line on one line, cut between clusters to line_limit
// characters, escaped where the server reads markup; then the time waited.
std::string body_of(const Session *session, const Note *note)
{
    std::string body;
    if (const char *line = caller_latest_line(note->caller_)) {
        std::string flat = line_to_show(line, line_limit);
        if (session->markup_) {
            char *escaped = g_markup_escape_text(flat.c_str(), -1);
            flat = escaped;
            g_free(escaped);
        }
        body = flat + "\n";
    }
    char waiting[64];
    g_snprintf(waiting, sizeof waiting, _(text_waiting),
               format_wait(waited(session, note)).c_str());
    return body + waiting;
}

GVariant *notify_arguments(const Session *session, const Note *note)
{
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (session->actions_) {
        g_variant_builder_add(&actions, "s", action_default);
        g_variant_builder_add(&actions, "s", _(text_answer));
        g_variant_builder_add(&actions, "s", action_answer);
        g_variant_builder_add(&actions, "s", _(text_answer));
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("pidgin"));
    g_variant_builder_add(&hints, "{sv}", "urgency",
                          g_variant_new_byte(note->urgent_ ? urgency_critical : urgency_normal));
    const guint32 replaces = note->server_ == session->server_ ? note->id_ : 0;
    return g_variant_new("(susssasa{sv}i)", text_app_name, replaces, app_icon,
                         summary_of(session, note).c_str(), body_of(session, note).c_str(),
                         &actions, &hints, -1);
}

// A Notify on its way: what it was for, and the connection to withdraw it on.
struct Sent {
    Session *session_;
    Note *note_;
    GDBusConnection *bus_;
    guint server_;
};

void send_note(Session *session, Note *note);

void notified_cb(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *sent = static_cast<Sent *>(data);
    Session *session = sent->session_;
    Note *note = sent->note_;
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
    note->sending_ = false;
    if (!session->running_) {
        close_notification(sent->bus_, id); // notify stopped: nothing of it stays
    } else if (sent->server_ != session->server_ || session->bus_ == nullptr) {
        // Its server went meanwhile, and with it what it showed.
    } else if (id != 0 && !wanted(session, note)) {
        close_notification(sent->bus_, id); // not wanted by the time it showed
        note->id_ = 0;
        note->resend_ = false;
    } else if (id != 0) {
        note->id_ = id;
        note->server_ = sent->server_;
        if (note->resend_)
            send_note(session, note);
    } else {
        note->resend_ = false; // tried again at the next tick
    }
    g_object_unref(sent->bus_);
    unref(note);
    unref(session);
    g_free(sent);
}

// Shows the note, or updates it in place: one Notify on its way at a time.
void send_note(Session *session, Note *note)
{
    if (note->sending_) {
        note->resend_ = true;
        return;
    }
    note->sending_ = true;
    note->resend_ = false;
    Sent *sent = g_new0(Sent, 1);
    sent->session_ = ref(session);
    sent->note_ = ref(note);
    sent->bus_ = G_DBUS_CONNECTION(g_object_ref(session->bus_));
    sent->server_ = session->server_;
    g_dbus_connection_call(session->bus_, bus_name, object_path, interface_name, "Notify",
                           notify_arguments(session, note), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, notified_cb, sent);
}

// Takes the notification away; one still on its way goes when its id comes.
void withdraw(Session *session, Note *note)
{
    note->resend_ = false;
    if (note->id_ != 0 && note->server_ == session->server_)
        close_notification(session->bus_, note->id_);
    note->id_ = 0;
}

bool shows(const Note *note) { return note->id_ != 0 || note->sending_; }

// ---- The stopwatch -----------------------------------------------------------
// Counts the seconds calls wait, on the host's timer, while a server is there,
// notifications are on and a call waits; a call's wait is told from it and
// turns urgent by it. Whatever a call waited while it stood is taken from the
// system's monotonic clock when it starts again.

void refresh(Session *session, bool update);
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
        // Urgent: critical, and back where the agent dismissed it.
        note->urgent_ = true;
        note->dismissed_ = note->expired_ = false;
        if (wanted(session, note))
            send_note(session, note);
    }
    return TRUE;
}

void update_stopwatch(Session *session)
{
    const bool needed = session->running_ && session->bus_ != nullptr &&
                        purple_prefs_get_bool(pref_notify_calls) && any_waiting(session);
    if (needed && session->stopwatch_ == 0) {
        session->stopwatch_ = purple_timeout_add(1000, stopwatch_cb, nullptr);
        // What the calls waited before, while it stood.
        const gint64 now = g_get_monotonic_time();
        for (GList *node = session->notes_; node != nullptr; node = node->next) {
            auto *note = static_cast<Note *>(node->data);
            if (note->waiting_ && !note->timed_)
                note->since_ = session->seconds_ - (now - note->since_clock_) / G_USEC_PER_SEC;
            note->timed_ = true;
        }
    } else if (!needed && session->stopwatch_ != 0) {
        purple_timeout_remove(session->stopwatch_);
        session->stopwatch_ = 0;
        for (GList *node = session->notes_; node != nullptr; node = node->next)
            static_cast<Note *>(node->data)->timed_ = false;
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
    session->notes_ = g_list_append(session->notes_, note);
    return note;
}

// Looks at the call again: whether it waits, and since when.
void look_at(Session *session, Note *note)
{
    const bool waiting = !is_answered(note->caller_);
    if (waiting && !note->waiting_) {
        note->since_ = session->seconds_;
        note->since_clock_ = g_get_monotonic_time();
        note->timed_ = session->stopwatch_ != 0;
        note->urgent_ = false;
        note->dismissed_ = false; // waiting anew
    }
    note->waiting_ = waiting;
}

// Every call's note as it should be: shown or withdrawn; with `update` also
// updated in place where it shows (a tick: the time waited moved on).
void refresh(Session *session, bool update)
{
    for (GList *node = session->notes_; node != nullptr; node = node->next) {
        auto *note = static_cast<Note *>(node->data);
        look_at(session, note);
        if (update)
            note->expired_ = false;
        if (!wanted(session, note))
            withdraw(session, note);
        else if (update || (!shows(note) && !note->expired_))
            send_note(session, note);
    }
    update_stopwatch(session);
    start_server_if_needed(session);
}

void foreach_call_cb(gpointer data, gpointer session)
{
    note_of(static_cast<Session *>(session), static_cast<Caller *>(data));
}

// ---- What call tracking tells -------------------------------------------------

void waiting_changed() { refresh(g_session, false); }

void ring_tick() { refresh(g_session, true); }

void call_rings(Caller *caller)
{
    Session *session = g_session;
    Note *note = note_of(session, caller);
    look_at(session, note);
    note->dismissed_ = note->expired_ = false;
    if (wanted(session, note))
        send_note(session, note);
    update_stopwatch(session);
    start_server_if_needed(session);
}

void call_changed(Caller *caller)
{
    Session *session = g_session;
    Note *note = find_note(session, caller);
    if (note != nullptr && shows(note) && wanted(session, note))
        send_note(session, note);
}

void call_ending(Caller *caller)
{
    Session *session = g_session;
    Note *note = find_note(session, caller);
    if (note == nullptr)
        return;
    note->caller_ = nullptr;
    withdraw(session, note);
    session->notes_ = g_list_remove(session->notes_, note);
    unref(note);
    update_stopwatch(session);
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
    PidginWindow *win = shown_window(conv);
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

Note *note_with_id(const Session *session, guint32 id)
{
    if (id == 0)
        return nullptr;
    for (GList *node = session->notes_; node != nullptr; node = node->next) {
        auto *note = static_cast<Note *>(node->data);
        if (note->id_ == id && note->server_ == session->server_)
            return note;
    }
    return nullptr;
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
    Note *note = note_with_id(session, id);
    if (note == nullptr || note->caller_ == nullptr ||
        (g_strcmp0(action, action_default) != 0 && g_strcmp0(action, action_answer) != 0))
        return;
    present_call(note->caller_);
}

void notification_closed_cb(GDBusConnection *, const char *, const char *, const char *,
                            const char *, GVariant *parameters, gpointer data)
{
    auto *session = static_cast<Session *>(data);
    if (!session->running_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
        return;
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    Note *note = note_with_id(session, id);
    if (note == nullptr)
        return;
    note->id_ = 0;
    // Dismissed stays dismissed until the call rings anew; expired (or closed
    // for any other reason) is the reminder: back at the next tick.
    if (reason == closed_dismissed)
        note->dismissed_ = true;
    else
        note->expired_ = true;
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
        refresh(session, false);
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
    for (GList *node = session->notes_; node != nullptr; node = node->next)
        static_cast<Note *>(node->data)->id_ = 0; // gone with the server
    update_stopwatch(session);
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
    session->start_asked_ = false;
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

// Where the desktop starts its notification server on demand, as it does
// for any program that notifies, the first waiting call asks for it; the
// watch sees it appear. Once: a desktop without one is not asked again
// until a server has come and gone.
void start_server_if_needed(Session *session)
{
    if (!session->running_ || session->bus_ != nullptr || session->idle_bus_ == nullptr ||
        session->start_asked_ || !purple_prefs_get_bool(pref_notify_calls) || !any_waiting(session))
        return;
    session->start_asked_ = true;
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
    for (GList *node = session->notes_; node != nullptr; node = node->next) {
        auto *note = static_cast<Note *>(node->data);
        withdraw(session, note);
        note->caller_ = nullptr;
    }
    session->running_ = false; // replies on their way withdraw what they bring
    g_list_free_full(session->notes_, [](gpointer note) { unref(static_cast<Note *>(note)); });
    session->notes_ = nullptr;
    forget_server(session);
    forget_idle_bus(session);
    g_bus_unwatch_name(session->watch_);
    if (session->stopwatch_ != 0)
        purple_timeout_remove(session->stopwatch_);
    session->stopwatch_ = 0;
    unref(session);
}

void notify_pref_changed_cb(const char *, PurplePrefType, gconstpointer, gpointer)
{
    if (g_session != nullptr)
        refresh(g_session, false);
}

void notify_signed_on(PurpleConnection *gc)
{
    Session *session = g_session;
    if (session == nullptr || gc == nullptr)
        return;
    PurpleAccount *account = purple_connection_get_account(gc);
    for (GList *node = session->notes_; node != nullptr; node = node->next) {
        auto *note = static_cast<Note *>(node->data);
        if (note->caller_ != nullptr &&
            purple_conversation_get_account(caller_conversation(note->caller_)) == account)
            note->dismissed_ = false;
    }
    refresh(session, false);
}
