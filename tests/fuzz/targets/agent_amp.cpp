// Amp's output, on standard output and standard error: its normaliser (Claude's stream
// format in Amp's mode), the bash results it reads and the thread id of a fork.

#include "agent_streams.hpp"
#include "executors/agents/amp.hpp"
#include "executors/agents/claude/tool_data.hpp"

using namespace orvanta;
namespace ex = executors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string_view in = fuzz::input(data, size);
    (void)ex::amp_thread_id_from_fork_output(in);
    fuzz::each_line(in, [](std::string_view line) { (void)ex::claude::read_amp_bash_result(std::string(line)); });
    fuzz::normalise_streams(in, [](const auto& e, auto store) { ex::amp_normalize_logs(e, store, "/work/repo"); });
    return 0;
}
