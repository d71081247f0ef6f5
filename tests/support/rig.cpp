// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/rig.h"
#include "support/pidgin_windows.h"
#include "support/user_dir.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include <dlfcn.h>
#include <glib/gstdio.h>

#include <connection.h>
#include <core.h>
#include <eventloop.h>
#include <log.h>
#include <prefs.h>
#include <prpl.h>
#include <server.h>
#include <signals.h>
#include <status.h>
#include <util.h>
#include <version.h>

#include "service/service.h"
#include "settings/settings.h"

namespace rig {

const char other_protocol[] = "prpl-vellomar-test-other";
bool offer_away_status = false;
const char *core_ui = "vellomar-test";

namespace {

Recorders g_recorded;

// ---- Virtual clock -------------------------------------------------------

struct Timer {
    // Kept next to the due time so that a repeating timer can be armed again after it has run.
    guint interval;
    GSourceFunc func;
    gpointer data;
    // Absolute time on the virtual clock, in milliseconds, not a remaining delay.
    guint64 due;
};
std::map<guint, Timer> g_timers; // by id; ids grow, so ties run in order of scheduling
// Starts at 1 because libpurple code takes 0 to mean "no timer". start_core empties the map but
// leaves this counter running, so a stale id from an earlier core does not match a new timer.
guint g_next_timer = 1;
guint64 g_now = 0;

// The due time counts from the virtual now: at g_now 500 an interval of 200 gives 700. An interval
// of 0 is due at once, yet runs no sooner than the next advance, for which advance(0) is enough.
guint timeout_add(guint interval, GSourceFunc func, gpointer data)
{
    guint id = g_next_timer++;
    g_timers[id] = Timer{interval, func, data, g_now + interval};
    return id;
}

gboolean timeout_remove(guint id) { return g_timers.erase(id) > 0; }

guint input_add(int, PurpleInputCondition, PurpleInputFunction, gpointer)
{
    return 0; // the test protocol has no sockets
}

// The order of the entries follows the libpurple struct. timeout_remove also fills the
// input_remove slot: input_add hands out 0, an id no timer has, so removing it does nothing. With
// the timeout_add_seconds slot null, libpurple falls back to timeout_add with the seconds turned
// into milliseconds, so those timers land on the virtual clock too.
PurpleEventLoopUiOps eventloop_ops = {
    timeout_add, timeout_remove, input_add, timeout_remove, nullptr,
    nullptr,     nullptr,        nullptr,   nullptr,
};

// ---- Recorders behind the host's UI operations -------------------------------

bool g_keep_writes = true;
bool g_keep_debug = true;

void write_conv(PurpleConversation *conv, const char *name, const char *alias, const char *message,
                PurpleMessageFlags flags, time_t mtime)
{
    ++g_recorded.write_count;
    if (!g_keep_writes)
        return;
    // A std::string cannot be built from a null pointer, so absent texts are stored as empty ones.
    // The conversation is kept as a bare pointer, which does not keep it alive: once the
    // conversation is destroyed it serves for comparison at most.
    g_recorded.writes.push_back(
        Write{conv, name ? name : "", alias ? alias : "", message ? message : "", flags, mtime});
}

PurpleConversationUiOps conversation_ops = {};

void debug_print(PurpleDebugLevel level, const char *category, const char *arg)
{
    g_recorded.debug.push_back(DebugLine{level, category ? category : "", arg ? arg : ""});
}

gboolean debug_enabled(PurpleDebugLevel, const char *) { return g_keep_debug; }

PurpleDebugUiOps debug_ops = {debug_print, debug_enabled, nullptr, nullptr, nullptr, nullptr};

// Records the question and answers nothing. The two callbacks and user_data are stored together,
// so a test can give the answer itself by calling one of them with that pointer.
void *prompt(PurpleAccount *account, const char *remote_user, const char *id, const char *alias,
             const char *message, gboolean on_list,
             PurpleAccountRequestAuthorizationCb authorize_cb,
             PurpleAccountRequestAuthorizationCb deny_cb, void *user_data)
{
    g_recorded.prompts.push_back(Prompt{account, remote_user ? remote_user : "", id ? id : "",
                                        alias ? alias : "", message ? message : "", on_list,
                                        authorize_cb, deny_cb, user_data});
    return nullptr;
}

PurpleAccountUiOps account_ops = {};

void *request_action(const char *title, const char *primary, const char *secondary,
                     int default_action, PurpleAccount *, const char *, PurpleConversation *,
                     void *user_data, size_t action_count, va_list actions)
{
    Request request{title ? title : "",
                    primary ? primary : "",
                    secondary ? secondary : "",
                    default_action,
                    {},
                    {},
                    user_data,
                    nullptr,
                    false};
    // The variable arguments come in pairs, a label and then its callback, so action_count 2 means
    // four values. They have to be read in that order and with the types they were passed as,
    // hence GCallback first and the cast to the real signature afterwards.
    for (size_t i = 0; i < action_count; ++i) {
        const char *label = va_arg(actions, const char *);
        request.labels.push_back(label ? label : "");
        request.callbacks.push_back(
            reinterpret_cast<PurpleRequestActionCb>(va_arg(actions, GCallback)));
    }
    // A handle of its own for each dialog, never null (the host keeps it).
    request.ui_handle = GSIZE_TO_POINTER(g_recorded.requests.size() + 1);
    // Stored after the handle is set, so the record and the value given to the host agree;
    // close_request finds the dialog again by that handle. Records are marked closed rather than
    // removed, which keeps size() + 1 unique while a core runs: the first dialog gets 1, the
    // second 2.
    g_recorded.requests.push_back(request);
    return request.ui_handle;
}

void close_request(PurpleRequestType, void *ui_handle)
{
    // The module's timers are counted while the close is being handled, so a test can tell whether
    // they were stopped before the dialog was closed or after it.
    g_recorded.closed_requests.push_back(
        ClosedRequest{ui_handle, Clock{}.pending_in(VELLOMAR_MODULE_PATH)});
    for (auto &request : g_recorded.requests)
        if (request.ui_handle == ui_handle)
            request.closed = true;
}

PurpleRequestUiOps request_ops = {};

// Its value is unused; its address identifies the rig as the owner of its signal connection.
int g_rig_handle;

void conversation_updated_cb(PurpleConversation *conv, PurpleConvUpdateType type, gpointer)
{
    // The host sends this update when logging goes off as well, so the current state is asked for
    // and switching off leaves no record.
    if (type == PURPLE_CONV_UPDATE_LOGGING && purple_conversation_is_logging(conv))
        g_recorded.logging_on.push_back(LoggingOn{purple_conversation_get_account(conv),
                                                  purple_conversation_get_name(conv), g_now});
}

void log_handler(const gchar *log_domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    // The level is a set of bits that may carry flags beside the severity, so it is tested with a
    // mask and not compared. Messages of lower severity are dropped here without being printed.
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR))
        g_recorded.warnings.push_back(std::string(log_domain ? log_domain : "") + ": " +
                                      (message ? message : ""));
}

