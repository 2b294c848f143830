#include "utils/msg_store.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvanta::utils;
using msg_store::LogItem;
using msg_store::LogStream;
using msg_store::MsgStore;
using msg_store::TextStream;
using log_msg::Finished;
using log_msg::LogMsg;
using log_msg::Stderr;
using log_msg::Stdout;
using orvanta::testing::run_async;

// A stdout message whose approx_bytes is exactly `cost`.
LogMsg costing(std::size_t cost) { return Stdout{std::string(cost - 14, 'x')}; }

template <class S>
asio::awaitable<std::vector<std::string>> take_texts(S& stream, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
        auto item = co_await stream.next();
        if (!item) break;
        out.push_back(item->value());
    }
    co_return out;
}

template <class S>
asio::awaitable<std::vector<std::string>> drain_texts(S& stream) {
    co_return co_await take_texts(stream, SIZE_MAX);
}

TEST(MsgStoreTest, PushWithoutSubscriberKeepsHistory) {
    MsgStore store;
    store.push(Stdout{"a"});
    store.push_session_id("s1");
    store.push_patch(log_msg::Json::array());
    store.push_finished();
    const auto h = store.get_history();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0], LogMsg(Stdout{"a"}));
    EXPECT_EQ(h[1], LogMsg(log_msg::SessionId{"s1"}));
    EXPECT_TRUE(h[2].is<log_msg::JsonPatch>());
    EXPECT_EQ(h[3], LogMsg(Finished{}));
    EXPECT_EQ(store.total_bytes(), 15u + 20u + 20u + 16u);
}

TEST(MsgStoreTest, HistoryAtExactLimitIsKeptThenEvicted) {
    MsgStore store;
    store.push(costing(msg_store::kHistoryMaxBytes));
    ASSERT_EQ(store.get_history().size(), 1u);
    EXPECT_EQ(store.total_bytes(), msg_store::kHistoryMaxBytes);
    store.push_finished();
    const auto h = store.get_history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(h[0].is<Finished>());
    EXPECT_EQ(store.total_bytes(), 16u);
}

TEST(MsgStoreTest, OversizedMessageIsKeptAlone) {
    MsgStore store;
    store.push(Stdout{"a"});
    store.push(Stdout{"b"});
    store.push(costing(msg_store::kHistoryMaxBytes + 1));
    const auto h = store.get_history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].get_if<Stdout>()->text.size(), msg_store::kHistoryMaxBytes + 1 - 14);
}

TEST(MsgStoreTest, EvictsOnlyTheOldestNeeded) {
    MsgStore store;
    store.push(costing(msg_store::kHistoryMaxBytes / 2));
    store.push(Stdout{"keep"});
    store.push(costing(msg_store::kHistoryMaxBytes / 2 - 18));
    ASSERT_EQ(store.get_history().size(), 3u);  // exactly at the limit
    store.push(Stdout{"new"});
    const auto h = store.get_history();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0], LogMsg(Stdout{"keep"}));
    EXPECT_EQ(h[2], LogMsg(Stdout{"new"}));
}

TEST(MsgStoreTest, HistoryPlusStreamReplaysThenFollowsPastFinished) {
    asio::io_context ctx;
    auto store = std::make_shared<MsgStore>();
    store->push(Stdout{"a"});
    store->push(Stdout{"b"});
    store->push(Stdout{"c"});
    auto stream = store->history_plus_stream();
    auto got = run_async(ctx, [&]() -> asio::awaitable<std::vector<LogMsg>> {
        std::vector<LogMsg> out;
        for (int i = 0; i < 3; ++i) out.push_back((co_await stream.next())->value());
        store->push_finished();
        store->push(Stdout{"after"});
        for (int i = 0; i < 2; ++i) out.push_back((co_await stream.next())->value());
        co_return out;
    }());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], LogMsg(Stdout{"a"}));
    EXPECT_EQ(got[2], LogMsg(Stdout{"c"}));
    EXPECT_EQ(got[3], LogMsg(Finished{}));
    EXPECT_EQ(got[4], LogMsg(Stdout{"after"}));

    // Destroying the store closes the channel and ends the stream.
    store.reset();
    auto end = run_async(ctx, [&]() -> asio::awaitable<bool> { co_return !(co_await stream.next()).has_value(); }());
    EXPECT_TRUE(end);
}

