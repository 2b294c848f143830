#include "executors/agents/claude/normalizer.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "executors/agents/claude/tool_actions.hpp"
#include "executors/logs/json_fields.hpp"
#include "executors/logs/patch.hpp"
#include "executors/logs/plain_text_processor.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/prompt.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::claude {

namespace asio = boost::asio;
namespace L = logs;
using L::ConversationPatch;

namespace {

auto log() { return utils::logger("executors::claude::normalizer"); }

constexpr std::string_view kRouterStarting = "Service not running, starting service";
constexpr std::string_view kRouterStopped = "claude code router service has been successfully stopped";
constexpr std::string_view kRecordPrefix = R"({"type":")";
constexpr std::size_t kPreviewBytes = 300;

L::NormalizedEntry system_entry(std::string content, std::optional<Json> metadata = std::nullopt) {
    return L::make_entry(L::SystemMessage{}, std::move(content), std::move(metadata));
}

// Amp's restart of its conversation takes the entries away from the front, one by one.
LogMsg remove_first_entry() {
    utils::log_msg::PatchWriter writer;
    writer.op("remove", "/entries/0");
    return writer.finish();
}

void add(std::vector<LogMsg>& out, const L::EntryIndexProvider& provider, L::NormalizedEntry entry) {
    out.push_back(ConversationPatch::add_normalized_entry_msg(provider.next_index(), std::move(entry)));
}

L::NormalizedEntry tool_use_entry(const ClaudeToolData& tool, std::string_view worktree, std::optional<Json> metadata,
                                  std::string* content_out = nullptr) {
    L::ActionType action = action_type_for_tool(tool, worktree);
    std::string content = tool_content_text(tool, action, worktree);
    if (content_out) *content_out = content;
    return L::make_entry(L::ToolUse{std::string(tool.get_name()), std::move(action), L::ToolStatus::created()},
                         std::move(content), std::move(metadata));
}

Json tool_use_metadata(const ToolUseItem& item) {
    Json meta = tool_use_item_to_json(item);
    if (meta.is_object()) meta["tool_call_id"] = item.id;
    return meta;
}

bool is_generic_tool(const ClaudeToolData& tool) {
    return tool.get_if<tools::NotebookEdit>() || tool.get_if<tools::Oracle>() || tool.get_if<tools::Mermaid>() ||
           tool.get_if<tools::CodebaseSearchAgent>() || tool.get_if<tools::Unknown>();
}

std::string_view delta_kind(const ClaudeContentBlockDelta& d) {
    if (std::holds_alternative<TextDelta>(d)) return "text_delta";
    if (std::holds_alternative<ThinkingDelta>(d)) return "thinking_delta";
    return "unknown";
}

}  // namespace

std::optional<L::NormalizedEntry> content_item_to_entry(const ClaudeContentItem& item, std::string_view role,
                                                        std::string_view worktree) {
    if (const auto* t = std::get_if<TextItem>(&item)) {
        if (role != "assistant") return std::nullopt;
        return L::make_entry(L::AssistantMessage{}, t->text, content_item_to_json(item));
    }
    if (const auto* t = std::get_if<ThinkingItem>(&item))
        return L::make_entry(L::Thinking{}, t->thinking, content_item_to_json(item));
    if (const auto* t = std::get_if<ToolUseItem>(&item)) return tool_use_entry(t->tool, worktree, tool_use_metadata(*t));
    return std::nullopt;
}

std::string_view preview_of(std::string_view line, std::size_t limit) {
    if (line.size() <= limit) return line;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut);
}

void ClaudeLogProcessor::announce_model(const ClaudeMessage& m, const L::EntryIndexProvider& provider,
                                        std::vector<LogMsg>& out) {
    if (model_name_ || !m.model) return;
    model_name_ = *m.model;
    add(out, provider, system_entry(fmt::format("System initialized with model: {}", *m.model)));
}

