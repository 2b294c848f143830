/*
 * Turns the agent's JSON output, line by line, into patches that add, replace or remove entries of
 * a conversation log. ClaudeLogIntake splits the text into lines, deals with noise and unreadable
 * lines itself, and hands parsed records to ClaudeLogProcessor, which returns the patches for the
 * store. The processor keeps streamed blocks in streamed_ until the full message takes over their
 * entries, and tool calls in tool_calls_ so that results and approvals can update entries made
 * earlier. After the last chunk finish must run, to show held text and log the warning.
 */
#include "executors/agents/claude/normalizer.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "executors/agents/claude/tool_actions.hpp"
#include "executors/logs/json_fields.hpp"
#include "executors/logs/patch.hpp"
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
    // Removing the front entry moves the rest down by one, so the same path works for each of the
    // repeated removals on_user asks for.
    writer.op("remove", "/entries/0");
    return writer.finish();
}

void add(std::vector<LogMsg>& out, const L::EntryIndexProvider& provider, L::NormalizedEntry entry) {
    out.push_back(ConversationPatch::add_normalized_entry_msg(provider.next_index(), std::move(entry)));
}

// The action comes first because the content text is derived from it. `content_out` receives a
// copy before the content moves into the entry; on_assistant keeps it to rebuild the entry when
// the result arrives.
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

// Tools whose result on_user attaches as a generic tool action. A tool that is neither Bash nor
// listed here keeps its entry unchanged when its result arrives.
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

// Text becomes an entry only for the assistant role, while thinking and tool use do so for any
// role. Other items, tool results among them, give nullopt; on_user matches results with the
// recorded call.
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
    // Steps back over UTF-8 continuation bytes so that no character is split. With a limit of 300
    // and a three-byte character at bytes 299 to 301, byte 300 is a continuation byte, so the cut
    // moves to 299 and the character is left out whole.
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
        // Taking the streamed state out of the map ends streaming for this message: later deltas
        // for it find nothing in on_stream_event and are ignored.
        if (auto it = streamed_.find(*m.id); it != streamed_.end()) {
            streamed = std::move(it->second);
            streamed_.erase(it);
        }
    }
    // Position p in the full message is matched with the stream's block index. A block that has
    // not been shown has no entry index, so its item is added as a new entry.
    auto streamed_index = [&](std::size_t p) -> std::optional<std::uint64_t> {
        if (!streamed) return std::nullopt;
        auto it = streamed->blocks.find(p);
        return it == streamed->blocks.end() ? std::nullopt : it->second.index;
    };
    for (std::size_t p = 0; p < m.content.size(); ++p) {
        auto& item = m.content[p];
        if (auto* tool = std::get_if<ToolUseItem>(&item)) {
            std::string content;
            L::NormalizedEntry entry = tool_use_entry(tool->tool, worktree, tool_use_metadata(*tool), &content);
            std::uint64_t index;
            if (auto existing = streamed_index(p)) {
                index = *existing;
                out.push_back(ConversationPatch::replace_msg(index, entry));
            } else {
                index = provider.next_index();
                out.push_back(ConversationPatch::add_normalized_entry_msg(index, entry));
            }
            // Braces evaluate left to right, so the name is read before the tool is moved away.
            // The record keeps the entry and its index, which on_user and on_approval_response
            // need to replace it; a repeated id overwrites the earlier record.
            tool_calls_.insert_or_assign(tool->id, ToolCallRecord{std::string(tool->tool.get_name()), std::move(content),
                                                                  std::move(tool->tool), index, std::move(entry)});
            continue;
        }
        if (std::holds_alternative<ToolResultItem>(item)) continue;
        auto entry = content_item_to_entry(item, m.role, worktree);
        if (!entry) continue;
        if (auto existing = streamed_index(p)) {
            // A block whose stream already showed this very entry costs nothing again.
            const StreamedBlock& block = streamed->blocks.at(p);
            if (!block.pace.unsent() && *entry == streamed_entry(block)) continue;
            out.push_back(ConversationPatch::replace_msg(*existing, std::move(*entry)));
        } else {
            add(out, provider, std::move(*entry));
        }
    }
}

