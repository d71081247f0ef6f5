// SPDX-License-Identifier: GPL-2.0-or-later
// Inside notify/: what its files share with each other. Nothing outside the
// folder uses these.
//  - notes.cpp: one note for each call, and the notification's content
//    composed from the notes of the calls that want showing;
//  - bus.cpp: the notification server on the session bus: the Notify and
//    CloseNotification calls, the server's signals (an action, a close), and
//    the watch for a server that comes, goes or is started on demand;
//  - notify.cpp: the stopwatch, what call tracking tells, the call brought
//    to the front, and notify.h's functions.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include "calls/calls.h"

namespace notify_internal {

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

extern Session *g_session; // the running session; null while unloaded (notify.cpp)

// A session lives while anything holds it: the module, or a call to the bus
// still on its way.
inline Session *ref(Session *session)
{
    ++session->refs_;
    return session;
}

inline void unref(Session *session)
{
    if (--session->refs_ == 0)
        delete session;
}

inline bool server_ready(const Session *session)
{
    return session->running_ && session->bus_ != nullptr && session->capabilities_known_;
}

// ---- notes.cpp ----------------------------------------------------------------

// The call's note; find_note: null where it has none, note_of: made for it
// (a new serial, after the others).
Note *find_note(const Session *session, const Caller *caller);
Note *note_of(Session *session, Caller *caller);
// The note named by a serial in an action; null for none.
Note *note_with_serial(const Session *session, guint serial);
// The call an action of the notification answers; null for none it shows.
Note *note_of_action(const Session *session, const char *action);
// Looks at the call again: whether it waits, and since when. A call that
// begins to wait brings back every call the agent dismissed: there is news.
// TRUE when it began to wait.
bool look_at(Session *session, Note *note);
bool any_waiting(const Session *session);
// Seconds the call has waited, on the stopwatch.
guint64 waited(const Session *session, const Note *note);
// The calls the notification shows now, longest waiting first.
std::vector<const Note *> wanted_notes(const Session *session);
// What the notification of those calls (at least one) says.
Content content_of(const Session *session, const std::vector<const Note *> &notes);

// ---- bus.cpp ------------------------------------------------------------------

// The notification as the waiting calls want it now: shown, updated in
// place, or withdrawn. Only a change of what it says goes to the server,
// one Notify on its way at a time.
void show(Session *session);
// Takes the notification away; one still on its way goes when its id comes.
void withdraw(Session *session);
// Where the desktop starts its notification server on demand, as it does
// for any program that notifies, a call that begins to wait asks for it;
// the watch sees it appear. A start that failed (the server could not run
// just then) is asked again by a later call, at most once a minute.
void start_server_if_needed(Session *session);
// The watch of the session bus for a notification server, from start to
// stop; stopping forgets the server, the idle bus and the pause after a
// start.
void watch_bus(Session *session);
void stop_watching_bus(Session *session);

// ---- notify.cpp ---------------------------------------------------------------

// Every call looked at again, and the notification as they want it.
void refresh(Session *session);
// The second timer started or stopped as the calls and the bus want it.
void update_stopwatch(Session *session);
// The agent clicked the call's notification: its conversation to the front.
void present_call(Caller *caller);

} // namespace notify_internal
