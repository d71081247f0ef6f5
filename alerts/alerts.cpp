// SPDX-License-Identifier: GPL-2.0-or-later
#include "alerts/alerts.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include <eventloop.h>
#include <plugin.h>

#include "calls/calls.h"
#include "settings/settings.h"

#include "ui/ui.h"

#include "i18n/i18n.h"

namespace {

// Pidgin's Message Notification plug-in: its id, its urgency method, and the
// count of unread messages it keeps on each conversation.
constexpr char notify_plugin_id[] = "gtk-x11-notify";
constexpr char notify_method_urgent[] = "/plugins/gtk/X11/notify/method_urgent";
constexpr char notify_count_key[] = "notify-message-count";

// A repeated TRUE changes nothing on the X server: a renewal clears the hint
// and sets it again this much later.
constexpr guint renew_delay_ms = 500;

constexpr char record_key[] = "vellomar-alerted-window";

// A title alerts wrote, and the length of the marker in front of it. A few
// of the latest are kept for each window: a title that holds one of them
// holds that marker, whatever other plug-ins put around it since.
struct WrittenTitle {
    std::string title;
    size_t marker_length;
};
constexpr size_t written_titles_kept = 4;

// A window alerts has changed, or that holds a waiting call.
struct AlertedWindow {
    GtkWindow *window_;
    PidginWindow *conv_window_;         // null for the buddy-list window
    gboolean holds_call_;               // an unanswered call shows in it (this refresh)
    gboolean flashing_;                 // the urgency hint it carries is ours
    gboolean renewing_;                 // cleared by a tick; the renewal timer sets it again
    gboolean retitling_;                // our own title change is under way
    std::string marker_;                // the marker its title carries; empty for none
    std::vector<WrittenTitle> written_; // newest first, each with a marker; none without
    gulong title_handler_, focus_handler_, destroy_handler_;
    // The caller's name is about to title the window afresh: other plug-ins'
    // text around the old title, to stand around `renamed_to_` once Pidgin
    // has written it. Consumed by the next title written afresh.
    std::string renamed_to_, kept_before_, kept_after_;
};

GList *g_alerted = nullptr; // AlertedWindow *, owned
guint g_renew_timer = 0;
gboolean g_running = FALSE;

void retitle(AlertedWindow *record);

AlertedWindow *record_of(GtkWindow *window)
{
    return static_cast<AlertedWindow *>(g_object_get_data(G_OBJECT(window), record_key));
}

std::string title_without_marker(const AlertedWindow *record, const char *title);

// Pidgin has written the caller's new name as the title: the text other
// plug-ins had around the old one goes around it again (Message
// Notification's "[N] " and "(*)" stay until it changes them itself).
void keep_others_text(AlertedWindow *record)
{
    if (record->renamed_to_.empty())
        return;
    std::string renamed_to;
    renamed_to.swap(record->renamed_to_); // once
    if (title_without_marker(record, gtk_window_get_title(record->window_)) != renamed_to)
        return;
    // Not the count's title: the count goes in front of it next.
    record->written_.clear();
    record->retitling_ = TRUE;
    gtk_window_set_title(record->window_,
                         (record->kept_before_ + renamed_to + record->kept_after_).c_str());
    record->retitling_ = FALSE;
}

void title_changed_cb(GObject *, GParamSpec *, gpointer data)
{
    auto *record = static_cast<AlertedWindow *>(data);
    if (record->retitling_)
        return;
    keep_others_text(record);
    retitle(record);
}

void refresh(gboolean renew);

// Looks at every window again: whether it holds a waiting call, has the
// focus, shows the count.
void refresh_alerts(void) { refresh(FALSE); }

void focus_changed_cb(GObject *, GParamSpec *, gpointer) { refresh_alerts(); }

void forget_record(AlertedWindow *record)
{
    g_signal_handler_disconnect(record->window_, record->title_handler_);
    g_signal_handler_disconnect(record->window_, record->focus_handler_);
    g_signal_handler_disconnect(record->window_, record->destroy_handler_);
    g_object_set_data(G_OBJECT(record->window_), record_key, nullptr);
    g_alerted = g_list_remove(g_alerted, record);
    delete record;
}

// The window goes: so does its record, with nothing to restore.
void window_destroyed_cb(GtkWidget *, gpointer data)
{
    forget_record(static_cast<AlertedWindow *>(data));
}

AlertedWindow *ensure_record(GtkWindow *window, PidginWindow *conv_window)
{
    if (AlertedWindow *record = record_of(window))
        return record;
    auto *record = new AlertedWindow{window, conv_window, FALSE, FALSE, FALSE, FALSE, {},
                                     {},     0,           0,     0,     {},    {},    {}};
    record->title_handler_ =
        g_signal_connect(window, "notify::title", G_CALLBACK(title_changed_cb), record);
    record->focus_handler_ = g_signal_connect(window, "notify::has-toplevel-focus",
                                              G_CALLBACK(focus_changed_cb), record);
    record->destroy_handler_ =
        g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed_cb), record);
    g_object_set_data(G_OBJECT(window), record_key, record);
    g_alerted = g_list_prepend(g_alerted, record);
    return record;
}

