/*
 * Connects to a loopback port, upgrades to WebSocket and hands out text messages one at a time.
 * Received bytes collect in one buffer, which the constructor fills up to the end of the handshake
 * answer and `next_text` then parses frame by frame, receiving more only when the next frame is
 * incomplete. Calls block the calling thread, and the parsing state has no lock, so one reader
 * belongs to one thread at a time.
 */
#pragma once

// A blocking WebSocket client for the benchmarks: the handshake, then text frames,
// read as a browser's socket would (no masking from the server, fragments joined).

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

namespace orvanta::bench {

/// A blocking WebSocket reader: the handshake, then text frames.
class WsReader {
public:
    WsReader(std::uint16_t port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Bounds each wait for bytes to 30 seconds; a receive that times out makes `fill` return
        // false.
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        while (buf_.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) throw std::runtime_error("no handshake answer");
        }
        // Only the headers go: the first frames can arrive in the same receive as the handshake
        // answer and must stay for `next_text`.
        buf_.erase(0, buf_.find("\r\n\r\n") + 4);
    }
    ~WsReader() { ::close(fd_); }

    // Gives the next whole message, or nothing after a close frame, the end of the connection or a
    // receive timeout.
    std::optional<std::string> next_text() {
        for (;;) {
            if (buf_.size() - at_ >= 2) {
                const auto b1 = static_cast<unsigned char>(buf_[at_ + 1]);
                std::size_t len = b1 & 0x7F;
                std::size_t head = 2;
                bool ready = true;
                if (len == 126) {
                    ready = buf_.size() - at_ >= 4;
                    // Big-endian length: bytes 0x01 0x2C give 1 * 256 + 44 = 300, after a 4-byte
                    // header.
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
                // Nothing is consumed until the whole frame is here; otherwise the header is
                // parsed again after the next `fill`.
                if (ready && buf_.size() - at_ >= head + len) {
                    const auto b0 = static_cast<unsigned char>(buf_[at_]);
                    const int opcode = b0 & 0x0F;
                    const bool fin = (b0 & 0x80) != 0;
                    // Other opcodes, such as a ping between two fragments, are stepped over
                    // without touching the partial message.
                    if (opcode == 1 || opcode == 0) message_.append(buf_, at_ + head, len);
                    at_ += head + len;
                    // Read bytes are dropped only past 1 MiB, so small frames don't each shift the
                    // rest of the buffer.
                    if (at_ > (1u << 20)) {
                        buf_.erase(0, at_);
                        at_ = 0;
                    }
                    if (opcode == 8) return std::nullopt;
                    // A message may come in fragments: text, then continuations up to FIN.
                    if ((opcode == 1 || opcode == 0) && fin) return std::exchange(message_, {});
                    continue;
                }
            }
            if (!fill()) return std::nullopt;
        }
    }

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
    std::string message_;
    // Offset in `buf_` of the first byte not yet parsed; never beyond its size.
    std::size_t at_ = 0;
};

}  // namespace orvanta::bench
