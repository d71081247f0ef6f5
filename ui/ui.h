// SPDX-License-Identifier: GPL-2.0-or-later
// Pidgin's UI as the module sees it: Pidgin's own headers, and the few
// lookups of its conversation windows that the folders share.
//
// Pidgin's headers have no C++ guards of their own, and gtkblist.h names a
// parameter `new` (a keyword in C++): every file of the module includes them
// through this header alone, which wraps them in extern "C" (so the module
// binds Pidgin's unmangled names) and renames that parameter. A file may
// include it first.
//
// Every lookup takes a conversation of the module's UI and answers from
// Pidgin's records as they stand; nothing is kept, so a conversation or
// window Pidgin destroyed later is never reached through them.
#pragma once

#include <gtk/gtk.h>

#include <conversation.h>

extern "C" {
#define new new_
#include <gtkblist.h>
#undef new
#include <gtkconv.h>
#include <gtkconvwin.h>
#include <gtkplugin.h>
}

// The conversation's Pidgin side (its UI data); null before Pidgin gives it
// one, and in a host other than Pidgin.
inline PidginConversation *gtkconv_of(PurpleConversation *conv)
{
    return static_cast<PidginConversation *>(conv->ui_data);
}

// The Pidgin window the conversation's tab is in; null while it has none or
// Pidgin keeps it hidden (the agent closed its tab), and while that window
// has no GTK window.
PidginWindow *window_of(PurpleConversation *conv);

// TRUE when the conversation's tab is the one its window shows (a window
// without tabs shows its one conversation); FALSE without a window
// (window_of).
bool is_tab_shown(PurpleConversation *conv);

// TRUE while the agent looks at the conversation: its tab is shown
// (is_tab_shown) in a window that has the keyboard focus.
bool is_looked_at(PurpleConversation *conv);

// The buddy list's window; null while Pidgin has none.
GtkWindow *buddy_list_window(void);
