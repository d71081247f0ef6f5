// SPDX-License-Identifier: GPL-2.0-or-later
// vellomar-sim: the service's side of the chat, for end-to-end tests.
//
// Logs in as one or more callers and is driven line by line on standard
// input; reports every stanza it receives, one line each, on standard output,
// so a test can wait for exactly the event it needs.
//
// Commands (words separated by one space, the text runs to the end of line):
//   login NAME JID PASSWORD PORT   connect to 127.0.0.1:PORT as JID
//   answer NAME TEXT               one more line sent back for each "/more"
//   forget NAME                    no more lines for NAME's "/more" from now on
//   say NAME TO TEXT               a chat message from NAME to TO
//   presence NAME TO TYPE          subscribe|subscribed|unsubscribe|unsubscribed
//   logout NAME                    sign NAME off and close its stream
//   quit
// A caller's answers outlive its stream: logged in again under the same
// NAME (after a server restart, say), it answers as before.
// Events:
//   online NAME | offline NAME REASON
//   body NAME FROM TEXT            a chat message with a body
//   state NAME FROM STATE          a chat state without a body (e.g. gone)
//   subscription NAME FROM TYPE
//   presence NAME FROM available|unavailable
//   sent NAME TO TEXT | error TEXT
#include <gloox/chatstate.h>
#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/connectiontcpclient.h>
#include <gloox/message.h>
#include <gloox/messagehandler.h>
#include <gloox/presence.h>
#include <gloox/presencehandler.h>
#include <gloox/subscription.h>
#include <gloox/subscriptionhandler.h>
#include <gloox/tag.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace gloox;

namespace {

// One line per event; newlines inside a text would break the line protocol.
std::string one_line(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c != '\r')
            out += c;
    }
    return out;
}

void emit(const std::string &line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const char *state_name(ChatStateType state)
{
    switch (state) {
    case ChatStateActive: return "active";
    case ChatStateComposing: return "composing";
    case ChatStatePaused: return "paused";
    case ChatStateInactive: return "inactive";
    case ChatStateGone: return "gone";
    default: return "invalid";
    }
}

const char *s10n_name(Subscription::S10nType type)
{
    switch (type) {
    case Subscription::Subscribe: return "subscribe";
    case Subscription::Subscribed: return "subscribed";
    case Subscription::Unsubscribe: return "unsubscribe";
    case Subscription::Unsubscribed: return "unsubscribed";
    default: return "invalid";
    }
}

// Each caller's answers to "/more", by NAME.
std::map<std::string, std::vector<std::string>> g_answers;

class Caller : public ConnectionListener,
               public MessageHandler,
               public PresenceHandler,
               public SubscriptionHandler {
public:
    Caller(const std::string &name, const std::string &jid, const std::string &password, int port)
        : name_(name), client_(JID(jid), password)
    {
        // Loopback by address: no DNS lookup of the service domain, no TLS.
        client_.setServer("127.0.0.1");
        client_.setPort(port);
        client_.setTls(TLSDisabled);
        client_.setCompression(false);
        client_.disableRoster();
        client_.registerStanzaExtension(new ChatState(ChatStateInvalid));
        client_.registerConnectionListener(this);
        client_.registerMessageHandler(this);
        client_.registerPresenceHandler(this);
        client_.registerSubscriptionHandler(this);
    }

    bool start() { return client_.connect(false); }

    int fd() const
    {
        auto *tcp = dynamic_cast<ConnectionTCPClient *>(client_.connectionImpl());
        return tcp ? tcp->socket() : -1;
    }

    // Returns false once the connection is gone.
    bool pump()
    {
        if (!connected_)
            return false;
        return client_.recv(0) == ConnNoError;
    }

    void say(const std::string &to, const std::string &text)
    {
        Message msg(Message::Chat, JID(to), text);
        client_.send(msg);
        emit("sent " + name_ + " " + to + " " + one_line(text));
    }

    void presence(const std::string &to, const std::string &type)
    {
        static const std::map<std::string, Subscription::S10nType> types = {
            {"subscribe", Subscription::Subscribe},
            {"subscribed", Subscription::Subscribed},
            {"unsubscribe", Subscription::Unsubscribe},
            {"unsubscribed", Subscription::Unsubscribed}};
        auto it = types.find(type);
        if (it == types.end()) {
            emit("error unknown presence type " + type);
            return;
        }
        Subscription sub(it->second, JID(to));
        client_.send(sub);
        emit("sent " + name_ + " " + to + " " + type);
    }

    void logout()
    {
        if (!connected_)
            return;
        Presence off(Presence::Unavailable, JID());
        client_.send(off);
        client_.disconnect();
    }

    void onConnect() override
    {
        // A session that never asked for its roster is not told of subscription
        // approvals (RFC 6121 "interested resource"); gloox's own roster
        // handling would answer subscriptions by itself, so ask directly.
        Tag *iq = new Tag("iq");
        iq->addAttribute("type", "get");
        iq->addAttribute("id", "roster-" + name_);
        new Tag(iq, "query", "xmlns", "jabber:iq:roster");
        client_.send(iq);
        emit("online " + name_);
    }

    void onDisconnect(ConnectionError e) override
    {
        connected_ = false;
        emit("offline " + name_ + " " + std::to_string(static_cast<int>(e)));
    }

    bool onTLSConnect(const CertInfo &) override { return true; }

    void handleMessage(const Message &msg, MessageSession *) override
    {
        const std::string from = msg.from().full();
        const std::string body = msg.body();
        if (body.empty()) {
            const ChatState *state = msg.findExtension<ChatState>(ExtChatState);
            if (state)
                emit("state " + name_ + " " + from + " " + state_name(state->state()));
            else if (msg.subtype() == Message::Error)
                emit("bounce " + name_ + " " + from);
            return;
        }
        if (msg.subtype() == Message::Error) {
            emit("bounce " + name_ + " " + from + " " + one_line(body));
            return;
        }
        emit("body " + name_ + " " + from + " " + one_line(body));
        // The service answers each request for more with what it has to say
        // about the call: the caller's identity and, after a transfer, the
        // replayed transcript.
        if (body == "/more")
            for (const auto &line : g_answers[name_])
                say(msg.from().bare(), line);
    }

    void handlePresence(const Presence &presence) override
    {
        const char *kind =
            presence.subtype() == Presence::Unavailable ? "unavailable" : "available";
        if (presence.subtype() == Presence::Error)
            kind = "error";
        emit("presence " + name_ + " " + presence.from().full() + " " + kind);
    }

    void handleSubscription(const Subscription &sub) override
    {
        emit("subscription " + name_ + " " + sub.from().bare() + " " + s10n_name(sub.subtype()));
    }

private:
    std::string name_;
    Client client_;
    bool connected_ = true;
};

// Splits off the first word of `rest`.
std::string word(std::string &rest)
{
    auto pos = rest.find(' ');
    std::string w = rest.substr(0, pos);
    rest = pos == std::string::npos ? std::string() : rest.substr(pos + 1);
    return w;
}

} // namespace