// What try_next says at each point: the history and whatever is already in the channel
// come without waiting, in order, mixed freely with next; an empty channel says "wait"
// and leaves the stream as it was; the end is said once the store is gone, and from then on.
TEST(MsgStoreTest, TryNextTakesWhatIsThereAndSaysWhenOnlyWaitingWould) {
    asio::io_context ctx;
    auto store = std::make_shared<MsgStore>();
    for (const char* t : {"h0", "h1", "h2"}) store->push(Stdout{t});
    auto stream = store->history_plus_stream();
    store->push(Stdout{"l0"});
    store->push_finished();
    const auto text = [](const LogStream::Ready& r) {
        if (!r) return std::string("wait");
        if (!*r) return std::string("end");
        const LogMsg& m = (*r)->value();
        return m.is<Finished>() ? std::string("finished") : m.get_if<Stdout>()->text;
    };
    std::vector<std::string> seen;
    seen.push_back(text(stream.try_next()));
    seen.push_back(run_async(ctx, [&]() -> asio::awaitable<std::string> {
        co_return (co_await stream.next())->value().get_if<Stdout>()->text;
    }()));
    for (int i = 0; i < 5; ++i) seen.push_back(text(stream.try_next()));
    EXPECT_EQ(seen, (std::vector<std::string>{"h0", "h1", "h2", "l0", "finished", "wait", "wait"}));

    // Messages pushed while nobody waits are there for the next try, far more than the
    // live channel holds: they are read from the history.
    for (std::size_t i = 0; i < msg_store::kBroadcastCapacity * 2; ++i) store->push(Stdout{std::to_string(i)});
    EXPECT_EQ(text(stream.try_next()), "0");
    EXPECT_TRUE(stream.active());
    store.reset();
    std::string last;
    std::size_t read = 1;
    for (int i = 0; i < 40000 && last != "end"; ++i) {
        last = text(stream.try_next());
        if (last != "end") ++read;
    }
    EXPECT_EQ(last, "end");
    EXPECT_EQ(read, msg_store::kBroadcastCapacity * 2);
    EXPECT_FALSE(stream.active());
    EXPECT_EQ(text(stream.try_next()), "end");

    auto values = LogStream::from_values({LogItem(LogMsg(Stdout{"v"}))});
    EXPECT_EQ(text(values.try_next()), "v");
    EXPECT_EQ(text(values.try_next()), "end");
    // A source that cannot tell without waiting always says so.
    auto opaque = LogStream::from_fn([]() -> asio::awaitable<std::optional<LogItem>> { co_return std::nullopt; });
    EXPECT_EQ(text(opaque.try_next()), "wait");
    EXPECT_TRUE(opaque.active());
}

TEST(MsgStoreTest, WaitingSubscriberWakesOnPushFromAnotherThread) {
    asio::io_context ctx;
    auto store = std::make_shared<MsgStore>();
    auto stream = store->history_plus_stream();
    // The subscriber runs until it waits on the empty channel; only then does the
    // other thread push.
    auto next = asio::co_spawn(ctx, stream.next(), asio::use_future);
    ctx.poll();
    ASSERT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    std::thread producer([store] { store->push(Stdout{"late"}); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        if (ctx.stopped()) ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(10));
    }
    producer.join();
    ASSERT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto item = next.get();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value(), LogMsg(Stdout{"late"}));
}

TEST(MsgStoreTest, LaggingReceiverIsToldThenContinuesWithOldestHeld) {
    asio::io_context ctx;
    MsgStore store;
    auto rx = store.get_receiver();
    auto stream = store.history_plus_stream();
    constexpr std::size_t kCap = 16384;
    for (std::size_t i = 0; i < kCap + 10; ++i) store.push(Stdout{std::to_string(i)});

    auto first = run_async(ctx, rx.recv());
    ASSERT_TRUE(std::holds_alternative<broadcast::Lagged>(first));
    EXPECT_EQ(std::get<broadcast::Lagged>(first).skipped, 10u);
    auto next = run_async(ctx, rx.recv());
    EXPECT_EQ(std::get<LogMsg>(next), LogMsg(Stdout{"10"}));

    // The stream form reads the history, which still holds every one of them.
    auto item = run_async(ctx, stream.next());
    ASSERT_TRUE(item && item->ok());
    EXPECT_EQ(item->value(), LogMsg(Stdout{"0"}));
}

// Every message is either handed out once, in order, or counted in the single lag
// report: also when the receiver had already taken part of the channel into its batch
// before the producer lapped it.
TEST(MsgStoreTest, LagAfterAPartlyReadBatchLosesNothingUncounted) {
    using Rx = broadcast::Receiver<LogMsg>;
    constexpr std::size_t kCap = 16384, kFirst = 600;
    static_assert(Rx::kMaxBatch < kFirst, "the first receive must leave messages in the channel");
    MsgStore store;
    auto rx = store.get_receiver();
    std::size_t pushed = 0;
    for (; pushed < kFirst; ++pushed) store.push(Stdout{std::to_string(pushed)});
    auto first = rx.try_recv();
    ASSERT_EQ(std::get<LogMsg>(first), LogMsg(Stdout{"0"}));
    for (; pushed < kFirst + kCap; ++pushed) store.push(Stdout{std::to_string(pushed)});

    std::vector<int> got{0};
    std::vector<std::uint64_t> lags;
    std::optional<int> after_lag;
    for (;;) {
        auto r = rx.try_recv();
        if (std::holds_alternative<broadcast::Empty>(r)) break;
        if (auto* l = std::get_if<broadcast::Lagged>(&r)) {
            lags.push_back(l->skipped);
            continue;
        }
        got.push_back(std::stoi(std::get<LogMsg>(r).get_if<Stdout>()->text));
        if (lags.size() == 1 && !after_lag) after_lag = got.back();
    }
    ASSERT_EQ(lags.size(), 1u);
    EXPECT_EQ(lags[0], kFirst - Rx::kMaxBatch);
    EXPECT_EQ(after_lag, static_cast<int>(kFirst));  // the oldest message the channel holds
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    EXPECT_EQ(got.size() + lags[0], pushed);
}

