// SPDX-License-Identifier: GPL-2.0-or-later
// The settings page fitted to the dialog it opens in: a page laid out as
// Pidgin lays out a preference frame (check buttons, labels beside spin
// buttons sharing one width), in a scrolled area as Pidgin's plug-in dialog
// holds it, at the dialog's width and at others. Every label and control
// lies inside the visible width, nothing scrolls sideways, and a label
// wraps only when its text is wider than its row has room for.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "plugin/settings_page.h"

namespace {

// The module's English labels, the longest of its languages.
const char spin_label[] = "Time in seconds between new message alerts.";
const char long_label[] = "Display remaining character count from 140 characters in chat window.";
const std::vector<std::string> check_labels = {
    "Send Gone notifications.", long_label, "Flash the windows of waiting calls.",
    "Count waiting calls in window titles.", "Notify the desktop of waiting calls."};
const char urgent_label[] = "Urgent after waiting (seconds, 0 never):";

int text_width(GtkWidget *label)
{
    int width = 0;
    PangoLayout *line = gtk_widget_create_pango_layout(label, gtk_label_get_text(GTK_LABEL(label)));
    pango_layout_get_pixel_size(line, &width, nullptr);
    g_object_unref(line);
    return width;
}

int lines(GtkWidget *label)
{
    return pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(label)));
}

class SettingsPage : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr))
            << "GTK needs a display: run under xvfb-run -a";
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // As Pidgin's page: a box with a border, rows 16 apart.
        page_ = gtk_vbox_new(FALSE, 16);
        gtk_container_set_border_width(GTK_CONTAINER(page_), 12);
        GtkSizeGroup *group = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
        add_spin_row(spin_label, group);
        for (const std::string &text : check_labels) {
            GtkWidget *check = gtk_check_button_new_with_mnemonic(text.c_str());
            gtk_box_pack_start(GTK_BOX(page_), check, FALSE, FALSE, 0);
            labels_.push_back(gtk_bin_get_child(GTK_BIN(check)));
            controls_.push_back(check);
        }
        add_spin_row(urgent_label, group);
        g_object_unref(group);
        // As Pidgin's dialog holds it: scrolled both ways, at least 400 by 400.
        scrolled_ = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled_), GTK_POLICY_AUTOMATIC,
                                       GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled_), GTK_SHADOW_IN);
        gtk_widget_set_size_request(scrolled_, GetParam(), 400);
        gtk_scrolled_window_add_with_viewport(GTK_SCROLLED_WINDOW(scrolled_), page_);
        gtk_container_add(GTK_CONTAINER(window_), scrolled_);
    }

    void TearDown() override
    {
        if (window_ != nullptr)
            gtk_widget_destroy(window_);
        settle();
    }

    void add_spin_row(const char *text, GtkSizeGroup *group)
    {
        GtkWidget *row = gtk_hbox_new(FALSE, 5);
        GtkWidget *label = gtk_label_new_with_mnemonic(text);
        gtk_misc_set_alignment(GTK_MISC(label), 0, 0.5);
        gtk_size_group_add_widget(group, label);
        GtkWidget *spin = gtk_spin_button_new_with_range(0, 120, 1);
        gtk_widget_set_size_request(spin, 50, -1);
        gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), spin, FALSE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(page_), row, FALSE, FALSE, 0);
        labels_.push_back(label);
        controls_.push_back(spin);
    }

    static void settle()
    {
        for (int i = 0; i < 50; ++i) {
            while (gtk_events_pending())
                gtk_main_iteration();
            g_usleep(2000);
        }
    }

    void show()
    {
        gtk_widget_show_all(window_);
        settle();
    }

    // The visible width of the page: what the scrolled area shows of it.
    int visible_width() const
    {
        GtkAdjustment *h = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scrolled_));
        return static_cast<int>(gtk_adjustment_get_page_size(h));
    }

    int page_width() const
    {
        GtkAdjustment *h = gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scrolled_));
        return static_cast<int>(gtk_adjustment_get_upper(h));
    }

    // Right edge in the page's coordinates (every row is drawn on the
    // viewport's own window, as the page is).
    static int right_edge(GtkWidget *widget)
    {
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        return a.x + a.width;
    }

    GtkWidget *window_ = nullptr, *scrolled_ = nullptr, *page_ = nullptr;
    std::vector<GtkWidget *> labels_, controls_;
};

TEST_P(SettingsPage, EveryLabelAndControlLiesInsideTheVisibleWidth)
{
    fit_labels_to_width(page_);
    show();
    const int visible = visible_width();
    EXPECT_LE(page_width(), visible) << "nothing to scroll sideways";
    for (GtkWidget *label : labels_) {
        const std::string text = gtk_label_get_text(GTK_LABEL(label));
        EXPECT_LE(right_edge(label), visible) << text;
        int drawn = 0;
        pango_layout_get_pixel_size(gtk_label_get_layout(GTK_LABEL(label)), &drawn, nullptr);
        GtkAllocation a;
        gtk_widget_get_allocation(label, &a);
        EXPECT_LE(drawn, a.width) << "drawn within its own width: " << text;
    }
    for (GtkWidget *control : controls_)
        EXPECT_LE(right_edge(control), visible)
            << G_OBJECT_TYPE_NAME(control) << " beside "
            << gtk_label_get_text(GTK_LABEL(labels_[&control - controls_.data()]));
}

TEST_P(SettingsPage, ALabelWrapsOnlyWhenItsTextIsWiderThanItsRoom)
{
    fit_labels_to_width(page_);
    show();
    for (GtkWidget *label : labels_) {
        const std::string text = gtk_label_get_text(GTK_LABEL(label));
        GtkAllocation a;
        gtk_widget_get_allocation(label, &a);
        if (text_width(label) <= a.width)
            EXPECT_EQ(lines(label), 1) << text;
        else
            EXPECT_GT(lines(label), 1) << text;
        // Its own width: the labels beside spin buttons share the widest.
        int asked = 0;
        gtk_widget_get_size_request(label, &asked, nullptr);
        EXPECT_LE(asked, text_width(label)) << "asks no more than its text: " << text;
    }
}

// The page follows the dialog as it is widened: the labels wrapped at the
// width it opened with are whole on one line again once there is room.
TEST_P(SettingsPage, WideningTheDialogUnwrapsTheLabels)
{
    fit_labels_to_width(page_);
    show();
    gtk_widget_set_size_request(scrolled_, 1200, 400);
    settle();
    for (GtkWidget *label : labels_)
        EXPECT_EQ(lines(label), 1) << gtk_label_get_text(GTK_LABEL(label));
    EXPECT_LE(page_width(), visible_width());
}

// The fixture shows the fault: unfitted, the page is wider than what the
// scrolled area shows at this width, and the long label's text is too.
TEST_P(SettingsPage, UnfittedThePageIsCut)
{
    show();
    EXPECT_GT(page_width(), visible_width());
    EXPECT_GT(text_width(labels_[2]), visible_width()) << long_label;
}

// Pidgin's dialog opens 400 pixels wide; a narrower and a wider area too.
INSTANTIATE_TEST_SUITE_P(Widths, SettingsPage, ::testing::Values(400, 320, 480),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param) + "px";
                         });

} // namespace