// ---- The test protocol ------------------------------------------------------

PurplePluginProtocolInfo protocol_info = {};
PurplePluginInfo protocol_plugin_info = {};
PurplePluginInfo other_plugin_info = {}; // the same protocol under another id

const char *list_icon(PurpleAccount *, PurpleBuddy *) { return "jabber"; }

// The ids "available" and "offline" must stay as they are: buddy_signs_on, buddy_signs_off and
// close_connection report presence by these very strings.
GList *status_types(PurpleAccount *)
{
    GList *types = nullptr;
    types = g_list_append(
        types, purple_status_type_new(PURPLE_STATUS_AVAILABLE, "available", nullptr, TRUE));
    types = g_list_append(types,
                          purple_status_type_new(PURPLE_STATUS_OFFLINE, "offline", nullptr, TRUE));
    if (offer_away_status)
        types =
            g_list_append(types, purple_status_type_new(PURPLE_STATUS_AWAY, "away", nullptr, TRUE));
    return types;
}

void login(PurpleAccount *account)
{
    // There is no handshake: the connection counts as connected before login returns, so the
    // host's sign-on handlers run inside the call that connects the account.
    purple_connection_set_state(purple_account_get_connection(account), PURPLE_CONNECTED);
}

bool g_report_offline_on_close = false;