// The channel and the receivers' batches hold a message only until every receiver has
// read it or gone.
TEST(MsgStoreTest, ChannelLetsGoOfMessagesOnceEveryReceiverIsDone) {
    auto payload = std::make_shared<int>(1);
    const auto held = [&] { return payload.use_count() - 1; };
    {
        broadcast::Sender<std::shared_ptr<int>> tx(8);
        auto reader = tx.subscribe();
        auto slow = tx.subscribe();
        for (int i = 0; i < 4; ++i) tx.send(payload);
        EXPECT_EQ(held(), 4);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(std::holds_alternative<std::shared_ptr<int>>(reader.try_recv()));
        EXPECT_EQ(held(), 4);  // still unread by `slow`
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<int>>(slow.try_recv()));
        EXPECT_EQ(held(), 3);  // the rest sits in slow's batch, no longer in the channel
        { auto gone = std::move(slow); }
        EXPECT_EQ(held(), 0);

        auto late = tx.subscribe();
        for (int i = 0; i < 3; ++i) tx.send(payload);
        EXPECT_EQ(held(), 3);
        { auto gone = std::move(late); }
        EXPECT_EQ(held(), 3);  // `reader` has yet to read them
        { auto gone = std::move(reader); }
        EXPECT_EQ(held(), 0);
    }
    EXPECT_EQ(held(), 0);
}

// A value whose references are counted in one place, as LogMsg's are, so that the test
// sees every reference the channel takes, counts ahead or gives back. The handle is the
// counter itself, which the test keeps alive.
class Counted {
public:
    using SharedHandle = std::atomic<int>*;
    explicit Counted(std::shared_ptr<std::atomic<int>> refs) : refs_(refs.get()), owner_(std::move(refs)) { ++*refs_; }
    Counted(const Counted& o) : refs_(o.refs_) { ++*refs_; }
    Counted(Counted&& o) noexcept : refs_(std::exchange(o.refs_, nullptr)) {}
    Counted& operator=(const Counted&) = delete;
    Counted& operator=(Counted&& o) noexcept {
        if (refs_) --*refs_;
        refs_ = std::exchange(o.refs_, nullptr);
        return *this;
    }
    ~Counted() {
        if (refs_) --*refs_;
    }
    static SharedHandle into_handle(Counted&& c) { return std::exchange(c.refs_, nullptr); }
    static Counted adopt_handle(SharedHandle h) { return Counted(h); }
    static void add_handle_refs(SharedHandle h, std::uint32_t n) { *h += static_cast<int>(n); }
    static void drop_handle_refs(SharedHandle h, std::uint32_t n) { *h -= static_cast<int>(n); }

private:
    explicit Counted(SharedHandle adopted) : refs_(adopted) {}
    std::atomic<int>* refs_;
    std::shared_ptr<std::atomic<int>> owner_;  // only the first value keeps the counter
};
static_assert(broadcast::CountedShare<Counted>);

// References counted ahead for each receiver are given back whichever way a receiver
// leaves a message: read, skipped by lag, dropped with the receiver, or left in the
// channel when it goes.
TEST(MsgStoreTest, SharesCountedAheadAreAllGivenBack) {
    auto refs = std::make_shared<std::atomic<int>>(0);
    const Counted payload(refs);
    const auto held = [&] { return refs->load() - 1; };
    {
        broadcast::Sender<Counted> tx(4);
        auto reader = tx.subscribe();
        auto lagging = tx.subscribe();
        auto leaving = tx.subscribe();
        for (int i = 0; i < 3; ++i) tx.send(payload);
        EXPECT_EQ(held(), 9);
        {
            std::vector<Counted> taken;
            for (int i = 0; i < 3; ++i) {
                auto r = reader.try_recv();
                ASSERT_TRUE(std::holds_alternative<Counted>(r));
                taken.push_back(std::move(std::get<Counted>(r)));
            }
            EXPECT_EQ(held(), 9);  // the reader holds what it took
        }
        EXPECT_EQ(held(), 6);
        { auto gone = std::move(leaving); }
        EXPECT_EQ(held(), 3);
        for (int i = 0; i < 6; ++i) tx.send(payload);  // laps `lagging` by 5 of capacity 4
        EXPECT_EQ(held(), 8);                          // `reader`'s and `lagging`'s last 4
        auto lag = lagging.try_recv();
        ASSERT_TRUE(std::holds_alternative<broadcast::Lagged>(lag));
        EXPECT_EQ(std::get<broadcast::Lagged>(lag).skipped, 5u);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(std::holds_alternative<Counted>(lagging.try_recv()));
        EXPECT_EQ(held(), 4);  // `reader`'s, still in the channel
        tx.send(payload);
    }
    EXPECT_EQ(held(), 0);  // the receivers went with messages unread in the channel
}

