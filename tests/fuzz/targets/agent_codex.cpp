// Codex's output, on standard output and standard error: its JSON-RPC reader, the
// records it keeps, the session id in a rollout file's name, and its normaliser.

#include "agent_streams.hpp"
#include "executors/agents/codex/jsonrpc.hpp"
#include "executors/agents/codex/normalize_logs.hpp"
#include "executors/agents/codex/records.hpp"
#include "executors/agents/codex/session.hpp"

using namespace orvanta;
namespace codex = executors::codex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string_view in = fuzz::input(data, size);
    fuzz::each_line(in, [](std::string_view line) {
        (void)codex::decode_message(line);
        (void)codex::ApprovalRecord::decode(line);
        (void)codex::ErrorRecord::decode(line);
        if (line.find('\0') == std::string_view::npos && line.find('/') == std::string_view::npos)
            fuzz::expected_errors([&] { (void)codex::SessionHandler::extract_session_id_from_rollout_path(line); });
    });
    fuzz::normalise_streams(in, [](const auto& ex, auto store) { codex::normalize_logs(ex, store, "/work/repo"); });
    return 0;
}