void close_connection(PurpleConnection *gc)
{
    if (!g_report_offline_on_close)
        return;
    PurpleAccount *account = purple_connection_get_account(gc);
    // A null name asks for all buddies of the account. The list belongs to the caller but the
    // buddies in it do not, so g_slist_free below releases just the nodes.
    GSList *buddies = purple_find_buddies(account, nullptr);
    for (GSList *node = buddies; node != nullptr; node = node->next) {
        auto *buddy = static_cast<PurpleBuddy *>(node->data);
        if (PURPLE_BUDDY_IS_ONLINE(buddy))
            purple_prpl_got_user_status(account, purple_buddy_get_name(buddy), "offline", nullptr);
    }
    g_slist_free(buddies);
}

int send_im(PurpleConnection *gc, const char *who, const char *message, PurpleMessageFlags)
{
    g_recorded.sent.push_back(SentIm{purple_connection_get_account(gc), who, message, g_now});
    // A positive result means success to the host, which then writes the sent message into the
    // conversation; zero or less would be handled as a failed send.
    return 1;
}

int send_raw(PurpleConnection *gc, const char *buf, int len)
{
    // The length is passed on because the buffer need not end in a null byte. Returning len
    // afterwards reports the whole buffer as taken.
    g_recorded.raw.push_back(Raw{purple_connection_get_account(gc), std::string(buf, len)});
    return len;
}

void add_buddy(PurpleConnection *gc, PurpleBuddy *buddy, PurpleGroup *group)
{
    g_recorded.added.push_back(BuddyChange{purple_connection_get_account(gc),
                                           purple_buddy_get_name(buddy),
                                           group ? purple_group_get_name(group) : ""});
}

void remove_buddy(PurpleConnection *gc, PurpleBuddy *buddy, PurpleGroup *group)
{
    g_recorded.removed.push_back(BuddyChange{purple_connection_get_account(gc),
                                             purple_buddy_get_name(buddy),
                                             group ? purple_group_get_name(group) : ""});
}

void register_test_protocol()
{
    // The real XMPP protocol goes; ours takes its id.
    if (PurplePlugin *real = purple_find_prpl("prpl-jabber")) {
        // The id has to be free before ours is registered, since a lookup by id yields a single
        // plugin. start_core checks afterwards that the lookup really finds ours.
        purple_plugin_unload(real);
        purple_plugin_destroy(real);
    }

    protocol_info.list_icon = list_icon;
    protocol_info.status_types = status_types;
    protocol_info.login = login;
    protocol_info.close = close_connection;
    protocol_info.send_im = send_im;
    protocol_info.send_raw = send_raw;
    protocol_info.add_buddy = add_buddy;
    protocol_info.remove_buddy = remove_buddy;
    // libpurple compares this size with a member's offset before it uses the members added to the
    // struct later, so it must be the size of the struct compiled here.
    protocol_info.struct_size = sizeof(PurplePluginProtocolInfo);

    // Set before registering, because the host inspects a protocol's record at registration and
    // refuses one without an icon, login or close function. Both plugin records point at the same
    // protocol_info, so a change made through test_protocol() applies to both ids.
    protocol_plugin_info.extra_info = &protocol_info;
    register_plugin(protocol_plugin_info, PURPLE_PLUGIN_PROTOCOL, "prpl-jabber", "XMPP (test)");
    other_plugin_info.extra_info = &protocol_info;
    register_plugin(other_plugin_info, PURPLE_PLUGIN_PROTOCOL, other_protocol, "Other (test)");

    // Registering puts a plugin in a queue; this probe works the queue off, after which
    // purple_find_prpl can find both protocols.
    purple_plugins_probe(G_MODULE_SUFFIX);
}

// ---- Pidgin's creation of hidden conversations --------------------------------

