// SPDX-License-Identifier: GPL-2.0-or-later
#include "calls/calls.h"
#include "calls/ring_offer.h"
#include "calls/transcript.h"

#include <cstring>

#include <debug.h>
#include <eventloop.h>
#include <prefs.h>
#include <sound.h>

#include "settings/settings.h"
#include "text/text.h"

// The record of one caller's chat. Only this file touches its fields.
struct _Caller {
    PurpleConversation *conv_; // the call's IM conversation; the key; not owned
    gboolean is_answered_;
    char *identity_;    // as last set by "/identity", valid UTF-8; null for none; owned
    char *shown_name_;  // identity_ as shown (name_to_show), shaped once; owned
    char *logged_name_; // identity_ as logged (name_on_one_line), shaped once; owned
    // The caller's latest line, plain text; null for none. A text of the
    // transcript mostly (it stays where it is until the call ends), else the
    // call's own copy (latest_line_owned_).
    const char *latest_line_;
    gboolean latest_line_owned_;
    gboolean latest_line_live_;    // said here, not replayed from a transcript
    const char *last_transcribed_; // the text append_to_transcript took or found last
    // The texts seen in the call, a set: nothing reads them in order, only
    // whether a text is among them.
    Transcript transcript_;
    GList *timers_; // CallTimer *: this call's pending one-shot timers
    // The call stopped waiting because its caller left, not because anyone
    // answered it: it waits again when the caller is back.
    gboolean caller_left_;
    // A request for more fell due while the caller was away: it goes once
    // the caller is back.
    gboolean request_owed_;
};

namespace {

gboolean ring_if_unanswered(void);
gboolean is_ringing(void);

// Calls in the order they were placed; the list owns the records.
GList *g_callers = nullptr;

// The one ring timer; 0 when none runs, which is what "ringing" means.
guint g_ring_timer = 0;

GList *g_observers = nullptr; // const CallObserver *, in the order added; not owned

// Tells every observer that listens for `event`, in the order added.
template <typename... Params, typename... Args>
void tell_observers(void (*CallObserver::*event)(Params...), Args... args)
{
    for (GList *node = g_observers; node != nullptr;) {
        const auto *observer = static_cast<const CallObserver *>(node->data);
        node = node->next; // an observer may remove itself
        if (observer->*event != nullptr)
            (observer->*event)(args...);
    }
}

void waiting_changed() { tell_observers(&CallObserver::waiting_changed); }

void call_rings(Caller *caller) { tell_observers(&CallObserver::call_rings, caller); }

void call_changed(Caller *caller) { tell_observers(&CallObserver::call_changed, caller); }

struct CallTimer {
    Caller *caller;
    guint id;
    void (*action)(Caller *caller);
};

gboolean call_timer_fired(gpointer data)
{
    auto *timer = static_cast<CallTimer *>(data);
    Caller *caller = timer->caller;
    void (*action)(Caller *) = timer->action;
    caller->timers_ = g_list_remove(caller->timers_, timer);
    g_free(timer);
    action(caller);
    return FALSE;
}

void cancel_call_timer(gpointer data)
{
    auto *timer = static_cast<CallTimer *>(data);
    purple_timeout_remove(timer->id);
    g_free(timer);
}

// The host's timer counts milliseconds in 32 bits: an interval longer than it
// holds rings at the longest one it holds, never at a wrapped, shorter one.
guint ring_interval_ms(int seconds)
{
    const guint64 milliseconds = static_cast<guint64>(seconds) * 1000;
    return milliseconds > G_MAXUINT ? G_MAXUINT : static_cast<guint>(milliseconds);
}

// A tick's one sound, for the oldest call that waits; FALSE when none does.
bool play_ring_tone()
{
    for (GList *node = g_callers; node != nullptr; node = node->next) {
        auto *caller = static_cast<Caller *>(node->data);
        if (!caller->is_answered_) {
            purple_sound_play_event(PURPLE_SOUND_FIRST_RECEIVE,
                                    purple_conversation_get_account(caller->conv_));
            return true;
        }
    }
    return false;
}

// Starts the ring timer, without a sound now, unless it runs already or the
// ring interval is 0 or less.
void start_ring_timer()
{
    if (g_ring_timer != 0)
        return;
    const int interval = purple_prefs_get_int(pref_ring_interval);
    if (interval <= 0)
        return;
    g_ring_timer = purple_timeout_add(
        ring_interval_ms(interval), [](gpointer) { return ring_if_unanswered(); }, nullptr);
}

void start_ringing(PurpleConversation *conv)
{
    if (is_ringing() || purple_prefs_get_int(pref_ring_interval) <= 0)
        return;
    purple_sound_play_event(PURPLE_SOUND_FIRST_RECEIVE,
                            conv != nullptr ? purple_conversation_get_account(conv) : nullptr);
    start_ring_timer();
}

gboolean is_ringing(void) { return g_ring_timer != 0; }

gboolean ring_if_unanswered(void)
{
    if (!play_ring_tone()) {
        g_ring_timer = 0; // returning FALSE ends the timer
        return FALSE;
    }
    tell_observers(&CallObserver::ring_tick);
    return TRUE;
}

} // namespace

