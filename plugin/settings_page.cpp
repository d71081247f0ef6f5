// SPDX-License-Identifier: GPL-2.0-or-later
#include "plugin/settings_page.h"

#include <algorithm>

namespace {

// The first label in a row: a check button's own, or the one beside a spin
// button.
GtkWidget *label_of(GtkWidget *widget)
{
    if (GTK_IS_LABEL(widget))
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget *found = nullptr;
    for (GList *node = children; node != nullptr && found == nullptr; node = node->next)
        found = label_of(GTK_WIDGET(node->data));
    g_list_free(children);
    return found;
}

// The width of the label's text on one line.
int text_width(GtkWidget *label)
{
    PangoLayout *layout =
        gtk_widget_create_pango_layout(label, gtk_label_get_text(GTK_LABEL(label)));
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    int xpad = 0;
    gtk_misc_get_padding(GTK_MISC(label), &xpad, nullptr);
    return width + 2 * xpad;
}

// The row's label takes what the row has to spare at the width it was
// given, or gives up what the row lacks. A wrapping label in GTK 2 wraps at
// the width it is asked to have; set only on a change, so the resize this
// queues settles at once.
void fit_row(GtkWidget *row)
{
    GtkWidget *label = label_of(row);
    if (label == nullptr)
        return;
    GtkRequisition row_wants, label_wants;
    gtk_widget_get_child_requisition(row, &row_wants);
    gtk_widget_get_child_requisition(label, &label_wants);
    GtkAllocation given;
    gtk_widget_get_allocation(row, &given);
    const int room = label_wants.width + given.width - row_wants.width;
    const int width = std::max(1, std::min(text_width(label), room));
    int asked = -1;
    gtk_widget_get_size_request(label, &asked, nullptr);
    if (width != asked)
        gtk_widget_set_size_request(label, width, -1);
}

void page_allocated_cb(GtkWidget *page, GtkAllocation *, gpointer)
{
    GList *rows = gtk_container_get_children(GTK_CONTAINER(page));
    for (GList *node = rows; node != nullptr; node = node->next)
        fit_row(GTK_WIDGET(node->data));
    g_list_free(rows);
}

} // namespace

void fit_labels_to_width(GtkWidget *page)
{
    g_return_if_fail(GTK_IS_CONTAINER(page));
    GList *rows = gtk_container_get_children(GTK_CONTAINER(page));
    for (GList *node = rows; node != nullptr; node = node->next) {
        GtkWidget *label = label_of(GTK_WIDGET(node->data));
        if (label != nullptr)
            gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    }
    g_list_free(rows);
    // A width asked for in GTK 2 replaces the one the rows add up to: the
    // viewport then gives the page its own width, and the rows fit in it.
    gtk_widget_set_size_request(page, 1, -1);
    g_signal_connect_after(page, "size-allocate", G_CALLBACK(page_allocated_cb), nullptr);
}
