// Message store: push throughput with and without live subscribers, fan-out to
// subscribers that read every message and build the frame they would send, and the cost of replaying a kept history to a
// late subscriber.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/routes/events.hpp"
#include "utils/msg_store.hpp"

namespace {

namespace asio = boost::asio;
using orvanta::utils::log_msg::Finished;
using orvanta::utils::log_msg::Json;
using orvanta::utils::log_msg::LogMsg;
using orvanta::utils::log_msg::PatchWriter;
using orvanta::utils::log_msg::Stdout;
using orvanta::utils::msg_store::LogStream;
using orvanta::utils::msg_store::MsgStore;

// One conversation entry as the normaliser pushes it.
Json sample_patch() {
    return Json::parse(
        R"([{"op":"add","path":"/entries/12","value":{"type":"NORMALIZED_ENTRY","content":{"entry_type":{"type":"assistant_message"},"content":"Some assistant text of moderate length."}}}])");
}

void BM_PushNoSubscriber(benchmark::State& state) {
    MsgStore store;
    const std::string line(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) store.push(Stdout{line});
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PushNoSubscriber)->Arg(80)->Arg(4096);

// Subscribers that never read: this is the producer's cost of writing the channel for
// them (the channel drops the oldest), not fan-out; BM_FanOut measures delivery.
void BM_PushIdleSubscribers(benchmark::State& state) {
    MsgStore store;
    std::vector<orvanta::utils::broadcast::Receiver<LogMsg>> rx;
    for (int i = 0; i < state.range(0); ++i) rx.push_back(store.get_receiver());
    const std::string line(80, 'x');
    for (auto _ : state) store.push(Stdout{line});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushIdleSubscribers)->Arg(1)->Arg(8);

// A conversation entry's patch as its producers push it: written as text straight into
// the message (the entry's text escaped once, the operation around it), then pushed.
// The time is the producer's writing and the store's intake (cost, history, eviction).
void BM_PushJsonPatch(benchmark::State& state) {
    MsgStore store;
    const std::string content = "Some assistant text of moderate length.";
    std::uint64_t index = 0;
    std::string path;
    for (auto _ : state) {
        path = "/entries/";
        path += std::to_string(index++ & 1023);
        PatchWriter writer;
        writer.op_written("add", path, [&content](std::string& out) {
            out += R"({"type":"NORMALIZED_ENTRY","content":{"entry_type":{"type":"assistant_message"},"content":)";
            orvanta::utils::log_msg::append_json_string(out, content);
            out += "}}";
        });
        store.push(writer.finish());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushJsonPatch);

// The same patch built as a tree for every push and pushed as one (the copy of the
// sample is the producer's building of it).
void BM_PushJsonPatchTree(benchmark::State& state) {
    MsgStore store;
    const Json op = sample_patch();
    for (auto _ : state) store.push_patch(op);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushJsonPatchTree);

// The store's share of a tree's push: trees are built ahead, outside the timed region,
// and moved in, so the time is writing the text, the intake, and freeing the tree.
void BM_PushJsonPatchPrebuilt(benchmark::State& state) {
    MsgStore store;
    const Json op = sample_patch();
    std::vector<Json> ready(4096);
    std::size_t next = ready.size();
    for (auto _ : state) {
        if (next == ready.size()) {
            state.PauseTiming();
            for (auto& p : ready) p = op;
            next = 0;
            state.ResumeTiming();
        }
        store.push_patch(std::move(ready[next++]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushJsonPatchPrebuilt);

// Fan-out: one producer thread pushes `kMessages` messages and the end marker into a
// store; `subscribers` readers, each on `history_plus_stream` as the live routes read
// it, run on a pool of event-loop threads and take every message they can get. Time is
// wall time from the first push until every reader has seen the end marker.
//
// Free-running, the producer never waits: messages a reader could not keep up with are
// overwritten and counted as lost (per cent of the messages each reader should have
// had). Paced, the producer stays at most half the channel ahead of the slowest reader,
// so nothing is lost and the figure is what readers sustain while they keep up.
constexpr std::size_t kMessages = 200'000;
constexpr std::uint64_t kPaceWindow = 8192;

struct alignas(64) ReaderState {
    std::atomic<std::uint64_t> got{0};
    std::uint64_t bytes = 0;
};

// Message: the message alone. WsText: its shared WebSocket text. RawLogFrame: the
// frame the raw-log socket sends for it, built per reader as the route builds it.
enum class ReadAs { Message, WsText, RawLogFrame };

// Held by every reader, so that the last one may signal after the producer stopped looking.
struct Done {
    explicit Done(std::size_t n) : remaining(n) {}
    std::atomic<std::size_t> remaining;
    std::promise<void> all;
};

asio::awaitable<void> read_until_finished(LogStream stream, ReaderState& st, ReadAs form, std::shared_ptr<Done> done) {
    std::uint64_t got = 0;
    std::uint64_t bytes = 0;
    std::uint64_t entry = 0;
    for (;;) {
        auto item = co_await stream.next();
        if (!item || !item->ok() || item->value().is<Finished>()) break;
        if (form == ReadAs::WsText) bytes += item->value().to_ws_message_unchecked().size();
        if (form == ReadAs::RawLogFrame) {
            const std::string frame = orvanta::server::routes::raw_log_msg_to_ws_message(entry, item->value());
            bytes += frame.size();
        }
        ++got;
        st.got.store(got, std::memory_order_relaxed);
    }
    st.bytes = bytes;
    if (done->remaining.fetch_sub(1) == 1) done->all.set_value();
}

template <class MakeMsg>
void run_fan_out(benchmark::State& state, bool paced, ReadAs form, MakeMsg make_msg) {
    const auto subscribers = static_cast<std::size_t>(state.range(0));
    asio::io_context ctx;
    auto guard = asio::make_work_guard(ctx);
    std::vector<std::thread> pool;
    const std::size_t threads = std::min<std::size_t>(subscribers, 8);
    for (std::size_t i = 0; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });

    double lost = 0;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_shared<MsgStore>();
        std::vector<ReaderState> readers(subscribers);
        auto done = std::make_shared<Done>(subscribers);
        auto all_done = done->all.get_future();
        for (std::size_t i = 0; i < subscribers; ++i) {
            asio::co_spawn(ctx, read_until_finished(store->history_plus_stream(), readers[i], form, done),
                           asio::detached);
        }
        state.ResumeTiming();

        for (std::size_t i = 0; i < kMessages; ++i) {
            if (paced && (i & 255) == 0) {
                for (;;) {
                    std::uint64_t slowest = UINT64_MAX;
                    for (auto& r : readers) slowest = std::min(slowest, r.got.load(std::memory_order_relaxed));
                    if (i - slowest <= kPaceWindow) break;
                    orvanta::utils::broadcast::detail::cpu_relax();
                }
            }
            store->push(make_msg(i));
        }
        store->push_finished();
        all_done.wait();

        state.PauseTiming();
        for (auto& r : readers) {
            lost += static_cast<double>(kMessages - r.got.load()) / static_cast<double>(kMessages);
            bytes += r.bytes;
        }
        store.reset();
        state.ResumeTiming();
    }
    guard.reset();
    for (auto& t : pool) t.join();

    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMessages));
    state.counters["lost_pct"] = 100.0 * lost / static_cast<double>(state.iterations() * subscribers);
    if (form != ReadAs::Message) {
        state.counters["ws_bytes_per_msg"] =
            static_cast<double>(bytes) / static_cast<double>(state.iterations() * subscribers * kMessages);
    }
}

LogMsg stdout_line(std::size_t i) {
    std::string text = "output line ";
    text += std::to_string(i);
    text += " of a build that prints a lot of text\n";
    return Stdout{std::move(text)};
}

// Output lines to readers that each build the raw-log socket's frame of every line,
// as the route does for its viewers.
void BM_FanOut(benchmark::State& state) { run_fan_out(state, false, ReadAs::RawLogFrame, stdout_line); }
BENCHMARK(BM_FanOut)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FanOutPaced(benchmark::State& state) { run_fan_out(state, true, ReadAs::RawLogFrame, stdout_line); }
BENCHMARK(BM_FanOutPaced)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The channel alone: readers that take each message and build nothing.
void BM_FanOutChannelOnly(benchmark::State& state) { run_fan_out(state, false, ReadAs::Message, stdout_line); }
BENCHMARK(BM_FanOutChannelOnly)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// Patches to subscribers that each turn every message into its WebSocket text, as the
// live views do.
void BM_FanOutJsonPatchWs(benchmark::State& state) {
    const Json op = sample_patch();
    run_fan_out(state, true, ReadAs::WsText, [&op](std::size_t) { return LogMsg(orvanta::utils::log_msg::JsonPatch{op}); });
}
BENCHMARK(BM_FanOutJsonPatchWs)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// A late subscriber reads `n` kept messages through history_plus_stream.
void BM_HistoryReplay(benchmark::State& state) {
    MsgStore store;
    const auto n = static_cast<std::size_t>(state.range(0));
    for (std::size_t i = 0; i < n; ++i) store.push(Stdout{"line " + std::to_string(i) + "\n"});
    asio::io_context ctx;
    for (auto _ : state) {
        auto stream = store.history_plus_stream();
        auto fut = asio::co_spawn(ctx, [&]() -> asio::awaitable<std::size_t> {
            std::size_t got = 0;
            while (got < n) {
                auto item = co_await stream.next();
                if (!item) break;
                ++got;
            }
            co_return got;
        }, asio::use_future);
        ctx.restart();
        ctx.run();
        benchmark::DoNotOptimize(fut.get());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HistoryReplay)->Arg(1000)->Arg(100000);

}  // namespace
