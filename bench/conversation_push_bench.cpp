// Pushing a conversation entry into a process's message store as its producers do:
// written as text by the entry helpers, and, for comparison, built as a tree first (as
// the normalisers that collect their patches before pushing them still do).

#include <benchmark/benchmark.h>

#include "executors/logs/patch.hpp"

namespace {

using namespace orvanta::executors::logs;
using orvanta::utils::msg_store::MsgStore;

NormalizedEntry sample_entry() { return make_entry(AssistantMessage{}, "Some assistant text of moderate length."); }

void BM_PushConversationEntry(benchmark::State& state) {
    MsgStore store;
    const NormalizedEntry entry = sample_entry();
    std::uint64_t index = 0;
    for (auto _ : state) store.push(ConversationPatch::add_normalized_entry_msg(index++ & 1023, entry));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushConversationEntry);

void BM_PushConversationEntryTree(benchmark::State& state) {
    MsgStore store;
    const NormalizedEntry entry = sample_entry();
    std::uint64_t index = 0;
    for (auto _ : state) store.push_patch(ConversationPatch::add_normalized_entry(index++ & 1023, entry));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushConversationEntryTree);

}  // namespace
