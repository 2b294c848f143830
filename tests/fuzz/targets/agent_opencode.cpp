// OpenCode's output: share events (the "[oc-share] " lines of standard output) and log
// lines on standard error, through the envelope reader and the normaliser.

#include "agent_streams.hpp"
#include "executors/agents/opencode/normalizer.hpp"
#include "executors/agents/opencode/records.hpp"

using namespace orvanta;
namespace opencode = executors::opencode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string_view in = fuzz::input(data, size);
    fuzz::each_line(in, [](std::string_view line) {
        fuzz::expected_errors([&] { (void)opencode::read_envelope(line); });
        if (opencode::is_log_or_alert_line(line)) (void)opencode::error_line_entry(line);
    });
    fuzz::normalise_streams(in, [](const auto& ex, auto store) { opencode::normalize_logs(ex, store, "/work/repo"); });
    return 0;
}
