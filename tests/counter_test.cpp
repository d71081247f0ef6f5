// SPDX-License-Identifier: GPL-2.0-or-later
// The character counter on real GTK+ 2 widgets: a real toolbar box, a real
// text buffer edited with its own insert and delete calls, the label read
// back from the toolbar. Needs a display (run under xvfb-run).
#include "support/rig.h"
#include "support/pidgin_windows.h"

#include "counter/counter.h"
#include "service/service.h"
#include "settings/settings.h"

#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

#include <prefs.h>
#include <signals.h>

namespace {

// What a toolbar carries, read from its children.
struct Toolbar {
    int labels = 0;     // children named as the counter
    int separators = 0; // vertical separators
    std::string text;   // the counter label's text
};

Toolbar read_toolbar(PidginConversation *gtkconv)
{
    Toolbar toolbar;
    GList *children = gtk_container_get_children(GTK_CONTAINER(gtkconv->toolbar));
    for (GList *node = children; node != nullptr; node = node->next) {
        auto *child = static_cast<GtkWidget *>(node->data);
        if (GTK_IS_VSEPARATOR(child))
            ++toolbar.separators;
        if (GTK_IS_LABEL(child) && gtk_widget_get_name(child) == std::string(counter_label_name)) {
            ++toolbar.labels;
            toolbar.text = gtk_label_get_text(GTK_LABEL(child));
        }
    }
    g_list_free(children);
    return toolbar;
}

std::string label_text(PidginConversation *gtkconv) { return read_toolbar(gtkconv).text; }

// Any handler on the buffer that carries the conversation as its data.
gulong handler_with_data(GtkTextBuffer *buffer, gpointer data)
{
    return g_signal_handler_find(buffer, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
}

void insert_at_cursor(GtkTextBuffer *buffer, const char *text, int bytes = -1)
{
    gtk_text_buffer_insert_at_cursor(buffer, text, bytes);
}

// The user types `text` one character at a time; the label after each one.
std::vector<std::string> type(PidginConversation *gtkconv, const std::string &text)
{
    std::vector<std::string> seen;
    for (const char *p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        insert_at_cursor(gtkconv->entry_buffer, p, static_cast<int>(g_utf8_next_char(p) - p));
        seen.push_back(label_text(gtkconv));
    }
    return seen;
}

void select(GtkTextBuffer *buffer, int from, int to)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, from);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, to);
    gtk_text_buffer_select_range(buffer, &start, &end);
}

void delete_chars(GtkTextBuffer *buffer, int from, int to)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, from);
    gtk_text_buffer_get_iter_at_offset(buffer, &end, to);
    gtk_text_buffer_delete(buffer, &start, &end);
}

void paste_done_cb(GtkTextBuffer *, GtkClipboard *, gpointer done)
{
    *static_cast<bool *>(done) = true;
}

gboolean give_up_cb(gpointer gave_up)
{
    *static_cast<bool *>(gave_up) = true;
    return FALSE;
}

// A real paste through a clipboard, replacing any selection as the entry
// does. The text travels through the X server even though this process owns
// it, so GTK's loop runs until the buffer reports the paste done. The
// clipboard is a selection of this process's own: test processes share one
// display, and on the common CLIPBOARD they would take it from each other.
void paste(GtkTextBuffer *buffer, const std::string &text)
{
    const std::string name = "VELLOMAR_TEST_CLIPBOARD_" + std::to_string(getpid());
    GtkClipboard *clipboard = gtk_clipboard_get(gdk_atom_intern(name.c_str(), FALSE));
    gtk_clipboard_set_text(clipboard, text.c_str(), -1);
    bool done = false;
    bool gave_up = false;
    const gulong id = g_signal_connect(buffer, "paste-done", G_CALLBACK(paste_done_cb), &done);
    // Only a guard against a selection that never arrives, which would
    // otherwise leave the loop waiting for ever; it bounds no expectation.
    const guint guard = g_timeout_add_seconds(30, give_up_cb, &gave_up);
    gtk_text_buffer_paste_clipboard(buffer, clipboard, nullptr, TRUE);
    while (!done && !gave_up)
        g_main_context_iteration(nullptr, TRUE);
    if (!gave_up)
        g_source_remove(guard);
    g_signal_handler_disconnect(buffer, id);
    ASSERT_TRUE(done) << "the pasted text never arrived";
}