// Readers on their own threads each get every message once and in push order while
// the producer runs free within the channel's capacity.
TEST(MsgStoreTest, ReadersOnSeveralThreadsEachGetEveryMessageInOrder) {
    constexpr int kReaders = 4, kMessages = 10000;
    auto store = std::make_shared<MsgStore>();
    std::vector<LogStream> streams;
    for (int r = 0; r < kReaders; ++r) streams.push_back(store->history_plus_stream());
    std::vector<std::vector<int>> seen(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            asio::io_context ctx;
            seen[r] = run_async(ctx, [&]() -> asio::awaitable<std::vector<int>> {
                std::vector<int> out;
                for (;;) {
                    auto item = co_await streams[r].next();
                    if (!item || item->value().is<Finished>()) break;
                    out.push_back(std::stoi(item->value().get_if<Stdout>()->text));
                }
                co_return out;
            }(), std::chrono::seconds(60));
        });
    }
    for (int i = 0; i < kMessages; ++i) store->push(Stdout{std::to_string(i)});
    store->push_finished();
    for (auto& t : readers) t.join();
    std::vector<int> expected(kMessages);
    for (int i = 0; i < kMessages; ++i) expected[i] = i;
    for (int r = 0; r < kReaders; ++r) EXPECT_EQ(seen[r], expected) << "reader " << r;
}

// Readers take messages without the channel's lock while a free-running producer laps
// them and another receiver comes and goes: each reader still gets every message at most
// once, in order, and every message it missed is counted in a lag report. Both kinds of
// value: a shared payload (its references counted ahead) and a boxed copy.
template <class T, class Make, class Read>
void lapped_readers_account_for_every_message(Make make, Read read) {
    constexpr int kReaders = 4, kMessages = 60000;
    constexpr std::size_t kCapacity = 64;
    std::vector<std::uint64_t> got(kReaders), skipped(kReaders);
    std::vector<int> disorder(kReaders);
    std::atomic<int> ready{0};
    {
        std::optional<broadcast::Sender<T>> tx(std::in_place, kCapacity);
        std::vector<broadcast::Receiver<T>> rx;
        for (int r = 0; r < kReaders; ++r) rx.push_back(tx->subscribe());
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r) {
            readers.emplace_back([&, r] {
                ++ready;
                int last = -1;
                for (;;) {
                    auto m = rx[r].try_recv();
                    if (std::holds_alternative<broadcast::Closed>(m)) break;
                    if (std::holds_alternative<broadcast::Empty>(m)) {
                        std::this_thread::yield();
                        continue;
                    }
                    if (auto* l = std::get_if<broadcast::Lagged>(&m)) {
                        skipped[r] += l->skipped;
                        continue;
                    }
                    const int n = read(std::get<T>(m));
                    if (n <= last) ++disorder[r];
                    last = n;
                    ++got[r];
                }
            });
        }
        while (ready < kReaders) std::this_thread::yield();
        std::optional<broadcast::Receiver<T>> visitor;
        for (int i = 0; i < kMessages; ++i) {
            if (i % 1000 == 0) visitor.emplace(tx->subscribe());
            if (i % 1000 == 500) visitor.reset();
            tx->send(make(i));
        }
        visitor.reset();
        tx.reset();  // closes the channel
        for (auto& t : readers) t.join();
    }
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(disorder[r], 0) << "reader " << r;
        EXPECT_EQ(got[r] + skipped[r], static_cast<std::uint64_t>(kMessages)) << "reader " << r;
    }
}

TEST(MsgStoreTest, LappedReadersAccountForEveryMessage) {
    lapped_readers_account_for_every_message<LogMsg>([](int i) { return LogMsg(Stdout{std::to_string(i)}); },
                                                     [](const LogMsg& m) { return std::stoi(m.get_if<Stdout>()->text); });
    lapped_readers_account_for_every_message<std::string>([](int i) { return std::to_string(i) + std::string(20, 'x'); },
                                                          [](const std::string& s) { return std::stoi(s); });
}

TEST(MsgStoreTest, ReceiverSeesOnlyLaterMessagesAndTryRecv) {
    MsgStore store;
    store.push(Stdout{"before"});
    auto rx = store.get_receiver();
    EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(rx.try_recv()));
    store.push(Stdout{"after"});
    auto r = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<LogMsg>(r));
    EXPECT_EQ(std::get<LogMsg>(r), LogMsg(Stdout{"after"}));
}

TEST(MsgStoreTest, WaitingReceiveCanBeCancelled) {
    asio::io_context ctx;
    MsgStore store;
    auto rx = store.get_receiver();
    asio::cancellation_signal sig;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(ctx, rx.recv(),
                   asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, broadcast::RecvResult<LogMsg>) {
                       failure = e;
                       done = true;
                   }));
    ctx.run_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(done);
    sig.emit(asio::cancellation_type::terminal);
    ctx.run_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(done);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The store still works for the receiver afterwards.
    store.push(Stdout{"x"});
    EXPECT_TRUE(std::holds_alternative<LogMsg>(rx.try_recv()));
}

