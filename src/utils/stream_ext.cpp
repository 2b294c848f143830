#include "utils/stream_ext.hpp"

#include <chrono>
#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::utils::stream_ext {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using msg_store::LogItem;
using msg_store::LogMsg;
using msg_store::LogStream;

constexpr auto kWindow = std::chrono::milliseconds(10);

// The shaping state. The reader task and the consumer's `next` both run on one
// strand, so the state needs no lock of its own.
struct Debouncer {
    explicit Debouncer(LogStream src) : source(std::move(src)), deadline(Clock::now() + kWindow) {
        buf.reserve(WINDOW_LIMIT);
    }

    LogStream source;
    std::string buf;
    TextKind kind = TextKind::None;
    bool truncated = false;
    Clock::time_point deadline;

    std::optional<asio::strand<asio::any_io_executor>> strand;
    std::optional<asio::steady_timer> consumer_timer;  // the consumer waits here for news
    std::optional<asio::steady_timer> reader_timer;    // the reader waits here while output is unread
    asio::cancellation_signal reader_cancel;
    std::deque<LogItem> out;  // shaped items not yet taken; the reader adds only when it is empty
    bool source_done = false;
    bool stopped = false;

    void emit_flush() {
        if (auto m = flush_buf(buf, kind, truncated)) out.emplace_back(std::move(*m));
    }

    void notify_consumer() {
        if (consumer_timer) consumer_timer->cancel();
    }

    void notify_reader() {
        if (reader_timer) reader_timer->cancel();
    }

    void process(LogItem item) {
        if (!item.ok()) {
            // Errors overtake buffered text.
            out.push_back(std::move(item));
            return;
        }
        const LogMsg& m = item.value();
        TextKind k = TextKind::None;
        const std::string* text = nullptr;
        if (const auto* s = m.get_if<log_msg::Stdout>()) {
            k = TextKind::Stdout;
            text = &s->text;
        } else if (const auto* e = m.get_if<log_msg::Stderr>()) {
            k = TextKind::Stderr;
            text = &e->text;
        }
        if (text == nullptr) {
            emit_flush();
            kind = TextKind::None;
            out.push_back(std::move(item));
            return;
        }
        if (k != kind) {
            emit_flush();
            kind = k;
        }
        // After a quiet spell the consumer has not been ticking; open a fresh window
        // for this text instead of flushing it at once.
        const auto now = Clock::now();
        if (buf.empty() && deadline <= now) deadline = now + kWindow;
        buf += *text;
        if (buf.size() > COLLECT_LIMIT) {
            logger("utils::stream_ext")
                ->warn("debounce_logs: truncating buffer from {} to {} bytes (COLLECT_LIMIT)", buf.size(), COLLECT_LIMIT);
            truncated = true;
            shrink_middle(buf, COLLECT_LIMIT);
        }
    }

    void finish() {
        emit_flush();
        source_done = true;
    }
};

// A timer wait that ends early when the timer is cancelled by the other side; a
// cancellation of the awaiting task itself is raised as operation_aborted.
asio::awaitable<void> wait_on(asio::steady_timer& timer, Clock::time_point until) {
    timer.expires_at(until);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

asio::awaitable<void> run_reader(std::shared_ptr<Debouncer> st) {
    try {
        for (;;) {
            while (!st->out.empty() && !st->stopped) co_await wait_on(*st->reader_timer, Clock::time_point::max());
            if (st->stopped) co_return;
            auto item = co_await st->source.next();
            if (st->stopped) co_return;
            if (!item) {
                st->finish();
                st->notify_consumer();
                co_return;
            }
            st->process(std::move(*item));
            st->notify_consumer();
        }
    } catch (const std::exception& e) {
        if (st->stopped) co_return;
        // Sources report failures as items; an exception is a fault of the source.
        st->out.emplace_back(stream::StreamError{e.what()});
        st->finish();
        st->notify_consumer();
    }
}

asio::awaitable<std::optional<LogItem>> next_on_strand(std::shared_ptr<Debouncer> st) {
    for (;;) {
        if (!st->out.empty()) {
            LogItem item = std::move(st->out.front());
            st->out.pop_front();
            if (st->out.empty()) st->notify_reader();
            co_return item;
        }
        if (st->source_done) co_return std::nullopt;
        const auto now = Clock::now();
        if (now >= st->deadline) {
            st->emit_flush();
            st->deadline = now + kWindow;
            continue;
        }
        // With nothing buffered only the reader can bring news.
        const bool idle = st->buf.empty() && !st->truncated;
        auto until = st->deadline;
        if (idle) until = Clock::time_point::max();
        co_await wait_on(*st->consumer_timer, until);
    }
}

class DebounceSource final : public LogStream::Source {
public:
    explicit DebounceSource(LogStream src) : st_(std::make_shared<Debouncer>(std::move(src))) {}

    ~DebounceSource() override {
        if (!st_->strand) return;
        asio::post(*st_->strand, [st = st_] {
            st->stopped = true;
            st->reader_cancel.emit(asio::cancellation_type::terminal);
            st->notify_reader();
        });
    }

    asio::awaitable<std::optional<LogItem>> next() override {
        if (!st_->strand) {
            auto ex = co_await asio::this_coro::executor;
            st_->strand.emplace(asio::make_strand(ex));
            st_->consumer_timer.emplace(*st_->strand);
            st_->reader_timer.emplace(*st_->strand);
            asio::co_spawn(*st_->strand, run_reader(st_),
                           asio::bind_cancellation_slot(st_->reader_cancel.slot(), asio::detached));
        }
        co_return co_await asio::co_spawn(*st_->strand, next_on_strand(st_), asio::use_awaitable);
    }

private:
    std::shared_ptr<Debouncer> st_;
};

}  // namespace

void shrink_middle(std::string& buf, std::size_t limit) {
    const std::size_t n = buf.size();
    if (limit >= n) return;
    const std::size_t remove = n - limit;
    const std::size_t half_n = n / 2;
    const std::size_t half_r = remove / 2;
    const std::size_t start = half_r > half_n ? 0 : half_n - half_r;
    buf.erase(start, remove);
}

std::optional<LogMsg> flush_buf(std::string& buf, TextKind kind, bool& truncated_in_window) {
    if (buf.empty() && !truncated_in_window) return std::nullopt;
    if (truncated_in_window || buf.size() > WINDOW_LIMIT) {
        logger("utils::stream_ext")
            ->warn("debounce_logs flush_buf: truncating output from {} to {} bytes (WINDOW_LIMIT), truncated_in_window={}",
                   buf.size(), WINDOW_LIMIT, truncated_in_window);
    }
    std::string out;
    if (buf.size() > WINDOW_LIMIT) {
        std::string cut;
        cut.reserve(WINDOW_LIMIT);
        cut.append(buf, 0, kCutHead);
        cut.append(kCutMarker);
        cut.append(buf, buf.size() - kCutTail, kCutTail);
        out = text::from_utf8_lossy(cut);
    } else {
        out = text::from_utf8_lossy(buf);
    }
    buf.clear();
    truncated_in_window = false;
    switch (kind) {
        case TextKind::Stdout: return LogMsg(log_msg::Stdout{std::move(out)});
        case TextKind::Stderr: return LogMsg(log_msg::Stderr{std::move(out)});
        case TextKind::None: break;
    }
    return std::nullopt;
}

LogStream debounce_logs(LogStream source) { return LogStream(std::make_unique<DebounceSource>(std::move(source))); }

}  // namespace orvanta::utils::stream_ext
