#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace orvanta::server::http {

/// The byte stream beneath a WebSocket, able to hold writes back: between `hold` and
/// `release` whatever the WebSocket writes (its own control frames included) is kept
/// and reported written, and `release` writes all of it at once. Many small frames
/// then cost one write to the socket instead of one each. Outside a hold, and when
/// nothing is kept, writes go straight through.
///
/// Every write to the socket passes here, so the kept bytes go out in the order they
/// were written and a write of the WebSocket never overlaps `release`'s: while a
/// release is writing, further writes join what it will write next. The closing
/// handshake's teardown waits for kept bytes to go out first.
///
/// A hold `by_reference` keeps the large pieces it is given (a message's payload) as
/// references rather than copies: their owner keeps them until `release` returns, so
/// that every connection sends one shared text. Small pieces (frame headers, control
/// frames, whose buffers the WebSocket reuses) are always copied.
class HeldWriteStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using next_layer_type = boost::beast::tcp_stream;

    explicit HeldWriteStream(boost::beast::tcp_stream&& next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                if (!holding_ && !writing_) {
                    // Counted on the way back, on the writer's own executor and with its
                    // cancellation, as the write itself would have completed.
                    const auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
                    const auto slot = boost::asio::get_associated_cancellation_slot(handler);
                    auto counted = [this, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                        written_ += n;
                        std::move(h)(ec, n);
                    };
                    next_.async_write_some(
                        b, boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(ex, std::move(counted))));
                    return;
                }
                std::size_t n = 0;
                for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
                    const boost::asio::const_buffer piece(*it);
                    keep(static_cast<const char*>(piece.data()), piece.size());
                    n += piece.size();
                }
                // Finished without waiting: deferred, so that the writer carries on
                // on this thread rather than waking another for it.
                auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
                boost::asio::defer(ex, boost::asio::append(std::move(handler), boost::system::error_code{}, n));
            },
            token, buffers);
    }

    /// From now on writes are kept until `release`; with `by_reference`, the caller
    /// keeps what it writes meanwhile alive until `release` has returned.
    void hold(bool by_reference = false) {
        holding_ = true;
        by_reference_ = by_reference;
    }

    /// Writes everything kept (and whatever joins it meanwhile) and ends the hold;
    /// false when the socket refused or the stream is being torn down.
    boost::asio::awaitable<bool> release() {
        holding_ = false;
        by_reference_ = false;
        if (writing_) {
            // Only a teardown writes on its own, and it may outlast the caller's texts.
            copy_references();
            co_return false;
        }
        co_return co_await drain();
    }

    /// Bytes the socket has taken so far: a writer that makes no progress shows here.
    std::uint64_t written() const noexcept { return written_; }

    /// Beast's closing handshake ends the stream through this.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, HeldWriteStream& stream, Handler&& handler) {
        auto pending = std::make_unique<PendingTeardown<std::decay_t<Handler>>>(role, std::forward<Handler>(handler));
        if (!stream.writing_ && stream.pieces_.empty()) {
            pending->start(stream.next_.socket());
            return;
        }
        // The close frame just written is among the kept bytes: shut down after them.
        stream.teardown_ = std::move(pending);
        // The writes go on after the sender has given up on them.
        stream.copy_references();
        // Beast keeps the socket's writes locked until the teardown is done, so the
        // sender cannot get as far as its release: the kept bytes go out from here.
        if (!stream.writing_) {
            stream.writing_ = true;
            boost::asio::co_spawn(stream.get_executor(), stream.drain(), boost::asio::detached);
        }
    }

    friend void teardown(boost::beast::role_type role, HeldWriteStream& stream, boost::system::error_code& ec) {
        if (!stream.pieces_.empty()) {
            std::vector<boost::asio::const_buffer> out;
            stream.gather(out, stream.held_, stream.pieces_);
            boost::asio::write(stream.next_, out, ec);
            stream.held_.clear();
            stream.pieces_.clear();
        }
        using boost::beast::websocket::teardown;
        teardown(role, stream.next_.socket(), ec);
    }

