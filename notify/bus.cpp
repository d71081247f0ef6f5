// SPDX-License-Identifier: GPL-2.0-or-later
// The notification server on the session bus. Every call to it is
// asynchronous; its replies and signals hold a reference to the session and
// find it stopped after unload.
#include "notify/internal.h"

#include <debug.h>
#include <eventloop.h>
#include <prefs.h>

#include "settings/settings.h"
#include "ui/ui.h"

namespace notify_internal {
namespace {

// ---- The notification interface -------------------------------------------------
constexpr char bus_name[] = "org.freedesktop.Notifications";
constexpr char object_path[] = "/org/freedesktop/Notifications";
constexpr char interface_name[] = "org.freedesktop.Notifications";
// The application as the desktop knows it: a name (not translated) and an
// icon.
constexpr char text_app_name[] = "Pidgin";
constexpr char app_icon[] = "pidgin";
constexpr guint32 closed_dismissed = 2; // NotificationClosed's reason: by the user
constexpr guchar urgency_normal = 1, urgency_critical = 2;
constexpr gint32 never_expires = 0; // Notify's expire_timeout
// A desktop whose server failed to start is asked again at most this often.
constexpr guint start_pause_seconds = 60;
// How long after its action a server's close of the notification is taken
// for the close that follows the action, in seconds.
constexpr gint64 opening_close_seconds = 2;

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

// A call to the server on its way: the session it belongs to, the
// connection it went out on (kept: a Notify answered after unload is
// withdrawn on it) and the server asked, whose reply says nothing of a
// later one.
struct Asked {
    Session *session_;
    GDBusConnection *bus_;
    guint server_;
};

Asked *ask(Session *session)
{
    Asked *asked = g_new0(Asked, 1);
    asked->session_ = ref(session);
    asked->bus_ = G_DBUS_CONNECTION(g_object_ref(session->bus_));
    asked->server_ = session->server_;
    return asked;
}

void answered(Asked *asked)
{
    g_object_unref(asked->bus_);
    unref(asked->session_);
    g_free(asked);
}

void notified_cb(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *asked = static_cast<Asked *>(data);
    Session *session = asked->session_;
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
        close_notification(asked->bus_, id); // notify stopped: nothing of it stays
    } else if (asked->server_ != session->server_ || session->bus_ == nullptr) {
        // Its server went meanwhile, and with it what it showed.
    } else if (id != 0) {
        session->id_ = id;
        session->id_server_ = asked->server_;
        if (session->resend_)
            show(session); // changed meanwhile
    } else {
        session->shown_ = Content{};
        session->resend_ = false;
        session->failed_ = true;
    }
    answered(asked);
}

// ---- The server's signals: an action, a close ------------------------------------

bool is_shown_id(const Session *session, guint32 id)
{
    return id != 0 && session->id_ == id && session->id_server_ == session->server_;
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
    answered(asked);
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
    g_dbus_connection_call(bus, bus_name, object_path, interface_name, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           capabilities_cb, ask(session));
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

} // namespace

// ---- The notification as the calls want it ----------------------------------------

void withdraw(Session *session)
{
    session->resend_ = false;
    session->shown_ = Content{};
    if (session->id_ != 0 && session->id_server_ == session->server_)
        close_notification(session->bus_, session->id_);
    session->id_ = 0;
}

void show(Session *session)
{
    const std::vector<const Note *> notes = wanted_notes(session);
    if (notes.empty()) {
        const bool sending = session->sending_;
        withdraw(session);
        session->resend_ = sending; // what the Notify on its way brings goes too
        return;
    }
    Content content = content_of(session, notes);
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
    g_dbus_connection_call(session->bus_, bus_name, object_path, interface_name, "Notify",
                           notify_arguments(session, session->shown_), G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, notified_cb, ask(session));
}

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

void watch_bus(Session *session)
{
    session->watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, bus_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       name_appeared_cb, name_vanished_cb, ref(session),
                                       [](gpointer data) { unref(static_cast<Session *>(data)); });
}

void stop_watching_bus(Session *session)
{
    forget_server(session);
    forget_idle_bus(session);
    end_start_pause(session);
    g_bus_unwatch_name(session->watch_);
}

} // namespace notify_internal
