// SPDX-License-Identifier: GPL-2.0-or-later
// Character counter: a countdown from 140 at the right end of a conversation's
// toolbar, kept current as the agent types. The toolbar owns the label and
// its separator once they are packed into it.
#pragma once

#include <gtk/gtk.h>

#include <conversation.h>

#include "ui/ui.h"

// What the counter leaves on a toolbar: its label, by widget name, and the
// object data keys under which the toolbar holds the label and its separator.
inline constexpr char counter_label_name[] = "convcharcount_label";
inline constexpr char counter_key[] = "gtk-convcharcount-counter";
inline constexpr char counter_sep_key[] = "gtk-convcharcount-sep";

// At load, while the char_count preference is on: every conversation of a
// service account open in any conversation window gets a counter. At
// unload: every conversation loses its counter, also one attached before
// char_count was switched off.
void counter_start(void);
void counter_stop(void);

// A new service conversation ("conversation-created") gets a counter while
// the char_count preference is on. A conversation Pidgin creates hidden,
// without a window, gets it instead when it is first shown (Pidgin's
// "conversation-displayed"), which Pidgin also announces for every new
// conversation it gives a window: one counter either way.
void counter_conversation_created(PurpleConversation *conv);
void counter_conversation_displayed(PidginConversation *gtkconv);
