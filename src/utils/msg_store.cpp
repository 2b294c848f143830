#include "utils/msg_store.hpp"

#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "utils/line_splitter.hpp"

namespace orvanta::utils::msg_store {
namespace {

namespace asio = boost::asio;

std::size_t sat_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::size_t sat_sub(std::size_t a, std::size_t b) { return a < b ? 0 : a - b; }

// The history snapshot, then the live subscription; lag reports are skipped.
class HistoryPlusLive final : public LogStream::Source {
public:
    HistoryPlusLive(std::vector<LogMsg> snapshot, broadcast::Receiver<LogMsg> rx)
        : snapshot_(std::move(snapshot)), rx_(std::move(rx)) {}

    asio::awaitable<std::optional<LogItem>> next() override {
        // Take what is there without a receive of its own; wait only when nothing is.
        // No watching for the next message before the wait: a hundred viewers of one
        // process would each spin for every chunk, which on an idle machine is all
        // CPU burnt, and a loaded one only hides it.
        for (;;) {
            if (auto ready = try_next()) co_return std::move(*ready);
            co_await rx_.async_wait(asio::use_awaitable);
        }
    }

    LogStream::Ready try_next() override {
        if (pos_ < snapshot_.size()) {
            LogMsg m = std::move(snapshot_[pos_++]);
            if (pos_ == snapshot_.size()) {
                // The replayed history may be large; free it before following live messages.
                std::vector<LogMsg>().swap(snapshot_);
                pos_ = 0;
            }
            return LogStream::Ready(LogItem(std::move(m)));
        }
        for (;;) {
            auto r = rx_.try_recv();
            if (auto* m = std::get_if<LogMsg>(&r)) return LogStream::Ready(LogItem(std::move(*m)));
            if (std::holds_alternative<broadcast::Closed>(r)) return LogStream::Ready(std::in_place);
            if (std::holds_alternative<broadcast::Empty>(r)) return std::nullopt;
            // Lagged: the oldest held message comes next.
        }
    }

private:
    std::vector<LogMsg> snapshot_;
    std::size_t pos_ = 0;
    broadcast::Receiver<LogMsg> rx_;
};

template <class Variant>
TextStream chunked(LogStream source) {
    return TextStream::from_fn([src = std::move(source)]() mutable -> asio::awaitable<std::optional<TextItem>> {
        for (;;) {
            auto item = co_await src.next();
            if (!item) co_return std::nullopt;
            if (!item->ok()) continue;
            const LogMsg& m = item->value();
            if (m.is<log_msg::Finished>()) {
                src = LogStream();  // nothing after the end marker is read
                co_return std::nullopt;
            }
            if (const auto* v = m.get_if<Variant>()) co_return TextItem(v->text);
        }
    });
}

}  // namespace

MsgStore::MsgStore() : sender_(kBroadcastCapacity) {}

void MsgStore::push(LogMsg msg) {
    const std::size_t cost = msg.approx_bytes();
    std::vector<std::unique_ptr<broadcast::detail::WaitOp>> wake;
    {
        // Broadcasting under the history lock keeps the live order and the history
        // order the same, and lets history_plus_stream see each message exactly once.
        std::lock_guard lock(mu_);
        sender_.send_copy_deferred(msg, wake);
        auto& in = inner_;
        while (sat_add(in.total_bytes, cost) > kHistoryMaxBytes && !in.history.empty()) {
            in.total_bytes = sat_sub(in.total_bytes, in.history.front().bytes);
            in.history.pop_front();
        }
        in.history.push_back(StoredMsg{std::move(msg), cost});
        in.total_bytes = sat_add(in.total_bytes, cost);
    }
    for (auto& op : wake) op->complete({});
}

void MsgStore::push_patch(log_msg::Json patch) { push(log_msg::JsonPatch{std::move(patch)}); }

void MsgStore::push_session_id(std::string session_id) { push(log_msg::SessionId{std::move(session_id)}); }

void MsgStore::push_finished() { push(log_msg::Finished{}); }

std::vector<LogMsg> MsgStore::get_history() const {
    std::lock_guard lock(mu_);
    std::vector<LogMsg> out;
    out.reserve(inner_.history.size());
    for (const auto& s : inner_.history) out.push_back(s.msg);
    return out;
}

broadcast::Receiver<LogMsg> MsgStore::get_receiver() { return sender_.subscribe(); }

std::size_t MsgStore::total_bytes() const {
    std::lock_guard lock(mu_);
    return inner_.total_bytes;
}

LogStream MsgStore::history_plus_stream() const {
    std::vector<LogMsg> snapshot;
    std::unique_lock lock(mu_);
    snapshot.reserve(inner_.history.size());
    for (const auto& s : inner_.history) snapshot.push_back(s.msg);
    auto rx = sender_.subscribe();
    lock.unlock();
    return LogStream(std::make_unique<HistoryPlusLive>(std::move(snapshot), std::move(rx)));
}

TextStream MsgStore::stdout_chunked_stream() const { return chunked<log_msg::Stdout>(history_plus_stream()); }

TextStream MsgStore::stderr_chunked_stream() const { return chunked<log_msg::Stderr>(history_plus_stream()); }

TextStream MsgStore::stdout_lines_stream() const { return lines_of(stdout_chunked_stream()); }

TextStream MsgStore::stderr_lines_stream() const { return lines_of(stderr_chunked_stream()); }

TextStream lines_of(TextStream chunks) {
    struct State {
        TextStream src;
        LineSplitter lines;
        bool ended = false;
    };
    const auto without_cr = [](SplitLine line) {
        if (!line.text.empty() && line.text.back() == '\r' && !line.over_long()) line.text.pop_back();
        return std::move(line.text);
    };
    return TextStream::from_fn([st = State{std::move(chunks), LineSplitter(), false},
                                without_cr]() mutable -> asio::awaitable<std::optional<TextItem>> {
        for (;;) {
            if (auto line = st.lines.next()) co_return TextItem(without_cr(std::move(*line)));
            if (st.ended) co_return std::nullopt;
            auto chunk = co_await st.src.next();
            if (!chunk) {
                st.ended = true;
                auto rest = st.lines.rest();
                if (!rest) co_return std::nullopt;
                std::string text = without_cr(std::move(*rest));
                if (text.empty()) co_return std::nullopt;
                co_return TextItem(std::move(text));
            }
            if (!chunk->ok()) co_return std::move(*chunk);
            st.lines.append(chunk->value());
        }
    });
}

std::future<void> spawn_stream_forwarder(const asio::any_io_executor& ex, std::shared_ptr<MsgStore> store,
                                         LogStream source) {
    return asio::co_spawn(
        ex,
        [store = std::move(store), src = std::move(source)]() mutable -> asio::awaitable<void> {
            for (;;) {
                auto item = co_await src.next();
                if (!item) break;
                if (item->ok()) {
                    store->push(std::move(*item).value());
                } else {
                    store->push(log_msg::Stderr{"stream error: " + item->error().message});
                }
            }
        },
        asio::use_future);
}

}  // namespace orvanta::utils::msg_store