const char hide_new_pref[] = "/pidgin/conversations/im/hide_new";
std::vector<PurpleConversation *> g_created_hidden;
int g_pidgin_handle;
bool g_pidgin_handler_connected = false; // in the core that runs now

// As Pidgin's handler: a new IM's conversation, when none exists yet and the
// agent hides new ones, is created without a window (Pidgin takes its
// create_conversation away meanwhile). One that exists already is shown.
void pidgin_received_im_msg_cb(PurpleAccount *account, char *sender, char *,
                               PurpleConversation *conv, PurpleMessageFlags)
{
    const std::string hide_new = purple_prefs_get_string(hide_new_pref);
    // With "away" the account's active status decides: an available agent gets the conversation in
    // the normal way, one set to the "away" status gets it hidden. That status exists for accounts
    // added while offer_away_status was on.
    const bool hide = hide_new == "always" ||
                      (hide_new == "away" &&
                       !purple_status_is_available(purple_account_get_active_status(account)));
    if (conv != nullptr || !hide)
        return;
    if (purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, sender, account) != nullptr)
        return; // purple_conversation_new would hand back that one, shown
    // The current function is saved, not assumed, as a test with a window may have put its own
    // there. It has to go back afterwards, or later conversations would open without a window too.
    auto create = conversation_ops.create_conversation;
    conversation_ops.create_conversation = nullptr;
    g_created_hidden.push_back(purple_conversation_new(PURPLE_CONV_TYPE_IM, account, sender));
    conversation_ops.create_conversation = create;
}

} // namespace

void hide_new_as_pidgin(const std::string &value)
{
    // Parents are added before their children, since the host adds a preference under an existing
    // parent. The set after the add is what applies the value, "never" being merely the default.
    purple_prefs_add_none("/pidgin");
    purple_prefs_add_none("/pidgin/conversations");
    purple_prefs_add_none("/pidgin/conversations/im");
    purple_prefs_add_string(hide_new_pref, "never");
    purple_prefs_set_string(hide_new_pref, value.c_str());
    // Connecting again would run the handler twice for each message, so a repeated call changes
    // the preference alone. start_core clears the flag because a new core starts without the old
    // core's connections.
    if (!g_pidgin_handler_connected)
        purple_signal_connect(purple_conversations_get_handle(), "received-im-msg",
                              &g_pidgin_handle, PURPLE_CALLBACK(pidgin_received_im_msg_cb),
                              nullptr);
    g_pidgin_handler_connected = true;
}

bool created_hidden(PurpleConversation *conv)
{
    return std::find(g_created_hidden.begin(), g_created_hidden.end(), conv) !=
           g_created_hidden.end();
}

PurplePlugin *register_plugin(PurplePluginInfo &info, PurplePluginType type, const char *id,
                              const char *name)
{
    info.magic = PURPLE_PLUGIN_MAGIC;
    info.major_version = PURPLE_MAJOR_VERSION;
    info.minor_version = PURPLE_MINOR_VERSION;
    info.type = type;
    info.priority = PURPLE_PRIORITY_DEFAULT;
    // The id and name are stored as pointers without copying, so the strings must live as long as
    // the plugin. The casts are there because the struct's members are not const.
    info.id = const_cast<char *>(id);
    info.name = const_cast<char *>(name);
    info.version = const_cast<char *>("1");
    PurplePlugin *plugin = purple_plugin_new(TRUE, nullptr);
    // The record has to be attached before purple_plugin_register, which reads the type and the
    // protocol record through it.
    plugin->info = &info;
    return purple_plugin_register(plugin) ? plugin : nullptr;
}

void *(*const host_request_authorize)(PurpleAccount *, const char *, const char *, const char *,
                                      const char *, gboolean, PurpleAccountRequestAuthorizationCb,
                                      PurpleAccountRequestAuthorizationCb, void *) = prompt;

Recorders &recorded() { return g_recorded; }

void keep_writes(bool keep) { g_keep_writes = keep; }

void keep_debug(bool keep) { g_keep_debug = keep; }

PurplePluginProtocolInfo &test_protocol() { return protocol_info; }