// The handlers GTK itself keeps on a shown entry's buffer, on a tab built
// the same way: the expectations add the module's to these.
struct Baseline {
    guint insert_handlers, delete_handlers;
};

Baseline baseline()
{
    PidginWindow *win = rig::new_pidgin_window();
    PidginConversation *bare = rig::new_pidgin_conversation(win, nullptr);
    Baseline counts{rig::count_handlers(bare->entry_buffer, "insert-text"),
                    rig::count_handlers(bare->entry_buffer, "delete-range")};
    rig::destroy_pidgin_window(win);
    return counts;
}

class CounterTest : public rig::WindowTest {
protected:
    void SetUp() override
    {
        rig::WindowTest::SetUp();
        if (HasFatalFailure())
            return;
        base_ = baseline();
    }

    PurpleConversation *open(PurpleAccount *account, const std::string &who)
    {
        return purple_conversation_new(PURPLE_CONV_TYPE_IM, account, who.c_str());
    }

    // A service conversation opened while the module runs with counters on.
    PidginConversation *open_counted(const std::string &local = "c1")
    {
        PurpleConversation *conv = open(service_account_, rig::caller(local));
        return conv != nullptr ? PIDGIN_CONVERSATION(conv) : nullptr;
    }

    void set_char_count(bool on) { purple_prefs_set_bool(pref_char_count, on ? TRUE : FALSE); }

    // No label, no separator, no object data and no buffer handler of ours.
    void expect_bare(PidginConversation *gtkconv)
    {
        Toolbar toolbar = read_toolbar(gtkconv);
        EXPECT_EQ(toolbar.labels, 0);
        EXPECT_EQ(toolbar.separators, 0);
        EXPECT_EQ(g_object_get_data(G_OBJECT(gtkconv->toolbar), counter_key), nullptr);
        EXPECT_EQ(g_object_get_data(G_OBJECT(gtkconv->toolbar), counter_sep_key), nullptr);
        EXPECT_EQ(rig::count_handlers(gtkconv->entry_buffer, "insert-text"), base_.insert_handlers);
        EXPECT_EQ(rig::count_handlers(gtkconv->entry_buffer, "delete-range"),
                  base_.delete_handlers);
        EXPECT_EQ(handler_with_data(gtkconv->entry_buffer, gtkconv), 0u);
    }

    // Exactly one counter reading `text`, one separator, one handler each.
    void expect_one_counter(PidginConversation *gtkconv, const std::string &text)
    {
        Toolbar toolbar = read_toolbar(gtkconv);
        EXPECT_EQ(toolbar.labels, 1);
        EXPECT_EQ(toolbar.separators, 1);
        EXPECT_EQ(toolbar.text, text);
        EXPECT_EQ(rig::count_handlers(gtkconv->entry_buffer, "insert-text"),
                  base_.insert_handlers + 1);
        EXPECT_EQ(rig::count_handlers(gtkconv->entry_buffer, "delete-range"),
                  base_.delete_handlers + 1);
        EXPECT_NE(handler_with_data(gtkconv->entry_buffer, gtkconv), 0u);
    }

    Baseline base_{};
};

// ---- Counting, with the counter attached as a service conversation opens ----

class CounterEditing : public CounterTest {
protected:
    void SetUp() override
    {
        counters_ = true;
        CounterTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NE(load_module(), nullptr);
        gtkconv_ = open_counted();
        ASSERT_NE(gtkconv_, nullptr);
        buffer_ = gtkconv_->entry_buffer;
    }

    PidginConversation *gtkconv_ = nullptr;
    GtkTextBuffer *buffer_ = nullptr;
};