Caller *find_caller(PurpleConversation *conv)
{
    if (conv == nullptr)
        return nullptr;
    for (GList *node = g_callers; node != nullptr; node = node->next)
        if (static_cast<Caller *>(node->data)->conv_ == conv)
            return static_cast<Caller *>(node->data);
    return nullptr;
}

// A conversation whose name is exactly `name` is the one the host's lookup
// would find (the host keeps one IM conversation per account and normalised
// name), so the calls are searched first; only a name that differs in its
// spelling from every call's conversation on the account costs the lookup.
Caller *find_caller_named(PurpleAccount *account, const char *name)
{
    if (name == nullptr)
        return nullptr;
    bool account_has_calls = false;
    for (GList *node = g_callers; node != nullptr; node = node->next) {
        auto *caller = static_cast<Caller *>(node->data);
        if (purple_conversation_get_account(caller->conv_) != account)
            continue;
        account_has_calls = true;
        if (std::strcmp(purple_conversation_get_name(caller->conv_), name) == 0)
            return caller;
    }
    if (!account_has_calls)
        return nullptr;
    return find_caller(purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, name, account));
}

void foreach_caller(GFunc func, gpointer user_data) { g_list_foreach(g_callers, func, user_data); }

Caller *place_call(PurpleConversation *conv, bool answered)
{
    g_return_val_if_fail(conv != nullptr, nullptr);
    purple_debug_misc("vellomar", "place_call\n");

    Caller *caller = g_new0(Caller, 1);
    caller->conv_ = conv;
    caller->is_answered_ = answered ? TRUE : FALSE;
    g_callers = g_list_append(g_callers, caller);

    // Every call is logged, whatever the agent's logging preference.
    purple_conversation_set_logging(conv, TRUE);
    if (answered)
        return caller;
    start_ringing(conv);
    waiting_changed();
    call_rings(caller);
    return caller;
}

namespace {

void forget_latest_line(Caller *caller)
{
    if (caller->latest_line_owned_)
        g_free(const_cast<char *>(caller->latest_line_));
    caller->latest_line_ = nullptr;
    caller->latest_line_owned_ = FALSE;
}

void delete_caller(Caller *caller)
{
    g_return_if_fail(caller != nullptr);
    purple_debug_misc("vellomar", "delete_caller\n");

    tell_observers(&CallObserver::call_ending, caller);
    g_callers = g_list_remove(g_callers, caller);
    g_list_free_full(caller->timers_, cancel_call_timer);
    g_free(caller->identity_);
    g_free(caller->shown_name_);
    g_free(caller->logged_name_);
    forget_latest_line(caller);
    transcript_clear(&caller->transcript_);
    const bool was_waiting = !caller->is_answered_;
    g_free(caller);
    if (was_waiting)
        waiting_changed();
}

} // namespace

void end_call_of(PurpleConversation *conv)
{
    g_return_if_fail(conv != nullptr);
    Caller *caller = find_caller(conv);
    if (caller != nullptr)
        delete_caller(caller);
}

void calls_start(PurplePlugin *plugin) { offer_ring_sound(plugin); }

void calls_stop(PurplePlugin *plugin)
{
    withdraw_ring_sound_offer(plugin);
    while (g_callers != nullptr)
        delete_caller(static_cast<Caller *>(g_callers->data));
    if (g_ring_timer != 0)
        purple_timeout_remove(g_ring_timer);
    g_ring_timer = 0;
}

PurpleConversation *caller_conversation(const Caller *caller)
{
    g_return_val_if_fail(caller != nullptr, nullptr);
    return caller->conv_;
}

gboolean is_answered(const Caller *caller)
{
    g_return_val_if_fail(caller != nullptr, FALSE);
    return caller->is_answered_;
}

void answer_call(Caller *caller)
{
    g_return_if_fail(caller != nullptr);
    caller->caller_left_ = FALSE; // answered by someone: a return changes nothing
    if (caller->is_answered_)
        return;
    caller->is_answered_ = TRUE;
    waiting_changed();
}

void await_agent(Caller *caller)
{
    g_return_if_fail(caller != nullptr);
    const bool was_answered = caller->is_answered_;
    caller->is_answered_ = FALSE;
    caller->caller_left_ = FALSE;
    start_ringing(caller->conv_);
    if (was_answered)
        waiting_changed();
    call_rings(caller);
}

void caller_left(Caller *caller)
{
    g_return_if_fail(caller != nullptr);
    if (caller->is_answered_)
        return; // answered before: it stays answered whatever the caller does
    caller->is_answered_ = TRUE;
    caller->caller_left_ = TRUE;
    waiting_changed();
}