// The window a call shows in: its conversation's window, or the buddy
// list's while the conversation is hidden or has no window.
AlertedWindow *record_for_call(PurpleConversation *conv)
{
    if (PidginWindow *win = window_of(conv))
        return ensure_record(GTK_WINDOW(win->window), win);
    if (GtkWindow *window = buddy_list_window())
        return ensure_record(window, nullptr);
    return nullptr;
}

// TRUE when Message Notification has set the window's hint for unread
// messages: it is loaded, sets hints, and counts unread messages in one of
// the window's conversations. That hint is its to clear.
gboolean notify_owns_hint(const AlertedWindow *record)
{
    if (record->conv_window_ == nullptr)
        return FALSE;
    PurplePlugin *notify = purple_plugins_find_with_id(notify_plugin_id);
    if (notify == nullptr || !purple_plugin_is_loaded(notify) ||
        !purple_prefs_exists(notify_method_urgent) || !purple_prefs_get_bool(notify_method_urgent))
        return FALSE;
    for (GList *tab = pidgin_conv_window_get_gtkconvs(record->conv_window_); tab != nullptr;
         tab = tab->next)
        for (GList *node = static_cast<PidginConversation *>(tab->data)->convs; node != nullptr;
             node = node->next)
            if (GPOINTER_TO_INT(purple_conversation_get_data(
                    static_cast<PurpleConversation *>(node->data), notify_count_key)) > 0)
                return TRUE;
    return FALSE;
}

void set_hint(AlertedWindow *record, gboolean urgent)
{
    // GTK passes a change on to the X server, and only a change.
    if (gtk_window_get_urgency_hint(record->window_) != urgent)
        gtk_window_set_urgency_hint(record->window_, urgent);
}

// One X property change at most: the hint set, cleared for a renewal, or
// left as it is.
void apply_flash(AlertedWindow *record, gboolean wanted, gboolean renew)
{
    if (!wanted) {
        if (record->flashing_ && !notify_owns_hint(record))
            set_hint(record, FALSE);
        record->flashing_ = FALSE;
        record->renewing_ = FALSE;
        return;
    }
    record->flashing_ = TRUE;
    if (renew && gtk_window_get_urgency_hint(record->window_)) {
        GdkWindow *x_window = gtk_widget_get_window(GTK_WIDGET(record->window_));
        if (!notify_owns_hint(record)) {
            set_hint(record, FALSE);
            record->renewing_ = TRUE;
        } else if (x_window != nullptr) {
            // Message Notification's hint is never cleared, not even for a
            // moment: written to the X server again as it stands, it is
            // back where a window manager cleared it.
            gdk_window_set_urgency_hint(x_window, TRUE);
        }
        return;
    }
    if (!record->renewing_)
        set_hint(record, TRUE);
}

// The window's title without the marker alerts put in it. Other plug-ins put
// their own text before or after the title (Message Notification its "[N] "
// count, or its "(*)" with "insert string into title"): a title that holds
// one alerts wrote holds that marker where the title stands in it now, and
// loses only that. Any other title was written afresh (by Pidgin, for the tab
// shown, the caller's name) and holds no marker, whatever its text looks
// like. A marker is known by the exact text alerts wrote, never read.
std::string title_without_marker(const AlertedWindow *record, const char *title)
{
    std::string text = title != nullptr ? title : "";
    for (const WrittenTitle &written : record->written_) {
        const size_t at = text.find(written.title);
        if (at != std::string::npos) {
            text.erase(at, written.marker_length);
            break;
        }
    }
    return text;
}

void set_title(AlertedWindow *record, const std::string &title)
{
    const char *current = gtk_window_get_title(record->window_);
    if (title != (current != nullptr ? current : "")) {
        record->retitling_ = TRUE;
        gtk_window_set_title(record->window_, title.c_str());
        record->retitling_ = FALSE;
    }
    auto &written = record->written_;
    if (record->marker_.empty()) {
        written.clear();
        return;
    }
    for (auto it = written.begin(); it != written.end(); ++it)
        if (it->title == title) {
            written.erase(it);
            break;
        }
    written.insert(written.begin(), WrittenTitle{title, record->marker_.size()});
    if (written.size() > written_titles_kept)
        written.pop_back();
}

// Puts the record's marker in front of whatever title the window has now.
void retitle(AlertedWindow *record)
{
    set_title(record, record->marker_ +
                          title_without_marker(record, gtk_window_get_title(record->window_)));
}

void apply_marker(AlertedWindow *record, guint waiting)
{
    std::string marker;
    if (waiting > 0) {
        // TRANSLATORS: in front of window titles while calls wait; keep the
        // space at the end.
        char *text = g_strdup_printf(P_("(%u waiting) ", "(%u waiting) ", waiting), waiting);
        marker = text;
        g_free(text);
    }
    if (marker == record->marker_)
        return;
    const std::string base = title_without_marker(record, gtk_window_get_title(record->window_));
    record->marker_ = marker;
    set_title(record, marker + base);
}