TEST(MsgStoreTest, StdoutChunkedStreamEndsAtFinished) {
    asio::io_context ctx;
    MsgStore store;
    store.push(Stdout{"x"});
    store.push(Stderr{"y"});
    store.push_patch(log_msg::Json::array());
    store.push(Stdout{"z"});
    auto chunks = store.stdout_chunked_stream();
    EXPECT_EQ(run_async(ctx, take_texts(chunks, 2)), (std::vector<std::string>{"x", "z"}));
    store.push_finished();
    store.push(Stdout{"never"});
    EXPECT_TRUE(run_async(ctx, drain_texts(chunks)).empty());

    auto err = store.stderr_chunked_stream();
    EXPECT_EQ(run_async(ctx, drain_texts(err)), (std::vector<std::string>{"y"}));
}

// Two in-turn readers on a thread pool take the store's output in its order, each
// text handled (here: noted) before the other reader gets a later one; a last
// unfinished line of standard output comes before that of standard error.
TEST(MsgStoreTest, InTurnReadersTakeTheOutputInTheStoresOrder) {
    const std::vector<std::string> expected = {"out a", "err b", "err c", "out d", "err e", "out f", "err g"};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto store = std::make_shared<MsgStore>();
        store->push(Stdout{"a\n"});
        store->push(Stderr{"b\nc\n"});
        store->push_patch(log_msg::Json::array());
        store->push(Stdout{"d\n"});
        store->push(Stderr{"e\n"});
        store->push(Stdout{"f"});
        store->push(Stderr{"g"});
        store->push_finished();
        auto turns = store->take_output_in_turns({.out = msg_store::Cut::Lines, .err = msg_store::Cut::Lines});
        std::mutex mu;
        std::vector<std::string> seen;
        asio::thread_pool pool(4);
        auto reader = [&](TextStream lines, std::string tag) -> asio::awaitable<void> {
            while (auto item = co_await lines.next()) {
                std::lock_guard lock(mu);
                seen.push_back(tag + " " + item->value());
            }
        };
        // Standard error's reader starts first: it must still wait for its turn.
        auto err = asio::co_spawn(pool, reader(std::move(turns.stderr_stream), "err"), asio::use_future);
        auto out = asio::co_spawn(pool, reader(std::move(turns.stdout_stream), "out"), asio::use_future);
        ASSERT_EQ(err.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_EQ(out.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        pool.join();
        EXPECT_EQ(seen, expected);
    }
    // The two in-turn streams are made together, once: there is no third to wait for.
    MsgStore once;
    auto turns = once.take_output_in_turns();
    EXPECT_THROW(once.take_output_in_turns(), std::logic_error);
}

TEST(MsgStoreTest, LinesStreamJoinsAndCutsChunks) {
    asio::io_context ctx;
    MsgStore store;
    store.push(Stdout{"ab"});
    store.push(Stdout{"c\r\nd"});
    store.push(Stdout{"\ne"});
    auto lines = store.stdout_lines_stream();
    EXPECT_EQ(run_async(ctx, take_texts(lines, 2)), (std::vector<std::string>{"abc", "d"}));
    store.push_finished();
    EXPECT_EQ(run_async(ctx, drain_texts(lines)), (std::vector<std::string>{"e"}));
}

TEST(MsgStoreTest, LinesOfEdgeCases) {
    asio::io_context ctx;
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"one\ntwo\nthree"}, {"one", "two", "three"}},
        {{"x\n", "\r"}, {"x"}},         // a lone carriage return at the end is no line
        {{"\n\n"}, {"", ""}},           // empty lines are lines
        {{"a", "b", "c\n"}, {"abc"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<msg_store::TextItem> items(c.chunks.begin(), c.chunks.end());
        auto lines = msg_store::lines_of(TextStream::from_values(std::move(items)));
        EXPECT_EQ(run_async(ctx, drain_texts(lines)), c.lines);
    }
}

TEST(MsgStoreTest, ForwarderPushesMessagesAndErrors) {
    asio::io_context ctx;
    auto store = std::make_shared<MsgStore>();
    auto source = LogStream::from_values(
        {LogItem(Stdout{"one"}), LogItem(orvanta::utils::stream::StreamError{"boom"}), LogItem(Stdout{"two"})});
    auto fut = msg_store::spawn_stream_forwarder(ctx.get_executor(), store, std::move(source));
    ctx.run_for(std::chrono::seconds(2));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const auto h = store->get_history();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0], LogMsg(Stdout{"one"}));
    EXPECT_EQ(h[1], LogMsg(Stderr{"stream error: boom"}));
    EXPECT_EQ(h[2], LogMsg(Stdout{"two"}));
}

