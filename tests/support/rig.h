// SPDX-License-Identifier: GPL-2.0-or-later
// The shared test rig: the real libpurple core, headless, in a throwaway user
// folder, with
//  - a virtual clock as the event loop (timers fire only when a test advances
//    time, in due order, so a 30 s ring takes microseconds),
//  - a small protocol registered as "prpl-jabber" in place of the real XMPP
//    protocol, which records what it is asked to send,
//  - recorders for sounds, conversation writes, conversations' logging
//    switched on, debug lines, authorization prompts, request dialogs and
//    GLib warnings.
// Messages travel the host's own paths: serv_got_im in, purple_conv_im_send
// out, so every handler runs from the host's signal emission.
//
// A test derives from rig::Test; each test runs in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glib.h>

#include <account.h>
#include <blist.h>
#include <conversation.h>
#include <debug.h>
#include <plugin.h>
#include <request.h>
#include <sound.h>

typedef struct _PidginWindow PidginWindow; // gtkconvwin.h, for rig::WindowTest

namespace rig {

// Addresses on the build's service domain. Defined in the header so a test's
// own namespace-scope tables, built before main, can use them.
static const std::string domain = VELLOMAR_SERVICE_DOMAIN;
static const std::string chat_host = "chat." + domain;
static const std::string agent = "agent@" + domain + "/desk"; // the agent's service account
inline std::string caller(const std::string &local) { return local + "@" + chat_host; }
// A caller's transient buddy address: local.domain@chat.domain.
inline std::string transient(const std::string &local)
{
    return local + "." + domain + "@" + chat_host;
}
// A second protocol id served by the same test protocol: accounts that can
// sign on and chat but are not XMPP.
extern const char other_protocol[];
// The test protocol offers the status "away" too, to accounts added from
// then on (it would change how the core treats a sign-off: only the tests
// of an away agent ask for it).
extern bool offer_away_status;
// The UI the core starts as (purple_core_get_ui); a test sets it before the
// rig's SetUp to be seen as another client (Pidgin's "gtk-gaim").
extern const char *core_ui;

// ---- The virtual clock -------------------------------------------------
struct Clock {
    // Runs every timer due within `milliseconds`, in due order; timers added
    // meanwhile run too when they fall due inside the span.
    void advance(guint64 milliseconds);
    void advance_seconds(double seconds) { advance(static_cast<guint64>(seconds * 1000)); }
    guint64 now() const;    // milliseconds since the test began
    size_t pending() const; // timers scheduled and not yet ended
    // The delays (from now) of pending timers, soonest first.
    std::vector<guint64> pending_delays() const;
    // Pending timers whose callback lives in the shared object at `path`:
    // the host's own timers come and go, a module's are told apart this way.
    size_t pending_in(const std::string &path) const;
};

// ---- What the host was asked to do ---------------------------------------
struct Sound {
    PurpleSoundEventID event;
    const PurpleAccount *account;
};
struct Write { // a write_conv of the conversation UI
    PurpleConversation *conv;
    std::string name, alias, message;
    PurpleMessageFlags flags;
    time_t mtime;
};
struct SentIm { // the protocol's send_im
    PurpleAccount *account;
    std::string to, text;
    guint64 at; // clock time
};
struct Raw { // the protocol's send_raw
    PurpleAccount *account;
    std::string text;
};
struct BuddyChange { // the protocol's add_buddy / remove_buddy
    PurpleAccount *account;
    std::string name, group;
};
struct DebugLine {
    PurpleDebugLevel level;
    std::string category, text;
};
struct Prompt { // the host's own request_authorize, reached with all nine arguments
    PurpleAccount *account;
    std::string remote_user, id, alias, message;
    gboolean on_list;
    PurpleAccountRequestAuthorizationCb authorize_cb, deny_cb;
    void *user_data;
};

struct Request { // a request_action of the request UI: the dialog the host would show
    std::string title, primary, secondary;
    int default_action;
    std::vector<std::string> labels;              // the buttons, in order
    std::vector<PurpleRequestActionCb> callbacks; // one a button
    void *user_data;
    void *ui_handle; // what the UI returned for it
    bool closed;     // by the UI's close_request
};
struct ClosedRequest { // a close_request of the request UI
    void *ui_handle;
    size_t module_timers; // the module's timers pending when it came
};
// A conversation's logging switched on (the host's "conversation-updated"
// for logging, with logging on after it). The rig's profile logs no IM of
// its own, and the module switches logging on for every call it places:
// each of these is a call placed, as it shows without a window.
struct LoggingOn {
    PurpleAccount *account;
    std::string name; // the conversation's
    guint64 at;       // clock time
};

struct Recorders {
    std::vector<Sound> sounds;
    std::vector<Write> writes;
    std::vector<SentIm> sent;
    std::vector<Raw> raw;
    std::vector<BuddyChange> added, removed;
    std::vector<DebugLine> debug;
    std::vector<Prompt> prompts;
    std::vector<Request> requests;
    std::vector<ClosedRequest> closed_requests;
    std::vector<LoggingOn> logging_on;
    std::vector<std::string> warnings; // GLib criticals and warnings, "domain: text"
    size_t write_count = 0;            // every write_conv, kept in `writes` or not
};
Recorders &recorded();

// For measuring the host's own paths (benchmarks): with keep_writes(false)
// the window's recorder only counts (write_count) and keeps nothing; with
// keep_debug(false) the debug UI says it is off, as Pidgin's does with its
// debug window closed, so the host formats no debug lines. Both are on
// unless switched off.
void keep_writes(bool keep);
void keep_debug(bool keep);

// The host's own authorization operation (the prompt recorder), as installed
// in the account UI operations before the module loads.
extern void *(*const host_request_authorize)(PurpleAccount *, const char *, const char *,
                                             const char *, const char *, gboolean,
                                             PurpleAccountRequestAuthorizationCb,
                                             PurpleAccountRequestAuthorizationCb, void *);

// The core of a test process as plain functions, for programs outside
// GoogleTest (fuzzers, benchmarks); rig::Test's SetUp and TearDown run them.
// start_core starts libpurple headless in a new temporary user folder (its
// path goes to `user_dir`) with the virtual clock, the recorders (emptied) and
// the test protocol; false, with the reason in *error, when that failed.
// stop_core quits the core, drops pending timers and removes the folder.
bool start_core(std::string &user_dir, std::string *error = nullptr);
void stop_core(const std::string &user_dir);
// The built module, probed from its file as Pidgin does (which registers its
// preferences). Headless conversations have no Pidgin window to carry a
// counter, so unless `counters` the char_count preference is switched off
// between probe and first load. Null, with the reason in *error, when the
// probe failed.
PurplePlugin *probe_module(bool counters, std::string *error = nullptr);
// Loads a probed module; false, with the module's reason in *error, when
// the host would not.
bool load_module(PurplePlugin *module, std::string *error = nullptr);

// A plugin made here, not loaded from a file: `info` (kept by the caller for
// as long as the plugin lives) is filled in as a plugin of this libpurple,
// with that type, id and name, and registered. Null when the host refused it.
PurplePlugin *register_plugin(PurplePluginInfo &info, PurplePluginType type, const char *id,
                              const char *name);

// The account's log files of its conversation with `who`, oldest first, each
// read back as the host's log viewer reads it; and all of them in one text.
std::vector<std::string> log_files(PurpleAccount *account, const std::string &who);
std::string logged(PurpleAccount *account, const std::string &who);

// As rig::Test's add_account and connect.
PurpleAccount *add_account(const std::string &username, const std::string &protocol = "prpl-jabber",
                           bool online = true);
void connect(PurpleAccount *account);

class Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // What a test does and reads, public so its tables of cases (functions
    // given the test) can do and read it too.
public:
    // The built module, probed and loaded as by rig::probe_module and
    // rig::load_module, with the counters as counters_ says.
    PurplePlugin *probe_module();
    PurplePlugin *load_module();
    void unload_module();
    PurplePlugin *module() const { return module_; }
    // Timers of the module's own, pending on the virtual clock.
    size_t module_timers() const { return clock.pending_in(VELLOMAR_MODULE_PATH); }