void ClaudeLogProcessor::on_user(ClaudeMessage& m, const L::EntryIndexProvider& provider, std::vector<LogMsg>& out) {
    if (mode_ == ClaudeLogMode::Amp) {
        bool has_text = false;
        for (const auto& item : m.content) has_text = has_text || std::holds_alternative<TextItem>(item);
        if (has_text) {
            // With 3 entries this emits three removals of entry 0 and then resets the numbering.
            // The recorded tool calls go too, because their indices would refer to entries that
            // have been removed. With no entries there is nothing to undo, and the recorded calls
            // are left alone.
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
        ToolCallRecord& call = it->second;
        const L::ToolStatus status = result->is_error.value_or(false) ? L::ToolStatus::failed() : L::ToolStatus::success();
        if (call.tool.get_if<tools::Bash>()) {
            L::CommandRunAction action{call.content, bash_result(*result)};
            // The entry is rebuilt around the recorded command text and saved back in the record,
            // so that a later approval answer changes the status of this newer entry and not of
            // the one first made.
            call.entry = L::make_entry(L::ToolUse{call.tool_name, std::move(action), status}, call.content);
            out.push_back(ConversationPatch::replace_msg(call.index, call.entry));
        } else if (is_generic_tool(call.tool)) {
            const std::string label = mcp_label(call.tool_name);
            Json input = call.tool.input();
            std::optional<Json> args;
            if (!input.is_null()) args = std::move(input);
            L::ToolAction action{label, std::move(args), generic_tool_result(result->content)};
            call.entry = L::make_entry(L::ToolUse{label, std::move(action), status}, call.content);
            out.push_back(ConversationPatch::replace_msg(call.index, call.entry));
        }
    }
}

void ClaudeLogProcessor::on_approval_response(const lines::ApprovalResponse& answer, const L::EntryIndexProvider& provider,
                                              std::vector<LogMsg>& out) {
    using K = utils::approvals::ApprovalStatus::Kind;
    const auto& status = answer.approval_status;
    if (status.kind() != K::Denied && status.kind() != K::TimedOut) return;
    // The call's entry shows the answer, as the approval service showed it live.
    if (const auto it = tool_calls_.find(answer.call_id); it != tool_calls_.end()) {
        // Either step may yield nothing, and then the call's entry stays as it was. The feedback
        // or timeout entry below is added regardless, even when the call is not recorded.
        if (auto tool_status = L::ToolStatus::from_approval_status(status)) {
            if (auto updated = it->second.entry.with_tool_status(std::move(*tool_status))) {
                it->second.entry = std::move(*updated);
                out.push_back(ConversationPatch::replace_msg(it->second.index, it->second.entry));
            }
        }
    }
    if (status.kind() == K::Denied) {
        std::string content = "User denied this tool use request";
        if (status.reason()) {
            const std::string_view reason = utils::text::trim(*status.reason());
            if (!reason.empty()) content = std::string(reason);
        }
        add(out, provider, L::make_entry(L::UserFeedback{answer.tool_name}, std::move(content)));
    } else {
        add(out, provider, L::make_entry(L::ErrorMessage{}, fmt::format("Approval timed out for tool {}", answer.tool_name)));
    }
}

// Adds a delta to its block and decides when it is shown. The first delta adds the entry at once;
// later ones only note the block in unshown_, and show_held sends the grown text. For the deltas
// "Hel" and "lo", the first adds an entry with "Hel", and the second brings the text to 5 bytes,
// which a replace patch sends later. current_message_ must be set, as on_stream_event makes sure
// before calling.
void ClaudeLogProcessor::apply_delta(StreamedMessage& msg, std::uint64_t index, const ClaudeContentBlockDelta& delta,
                                     const L::EntryIndexProvider& provider, std::vector<LogMsg>& out) {
    auto it = msg.blocks.find(index);
    if (it == msg.blocks.end()) {
        if (std::holds_alternative<UnknownDelta>(delta)) return;
        it = msg.blocks.emplace(index, StreamedBlock{std::holds_alternative<ThinkingDelta>(delta), {}, std::nullopt, {}})
                 .first;
    }
    StreamedBlock& block = it->second;
    if (const auto* t = std::get_if<TextDelta>(&delta); t && !block.thinking) {
        block.text += t->text;
    } else if (const auto* k = std::get_if<ThinkingDelta>(&delta); k && block.thinking) {
        block.text += k->thinking;
    } else {
        log()->warn("Mismatched content types: delta {}, kind {}", delta_kind(delta), block.thinking ? "thinking" : "text");
    }
    if (!block.thinking && msg.role != "assistant") return;
    if (block.index) {
        // One block is one entry: a delta only grows it, and it is sent again at its pace.
        block.pace.grew(block.text.size());
        std::pair<std::string, std::uint64_t> key{*current_message_, index};
        if (std::find(unshown_.begin(), unshown_.end(), key) == unshown_.end()) unshown_.push_back(std::move(key));
        return;
    }
    block.index = provider.next_index();
    block.pace.sent(block.text.size(), pacing_.now());
    out.push_back(ConversationPatch::add_normalized_entry_msg(*block.index, streamed_entry(block)));
}

L::NormalizedEntry ClaudeLogProcessor::streamed_entry(const StreamedBlock& block) {
    // The entry of the block as content_item_to_entry makes it, without building the item.
    const char* key = block.thinking ? "thinking" : "text";
    // The fields have to match those of content_item_to_json: on_assistant compares the two
    // entries and skips its patch only when they are equal.
    Json meta = L::fields::object(2);
    meta["type"] = key;
    meta[key] = block.text;
    return block.thinking ? L::make_entry(L::Thinking{}, block.text, std::move(meta))
                          : L::make_entry(L::AssistantMessage{}, block.text, std::move(meta));
}

// Sends a replace patch with the whole text of each noted block that is due, or of each unsent one
// when `all` is true. Returning true from the predicate drops the key, either after sending or
// because nothing is left to send. A block not yet due keeps its key for a later call.
std::vector<LogMsg> ClaudeLogProcessor::show_held(bool all) {
    std::vector<LogMsg> out;
    const auto now = pacing_.now();
    std::erase_if(unshown_, [&](const std::pair<std::string, std::uint64_t>& key) {
        const auto msg = streamed_.find(key.first);
        if (msg == streamed_.end()) return true;
        const auto block = msg->second.blocks.find(key.second);
        if (block == msg->second.blocks.end() || !block->second.index) return true;
        StreamedBlock& b = block->second;
        if (!b.pace.unsent()) return true;
        if (!all && !b.pace.due(now)) return false;
        b.pace.sent(b.text.size(), now);
        out.push_back(ConversationPatch::replace_msg(*b.index, streamed_entry(b)));
        return true;
    });
    return out;
}

// Gives the earliest time a held block falls due, or nothing when no block waits; process_logs
// sets its timer by it. Keys whose message or block has gone are passed over here and removed by
// the next show_held.
std::optional<L::Pacing::Clock::time_point> ClaudeLogProcessor::held_due() const {
    std::optional<L::Pacing::Clock::time_point> at;
    for (const auto& [id, index] : unshown_) {
        const auto msg = streamed_.find(id);
        if (msg == streamed_.end()) continue;
        const auto block = msg->second.blocks.find(index);
        if (block == msg->second.blocks.end() || !block->second.pace.unsent()) continue;
        at = L::earliest(at, block->second.pace.due_at());
    }
    return at;
}

void ClaudeLogProcessor::on_stream_event(ClaudeStreamEvent& e, const L::EntryIndexProvider& provider,
                                         std::vector<LogMsg>& out) {
    // Only an assistant message with an id can be tracked. Any other start clears
    // current_message_, so that its deltas are ignored instead of being added to the message
    // before it.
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
        // The entries stay in the log; only the link to them goes. A full message with this id has
        // to come before the stop to replace the streamed entries; after it, its items are added
        // as new ones.
        if (current_message_) streamed_.erase(*current_message_);
        current_message_.reset();
        return;
    }
    if (!current_message_) return;
    const auto msg = streamed_.find(*current_message_);
    if (msg == streamed_.end()) return;
    // A start only prepares the block and keeps its first text: no index is taken until a delta
    // comes. Other kinds, such as tool use, get no block here.
    if (auto* start = std::get_if<events::ContentBlockStart>(&e)) {
        if (auto* t = std::get_if<TextItem>(&start->content_block))
            msg->second.blocks.insert_or_assign(start->index, StreamedBlock{false, std::move(t->text), std::nullopt, {}});
        else if (auto* k = std::get_if<ThinkingItem>(&start->content_block))
            msg->second.blocks.insert_or_assign(start->index, StreamedBlock{true, std::move(k->thinking), std::nullopt, {}});
    } else if (auto* delta = std::get_if<events::ContentBlockDelta>(&e)) {
        apply_delta(msg->second, delta->index, delta->delta, provider, out);
    }
}

