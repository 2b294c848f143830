// Message store: push throughput with and without live subscribers, and the cost of
// replaying a kept history to a late subscriber.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "utils/msg_store.hpp"

namespace {

namespace asio = boost::asio;
using orvanta::utils::log_msg::LogMsg;
using orvanta::utils::log_msg::Stdout;
using orvanta::utils::msg_store::MsgStore;

void BM_PushNoSubscriber(benchmark::State& state) {
    MsgStore store;
    const std::string line(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) store.push(Stdout{line});
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PushNoSubscriber)->Arg(80)->Arg(4096);

// Subscribers that never read: each push copies the message once per store, and the
// channel drops the oldest for them.
void BM_PushIdleSubscribers(benchmark::State& state) {
    MsgStore store;
    std::vector<orvanta::utils::broadcast::Receiver<LogMsg>> rx;
    for (int i = 0; i < state.range(0); ++i) rx.push_back(store.get_receiver());
    const std::string line(80, 'x');
    for (auto _ : state) store.push(Stdout{line});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushIdleSubscribers)->Arg(1)->Arg(8);

void BM_PushJsonPatch(benchmark::State& state) {
    MsgStore store;
    auto op = orvanta::utils::log_msg::Json::parse(
        R"([{"op":"add","path":"/entries/12","value":{"type":"NORMALIZED_ENTRY","content":{"entry_type":{"type":"assistant_message"},"content":"Some assistant text of moderate length."}}}])");
    for (auto _ : state) store.push_patch(op);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushJsonPatch);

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