void ClaudeLogProcessor::on_system(lines::System& s, const ClaudeJson& line, const L::EntryIndexProvider& provider,
                                   std::vector<LogMsg>& out) {
    if (s.api_key_source && *s.api_key_source == "ANTHROPIC_API_KEY") {
        log()->warn("ANTHROPIC_API_KEY env variable detected, your Anthropic subscription is not being used");
        add(out, provider,
            L::make_entry(L::ErrorMessage{},
                          "Claude Code + ANTHROPIC_API_KEY detected. Usage will be billed via Anthropic pay-as-you-go "
                          "instead of your Claude subscription."));
    }
    if (!s.subtype) {
        add(out, provider, system_entry("System message", claude_json_to_json(line)));
    } else if (*s.subtype != "init") {
        add(out, provider, system_entry(fmt::format("System: {}", *s.subtype), claude_json_to_json(line)));
    }
}

void ClaudeLogProcessor::on_assistant(ClaudeMessage& m, std::string_view worktree, const L::EntryIndexProvider& provider,
                                      std::vector<LogMsg>& out) {
    announce_model(m, provider, out);
    std::optional<StreamedMessage> streamed;
    if (m.id) {
        if (auto it = streamed_.find(*m.id); it != streamed_.end()) {
            streamed = std::move(it->second);
            streamed_.erase(it);
        }
    }
    auto streamed_index = [&](std::size_t p) -> std::optional<std::uint64_t> {
        if (!streamed) return std::nullopt;
        auto it = streamed->blocks.find(p);
        return it == streamed->blocks.end() ? std::nullopt : it->second.index;
    };
    // A block streamed into several entries: its last entry gets what the earlier ones
    // do not already show.
    auto without_earlier = [&](std::size_t p, ClaudeContentItem& item) {
        if (!streamed) return;
        auto it = streamed->blocks.find(p);
        if (it == streamed->blocks.end() || it->second.earlier.empty()) return;
        const std::string& earlier = it->second.earlier;
        std::string* text = nullptr;
        if (auto* t = std::get_if<TextItem>(&item)) text = &t->text;
        else if (auto* k = std::get_if<ThinkingItem>(&item)) text = &k->thinking;
        if (text && text->starts_with(earlier)) text->erase(0, earlier.size());
    };
    for (std::size_t p = 0; p < m.content.size(); ++p) {
        auto& item = m.content[p];
        if (auto* tool = std::get_if<ToolUseItem>(&item)) {
            std::string content;
            L::NormalizedEntry entry = tool_use_entry(tool->tool, worktree, tool_use_metadata(*tool), &content);
            std::uint64_t index;
            if (auto existing = streamed_index(p)) {
                index = *existing;
                out.push_back(ConversationPatch::replace_msg(index, std::move(entry)));
            } else {
                index = provider.next_index();
                out.push_back(ConversationPatch::add_normalized_entry_msg(index, std::move(entry)));
            }
            tool_calls_.insert_or_assign(tool->id, ToolCallRecord{std::string(tool->tool.get_name()), std::move(content),
                                                                  std::move(tool->tool), index});
            continue;
        }
        if (std::holds_alternative<ToolResultItem>(item)) continue;
        without_earlier(p, item);
        auto entry = content_item_to_entry(item, m.role, worktree);
        if (!entry) continue;
        if (auto existing = streamed_index(p)) out.push_back(ConversationPatch::replace_msg(*existing, std::move(*entry)));
        else add(out, provider, std::move(*entry));
    }
}

