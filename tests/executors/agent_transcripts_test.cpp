// Recorded output of the agents that write one record (or one text) a line, through
// each agent's whole normaliser as a running process fills its store: standard output
// and standard error in, the store's patches and session ids out, compared with the
// golden file beside the recording. Set ORVANTA_UPDATE_GOLDEN=1 to rewrite the golden
// files after a reviewed change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "executors/agents/copilot.hpp"
#include "executors/agents/cursor/normalizer.hpp"
#include "executors/agents/kivcli/normalizer.hpp"
#include "executors/agents/opencode/normalizer.hpp"
#include "support/temp_env.hpp"
#include "utils/json/writer.hpp"
#include "utils/log_msg.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors {
namespace {

namespace fs = std::filesystem;
using utils::msg_store::MsgStore;

const fs::path kData = fs::path(ORVANTA_SOURCE_DIR) / "tests" / "executors" / "data";

using Start = std::function<void(const boost::asio::any_io_executor&, std::shared_ptr<MsgStore>)>;

struct Transcript {
    std::string agent;  // the folder under data/
    Start start;
};

std::string file_or_empty(const fs::path& p) { return fs::exists(p) ? orvanta::testing::read_file(p) : std::string(); }

// The store as a running process fills it: the first half of the lines before the
// normaliser starts, the rest while it runs; standard error after standard output.
std::string transcript_of(const Transcript& t) {
    const fs::path dir = kData / t.agent;
    const std::string out = orvanta::testing::read_file(dir / "turn.stdout");
    const std::string err = file_or_empty(dir / "turn.stderr");
    auto store = std::make_shared<MsgStore>();
    std::istringstream out_lines(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out_lines, line);) lines.push_back(line + "\n");
    const std::size_t half = lines.size() / 2;
    for (std::size_t i = 0; i < half; ++i) store->push(utils::log_msg::LogMsg(utils::log_msg::Stdout{lines[i]}));
    boost::asio::io_context io;
    t.start(io.get_executor(), store);
    io.poll();
    for (std::size_t i = half; i < lines.size(); ++i)
        store->push(utils::log_msg::LogMsg(utils::log_msg::Stdout{lines[i]}));
    if (!err.empty()) store->push(utils::log_msg::LogMsg(utils::log_msg::Stderr{err}));
    store->push_finished();
    io.restart();
    io.run();
    std::string got;
    for (const auto& m : store->get_history()) {
        if (const auto* p = m.get_if<utils::log_msg::JsonPatch>()) got += utils::json::to_compact(p->patch) + "\n";
        else if (const auto* s = m.get_if<utils::log_msg::SessionId>()) got += R"({"session_id":")" + s->id + "\"}\n";
    }
    return got;
}

TEST(AgentTranscripts, RecordedTurnsGiveTheirPatches) {
    // A clock that never moves and no timer: growing entries are sent again by their
    // growth alone, the same in every run.
    const logs::Pacing still{[] { return logs::Pacing::Clock::time_point{}; }, false};
    const Transcript transcripts[] = {
        {"cursor", [&](const auto& ex, auto store) { cursor::normalize_logs(ex, std::move(store), "/work/repo", still); }},
        {"copilot", [&](const auto& ex, auto store) { normalize_copilot_logs(ex, std::move(store), still); }},
        {"opencode",
         [&](const auto& ex, auto store) { opencode::normalize_logs(ex, std::move(store), "/work/repo", still); }},
        {"kivcli", [&](const auto& ex, auto store) { kivcli::normalize_logs(ex, std::move(store), "/work/repo", still); }},
    };
    for (const auto& t : transcripts) {
        SCOPED_TRACE(t.agent);
        const std::string got = transcript_of(t);
        EXPECT_FALSE(got.empty());
        const fs::path golden = kData / t.agent / "turn.patches.jsonl";
        if (const char* update = std::getenv("ORVANTA_UPDATE_GOLDEN"); update && std::string(update) == "1") {
            orvanta::testing::write_file(golden, got);
            continue;
        }
        EXPECT_EQ(got, orvanta::testing::read_file(golden));
    }
}

}  // namespace
}  // namespace orvanta::executors
