// Claude's stream-JSON output: lines read as stream records and as control messages,
// and the whole input through the intake and normaliser (Claude Code's mode or Amp's,
// by the first byte), handed over in two pieces cut where the second byte says.

#include <memory>

#include "executors/agents/claude/claude_json.hpp"
#include "executors/json_line.hpp"
#include "executors/agents/claude/normalizer.hpp"
#include "executors/agents/claude/types.hpp"
#include "executors/logs/entry_index.hpp"
#include "fuzz_support.hpp"
#include "utils/msg_store.hpp"

using namespace orvanta;
namespace claude = executors::claude;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    std::string_view in = fuzz::input(data, size);
    const auto mode = fuzz::pick(in, 2) == 0 ? claude::ClaudeLogMode::ClaudeCode : claude::ClaudeLogMode::Amp;
    std::size_t cut = in.empty() ? 0 : static_cast<unsigned char>(in.front());
    cut = in.empty() ? 0 : cut * in.size() / 256;

    std::string_view rest = in;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        fuzz::expected_errors([&] { (void)claude::read_claude_json(line); });
        fuzz::expected_errors([&] { (void)claude::read_cli_message(line); });
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }

    auto store = std::make_shared<utils::msg_store::MsgStore>();
    claude::ClaudeLogIntake intake(store, "/work/repo", executors::logs::EntryIndexProvider{}, mode);
    intake.on_stdout(in.substr(0, cut));
    intake.on_stdout(in.substr(cut));
    intake.finish();
    return 0;
}