void caller_returned(Caller *caller)
{
    g_return_if_fail(caller != nullptr);
    if (!caller->caller_left_)
        return;
    caller->caller_left_ = FALSE;
    caller->is_answered_ = FALSE;
    // A burst of callers back after an outage rings as one, at the next tick.
    start_ring_timer();
    waiting_changed();
    call_rings(caller);
}

guint count_waiting_calls(void)
{
    guint waiting = 0;
    for (GList *node = g_callers; node != nullptr; node = node->next)
        if (!static_cast<Caller *>(node->data)->is_answered_)
            ++waiting;
    return waiting;
}

const char *caller_identity(const Caller *caller)
{
    g_return_val_if_fail(caller != nullptr, nullptr);
    return caller->identity_;
}

void set_caller_identity(Caller *caller, char *identity)
{
    g_return_if_fail(caller != nullptr);
    if (identity != nullptr && !g_utf8_validate(identity, -1, nullptr)) {
        char *valid = g_utf8_make_valid(identity, -1);
        g_free(identity);
        identity = valid;
    }
    // Shaped here, once for every line and title that shows it.
    std::string shown = name_to_show(identity);
    if (shown.empty()) { // nothing of it shows: no name
        g_free(identity);
        identity = nullptr;
    }
    const bool changed = g_strcmp0(caller->identity_, identity) != 0;
    g_free(caller->identity_);
    caller->identity_ = identity;
    g_free(caller->shown_name_);
    caller->shown_name_ = identity != nullptr ? g_strdup(shown.c_str()) : nullptr;
    g_free(caller->logged_name_);
    caller->logged_name_ =
        identity != nullptr ? g_strdup(name_on_one_line(identity).c_str()) : nullptr;
    if (changed)
        call_changed(caller);
}

const char *caller_name_to_show(const Caller *caller)
{
    g_return_val_if_fail(caller != nullptr, nullptr);
    return caller->shown_name_;
}

const char *caller_name_to_log(const Caller *caller)
{
    g_return_val_if_fail(caller != nullptr, nullptr);
    return caller->logged_name_;
}

const char *caller_latest_line(const Caller *caller)
{
    g_return_val_if_fail(caller != nullptr, nullptr);
    return caller->latest_line_;
}

void set_caller_latest_line(Caller *caller, const char *line, bool replayed)
{
    g_return_if_fail(caller != nullptr);
    if (replayed && caller->latest_line_live_)
        return; // the caller spoke since
    caller->latest_line_live_ = !replayed;
    if (g_strcmp0(caller->latest_line_, line) == 0)
        return;
    forget_latest_line(caller);
    // The line just transcribed, mostly: its copy there serves.
    if (line != nullptr && caller->last_transcribed_ != nullptr &&
        std::strcmp(caller->last_transcribed_, line) == 0)
        caller->latest_line_ = caller->last_transcribed_;
    else {
        caller->latest_line_ = g_strdup(line);
        caller->latest_line_owned_ = line != nullptr;
    }
    call_changed(caller);
}

gboolean append_to_transcript(Caller *caller, const char *message)
{
    g_return_val_if_fail(caller != nullptr && message != nullptr, FALSE);
    bool added = false;
    if (const char *stored = transcript_add(&caller->transcript_, message, &added))
        caller->last_transcribed_ = stored;
    return added ? TRUE : FALSE;
}

gboolean find_in_transcript(const Caller *caller, const char *message)
{
    if (caller == nullptr || message == nullptr)
        return FALSE;
    return transcript_contains(&caller->transcript_, message) ? TRUE : FALSE;
}

void call_timeout_add(Caller *caller, guint milliseconds, void (*action)(Caller *caller))
{
    g_return_if_fail(caller != nullptr && action != nullptr);
    CallTimer *timer = g_new0(CallTimer, 1);
    timer->caller = caller;
    timer->action = action;
    timer->id = purple_timeout_add(milliseconds, call_timer_fired, timer);
    caller->timers_ = g_list_prepend(caller->timers_, timer);
}

gboolean has_call_timeout(const Caller *caller, void (*action)(Caller *caller))
{
    g_return_val_if_fail(caller != nullptr, FALSE);
    for (GList *node = caller->timers_; node != nullptr; node = node->next)
        if (static_cast<const CallTimer *>(node->data)->action == action)
            return TRUE;
    return FALSE;
}

void owe_request(Caller *caller)
{
    g_return_if_fail(caller != nullptr);
    caller->request_owed_ = TRUE;
}

gboolean take_owed_request(Caller *caller)
{
    g_return_val_if_fail(caller != nullptr, FALSE);
    const gboolean owed = caller->request_owed_;
    caller->request_owed_ = FALSE;
    return owed;
}

void add_call_observer(const CallObserver *observer)
{
    g_return_if_fail(observer != nullptr);
    if (g_list_find(g_observers, observer) == nullptr)
        g_observers = g_list_append(g_observers, const_cast<CallObserver *>(observer));
}

void remove_call_observer(const CallObserver *observer)
{
    g_observers = g_list_remove(g_observers, observer);
}