    // An account with the test protocol under "prpl-jabber" or
    // rig::other_protocol (any other id has no protocol behind it and stays
    // offline), signed on when asked.
    PurpleAccount *add_account(const std::string &username,
                               const std::string &protocol = "prpl-jabber", bool online = true);
    void connect(PurpleAccount *account);
    void disconnect(PurpleAccount *account);
    // The connection fails as the real protocol reports a lost stream
    // (purple_connection_error_reason): the host emits "connection-error" at
    // once and disconnects from the main loop afterwards; the account counts
    // as connected until then. The host's disconnect runs `disconnect_after`
    // milliseconds later on the clock (0: at its next advance), as on a main
    // loop busy with other sources first, so timers can fall due in between.
    void connection_error(PurpleAccount *account, guint64 disconnect_after = 0);

    // A contact's presence as the protocol reports it
    // (purple_prpl_got_user_status): the buddy of that name signs on or off.
    void buddy_signs_on(PurpleAccount *account, const std::string &name);
    void buddy_signs_off(PurpleAccount *account, const std::string &name);

    // A message from `from` arriving on the account, through serv_got_im.
    void receive(PurpleAccount *account, const std::string &from, const std::string &html);
    // The agent sends `html` in the conversation, through purple_conv_im_send.
    void send(PurpleConversation *conv, const std::string &html);
    PurpleConversation *im(PurpleAccount *account, const std::string &who) const;
    void close(PurpleConversation *conv) { purple_conversation_destroy(conv); }
    // The agent closes the conversation's tab while Pidgin keeps closed
    // conversations (close_immediately off): Pidgin emits
    // "conversation-hiding" for the tab and keeps the conversation, which a
    // test destroys with close() when Pidgin would, 10 minutes later.
    void hide(PurpleConversation *conv);

