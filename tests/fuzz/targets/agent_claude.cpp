// Claude Code's output, on standard output and standard error, through its line
// readers and its whole normaliser.

#include "agent_streams.hpp"
#include "executors/agents/claude/claude_json.hpp"
#include "executors/agents/claude/executor.hpp"
#include "executors/agents/claude/types.hpp"

using namespace orvanta;
namespace claude = executors::claude;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string_view in = fuzz::input(data, size);
    fuzz::each_line(in, [](std::string_view line) {
        fuzz::expected_errors([&] { (void)claude::read_claude_json(line); });
        fuzz::expected_errors([&] { (void)claude::read_cli_message(line); });
    });
    fuzz::normalise_streams(in, [](const auto& ex, auto store) { claude::normalize_logs(ex, store, "/work/repo"); });
    return 0;
}
