// The other agents' output, line by line through the reader and normaliser each agent
// has; the first byte picks the agent. A normaliser meets every line an agent writes,
// so nothing it is given may throw out of it: one bad line would end the conversation.

#include <memory>

#include "executors/agents/acp/events.hpp"
#include "executors/agents/acp/normalizer.hpp"
#include "executors/agents/amp.hpp"
#include "executors/agents/codex/jsonrpc.hpp"
#include "executors/agents/codex/normalize_logs.hpp"
#include "executors/agents/codex/records.hpp"
#include "executors/agents/copilot.hpp"
#include "executors/agents/cursor/normalizer.hpp"
#include "executors/agents/kivcli/messages.hpp"
#include "executors/agents/kivcli/normalizer.hpp"
#include "executors/agents/opencode/normalizer.hpp"
#include "executors/agents/opencode/records.hpp"
#include "executors/logs/entry.hpp"
#include "executors/logs/plain_text_processor.hpp"
#include "executors/logs/entry_index.hpp"
#include "fuzz_support.hpp"
#include "utils/msg_store.hpp"

using namespace orvanta;
namespace ex = executors;
namespace L = executors::logs;

namespace {

constexpr std::string_view kWorktree = "/work/repo";

// Passes on views into the input, without the newline and without copying. "a\n\nb\n" gives "a",
// "" and "b": a final newline adds no empty line, and empty input gives no call.
template <class F>
void each_line(std::string_view in, F&& f) {
    while (!in.empty()) {
        const auto nl = in.find('\n');
        f(in.substr(0, nl));
        if (nl == std::string_view::npos) return;
        in.remove_prefix(nl + 1);
    }
}

// One normaliser takes all the lines, so state left by one line is met by the next. No call is
// guarded: an exception escapes to the fuzzer and counts as a failure.
void codex(std::string_view in) {
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    ex::codex::CodexLogNormalizer normalizer(store, std::string(kWorktree), L::EntryIndexProvider{});
    each_line(in, [&](std::string_view line) {
        (void)ex::codex::decode_message(line);
        (void)ex::codex::ApprovalRecord::decode(line);
        (void)ex::codex::ErrorRecord::decode(line);
        normalizer.handle_line(line);
    });
}

// Gemini's and Qwen's output.
void acp(std::string_view in) {
    // The braces matter: with parentheses this would declare a function taking a parameter named
    // kWorktree. The same goes for the other processors built from the path alone.
    ex::acp::AcpLogProcessor processor{std::string(kWorktree)};
    L::EntryIndexProvider provider;
    each_line(in, [&](std::string_view line) {
        (void)ex::acp::parse_event_line(line);
        (void)processor.process_line(line, provider);
    });
}

void cursor(std::string_view in) {
    ex::cursor::CursorLogProcessor processor(std::string(kWorktree), L::EntryIndexProvider{});
    each_line(in, [&](std::string_view line) { (void)processor.process_line(line); });
}

void opencode(std::string_view in) {
    ex::opencode::ShareEventProcessor processor{std::string(kWorktree)};
    L::EntryIndexProvider provider;
    each_line(in, [&](std::string_view line) {
        // Only this reader may throw on a bad line; the calls below are left unguarded.
        fuzz::expected_errors([&] { (void)ex::opencode::read_envelope(line); });
        // The prefix test comes first, so substr can't start past the end, and a share line is
        // never tried as a log line. A line that is just the prefix hands an empty text to the
        // processor.
        if (line.starts_with(ex::opencode::kShareLinePrefix)) {
            (void)processor.process(line.substr(ex::opencode::kShareLinePrefix.size()), provider);
        } else if (ex::opencode::is_log_or_alert_line(line)) {
            (void)ex::opencode::error_line_entry(line);
        }
    });
}

void copilot(std::string_view in) {
    L::PlainTextLogProcessor::Options opts;
    opts.entry_factory = [](std::string text) { return L::make_entry(L::AssistantMessage{}, std::move(text)); };
    opts.flush_bytes = 8192;
    opts.lines_rewriter = ex::strip_ansi_from_lines;
    L::PlainTextLogProcessor processor(std::move(opts));
    each_line(in, [&](std::string_view line) {
        // Leaves only the lambda: the session line is skipped and the next line still comes.
        if (line.starts_with(ex::kCopilotSessionPrefix)) return;
        std::string chunk(line);
        // Puts back the newline that each_line took off, so the last line gets one even if the
        // input had none.
        chunk.push_back('\n');
        (void)processor.process(std::move(chunk));
    });
}

void kivcli(std::string_view in) {
    ex::kivcli::KivCliLogProcessor processor{std::string(kWorktree)};
    L::EntryIndexProvider provider;
    each_line(in, [&](std::string_view line) {
        (void)ex::kivcli::parse_kivcli_message(line);
        (void)processor.process_line(line, provider);
    });
}

// Takes the input whole, not by lines. Amp's normaliser is run by agent_amp.cpp and, as a mode of
// Claude's, by claude_line.cpp.
void amp(std::string_view in) { (void)ex::amp_thread_id_from_fork_output(in); }

}  // namespace

// The fuzzer calls this many times in one process, so each agent's function builds its store and
// processor anew and carries none of them over to the next input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    std::string_view in = fuzz::input(data, size);
    // The count must match the cases, as there is no default. Reordering them would make saved
    // inputs run against another agent.
    switch (fuzz::pick(in, 7)) {
        case 0: codex(in); break;
        case 1: acp(in); break;
        case 2: cursor(in); break;
        case 3: opencode(in); break;
        case 4: copilot(in); break;
        case 5: kivcli(in); break;
        case 6: amp(in); break;
    }
    return 0;
}