TEST_F(CounterEditing, TypingCountsDownFromTheRightEndOfTheToolbar)
{
    expect_one_counter(gtkconv_, "140");

    EXPECT_EQ(type(gtkconv_, "hello"),
              (std::vector<std::string>{"139", "138", "137", "136", "135"}));

    // The label sits at the right end, its separator just left of it, both shown.
    rig::process_gtk_events();
    auto *label =
        static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(gtkconv_->toolbar), counter_key));
    auto *sep =
        static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(gtkconv_->toolbar), counter_sep_key));
    ASSERT_NE(label, nullptr);
    ASSERT_NE(sep, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(label));
    EXPECT_TRUE(gtk_widget_get_visible(sep));
    EXPECT_TRUE(GTK_IS_VSEPARATOR(sep));
    GtkAllocation bar, lab, bef;
    gtk_widget_get_allocation(gtkconv_->toolbar, &bar);
    gtk_widget_get_allocation(label, &lab);
    gtk_widget_get_allocation(sep, &bef);
    EXPECT_GT(lab.width, 1);
    EXPECT_EQ(lab.x + lab.width, bar.x + bar.width);
    EXPECT_EQ(bef.x + bef.width, lab.x);
}

TEST_F(CounterEditing, TypingPastTheLimitShowsNegativeNumbers)
{
    insert_at_cursor(buffer_, std::string(139, 'a').c_str());
    EXPECT_EQ(label_text(gtkconv_), "1");
    EXPECT_EQ(type(gtkconv_, "bcd"), (std::vector<std::string>{"0", "-1", "-2"}));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer_, &end);
    gtk_text_buffer_backspace(buffer_, &end, TRUE, TRUE);
    EXPECT_EQ(label_text(gtkconv_), "-1");
}

struct Edit {
    const char *name;
    const char *before; // the entry's text, typed in first
    std::function<void(GtkTextBuffer *)> edit;
    const char *label; // what the counter then reads
};

std::ostream &operator<<(std::ostream &out, const Edit &edit) { return out << edit.name; }

const std::string long_paste(150, 'x');

const Edit edits[] = {
    {"Paste150IntoEmpty", "", [](GtkTextBuffer *b) { paste(b, long_paste); }, "-10"},
    {"PasteMultiByteText", "ab", [](GtkTextBuffer *b) { paste(b, "日本語 ünd ëmoji 😀"); }, "123"},
    {"PasteOverSelection", "0123456789",
     [](GtkTextBuffer *b) {
         select(b, 2, 5);
         paste(b, "xy");
     },
     "131"},
    {"InsertTwoByteCharacter", "", [](GtkTextBuffer *b) { insert_at_cursor(b, "é"); }, "139"},
    {"InsertThreeByteCharacters", "", [](GtkTextBuffer *b) { insert_at_cursor(b, "日本語"); },
     "137"},
    {"InsertFourByteCharacter", "", [](GtkTextBuffer *b) { insert_at_cursor(b, "😀"); }, "139"},
    {"InsertOnlyTheGivenBytes", "", [](GtkTextBuffer *b) { insert_at_cursor(b, "héllo wörld", 6); },
     "135"},
    {"InsertInTheMiddle", "hello",
     [](GtkTextBuffer *b) {
         GtkTextIter at;
         gtk_text_buffer_get_iter_at_offset(b, &at, 2);
         gtk_text_buffer_insert(b, &at, "ÄÖÜ", -1);
     },
     "132"},
    {"DeleteSelectedThreeOfTen", "0123456789",
     [](GtkTextBuffer *b) {
         select(b, 3, 6);
         gtk_text_buffer_delete_selection(b, TRUE, TRUE);
     },
     "133"},
    {"DeleteMultiByteCharacters", "ééééé", [](GtkTextBuffer *b) { delete_chars(b, 1, 3); }, "137"},
    {"DeleteWithIteratorsReversed", "0123456789", [](GtkTextBuffer *b) { delete_chars(b, 7, 2); },
     "135"},
    {"Backspace", "日本語",
     [](GtkTextBuffer *b) {
         GtkTextIter end;
         gtk_text_buffer_get_end_iter(b, &end);
         gtk_text_buffer_backspace(b, &end, TRUE, TRUE);
     },
     "138"},
    {"DeleteEverythingAtOnce", "a message just sent",
     [](GtkTextBuffer *b) {
         GtkTextIter start, end;
         gtk_text_buffer_get_bounds(b, &start, &end);
         gtk_text_buffer_delete(b, &start, &end);
     },
     "140"},
    {"ClearWithSetText", "ünïcödé text",
     [](GtkTextBuffer *b) { gtk_text_buffer_set_text(b, "", -1); }, "140"},
    {"ReplaceWithSetText", "0123456789",
     [](GtkTextBuffer *b) { gtk_text_buffer_set_text(b, "héllo", -1); }, "135"},
    {"DeleteBackFromOverTheLimit", "",
     [](GtkTextBuffer *b) {
         paste(b, long_paste);
         delete_chars(b, 0, 20);
     },
     "10"},
};