std::vector<LogMsg> ClaudeLogProcessor::normalize_line(ClaudeJson line, std::string_view worktree,
                                                       const L::EntryIndexProvider& provider) {
    // What streamed so far is shown before anything else the line brings.
    const auto* ev = std::get_if<lines::StreamEvent>(&line);
    // A delta skips this step so that its block's pacing can hold the text back. For other lines
    // show_held(true) also empties unshown_ before a handler erases the streamed blocks its keys
    // refer to.
    std::vector<LogMsg> out =
        ev && std::holds_alternative<events::ContentBlockDelta>(ev->event) ? std::vector<LogMsg>{} : show_held(true);
    if (auto* s = std::get_if<lines::System>(&line)) {
        on_system(*s, line, provider, out);
    } else if (auto* a = std::get_if<lines::Assistant>(&line)) {
        on_assistant(a->message, worktree, provider, out);
    } else if (auto* u = std::get_if<lines::User>(&line)) {
        on_user(u->message, provider, out);
    } else if (const auto* t = std::get_if<lines::ToolUse>(&line)) {
        // This call is not recorded in tool_calls_, so a later result or approval does not find
        // this entry.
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
        on_approval_response(*ap, provider, out);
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
                                 L::EntryIndexProvider provider, ClaudeLogMode mode, L::Pacing pacing)
    : store_(std::move(store)),
      worktree_(std::move(worktree)),
      provider_(std::move(provider)),
      processor_(mode, pacing) {}

void ClaudeLogIntake::push_system_message(std::string text) {
    auto lock = provider_.lock_pushes();
    store_->push(ConversationPatch::add_normalized_entry_msg(provider_.next_index(), system_entry(std::move(text))));
}

// `raw` may be only the beginning of the line, while `size` is its full length. Over-long lines,
// blank lines and router notices are settled before the parser runs, so a record that gets past it
// goes straight to the processor.
void ClaudeLogIntake::handle_line(std::string_view raw, std::size_t size) {
    if (size > kMaxLineBytes) {
        // Cut while it was read: only its head is here, and it is no record.
        const std::string_view head = preview_of(utils::text::trim(raw), kPreviewBytes);
        std::string preview = fmt::format("{}...[truncated, total_len={}]", head, size);
        unreadable(line_too_long_message(size), size, preview);
        if (!head.starts_with(kRecordPrefix)) push_system_message(std::move(preview));
        return;
    }
    const std::string_view line = utils::text::trim(raw);
    if (line.empty()) return;
    if (line.starts_with(kRouterStarting)) return;
    // Only the router's own notice is noise; a record that merely quotes it is not.
    if (line == kRouterStopped) return;

    // Every record is an object: once the run's warning has its first line, a line
    // that cannot begin one is shown without reading it (and throwing) again.
    if (unreadable_lines_ > 0 && line.front() != '{') {
        // The first bad line has to reach the parser, because its error text goes into the run's
        // warning. Of three plain lines, the first is parsed and sets the count to 1; the next two
        // stop here and raise it to 3.
        ++unreadable_lines_;
        push_system_message(std::string(line));
        return;
    }
    std::optional<ClaudeJson> record;
    try {
        record = read_claude_json(line);
    } catch (const std::exception& e) {
        if (unreadable_lines_ == 0) {
            const std::string_view head = preview_of(line, kPreviewBytes);
            std::string preview = head.size() == line.size()
                                      ? std::string(line)
                                      : fmt::format("{}...[truncated, total_len={}]", head, line.size());
            unreadable(e.what(), line.size(), std::move(preview));
        } else {
            ++unreadable_lines_;
        }
        if (!line.starts_with(kRecordPrefix)) push_system_message(std::string(line));
        return;
    }

    // Tried on each record until one carries an id; after that the store is not told again, even
    // if a later record has another id.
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

// Counts each unreadable line but keeps the details of the first only; finish logs them with the
// total.
void ClaudeLogIntake::unreadable(std::string_view error, std::size_t size, std::string preview) {
    if (unreadable_lines_++ > 0) return;
    first_unreadable_ = fmt::format("error={}, line_len={}, preview={}", error, size, preview);
}

// A chunk may end inside a line; lines_ keeps the unfinished part for a later call or for finish.
// Blocks whose time has come are then shown without waiting for the timer.
void ClaudeLogIntake::on_stdout(std::string_view text) {
    for (const auto& line : lines_.take(text)) handle_line(line.text, line.size);
    show_held(false);
}

void ClaudeLogIntake::show_held(bool all) {
    // The lock covers both picking the patches and pushing them, so an older text of a block
    // cannot land after a newer one.
    auto lock = provider_.lock_pushes();
    for (auto& patch : processor_.show_held(all)) store_->push(std::move(patch));
}

std::optional<L::Pacing::Clock::time_point> ClaudeLogIntake::held_due() const { return processor_.held_due(); }

void ClaudeLogIntake::finish() {
    if (auto rest = lines_.rest()) {
        // What is left had no line end. An over-long rest goes through handle_line to be counted;
        // a shorter one is shown as plain text without being parsed and does not count as
        // unreadable.
        if (rest->over_long()) {
            handle_line(rest->text, rest->size);
        } else {
            const std::string_view text = utils::text::trim(rest->text);
            if (!text.empty()) push_system_message(std::string(text));
        }
    }
    show_held(true);
    if (unreadable_lines_ > 0) {
        // One warning for the run: plain output would otherwise write the server's log
        // as long as the agent's own.
        log()->warn("ClaudeJson parse failed: {} ({} line(s) of the run were no record)", first_unreadable_,
                    unreadable_lines_);
    }
}

// Returns without waiting for the work, which runs in a coroutine on `ex`; that is why the
// arguments are moved into the lambda. An error item ends the loop like the end of the stream, and
// finish still runs.
void ClaudeLogProcessor::process_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                                      utils::msg_store::TextStream stdout_chunks, std::string worktree,
                                      L::EntryIndexProvider provider, ClaudeLogMode mode, L::Pacing pacing) {
    asio::co_spawn(
        ex,
        [ex, store = std::move(store), stream = std::move(stdout_chunks), worktree = std::move(worktree),
         provider = std::move(provider), mode, pacing = std::move(pacing)]() mutable -> asio::awaitable<void> {
            ClaudeLogIntake intake(store, std::move(worktree), provider, mode, pacing);
            // Declared after the intake, so it is destroyed before the object its callback refers
            // to. The callback returns the next due time, or nothing when no text is held.
            L::PaceTimer timer(ex, provider, pacing, [&] {
                intake.show_held(false);
                return intake.held_due();
            });
            // The lock is local to the loop body, so it is released before the wait for the next
            // chunk and the timer's callback can show held text meanwhile.
            while (auto item = co_await stream.next()) {
                if (!item->ok()) break;
                // The timer shows held-back text under the same lock, never mid-chunk.
                auto lock = provider.lock_pushes();
                intake.on_stdout(item->value());
                timer.wake_at(intake.held_due());
            }
            auto lock = provider.lock_pushes();
            intake.finish();
        },
        [](std::exception_ptr e) {
            // Nothing waits for the coroutine, so an exception that ends it is reported here; a
            // null pointer means it ended normally.
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log()->error("Claude log intake failed: {}", ex.what());
            }
        });
}

}  // namespace orvanta::executors::claude