void report_contacts_offline_on_close(bool report) { g_report_offline_on_close = report; }

// ---- Clock ------------------------------------------------------------------

void Clock::advance(guint64 milliseconds)
{
    // For example, from 0 with a 300 ms repeating timer and a single one due at 500, advance(1000)
    // runs callbacks at 300, 500, 600 and 900, then stops at 1000 with the repeating timer due at
    // 1200.
    const guint64 target = g_now + milliseconds;
    for (;;) {
        auto next = g_timers.end();
        // The whole map is searched again in each round because a callback may have added, removed
        // or moved timers. The strict comparison keeps the first one found on a tie, which is the
        // one with the lowest id.
        for (auto it = g_timers.begin(); it != g_timers.end(); ++it)
            if (it->second.due <= target &&
                (next == g_timers.end() || it->second.due < next->second.due))
                next = it;
        if (next == g_timers.end())
            break;
        const guint id = next->first;
        // A copy, because the callback may remove its own entry and leave a reference dangling.
        const Timer timer = next->second;
        // The clock moves before the call, so a timer the callback adds counts from this moment
        // and not from the end of the span.
        g_now = timer.due;
        const gboolean again = timer.func(timer.data);
        auto still = g_timers.find(id); // the callback may have removed its own timer
        if (still == g_timers.end())
            continue;
        // A repeating timer with interval 0 would otherwise be due again at the same instant, and
        // the loop would not end. With at least 1 ms it runs once per virtual millisecond.
        if (again)
            still->second.due = g_now + std::max<guint>(timer.interval, 1);
        else
            g_timers.erase(still);
    }
    // Reached even when no timer was due, so the clock moves by the full span either way.
    g_now = target;
}

guint64 Clock::now() const { return g_now; }

// A timer whose callback is running still counts, since advance erases its entry after the
// callback returns.
size_t Clock::pending() const { return g_timers.size(); }

std::vector<guint64> Clock::pending_delays() const
{
    std::vector<guint64> delays;
    for (const auto &entry : g_timers)
        delays.push_back(entry.second.due - g_now);
    std::sort(delays.begin(), delays.end());
    return delays;
}

size_t Clock::pending_in(const std::string &path) const
{
    // Both paths are resolved, so a relative path or a symbolic link still matches the loaded
    // file. When the path does not exist, wanted is null and the result is 0. realpath allocates
    // its results, hence the calls to free.
    char *wanted = realpath(path.c_str(), nullptr);
    size_t count = 0;
    for (const auto &entry : g_timers) {
        // dladdr names the shared object that holds the callback's code, so a timer is assigned by
        // where its function lives, not by who scheduled it. A timer the module sets with a
        // function of the host is not counted.
        Dl_info info{};
        if (wanted == nullptr || dladdr(reinterpret_cast<void *>(entry.second.func), &info) == 0 ||
            info.dli_fname == nullptr)
            continue;
        char *found = realpath(info.dli_fname, nullptr);
        count += found != nullptr && std::strcmp(found, wanted) == 0;
        free(found);
    }
    free(wanted);
    return count;
}

// ---- Test ---------------------------------------------------------------------

// ---- The core of a test process ------------------------------------------

