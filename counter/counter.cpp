// SPDX-License-Identifier: GPL-2.0-or-later
#include "counter/counter.h"

#include <prefs.h>

#include "service/service.h"
#include "settings/settings.h"

namespace {

// Shows in each service conversation's toolbar how many characters are left of the limit, updated
// as the entry text changes. Attaching packs a label and a separator into the toolbar, stores both
// on it under keys, and connects two handlers to the entry buffer; these compute the remaining
// count and hand it to the label. The stored label is the only record that a tab has a counter, so
// attaching, updating and detaching all look it up. Tabs are reached through a walk over all
// windows, or one at a time when a conversation is created or displayed.
constexpr int char_limit = 140;
// Shown until the first edit, so it must spell the same number as char_limit.
constexpr char initial_text[] = "140";

void insert_text_cb(GtkTextBuffer *textbuffer, GtkTextIter *position, gchar *new_text,
                    gint new_text_length, gpointer user_data);
void delete_text_cb(GtkTextBuffer *textbuffer, GtkTextIter *start_pos, GtkTextIter *end_pos,
                    gpointer user_data);

GtkWidget *stored_widget(GtkWidget *toolbar, const char *key)
{
    return static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(toolbar), key));
}

void redraw_window(PidginConversation *gtkconv)
{
    PidginWindow *win = pidgin_conv_get_window(gtkconv);
    if (win != nullptr && win->window != nullptr)
        gtk_widget_queue_draw(win->window);
}

// Removes the widget stored under `key` from the toolbar, which drops its
// last reference, and forgets it.
void remove_stored(GtkWidget *toolbar, const char *key)
{
    if (GtkWidget *widget = stored_widget(toolbar, key))
        gtk_container_remove(GTK_CONTAINER(toolbar), widget);
    // The key holds a bare pointer, not a reference. Left set, it would point at a destroyed
    // widget, and the next attach would take the tab as having a counter already.
    g_object_set_data(G_OBJECT(toolbar), key, nullptr);
}

void attach_to_gtkconv(PidginConversation *gtkconv, gpointer)
{
    g_return_if_fail(gtkconv != nullptr);
    g_return_if_fail(gtkconv->toolbar != nullptr);

    // Pidgin announces a new window's conversation twice ("conversation-
    // displayed", then "conversation-created"): one counter is enough.
    if (stored_widget(gtkconv->toolbar, counter_key) != nullptr)
        return;

    GtkBox *toolbar = GTK_BOX(gtkconv->toolbar);
    GtkWidget *label = gtk_label_new(nullptr);
    gtk_widget_set_name(label, counter_label_name);
    gtk_label_set_text(GTK_LABEL(label), initial_text);
    gtk_box_pack_end(toolbar, label, FALSE, FALSE, 0);
    gtk_widget_show(label);
    g_object_set_data(G_OBJECT(toolbar), counter_key, label);

    // Packed at the end after the label, so it sits just left of it.
    GtkWidget *sep = gtk_vseparator_new();
    gtk_box_pack_end(toolbar, sep, FALSE, FALSE, 0);
    gtk_widget_show(sep);
    g_object_set_data(G_OBJECT(toolbar), counter_sep_key, sep);

    // Before the buffer's own handler, so the count is of the text to come.
    g_signal_connect(G_OBJECT(gtkconv->entry_buffer), "insert_text", G_CALLBACK(insert_text_cb),
                     gtkconv);
    g_signal_connect(G_OBJECT(gtkconv->entry_buffer), "delete_range", G_CALLBACK(delete_text_cb),
                     gtkconv);

    redraw_window(gtkconv);
}

void detach_from_gtkconv(PidginConversation *gtkconv, gpointer)
{
    g_return_if_fail(gtkconv != nullptr);

    if (gtkconv->entry_buffer != nullptr) {
        const auto mask = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA);
        g_signal_handlers_disconnect_matched(G_OBJECT(gtkconv->entry_buffer), mask, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(insert_text_cb), gtkconv);
        g_signal_handlers_disconnect_matched(G_OBJECT(gtkconv->entry_buffer), mask, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(delete_text_cb), gtkconv);
    }

    if (gtkconv->toolbar != nullptr) {
        remove_stored(gtkconv->toolbar, counter_key);
        remove_stored(gtkconv->toolbar, counter_sep_key);
    }

    redraw_window(gtkconv);
}

