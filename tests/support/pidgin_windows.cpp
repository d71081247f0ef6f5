// SPDX-License-Identifier: GPL-2.0-or-later
// The Pidgin side of the rig: windows and conversation tabs built as Pidgin
// builds them, listed where the stand-ins for Pidgin's functions
// (pidgin_standins.cpp) find them, and the recorded sound call. The sound
// call is libpurple's: the test executable exports its own definition, to
// which the module's call resolves first, and which records exactly what was
// asked, without the host's two-second repeat filter.
#include "support/rig.h"

#include "support/pidgin_windows.h"

#include <vector>

#include <connection.h>
#include <signals.h>

namespace rig {

namespace {

PidginWindow *g_conversation_window = nullptr; // where new conversations open

// The columns of Pidgin's info pane: the icon's stock id, the text (rendered
// as markup), the emblem and the protocol's icon.
enum { info_icon, info_text, info_emblem, info_protocol, info_columns };

// As Pidgin's own conversation UI writes the info pane's text for each
// change of the conversation (and of its account's connection): for a
// conversation without a buddy, its title as it stands, in brackets while
// the account is offline; with one, the buddy's name escaped.
void update_info_pane(PurpleConversation *conv)
{
    PidginConversation *gtkconv = gtkconv_of(conv);
    if (gtkconv == nullptr || gtkconv->infopane_model == nullptr)
        return;
    PurpleAccount *account = purple_conversation_get_account(conv);
    const char *title = purple_conversation_get_title(conv);
    std::string text = account != nullptr && purple_account_is_connected(account)
                           ? std::string(title)
                           : "(" + std::string(title) + ")";
    PurpleBuddy *buddy = purple_conversation_get_type(conv) == PURPLE_CONV_TYPE_IM
                             ? purple_find_buddy(account, purple_conversation_get_name(conv))
                             : nullptr;
    if (buddy != nullptr) {
        char *escaped = g_markup_escape_text(purple_buddy_get_contact_alias(buddy), -1);
        text = escaped;
        g_free(escaped);
    }
    gtk_list_store_set(gtkconv->infopane_model, &gtkconv->infopane_iter, info_text, text.c_str(),
                       -1);
    gtk_widget_queue_draw(gtkconv->infopane);
}

void conversation_updated_cb(PurpleConversation *conv, PurpleConvUpdateType, gpointer)
{
    update_info_pane(conv);
}

void connection_changed_cb(PurpleConnection *, gpointer)
{
    for (GList *node = purple_get_conversations(); node != nullptr; node = node->next)
        update_info_pane(static_cast<PurpleConversation *>(node->data));
}

int g_pidgin_ui_handle;

void free_gtkconv(PidginConversation *gtkconv)
{
    for (GList *node = gtkconv->convs; node != nullptr; node = node->next) {
        auto *conv = static_cast<PurpleConversation *>(node->data);
        if (conv->ui_data == gtkconv)
            conv->ui_data = nullptr;
    }
    g_list_free(gtkconv->convs);
    g_free(gtkconv);
}

void restore_primary_cb(GtkWidget *entry, gpointer)
{
    gtk_text_buffer_add_selection_clipboard(gtk_text_view_get_buffer(GTK_TEXT_VIEW(entry)),
                                            gtk_widget_get_clipboard(entry, GDK_SELECTION_PRIMARY));
}

// As Pidgin's: a conversation placed in a window is announced as displayed
// at once, before the core's "conversation-created".
void create_conversation(PurpleConversation *conv)
{
    if (g_conversation_window == nullptr)
        return;
    PidginConversation *gtkconv = new_pidgin_conversation(g_conversation_window, conv);
    purple_signal_emit(pidgin_conversations_get_handle(), "conversation-displayed", gtkconv);
}

// As Pidgin's: the tab goes with the conversation, and with it the entry.
void destroy_conversation(PurpleConversation *conv)
{
    PidginConversation *gtkconv = gtkconv_of(conv);
    if (gtkconv == nullptr)
        return;
    if (PidginWindow *win = gtkconv->win)
        win->gtkconvs = g_list_remove(win->gtkconvs, gtkconv);
    gtk_widget_destroy(gtkconv->tab_cont);
    free_gtkconv(gtkconv);
}

// As Pidgin's pidgin_conv_present_conversation, as far as it goes without a
// user's event: a hidden conversation is shown in the window conversations
// open in. Switching its tab and raising its window are the caller's.
void present_conversation(PurpleConversation *conv);

} // namespace

PidginWindow *new_pidgin_window()
{
    auto *win = g_new0(PidginWindow, 1);
    win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win->window), 480, 320);
    win->notebook = gtk_notebook_new();
    gtk_container_add(GTK_CONTAINER(win->window), win->notebook);
    gtk_widget_show_all(win->window);
    g_pidgin_windows = g_list_append(g_pidgin_windows, win);
    return win;
}

