#include "utils/msg_store.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "utils/async_wait.hpp"
#include "utils/chunk_lines.hpp"

namespace orvanta::utils::msg_store {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {

std::size_t sat_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::size_t sat_sub(std::size_t a, std::size_t b) { return a < b ? 0 : a - b; }

bool is_output(const LogMsg& m) { return m.is<log_msg::Stdout>() || m.is<log_msg::Stderr>(); }

constexpr std::uint64_t kNowhere = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// A reader's place in the history: the positions of its next output message and of
// its next other message. Positions count from the first message of each kind ever pushed.
struct Place {
    std::uint64_t output = 0;
    std::uint64_t rest = 0;
};

// What the store and its streams share: the history under one lock, the places of the
// lossless readers, and the waits of readers and producers.
struct StoreCore {
    struct Entry {
        LogMsg msg;
        std::uint64_t seq;  // position in the store's order
        std::size_t bytes;
        std::uint64_t output_before;  // cost of all output pushed before it (output only)
    };
    // The waits of one kind of reader, guarded by the store's lock.
    struct Waits {
        explicit Waits(std::mutex& m) : mu(m) {}
        std::mutex& mu;
        async_wait::WaitList<ErrorCode> waiting;
    };
    using Woken = std::vector<async_wait::WaitList<ErrorCode>::Op>;
    using Room = Woken;

    explicit StoreCore(MsgStoreOptions o) : options(o) {}

    const MsgStoreOptions options;
    std::mutex mu;
    // Output (Stdout, Stderr) and the rest apart, each oldest first, so that a bound on
    // output alone drops from a front too.
    std::deque<Entry> output;
    std::deque<Entry> rest;
    std::uint64_t output_base = 0;
    std::uint64_t rest_base = 0;
    std::size_t total_bytes = 0;
    std::size_t output_bytes = 0;
    std::uint64_t pushed = 0;
    std::uint64_t output_pushed_bytes = 0;
    bool finished = false;
    bool closed = false;
    // Streams that read output: once the store is gone and none is left, output goes.
    std::size_t output_readers = 0;
    // Where the lossless readers stand: nothing at or after them is dropped.
    std::vector<const Place*> pins;
    Waits all_waits{mu};
    Waits output_waits{mu};
    Waits conversation_waits{mu};
    // Producers waiting for the lossless readers to catch up.
    Waits room{mu};

    std::uint64_t output_end() const { return output_base + output.size(); }
    std::uint64_t rest_end() const { return rest_base + rest.size(); }
    Place oldest() const { return {output_base, rest_base}; }

    // The store's order position of the first message at or after `p`.
    std::uint64_t seq_at(Place p) const {
        std::uint64_t seq = pushed;
        if (p.output >= output_base && p.output < output_end()) seq = std::min(seq, output[p.output - output_base].seq);
        if (p.rest >= rest_base && p.rest < rest_end()) seq = std::min(seq, rest[p.rest - rest_base].seq);
        return seq;
    }

    std::uint64_t output_before(std::uint64_t at) const {
        if (at >= output_end()) return output_pushed_bytes;
        if (at < output_base) return output.empty() ? output_pushed_bytes : output.front().output_before;
        return output[at - output_base].output_before;
    }

    std::size_t unread() const {
        std::uint64_t most = 0;
        for (const Place* p : pins) most = std::max(most, output_pushed_bytes - output_before(p->output));
        return static_cast<std::size_t>(most);
    }

    bool has_room() const { return finished || closed || unread() <= options.max_unread_bytes; }

    void take_room_if_free(Room& out) {
        if (room.waiting.empty() || !has_room()) return;
        take_waits(room, out);
    }

    std::uint64_t pinned_output() const {
        std::uint64_t at = kNowhere;
        for (const Place* p : pins) at = std::min(at, p->output);
        return at;
    }
    std::uint64_t pinned_rest() const {
        std::uint64_t at = kNowhere;
        for (const Place* p : pins) at = std::min(at, p->rest);
        return at;
    }

