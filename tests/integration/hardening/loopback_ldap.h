// Small LDAP servers on loopback for the cases a real slapd cannot show: one
// that answers every StartTLS request with protocolError (and records whether
// a bind arrives afterwards, which would carry the password in clear), and
// one that accepts connections and never answers at all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hardeningtest {

class LoopbackLdap {
public:
    enum Mode { kRefuseStartTls, kSilent };

    explicit LoopbackLdap(Mode mode) : mode_(mode) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the zeroed address is 0, so the kernel picks a free one; getsockname has to
        // come after the bind to learn which.
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("loopback LDAP server: cannot listen");
        port_ = ntohs(a.sin_port);
        // Started last, because Serve() polls listen_ at once.
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackLdap() {
        // The flag ends the loop within about one poll timeout. The descriptors are closed only
        // after the join, when Serve() can no longer be using them.
        stop_ = true;
        thread_.join();
        for (auto &c : clients_) ::close(c.fd);
        ::close(listen_);
    }
    LoopbackLdap(const LoopbackLdap &) = delete;
    LoopbackLdap &operator=(const LoopbackLdap &) = delete;

    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    int StartTlsRequests() const { return startTls_; }
    int Binds() const { return binds_; }
    int Connections() const { return connections_; }

private:
    struct Client {
        int fd;
        std::string in;
    };

    void Serve() {
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (auto &c : clients_) fds.push_back({c.fd, POLLIN, 0});
            // The 50 ms timeout lets an idle server notice stop_; a timeout or an interrupted poll
            // just goes round again.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++connections_;
                    clients_.push_back({fd, ""});
                }
            }
            // fds[i] belongs to clients_[i - 1]. A client accepted just above was appended after
            // fds was built, so it waits for the next round, and closed clients keep their place
            // as fd -1 until the loop is over.
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Client &c = clients_[i - 1];
                char buf[4096];
                ssize_t n = ::read(c.fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.in.append(buf, static_cast<size_t>(n));
                if (!Handle(c)) {
                    ::close(c.fd);
                    c.fd = -1;
                }
            }
            std::erase_if(clients_, [](const Client &c) { return c.fd < 0; });
        }
    }

    // Takes whole messages off c.in; false to close the connection.
    bool Handle(Client &c) {
        for (;;) {
            size_t pos = 0, len = 0;
            // Byte 0 is the outer tag, so the length starts at 1. An incomplete message stays in
            // c.in until a later read brings the rest.
            if (!Length(c.in, 1, &pos, &len) || c.in.size() < pos + len) return true;
            const std::string msg = c.in.substr(pos, len);
            c.in.erase(0, pos + len);
            if (mode_ == kSilent) continue;  // read everything, answer nothing
            // messageID INTEGER, then the operation's tag.
            size_t idPos = 0, idLen = 0;
            if (msg.empty() || msg[0] != 0x02 || !Length(msg, 1, &idPos, &idLen)) return false;
            const std::string id = msg.substr(idPos, idLen);
            const unsigned char op = static_cast<unsigned char>(msg[idPos + idLen]);
            if (op == 0x77) {  // ExtendedRequest: StartTLS
                ++startTls_;
                // ExtendedResponse, resultCode protocolError (2), empty DN and text.
                std::string body = std::string("\x0a\x01\x02\x04\x00\x04\x00", 7);
                // Lengths fit in one byte because the parts are short: with a one-byte message ID,
                // body is 7 bytes, ext 9, inner 12 and the reply 14.
                std::string ext = "\x78" + std::string(1, static_cast<char>(body.size())) + body;
                std::string inner = "\x02" + std::string(1, static_cast<char>(id.size())) + id + ext;
                std::string reply = "\x30" + std::string(1, static_cast<char>(inner.size())) + inner;
                ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            } else if (op == 0x60) {  // BindRequest: it would carry the password in clear
                ++binds_;
                return false;
            } else {
                return false;  // unbind or anything else
            }
        }
    }

    // BER length at s[at]: the value's start and length.
    static bool Length(const std::string &s, size_t at, size_t *pos, size_t *len) {
        if (s.size() <= at) return false;
        unsigned char b = static_cast<unsigned char>(s[at]);
        if (b < 0x80) {
            *pos = at + 1;
            *len = b;
            return true;
        }
        // In the long form the low seven bits count the length bytes that follow, high byte first:
        // 0x82 0x01 0x00 gives n = 2 and a length of 256.
        size_t n = b & 0x7f;
        if (n == 0 || n > 4 || s.size() < at + 1 + n) return false;
        size_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + 1 + i]);
        *pos = at + 1 + n;
        *len = v;
        return true;
    }

    Mode mode_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> startTls_{0}, binds_{0}, connections_{0};
    std::vector<Client> clients_;
    std::thread thread_;
};

}  // namespace hardeningtest
