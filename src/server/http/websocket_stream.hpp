#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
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
                    next_.async_write_some(b, std::move(handler));
                    return;
                }
                const std::size_t n = boost::asio::buffer_size(b);
                const std::size_t at = held_.size();
                held_.resize(at + n);
                boost::asio::buffer_copy(boost::asio::buffer(held_.data() + at, n), b);
                // Finished without waiting: deferred, so that the writer carries on
                // on this thread rather than waking another for it.
                auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
                boost::asio::defer(ex, boost::asio::append(std::move(handler), boost::system::error_code{}, n));
            },
            token, buffers);
    }

    /// From now on writes are kept until `release`.
    void hold() { holding_ = true; }

    /// Writes everything kept (and whatever joins it meanwhile) and ends the hold;
    /// false when the socket refused or the stream is being torn down.
    boost::asio::awaitable<bool> release() {
        holding_ = false;
        if (writing_) co_return false;  // only a teardown writes on its own
        co_return co_await drain();
    }

    /// Beast's closing handshake ends the stream through this.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, HeldWriteStream& stream, Handler&& handler) {
        auto pending = std::make_unique<PendingTeardown<std::decay_t<Handler>>>(role, std::forward<Handler>(handler));
        if (!stream.writing_ && stream.held_.empty()) {
            pending->start(stream.next_.socket());
            return;
        }
        // The close frame just written is among the kept bytes: shut down after them.
        stream.teardown_ = std::move(pending);
        // Beast keeps the socket's writes locked until the teardown is done, so the
        // sender cannot get as far as its release: the kept bytes go out from here.
        if (!stream.writing_) {
            stream.writing_ = true;
            boost::asio::co_spawn(stream.get_executor(), stream.drain(), boost::asio::detached);
        }
    }

    friend void teardown(boost::beast::role_type role, HeldWriteStream& stream, boost::system::error_code& ec) {
        if (!stream.held_.empty()) {
            boost::asio::write(stream.next_, boost::asio::buffer(stream.held_), ec);
            stream.held_.clear();
        }
        using boost::beast::websocket::teardown;
        teardown(role, stream.next_.socket(), ec);
    }

private:
    // Writes what is kept until nothing is, then starts a teardown asked for meanwhile.
    boost::asio::awaitable<bool> drain() {
        writing_ = true;
        boost::system::error_code ec;
        std::string out;
        while (!held_.empty() && !ec) {
            out.clear();
            std::swap(out, held_);
            co_await boost::asio::async_write(next_, boost::asio::buffer(out),
                                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        held_.clear();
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
    bool holding_ = false;
    bool writing_ = false;
    std::unique_ptr<Teardown> teardown_;
};

}  // namespace orvanta::server::http
