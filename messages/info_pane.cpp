// SPDX-License-Identifier: GPL-2.0-or-later
// The caller's name in Pidgin's info pane, the header above a conversation's
// messages. Pidgin renders the pane's text as Pango markup, and for a
// conversation without a buddy that text is the conversation's title as it
// stands (in brackets while the account is offline), unescaped: a title
// with "<" or "&" would be parsed, not shown. The title of a call with an
// identity is the service's text; wherever Pidgin writes it into the pane,
// the module writes it again, escaped once, so it reads as text. The tab and
// the window title take the title as plain text and keep it as it is.
#include "messages/messages.h"
#include "messages/internal.h"

#include <cstring>
#include <string>

#include <gtk/gtk.h>

#include "calls/calls.h"

#include "ui/ui.h"

namespace {

// The pane of a conversation, or null where it has none.
GtkListStore *info_pane_of(PurpleConversation *conv)
{
    PidginConversation *gtkconv = gtkconv_of(conv);
    return gtkconv != nullptr ? gtkconv->infopane_model : nullptr;
}

// Escapes the pane's text where it is the call's title as Pidgin writes it,
// as it stands or in brackets. The pane's text is the one column of strings
// that holds it (another names the icon).
void escape_title(PurpleConversation *conv, GtkListStore *pane, GtkTreeIter *row)
{
    Caller *caller = find_caller(conv);
    if (caller == nullptr || caller_identity(caller) == nullptr)
        return;
    const char *title = purple_conversation_get_title(conv);
    if (title == nullptr)
        return;
    const std::string bracketed = "(" + std::string(title) + ")";
    auto *model = GTK_TREE_MODEL(pane);
    for (gint column = 0; column < gtk_tree_model_get_n_columns(model); ++column) {
        if (gtk_tree_model_get_column_type(model, column) != G_TYPE_STRING)
            continue;
        gchar *shown = nullptr;
        gtk_tree_model_get(model, row, column, &shown, -1);
        if (shown != nullptr && (std::strcmp(shown, title) == 0 || bracketed == shown)) {
            gchar *escaped = g_markup_escape_text(shown, -1);
            // Written once: the text it changes to is escaped already.
            if (std::strcmp(escaped, shown) != 0)
                gtk_list_store_set(pane, row, column, escaped, -1);
            g_free(escaped);
        }
        g_free(shown);
    }
}

// The pane's text changed: Pidgin wrote it (the title changed, the account
// signed on or off, the caller typed). `data` is the conversation the pane
// was watched for, only compared until it is found among the open ones.
void info_pane_changed_cb(GtkTreeModel *model, GtkTreePath *, GtkTreeIter *row, gpointer data)
{
    auto *conv = static_cast<PurpleConversation *>(data);
    if (g_list_find(purple_get_conversations(), conv) == nullptr ||
        info_pane_of(conv) != GTK_LIST_STORE(model))
        return;
    escape_title(conv, GTK_LIST_STORE(model), row);
}

bool is_watched(GtkListStore *pane, PurpleConversation *conv)
{
    const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA);
    return g_signal_handler_find(pane, match, 0, 0, nullptr,
                                 reinterpret_cast<gpointer>(info_pane_changed_cb), conv) != 0;
}

} // namespace

void show_title_as_text(PurpleConversation *conv)
{
    GtkListStore *pane = info_pane_of(conv);
    if (pane == nullptr)
        return;
    if (!is_watched(pane, conv))
        g_signal_connect(pane, "row-changed", G_CALLBACK(info_pane_changed_cb), conv);
    PidginConversation *gtkconv = gtkconv_of(conv);
    escape_title(conv, pane, &gtkconv->infopane_iter);
}

void stop_showing_titles_as_text(void)
{
    for (GList *node = purple_get_conversations(); node != nullptr; node = node->next) {
        auto *conv = static_cast<PurpleConversation *>(node->data);
        if (GtkListStore *pane = info_pane_of(conv))
            g_signal_handlers_disconnect_by_func(
                pane, reinterpret_cast<gpointer>(info_pane_changed_cb), conv);
    }
}
