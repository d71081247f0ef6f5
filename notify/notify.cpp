// SPDX-License-Identifier: GPL-2.0-or-later
// notify.h's functions, the stopwatch, what call tracking tells notify, and
// the call brought to the front from its notification. The notes and what
// the notification says are notes.cpp's, the server on the bus bus.cpp's.
#include "notify/notify.h"
#include "notify/internal.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <conversation.h>
#include <eventloop.h>

#include "calls/calls.h"
#include "settings/settings.h"
#include "ui/ui.h"

namespace notify_internal {

Session *g_session = nullptr;

// ---- The stopwatch -----------------------------------------------------------
// Counts the seconds calls wait, on the host's timer; a
// call turns urgent by it and its urgent summary counts minutes by it. Each
// second the notification is also brought up to date with where the agent
// looks, which costs the bus nothing while nothing it says changes.

namespace {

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

} // namespace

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
    PidginConversation *gtkconv = gtkconv_of(conv);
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

} // namespace notify_internal

using namespace notify_internal;

namespace {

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

void foreach_call_cb(gpointer data, gpointer session)
{
    note_of(static_cast<Session *>(session), static_cast<Caller *>(data));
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
    watch_bus(g_session);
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
    stop_watching_bus(session);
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
