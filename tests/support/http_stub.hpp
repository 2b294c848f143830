#pragma once

// A loopback HTTP stand-in for an outside service: it records every request it
// is sent (request line, head and body) and answers each with a fixed status and body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::testing {

class HttpStub {
public:
    struct Request {
        std::string request_line;
        std::string head;
        std::string body;
    };

    explicit HttpStub(int status = 200, std::string reason = "OK", std::string body = {})
        : status_(status), reason_(std::move(reason)), reply_body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpStub() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = {}) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    /// Waits until `n` requests arrived (at most `limit`).
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return requests().size() >= n;
    }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string data;
            char buf[4096];
            std::size_t want = std::string::npos;
            std::size_t head_end = std::string::npos;
            while (want == std::string::npos || data.size() < want) {
                const auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
                if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                    std::size_t length = 0;
                    for (auto key : {"Content-Length: ", "content-length: "}) {
                        const auto at = data.find(key);
                        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
                    }
                    want = head_end + 4 + length;
                }
            }
            Request r;
            if (head_end != std::string::npos) {
                r.request_line = data.substr(0, data.find("\r\n"));
                r.head = data.substr(0, head_end);
                r.body = data.substr(head_end + 4);
            }
            {
                std::lock_guard lock(mu_);
                requests_.push_back(std::move(r));
            }
            const std::string reply = "HTTP/1.1 " + std::to_string(status_) + " " + reason_ +
                                      "\r\nContent-Type: text/plain\r\nContent-Length: " +
                                      std::to_string(reply_body_.size()) + "\r\nConnection: close\r\n\r\n" + reply_body_;
            [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }

    int status_;
    std::string reason_;
    std::string reply_body_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Request> requests_;
};

}  // namespace orvanta::testing