    void pop_output() {
        total_bytes = sat_sub(total_bytes, output.front().bytes);
        output_bytes = sat_sub(output_bytes, output.front().bytes);
        output.pop_front();
        ++output_base;
    }
    void pop_rest() {
        total_bytes = sat_sub(total_bytes, rest.front().bytes);
        rest.pop_front();
        ++rest_base;
    }

    // Drops the oldest entries the bound lets go while the total would pass it with a
    // new message of `cost`; never one a lossless reader has yet to read.
    void evict(std::size_t cost, bool for_output) {
        const std::size_t max = options.history_max_bytes;
        if (options.keep_conversation) {
            if (!for_output || sat_add(output_bytes, cost) <= max) return;
            const std::uint64_t pinned = pinned_output();
            while (sat_add(output_bytes, cost) > max && !output.empty() && output_base < pinned) pop_output();
            return;
        }
        if (sat_add(total_bytes, cost) <= max) return;
        const std::uint64_t pinned_o = pinned_output();
        const std::uint64_t pinned_r = pinned_rest();
        while (sat_add(total_bytes, cost) > max) {
            const bool has_o = !output.empty();
            const bool has_r = !rest.empty();
            if (!has_o && !has_r) break;
            if (has_o && (!has_r || output.front().seq < rest.front().seq)) {
                if (output_base >= pinned_o) break;
                pop_output();
            } else {
                if (rest_base >= pinned_r) break;
                pop_rest();
            }
        }
    }

    // Once the store is gone, output no stream reads is of no use to anyone.
    void drop_unread_output() {
        if (!closed || output_readers != 0 || output.empty()) return;
        total_bytes = sat_sub(total_bytes, output_bytes);
        output_bytes = 0;
        output_base = output_end();
        std::deque<Entry>().swap(output);
    }

    static void take_waits(Waits& w, Woken& out) {
        if (w.waiting.empty()) return;
        for (auto& op : w.waiting.take_all()) out.push_back(std::move(op));
    }
};

// Keeps the history from dropping what a lossless reader has yet to read, from its
// place on.
class HistoryPin {
public:
    // Caller holds the store's lock.
    HistoryPin(std::shared_ptr<StoreCore> core, Place at) : core_(std::move(core)), place_(std::make_unique<Place>(at)) {
        core_->pins.push_back(place_.get());
    }
    HistoryPin(const HistoryPin&) = delete;
    HistoryPin& operator=(const HistoryPin&) = delete;
    // Takes the store's lock: never destroyed under it.
    ~HistoryPin() {
        StoreCore::Room room;
        {
            std::lock_guard lock(core_->mu);
            std::erase(core_->pins, place_.get());
            core_->take_room_if_free(room);
        }
        for (auto& op : room) op->complete(ErrorCode{});
    }

    Place at() const { return *place_; }
    // Caller holds the store's lock.
    void move_locked(Place to) { *place_ = to; }

private:
    std::shared_ptr<StoreCore> core_;
    std::unique_ptr<Place> place_;
};

namespace {

// One reader's way through the history: takes what is kept from its place on, in
// batches under the store's lock, and waits to be woken by a push. Use from one task
// at a time.
class Cursor {
public:
    enum class Took { Message, Empty, Closed, FellBehind };

    static constexpr std::size_t kBatch = 256;
    static constexpr std::size_t kBatchBytes = 1u << 20;
    // Messages of other kinds passed over in one look: bounds the time under the lock.
    static constexpr std::size_t kLook = 4096;

