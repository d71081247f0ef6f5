// SPDX-License-Identifier: GPL-2.0-or-later
#include "calls/calls.h"

#include <cstring>

#include <debug.h>
#include <eventloop.h>
#include <prefs.h>
#include <sound.h>

#include "service/service.h"

GList *g_callers = nullptr;
gboolean g_ringer_on = FALSE;

namespace {

// The one ring timer, so unload can cancel it.
guint g_ring_timer = 0;

const CallObserver *g_observer = nullptr;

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

} // namespace

gint compare_caller_conv(const Caller *caller, const PurpleConversation *conv)
{
    return caller->conv_ == conv ? 0 : 1;
}

Caller *find_caller_custom(GCompareFunc func, gconstpointer data)
{
    GList *found = g_list_find_custom(g_callers, data, func);
    return found != nullptr ? static_cast<Caller *>(found->data) : nullptr;
}

Caller *find_caller(PurpleConversation *conv)
{
    if (conv == nullptr)
        return nullptr;
    return find_caller_custom(
        [](gconstpointer caller, gconstpointer data) {
            return compare_caller_conv(static_cast<const Caller *>(caller),
                                       static_cast<const PurpleConversation *>(data));
        },
        conv);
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

PurpleConversation *caller_conversation(const Caller *caller)
{
    return caller != nullptr ? caller->conv_ : nullptr;
}

gboolean is_answered(const Caller *caller) { return caller != nullptr && caller->is_answered_; }

guint count_waiting_calls(void)
{
    guint waiting = 0;
    for (GList *node = g_callers; node != nullptr; node = node->next)
        waiting += !static_cast<Caller *>(node->data)->is_answered_;
    return waiting;
}

void set_call_observer(const CallObserver *observer) { g_observer = observer; }

void notify_waiting_changed(void)
{
    if (g_observer != nullptr && g_observer->waiting_changed != nullptr)
        g_observer->waiting_changed();
}

void place_call(PurpleConversation *conv)
{
    g_return_if_fail(0 != conv);
    purple_debug_misc("vellomar", "place_call\n");

    Caller *caller = g_new0(Caller, 1);
    caller->conv_ = conv;
    caller->is_answered_ = FALSE;
    caller->transcript_index_ = g_hash_table_new(g_str_hash, g_str_equal);
    g_callers = g_list_append(g_callers, caller);

    // Every call is logged, whatever the agent's logging preference.
    purple_conversation_set_logging(conv, TRUE);
    start_ringing(conv);
    notify_waiting_changed();
}

void delete_caller(Caller *caller)
{
    g_return_if_fail(0 != caller);
    purple_debug_misc("vellomar", "delete_caller\n");

    g_callers = g_list_remove(g_callers, caller);
    g_list_free_full(caller->timers_, cancel_call_timer);
    g_free(caller->identity_);
    g_hash_table_destroy(caller->transcript_index_);
    g_list_free_full(caller->transcript_, g_free);
    g_free(caller);
    notify_waiting_changed();
}

void deleting_conversation_cb(PurpleConversation *conv)
{
    g_return_if_fail(0 != conv);
    Caller *caller = find_caller(conv);
    if (caller != nullptr)
        delete_caller(caller);
}

void end_all_calls(void)
{
    while (g_callers != nullptr)
        delete_caller(static_cast<Caller *>(g_callers->data));
    if (g_ring_timer != 0)
        purple_timeout_remove(g_ring_timer);
    g_ring_timer = 0;
    g_ringer_on = FALSE;
}

void append_to_transcript(Caller *caller, const char *sender, const char *message)
{
    (void)sender;
    g_return_if_fail(0 != caller && 0 != message);

    char *copy = g_strdup(message);
    GList *node = g_list_alloc();
    node->data = copy;
    node->prev = caller->transcript_tail_;
    if (caller->transcript_tail_ != nullptr)
        caller->transcript_tail_->next = node;
    else
        caller->transcript_ = node;
    caller->transcript_tail_ = node;
    g_hash_table_add(caller->transcript_index_, copy);
}

gboolean find_in_transcript(Caller *caller, const char *message)
{
    if (caller == nullptr || message == nullptr)
        return FALSE;
    return g_hash_table_contains(caller->transcript_index_, message);
}

void start_ringing(PurpleConversation *conv)
{
    if (g_ringer_on)
        return;
    int interval = purple_prefs_get_int(pref_ring_interval);
    if (interval <= 0)
        return;
    purple_sound_play_event(PURPLE_SOUND_FIRST_RECEIVE,
                            conv != nullptr ? purple_conversation_get_account(conv) : nullptr);
    g_ring_timer = purple_timeout_add(
        ring_interval_ms(interval), [](gpointer) { return ring_if_unanswered(); }, nullptr);
    g_ringer_on = TRUE;
}

gboolean ring_if_unanswered(void)
{
    g_ringer_on = FALSE;
    foreach_caller(
        [](gpointer caller, gpointer found) {
            play_ring_tone(static_cast<Caller *>(caller), static_cast<gboolean *>(found));
        },
        &g_ringer_on);
    if (!g_ringer_on)
        g_ring_timer = 0; // returning FALSE ends the timer
    else if (g_observer != nullptr && g_observer->ring_tick != nullptr)
        g_observer->ring_tick();
    return g_ringer_on;
}

void play_ring_tone(Caller *caller, gboolean *found_unanswered)
{
    g_return_if_fail(0 != caller);
    g_return_if_fail(0 != found_unanswered);
    if (!caller->is_answered_ && !*found_unanswered) {
        purple_sound_play_event(PURPLE_SOUND_FIRST_RECEIVE,
                                purple_conversation_get_account(caller->conv_));
        *found_unanswered = TRUE;
    }
}

void call_timeout_add(Caller *caller, guint milliseconds, void (*action)(Caller *caller))
{
    g_return_if_fail(0 != caller && 0 != action);
    CallTimer *timer = g_new0(CallTimer, 1);
    timer->caller = caller;
    timer->action = action;
    timer->id = purple_timeout_add(milliseconds, call_timer_fired, timer);
    caller->timers_ = g_list_prepend(caller->timers_, timer);
}
