// Gemini's and Qwen Code's output (the agent client protocol's event lines), on
// standard output and standard error, through the event reader and the normaliser.

#include "agent_streams.hpp"
#include "executors/agents/acp/events.hpp"
#include "executors/agents/acp/normalizer.hpp"

using namespace orvanta;
namespace acp = executors::acp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string_view in = fuzz::input(data, size);
    fuzz::each_line(in, [](std::string_view line) {
        if (auto event = acp::parse_event_line(line)) (void)acp::event_line(*event);
    });
    fuzz::normalise_streams(in, [](const auto& ex, auto store) { acp::normalize_logs(ex, store, "/work/repo"); });
    return 0;
}