    // Caller holds the store's lock. With `pin`, the reader is lossless: its place is
    // kept for it and moves with it.
    Cursor(std::shared_ptr<StoreCore> core, Kinds kinds, Place from, std::unique_ptr<HistoryPin> pin)
        : core_(std::move(core)), kinds_(kinds), at_(from), pin_(std::move(pin)) {
        if (reads_output()) ++core_->output_readers;
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() {
        if (reads_output()) {
            std::lock_guard lock(core_->mu);
            --core_->output_readers;
            core_->drop_unread_output();
        }
        pin_.reset();
    }

    /// The next message and its position in the store's order, or why there is none.
    Took take(LogMsg& msg, std::uint64_t& seq) {
        for (;;) {
            if (batch_pos_ < batch_.size()) {
                msg = std::move(batch_[batch_pos_].first);
                seq = batch_[batch_pos_].second;
                ++batch_pos_;
                return Took::Message;
            }
            if (fell_behind_) return Took::FellBehind;
            if (closed_) return Took::Closed;
            fill();
            if (batch_.empty() && !fell_behind_ && !closed_ && caught_up_) return Took::Empty;
        }
    }

    /// After an Empty take: every message before this position in the store's order
    /// has been taken or passed over.
    std::uint64_t seen_through() const { return seen_; }

    /// Completes (with no error) once `take` may give something other than Empty.
    /// Cancellable; the event loop that awaits must outlive the wait.
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(ErrorCode)>(
            [this](auto handler) {
                auto& c = *core_;
                std::unique_lock lock(c.mu);
                if (news_locked()) {
                    lock.unlock();
                    async_wait::complete_now(std::move(handler), ErrorCode{});
                    return;
                }
                async_wait::add_cancellable_wait(waits(), std::move(handler));
            },
            token);
    }

private:
    bool reads_output() const { return kinds_ != Kinds::Conversation; }

    std::shared_ptr<StoreCore::Waits> waits() const {
        StoreCore::Waits* w = &core_->all_waits;
        if (kinds_ == Kinds::Output) w = &core_->output_waits;
        if (kinds_ == Kinds::Conversation) w = &core_->conversation_waits;
        return std::shared_ptr<StoreCore::Waits>(core_, w);
    }

    // Caller holds the store's lock.
    bool news_locked() const {
        const auto& c = *core_;
        if (batch_pos_ < batch_.size() || fell_behind_ || closed_ || c.closed) return true;
        if (reads_output() && (at_.output < c.output_base || at_.output < c.output_end())) return true;
        return at_.rest < c.rest_base || at_.rest < c.rest_end();
    }

    void fill() {
        batch_.clear();
        batch_pos_ = 0;
        StoreCore::Room room;
        {
            auto& c = *core_;
            std::lock_guard lock(c.mu);
            const bool output = reads_output();
            if ((output && at_.output < c.output_base) || at_.rest < c.rest_base) {
                fell_behind_ = true;
                return;
            }
            std::size_t bytes = 0;
            std::size_t looked = 0;
            const StoreCore::Entry* o = nullptr;
            const StoreCore::Entry* r = nullptr;
            for (;;) {
                o = output && at_.output < c.output_end() ? &c.output[at_.output - c.output_base] : nullptr;
                r = at_.rest < c.rest_end() ? &c.rest[at_.rest - c.rest_base] : nullptr;
                if ((!o && !r) || batch_.size() >= kBatch || bytes >= kBatchBytes || looked >= kLook) break;
                ++looked;
                if (o && (!r || o->seq < r->seq)) {
                    ++at_.output;
                    batch_.emplace_back(o->msg, o->seq);
                    bytes += o->bytes;
                    continue;
                }
                ++at_.rest;
                if (kinds_ == Kinds::Output && !r->msg.is<log_msg::Finished>()) continue;
                batch_.emplace_back(r->msg, r->seq);
                bytes += r->bytes;
            }
            caught_up_ = !o && !r;
            seen_ = caught_up_ ? c.pushed : std::min(o ? o->seq : kNowhere, r ? r->seq : kNowhere);
            closed_ = c.closed && caught_up_;
            if (pin_) {
                pin_->move_locked(at_);
                c.take_room_if_free(room);
            }
        }
        for (auto& op : room) op->complete(ErrorCode{});
    }

    std::shared_ptr<StoreCore> core_;
    Kinds kinds_;
    Place at_;
    std::unique_ptr<HistoryPin> pin_;
    std::vector<std::pair<LogMsg, std::uint64_t>> batch_;
    std::size_t batch_pos_ = 0;
    std::uint64_t seen_ = 0;
    bool caught_up_ = false;
    bool closed_ = false;
    bool fell_behind_ = false;
};

// The kept messages, then the later ones, straight from the history.
class HistoryReader final : public LogStream::Source {
public:
    explicit HistoryReader(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}