void ClaudeLogProcessor::on_user(ClaudeMessage& m, const L::EntryIndexProvider& provider, std::vector<LogMsg>& out) {
    if (mode_ == ClaudeLogMode::Amp) {
        bool has_text = false;
        for (const auto& item : m.content) has_text = has_text || std::holds_alternative<TextItem>(item);
        if (has_text) {
            const std::uint64_t n = provider.current();
            for (std::uint64_t i = 0; i < n; ++i) out.push_back(remove_first_entry());
            if (n != 0) {
                provider.reset();
                tool_calls_.clear();
            }
            for (const auto& item : m.content) {
                const auto* t = std::get_if<TextItem>(&item);
                if (!t) continue;
                add(out, provider,
                    L::make_entry(L::UserMessage{}, utils::prompt::extract_visible_prompt(t->text),
                                  content_item_to_json(item)));
            }
        }
    }
    for (const auto& item : m.content) {
        const auto* result = std::get_if<ToolResultItem>(&item);
        if (!result) continue;
        const auto it = tool_calls_.find(result->tool_use_id);
        if (it == tool_calls_.end()) continue;
        const ToolCallRecord& call = it->second;
        const L::ToolStatus status = result->is_error.value_or(false) ? L::ToolStatus::failed() : L::ToolStatus::success();
        if (call.tool.get_if<tools::Bash>()) {
            L::CommandRunAction action{call.content, bash_result(*result)};
            out.push_back(ConversationPatch::replace_msg(
                call.index, L::make_entry(L::ToolUse{call.tool_name, std::move(action), status}, call.content)));
        } else if (is_generic_tool(call.tool)) {
            const std::string label = mcp_label(call.tool_name);
            Json input = call.tool.input();
            std::optional<Json> args;
            if (!input.is_null()) args = std::move(input);
            L::ToolAction action{label, std::move(args), generic_tool_result(result->content)};
            out.push_back(ConversationPatch::replace_msg(
                call.index, L::make_entry(L::ToolUse{label, std::move(action), status}, call.content)));
        }
    }
}

void ClaudeLogProcessor::apply_delta(StreamedMessage& msg, std::uint64_t index, const ClaudeContentBlockDelta& delta,
                                     const L::EntryIndexProvider& provider, std::vector<LogMsg>& out) {
    auto it = msg.blocks.find(index);
    if (it == msg.blocks.end()) {
        if (std::holds_alternative<UnknownDelta>(delta)) return;
        it = msg.blocks.emplace(index, StreamedBlock{std::holds_alternative<ThinkingDelta>(delta), {}, std::nullopt})
                 .first;
    }
    StreamedBlock& block = it->second;
    // A long block goes on in a new entry, so that no entry is sent again without end;
    // the entry it fills is shown a last time first.
    if (block.index && block.text.size() >= L::kEntryFlushBytes && (block.thinking || msg.role == "assistant")) {
        for (auto& patch : flush_streamed()) out.push_back(std::move(patch));
        block.earlier += block.text;
        block.text.clear();
        block.index.reset();
    }
    if (const auto* t = std::get_if<TextDelta>(&delta); t && !block.thinking) {
        block.text += t->text;
    } else if (const auto* k = std::get_if<ThinkingDelta>(&delta); k && block.thinking) {
        block.text += k->thinking;
    } else {
        log()->warn("Mismatched content types: delta {}, kind {}", delta_kind(delta), block.thinking ? "thinking" : "text");
    }
    if (!block.thinking && msg.role != "assistant") return;
    if (block.index) {
        std::pair<std::string, std::uint64_t> key{*current_message_, index};
        if (std::find(unshown_.begin(), unshown_.end(), key) == unshown_.end()) unshown_.push_back(std::move(key));
        return;
    }
    block.index = provider.next_index();
    out.push_back(ConversationPatch::add_normalized_entry_msg(*block.index, streamed_entry(block)));
}

L::NormalizedEntry ClaudeLogProcessor::streamed_entry(const StreamedBlock& block) {
    // The entry of the block as content_item_to_entry makes it, without building the item.
    const char* key = block.thinking ? "thinking" : "text";
    Json meta = L::fields::object(2);
    meta["type"] = key;
    meta[key] = block.text;
    return block.thinking ? L::make_entry(L::Thinking{}, block.text, std::move(meta))
                          : L::make_entry(L::AssistantMessage{}, block.text, std::move(meta));
}

std::vector<LogMsg> ClaudeLogProcessor::flush_streamed() {
    std::vector<LogMsg> out;
    for (const auto& [id, index] : unshown_) {
        const auto msg = streamed_.find(id);
        if (msg == streamed_.end()) continue;
        const auto block = msg->second.blocks.find(index);
        if (block == msg->second.blocks.end() || !block->second.index) continue;
        out.push_back(ConversationPatch::replace_msg(*block->second.index, streamed_entry(block->second)));
    }
    unshown_.clear();
    return out;
}