PidginConversation *new_pidgin_conversation(PidginWindow *win, PurpleConversation *conv)
{
    auto *gtkconv = g_new0(PidginConversation, 1);
    gtkconv->active_conv = conv;
    gtkconv->convs = conv != nullptr ? g_list_prepend(nullptr, conv) : nullptr;
    gtkconv->win = win;

    gtkconv->tab_cont = gtk_vbox_new(FALSE, 0);
    // The info pane, as Pidgin builds it: a cell view of a one-row list whose
    // text column is rendered as markup.
    gtkconv->infopane_hbox = gtk_hbox_new(FALSE, 0);
    gtkconv->infopane_model = gtk_list_store_new(info_columns, G_TYPE_STRING, G_TYPE_STRING,
                                                 GDK_TYPE_PIXBUF, GDK_TYPE_PIXBUF);
    gtkconv->infopane = gtk_cell_view_new();
    gtk_cell_view_set_model(GTK_CELL_VIEW(gtkconv->infopane),
                            GTK_TREE_MODEL(gtkconv->infopane_model));
    g_object_unref(gtkconv->infopane_model); // the view's now
    gtk_list_store_append(gtkconv->infopane_model, &gtkconv->infopane_iter);
    gtk_list_store_set(gtkconv->infopane_model, &gtkconv->infopane_iter, info_icon,
                       "pidgin-status-available", -1);
    GtkTreePath *row = gtk_tree_path_new_from_indices(0, -1);
    gtk_cell_view_set_displayed_row(GTK_CELL_VIEW(gtkconv->infopane), row);
    gtk_tree_path_free(row);
    GtkCellRenderer *text = gtk_cell_renderer_text_new();
    gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(gtkconv->infopane), text, TRUE);
    gtk_cell_layout_set_attributes(GTK_CELL_LAYOUT(gtkconv->infopane), text, "markup", info_text,
                                   nullptr);
    gtk_box_pack_start(GTK_BOX(gtkconv->infopane_hbox), gtkconv->infopane, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(gtkconv->tab_cont), gtkconv->infopane_hbox, FALSE, FALSE, 0);
    gtkconv->lower_hbox = gtk_vbox_new(FALSE, 0);
    gtkconv->toolbar = gtk_hbox_new(FALSE, 0);
    gtk_box_pack_start(GTK_BOX(gtkconv->toolbar), gtk_button_new_with_label("B"), FALSE, FALSE, 0);
    gtkconv->entry = gtk_text_view_new();
    gtkconv->entry_buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(gtkconv->entry));
    gtk_box_pack_start(GTK_BOX(gtkconv->lower_hbox), gtkconv->toolbar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(gtkconv->lower_hbox), gtkconv->entry, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(gtkconv->tab_cont), gtkconv->lower_hbox, FALSE, FALSE, 0);
    gtkconv->tab_label = gtk_label_new(conv != nullptr ? purple_conversation_get_name(conv) : "");
    // Shown before it is added, as Pidgin adds a tab: the first tab of a
    // window is the one it shows, a later one opens behind it.
    gtk_widget_show_all(gtkconv->tab_cont);
    gtk_notebook_append_page(GTK_NOTEBOOK(win->notebook), gtkconv->tab_cont, gtkconv->tab_label);
    // As in a window on screen: the realized entry has its layout, and with
    // it the view's own handlers on the buffer, whether its tab is in front
    // or not.
    gtk_widget_realize(gtkconv->entry);
    // Test processes share one display: a selection made in the entry stays
    // the entry's own instead of going to the display's PRIMARY selection,
    // where another test taking PRIMARY would clear it. The view drops
    // PRIMARY itself when unrealized, so it gets it back just before.
    gtk_text_buffer_remove_selection_clipboard(
        gtkconv->entry_buffer, gtk_widget_get_clipboard(gtkconv->entry, GDK_SELECTION_PRIMARY));
    g_signal_connect(gtkconv->entry, "unrealize", G_CALLBACK(restore_primary_cb), nullptr);

    win->gtkconvs = g_list_append(win->gtkconvs, gtkconv);
    if (conv != nullptr) {
        conv->ui_data = gtkconv;
        update_info_pane(conv);
    }
    return gtkconv;
}

