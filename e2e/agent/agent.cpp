// SPDX-License-Identifier: GPL-2.0-or-later
// vellomar-agent: a headless agent's client for end-to-end tests.
//
// libpurple's real core with its real XMPP protocol, signed on to a local
// server, with the module loaded from its file the way Pidgin loads it.
// Driven line by line on standard input; reports what the agent would see,
// one line per event, on standard output. libpurple's debug log goes to
// standard error.
//
// Usage: vellomar-agent USER_DIR JID PASSWORD PORT MODULE
// Commands: send NAME TEXT | close NAME | quit
// Events:   plugin-loaded ID | plugin-error TEXT | signed-on | signed-off
//           conv-created NAME | conv-deleted NAME | title NAME TITLE
//           write NAME WHO FLAGS ALIAS<tab>TEXT
//           buddy-added NAME GROUP | buddy-removed NAME
//           buddy-signed-on NAME | buddy-signed-off NAME
//           auth-request NAME | debug CATEGORY TEXT | connection-error TEXT
#include <glib.h>
#include <libpurple/purple.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The module references a few of Pidgin's functions, which Pidgin's executable
// exports and the loader binds at load: the agent links the shared stand-ins
// (tests/support/pidgin_standins.cpp) and exports them. A headless client
// opens no conversation windows, so they report none.

