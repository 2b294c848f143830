#include "utils/msg_store.hpp"

#include <limits>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "utils/async_wait.hpp"
#include "utils/chunk_lines.hpp"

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

// The slot of an in-turn stream: standard output goes first at a tie.
template <class Variant>
constexpr int turn_slot() {
    return std::is_same_v<Variant, log_msg::Stdout> ? 0 : 1;
}

}  // namespace

// Where each in-turn stream of one store stands: the position of the first message it
// is not yet done with. A stream gives the message at position k only when the other
// stands past k (or at k, if it comes second at a tie), so the two take the store's
// messages in turn. Positions only grow.
struct OutputTurns {
    static constexpr std::uint64_t kGone = std::numeric_limits<std::uint64_t>::max();

    struct Waiting {
        int slot;
        std::uint64_t at;
        std::unique_ptr<async_wait::WaitOp<>> op;
    };

    std::mutex mu;
    std::uint64_t pos[2] = {0, 0};
    bool attached[2] = {false, false};
    std::vector<Waiting> waiting;

    bool may_go(int slot, std::uint64_t at) const {
        const int other = 1 - slot;
        return pos[other] > at || (pos[other] == at && slot < other);
    }

    void attach(int slot, std::uint64_t at) {
        std::lock_guard lock(mu);
        if (attached[slot]) throw std::logic_error("a store has one in-turn stream of each kind");
        attached[slot] = true;
        move_locked(slot, at);
    }

    void move(int slot, std::uint64_t to) {
        std::lock_guard lock(mu);
        move_locked(slot, to);
    }

    /// Stands at `at` and completes once the slot may give the message there.
    template <class Token>
    auto wait_turn(int slot, std::uint64_t at, Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this, slot, at](auto handler) {
                std::lock_guard lock(mu);
                move_locked(slot, at);
                if (may_go(slot, at)) {
                    async_wait::complete_now(std::move(handler));
                    return;
                }
                waiting.push_back(Waiting{slot, at, async_wait::make_wait_op<>(std::move(handler))});
            },
            token);
    }