bool start_core(std::string &user_dir, std::string *error)
{
    auto fail = [&](const char *why) {
        if (error != nullptr)
            *error = why;
        return false;
    };
    // Runs before anything that can fail or produce output, so what start-up records belongs to
    // this core and not to an earlier one.
    g_recorded = Recorders{};
    g_created_hidden.clear();
    g_pidgin_handler_connected = false;
    g_report_offline_on_close = false;
    g_timers.clear();
    g_now = 0;

    g_log_set_default_handler(log_handler, nullptr);

    char *dir = g_dir_make_tmp("vellomar-test-XXXXXX", nullptr);
    if (dir == nullptr)
        return fail("could not make a temporary user folder");
    // From here on user_dir names the folder even if a later step fails, which lets stop_core
    // remove it.
    user_dir = dir;
    g_free(dir);
    write_quiet_prefs(user_dir);
    // Has to come before purple_core_init, which loads preferences and accounts from the user
    // folder; without it the core would work in the real ~/.purple.
    purple_util_set_user_dir(user_dir.c_str());
    // No session bus unless a test starts its own (notify's tests do): the
    // desktop's, where one runs, is never reached.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + user_dir + "/no-session-bus").c_str(),
             TRUE);

    // The tables go in before purple_core_init because start-up itself logs debug lines and
    // schedules timers through them.
    purple_debug_set_ui_ops(&debug_ops);
    purple_eventloop_set_ui_ops(&eventloop_ops);
    conversation_ops.write_conv = write_conv;
    purple_conversations_set_ui_ops(&conversation_ops);
    account_ops.request_authorize = prompt;
    purple_accounts_set_ui_ops(&account_ops);
    request_ops.request_action = request_action;
    request_ops.close_request = close_request;
    purple_request_set_ui_ops(&request_ops);

    if (!purple_core_init(core_ui))
        return fail("purple_core_init failed");
    register_test_protocol();
    purple_signal_connect(purple_conversations_get_handle(), "conversation-updated", &g_rig_handle,
                          PURPLE_CALLBACK(conversation_updated_cb), nullptr);
    // Both lookups must agree and the plugin found must carry our own record; otherwise tests
    // would be talking to the real XMPP protocol.
    if (purple_find_prpl("prpl-jabber") != purple_plugins_find_with_id("prpl-jabber") ||
        purple_find_prpl("prpl-jabber")->info != &protocol_plugin_info)
        return fail("the test protocol did not replace prpl-jabber");

    // Loading fills an existing buddy list, so one must be set first.
    purple_set_blist(purple_blist_new());
    purple_blist_load();
    return true;
}

void stop_core(const std::string &user_dir)
{
    // Quitting saves unsaved settings into the user folder and may still call the timer
    // operations, so both the timers and the folder go after it.
    purple_core_quit();
    g_timers.clear();
    // The path is empty when start_core could not make the folder, and then there is nothing to
    // remove.
    if (!user_dir.empty())
        remove_tree(user_dir);
}

PurplePlugin *probe_module(bool counters, std::string *error)
{
    PurplePlugin *module = purple_plugin_probe(VELLOMAR_MODULE_PATH);
    if (module == nullptr) {
        if (error != nullptr)
            *error = std::string("could not probe ") + VELLOMAR_MODULE_PATH;
        return nullptr;
    }
    if (!counters)
        purple_prefs_set_bool(pref_char_count, FALSE);
    return module;
}

bool load_module(PurplePlugin *module, std::string *error)
{
    if (purple_plugin_load(module))
        return true;
    if (error != nullptr)
        *error = module->error ? module->error : "";
    return false;
}

std::vector<std::string> log_files(PurpleAccount *account, const std::string &who)
{
    GList *logs = g_list_sort(purple_log_get_logs(PURPLE_LOG_IM, who.c_str(), account),
                              [](gconstpointer a, gconstpointer b) {
                                  return purple_log_compare(b, a); // the host sorts newest first
                              });
    std::vector<std::string> files;
    for (GList *node = logs; node != nullptr; node = node->next) {
        PurpleLogReadFlags flags;
        char *read = purple_log_read(static_cast<PurpleLog *>(node->data), &flags);
        // An unreadable log still adds an empty entry, so the result has one element per log file.
        files.push_back(read != nullptr ? read : "");
        g_free(read);
    }
    g_list_free_full(logs, reinterpret_cast<GDestroyNotify>(purple_log_free));
    return files;
}

std::string logged(PurpleAccount *account, const std::string &who)
{
    std::string text;
    for (const auto &file : log_files(account, who))
        text += file;
    return text;
}

PurpleAccount *add_account(const std::string &username, const std::string &protocol, bool online)
{
    PurpleAccount *account = purple_account_new(username.c_str(), protocol.c_str());
    // With a password stored, signing on does not stop to ask for one.
    purple_account_set_password(account, "secret");
    purple_account_set_remember_password(account, TRUE);
    purple_accounts_add(account);
    if (online)
        connect(account);
    return account;
}