void destroy_pidgin_window(PidginWindow *win)
{
    g_pidgin_windows = g_list_remove(g_pidgin_windows, win);
    if (g_conversation_window == win)
        g_conversation_window = nullptr;
    if (g_hidden_conversations == win)
        g_hidden_conversations = nullptr;
    gtk_widget_destroy(win->window);
    for (GList *node = win->gtkconvs; node != nullptr; node = node->next)
        free_gtkconv(static_cast<PidginConversation *>(node->data));
    g_list_free(win->gtkconvs);
    g_free(win);
}

namespace {

// Moves a tab, with its widgets, into another window's notebook.
void move_tab(PidginConversation *gtkconv, PidginWindow *to)
{
    PidginWindow *from = gtkconv->win;
    g_object_ref(gtkconv->tab_cont);
    g_object_ref(gtkconv->tab_label);
    gtk_container_remove(GTK_CONTAINER(from->notebook), gtkconv->tab_cont);
    from->gtkconvs = g_list_remove(from->gtkconvs, gtkconv);
    gtk_notebook_append_page(GTK_NOTEBOOK(to->notebook), gtkconv->tab_cont, gtkconv->tab_label);
    g_object_unref(gtkconv->tab_label);
    g_object_unref(gtkconv->tab_cont);
    to->gtkconvs = g_list_append(to->gtkconvs, gtkconv);
    gtkconv->win = to;
}

} // namespace

void hide_conversation(PurpleConversation *conv)
{
    if (g_hidden_conversations == nullptr) {
        // As Pidgin's: a window like the others, never shown or listed.
        g_hidden_conversations = g_new0(PidginWindow, 1);
        g_hidden_conversations->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_hidden_conversations->notebook = gtk_notebook_new();
        gtk_container_add(GTK_CONTAINER(g_hidden_conversations->window),
                          g_hidden_conversations->notebook);
    }
    move_tab(gtkconv_of(conv), g_hidden_conversations);
}

void show_conversation(PurpleConversation *conv, PidginWindow *into)
{
    PidginConversation *gtkconv = gtkconv_of(conv);
    move_tab(gtkconv, into);
    purple_signal_emit(pidgin_conversations_get_handle(), "conversation-displayed", gtkconv);
}

PidginBuddyList *new_pidgin_blist()
{
    g_pidgin_blist = g_new0(PidginBuddyList, 1);
    g_pidgin_blist->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(g_pidgin_blist->window), "Buddy List");
    gtk_widget_show_all(g_pidgin_blist->window);
    purple_signal_emit(pidgin_blist_get_handle(), "gtkblist-created", purple_get_blist());
    return g_pidgin_blist;
}

void destroy_pidgin_blist()
{
    if (g_pidgin_blist == nullptr)
        return;
    gtk_widget_destroy(g_pidgin_blist->window);
    g_free(g_pidgin_blist);
    g_pidgin_blist = nullptr;
}

void give_focus(GtkWidget *window, bool in)
{
    GdkEvent *event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = in ? TRUE : FALSE;
    gtk_widget_event(window, event);
    gdk_event_free(event);
}

