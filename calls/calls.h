// SPDX-License-Identifier: GPL-2.0-or-later
// Call tracking: one Caller record for each caller's chat (one IM
// conversation), the texts already seen in it, and the ringing that repeats
// while any call is unanswered.
//
// The module owns the records and everything in them; the host owns the
// conversations they point at. A record is deleted when the host announces
// that its conversation is going (deleting_conversation_cb), and every timer
// that belongs to a call is cancelled with it, so no timer ever reaches a
// conversation the host has freed.
#pragma once

#include <glib.h>

#include <conversation.h>
#include <plugin.h>

struct _Caller {
    PurpleConversation *conv_; // the call's IM conversation; the key; not owned
    gboolean is_answered_;
    char *identity_;    // as last set by "/identity", valid UTF-8; null for none; owned
    GList *transcript_; // owned copies of the texts seen, oldest first

    // Beside the list: its last node, so appending costs the same at any
    // length, and the set of its texts, so a lookup does too.
    GList *transcript_tail_;
    GHashTable *transcript_index_; // keys borrowed from transcript_
    GList *timers_;                // CallTimer *: this call's pending one-shot timers
    // A "/more" fell due while the account was offline: it goes out when the
    // account signs on again (signed_on_cb), once.
    gboolean more_due_;
};
typedef struct _Caller Caller;

// Calls in the order they were placed; the list owns the records.
extern GList *g_callers;
// TRUE from the moment the ring timer is scheduled until a tick finds no
// unanswered caller; during a tick, the "found an unanswered caller" flag.
extern gboolean g_ringer_on;

Caller *find_caller(PurpleConversation *conv);
Caller *find_caller_custom(GCompareFunc func, gconstpointer data);
// The call of the IM conversation named `name` on `account`, or null: what
// find_caller finds for the host's lookup of that conversation, but without
// the lookup whenever a call's conversation bears exactly that name.
Caller *find_caller_named(PurpleAccount *account, const char *name);
gint compare_caller_conv(const Caller *caller, const PurpleConversation *conv);
void foreach_caller(GFunc func, gpointer user_data);
PurpleConversation *caller_conversation(const Caller *caller);
gboolean is_answered(const Caller *caller);
guint count_waiting_calls(void); // unanswered calls

// What call tracking tells whoever shows waiting calls; no GTK in calls/.
struct CallObserver {
    void (*waiting_changed)(void); // a call began or stopped waiting: placed, answered,
                                   // waiting again, or ended (conversation deleted, unload)
    void (*ring_tick)(void);       // the ring timer ticked while calls wait (after its sound)
};
void set_call_observer(const CallObserver *observer); // one observer; null: none
// Tells the observer that a call's answered flag was changed where it is set.
void notify_waiting_changed(void);

// Places a call for a conversation that has none: record, logging on, ringing.
void place_call(PurpleConversation *conv);
// Unlinks and frees a record with everything it owns, cancelling its timers.
void delete_caller(Caller *caller);
// Handler of "deleting-conversation": ends the conversation's call, if any.
void deleting_conversation_cb(PurpleConversation *conv);
// Ends every call and the ring timer: the module is being unloaded.
void end_all_calls(void);

// The transcript keeps texts only; `sender` is accepted and not stored.
void append_to_transcript(Caller *caller, const char *sender, const char *message);
// TRUE when some transcript entry equals `message` byte for byte.
gboolean find_in_transcript(Caller *caller, const char *message);

// Starts the ring timer (with one sound now) unless it runs already or the
// ring interval is 0 or less. An interval longer than the host's timer holds
// (above 4,294,967 s) rings at the longest it holds, G_MAXUINT milliseconds.
void start_ringing(PurpleConversation *conv);
gboolean ring_if_unanswered(void);
void play_ring_tone(Caller *caller, gboolean *found_unanswered);

// Runs `action(caller)` once, `milliseconds` from now, unless the call ends
// first: the timer belongs to the call and is cancelled with it.
void call_timeout_add(Caller *caller, guint milliseconds, void (*action)(Caller *caller));

// The sound a call rings with is Pidgin's "Message received begins
// conversation", which a new Pidgin profile has switched off: calls would
// ring unheard. When it is off, offer_ring_sound asks the agent once, in
// Pidgin's own dialog, whether to switch it on; "Leave Off" is remembered
// (pref_ring_sound_left_off), so later loads ask nothing. A client other than
// Pidgin has no such preference: nothing is asked, nothing created.
// withdraw_ring_sound_offer closes a question still open, so no answer
// reaches an unloaded module; the next load asks again.
void offer_ring_sound(PurplePlugin *plugin);
void withdraw_ring_sound_offer(PurplePlugin *plugin);
