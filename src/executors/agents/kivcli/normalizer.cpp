#include "executors/agents/kivcli/normalizer.hpp"

#include "executors/agents/record_lines.hpp"
#include "executors/logs/patch.hpp"
#include "executors/logs/plain_text_processor.hpp"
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

std::string error_result_text(const AgentError& error) {
    const std::string& m = error.message;
    if (!error.error_type) return "Error: " + m;
    const std::string& t = *error.error_type;
    if (t == "timeout")
        return "Timeout Error: " + m +
               "\n\nThe request took too long to complete. Try breaking down the task into smaller steps.";
    if (t == "rate_limit" || t == "limit_reached" || t == "error_limit_reached" ||
        t == "error_expensive_model_limit_reached")
        return "Rate Limit Error: " + m + "\n\nPlease try again later or check your usage limits.";
    if (t == "unauthorized" || t == "error_unauthorized" || t == "authentication_failed")
        return "Authentication Error: " + m +
               "\n\nPlease:\n1. Sign in to Palvirex through Settings in the application, or\n"
               "2. Ensure your Palvirex access token is valid and not expired\n\nSign up at " +
               std::string(ORVANTA_CLOUD_SIGNUP_URL) + " to get an access token.";
    if (t == "invalid_request")
        return "Invalid Request: " + m +
               "\n\nThis may indicate a bug in the KivCLI integration. Please report this issue.";
    if (t == "error_during_execution") return "Error during execution: " + m;
    if (t == "error_max_turns")
        return "Agent paused: Agent paused due to reaching step limit. You can continue the conversation if needed.";
    if (t == "error_invalid_api_key") return "Invalid API Key: Please check your API key configuration.";
    if (t == "error_context_max_limit")
        return "Context limit reached: The conversation has exceeded the maximum context window size.";
    return "Error (" + t + "): " + m;
}

Json KivCliLogProcessor::tool_patch(const ToolRecord& r, bool is_new) const {
    L::NormalizedEntry entry = L::make_entry(
        L::ToolUse{r.name, tool_action_type(r.name, r.input, r.result, worktree_), r.status}, tool_use_content(r.name, r.input));
    if (is_new) return L::ConversationPatch::add_normalized_entry(r.index, std::move(entry));
    return L::ConversationPatch::replace(r.index, std::move(entry));
}

KivCliLogProcessor::Output KivCliLogProcessor::process_line(std::string_view line, const L::EntryIndexProvider& provider) {
    Output out;
    if (auto id = parse_system_init(line); id && id != session_id_) {
        log()->info("KivCLI session ID captured: {}", *id);
        session_id_ = *id;
        out.session_id = std::move(*id);
    }
    auto message = parse_kivcli_message(line);
    if (!message) {
        const std::string_view trimmed = utils::text::trim(line);
        if (trimmed.empty()) return out;
        const bool looks_like_init = line.find(R"("type":"system")") != std::string_view::npos &&
                                     line.find(R"("subtype":"init")") != std::string_view::npos;
        if (looks_like_init)
            log()->warn("Failed to parse system init message (session ID may not be captured!): {}", cut_for_log(line, 300));
        else
            log()->debug("Non-JSON output from KivCLI (likely system message): {}", cut_for_log(line, 200));
        return out;
    }
    log()->debug("Parsed KivCLI message: {}", debug_form(*message));

    auto stream_into = [&](std::optional<Buffer>& buffer, std::string_view piece, L::NormalizedEntryType type) {
        // A long message goes on in a new entry, so that no entry is sent again without end.
        if (buffer && buffer->text.size() >= L::kEntryFlushBytes) buffer.reset();
        const bool fresh = !buffer;
        if (fresh) buffer = Buffer{std::string(), provider.next_index()};
        buffer->text += piece;
        L::NormalizedEntry entry = L::make_entry(std::move(type), buffer->text);
        if (fresh) out.patches.push_back(L::ConversationPatch::add_normalized_entry(buffer->index, std::move(entry)));
        else out.patches.push_back(L::ConversationPatch::replace(buffer->index, std::move(entry)));
    };

    if (auto* a = std::get_if<AssistantMessage>(&*message)) {
        for (const auto& block : a->content) {
            if (const auto* t = std::get_if<TextBlock>(&block)) {
                thinking_.reset();
                stream_into(text_, t->text, L::AssistantMessage{});
            } else if (const auto* th = std::get_if<ThinkingBlock>(&block)) {
                text_.reset();
                stream_into(thinking_, th->thinking, L::Thinking{});
            } else if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
                text_.reset();
                thinking_.reset();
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
            if (it == tools_.end()) continue;
            ToolRecord& r = it->second;
            r.result = Json(block.content);
            r.status = block.is_error ? L::ToolStatus::failed() : L::ToolStatus::success();
            out.patches.push_back(tool_patch(r, false));
        }
    } else if (auto* s = std::get_if<SystemMessage>(&*message)) {
        if (!std::holds_alternative<SystemInit>(*s)) log()->debug("System message: {}", debug_form(*message));
    } else if (auto* r = std::get_if<ResultMessage>(&*message)) {
        if (const auto* e = std::get_if<ResultError>(r)) {
            text_.reset();
            thinking_.reset();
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
                    const std::filesystem::path& worktree) {
    std::string root = utils::text::from_utf8_lossy(worktree.native());
    normalize_record_lines(ex, std::move(store), log(), "KivCLI", [&root](const L::EntryIndexProvider& provider) {
        return [processor = KivCliLogProcessor(std::move(root)), provider](std::string_view line) mutable {
            return processor.process_line(line, provider);
        };
    });
}

}  // namespace orvanta::executors::kivcli