int main()
{
    // A stream the server closed under a caller fails its next write; that
    // is the caller's end, not the simulator's.
    signal(SIGPIPE, SIG_IGN);
    std::map<std::string, std::unique_ptr<Caller>> callers;
    std::string pending; // partial input line
    bool input_open = true;

    while (input_open || !callers.empty()) {
        std::vector<pollfd> fds;
        if (input_open)
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        for (auto &c : callers)
            if (c.second->fd() >= 0)
                fds.push_back({c.second->fd(), POLLIN, 0});
        // The time-out only bounds how late a queued send is flushed.
        poll(fds.data(), fds.size(), 50);

        for (auto it = callers.begin(); it != callers.end();) {
            if (!it->second->pump())
                it = callers.erase(it);
            else
                ++it;
        }

        if (!input_open || !(fds[0].revents & (POLLIN | POLLHUP)))
            continue;
        char buf[4096];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input_open = false;
            for (auto &c : callers)
                c.second->logout();
            continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        std::string::size_type nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string rest = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            const std::string cmd = word(rest);
            if (cmd == "quit") {
                input_open = false;
                for (auto &c : callers)
                    c.second->logout();
                break;
            }
            const std::string name = word(rest);
            if (cmd == "answer") {
                g_answers[name].push_back(rest);
                continue;
            }
            if (cmd == "forget") {
                g_answers.erase(name);
                continue;
            }
            if (cmd == "login") {
                const std::string jid = word(rest);
                const std::string password = word(rest);
                const int port = std::atoi(rest.c_str());
                auto caller = std::make_unique<Caller>(name, jid, password, port);
                if (!caller->start()) {
                    emit("error cannot connect " + name);
                    continue;
                }
                callers[name] = std::move(caller);
                continue;
            }
            auto it = callers.find(name);
            if (it == callers.end()) {
                emit("error no caller " + name);
                continue;
            }
            Caller &caller = *it->second;
            if (cmd == "say") {
                const std::string to = word(rest);
                caller.say(to, rest);
            } else if (cmd == "presence") {
                const std::string to = word(rest);
                caller.presence(to, rest);
            } else if (cmd == "logout") {
                caller.logout();
            } else {
                emit("error unknown command " + cmd);
            }
        }
    }
    return 0;
}
