#pragma once

// A blocking WebSocket client for tests and benchmarks: the handshake, then the
// server's text messages, read as a browser's socket would (no masking from the
// server, fragments joined), until a close.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvanta::testing {

class WsClient {
public:
    /// Connects and upgrades; a read that waits longer than `timeout_seconds` ends the
    /// stream. With `receive_buffer`, the socket's receive buffer is about that small,
    /// so that a client that does not read holds the server's writes back early.
    WsClient(std::uint16_t port, const std::string& target, int timeout_seconds = 10, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{timeout_seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        while (buf_.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) throw std::runtime_error("no handshake answer");
        }
        const auto end = buf_.find("\r\n\r\n");
        head_ = buf_.substr(0, end);
        buf_.erase(0, end + 4);
    }
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;
    ~WsClient() { ::close(fd_); }

    /// The handshake answer's head.
    const std::string& head() const { return head_; }

    /// The next text message; none on a time-out, a close frame or a closed connection.
    std::optional<std::string> next_text() {
        for (;;) {
            if (buf_.size() - at_ >= 2) {
                const auto b1 = static_cast<unsigned char>(buf_[at_ + 1]);
                std::size_t len = b1 & 0x7F;
                std::size_t head = 2;
                bool ready = true;
                if (len == 126) {
                    ready = buf_.size() - at_ >= 4;
                    if (ready) len = (static_cast<unsigned char>(buf_[at_ + 2]) << 8) | static_cast<unsigned char>(buf_[at_ + 3]);
                    head = 4;
                } else if (len == 127) {
                    ready = buf_.size() - at_ >= 10;
                    if (ready) {
                        len = 0;
                        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[at_ + 2 + i]);
                    }
                    head = 10;
                }
                if (ready && buf_.size() - at_ >= head + len) {
                    const auto b0 = static_cast<unsigned char>(buf_[at_]);
                    const int opcode = b0 & 0x0F;
                    const bool fin = (b0 & 0x80) != 0;
                    const bool text = opcode == 1 || (opcode == 0 && partial_);
                    if (text) {
                        if (!partial_) partial_.emplace();
                        partial_->append(buf_, at_ + head, len);
                    }
                    if (opcode == 8) {
                        const std::string payload = buf_.substr(at_ + head, len);
                        at_ += head + len;
                        if (payload.size() >= 2) {
                            const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                                         static_cast<unsigned char>(payload[1]));
                            close_ = Close{code, payload.substr(2)};
                        } else {
                            close_ = Close{};
                        }
                        return std::nullopt;
                    }
                    at_ += head + len;
                    // Read bytes are dropped now and then, not after every frame.
                    if (at_ > (1u << 20)) {
                        buf_.erase(0, at_);
                        at_ = 0;
                    }
                    // A long message comes in fragments: a text frame, then continuations up to FIN.
                    if (text && fin) return std::exchange(partial_, std::nullopt);
                    continue;
                }
            }
            if (!fill()) return std::nullopt;
        }
    }

    /// The server's close frame, once it has come: its code and reason.
    struct Close {
        std::uint16_t code = 0;
        std::string reason;
    };
    const std::optional<Close>& close_frame() const { return close_; }

private:
    bool fill() {
        char chunk[1 << 16];
        ssize_t n = -1;
        do {
            n = ::recv(fd_, chunk, sizeof chunk, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    std::size_t at_ = 0;
    std::string head_;
    std::optional<std::string> partial_;
    std::optional<Close> close_;
};

}  // namespace orvanta::testing
