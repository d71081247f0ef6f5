// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/notification_server.h"

#include <algorithm>
#include <csignal>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "support/user_dir.h"

namespace rig {

namespace {

// GDBus checks incoming calls against this XML before they reach method_cb: a method not listed,
// or arguments of another signature, are refused by GLib itself. That is why method_cb can unpack
// its parameters with fixed format strings, and why a change to a signature here needs the same
// change there.
const char introspection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

const char bus_name[] = "org.freedesktop.Notifications";
const char object_path[] = "/org/freedesktop/Notifications";
const char interface_name[] = "org.freedesktop.Notifications";

// Runs in the child between fork and exec. The setting outlasts the exec, so the daemon gets
// SIGTERM even when the test process crashes and ~SessionBus does not run.
void die_with_parent(gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

} // namespace

// Tests the condition before the deadline, so one that already holds returns true without
// dispatching anything. It gives up after 5 seconds.
bool pump_until(const std::function<bool()> &done)
{
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        // The iteration does not block, so done() is tested again after each dispatch; the
        // half-millisecond sleep, taken only when nothing was ready, keeps the wait from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(500);
    }
    return true;
}

// Each dispatched event restarts the quiet time: with quiet_ms 100, an event at 80 ms moves the
// earliest return to 180 ms. A source that keeps firing cannot hold it for good, as the whole wait
// ends after 5 seconds.
void pump_quiet(guint quiet_ms)
{
    gint64 last = g_get_monotonic_time();
    const gint64 deadline = last + 5 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() - last < static_cast<gint64>(quiet_ms) * 1000 &&
           g_get_monotonic_time() < deadline) {
        if (g_main_context_iteration(nullptr, FALSE))
            last = g_get_monotonic_time();
        else
            g_usleep(500);
    }
}

// ---- The bus -----------------------------------------------------------------

SessionBus::SessionBus(const std::string &start_notifications)
{
    char *dir = g_dir_make_tmp("vellomar-bus-XXXXXX", nullptr);
    if (dir == nullptr)
        return;
    dir_ = dir;
    g_free(dir);
    // A session bus as the desktop's, but with services of its own only.
    const std::string services = dir_ + "/services";
    g_mkdir(services.c_str(), 0700);
    // With unix:dir= the daemon picks the socket's name itself, so the address is known only once
    // the daemon has printed it.
    const std::string config = "<busconfig><type>session</type><listen>unix:dir=" + dir_ +
                               "</listen><auth>EXTERNAL</auth><servicedir>" + services +
                               "</servicedir><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                               "</policy></busconfig>\n";
    const std::string config_file = dir_ + "/bus.conf";
    if (!g_file_set_contents(config_file.c_str(), config.c_str(), -1, nullptr))
        return;
    // With this file the daemon starts the given program when a message goes to the name while
    // nobody owns it. Without it, such a message gets an error until a NotificationServer takes
    // the name.
    if (!start_notifications.empty()) {
        const std::string service =
            "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" + start_notifications +
            "\n";
        g_file_set_contents((services + "/notifications.service").c_str(), service.c_str(), -1,
                            nullptr);
    }
    const std::string config_arg = "--config-file=" + config_file;
    // --nofork keeps the daemon our direct child, so pid_ is the process to signal and wait for;
    // --print-address=1 writes to its standard output, the pipe read below.
    const char *argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1",
                          nullptr};
    gint out = -1;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would put a process of its own in between, and the
    // destructor's waitpid could not wait for the daemon.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                                           G_SPAWN_DO_NOT_REAP_CHILD |
                                                           G_SPAWN_STDERR_TO_DEV_NULL),
                                  die_with_parent, nullptr, &pid_, nullptr, &out, nullptr, nullptr))
        return;
    // The daemon prints its address once it listens.
    std::string line;
    // The read blocks until the line is complete, so the bus accepts connections when the
    // constructor returns. A daemon that exits without printing ends the loop with an empty line,
    // and the environment is left as it was.
    char c;
    while (read(out, &c, 1) == 1 && c != '\n')
        line += c;
    close(out);
    address_ = line;
    if (!address_.empty())
        g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
}

SessionBus::~SessionBus()
{
    // GLib's shared session bus connection ends the process when its bus
    // goes, unless told otherwise: the module tells it, as Pidgin must live
    // on when the desktop's bus restarts (a test proves it).
    if (pid_ > 0) {
        // The wait comes before the directory is removed, so the daemon is gone when its socket
        // and configuration are deleted.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        g_spawn_close_pid(pid_);
    }
    // dir_ is set as soon as the directory exists, so it is also removed when the constructor
    // returned early.
    if (!dir_.empty())
        remove_tree(dir_);
}

// ---- The server ------------------------------------------------------------------