void open_conversations_in(PidginWindow *win)
{
    g_conversation_window = win;
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // libpurple has no getter for the conversation UI's operations; a
    // conversation carries them, so a short-lived one on any signed-on
    // account shows the record in place (the rig's recorders), which then
    // gains the two operations.
    PurpleConversationUiOps *ops = nullptr;
    for (GList *node = purple_accounts_get_all(); node != nullptr && ops == nullptr;
         node = node->next) {
        auto *account = static_cast<PurpleAccount *>(node->data);
        if (!purple_account_is_connected(account))
            continue;
        PurpleConversation *probe =
            purple_conversation_new(PURPLE_CONV_TYPE_IM, account, "ui-ops-probe");
        ops = purple_conversation_get_ui_ops(probe);
        purple_conversation_destroy(probe);
    }
    static PurpleConversationUiOps own_ops = {};
    if (ops == nullptr) {
        ops = &own_ops;
        purple_conversations_set_ui_ops(ops);
    }
    ops->create_conversation = create_conversation;
    ops->destroy_conversation = destroy_conversation;
    // Pidgin's own handlers, connected before any plug-in's.
    purple_signal_connect(purple_conversations_get_handle(), "conversation-updated",
                          &g_pidgin_ui_handle, PURPLE_CALLBACK(conversation_updated_cb), nullptr);
    purple_signal_connect(purple_connections_get_handle(), "signed-on", &g_pidgin_ui_handle,
                          PURPLE_CALLBACK(connection_changed_cb), nullptr);
    purple_signal_connect(purple_connections_get_handle(), "signed-off", &g_pidgin_ui_handle,
                          PURPLE_CALLBACK(connection_changed_cb), nullptr);
    ops->present = present_conversation;
}

std::string info_pane_text(PurpleConversation *conv)
{
    PidginConversation *gtkconv = gtkconv_of(conv);
    if (gtkconv == nullptr)
        return "";
    gchar *text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(gtkconv->infopane_model), &gtkconv->infopane_iter, info_text,
                       &text, -1);
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

namespace {

void present_conversation(PurpleConversation *conv)
{
    PidginConversation *gtkconv = gtkconv_of(conv);
    PidginWindow *into = g_conversation_window != nullptr
                             ? g_conversation_window
                             : static_cast<PidginWindow *>(g_list_nth_data(g_pidgin_windows, 0));
    if (gtkconv != nullptr && pidgin_conv_is_hidden(gtkconv) && into != nullptr)
        show_conversation(conv, into);
}

} // namespace

bool init_gtk()
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0)
            g_usleep(200 * 1000);
        if (gtk_init_check(nullptr, nullptr))
            return true;
    }
    return false;
}

void WindowTest::SetUp()
{
    Test::SetUp();
    const bool display = init_gtk();
    const char *name = g_getenv("DISPLAY");
    ASSERT_TRUE(display) << "GTK needs a display (DISPLAY=" << (name ? name : "")
                         << "): run under xvfb-run -a";
    gtk_ready_ = true;
    window_ = new_pidgin_window();
    open_conversations_in(window_);
}

void WindowTest::TearDown()
{
    Test::TearDown();
    if (!gtk_ready_)
        return;
    while (g_pidgin_windows != nullptr)
        destroy_pidgin_window(static_cast<PidginWindow *>(g_pidgin_windows->data));
    if (g_hidden_conversations != nullptr)
        destroy_pidgin_window(g_hidden_conversations);
    destroy_pidgin_blist();
}

guint count_handlers(gpointer instance, const char *signal)
{
    // Each one found is blocked so the next search finds another.
    const guint id = g_signal_lookup(signal, G_OBJECT_TYPE(instance));
    const auto mask = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
    std::vector<gulong> found;
    while (gulong handler =
               g_signal_handler_find(instance, mask, id, 0, nullptr, nullptr, nullptr)) {
        found.push_back(handler);
        g_signal_handler_block(instance, handler);
    }
    for (gulong handler : found)
        g_signal_handler_unblock(instance, handler);
    return static_cast<guint>(found.size());
}

void process_gtk_events()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

} // namespace rig

extern "C" {

G_MODULE_EXPORT void purple_sound_play_event(PurpleSoundEventID event, const PurpleAccount *account)
{
    rig::recorded().sounds.push_back(rig::Sound{event, account});
}

} // extern "C"