namespace {

const char *const k_ui = "vellomar-agent";
GMainLoop *g_loop = nullptr;
PurpleAccount *g_account = nullptr;
std::string g_stdin_pending;

std::string one_line(const char *text)
{
    std::string out;
    for (const char *p = text ? text : ""; *p; ++p) {
        if (*p == '\n')
            out += "\\n";
        else if (*p != '\r')
            out += *p;
    }
    return out;
}

void emit(const std::string &line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// --- event loop: libpurple's timers and watches on GLib's main loop -------

struct IoClosure {
    PurpleInputFunction function;
    guint result;
    gpointer data;
};

gboolean io_invoke_cb(GIOChannel *source, GIOCondition condition, gpointer data)
{
    auto *closure = static_cast<IoClosure *>(data);
    int cond = 0;
    if (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR))
        cond |= PURPLE_INPUT_READ;
    if (condition & (G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL))
        cond |= PURPLE_INPUT_WRITE;
    closure->function(closure->data, g_io_channel_unix_get_fd(source),
                      static_cast<PurpleInputCondition>(cond));
    return TRUE;
}

guint input_add(gint fd, PurpleInputCondition condition, PurpleInputFunction function,
                gpointer data)
{
    auto *closure = g_new0(IoClosure, 1);
    closure->function = function;
    closure->data = data;
    int cond = 0;
    if (condition & PURPLE_INPUT_READ)
        cond |= G_IO_IN | G_IO_HUP | G_IO_ERR;
    if (condition & PURPLE_INPUT_WRITE)
        cond |= G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL;
    GIOChannel *channel = g_io_channel_unix_new(fd);
    closure->result =
        g_io_add_watch_full(channel, G_PRIORITY_DEFAULT, static_cast<GIOCondition>(cond),
                            io_invoke_cb, closure, g_free);
    g_io_channel_unref(channel);
    return closure->result;
}

PurpleEventLoopUiOps g_eventloop_ops;

// --- what the agent would see ----------------------------------------------

void debug_print(PurpleDebugLevel, const char *category, const char *arg)
{
    std::fprintf(stderr, "%s: %s", category ? category : "", arg);
    std::fflush(stderr);
    // The module's own lines are events a scenario may wait for.
    if (category && (!std::strcmp(category, "vellomar") || !std::strcmp(category, "VLM"))) {
        std::string text = arg ? arg : "";
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        emit(std::string("debug ") + category + " " + one_line(text.c_str()));
    }
}

gboolean debug_enabled(PurpleDebugLevel, const char *) { return TRUE; }

PurpleDebugUiOps g_debug_ops;

std::string flag_words(PurpleMessageFlags flags)
{
    std::string out;
    auto add = [&](PurpleMessageFlags f, const char *name) {
        if (flags & f)
            out += out.empty() ? name : std::string(",") + name;
    };
    add(PURPLE_MESSAGE_SEND, "send");
    add(PURPLE_MESSAGE_RECV, "recv");
    add(PURPLE_MESSAGE_SYSTEM, "system");
    add(PURPLE_MESSAGE_ERROR, "error");
    add(PURPLE_MESSAGE_NO_LOG, "nolog");
    return out.empty() ? "none" : out;
}

void write_conv(PurpleConversation *conv, const char *who, const char *alias, const char *message,
                PurpleMessageFlags flags, time_t)
{
    // An alias may hold spaces: a tab ends it.
    emit(std::string("write ") + purple_conversation_get_name(conv) + " " +
         (who && *who ? who : "-") + " " + flag_words(flags) + " " +
         one_line(alias && *alias ? alias : "-") + "\t" + one_line(message));
}

PurpleConversationUiOps g_conv_ops;

// Stands for the dialog a person would be asked in: the request stays open.
void *request_authorize(PurpleAccount *, const char *remote_user, const char *, const char *,
                        const char *, gboolean, PurpleAccountRequestAuthorizationCb,
                        PurpleAccountRequestAuthorizationCb, void *)
{
    emit(std::string("auth-request ") + remote_user);
    return nullptr;
}

PurpleAccountUiOps g_account_ops;

void fill_ui_ops()
{
    g_eventloop_ops.timeout_add = g_timeout_add;
    g_eventloop_ops.timeout_remove = g_source_remove;
    g_eventloop_ops.input_add = input_add;
    g_eventloop_ops.input_remove = g_source_remove;
    g_eventloop_ops.timeout_add_seconds = g_timeout_add_seconds;
    g_debug_ops.print = debug_print;
    g_debug_ops.is_enabled = debug_enabled;
    g_conv_ops.write_conv = write_conv;
    g_account_ops.request_authorize = request_authorize;
}

void conv_created_cb(PurpleConversation *conv)
{
    emit(std::string("conv-created ") + purple_conversation_get_name(conv));
}

void deleting_conv_cb(PurpleConversation *conv)
{
    emit(std::string("conv-deleted ") + purple_conversation_get_name(conv));
}

void conv_updated_cb(PurpleConversation *conv, PurpleConvUpdateType type)
{
    if (type == PURPLE_CONV_UPDATE_TITLE)
        emit(std::string("title ") + purple_conversation_get_name(conv) + " " +
             one_line(purple_conversation_get_title(conv)));
}

void signed_on_cb(PurpleConnection *) { emit("signed-on"); }
void signed_off_cb(PurpleConnection *) { emit("signed-off"); }

void connection_error_cb(PurpleConnection *, PurpleConnectionError, const gchar *desc)
{
    emit(std::string("connection-error ") + one_line(desc));
}

void buddy_signed_on_cb(PurpleBuddy *buddy)
{
    emit(std::string("buddy-signed-on ") + purple_buddy_get_name(buddy));
}

void buddy_signed_off_cb(PurpleBuddy *buddy)
{
    emit(std::string("buddy-signed-off ") + purple_buddy_get_name(buddy));
}

void blist_node_added_cb(PurpleBlistNode *node)
{
    if (!PURPLE_BLIST_NODE_IS_BUDDY(node))
        return;
    auto *buddy = reinterpret_cast<PurpleBuddy *>(node);
    PurpleGroup *group = purple_buddy_get_group(buddy);
    emit(std::string("buddy-added ") + purple_buddy_get_name(buddy) + " " +
         (group ? purple_group_get_name(group) : "-"));
}

void blist_node_removed_cb(PurpleBlistNode *node)
{
    if (PURPLE_BLIST_NODE_IS_BUDDY(node))
        emit(std::string("buddy-removed ") +
             purple_buddy_get_name(reinterpret_cast<PurpleBuddy *>(node)));
}

// --- commands ----------------------------------------------------------------

void run_command(const std::string &line)
{
    auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "quit") {
        g_main_loop_quit(g_loop);
        return;
    }
    space = rest.find(' ');
    const std::string name = rest.substr(0, space);
    const std::string text = space == std::string::npos ? "" : rest.substr(space + 1);
    PurpleConversation *conv =
        purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, name.c_str(), g_account);
    if (cmd == "send") {
        if (!conv)
            conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, g_account, name.c_str());
        purple_conv_im_send(PURPLE_CONV_IM(conv), text.c_str());
    } else if (cmd == "close") {
        if (conv)
            purple_conversation_destroy(conv);
        else
            emit("error no conversation " + name);
    } else {
        emit("error unknown command " + cmd);
    }
}