private:
    // A kept piece: `size` bytes at `at` of `held_` when `data` is null, else at `data`.
    struct Piece {
        const char* data;
        std::size_t at;
        std::size_t size;
    };
    // Below this a piece is copied even in a hold by reference.
    static constexpr std::size_t kReferenceBytes = 1024;

    void keep(const char* data, std::size_t size) {
        if (size == 0) return;
        if (by_reference_ && holding_ && size >= kReferenceBytes) {
            pieces_.push_back({data, 0, size});
            return;
        }
        const std::size_t at = held_.size();
        held_.append(data, size);
        if (!pieces_.empty() && pieces_.back().data == nullptr) {
            pieces_.back().size += size;
        } else {
            pieces_.push_back({nullptr, at, size});
        }
    }

    // Copies every piece kept by reference, for writes that may outlive their owner;
    // later pieces are copied as they come.
    void copy_references() {
        by_reference_ = false;
        bool any = false;
        for (const auto& p : pieces_) any = any || p.data != nullptr;
        if (!any) return;
        std::string bytes;
        std::vector<Piece> pieces;
        std::swap(bytes, held_);
        std::swap(pieces, pieces_);
        for (const auto& p : pieces) keep(p.data ? p.data : bytes.data() + p.at, p.size);
    }

    static void gather(std::vector<boost::asio::const_buffer>& out, const std::string& bytes,
                       const std::vector<Piece>& pieces) {
        out.clear();
        for (const auto& p : pieces) out.emplace_back(p.data ? p.data : bytes.data() + p.at, p.size);
    }

    // Writes what is kept until nothing is, then starts a teardown asked for meanwhile.
    boost::asio::awaitable<bool> drain() {
        writing_ = true;
        boost::system::error_code ec;
        std::string bytes;
        std::vector<Piece> pieces;
        std::vector<boost::asio::const_buffer> out;
        while (!pieces_.empty() && !ec) {
            bytes.clear();
            pieces.clear();
            std::swap(bytes, held_);
            std::swap(pieces, pieces_);
            gather(out, bytes, pieces);
            // Counted as the socket takes it, not once the whole of it is out.
            std::uint64_t counted = 0;
            const auto progress = [this, &counted](const boost::system::error_code& error, std::size_t total) -> std::size_t {
                written_ += total - counted;
                counted = total;
                return error ? 0 : 64 * 1024;
            };
            const std::size_t n = co_await boost::asio::async_write(
                next_, out, progress, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            written_ += n - counted;
        }
        held_.clear();
        pieces_.clear();
        writing_ = false;
        if (auto pending = std::move(teardown_)) pending->start(next_.socket());
        co_return !ec;
    }

    // A teardown held back until the kept bytes are out.
    struct Teardown {
        virtual ~Teardown() = default;
        virtual void start(boost::beast::tcp_stream::socket_type& socket) = 0;
    };
    template <class Handler>
    struct PendingTeardown final : Teardown {
        PendingTeardown(boost::beast::role_type r, Handler&& h) : role(r), handler(std::move(h)) {}
        PendingTeardown(boost::beast::role_type r, const Handler& h) : role(r), handler(h) {}
        void start(boost::beast::tcp_stream::socket_type& socket) override {
            using boost::beast::websocket::async_teardown;
            async_teardown(role, socket, std::move(handler));
        }
        boost::beast::role_type role;
        Handler handler;
    };

    boost::beast::tcp_stream next_;
    std::string held_;
    std::vector<Piece> pieces_;
    bool holding_ = false;
    bool by_reference_ = false;
    bool writing_ = false;
    std::uint64_t written_ = 0;
    std::unique_ptr<Teardown> teardown_;
};

}  // namespace orvanta::server::http
