#include "local_deployment/process_log.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/log.hpp"
#include "utils/msg_store.hpp"
#include "utils/text.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
using utils::log_msg::LogMsg;
using utils::log_msg::Stderr;
using utils::log_msg::Stdout;

namespace {

// A busy process fills the pipe faster than one read a page: the pieces of one window
// become one message, which every viewer is sent as a frame of its own.
constexpr std::size_t kChunk = 64 * 1024;

// Length of the tail of `bytes` that starts a character whose remaining bytes
// have not arrived yet (0 when the text ends on a character boundary).
std::size_t incomplete_tail(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
        std::size_t need = 1;
        if ((c & 0xE0) == 0xC0) need = 2;
        else if ((c & 0xF0) == 0xE0) need = 3;
        else if ((c & 0xF8) == 0xF0) need = 4;
        return need > back ? back : 0;
    }
    return 0;
}

// What the batcher could not store, said in the live log as the stored log says it (the
// batcher writes the stored line itself): the normaliser makes the one entry of both.
db::models::LogLineBatcher::Options batcher_options(const deployment::MsgStorePtr& store,
                                                    const db::DatabaseService& db) {
    db::models::LogLineBatcher::Options options;
    options.pool_owner = db.shared_pool();
    options.on_loss = [weak = std::weak_ptr<utils::msg_store::MsgStore>(store)](const utils::log_msg::Notice& notice) {
        if (auto store = weak.lock()) store->push(LogMsg(utils::log_msg::notice_message(notice)));
    };
    return options;
}

}  // namespace

ProcessLog::ProcessLog(utils::Uuid execution_id, deployment::MsgStorePtr store, db::DatabaseService db,
                       asio::any_io_executor executor, std::optional<std::filesystem::path> spill_dir,
                       std::chrono::milliseconds join_window)
    : execution_id_(execution_id),
      store_(std::move(store)),
      executor_(executor),
      db_(std::move(db)),
      batcher_(db::models::LogLineBatcher::start(
          db_.pool(), execution_id, executor, std::chrono::milliseconds(100),
          spill_dir ? std::make_unique<db::models::LogSpill>(std::move(*spill_dir), execution_id) : nullptr,
          batcher_options(store_, db_))),
      join_window_(join_window) {}

void ProcessLog::push(LogMsg msg) {
    std::lock_guard lock(mu_);
    flush_output_locked();
    push_locked(std::move(msg));
}

void ProcessLog::push_output(std::string text, bool is_stderr) {
    std::lock_guard lock(mu_);
    // One message holds one stream: a piece of the other ends the one waiting.
    if (!joined_.empty() && (joined_stderr_ != is_stderr || joined_.size() + text.size() > kJoinLimit)) {
        flush_output_locked();
    }
    const bool first = joined_.empty();
    joined_ += text;
    joined_stderr_ = is_stderr;
    if (joined_.size() >= kJoinLimit || join_window_.count() <= 0) {
        flush_output_locked();
        return;
    }
    if (!first) return;
    // The window runs from the first piece: later ones join it, they do not extend it.
    auto timer = std::make_shared<asio::steady_timer>(executor_, join_window_);
    timer->async_wait([weak = weak_from_this(), timer, window = window_](const boost::system::error_code&) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mu_);
        if (self->window_ == window) self->flush_output_locked();
    });
}

void ProcessLog::flush_output_locked() {
    if (joined_.empty()) return;
    ++window_;
    std::string text = std::move(joined_);
    joined_.clear();
    if (joined_stderr_) push_locked(LogMsg(Stderr{std::move(text)}));
    else push_locked(LogMsg(Stdout{std::move(text)}));
}

void ProcessLog::push_locked(LogMsg msg) {
    if (!finishing_ && (msg.is<Stdout>() || msg.is<Stderr>())) {
        try {
            batcher_->push(msg.to_stored_line());
        } catch (const std::exception& e) {
            utils::logger("local_deployment::process_log")
                ->error("Failed to serialize log message for execution {}: {}", execution_id_, e.what());
        }
    }
    store_->push(std::move(msg));
}

void ProcessLog::spawn_reader(executors::ProcessGroupChild::Pipe pipe, bool is_stderr) {
    open_readers_.fetch_add(1);
    asio::co_spawn(executor_, [self = shared_from_this(), p = std::move(pipe), is_stderr]() mutable -> asio::awaitable<void> {
        co_await self->read_pipe(std::move(p), is_stderr);
    }, asio::detached);
}

asio::awaitable<void> ProcessLog::read_pipe(executors::ProcessGroupChild::Pipe pipe, bool is_stderr) {
    std::vector<char> buf(kChunk);
    std::string carry;
    auto emit = [&](std::string_view bytes) { push_output(utils::text::from_utf8_lossy(bytes), is_stderr); };
    for (;;) {
        // A normaliser that falls far behind holds the child back, through its pipe,
        // rather than losing what it has yet to read.
        co_await store_->wait_for_room();
        boost::system::error_code ec;
        const std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) {
            carry.append(buf.data(), n);
            const std::size_t keep = incomplete_tail(carry);
            if (carry.size() > keep) {
                emit(std::string_view(carry).substr(0, carry.size() - keep));
                carry.erase(0, carry.size() - keep);
            }
        }
        if (ec) {
            if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
                utils::logger("local_deployment::process_log")
                    ->debug("Output of execution {} ended: {}", execution_id_, ec.message());
            }
            break;
        }
    }
    if (!carry.empty()) emit(carry);
    {
        // Whoever waits for the output to close finds all of it pushed.
        std::lock_guard lock(mu_);
        flush_output_locked();
    }
    open_readers_.fetch_sub(1);
}

asio::awaitable<bool> ProcessLog::wait_output_closed(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!output_closed()) {
        if (std::chrono::steady_clock::now() >= until) co_return false;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

asio::awaitable<bool> ProcessLog::flush(std::chrono::milliseconds wait) {
    {
        std::lock_guard lock(mu_);
        flush_output_locked();
    }
    co_return co_await batcher_->flush(wait);
}

asio::awaitable<void> ProcessLog::finish() {
    bool first = false;
    {
        std::lock_guard lock(mu_);
        flush_output_locked();
        if (!finishing_) {
            finishing_ = true;
            first = true;
        }
    }
    if (first) {
        co_await batcher_->finish();
        finished_.store(true);
        co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!finished_.load()) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace orvanta::local_deployment