gboolean stdin_cb(GIOChannel *, GIOCondition, gpointer)
{
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
        g_main_loop_quit(g_loop);
        return FALSE;
    }
    g_stdin_pending.append(buf, static_cast<size_t>(n));
    std::string::size_type nl;
    while ((nl = g_stdin_pending.find('\n')) != std::string::npos) {
        std::string line = g_stdin_pending.substr(0, nl);
        g_stdin_pending.erase(0, nl + 1);
        run_command(line);
    }
    return TRUE;
}

void connect_signals()
{
    static int handle;
    void *conv = purple_conversations_get_handle();
    purple_signal_connect(conv, "conversation-created", &handle, PURPLE_CALLBACK(conv_created_cb),
                          nullptr);
    purple_signal_connect(conv, "deleting-conversation", &handle, PURPLE_CALLBACK(deleting_conv_cb),
                          nullptr);
    purple_signal_connect(conv, "conversation-updated", &handle, PURPLE_CALLBACK(conv_updated_cb),
                          nullptr);
    void *conn = purple_connections_get_handle();
    purple_signal_connect(conn, "signed-on", &handle, PURPLE_CALLBACK(signed_on_cb), nullptr);
    purple_signal_connect(conn, "signed-off", &handle, PURPLE_CALLBACK(signed_off_cb), nullptr);
    purple_signal_connect(conn, "connection-error", &handle, PURPLE_CALLBACK(connection_error_cb),
                          nullptr);
    void *blist = purple_blist_get_handle();
    purple_signal_connect(blist, "buddy-signed-on", &handle, PURPLE_CALLBACK(buddy_signed_on_cb),
                          nullptr);
    purple_signal_connect(blist, "buddy-signed-off", &handle, PURPLE_CALLBACK(buddy_signed_off_cb),
                          nullptr);
    purple_signal_connect(blist, "blist-node-added", &handle, PURPLE_CALLBACK(blist_node_added_cb),
                          nullptr);
    purple_signal_connect(blist, "blist-node-removed", &handle,
                          PURPLE_CALLBACK(blist_node_removed_cb), nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s USER_DIR JID PASSWORD PORT MODULE\n", argv[0]);
        return 2;
    }
    const char *user_dir = argv[1];
    const char *jid = argv[2];
    const char *password = argv[3];
    const int port = std::atoi(argv[4]);
    const char *module = argv[5];

    g_loop = g_main_loop_new(nullptr, FALSE);
    // The caller writes prefs.xml here first: the network preferences must be
    // in place before the core starts, or it looks for STUN and UPnP servers.
    purple_util_set_user_dir(user_dir);
    fill_ui_ops();
    purple_debug_set_ui_ops(&g_debug_ops);
    purple_eventloop_set_ui_ops(&g_eventloop_ops);
    purple_conversations_set_ui_ops(&g_conv_ops);
    purple_accounts_set_ui_ops(&g_account_ops);
    if (!purple_core_init(k_ui)) {
        emit("error core did not start");
        return 1;
    }
    purple_set_blist(purple_blist_new());
    purple_blist_load();
    connect_signals();

    PurplePlugin *plugin = purple_plugin_probe(module);
    if (!plugin) {
        emit(std::string("plugin-error cannot open ") + module);
    } else if (!purple_plugin_load(plugin)) {
        emit(std::string("plugin-error ") +
             one_line(plugin->error ? plugin->error : "load failed"));
    } else {
        emit(std::string("plugin-loaded ") + purple_plugin_get_id(plugin));
    }

    g_account = purple_account_new(jid, "prpl-jabber");
    purple_account_set_password(g_account, password);
    purple_account_set_string(g_account, "connect_server", "127.0.0.1");
    purple_account_set_int(g_account, "port", port);
    purple_account_set_string(g_account, "connection_security", "opportunistic_tls");
    purple_account_set_string(g_account, "ft_proxies", "");
    purple_accounts_add(g_account);
    purple_savedstatus_activate(purple_savedstatus_new(nullptr, PURPLE_STATUS_AVAILABLE));
    purple_account_set_enabled(g_account, k_ui, TRUE);

    GIOChannel *in = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), stdin_cb, nullptr);
    g_io_channel_unref(in);

    g_main_loop_run(g_loop);
    purple_core_quit();
    emit("quit");
    return 0;
}
