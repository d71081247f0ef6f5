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

// Every conversation of a service account open in any conversation window
// gets a counter (at load); every conversation loses its counter (at unload).
void attach_to_all_windows(void);
void detach_from_all_windows(void);

// Handler of "conversation-created": a new service conversation gets a
// counter while the char_count preference is on.
// A conversation Pidgin creates hidden, without a window, gets its counter
// instead from Pidgin's "conversation-displayed", when it is first shown.
void conv_created_cb(PurpleConversation *conv, gpointer null);
void counter_conversation_displayed_cb(PidginConversation *gtkconv, gpointer null);