TEST(MsgStoreTest, LateSubscriberUnderConcurrentPushesSeesEachMessageOnce) {
    asio::io_context ctx;
    auto store = std::make_shared<MsgStore>();
    constexpr int kThreads = 4, kPerThread = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([store, t] {
            for (int i = 0; i < kPerThread; ++i) store->push(Stdout{std::to_string(t * kPerThread + i)});
        });
    }
    // Subscribe while the pushes are under way: some are history, the rest live.
    while (store->total_bytes() == 0) std::this_thread::yield();
    auto stream = store->history_plus_stream();
    for (auto& p : producers) p.join();
    store->push_finished();
    auto seen = run_async(ctx, [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        for (;;) {
            auto item = co_await stream.next();
            if (!item || item->value().is<Finished>()) break;
            out.push_back(std::stoi(item->value().get_if<Stdout>()->text));
        }
        co_return out;
    }());
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    // Live order equals history order.
    const auto h = store->get_history();
    ASSERT_EQ(h.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
}

// Two in-turn readers far slower than their producer: once they lag by the store's
// bound of unread output the producer is held back, the history keeps what they have
// yet to read past its own bound, and they read every message in the store's order.
TEST(MsgStoreTest, OutputStreamsNeverSkipAndHoldAFasterProducerBack) {
    asio::io_context ctx;
    msg_store::MsgStoreOptions options;
    options.history_max_bytes = 16 * 1024;
    options.keep_conversation = true;
    options.max_unread_bytes = 64 * 1024;
    auto store = std::make_shared<MsgStore>(options);
    auto turns = store->take_output_in_turns();
    constexpr int kMessages = 2000;
    const auto text = [](int i) {
        std::string t = std::to_string(i) + ":";
        t.resize(1024, 'x');
        return t;
    };
    const std::size_t cost = LogMsg(Stdout{text(0)}).approx_bytes();
    std::size_t most_unread = 0;
    std::size_t most_kept = 0;
    bool pushed_all = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kMessages; ++i) {
                co_await store->wait_for_room();
                most_unread = std::max(most_unread, store->unread_bytes());
                if (i % 2 == 0) {
                    store->push(Stdout{text(i)});
                } else {
                    store->push(Stderr{text(i)});
                }
                most_kept = std::max(most_kept, store->total_bytes());
            }
            store->push_finished();
            pushed_all = true;
        },
        asio::detached);
    // Nobody reads yet: the producer goes as far as the bound of unread output, and
    // the history keeps all of it, past its own bound.
    while (ctx.poll() > 0) {
    }
    EXPECT_FALSE(pushed_all);
    EXPECT_LE(store->pushed(), options.max_unread_bytes / cost + 1);
    EXPECT_GT(store->total_bytes(), options.history_max_bytes);

    std::vector<std::string> out, err;
    const auto slow_reader = [&](TextStream chunks, std::vector<std::string>& seen) -> asio::awaitable<void> {
        while (auto item = co_await chunks.next()) {
            seen.push_back(item->value());
            for (int i = 0; i < 3; ++i) co_await asio::post(ctx, asio::use_awaitable);
        }
    };
    auto out_done = asio::co_spawn(ctx, slow_reader(std::move(turns.stdout_stream), out), asio::use_future);
    auto err_done = asio::co_spawn(ctx, slow_reader(std::move(turns.stderr_stream), err), asio::use_future);
    ctx.restart();
    ctx.run_for(std::chrono::seconds(60));
    ASSERT_EQ(out_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_EQ(err_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(pushed_all);
    ASSERT_EQ(out.size() + err.size(), static_cast<std::size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) {
        const auto& seen = i % 2 == 0 ? out : err;
        ASSERT_EQ(seen[static_cast<std::size_t>(i / 2)], text(i)) << i;
    }
    EXPECT_LE(most_unread, options.max_unread_bytes);
    EXPECT_LE(most_kept, options.history_max_bytes + options.max_unread_bytes + 2 * cost);
    // Both readers are done: the bound holds again.
    store->push(Stdout{text(kMessages)});
    EXPECT_LE(store->total_bytes(), options.history_max_bytes + LogMsg(Finished{}).approx_bytes());
}

// The bound of a store that keeps its conversation drops output alone, and none an
// output stream has yet to read. A viewer whose next message was dropped is told once
// and its stream ends; on a store bounded as a whole, so is one of the conversation.
TEST(MsgStoreTest, TheBoundDropsOutputAloneAndNothingAnOutputStreamHasYetToRead) {
    asio::io_context ctx;
    msg_store::MsgStoreOptions options;
    options.history_max_bytes = 4096;
    options.keep_conversation = true;
    MsgStore store(options);
    auto chunks = store.stdout_chunked_stream();
    auto viewer = store.history_plus_stream(msg_store::Kinds::Output);
    constexpr int kPairs = 100;
    const auto patch = [](int i) { return log_msg::Json::array({log_msg::Json{{"op", "add"}, {"path", "/entries/" + std::to_string(i)}}}); };
    for (int i = 0; i < kPairs; ++i) {
        store.push(costing(1000));
        store.push_patch(patch(i));
    }
    std::size_t outputs = 0, patches = 0;
    for (const auto& m : store.get_history()) (m.is<Stdout>() ? outputs : patches) += 1;
    EXPECT_EQ(patches, static_cast<std::size_t>(kPairs));
    EXPECT_EQ(outputs, static_cast<std::size_t>(kPairs));  // the chunk stream has read none yet

    EXPECT_EQ(run_async(ctx, take_texts(chunks, kPairs)).size(), static_cast<std::size_t>(kPairs));
    store.push(costing(1000));
    outputs = 0;
    patches = 0;
    for (const auto& m : store.get_history()) (m.is<Stdout>() ? outputs : patches) += 1;
    EXPECT_EQ(patches, static_cast<std::size_t>(kPairs));
    EXPECT_EQ(outputs, 4u);

    // The viewer had read nothing of what went.
    auto told = viewer.try_next();
    ASSERT_TRUE(told && *told);
    EXPECT_TRUE(msg_store::fell_behind(**told));
    auto after = viewer.try_next();
    EXPECT_TRUE(after && !*after);

    // A reader of the conversation, even one that comes now, gets every patch.
    auto conversation = store.history_plus_stream(msg_store::Kinds::Conversation);
    for (int i = 0; i < kPairs; ++i) {
        auto item = conversation.try_next();
        ASSERT_TRUE(item && *item && (*item)->ok()) << i;
        ASSERT_EQ((*item)->value(), LogMsg(log_msg::JsonPatch{patch(i)})) << i;
    }
    EXPECT_FALSE(conversation.try_next());

    msg_store::MsgStoreOptions whole_bound;
    whole_bound.history_max_bytes = 4096;
    MsgStore events(whole_bound);
    auto late = events.history_plus_stream(msg_store::Kinds::Conversation);
    for (int i = 0; i < kPairs; ++i) events.push_patch(patch(i));
    auto lagged = late.try_next();
    ASSERT_TRUE(lagged && *lagged);
    EXPECT_TRUE(msg_store::fell_behind(**lagged));
}

// A reader opened after the bound dropped output is told how much went, so that the
// rest can be read elsewhere: its first output message is the one after them.
// The newest match among the conversation's messages is found from the back, across
// more messages than one look takes, and none when nothing matches.
TEST(MsgStoreTest, ReadersLearnWhatOutputWasDroppedAndTheNewestMatchIsFoundFromTheBack) {
    msg_store::MsgStoreOptions options;
    options.history_max_bytes = 4096;
    options.keep_conversation = true;
    MsgStore store(options);
    const auto patch = [](int i) { return log_msg::Json::array({log_msg::Json{{"op", "add"}, {"path", "/entries/" + std::to_string(i)}}}); };
    std::uint64_t dropped = 99;
    auto first = store.history_plus_stream(msg_store::Kinds::Output, &dropped);
    EXPECT_EQ(dropped, 0u);
    constexpr int kPairs = 1000;
    for (int i = 0; i < kPairs; ++i) {
        store.push(Stdout{"out " + std::to_string(i) + " " + std::string(1000, 'x')});
        store.push_patch(patch(i));
    }
    auto late = store.history_plus_stream(msg_store::Kinds::Output, &dropped);
    std::size_t kept = 0;
    for (const auto& m : store.get_history()) kept += m.is<Stdout>() ? 1 : 0;
    EXPECT_EQ(dropped + kept, static_cast<std::uint64_t>(kPairs));
    auto item = late.try_next();
    ASSERT_TRUE(item && *item && (*item)->ok());
    EXPECT_EQ((*item)->value().get_if<Stdout>()->text.rfind("out " + std::to_string(dropped) + " ", 0), 0u);

    struct Case {
        int wanted;  // the entry looked for; the newest at or below it matches
        std::optional<int> found;
    };
    for (const Case& c : {Case{kPairs - 1, kPairs - 1}, Case{700, 700}, Case{3, 3}, Case{0, 0}, Case{-1, std::nullopt}}) {
        std::size_t looked = 0;
        auto match = store.newest_conversation_match([&](const LogMsg& m) {
            ++looked;
            const auto* p = m.get_if<log_msg::JsonPatch>();
            if (!p) return false;
            const auto path = p->patch[0]["path"].get<std::string>();
            return std::stoi(path.substr(std::string("/entries/").size())) <= c.wanted;
        });
        ASSERT_EQ(match.has_value(), c.found.has_value()) << c.wanted;
        if (c.found) {
            EXPECT_EQ(*match, LogMsg(log_msg::JsonPatch{patch(*c.found)}));
        }
        // Output is never looked at, and nothing older than the match.
        EXPECT_EQ(looked, static_cast<std::size_t>(kPairs - (c.found ? *c.found : 0))) << c.wanted;
    }
    store.push_finished();
    auto finished = store.newest_conversation_match([](const LogMsg&) { return true; });
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->is<Finished>());
}