    // Answers the open request dialog `request` (an index into
    // recorded().requests) with its button `action`, as Pidgin's dialog
    // does: the button's callback, then the request is closed.
    void answer(size_t request, size_t action);

    // Announces that the next GLib critical or warning contains `text`; any
    // other one fails the test, and so does one announced that never came.
    void expect_warning(const std::string &text) { expected_warnings_.push_back(text); }

    // Recorder shorthands.
    size_t sounds() const { return recorded().sounds.size(); }
    std::vector<std::string> sent_texts() const;
    // The module's requests for more sent so far: to `to`, or to anyone.
    size_t mores_sent(const std::string &to = "") const;
    // Calls placed so far, in conversations with `who` or with anyone, as
    // they show: each switched its conversation's logging on
    // (recorded().logging_on). A conversation still logged from an earlier
    // call (one Pidgin kept hidden) shows its next call only in the
    // windows' "(N waiting)" count.
    size_t calls_placed(const std::string &who = "") const;
    std::vector<std::string> written_texts() const;
    size_t count_debug(const std::string &category, const std::string &text) const;

    Clock clock;
    PurpleAccount *service_account_ = nullptr; // rig::agent, signed on
    bool counters_ = false;                    // keep the module's char_count preference as stored

private:
    std::string user_dir_;
    PurplePlugin *module_ = nullptr;
    std::vector<std::string> expected_warnings_;
};

// Pidgin's "Hide new IM conversations" (/pidgin/conversations/im/hide_new)
// set to `value` ("never", "away" or "always"), with Pidgin's own
// "received-im-msg" handler in stand-in: where none exists yet, it creates
// the IM conversation hidden, as Pidgin does (with hide_new "always", or
// "away" while the account is not available). Only a test that calls it
// has the preference and the handler.
void hide_new_as_pidgin(const std::string &value);
// TRUE when that handler created `conv` hidden (no conversation existed).
bool created_hidden(PurpleConversation *conv);

// A test with a shown Pidgin window, window_, in which every conversation
// opens its tab (open_conversations_in in pidgin_windows.h), on a display GTK was
// started on. The windows (the test's own, the one of hidden conversations
// and the buddy list, where made) go after rig::Test's teardown, which
// unloads the module while its widgets still exist.
class WindowTest : public Test {
protected:
    void SetUp() override;
    void TearDown() override;

    PidginWindow *window_ = nullptr;

private:
    bool gtk_ready_ = false;
};

// The test protocol plugin's record, so a test can change its abilities.
PurplePluginProtocolInfo &test_protocol();
// With TRUE, the test protocol's close reports every online buddy of the
// account offline, as a protocol may while its stream ends (between
// "signing-off" and "signed-off"); off unless switched on.
void report_contacts_offline_on_close(bool report);

} // namespace rig
