// Cursor's output, on standard output and standard error, through its event reader
// and its normaliser.

#include "agent_streams.hpp"
#include "executors/agents/cursor/events.hpp"
#include "executors/agents/cursor/normalizer.hpp"

using namespace orvanta;
namespace cursor = executors::cursor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string_view in = fuzz::input(data, size);
    fuzz::each_line(in, [](std::string_view line) {
        if (auto event = cursor::parse_cursor_line(line)) (void)cursor::extract_session_id(*event);
    });
    fuzz::normalise_streams(in, [](const auto& ex, auto store) { cursor::normalize_logs(ex, store, "/work/repo"); });
    return 0;
}