    asio::awaitable<std::optional<LogItem>> next() override {
        // Take what is there; wait only when nothing is. A wait costs no timer or task,
        // and a hundred viewers of one process wake once per push, not once per spin.
        for (;;) {
            if (auto ready = try_next()) co_return std::move(*ready);
            co_await cursor_->async_wait(asio::use_awaitable);
        }
    }

    LogStream::Ready try_next() override {
        if (!cursor_) return LogStream::Ready(std::in_place);
        LogMsg m;
        std::uint64_t seq = 0;
        const auto took = cursor_->take(m, seq);
        if (took == Cursor::Took::Message) return LogStream::Ready(LogItem(std::move(m)));
        if (took == Cursor::Took::Empty) return std::nullopt;
        // Let go of the history at once: the store may be gone, and this stream with it.
        cursor_.reset();
        if (took == Cursor::Took::FellBehind) return LogStream::Ready(LogItem(stream::StreamError{std::string(kFellBehind)}));
        return LogStream::Ready(std::in_place);
    }

private:
    std::unique_ptr<Cursor> cursor_;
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
// messages in turn. Positions only grow; a stream that ends or goes stands at kGone.
struct OutputTurns : std::enable_shared_from_this<OutputTurns> {
    static constexpr std::uint64_t kGone = std::numeric_limits<std::uint64_t>::max();

    struct Waiting {
        std::uint64_t id;
        int slot;
        std::uint64_t at;
        std::unique_ptr<async_wait::WaitOp<ErrorCode>> op;
    };

    // Takes a cancelled wait out and ends it with operation_aborted.
    struct CancelTurn {
        std::weak_ptr<OutputTurns> turns;
        std::uint64_t id;

        void operator()(asio::cancellation_type_t type) {
            if (!async_wait::ends_wait(type)) return;
            auto t = turns.lock();
            if (!t) return;
            std::unique_ptr<async_wait::WaitOp<ErrorCode>> op;
            {
                std::lock_guard lock(t->mu);
                auto it = std::find_if(t->waiting.begin(), t->waiting.end(), [&](const Waiting& w) { return w.id == id; });
                if (it == t->waiting.end()) return;
                op = std::move(it->op);
                t->waiting.erase(it);
            }
            op->complete(asio::error::operation_aborted);
        }
    };

    explicit OutputTurns(std::uint64_t first) : pos{first, first} {}

    std::mutex mu;
    std::uint64_t pos[2];
    std::uint64_t next_id = 1;
    std::vector<Waiting> waiting;

    bool may_go(int slot, std::uint64_t at) const {
        const int other = 1 - slot;
        return pos[other] > at || (pos[other] == at && slot < other);
    }

