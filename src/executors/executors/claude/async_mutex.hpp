#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace orvanta::executors::claude {

/// A mutual-exclusion lock that waits without blocking a thread; usable from any thread.
class AsyncMutex {
public:
    explicit AsyncMutex(const boost::asio::any_io_executor& ex) : permit_(ex, 1) {
        permit_.try_send(boost::system::error_code{});
    }

    /// Releases the lock when it goes out of scope.
    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (m_) m_->permit_.try_send(boost::system::error_code{});
        }

    private:
        AsyncMutex* m_;
    };

    boost::asio::awaitable<Guard> lock() {
        co_await permit_.async_receive(boost::asio::use_awaitable);
        co_return Guard(this);
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permit_;
};

}  // namespace orvanta::executors::claude
