#pragma once

// A minimal blocking HTTP/1.1 client for tests against a loopback server.

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <linux/sockios.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvanta::testing {

struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;
};

/// Sends one request and reads until the server closes. `extra_headers` lines end in "\r\n".
inline HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::string& body = {}, const std::string& extra_headers = {},
                              const std::string& host = {}) {
    HttpReply reply;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only a server that never answers reaches this: a route that runs git on a loaded
    // machine can take many seconds.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return reply;
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " +
                      (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                      "\r\nConnection: close\r\n" + extra_headers;
    if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    std::size_t sent = 0;
    while (sent < req.size()) {
        ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A child's SIGCHLD (git, agents) must not cut the answer short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto split = raw.find("\r\n\r\n");
    if (split == std::string::npos) return reply;
    reply.head = raw.substr(0, split);
    reply.body = raw.substr(split + 4);
    if (reply.head.size() > 12) reply.status = std::stoi(reply.head.substr(9, 3));
    return reply;
}

/// A connected loopback socket, closed with the value.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Bounds connect too: a full accept queue drops the handshake, and the retries take minutes.
        timeval tv{2, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    RawConnection(RawConnection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() { close(); }

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    /// Sends all of `bytes`; false when the peer stopped taking them.
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    /// Whether the peer has read all that this connection sent: nothing waits in this
    /// side's send queue, nor in the loopback peer's receive queue (as the kernel lists
    /// it in /proc/net/tcp). Lets a test know that a server read one piece before the
    /// next is sent.
    bool read_by_peer() const {
        int unsent = 0;
        if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
        sockaddr_in self{}, peer{};
        socklen_t len = sizeof self;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
        len = sizeof peer;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
        // The peer's row: its address is ours reversed.
        char local[32], remote[32];
        std::snprintf(local, sizeof local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
        std::snprintf(remote, sizeof remote, "%08X:%04X", self.sin_addr.s_addr, ntohs(self.sin_port));
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, from, to, state, queues;
            fields >> slot >> from >> to >> state >> queues;
            if (from != local || to != remote) continue;
            const auto colon = queues.find(':');
            return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
        }
        return false;
    }

    /// Reads until the peer closes (true) or nothing more arrives within `quiet` (false).
    bool read_until_closed(std::string& out, std::chrono::milliseconds quiet) {
        timeval tv{static_cast<time_t>(quiet.count() / 1000), static_cast<suseconds_t>((quiet.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

/// What a server answered to raw bytes, and whether it closed the connection.
struct RawReply {
    int status = 0;  ///< of the first answer, 0 when none came
    std::string text;
    bool closed = false;
};

/// Sends `bytes` as they are and reads the answer until the server closes, or
/// until nothing arrives within `quiet`.
inline RawReply send_raw(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) {
    RawReply reply;
    RawConnection c(port);
    if (!c.connected()) return reply;
    c.send(bytes);
    reply.closed = c.read_until_closed(reply.text, quiet);
    if (reply.text.size() > 12 && reply.text.compare(0, 5, "HTTP/") == 0) reply.status = std::stoi(reply.text.substr(9, 3));
    return reply;
}

}  // namespace orvanta::testing
