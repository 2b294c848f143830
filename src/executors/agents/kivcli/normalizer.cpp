/*
 * Maps each line the agent prints to patches that add conversation entries or replace them. A line
 * is read first for its session id and then as a typed message, whose blocks either grow a text or
 * thinking buffer or update a tool record. A new kind of block closes the buffer of the other
 * kind, so at most one of the two is open and entries keep the order of the stream. Tool records
 * stay in a map by call id, which lets a later result replace the entry its call made.
 * normalize_logs pairs the processor with the entry counter and hands both to the shared line
 * loop.
 */
#include "executors/agents/kivcli/normalizer.hpp"

#include "executors/agents/record_lines.hpp"
#include "executors/logs/patch.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

// The address where a user signs up for a cloud account; a setting of the
// build, like the cloud's other addresses.
#ifndef ORVANTA_CLOUD_SIGNUP_URL
#define ORVANTA_CLOUD_SIGNUP_URL ""
#endif

namespace orvanta::executors::kivcli {

namespace asio = boost::asio;
namespace L = logs;

namespace {

auto log() { return utils::logger("executors::kivcli::normalizer"); }

}  // namespace

// Supplies the build's address, so that the overload below depends on nothing but its arguments.
std::string error_result_text(const AgentError& error) { return error_result_text(error, ORVANTA_CLOUD_SIGNUP_URL); }

// The first matching type decides the text. An error without a type gets the plain "Error: " form,
// and a type that no branch names falls through to the last line.
std::string error_result_text(const AgentError& error, std::string_view signup_url) {
    const std::string& m = error.message;
    if (!error.error_type) return "Error: " + m;
    const std::string& t = *error.error_type;
    if (t == "timeout")
        return "Timeout Error: " + m +
               "\n\nThe request took too long to complete. Try breaking down the task into smaller steps.";
    if (t == "rate_limit" || t == "limit_reached" || t == "error_limit_reached" ||
        t == "error_expensive_model_limit_reached")
        return "Rate Limit Error: " + m + "\n\nPlease try again later or check your usage limits.";
    if (t == "unauthorized" || t == "error_unauthorized" || t == "authentication_failed") {
        std::string text = "Authentication Error: " + m +
                           "\n\nPlease:\n1. Sign in to Palvirex through Settings in the application, or\n"
                           "2. Ensure your Palvirex access token is valid and not expired";
        // A build without the page names none rather than "Sign up at  to ...".
        if (!signup_url.empty()) text += "\n\nSign up at " + std::string(signup_url) + " to get an access token.";
        return text;
    }
    if (t == "invalid_request")
        return "Invalid Request: " + m +
               "\n\nThis may indicate a bug in the KivCLI integration. Please report this issue.";
    if (t == "error_during_execution") return "Error during execution: " + m;
    // This text and the two after it are fixed: the message the agent sent is not part of them.
    if (t == "error_max_turns")
        return "Agent paused: Agent paused due to reaching step limit. You can continue the conversation if needed.";
    if (t == "error_invalid_api_key") return "Invalid API Key: Please check your API key configuration.";
    if (t == "error_context_max_limit")
        return "Context limit reached: The conversation has exceeded the maximum context window size.";
    // The type is shown so that an unfamiliar error can still be told apart: type "foo" with
    // message "bar" gives "Error (foo): bar".
    return "Error (" + t + "): " + m;
}

// The whole entry is rebuilt from the record, so callers update the record before they call this.
// With `is_new` false the entry must already have been added at the record's index.
Json KivCliLogProcessor::tool_patch(const ToolRecord& r, bool is_new) const {
    L::NormalizedEntry entry = L::make_entry(
        L::ToolUse{r.name, tool_action_type(r.name, r.input, r.result, worktree_), r.status}, tool_use_content(r.name, r.input));
    if (is_new) return L::ConversationPatch::add_normalized_entry(r.index, std::move(entry));
    return L::ConversationPatch::replace(r.index, std::move(entry));
}

namespace {

L::NormalizedEntry buffer_entry(bool thinking, const std::string& text) {
    if (thinking) return L::make_entry(L::Thinking{}, text);
    return L::make_entry(L::AssistantMessage{}, text);
}

}  // namespace

// The patch carries the full text so far rather than the latest piece, because it replaces the
// entry.
void KivCliLogProcessor::show(std::optional<Buffer>& buffer, bool thinking, bool all, std::vector<Json>& out) {
    if (buffer && buffer->take_due(pacing_.now(), all))
        out.push_back(L::ConversationPatch::replace(buffer->index(), buffer_entry(thinking, buffer->text())));
}

// The held-back text has to go out before the reset, which would drop it. After the reset the next
// piece of this kind takes a new index and so starts a new entry.
void KivCliLogProcessor::close(std::optional<Buffer>& buffer, bool thinking, std::vector<Json>& out) {
    show(buffer, thinking, true, out);
    buffer.reset();
}

std::vector<Json> KivCliLogProcessor::show_held(bool all) {
    std::vector<Json> out;
    show(text_, false, all, out);
    show(thinking_, true, all, out);
    return out;
}

// An empty buffer contributes nothing, so with both empty the caller gets no time and has nothing
// to wait for.
std::optional<L::Pacing::Clock::time_point> KivCliLogProcessor::held_due() const {
    std::optional<L::Pacing::Clock::time_point> at;
    for (const auto* buffer : {&text_, &thinking_})
        if (*buffer) at = L::earliest(at, (*buffer)->due_at());
    return at;
}

KivCliLogProcessor::Output KivCliLogProcessor::process_line(std::string_view line, const L::EntryIndexProvider& provider) {
    Output out;
    // The id is looked up apart from the message, so a line that the full parse refuses can still
    // deliver it. Only a change is reported: lines with the ids "a", "a", "b" fill the output for
    // the first and the third.
    if (auto id = parse_system_init(line); id && id != session_id_) {
        log()->info("KivCLI session ID captured: {}", *id);
        // Copied here because the next line moves the string away.
        session_id_ = *id;
        out.session_id = std::move(*id);
    }
    auto message = parse_kivcli_message(line);
    if (!message) {
        const std::string_view trimmed = utils::text::trim(line);
        if (trimmed.empty()) return out;
        // A plain search for the compact spelling, which affects nothing but the log level: a line
        // written with a space after the colon goes to the debug log instead.
        const bool looks_like_init = line.find(R"("type":"system")") != std::string_view::npos &&
                                     line.find(R"("subtype":"init")") != std::string_view::npos;
        if (looks_like_init)
            log()->warn("Failed to parse system init message (session ID may not be captured!): {}", cut_for_log(line, 300));
        else
            log()->debug("Non-JSON output from KivCLI (likely system message): {}", cut_for_log(line, 200));
        return out;
    }
    log()->debug("Parsed KivCLI message: {}", debug_form(*message));

    // The first piece is shown at once in a new entry; later ones reach the output through
    // show_held or close. The pieces "Hel" and "lo" give an add with "Hel" and, once due, a
    // replace with "Hello".
    auto stream_into = [&](std::optional<Buffer>& buffer, std::string_view piece, bool thinking) {
        if (buffer) {
            // One message is one entry: a piece only grows it, and it is sent again at its pace.
            buffer->append(piece);
            return;
        }
        buffer.emplace(provider.next_index(), std::string(piece), pacing_.now());
        out.patches.push_back(L::ConversationPatch::add_normalized_entry(buffer->index(), buffer_entry(thinking, buffer->text())));
    };

    if (auto* a = std::get_if<AssistantMessage>(&*message)) {
        for (const auto& block : a->content) {
            if (const auto* t = std::get_if<TextBlock>(&block)) {
                // Closing the other buffer first keeps the order of the stream: text, thinking and
                // text again become three entries, not two.
                close(thinking_, true, out.patches);
                stream_into(text_, t->text, false);
            } else if (const auto* th = std::get_if<ThinkingBlock>(&block)) {
                close(text_, false, out.patches);
                stream_into(thinking_, th->thinking, true);
            } else if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
                // Both buffers end before the call takes its index, so text that follows the call
                // opens a new entry after it.
                close(text_, false, out.patches);
                close(thinking_, true, out.patches);
                // An id seen before keeps its index, status and result; just the name and input
                // are overwritten, and the patch is a replace.
                auto [it, is_new] = tools_.try_emplace(use->id);
                ToolRecord& r = it->second;
                if (is_new) r.index = provider.next_index();
                r.name = use->name;
                r.input = use->input;
                out.patches.push_back(tool_patch(r, is_new));
            }
        }
    } else if (auto* u = std::get_if<UserMessage>(&*message)) {
        for (const auto& block : u->content) {
            auto it = tools_.find(block.tool_use_id);
            // Without a recorded call there is no entry to replace, so the result is dropped.
            if (it == tools_.end()) continue;
            ToolRecord& r = it->second;
            // The input stored with the call is still in the record, so the new entry is built
            // from input and result together.
            r.result = Json(block.content);
            r.status = block.is_error ? L::ToolStatus::failed() : L::ToolStatus::success();
            out.patches.push_back(tool_patch(r, false));
        }
    } else if (auto* s = std::get_if<SystemMessage>(&*message)) {
        // An init message adds no entry; its session id was already taken at the top.
        if (!std::holds_alternative<SystemInit>(*s)) log()->debug("System message: {}", debug_form(*message));
    } else if (auto* r = std::get_if<ResultMessage>(&*message)) {
        if (const auto* e = std::get_if<ResultError>(r)) {
            // Held text is shown before the error takes its index. A successful result adds no
            // patch and leaves the buffers as they are, for show_held to finish.
            close(text_, false, out.patches);
            close(thinking_, true, out.patches);
            const std::uint64_t index = provider.next_index();
            out.patches.push_back(
                L::ConversationPatch::add_normalized_entry(index, L::make_entry(L::ErrorMessage{}, error_result_text(e->error))));
        } else {
            log()->debug("Task completed successfully");
        }
    } else {
        log()->warn("Unknown KivCLI message type, ignoring: {}", cut_for_log(line, 100));
    }
    return out;
}

void normalize_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, L::Pacing pacing) {
    std::string root = utils::text::from_utf8_lossy(worktree.native());
    // The factory below refers to `root` and moves it out, so it must run once and before this
    // function returns.
    normalize_record_lines(ex, std::move(store), log(), "KivCLI", std::move(pacing),
                           [&root](const L::EntryIndexProvider& provider, const L::Pacing& pacing) {
                               // Binds the processor to its entry counter, so the line loop can
                               // pass a line alone.
                               struct Reader {
                                   KivCliLogProcessor processor;
                                   L::EntryIndexProvider provider;
                                   KivCliLogProcessor::Output process_line(std::string_view line) {
                                       return processor.process_line(line, provider);
                                   }
                                   std::vector<Json> show_held(bool all) { return processor.show_held(all); }
                                   auto held_due() const { return processor.held_due(); }
                               };
                               return Reader{KivCliLogProcessor(std::move(root), pacing), provider};
                           });
}

}  // namespace orvanta::executors::kivcli
