// SPDX-License-Identifier: GPL-2.0-or-later
// A private session bus and a desktop notification server of the tests' own,
// for what the module shows on the desktop.
//
// SessionBus starts dbus-daemon on a socket in a temporary folder and puts
// its address in DBUS_SESSION_BUS_ADDRESS, where the module's connection
// finds it when it loads; the daemon is stopped with the bus (and by the
// kernel, should the test process die first). It starts no service of the
// machine's on demand: only a notification server the test names, by the
// command that would start it. NotificationServer speaks
// org.freedesktop.Notifications on its own connection to that bus: it
// records every Notify and CloseNotification with its arguments, answers at
// once, late (when the test releases the answers) or never, announces the
// capabilities it is given, and emits ActionInvoked and NotificationClosed
// when the test says so.
//
// D-Bus traffic is carried by GLib's own threads and handed to the default
// main context: nothing arrives, on either side, until a test runs
// pump_until or pump_quiet.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace rig {

// Runs the default main context until `done` holds (true) or five seconds
// have passed (false): what is awaited comes in milliseconds, also under
// valgrind.
bool pump_until(const std::function<bool()> &done);
// Runs the default main context until nothing has come for `quiet_ms`.
void pump_quiet(guint quiet_ms = 150);

class SessionBus {
public:
    // `start_notifications`: the command the bus runs to start a
    // notification server on demand (D-Bus activation); empty for none.
    explicit SessionBus(const std::string &start_notifications = "");
    ~SessionBus();
    const std::string &dir() const { return dir_; }
    bool running() const { return pid_ > 0 && !address_.empty(); }
    const std::string &address() const { return address_; }

private:
    std::string dir_, address_;
    GPid pid_ = 0;
};

struct Notified { // one Notify, as the server received it
    std::string app_name;
    guint32 replaces_id;
    std::string app_icon, summary, body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints; // strings as they are, bytes as numbers
    gint32 expire_timeout;
    guint32 id; // what the server answered, or would have
};

class NotificationServer {
public:
    enum class Answers { at_once, late, never };

    // Owns the name on the bus at `address`, announcing `capabilities`.
    NotificationServer(const std::string &address, std::vector<std::string> capabilities,
                       Answers answers = Answers::at_once);
    ~NotificationServer();
    bool ready() const { return owned_; }

    // Gives up the name and owns it again (a server restart), or only gives
    // it up (the server quits).
    void release_name();

    // The late answers held so far, given now.
    void answer_held();
    size_t held() const { return held_.size(); }

    // Signals, as the server emits them when the agent acts.
    void invoke(guint32 id, const std::string &action);
    void closed(guint32 id, guint32 reason); // 1 expired, 2 dismissed, 3 closed by a call

    std::vector<Notified> notified;
    std::vector<guint32> closed_ids; // CloseNotification calls, in order
    size_t capability_requests = 0;
    // The ids showing now: shown, not closed by a call or a signal.
    std::vector<guint32> showing() const;
    // The latest Notify for `id`; null for none.
    const Notified *latest(guint32 id) const;

private:
    static void method_cb(GDBusConnection *, const char *, const char *, const char *,
                          const char *method, GVariant *parameters,
                          GDBusMethodInvocation *invocation, gpointer data);
    void emit(const char *member, GVariant *parameters);

    GDBusConnection *bus_ = nullptr;
    guint registration_ = 0;
    bool owned_ = false;
    std::vector<std::string> capabilities_;
    Answers answers_;
    std::vector<std::pair<GDBusMethodInvocation *, GVariant *>> held_;
    std::vector<guint32> showing_;
    guint32 next_id_ = 1;
};

} // namespace rig