NotificationServer::NotificationServer(const std::string &address,
                                       std::vector<std::string> capabilities, Answers answers)
    : capabilities_(std::move(capabilities)), answers_(answers)
{
    // A connection of its own, not GLib's shared one: the server and the code under test are
    // separate peers on the bus even within one process. If connecting fails, bus_ stays null and
    // the destructor skips the bus.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ == nullptr)
        return;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable = {method_cb, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever finds the name owned also
    // finds the object behind it. The registration keeps its own reference to the interface
    // description, so node can be released right after.
    registration_ = g_dbus_connection_register_object(bus_, object_path, node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant *reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name, 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned_ = result == 1; // PRIMARY_OWNER
        g_variant_unref(reply);
    }
}

// Calls still held are answered with an error while the connection is open, so their callers need
// not wait for a timeout. Each held answer carries a reference of ours, dropped here unsent.
NotificationServer::~NotificationServer()
{
    for (auto &held : held_) {
        g_dbus_method_invocation_return_dbus_error(held.first, "org.freedesktop.DBus.Error.Failed",
                                                   "the server quits");
        g_variant_unref(held.second);
    }
    held_.clear();
    if (bus_ != nullptr) {
        g_dbus_connection_unregister_object(bus_, registration_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
}

// Gives up the name but keeps the connection and the object. The showing notifications are
// forgotten without a NotificationClosed signal, while the record in notified stays.
void NotificationServer::release_name()
{
    GVariant *reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", bus_name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr)
        g_variant_unref(reply);
    owned_ = false;
    showing_.clear();
}

void NotificationServer::answer_held()
{
    // The list is taken over and emptied first, so a second call cannot answer the same invocation
    // twice. Calls that arrive later are held anew until the next answer_held.
    auto held = std::move(held_);
    held_.clear();
    for (auto &answer : held) {
        g_dbus_method_invocation_return_value(answer.first, answer.second);
        g_variant_unref(answer.second);
    }
}

// Broadcasts to every listener and takes over the floating parameters. The flush sends the signal
// out before returning, but a receiver in this process sees it only once its main context is
// iterated.
void NotificationServer::emit(const char *member, GVariant *parameters)
{
    g_dbus_connection_emit_signal(bus_, nullptr, object_path, interface_name, member, parameters,
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

void NotificationServer::invoke(guint32 id, const std::string &action)
{
    emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
}

// A closing that starts at the server, so closed_ids, the record of closings asked for by clients,
// is left alone. The signal goes out even for an id that is not showing.
void NotificationServer::closed(guint32 id, guint32 reason)
{
    showing_.erase(std::remove(showing_.begin(), showing_.end(), id), showing_.end());
    emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

std::vector<guint32> NotificationServer::showing() const { return showing_; }

// Searches from the end because a replacement is recorded as a further entry under the same id:
// after a Notify that got id 1 and another replacing 1, latest(1) is the second. The pointer leads
// into notified, so fetch it again after further calls have come in.
const Notified *NotificationServer::latest(guint32 id) const
{
    for (auto it = notified.rbegin(); it != notified.rend(); ++it)
        if (it->id == id)
            return &*it;
    return nullptr;
}

// Called from the main context, so a client waiting for a reply needs that context iterated. The
// call is recorded first and answers_ is consulted last: a Notify whose reply is held already
// appears in notified and showing_.
void NotificationServer::method_cb(GDBusConnection *, const char *, const char *, const char *,
                                   const char *method, GVariant *parameters,
                                   GDBusMethodInvocation *invocation, gpointer data)
{
    auto *server = static_cast<NotificationServer *>(data);
    GVariant *answer = nullptr;
    if (g_strcmp0(method, "GetCapabilities") == 0) {
        ++server->capability_requests;
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        for (const auto &capability : server->capabilities_)
            g_variant_builder_add(&caps, "s", capability.c_str());
        answer = g_variant_new("(as)", &caps);
    } else if (g_strcmp0(method, "Notify") == 0) {
        Notified n{};
        const char *app_name, *app_icon, *summary, *body;
        GVariantIter *actions, *hints;
        // The &s strings point into parameters and are copied below; the two iterators are
        // allocated and must be freed.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &n.replaces_id, &app_icon,
                      &summary, &body, &actions, &hints, &n.expire_timeout);
        n.app_name = app_name;
        n.app_icon = app_icon;
        n.summary = summary;
        n.body = body;
        const char *action;
        while (g_variant_iter_loop(actions, "&s", &action))
            n.actions.push_back(action);
        const char *key;
        GVariant *value;
        while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
            // Hints of other types are left out of the record. A byte is kept as decimal text, so
            // the value 2 becomes "2".
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
                n.hints[key] = g_variant_get_string(value, nullptr);
            else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE))
                n.hints[key] = std::to_string(g_variant_get_byte(value));
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        auto &showing = server->showing_;
        // An id is reused only while its notification is showing: replacing 1 keeps id 1, but once
        // 1 is closed the same request gets a fresh id from next_id_.
        const bool replaces = n.replaces_id != 0 && std::find(showing.begin(), showing.end(),
                                                              n.replaces_id) != showing.end();
        n.id = replaces ? n.replaces_id : server->next_id_++;
        if (!replaces)
            showing.push_back(n.id);
        server->notified.push_back(n);
        answer = g_variant_new("(u)", n.id);
    } else if (g_strcmp0(method, "CloseNotification") == 0) {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        server->closed_ids.push_back(id);
        auto &showing = server->showing_;
        if (std::find(showing.begin(), showing.end(), id) != showing.end()) {
            showing.erase(std::remove(showing.begin(), showing.end(), id), showing.end());
            server->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
        }
        answer = g_variant_new("()");
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        answer = g_variant_new("(ssss)", "test", "vellomar", "1", "1.2");
    }
    // Reached by a method declared in the XML that has no branch above; this error is sent at once
    // whatever answers_ says.
    if (answer == nullptr) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
        return;
    }
    switch (server->answers_) {
    case Answers::at_once: g_dbus_method_invocation_return_value(invocation, answer); break;
    // The answer is still floating, so it must be sunk to survive in held_; answer_held or the
    // destructor drops that reference.
    case Answers::late: server->held_.emplace_back(invocation, g_variant_ref_sink(answer)); break;
    case Answers::never:
        // Kept unanswered until the server quits.
        server->held_.emplace_back(invocation, g_variant_ref_sink(answer));
        break;
    }
}

} // namespace rig
