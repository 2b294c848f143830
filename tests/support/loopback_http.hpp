/*
 * Binds and listens in the constructor, so a client can connect as soon as the object exists. One
 * thread accepts sockets and starts a serving thread per socket, which parses a request, stores
 * it, calls the handler and writes the answer. One mutex guards the stop flag, the open sockets,
 * the serving threads and the stored requests, and is not held while the handler runs. The
 * destructor ends accepting first, then the connections, and joins each thread.
 */
#pragma once

// The HTTP side of the tests' loopback stand-ins of outside services: a listener on a free
// loopback port, a thread for each connection, requests one after another on a connection
// (keep-alive) until the peer closes or an answer asks to close. Every request is kept; a
// handler gives each its answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvanta::testing {

class LoopbackHttp {
public:
    struct Request {
        std::string method;
        std::string target;
        std::string head;  // the request line and the header lines
        std::string body;
        // A head without header lines has no line break, and is then returned whole.
        std::string request_line() const { return head.substr(0, head.find("\r\n")); }
    };
    struct Reply {
        int status = 200;
        std::string reason = "OK";
        std::string type = "application/json";
        std::string body;
        bool close = false;  // the connection ends after this answer
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        auto* at = reinterpret_cast<sockaddr*>(&addr);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port in addr is still 0, so bind picks a free one and getsockname writes it back
        // into addr. The destructor does not run when a constructor throws, hence the close below.
        if (fd_ < 0 || ::bind(fd_, at, len) != 0 || ::listen(fd_, 64) != 0 || ::getsockname(fd_, at, &len) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("no loopback port to listen on");
        }
        port_ = ntohs(addr.sin_port);
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackHttp() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        stopped_.notify_all();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Once this thread is joined no connection can be added, so the loop over connections_
        // below needs no lock. Holding mu_ there would deadlock, as each serving thread takes it
        // in finish.
        accepting_.join();
        {
            std::lock_guard lock(mu_);
            // Shutdown only wakes a thread blocked in read or send; that thread closes the socket
            // itself.
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : connections_) t.join();
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = {}) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    /// Holds a handler's answer back for `d`, or until the server stops.
    void pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        // The wait releases mu_, so other connections go on meanwhile.
        stopped_.wait_for(lock, d, [this] { return stopping_; });
    }

private:
    void accept_loop() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // Held from the check to the registration: a socket is either refused here or listed
            // in open_ before the destructor walks that list.
            std::lock_guard lock(mu_);
            if (stopping_) {
                ::close(c);
                return;
            }
            open_.push_back(c);
            connections_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        std::string data;
        char buf[65536];
        for (;;) {
            // Bytes left from the previous round may already hold the next request, so the buffer
            // is searched before reading.
            std::size_t head_end = data.find("\r\n\r\n");
            while (head_end == std::string::npos) {
                const auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) return finish(c);
                data.append(buf, static_cast<std::size_t>(n));
                head_end = data.find("\r\n\r\n");
            }
            Request r;
            r.head = data.substr(0, head_end);
            std::string lower = r.head;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::size_t length = 0;
            if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                length = std::stoul(lower.substr(at + 17));
            while (data.size() < head_end + 4 + length) {
                const auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) return finish(c);
                data.append(buf, static_cast<std::size_t>(n));
            }
            const std::string line = r.request_line();
            r.method = line.substr(0, line.find(' '));
            // For "POST /v1/x HTTP/1.1" the method has 4 characters and the last space is at 10,
            // so 5 characters are taken from position 5: "/v1/x".
            r.target = line.substr(r.method.size() + 1, line.rfind(' ') - r.method.size() - 1);
            r.body = data.substr(head_end + 4, length);
            data.erase(0, head_end + 4 + length);
            {
                // Stored before the answer goes out, so a client that has its reply finds the
                // request in requests(). The lock ends before the handler, which may itself call
                // pause or requests.
                std::lock_guard lock(mu_);
                requests_.push_back(r);
            }
            const Reply a = handler_(r);
            const std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason +
                                      "\r\nContent-Type: " + a.type + "\r\nContent-Length: " + std::to_string(a.body.size()) +
                                      (a.close ? "\r\nConnection: close" : "") + "\r\n\r\n" + a.body;
            for (std::size_t sent = 0; sent < reply.size();) {
                const auto n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return finish(c);
                sent += static_cast<std::size_t>(n);
            }
            if (a.close) return finish(c);
        }
    }

    void finish(int c) {
        // Removing and closing under one lock keeps the destructor from shutting down a descriptor
        // number already reused.
        std::lock_guard lock(mu_);
        open_.remove(c);
        ::close(c);
    }

    // Called from several connection threads at once, so state it shares needs its own
    // synchronisation.
    Handler handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread accepting_;
    mutable std::mutex mu_;
    std::condition_variable stopped_;
    bool stopping_ = false;                 // guarded by mu_
    std::vector<std::thread> connections_;  // guarded by mu_ until joined
    std::list<int> open_;                   // guarded by mu_
    std::vector<Request> requests_;         // guarded by mu_
};

}  // namespace orvanta::testing