void mark_call_window(gpointer data, gpointer)
{
    auto *caller = static_cast<Caller *>(data);
    if (is_answered(caller))
        return;
    if (AlertedWindow *record = record_for_call(caller_conversation(caller)))
        record->holds_call_ = TRUE;
}

bool any_renewing()
{
    for (GList *node = g_alerted; node != nullptr; node = node->next)
        if (static_cast<AlertedWindow *>(node->data)->renewing_)
            return true;
    return false;
}

// Half a second after a tick: the hints it cleared are set again.
gboolean renewal_due_cb(gpointer)
{
    g_renew_timer = 0;
    for (GList *node = g_alerted; node != nullptr; node = node->next)
        static_cast<AlertedWindow *>(node->data)->renewing_ = FALSE;
    refresh(FALSE);
    return FALSE;
}

void refresh(gboolean renew)
{
    if (!g_running)
        return;
    const gboolean flash = purple_prefs_get_bool(pref_flash_window);
    const gboolean count_in_title = purple_prefs_get_bool(pref_waiting_in_title);
    const guint waiting = flash || count_in_title ? count_waiting_calls() : 0;

    for (GList *node = g_alerted; node != nullptr; node = node->next)
        static_cast<AlertedWindow *>(node->data)->holds_call_ = FALSE;
    if (waiting > 0) {
        foreach_caller(mark_call_window, nullptr);
        if (count_in_title)
            if (GtkWindow *window = buddy_list_window())
                ensure_record(window, nullptr);
    }

    for (GList *node = g_alerted; node != nullptr;) {
        auto *record = static_cast<AlertedWindow *>(node->data);
        node = node->next;
        const gboolean focused = gtk_window_has_toplevel_focus(record->window_);
        apply_flash(record, flash && record->holds_call_ && !focused, renew);
        const gboolean titled = count_in_title && waiting > 0 &&
                                (record->holds_call_ || record->conv_window_ == nullptr);
        apply_marker(record, titled ? waiting : 0);
        if (!record->holds_call_ && !record->flashing_ && record->marker_.empty())
            forget_record(record);
    }

    if (renew && g_renew_timer == 0 && any_renewing())
        g_renew_timer = purple_timeout_add(renew_delay_ms, renewal_due_cb, nullptr);
}

// The call's identity (or latest line) changed. A new name is about to title
// its conversation; where that conversation is the tab its window shows,
// Pidgin writes the window's title afresh, without what other plug-ins put
// around the old one: that text is noted, to go around the new name.
void call_changed(Caller *caller)
{
    const char *name = caller_name_to_show(caller);
    PurpleConversation *conv = caller_conversation(caller);
    const char *old_title = purple_conversation_get_title(conv);
    if (name == nullptr || old_title == nullptr || g_strcmp0(old_title, name) == 0)
        return;
    PidginWindow *win = window_of(conv);
    // Another tab in front: its title is the window's.
    if (win == nullptr || !is_tab_shown(conv))
        return;
    AlertedWindow *record = record_of(GTK_WINDOW(win->window));
    const char *window_title = gtk_window_get_title(GTK_WINDOW(win->window));
    const std::string title = record != nullptr
                                  ? title_without_marker(record, window_title)
                                  : std::string(window_title != nullptr ? window_title : "");
    const size_t at = title.rfind(old_title);
    if (at == std::string::npos || title == old_title)
        return;
    if (record == nullptr)
        record = ensure_record(GTK_WINDOW(win->window), win);
    record->renamed_to_ = name;
    record->kept_before_ = title.substr(0, at);
    record->kept_after_ = title.substr(at + std::strlen(old_title));
}

const CallObserver g_observer = {
    [] { refresh(FALSE); }, [] { refresh(TRUE); }, nullptr, call_changed, nullptr,
};

} // namespace

void alerts_start(void)
{
    g_running = TRUE;
    add_call_observer(&g_observer);
    refresh_alerts();
}

void alerts_stop(void)
{
    remove_call_observer(&g_observer);
    g_running = FALSE;
    if (g_renew_timer != 0)
        purple_timeout_remove(g_renew_timer);
    g_renew_timer = 0;
    while (g_alerted != nullptr) {
        auto *record = static_cast<AlertedWindow *>(g_alerted->data);
        apply_flash(record, FALSE, FALSE);
        apply_marker(record, 0);
        forget_record(record);
    }
}

void alerts_conversation_switched(PurpleConversation *) { refresh_alerts(); }

void alerts_conversation_displayed(PidginConversation *) { refresh_alerts(); }

void alerts_blist_created(PurpleBuddyList *) { refresh_alerts(); }

void alerts_pref_changed_cb(const char *, PurplePrefType, gconstpointer, gpointer)
{
    refresh_alerts();
}
