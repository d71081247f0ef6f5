// SPDX-License-Identifier: GPL-2.0-or-later
// Call tracking: one Caller record for each caller's chat (one IM
// conversation), the texts already seen in it, and the ringing that repeats
// while any call is unanswered.
//
// The record is call tracking's own: other folders hold Caller pointers and
// use the verbs below, never its fields. The module owns the records and
// everything in them; the host owns the conversations they point at. A
// record is deleted when the host announces that its conversation is going
// or that the agent closed it and Pidgin keeps it hidden (end_call_of), and
// every timer that belongs to a call is cancelled with it, so no timer ever
// reaches a conversation the host has freed. Nothing here knows Pidgin's
// widgets: calls/ stands on libpurple alone.
//
// A call rings when it is placed and, while it waits, with the ring timer:
// one sound now (unless the timer runs already), then one a ring interval for
// the oldest call that waits, until none does. The interval is read when the
// timer starts; 0 or less switches ringing off, and one longer than the
// host's timer holds (above 4,294,967 s) rings at the longest it holds,
// G_MAXUINT milliseconds.
#pragma once

#include <glib.h>

#include <conversation.h>
#include <plugin.h>

typedef struct _Caller Caller;

// ---- Finding calls ----------------------------------------------------------
Caller *find_caller(PurpleConversation *conv);
// The call of the IM conversation named `name` on `account`, or null: what
// find_caller finds for the host's lookup of that conversation, but without
// the lookup whenever a call's conversation bears exactly that name.
Caller *find_caller_named(PurpleAccount *account, const char *name);
// Calls `func(caller, user_data)` for every call, in the order placed.
void foreach_caller(GFunc func, gpointer user_data);

// ---- A call's life ----------------------------------------------------------
// Places a call for a conversation that has none: record, logging on,
// ringing. Returns the new call, owned by call tracking. A call `answered`
// already (one open before the module loaded, whose agent had replied)
// neither rings nor waits.
Caller *place_call(PurpleConversation *conv, bool answered = false);
// Ends the conversation's call, if any: the host is deleting the
// conversation, or the agent closed its tab and Pidgin keeps it a while
// (close_immediately off). Closed is closed: a later message in the same
// conversation places a new call.
void end_call_of(PurpleConversation *conv);

PurpleConversation *caller_conversation(const Caller *caller);

// ---- Answered or waiting ----------------------------------------------------
gboolean is_answered(const Caller *caller);
// The call counts as answered: a reply was sent, or the service says it was
// answered. It rings no more.
void answer_call(Caller *caller);
// The call waits for a person again (the service handed it over to this
// agent): unanswered, and ringing runs.
void await_agent(Caller *caller);
// The caller left (signed off): a waiting call rings no more, as if answered,
// until the caller is back.
void caller_left(Caller *caller);
// The caller is back (signed on): a call that stopped waiting only because
// its caller left waits again, rung from the ring timer's next tick; one that
// was answered stays answered.
void caller_returned(Caller *caller);
// The calls that wait, answered by nobody yet.
guint count_waiting_calls(void);

// ---- The caller's identity --------------------------------------------------
// As last set by "/identity", whole (for the log); null for none. Owned by
// the call.
const char *caller_identity(const Caller *caller);
// The identity as every title, tab, header, speaker label and notification
// shows it (name_to_show of text/: one line, bounded, isolated where it
// holds right-to-left text), shaped once when the identity is set; null
// exactly when there is no identity. Owned by the call.
const char *caller_name_to_show(const Caller *caller);
// The identity as the log keeps it: whole, on one line, closing what it opens
// (name_on_one_line of text/); null exactly when there is no identity. Owned
// by the call.
const char *caller_name_to_log(const Caller *caller);
// Takes ownership of `identity` (g_malloc'd), which replaces the call's
// identity; null clears it, and so does an identity of which nothing shows
// (blank, or only invisible characters and marks). Text that is not valid
// UTF-8 is made valid, each invalid byte read as U+FFFD, so the identity is
// valid wherever it is shown.
void set_caller_identity(Caller *caller, char *identity);

// ---- The transcript ---------------------------------------------------------
// The texts seen in the call, a set: whoever said a text, it is there once.
// One look-up: TRUE when `message` was new to the call and joins it, FALSE
// when the transcript holds it already.
gboolean append_to_transcript(Caller *caller, const char *message);
// TRUE when some transcript entry equals `message` byte for byte.
gboolean find_in_transcript(const Caller *caller, const char *message);

// ---- Timers of a call -------------------------------------------------------
// Runs `action(caller)` once, `milliseconds` from now, unless the call ends
// first: the timer belongs to the call and is cancelled with it.
void call_timeout_add(Caller *caller, guint milliseconds, void (*action)(Caller *caller));
// TRUE while a timer of the call that will run `action` is pending.
gboolean has_call_timeout(const Caller *caller, void (*action)(Caller *caller));

// ---- A request owed -----------------------------------------------------------
// A request for more that could not reach its caller, who was away when it
// fell due, is owed until the caller is back: take_owed_request answers TRUE
// once after owe_request, then FALSE until it is owed again.
void owe_request(Caller *caller);
gboolean take_owed_request(Caller *caller);

// ---- Who shows the waiting calls --------------------------------------------
// What call tracking tells whoever shows waiting calls; no GTK in calls/.
// A listener leaves a function null for what it does not listen to.
struct CallObserver {
    void (*waiting_changed)(void); // a call began or stopped waiting: placed, answered,
                                   // waiting again, or ended (conversation deleted, unload)
    void (*ring_tick)(void);       // the ring timer ticked while calls wait (after its sound)
    // The call rings anew: placed, waiting for a person again (await_agent),
    // or its caller back (caller_returned); it may have waited already.
    void (*call_rings)(Caller *caller);
    // What the agent reads of the call changed: its identity or the caller's
    // latest line.
    void (*call_changed)(Caller *caller);
    // The call ends (its conversation is deleted or hidden, or unload): the
    // record is freed as soon as this returns.
    void (*call_ending)(Caller *caller);
};
// Observers are told in the order added; each is added once and removed
// before it goes. They are not copied.
void add_call_observer(const CallObserver *observer);
void remove_call_observer(const CallObserver *observer);

// ---- What the caller last said ------------------------------------------------
// The caller's latest line, plain text as shown, or null for none yet.
// Owned by the call, and valid until the line changes or the call ends;
// set_caller_latest_line copies `line` (or, for the text the transcript just
// took or found, uses the transcript's own). A `replayed` line (the
// caller's, from a transcript of the call before it came here) is older than
// anything the caller says live: it stands only until the caller's first
// live line, and never replaces one.
const char *caller_latest_line(const Caller *caller);
void set_caller_latest_line(Caller *caller, const char *line, bool replayed = false);

// ---- Start and stop ---------------------------------------------------------
// The sound a call rings with is Pidgin's "Message received begins
// conversation", which a new Pidgin profile has switched off: calls would
// ring unheard. When it is off, calls_start asks the agent once, through the
// host's request dialog, whether to switch it on; "Leave Off" is remembered
// (pref_ring_sound_left_off), so later loads ask nothing. A client other than
// Pidgin has no such preference: nothing is asked, nothing created.
// calls_stop closes a question still open, so no answer reaches an unloaded
// module (the next load asks again), then ends every call and the ring timer.
void calls_start(PurplePlugin *plugin);
void calls_stop(PurplePlugin *plugin);
