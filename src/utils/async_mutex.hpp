#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace orvanta::utils {

/// A mutual-exclusion lock that waits without blocking a thread; usable from any
/// thread, and held across suspension points.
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

/// One AsyncMutex per key, kept while somebody holds or waits for it.
template <class Key>
class KeyedAsyncMutex {
    struct Entry {
        explicit Entry(const boost::asio::any_io_executor& ex) : mutex(ex) {}
        AsyncMutex mutex;
    };

public:
    /// Holds the key's lock (and its entry) until destroyed.
    class Guard {
    public:
        Guard(std::shared_ptr<Entry> entry, AsyncMutex::Guard guard)
            : entry_(std::move(entry)), guard_(std::move(guard)) {}

    private:
        // Members go in reverse order: the lock is released before its entry.
        std::shared_ptr<Entry> entry_;
        AsyncMutex::Guard guard_;
    };

    boost::asio::awaitable<Guard> lock(Key key) {
        const auto ex = co_await boost::asio::this_coro::executor;
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(mutex_);
            if (entries_.size() > 64) {
                for (auto it = entries_.begin(); it != entries_.end();) {
                    it = it->second.expired() ? entries_.erase(it) : std::next(it);
                }
            }
            auto& slot = entries_[key];
            entry = slot.lock();
            if (!entry) {
                entry = std::make_shared<Entry>(ex);
                slot = entry;
            }
        }
        auto guard = co_await entry->mutex.lock();
        co_return Guard(std::move(entry), std::move(guard));
    }

private:
    std::mutex mutex_;
    std::unordered_map<Key, std::weak_ptr<Entry>> entries_;
};

}  // namespace orvanta::utils