private:
    void move_locked(int slot, std::uint64_t to) {
        if (to <= pos[slot]) return;
        pos[slot] = to;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (may_go(it->slot, it->at)) {
                it->op->complete();
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Takes a stream out of its turns once the last holder lets go: the chunk stream, and
// the line stream over it, which still gives the last partial line after the chunks end.
struct TurnHold {
    TurnHold(std::shared_ptr<OutputTurns> t, int s) : turns(std::move(t)), slot(s) {}
    TurnHold(const TurnHold&) = delete;
    TurnHold& operator=(const TurnHold&) = delete;
    ~TurnHold() { turns->move(slot, OutputTurns::kGone); }

    std::shared_ptr<OutputTurns> turns;
    int slot;
};

namespace {

// The texts of one kind of an in-turn output stream (see ReadOrder::InTurn). Its
// position is published when it asks for the next item, before it waits, and when it
// goes; skipped messages of the other kind are published lazily, which only holds the
// other stream back until the next of those.
template <class Variant>
class InTurnText final : public TextStream::Source {
public:
    InTurnText(std::vector<LogMsg> snapshot, std::uint64_t first, broadcast::Receiver<LogMsg> rx,
               std::shared_ptr<TurnHold> hold)
        : snapshot_(std::move(snapshot)), seq_(first), rx_(std::move(rx)), hold_(std::move(hold)),
          turns_(hold_->turns) {}

    asio::awaitable<std::optional<TextItem>> next() override {
        if (ended_) co_return std::nullopt;
        // Done with the text given last, and with all that was pushed for it.
        turns_->move(kSlot, seq_);
        for (;;) {
            std::optional<LogMsg> m = take();
            if (closed_) {
                turns_->move(kSlot, OutputTurns::kGone);
                ended_ = true;
                co_return std::nullopt;
            }
            if (!m) {
                turns_->move(kSlot, seq_);
                co_await rx_->async_wait(asio::use_awaitable);
                continue;
            }
            const std::uint64_t at = seq_++;
            const bool end = m->is<log_msg::Finished>();
            const auto* text = m->get_if<Variant>();
            if (!end && !text) continue;
            co_await turns_->wait_turn(kSlot, at, asio::use_awaitable);
            if (end) {
                // Standing at the end marker until the stream goes: whatever the reader
                // makes of its last partial line comes before the other's.
                ended_ = true;
                rx_.reset();
                co_return std::nullopt;
            }
            co_return TextItem(text->text);
        }
    }

private:
    static constexpr int kSlot = turn_slot<Variant>();

    // The next message in the store's order, counting those lost to lag; nothing when
    // none is at hand (or the channel closed).
    std::optional<LogMsg> take() {
        if (pos_ < snapshot_.size()) {
            LogMsg m = std::move(snapshot_[pos_++]);
            if (pos_ == snapshot_.size()) {
                std::vector<LogMsg>().swap(snapshot_);
                pos_ = 0;
            }
            return m;
        }
        for (;;) {
            auto r = rx_->try_recv();
            if (auto* m = std::get_if<LogMsg>(&r)) return std::move(*m);
            if (const auto* lag = std::get_if<broadcast::Lagged>(&r)) {
                seq_ += lag->skipped;
                continue;
            }
            if (std::holds_alternative<broadcast::Closed>(r)) closed_ = true;
            return std::nullopt;
        }
    }

    std::vector<LogMsg> snapshot_;
    std::size_t pos_ = 0;
    std::uint64_t seq_;
    std::optional<broadcast::Receiver<LogMsg>> rx_;
    std::shared_ptr<TurnHold> hold_;
    std::shared_ptr<OutputTurns> turns_;
    bool closed_ = false;
    bool ended_ = false;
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
        ++in.pushed;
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

template <class Variant>
TextStream MsgStore::chunked_stream(ReadOrder order, std::shared_ptr<TurnHold>* hold_out) const {
    std::vector<LogMsg> snapshot;
    std::unique_lock lock(mu_);
    if (order == ReadOrder::Free || !turns_) {
        lock.unlock();
        return chunked<Variant>(history_plus_stream());
    }
    const std::uint64_t first = inner_.pushed - inner_.history.size();
    turns_->attach(turn_slot<Variant>(), first);
    auto hold = std::make_shared<TurnHold>(turns_, turn_slot<Variant>());
    snapshot.reserve(inner_.history.size());
    for (const auto& s : inner_.history) snapshot.push_back(s.msg);
    auto rx = sender_.subscribe();
    lock.unlock();
    if (hold_out) *hold_out = hold;
    return TextStream(std::make_unique<InTurnText<Variant>>(std::move(snapshot), first, std::move(rx), std::move(hold)));
}

template <class Variant>
TextStream MsgStore::lines_stream(ReadOrder order) const {
    std::shared_ptr<TurnHold> hold;
    TextStream lines = lines_of(chunked_stream<Variant>(order, &hold));
    if (!hold) return lines;
    // The turn is kept until the last partial line, given after the chunks end, is done with.
    return TextStream::from_fn([lines = std::move(lines), hold = std::move(hold)]() mutable
                               -> asio::awaitable<std::optional<TextItem>> { co_return co_await lines.next(); });
}

void MsgStore::take_output_in_turns() {
    std::lock_guard lock(mu_);
    if (!turns_) turns_ = std::make_shared<OutputTurns>();
}

TextStream MsgStore::stdout_chunked_stream(ReadOrder order) const {
    return chunked_stream<log_msg::Stdout>(order, nullptr);
}

TextStream MsgStore::stderr_chunked_stream(ReadOrder order) const {
    return chunked_stream<log_msg::Stderr>(order, nullptr);
}

TextStream MsgStore::stdout_lines_stream(ReadOrder order) const { return lines_stream<log_msg::Stdout>(order); }

TextStream MsgStore::stderr_lines_stream(ReadOrder order) const { return lines_stream<log_msg::Stderr>(order); }

TextStream lines_of(TextStream chunks) {
    struct State {
        TextStream src;
        ChunkLines cut;
        std::deque<std::string> ready;
        bool ended = false;
    };
    return TextStream::from_fn([st = State{std::move(chunks), ChunkLines(), {}, false}]() mutable
                               -> asio::awaitable<std::optional<TextItem>> {
        for (;;) {
            if (!st.ready.empty()) {
                std::string line = std::move(st.ready.front());
                st.ready.pop_front();
                co_return TextItem(std::move(line));
            }
            if (st.ended) co_return std::nullopt;
            auto chunk = co_await st.src.next();
            if (!chunk) {
                st.ended = true;
                if (auto rest = st.cut.rest()) st.ready.push_back(std::move(rest->text));
                continue;
            }
            if (!chunk->ok()) co_return std::move(*chunk);
            for (auto& line : st.cut.take(chunk->value())) st.ready.push_back(std::move(line.text));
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
