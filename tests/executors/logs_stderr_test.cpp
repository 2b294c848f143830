/*
 * Checks the task that turns error output in a MsgStore into entry patches in the same store. Each
 * test pushes its messages and marks the store finished, then runs the task and reads the patches
 * back from the history. Together they cover colour codes, text arriving in pieces, a shared index
 * provider and a long burst that must stay one entry.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "executors/logs/stderr_processor.hpp"
#include "executors/logs/patch.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::logs {
namespace {

using utils::msg_store::MsgStore;

// Runs the error-output task over what the store holds and waits until it has ended.
std::vector<Json> run_task(const std::shared_ptr<MsgStore>& store, const EntryIndexProvider& provider) {
    boost::asio::io_context io;
    normalize_stderr_logs(io.get_executor(), store, store->stderr_chunked_stream(), provider);
    // Returns early once no work is left, so five seconds is a ceiling for a stuck task and not a
    // fixed wait. Callers mark the store finished beforehand so that the stream can end.
    io.run_for(std::chrono::seconds(5));
    std::vector<Json> patches;
    // The history also holds the raw output messages, so the patches are picked out by type, in
    // the order they were pushed.
    for (const auto& m : store->get_history())
        if (const auto* p = m.get_if<utils::log_msg::JsonPatch>()) patches.push_back(p->patch);
    return patches;
}

TEST(NormalizeStderrLogs, ColouredWordBecomesOneErrorEntry) {
    auto store = std::make_shared<MsgStore>();
    store->push(utils::log_msg::Stdout{"ignored"});
    store->push(utils::log_msg::Stderr{"\x1b[31mboom\x1b[0m\n"});
    store->push_finished();
    const auto patches = run_task(store, EntryIndexProvider{});
    ASSERT_EQ(patches.size(), 1u);
    // Comparing the serialized text fixes the key order and the explicit nulls as well as the
    // values. The colour codes are gone, but the line's newline stays.
    EXPECT_EQ(utils::json::to_compact(patches[0]),
              R"([{"op":"add","path":"/entries/0","value":{"type":"NORMALIZED_ENTRY","content":{"timestamp":null,"entry_type":{"type":"error_message"},"content":"boom\n","metadata":null}}}])");
}

TEST(NormalizeStderrLogs, ConsecutiveTextGrowsOneEntryAndIndicesAreShared) {
    auto store = std::make_shared<MsgStore>();
    EntryIndexProvider provider;
    // Taking index 0 here means the task's first entry must be number 1, which the path below
    // checks.
    EXPECT_EQ(provider.next_index(), 0u);  // another producer's entry
    store->push(utils::log_msg::Stderr{"first "});
    store->push(utils::log_msg::Stderr{"second\n"});
    store->push_finished();
    const auto patches = run_task(store, provider);
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0][0]["op"], "add");
    EXPECT_EQ(patches[0][0]["path"], "/entries/1");
    EXPECT_EQ(patches[1][0]["op"], "replace");
    EXPECT_EQ(extract_normalized_entry_from_patch(patches[1])->second.content, "first second\n");
}

// Only a pause ends an entry: error lines written at once (a crash trace) are one entry,
// however long, whose text is every line in order.
TEST(NormalizeStderrLogs, ABurstOfErrorLinesIsOneEntry) {
    auto store = std::make_shared<MsgStore>();
    std::string burst;
    for (int i = 0; i < 300; ++i) burst += "error line " + std::to_string(i) + " of a burst that goes on and on, as crash traces do\n";
    // As a pipe hands it over: reads of up to 4096 bytes.
    for (std::size_t at = 0; at < burst.size(); at += 4096) store->push(utils::log_msg::Stderr{burst.substr(at, 4096)});
    // The 300 lines come to 19690 bytes, above the 16384 required here, and are pushed as five
    // reads that may cut a line in the middle.
    ASSERT_GT(burst.size(), 2 * 8192u);
    store->push_finished();
    const auto patches = run_task(store, EntryIndexProvider{});
    ASSERT_FALSE(patches.empty());
    std::set<std::uint64_t> indices;
    std::string last;
    for (const auto& p : patches) {
        const auto e = extract_normalized_entry_from_patch(p);
        ASSERT_TRUE(e);
        indices.insert(e->first);
        // Patches come in push order and each carries the full entry text, so the value left after
        // the loop is the entry's final state.
        last = e->second.content;
    }
    EXPECT_EQ(indices, (std::set<std::uint64_t>{0}));
    // Comparing inside EXPECT_TRUE keeps both long texts out of the failure output.
    EXPECT_TRUE(last == burst) << "the entry does not end holding the whole burst";
    EXPECT_LE(patches.size(), 8u) << "the growing entry is re-sent at its pace, not with every read";
}

}  // namespace
}  // namespace orvanta::executors::logs
