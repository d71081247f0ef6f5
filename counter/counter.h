// SPDX-License-Identifier: GPL-2.0-or-later
// Character counter: a countdown from 140 at the right end of a conversation's
// toolbar, kept current as the agent types. The toolbar owns the label and
// its separator once they are packed into it.
#pragma once

#include <gtk/gtk.h>

#include <conversation.h>

extern "C" {
#include <gtkconv.h>
#include <gtkconvwin.h>
}

// What the counter leaves on a toolbar: its label, by widget name, and the
// object data keys under which the toolbar holds the label and its separator.
inline constexpr char counter_label_name[] = "convcharcount_label";
inline constexpr char counter_key[] = "gtk-convcharcount-counter";
inline constexpr char counter_sep_key[] = "gtk-convcharcount-sep";

void attach_to_gtkconv(PidginConversation *gtkconv, gpointer null);
void detach_from_gtkconv(PidginConversation *gtkconv, gpointer null);
void attach_to_pidgin_window(PidginWindow *win, gpointer null);
void detach_from_pidgin_window(PidginWindow *win, gpointer null);
void attach_to_all_windows(void);
void detach_from_all_windows(void);

void conv_created_cb(PurpleConversation *conv, gpointer null);
void insert_text_cb(GtkTextBuffer *textbuffer, GtkTextIter *position, gchar *new_text,
                    gint new_text_length, gpointer user_data);
void delete_text_cb(GtkTextBuffer *textbuffer, GtkTextIter *start_pos, GtkTextIter *end_pos,
                    gpointer user_data);
void update_text(gpointer user_data, int num_chars);