class CounterEdits : public CounterEditing, public ::testing::WithParamInterface<Edit> {};

TEST_P(CounterEdits, LabelCountsCharactersLeft)
{
    const Edit &edit = GetParam();
    insert_at_cursor(buffer_, edit.before);
    edit.edit(buffer_);
    EXPECT_EQ(label_text(gtkconv_), edit.label);
    // The label always agrees with what the entry now holds.
    EXPECT_EQ(label_text(gtkconv_), std::to_string(140 - gtk_text_buffer_get_char_count(buffer_)));
}

INSTANTIATE_TEST_SUITE_P(Edits, CounterEdits, ::testing::ValuesIn(edits),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Coming and going with load, unload and new conversations -------------

class CounterLifecycle : public CounterTest {
protected:
    // Loads the module with char_count as given.
    void load_with(bool on)
    {
        ASSERT_NE(probe_module(), nullptr);
        set_char_count(on);
        ASSERT_NE(load_module(), nullptr);
    }
};

// Conversations open before load, in two windows: a caller's, one on an
// account elsewhere, and one on a service-domain account of another protocol.
// Only the caller's is a service conversation.
class CounterAtLoad : public CounterLifecycle, public ::testing::WithParamInterface<bool> {};

TEST_P(CounterAtLoad, OpenServiceConversationsGetOneCounterOnlyWhenCharCountIsOn)
{
    const bool on = GetParam();
    PurpleAccount *elsewhere = add_account("someone@example.org/home");
    PurpleAccount *other = add_account("agent@" + rig::domain, rig::other_protocol);
    PidginConversation *caller = PIDGIN_CONVERSATION(open(service_account_, rig::caller("c1")));
    PidginWindow *second = rig::new_pidgin_window();
    rig::open_conversations_in(second);
    PidginConversation *outside = PIDGIN_CONVERSATION(open(elsewhere, "friend@example.org"));
    PidginConversation *other_protocol = PIDGIN_CONVERSATION(open(other, rig::caller("c2")));
    ASSERT_NE(caller, nullptr);
    ASSERT_NE(outside, nullptr);
    ASSERT_NE(other_protocol, nullptr);
    insert_at_cursor(caller->entry_buffer, "typed before load");

    load_with(on);

    if (on)
        // It starts at 140 whatever the entry holds; the next edit corrects it.
        expect_one_counter(caller, "140");
    else
        expect_bare(caller);
    for (PidginConversation *gtkconv : {outside, other_protocol}) {
        SCOPED_TRACE(purple_conversation_get_name(gtkconv->active_conv));
        expect_bare(gtkconv);
    }
    insert_at_cursor(caller->entry_buffer, "!");
    EXPECT_EQ(label_text(caller), on ? "122" : "");
    EXPECT_EQ(type(outside, "hi"), (std::vector<std::string>{"", ""}));
}

INSTANTIATE_TEST_SUITE_P(CharCount, CounterAtLoad, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "On" : "Off"; });

struct NewConversation {
    const char *name;
    bool char_count;
    const char *username; // of the account; the protocol below
    const char *protocol;
    bool counted;
};

std::ostream &operator<<(std::ostream &out, const NewConversation &c) { return out << c.name; }

