// SPDX-License-Identifier: GPL-2.0-or-later
// Pidgin windows and conversation tabs a test can set up, built with real
// GTK+ 2 widgets, as the stand-ins for Pidgin's own functions
// (pidgin_standins.cpp) report them to the module.
#pragma once

#include <string>

#include "ui/ui.h" // Pidgin's headers, as the module includes them

namespace rig {
// PidginWindow *, as the stand-in pidgin_conv_windows_get_list() returns them
// (pidgin_standins.cpp); owned by the test. Empty where none is opened.
extern GList *g_pidgin_windows;
// The window that holds hidden conversations (pidgin_conv_is_hidden), never
// listed; null where none is.
extern PidginWindow *g_hidden_conversations;
// The buddy-list window, as pidgin_blist_get_default_gtk_blist() returns it;
// null where none is opened.
extern PidginBuddyList *g_pidgin_blist;

// Pidgin's structures filled with real GTK+ 2 widgets, for tests that have
// called gtk_init (and so need a display). Headless tests never touch them.
//
// A shown top-level window with a notebook of conversation tabs, listed in
// g_pidgin_windows until destroy_pidgin_window.
PidginWindow *new_pidgin_window();
// A tab in `win` as Pidgin builds one for `conv`: a toolbar box (with a
// button at its start, like the formatting buttons) above a text view whose
// buffer is entry_buffer. Sets conv->ui_data, so PIDGIN_CONVERSATION(conv)
// finds it; the window owns the widgets, destroy_pidgin_window the record.
PidginConversation *new_pidgin_conversation(PidginWindow *win, PurpleConversation *conv);
// The text of the tab's info pane (the header above its messages) as it
// stands in the pane's model, which renders it as Pango markup. The rig
// writes it as Pidgin does from "conversation-updated" and the connections'
// "signed-on" and "signed-off": for a conversation without a buddy its title
// unescaped, in brackets while the account is offline; with one, the
// buddy's name escaped.
std::string info_pane_text(PurpleConversation *conv);
// Destroys the window with every tab in it and frees the records; their
// conversations are left without UI data.
void destroy_pidgin_window(PidginWindow *win);
// From now on every new conversation gets its tab in `win` before
// "conversation-created" is emitted (the conversation UI's
// create_conversation), and loses it when it is destroyed; null stops that.
// Call it first before the module loads: it then opens and closes a
// conversation of its own on a signed-on account; later calls only switch
// the window. A hidden conversation that is presented
// (purple_conversation_present) is shown in that window, as Pidgin does.
void open_conversations_in(PidginWindow *win);
// Hides the conversation as Pidgin does: its tab moves into the window of
// hidden conversations (made at first use, never shown); `into` null shows
// it again in that window.
void hide_conversation(PurpleConversation *conv);
void show_conversation(PurpleConversation *conv, PidginWindow *into);
// The buddy-list window, titled "Buddy List" and shown, announced with
// "gtkblist-created"; destroy_pidgin_blist destroys it.
PidginBuddyList *new_pidgin_blist();
void destroy_pidgin_blist();
// Tells the window, as the X server would, that it gained or lost the focus:
// GTK's has-toplevel-focus follows. Test processes share one display, where
// a real focus would be taken from one test by another.
void give_focus(GtkWidget *window, bool in);
// Handlers connected to `signal` on `instance` and not blocked, whatever
// their function or data: how a test sees that the module connected or
// disconnected its own.
guint count_handlers(gpointer instance, const char *signal);
// Runs GTK's pending events (size allocation, redraws).
void process_gtk_events();
// gtk_init_check on the test display. Test processes share one virtual
// display, and under a heavily loaded parallel run a connection was seen to
// fail now and then, so a few attempts are made; false when none worked.
bool init_gtk();
} // namespace rig
