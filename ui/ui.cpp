// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/ui.h"

PidginWindow *window_of(PurpleConversation *conv)
{
    PidginConversation *gtkconv = gtkconv_of(conv);
    if (gtkconv == nullptr || pidgin_conv_is_hidden(gtkconv))
        return nullptr;
    PidginWindow *win = pidgin_conv_get_window(gtkconv);
    return win != nullptr && win->window != nullptr ? win : nullptr;
}

bool is_tab_shown(PurpleConversation *conv)
{
    PidginWindow *win = window_of(conv);
    if (win == nullptr)
        return false;
    PidginConversation *gtkconv = gtkconv_of(conv);
    if (win->notebook == nullptr || gtkconv->tab_cont == nullptr)
        return true; // a window of one conversation
    GtkNotebook *notebook = GTK_NOTEBOOK(win->notebook);
    return gtk_notebook_get_current_page(notebook) ==
           gtk_notebook_page_num(notebook, gtkconv->tab_cont);
}

bool is_looked_at(PurpleConversation *conv)
{
    PidginWindow *win = window_of(conv);
    return win != nullptr && gtk_window_has_toplevel_focus(GTK_WINDOW(win->window)) &&
           is_tab_shown(conv);
}

GtkWindow *buddy_list_window(void)
{
    PidginBuddyList *blist = pidgin_blist_get_default_gtk_blist();
    return blist != nullptr && blist->window != nullptr ? GTK_WINDOW(blist->window) : nullptr;
}