void ClaudeLogProcessor::on_stream_event(ClaudeStreamEvent& e, const L::EntryIndexProvider& provider,
                                         std::vector<LogMsg>& out) {
    if (auto* start = std::get_if<events::MessageStart>(&e)) {
        const ClaudeMessage& m = start->message;
        if (m.role == "assistant") {
            announce_model(m, provider, out);
            if (m.id) {
                streamed_.insert_or_assign(*m.id, StreamedMessage{m.role, {}});
                current_message_ = *m.id;
                return;
            }
        }
        current_message_.reset();
        return;
    }
    if (std::holds_alternative<events::MessageStop>(e)) {
        if (current_message_) streamed_.erase(*current_message_);
        current_message_.reset();
        return;
    }
    if (!current_message_) return;
    const auto msg = streamed_.find(*current_message_);
    if (msg == streamed_.end()) return;
    if (auto* start = std::get_if<events::ContentBlockStart>(&e)) {
        if (auto* t = std::get_if<TextItem>(&start->content_block))
            msg->second.blocks.insert_or_assign(start->index, StreamedBlock{false, std::move(t->text), std::nullopt});
        else if (auto* k = std::get_if<ThinkingItem>(&start->content_block))
            msg->second.blocks.insert_or_assign(start->index, StreamedBlock{true, std::move(k->thinking), std::nullopt});
    } else if (auto* delta = std::get_if<events::ContentBlockDelta>(&e)) {
        apply_delta(msg->second, delta->index, delta->delta, provider, out);
    }
}

std::vector<LogMsg> ClaudeLogProcessor::normalize_line(ClaudeJson line, std::string_view worktree,
                                                       const L::EntryIndexProvider& provider) {
    // What streamed so far is shown before anything else the line brings.
    const auto* ev = std::get_if<lines::StreamEvent>(&line);
    std::vector<LogMsg> out =
        ev && std::holds_alternative<events::ContentBlockDelta>(ev->event) ? std::vector<LogMsg>{} : flush_streamed();
    if (auto* s = std::get_if<lines::System>(&line)) {
        on_system(*s, line, provider, out);
    } else if (auto* a = std::get_if<lines::Assistant>(&line)) {
        on_assistant(a->message, worktree, provider, out);
    } else if (auto* u = std::get_if<lines::User>(&line)) {
        on_user(u->message, provider, out);
    } else if (const auto* t = std::get_if<lines::ToolUse>(&line)) {
        add(out, provider, tool_use_entry(t->tool_data, worktree, claude_json_to_json(line)));
    } else if (auto* ev = std::get_if<lines::StreamEvent>(&line)) {
        on_stream_event(ev->event, provider, out);
    } else if (const auto* r = std::get_if<lines::Result>(&line)) {
        if (mode_ == ClaudeLogMode::Amp && r->is_error.value_or(false)) {
            Json value = claude_json_to_json(line);
            std::string text;
            try {
                text = utils::json::to_compact(value);
            } catch (const std::exception&) {
                text = "error";
            }
            add(out, provider, L::make_entry(L::ErrorMessage{}, std::move(text), std::move(value)));
        }
    } else if (const auto* ap = std::get_if<lines::ApprovalResponse>(&line)) {
        using K = utils::approvals::ApprovalStatus::Kind;
        const auto& status = ap->approval_status;
        if (status.kind() == K::Denied) {
            std::string content = "User denied this tool use request";
            if (status.reason()) {
                const std::string_view reason = utils::text::trim(*status.reason());
                if (!reason.empty()) content = std::string(reason);
            }
            add(out, provider, L::make_entry(L::UserFeedback{ap->tool_name}, std::move(content)));
        } else if (status.kind() == K::TimedOut) {
            add(out, provider,
                L::make_entry(L::ErrorMessage{}, fmt::format("Approval timed out for tool {}", ap->tool_name)));
        }
    } else if (const auto* unknown = std::get_if<lines::Unknown>(&line)) {
        std::string text;
        try {
            text = utils::json::to_compact(unknown->members);
        } catch (const std::exception&) {
            text = "null";
        }
        add(out, provider, system_entry(fmt::format("Unrecognized JSON message: {}", text)));
    }
    return out;
}