    void move(int slot, std::uint64_t to) {
        std::vector<std::unique_ptr<async_wait::WaitOp<ErrorCode>>> go;
        {
            std::lock_guard lock(mu);
            if (to <= pos[slot]) return;
            pos[slot] = to;
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (may_go(it->slot, it->at)) {
                    go.push_back(std::move(it->op));
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& op : go) op->complete(ErrorCode{});
    }

    /// Stands at `at` and completes once the slot may give the message there, or with
    /// operation_aborted when the wait is cancelled.
    template <class Token>
    auto wait_turn(int slot, std::uint64_t at, Token&& token) {
        return asio::async_initiate<Token, void(ErrorCode)>(
            [this, slot, at](auto handler) {
                move(slot, at);
                std::unique_lock lock(mu);
                if (may_go(slot, at)) {
                    lock.unlock();
                    async_wait::complete_now(std::move(handler), ErrorCode{});
                    return;
                }
                const std::uint64_t id = next_id++;
                auto cancel = asio::get_associated_cancellation_slot(handler);
                if (cancel.is_connected()) cancel.template emplace<CancelTurn>(CancelTurn{weak_from_this(), id});
                waiting.push_back(Waiting{id, slot, at, async_wait::make_wait_op<ErrorCode>(std::move(handler))});
            },
            token);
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

// The texts of one kind of an in-turn output stream (see `take_output_in_turns`). Its
// position is published when it asks for the next item, before it waits, and when it
// goes; skipped messages of the other kind are published lazily, which only holds the
// other stream back until the next of those. A cancelled wait ends the stream.
template <class Variant>
class InTurnText final : public TextStream::Source {
public:
    InTurnText(std::unique_ptr<Cursor> cursor, std::uint64_t first, std::shared_ptr<TurnHold> hold)
        : cursor_(std::move(cursor)), seq_(first), hold_(std::move(hold)), turns_(hold_->turns) {}

    asio::awaitable<std::optional<TextItem>> next() override {
        if (ended_) co_return std::nullopt;
        // Done with the text given last, and with all that was pushed for it.
        turns_->move(kSlot, seq_);
        for (;;) {
            LogMsg m;
            std::uint64_t at = 0;
            const auto took = cursor_->take(m, at);
            if (took == Cursor::Took::Closed || took == Cursor::Took::FellBehind) {
                leave();
                co_return std::nullopt;
            }
            ErrorCode ec;
            if (took == Cursor::Took::Empty) {
                seq_ = std::max(seq_, cursor_->seen_through());
                turns_->move(kSlot, seq_);
                co_await cursor_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (ec) leave_and_throw(ec);
                continue;
            }
            seq_ = at + 1;
            const bool finished = m.is<log_msg::Finished>();
            const auto* text = m.get_if<Variant>();
            if (!finished && !text) continue;
            co_await turns_->wait_turn(kSlot, at, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) leave_and_throw(ec);
            if (finished) {
                // Standing at the end marker until the stream goes: whatever the reader
                // makes of its last partial line comes before the other's.
                end();
                co_return std::nullopt;
            }
            co_return TextItem(text->text);
        }
    }

private:
    static constexpr int kSlot = turn_slot<Variant>();

    // Nothing more is read: the history need not keep anything for this stream.
    void end() {
        ended_ = true;
        cursor_.reset();
    }

    // Nothing more is read, and the other stream need not wait for this one.
    void leave() {
        turns_->move(kSlot, OutputTurns::kGone);
        end();
    }

    [[noreturn]] void leave_and_throw(ErrorCode ec) {
        leave();
        throw boost::system::system_error(ec);
    }

    std::unique_ptr<Cursor> cursor_;
    std::uint64_t seq_;
    std::shared_ptr<TurnHold> hold_;
    std::shared_ptr<OutputTurns> turns_;
    bool ended_ = false;
};

// One in-turn stream over `cursor`, as chunks or as lines.
template <class Variant>
TextStream in_turn_stream(std::unique_ptr<Cursor> cursor, std::uint64_t first, std::shared_ptr<OutputTurns> turns,
                          Cut cut) {
    auto hold = std::make_shared<TurnHold>(std::move(turns), turn_slot<Variant>());
    TextStream chunks(std::make_unique<InTurnText<Variant>>(std::move(cursor), first, hold));
    if (cut == Cut::Chunks) return chunks;
    // The turn is kept until the last partial line, given after the chunks end, is done with.
    return TextStream::from_fn([lines = lines_of(std::move(chunks)), hold = std::move(hold)]() mutable
                               -> asio::awaitable<std::optional<TextItem>> { co_return co_await lines.next(); });
}

// The texts of one kind, read on their own up to the end marker.
template <class Variant>
class FreeText final : public TextStream::Source {
public:
    explicit FreeText(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}

    asio::awaitable<std::optional<TextItem>> next() override {
        while (cursor_) {
            LogMsg m;
            std::uint64_t at = 0;
            const auto took = cursor_->take(m, at);
            if (took == Cursor::Took::Empty) {
                co_await cursor_->async_wait(asio::use_awaitable);
                continue;
            }
            if (took != Cursor::Took::Message || m.is<log_msg::Finished>()) {
                cursor_.reset();  // nothing after the end marker is read
                break;
            }
            if (const auto* text = m.get_if<Variant>()) co_return TextItem(text->text);
        }
        co_return std::nullopt;
    }

private:
    std::unique_ptr<Cursor> cursor_;
};

}  // namespace

bool fell_behind(const LogItem& item) { return !item.ok() && item.error().message == kFellBehind; }

MsgStore::MsgStore() : MsgStore(MsgStoreOptions{}) {}

MsgStore::MsgStore(MsgStoreOptions options)
    : sender_(kBroadcastCapacity), core_(std::make_shared<StoreCore>(options)) {}

MsgStore::~MsgStore() {
    StoreCore::Woken woken;
    StoreCore::Room room;
    {
        auto& c = *core_;
        std::lock_guard lock(c.mu);
        c.closed = true;
        for (auto* w : {&c.all_waits, &c.output_waits, &c.conversation_waits}) StoreCore::take_waits(*w, woken);
        StoreCore::take_waits(c.room, room);
        c.drop_unread_output();
    }
    for (auto& op : woken) op->complete(ErrorCode{});
    for (auto& op : room) op->complete(ErrorCode{});
}

void MsgStore::push(LogMsg msg) {
    const std::size_t cost = msg.approx_bytes();
    const bool output = is_output(msg);
    const bool finished = msg.is<log_msg::Finished>();
    std::vector<std::unique_ptr<broadcast::detail::WaitOp>> wake;
    StoreCore::Woken woken;
    StoreCore::Room room;
    {
        // Broadcasting under the history lock keeps the live order and the history
        // order the same.
        auto& c = *core_;
        std::lock_guard lock(c.mu);
        sender_.send_copy_deferred(msg, wake);
        c.evict(cost, output);
        StoreCore::Entry entry{std::move(msg), c.pushed++, cost, c.output_pushed_bytes};
        if (output) {
            c.output.push_back(std::move(entry));
            c.output_bytes = sat_add(c.output_bytes, cost);
            c.output_pushed_bytes += cost;
            StoreCore::take_waits(c.output_waits, woken);
        } else {
            c.rest.push_back(std::move(entry));
            StoreCore::take_waits(c.conversation_waits, woken);
            if (finished) StoreCore::take_waits(c.output_waits, woken);
        }
        StoreCore::take_waits(c.all_waits, woken);
        c.total_bytes = sat_add(c.total_bytes, cost);
        if (finished) {
            c.finished = true;
            c.take_room_if_free(room);
        }
    }
    for (auto& op : wake) op->complete({});
    for (auto& op : woken) op->complete(ErrorCode{});
    for (auto& op : room) op->complete(ErrorCode{});
}

void MsgStore::push_patch(log_msg::Json patch) { push(log_msg::JsonPatch{std::move(patch)}); }

void MsgStore::push_session_id(std::string session_id) { push(log_msg::SessionId{std::move(session_id)}); }

void MsgStore::push_finished() { push(log_msg::Finished{}); }

asio::awaitable<void> MsgStore::wait_for_room() {
    {
        std::lock_guard lock(core_->mu);
        if (core_->has_room()) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
        [this](auto handler) {
            auto& c = *core_;
            std::unique_lock lock(c.mu);
            if (c.has_room()) {
                lock.unlock();
                async_wait::complete_now(std::move(handler), ErrorCode{});
                return;
            }
            async_wait::add_cancellable_wait(std::shared_ptr<StoreCore::Waits>(core_, &c.room), std::move(handler));
        },
        asio::use_awaitable);
}

std::vector<LogMsg> MsgStore::get_history() const {
    const auto& c = *core_;
    std::lock_guard lock(core_->mu);
    std::vector<LogMsg> out;
    out.reserve(c.output.size() + c.rest.size());
    auto o = c.output.begin();
    auto r = c.rest.begin();
    while (o != c.output.end() || r != c.rest.end()) {
        if (r == c.rest.end() || (o != c.output.end() && o->seq < r->seq)) {
            out.push_back((o++)->msg);
        } else {
            out.push_back((r++)->msg);
        }
    }
    return out;
}

std::optional<LogMsg> MsgStore::newest_conversation_match(const std::function<bool(const LogMsg&)>& matches) const {
    constexpr std::size_t kStep = 256;
    const auto& c = *core_;
    std::vector<LogMsg> batch;
    std::uint64_t end = kNowhere;
    for (;;) {
        batch.clear();
        {
            std::lock_guard lock(core_->mu);
            end = std::min(end, c.rest_end());
            // Dropped meanwhile (a store that bounds its conversation): nothing older is kept.
            if (end <= c.rest_base) return std::nullopt;
            const std::uint64_t from = end - std::min<std::uint64_t>(kStep, end - c.rest_base);
            for (std::uint64_t at = end; at > from; --at) batch.push_back(c.rest[at - 1 - c.rest_base].msg);
            end = from;
        }
        for (auto& m : batch) {
            if (matches(m)) return std::move(m);
        }
    }
}

broadcast::Receiver<LogMsg> MsgStore::get_receiver() { return sender_.subscribe(); }

std::size_t MsgStore::total_bytes() const {
    std::lock_guard lock(core_->mu);
    return core_->total_bytes;
}

std::size_t MsgStore::unread_bytes() const {
    std::lock_guard lock(core_->mu);
    return core_->unread();
}

std::uint64_t MsgStore::pushed() const {
    std::lock_guard lock(core_->mu);
    return core_->pushed;
}

LogStream MsgStore::history_plus_stream(Kinds kinds, std::uint64_t* dropped_output) const {
    std::unique_lock lock(core_->mu);
    if (dropped_output) *dropped_output = core_->output_base;
    auto cursor = std::make_unique<Cursor>(core_, kinds, core_->oldest(), nullptr);
    lock.unlock();
    return LogStream(std::make_unique<HistoryReader>(std::move(cursor)));
}

template <class Variant>
TextStream MsgStore::chunked_stream() const {
    auto& c = *core_;
    std::unique_lock lock(c.mu);
    auto pin = std::make_unique<HistoryPin>(core_, c.oldest());
    auto cursor = std::make_unique<Cursor>(core_, Kinds::Output, c.oldest(), std::move(pin));
    lock.unlock();
    return TextStream(std::make_unique<FreeText<Variant>>(std::move(cursor)));
}

template <class Variant>
TextStream MsgStore::lines_stream() const {
    return lines_of(chunked_stream<Variant>());
}

OutputInTurns MsgStore::take_output_in_turns(InTurnCuts cuts) {
    // Declared before the lock: a cursor takes the lock when it goes.
    std::unique_ptr<Cursor> out_cursor, err_cursor;
    std::shared_ptr<OutputTurns> turns;
    std::uint64_t first = 0;
    {
        auto& c = *core_;
        std::lock_guard lock(c.mu);
        if (output_in_turns_) throw std::logic_error("a store gives its output in turns once");
        output_in_turns_ = true;
        // Both from the same place, pinned under one lock: neither misses what the other sees.
        const Place from = c.oldest();
        first = c.seq_at(from);
        out_cursor = std::make_unique<Cursor>(core_, Kinds::Output, from, std::make_unique<HistoryPin>(core_, from));
        err_cursor = std::make_unique<Cursor>(core_, Kinds::Output, from, std::make_unique<HistoryPin>(core_, from));
        turns = std::make_shared<OutputTurns>(first);
    }
    OutputInTurns streams;
    streams.stdout_stream = in_turn_stream<log_msg::Stdout>(std::move(out_cursor), first, turns, cuts.out);
    streams.stderr_stream = in_turn_stream<log_msg::Stderr>(std::move(err_cursor), first, std::move(turns), cuts.err);
    return streams;
}

TextStream MsgStore::stdout_chunked_stream() const { return chunked_stream<log_msg::Stdout>(); }

TextStream MsgStore::stderr_chunked_stream() const { return chunked_stream<log_msg::Stderr>(); }

TextStream MsgStore::stdout_lines_stream() const { return lines_stream<log_msg::Stdout>(); }

TextStream MsgStore::stderr_lines_stream() const { return lines_stream<log_msg::Stderr>(); }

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
