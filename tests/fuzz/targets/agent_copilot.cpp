// Copilot's output, plain text with terminal escapes and its session line, on standard
// output and standard error, through its normaliser.

#include "agent_streams.hpp"
#include "executors/agents/copilot.hpp"

using namespace orvanta;
namespace ex = executors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string_view in = fuzz::input(data, size);
    fuzz::each_line(in, [](std::string_view line) { (void)ex::copilot_session_id_from_log_name(line); });
    fuzz::normalise_streams(in, [](const auto& e, auto store) { ex::normalize_copilot_logs(e, store); });
    return 0;
}