void attach_to_pidgin_window(PidginWindow *win, gpointer)
{
    g_return_if_fail(win != nullptr);
    for (GList *node = pidgin_conv_window_get_gtkconvs(win); node != nullptr; node = node->next) {
        auto *gtkconv = static_cast<PidginConversation *>(node->data);
        if (is_conv_on_vellomar(gtkconv->active_conv))
            attach_to_gtkconv(gtkconv, nullptr);
    }
}

void detach_from_pidgin_window(PidginWindow *win, gpointer)
{
    g_return_if_fail(win != nullptr);
    for (GList *node = pidgin_conv_window_get_gtkconvs(win); node != nullptr; node = node->next)
        detach_from_gtkconv(static_cast<PidginConversation *>(node->data), nullptr);
}

void update_text(gpointer user_data, int num_chars)
{
    auto *gtkconv = static_cast<PidginConversation *>(user_data);
    g_return_if_fail(gtkconv != nullptr);
    if (gtkconv->toolbar == nullptr)
        return;
    GtkWidget *label = stored_widget(gtkconv->toolbar, counter_key);
    if (label == nullptr)
        return;
    char text[16];
    g_snprintf(text, sizeof text, "%i", num_chars);
    gtk_label_set_text(GTK_LABEL(label), text);
}

// Both buffer handlers run before the buffer changes: they count what the
// entry will hold afterwards.
void insert_text_cb(GtkTextBuffer *textbuffer, GtkTextIter *, gchar *new_text, gint new_text_length,
                    gpointer user_data)
{
    g_return_if_fail(textbuffer != nullptr);
    // The signal gives the length in bytes; the limit is in characters.
    const glong inserted =
        new_text != nullptr && new_text_length > 0 ? g_utf8_strlen(new_text, new_text_length) : 0;
    const int remaining =
        char_limit - gtk_text_buffer_get_char_count(textbuffer) - static_cast<int>(inserted);
    update_text(user_data, remaining);
}

void delete_text_cb(GtkTextBuffer *textbuffer, GtkTextIter *start_pos, GtkTextIter *end_pos,
                    gpointer user_data)
{
    g_return_if_fail(textbuffer != nullptr);
    g_return_if_fail(start_pos != nullptr);
    g_return_if_fail(end_pos != nullptr);
    const int deleted = gtk_text_iter_get_offset(end_pos) - gtk_text_iter_get_offset(start_pos);
    const int remaining = char_limit - gtk_text_buffer_get_char_count(textbuffer) + ABS(deleted);
    update_text(user_data, remaining);
}

} // namespace

void counter_start(void)
{
    if (!purple_prefs_get_bool(pref_char_count))
        return;
    for (GList *node = pidgin_conv_windows_get_list(); node != nullptr; node = node->next)
        attach_to_pidgin_window(static_cast<PidginWindow *>(node->data), nullptr);
}

void counter_stop(void)
{
    for (GList *node = pidgin_conv_windows_get_list(); node != nullptr; node = node->next)
        detach_from_pidgin_window(static_cast<PidginWindow *>(node->data), nullptr);
}

void counter_conversation_created(PurpleConversation *conv)
{
    g_return_if_fail(conv != nullptr);
    if (!purple_prefs_get_bool(pref_char_count) || !is_conv_on_vellomar(conv))
        return;
    // Pidgin creates the conversation of a message it hides (its "Hide new
    // IM conversations") without a window: it gets its counter when shown.
    PidginConversation *gtkconv = gtkconv_of(conv);
    if (gtkconv == nullptr)
        return;
    attach_to_gtkconv(gtkconv, nullptr);
}

void counter_conversation_displayed(PidginConversation *gtkconv)
{
    g_return_if_fail(gtkconv != nullptr);
    if (!purple_prefs_get_bool(pref_char_count) || !is_conv_on_vellomar(gtkconv->active_conv))
        return;
    // A conversation hidden after it was shown has its counter still.
    if (gtkconv->toolbar == nullptr)
        return;
    attach_to_gtkconv(gtkconv, nullptr);
}