ClaudeLogIntake::ClaudeLogIntake(std::shared_ptr<utils::msg_store::MsgStore> store, std::string worktree,
                                 L::EntryIndexProvider provider, ClaudeLogMode mode)
    : store_(std::move(store)), worktree_(std::move(worktree)), provider_(std::move(provider)), processor_(mode) {}

void ClaudeLogIntake::push_system_message(std::string text) {
    L::add_normalized_entry(store_, provider_, system_entry(std::move(text)));
}

void ClaudeLogIntake::handle_line(std::string_view raw, std::size_t size) {
    if (size > kMaxLineBytes) {
        // Cut while it was read: only its head is here, and it is no record.
        const std::string_view head = preview_of(utils::text::trim(raw), kPreviewBytes);
        const std::string preview = fmt::format("{}...[truncated, total_len={}]", head, size);
        log()->warn("ClaudeJson parse failed: error={}, line_len={}, preview={}", line_too_long_message(size), size,
                    preview);
        if (!head.starts_with(kRecordPrefix)) push_system_message(preview);
        return;
    }
    const std::string_view line = utils::text::trim(raw);
    if (line.empty()) return;
    if (line.starts_with(kRouterStarting)) return;
    // Only the router's own notice is noise; a record that merely quotes it is not.
    if (line == kRouterStopped) return;

    std::optional<ClaudeJson> record;
    try {
        record = read_claude_json(line);
    } catch (const std::exception& e) {
        const std::string_view head = preview_of(line, kPreviewBytes);
        const std::string preview = head.size() == line.size()
                                        ? std::string(line)
                                        : fmt::format("{}...[truncated, total_len={}]", head, line.size());
        log()->warn("ClaudeJson parse failed: error={}, line_len={}, preview={}", e.what(), line.size(), preview);
        if (!line.starts_with(kRecordPrefix)) push_system_message(std::string(line));
        return;
    }

    if (!session_id_reported_) {
        if (auto sid = session_id_of(*record)) {
            store_->push_session_id(std::string(*sid));
            session_id_reported_ = true;
        }
    }
    // Indices are taken and their patches pushed under one lock, so that adds reach
    // the store in index order whichever producer took them.
    auto lock = provider_.lock_pushes();
    for (auto& patch : processor_.normalize_line(std::move(*record), worktree_, provider_))
        store_->push(std::move(patch));
}

void ClaudeLogIntake::on_stdout(std::string_view text) {
    lines_.append(text);
    while (auto line = lines_.next()) handle_line(line->text, line->size);
    show_streamed();
}

void ClaudeLogIntake::show_streamed() {
    auto lock = provider_.lock_pushes();
    for (auto& patch : processor_.flush_streamed()) store_->push(std::move(patch));
}

void ClaudeLogIntake::finish() {
    if (auto rest = lines_.rest()) {
        if (rest->over_long()) {
            handle_line(rest->text, rest->size);
        } else {
            const std::string_view text = utils::text::trim(rest->text);
            if (!text.empty()) push_system_message(std::string(text));
        }
    }
    show_streamed();
}

void ClaudeLogProcessor::process_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                                      std::string worktree, L::EntryIndexProvider provider, ClaudeLogMode mode) {
    asio::co_spawn(
        ex,
        [store = std::move(store), worktree = std::move(worktree), provider = std::move(provider),
         mode]() mutable -> asio::awaitable<void> {
            auto stream = store->stdout_chunked_stream(utils::msg_store::ReadOrder::InTurn);
            ClaudeLogIntake intake(store, std::move(worktree), std::move(provider), mode);
            while (auto item = co_await stream.next()) {
                if (!item->ok()) break;
                intake.on_stdout(item->value());
            }
            intake.finish();
        },
        [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log()->error("Claude log intake failed: {}", ex.what());
            }
        });
}

}  // namespace orvanta::executors::claude