const NewConversation new_conversations[] = {
    {"ServiceAccount", true, "agent@" VELLOMAR_SERVICE_DOMAIN "/desk", "prpl-jabber", true},
    {"ServiceDomainOnAnotherProtocol", true, "agent@" VELLOMAR_SERVICE_DOMAIN, nullptr, false},
    {"AccountElsewhere", true, "someone@example.org/home", "prpl-jabber", false},
    {"LookAlikeDomain", true, "agent@" VELLOMAR_SERVICE_DOMAIN ".evil.net", "prpl-jabber", false},
    {"ServiceAccountWithCharCountOff", false, "agent@" VELLOMAR_SERVICE_DOMAIN "/desk",
     "prpl-jabber", false},
};

class CounterOnNewConversation : public CounterLifecycle,
                                 public ::testing::WithParamInterface<NewConversation> {};

TEST_P(CounterOnNewConversation, OnlyServiceConversationsGetOneWhileCharCountIsOn)
{
    const NewConversation &c = GetParam();
    load_with(c.char_count);
    PurpleAccount *account =
        c.username == rig::agent
            ? service_account_
            : add_account(c.username, c.protocol ? c.protocol : rig::other_protocol);
    PidginConversation *gtkconv = PIDGIN_CONVERSATION(open(account, rig::caller("c1")));
    ASSERT_NE(gtkconv, nullptr);
    if (c.counted) {
        expect_one_counter(gtkconv, "140");
        EXPECT_EQ(type(gtkconv, "é!"), (std::vector<std::string>{"139", "138"}));
    } else {
        expect_bare(gtkconv);
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, CounterOnNewConversation, ::testing::ValuesIn(new_conversations),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CounterLifecycle, ACallersFirstMessageOpensAConversationWithACounter)
{
    load_with(true);
    receive(service_account_, rig::caller("c1"), "Hello, is anyone there?");
    PurpleConversation *conv = im(service_account_, rig::caller("c1"));
    ASSERT_NE(conv, nullptr);
    expect_one_counter(PIDGIN_CONVERSATION(conv), "140");
}

// Pidgin creates the conversation of a call it hides without a window: no
// counter then, and no complaint; the counter comes when Pidgin shows it.
TEST_F(CounterLifecycle, AConversationPidginCreatesHiddenGetsItsCounterWhenShown)
{
    load_with(true);
    rig::hide_new_as_pidgin("always");
    receive(service_account_, rig::caller("c1"), "Hello, is anyone there?");
    PurpleConversation *conv = im(service_account_, rig::caller("c1"));
    ASSERT_NE(conv, nullptr);
    ASSERT_TRUE(rig::created_hidden(conv));
    ASSERT_EQ(PIDGIN_CONVERSATION(conv), nullptr);

    // Shown as Pidgin shows it: a tab of its own, then "conversation-displayed";
    // shown once more after being hidden, it keeps its one counter.
    PidginConversation *gtkconv = rig::new_pidgin_conversation(window_, conv);
    for (int shown = 0; shown < 2; ++shown)
        purple_signal_emit(pidgin_conversations_get_handle(), "conversation-displayed", gtkconv);
    expect_one_counter(gtkconv, "140");
    EXPECT_EQ(type(gtkconv, "ok"), (std::vector<std::string>{"139", "138"}));
}

TEST_F(CounterLifecycle, SwitchingCharCountChangesNothingOnOpenConversations)
{
    load_with(true);
    PidginConversation *first = open_counted("c1");
    set_char_count(false);
    PidginConversation *second = open_counted("c2");
    EXPECT_EQ(type(first, "ab"), (std::vector<std::string>{"139", "138"}));
    expect_bare(second);

    set_char_count(true);
    expect_bare(second);
    expect_one_counter(open_counted("c3"), "140");
}

TEST_F(CounterLifecycle, AnnouncedAgainKeepsItsOneCounterQuietly)
{
    PidginConversation *gtkconv = open_counted("c1");
    load_with(true); // attaches to the open conversation
    expect_one_counter(gtkconv, "140");

    // The host announcing the conversation again, as when another
    // conversation joins an existing tab, reaches an attached toolbar: no
    // second counter and no warning (the rig fails a test on any).
    purple_signal_emit(purple_conversations_get_handle(), "conversation-created",
                       gtkconv->active_conv);

    expect_one_counter(gtkconv, "140");
    EXPECT_EQ(type(gtkconv, "hey"), (std::vector<std::string>{"139", "138", "137"}));
}

// Pidgin creates hidden conversations without its UI: that is no fault, and
// the rig fails the test on any GLib warning.
TEST_F(CounterLifecycle, ConversationWithoutPidginUiIsLeftAloneQuietly)
{
    load_with(true);
    rig::open_conversations_in(nullptr);
    PurpleConversation *conv = open(service_account_, rig::caller("c1"));
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(PIDGIN_CONVERSATION(conv), nullptr);
}

// Unload removes every counter, whether char_count is still on or was
// switched off while the counters were attached.
class CounterAtUnload : public CounterLifecycle, public ::testing::WithParamInterface<bool> {};

TEST_P(CounterAtUnload, LeavesNoLabelSeparatorOrBufferHandler)
{
    const bool still_on = GetParam();
    PidginConversation *before = open_counted("c1");
    load_with(true);
    PidginConversation *after = open_counted("c2");
    PidginWindow *second = rig::new_pidgin_window();
    rig::open_conversations_in(second);
    PidginConversation *elsewhere = open_counted("c3");
    for (PidginConversation *gtkconv : {before, after, elsewhere})
        insert_at_cursor(gtkconv->entry_buffer, "abc");
    EXPECT_EQ(label_text(before), "137");
    EXPECT_EQ(label_text(elsewhere), "137");

    set_char_count(still_on);
    unload_module();

    for (PidginConversation *gtkconv : {before, after, elsewhere}) {
        SCOPED_TRACE(purple_conversation_get_name(gtkconv->active_conv));
        expect_bare(gtkconv);
        // The toolbar keeps its own widgets.
        GList *children = gtk_container_get_children(GTK_CONTAINER(gtkconv->toolbar));
        EXPECT_EQ(g_list_length(children), 1u);
        g_list_free(children);
        // Editing goes on without a counter.
        insert_at_cursor(gtkconv->entry_buffer, "d");
        EXPECT_EQ(gtk_text_buffer_get_char_count(gtkconv->entry_buffer), 4);
    }
}

INSTANTIATE_TEST_SUITE_P(CharCount, CounterAtUnload, ::testing::Values(true, false),
                         [](const auto &info) {
                             return info.param ? "StillOn" : "SwitchedOffWhileAttached";
                         });

TEST_F(CounterLifecycle, DetachThenAttachAgainGivesOneWorkingCounter)
{
    PidginConversation *gtkconv = open_counted("c1");
    load_with(true);
    insert_at_cursor(gtkconv->entry_buffer, "abc");
    unload_module();
    expect_bare(gtkconv);

    ASSERT_NE(load_module(), nullptr);
    expect_one_counter(gtkconv, "140");
    EXPECT_EQ(type(gtkconv, "d"), (std::vector<std::string>{"136"}));
    delete_chars(gtkconv->entry_buffer, 0, 4);
    EXPECT_EQ(label_text(gtkconv), "140");

    unload_module();
    expect_bare(gtkconv);
}

// Closed conversations and windows are gone from Pidgin's lists before
// unload walks them; under AddressSanitizer a touch of their freed records
// or widgets fails here.
TEST_F(CounterLifecycle, UnloadAfterConversationsAndWindowsClosed)
{
    load_with(true);
    PidginConversation *kept = open_counted("c1");
    PurpleConversation *closed = open(service_account_, rig::caller("c2"));
    PidginWindow *second = rig::new_pidgin_window();
    rig::open_conversations_in(second);
    open_counted("c3");
    insert_at_cursor(PIDGIN_CONVERSATION(closed)->entry_buffer, "abc");

    close(closed);
    rig::destroy_pidgin_window(second);
    rig::process_gtk_events();
    clock.advance_seconds(60);
    EXPECT_EQ(type(kept, "ok"), (std::vector<std::string>{"139", "138"}));

    unload_module();
    expect_bare(kept);
}

} // namespace