void connect(PurpleAccount *account)
{
    // The host keeps the enabled flag per UI, so this must be the id the core was started with.
    // Enabling may already connect the account, hence the check before connecting explicitly.
    purple_account_set_enabled(account, core_ui, TRUE);
    if (!purple_account_is_connected(account))
        purple_account_connect(account);
}

// ---- Test ---------------------------------------------------------------------

void Test::SetUp()
{
    // libpurple's core starts once per process: ctest runs every case in a
    // process of its own; by hand, pick one with --gtest_filter.
    static bool started = false;
    ASSERT_FALSE(started) << "the rig runs one test per process; use ctest or --gtest_filter";
    started = true;

    std::string error;
    ASSERT_TRUE(start_core(user_dir_, &error)) << error;

    service_account_ = add_account(agent);
    g_recorded.debug.clear(); // start-up chatter is the host's
}

void Test::TearDown()
{
    if (module_ != nullptr && purple_plugin_is_loaded(module_))
        unload_module();
    // Whatever the test left under way, unload ends it: a timer still
    // pending would fire into a module the host no longer runs.
    EXPECT_EQ(module_timers(), 0u) << "a timer of the module outlived its unload";
    // The module's timers are counted above because stop_core empties the timer map. The warnings
    // are judged below so that those raised during shutdown are included.
    stop_core(user_dir_);

    // Every GLib warning must have been announced, in order, and every
    // announced one must have come.
    auto &warnings = g_recorded.warnings;
    // Index of the next announced text; it moves on a match alone. With "first" and "second"
    // announced but arriving in reverse, "second" is reported as unexpected, "first" matches, and
    // "second" is then reported as never having come: two failures.
    size_t next = 0;
    for (const auto &warning : warnings) {
        if (next < expected_warnings_.size() &&
            warning.find(expected_warnings_[next]) != std::string::npos)
            ++next;
        else
            ADD_FAILURE() << "unexpected GLib warning: " << warning;
    }
    for (; next < expected_warnings_.size(); ++next)
        ADD_FAILURE() << "expected GLib warning never came: " << expected_warnings_[next];
}

PurplePlugin *Test::probe_module()
{
    if (module_ == nullptr) {
        std::string error;
        // The qualified name is needed: plain probe_module would find this member and not the free
        // function.
        module_ = rig::probe_module(counters_, &error);
        EXPECT_NE(module_, nullptr) << error;
    }
    return module_;
}

PurplePlugin *Test::load_module()
{
    if (probe_module() == nullptr)
        return nullptr;
    std::string error;
    EXPECT_TRUE(rig::load_module(module_, &error)) << error;
    // A refused load is recorded as a test failure, but the probed module is still returned, so a
    // non-null result does not prove that it is loaded.
    return module_;
}

void Test::unload_module()
{
    ASSERT_NE(module_, nullptr);
    EXPECT_TRUE(purple_plugin_unload(module_));
}

PurpleAccount *Test::add_account(const std::string &username, const std::string &protocol,
                                 bool online)
{
    return rig::add_account(username, protocol, online);
}

void Test::connect(PurpleAccount *account) { rig::connect(account); }

void Test::disconnect(PurpleAccount *account) { purple_account_disconnect(account); }

void Test::connection_error(PurpleAccount *account, guint64 disconnect_after)
{
    PurpleConnection *gc = purple_account_get_connection(account);
    ASSERT_NE(gc, nullptr) << purple_account_get_username(account) << " is offline";
    purple_connection_error_reason(gc, PURPLE_CONNECTION_ERROR_NETWORK_ERROR, "Read Error");
    // The host stores the id of its pending disconnect in the connection, and that id is a key of
    // g_timers. Moving its due time delays the disconnect: at 1000 with disconnect_after 5000 it
    // becomes 6000, and timers due earlier run while the account still counts as connected.
    auto disconnect = g_timers.find(gc->disconnect_timeout);
    ASSERT_NE(disconnect, g_timers.end()) << "the host scheduled no disconnect";
    disconnect->second.due = g_now + disconnect_after;
}

