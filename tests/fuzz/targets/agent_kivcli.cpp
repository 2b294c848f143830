// kivcli's output, on standard output and standard error, through its message reader
// and its normaliser.

#include "agent_streams.hpp"
#include "executors/agents/kivcli/messages.hpp"
#include "executors/agents/kivcli/normalizer.hpp"

using namespace orvanta;
namespace kivcli = executors::kivcli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string_view in = fuzz::input(data, size);
    fuzz::each_line(in, [](std::string_view line) {
        (void)kivcli::parse_kivcli_message(line);
        (void)kivcli::parse_system_init(line);
    });
    fuzz::normalise_streams(in, [](const auto& ex, auto store) { kivcli::normalize_logs(ex, store, "/work/repo"); });
    return 0;
}