// A normaliser whose one reader is gone (dropped before it read, or after a part): the
// other reads on without waiting for it, the producer is not held back by output kept
// for it, and a viewer of the conversation sees the end.
TEST(MsgStoreTest, AnInTurnStreamThatGoesHoldsNeitherTheOtherNorTheProducer) {
    struct Case {
        const char* name;
        bool drop_stdout;
        std::size_t read_before_drop;
    };
    const Case cases[] = {
        {"standard error never read", false, 0},
        {"standard output never read", true, 0},
        {"standard error dropped after a text", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        msg_store::MsgStoreOptions options;
        options.keep_conversation = true;
        options.max_unread_bytes = 16 * 1024;
        auto store = std::make_shared<MsgStore>(options);
        auto viewer = store->history_plus_stream(msg_store::Kinds::Conversation);
        auto turns = store->take_output_in_turns();
        TextStream& dropped = c.drop_stdout ? turns.stdout_stream : turns.stderr_stream;
        TextStream kept = std::move(c.drop_stdout ? turns.stderr_stream : turns.stdout_stream);
        constexpr int kMessages = 400;  // far past the bound of unread output
        bool pushed_all = false;
        auto producer = asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kMessages; ++i) {
                    co_await store->wait_for_room();
                    std::string text(1000, 'x');
                    if (i % 2 == 0) {
                        store->push(Stdout{std::move(text)});
                    } else {
                        store->push(Stderr{std::move(text)});
                    }
                }
                store->push_finished();
                pushed_all = true;
            },
            asio::use_future);
        auto read = asio::co_spawn(ctx, drain_texts(kept), asio::use_future);
        if (c.read_before_drop > 0) {
            EXPECT_EQ(run_async(ctx, take_texts(dropped, c.read_before_drop)).size(), c.read_before_drop);
        }
        { TextStream gone = std::move(dropped); }
        auto seen_end = asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<bool> {
                while (auto item = co_await viewer.next()) {
                    if (item->ok() && item->value().is<Finished>()) co_return true;
                }
                co_return false;
            },
            asio::use_future);
        ctx.restart();
        ctx.run_for(std::chrono::seconds(60));
        ASSERT_EQ(producer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        ASSERT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        ASSERT_EQ(seen_end.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_TRUE(pushed_all);
        EXPECT_EQ(read.get().size(), static_cast<std::size_t>(kMessages / 2));
        EXPECT_TRUE(seen_end.get());
    }
}