void Test::buddy_signs_on(PurpleAccount *account, const std::string &name)
{
    // The host looks the name up among the account's buddies, so the buddy must be on the list
    // already; for an unknown name nothing changes.
    purple_prpl_got_user_status(account, name.c_str(), "available", nullptr);
}

void Test::buddy_signs_off(PurpleAccount *account, const std::string &name)
{
    purple_prpl_got_user_status(account, name.c_str(), "offline", nullptr);
}

void Test::receive(PurpleAccount *account, const std::string &from, const std::string &html)
{
    PurpleConnection *gc = purple_account_get_connection(account);
    ASSERT_NE(gc, nullptr) << purple_account_get_username(account) << " is offline";
    // The message carries the real time of day, not the virtual clock, so its timestamp cannot be
    // compared with Clock::now().
    serv_got_im(gc, from.c_str(), html.c_str(), static_cast<PurpleMessageFlags>(0), time(nullptr));
}

void Test::send(PurpleConversation *conv, const std::string &html)
{
    ASSERT_NE(conv, nullptr);
    purple_conv_im_send(PURPLE_CONV_IM(conv), html.c_str());
}

void Test::hide(PurpleConversation *conv)
{
    ASSERT_NE(conv, nullptr);
    // A headless conversation has no tab: one stands in for the signal.
    PidginConversation tab{};
    PidginConversation *gtkconv = gtkconv_of(conv);
    if (gtkconv == nullptr) {
        tab.active_conv = conv;
        tab.convs = g_list_prepend(nullptr, conv);
        gtkconv = &tab;
    }
    purple_signal_emit(pidgin_conversations_get_handle(), "conversation-hiding", gtkconv);
    // When the conversation had a real tab this list is null, which g_list_free accepts; the real
    // tab's own list is not touched.
    g_list_free(tab.convs);
}

PurpleConversation *Test::im(PurpleAccount *account, const std::string &who) const
{
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, who.c_str(), account);
}

void Test::answer(size_t request, size_t action)
{
    ASSERT_LT(request, g_recorded.requests.size());
    const Request &asked = g_recorded.requests[request];
    ASSERT_FALSE(asked.closed) << "a closed dialog cannot be answered";
    ASSERT_LT(action, asked.callbacks.size());
    // Copied before the callback runs: the callback may open another dialog, which can reallocate
    // the requests vector and leave `asked` dangling.
    void *const ui_handle = asked.ui_handle;
    if (asked.callbacks[action] != nullptr)
        asked.callbacks[action](asked.user_data, static_cast<int>(action));
    // Leads back to close_request, which marks the record closed, so a second answer to the same
    // dialog is refused above.
    purple_request_close(PURPLE_REQUEST_ACTION, ui_handle);
}

std::vector<std::string> Test::sent_texts() const
{
    std::vector<std::string> texts;
    for (const auto &sent : g_recorded.sent)
        texts.push_back(sent.text);
    return texts;
}

size_t Test::mores_sent(const std::string &to) const
{
    size_t n = 0;
    // The whole text must equal "/more", so a longer message containing it is not counted. The
    // recipient is compared exactly as send_im received it.
    for (const auto &sent : g_recorded.sent)
        n += sent.text == "/more" && (to.empty() || sent.to == to);
    return n;
}

size_t Test::calls_placed(const std::string &who) const
{
    return static_cast<size_t>(
        std::count_if(g_recorded.logging_on.begin(), g_recorded.logging_on.end(),
                      [&](const LoggingOn &on) { return who.empty() || on.name == who; }));
}

std::vector<std::string> Test::written_texts() const
{
    std::vector<std::string> texts;
    for (const auto &write : g_recorded.writes)
        texts.push_back(write.message);
    return texts;
}

size_t Test::count_debug(const std::string &category, const std::string &text) const
{
    return static_cast<size_t>(
        std::count_if(g_recorded.debug.begin(), g_recorded.debug.end(), [&](const DebugLine &line) {
            // Both parts are compared whole, so the text must include the line break if the line
            // was printed with one.
            return line.category == category && line.text == text;
        }));
}

} // namespace rig