// Both waits a normaliser's readers and its producers make can be cancelled: a reader
// waiting for its turn ends and lets the other go on; a producer waiting for room stops.
TEST(MsgStoreTest, WaitsForATurnAndForRoomCanBeCancelled) {
    const auto aborted = [](std::exception_ptr e) {
        if (!e) return false;
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
            return err.code() == asio::error::operation_aborted;
        }
    };
    asio::io_context ctx;
    msg_store::MsgStoreOptions options;
    options.max_unread_bytes = 1024;
    auto store = std::make_shared<MsgStore>(options);
    store->push(Stdout{"first\n"});
    store->push(Stderr{"second\n"});
    auto turns = store->take_output_in_turns();

    // Standard error's text comes after standard output's, which nobody has read yet.
    asio::cancellation_signal turn_signal;
    std::exception_ptr turn_failure;
    bool turn_done = false;
    asio::co_spawn(ctx, take_texts(turns.stderr_stream, 1),
                   asio::bind_cancellation_slot(turn_signal.slot(),
                                                [&](std::exception_ptr e, std::vector<std::string>) {
                                                    turn_failure = e;
                                                    turn_done = true;
                                                }));
    while (ctx.poll() > 0) {
    }
    ASSERT_FALSE(turn_done);
    turn_signal.emit(asio::cancellation_type::terminal);
    while (ctx.poll() > 0) {
    }
    ASSERT_TRUE(turn_done);
    EXPECT_TRUE(aborted(turn_failure));

    // Output past the bound that the standard-output stream has yet to read.
    store->push(Stdout{std::string(2048, 'x')});
    ctx.restart();  // out of work once the reader ended
    asio::cancellation_signal room_signal;
    std::exception_ptr room_failure;
    bool room_done = false;
    asio::co_spawn(ctx, store->wait_for_room(),
                   asio::bind_cancellation_slot(room_signal.slot(), [&](std::exception_ptr e) {
                       room_failure = e;
                       room_done = true;
                   }));
    while (ctx.poll() > 0) {
    }
    ASSERT_FALSE(room_done);
    room_signal.emit(asio::cancellation_type::terminal);
    while (ctx.poll() > 0) {
    }
    ASSERT_TRUE(room_done);
    EXPECT_TRUE(aborted(room_failure));

    // The cancelled reader has left the turns: standard output reads on to the end.
    store->push_finished();
    EXPECT_EQ(run_async(ctx, drain_texts(turns.stdout_stream)),
              (std::vector<std::string>{"first\n", std::string(2048, 'x')}));
    EXPECT_FALSE(run_async(ctx, turns.stderr_stream.next()));
}

}  // namespace
