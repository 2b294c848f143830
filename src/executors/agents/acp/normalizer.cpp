/*
 * Turns the event lines of an agent run into patches that build a readable conversation.
 * `process_line` parses one line and either grows the open message or thought, merges a tool call
 * into the state kept under its id, or adds an entry of its own. An entry gets its index once and
 * is replaced at that index afterwards, so the order of the lines fixes the order of the
 * conversation. Grown text is held back and sent at the pace set by `pacing_`, through
 * `show_held`, or at once when its stream ends. `normalize_logs` connects the processor to a
 * message store.
 */
#include "executors/agents/acp/normalizer.hpp"

#include <re2/re2.h>

#include "executors/json_line.hpp"
#include "executors/agents/record_lines.hpp"
#include "executors/logs/entry.hpp"
#include "executors/logs/patch.hpp"
#include "utils/diff.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::acp {

namespace asio = boost::asio;
namespace L = orvanta::executors::logs;

namespace {

auto log() { return utils::logger("executors::acp::normalizer"); }

// Gives an empty string for a non-object, a missing key or a value that is not a string, so
// callers treat absent and empty alike and need no checks of their own.
std::string text_member(const Json& j, const char* key) {
    if (!j.is_object()) return {};
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The text of every "content" item whose block is text, each ended by a line feed.
std::optional<std::string> content_text(const Json& content) {
    // Stays empty when no text block is found, which callers use to tell "no text" from a text
    // that is blank.
    std::optional<std::string> out;
    if (!content.is_array()) return out;
    for (const auto& item : content) {
        if (text_member(item, "type") != "content" || !item.contains("content")) continue;
        const Json& block = item["content"];
        if (text_member(block, "type") != "text") continue;
        if (!out) out.emplace();
        *out += text_member(block, "text");
        // Adds the line feed only where one is missing: blocks "a" and "b\n" give "a\nb\n". An
        // empty block adds one only when nothing precedes it.
        if (out->empty() || out->back() != '\n') out->push_back('\n');
    }
    return out;
}

// Cuts the title at the first " (" and trims it: "ls -la (list files)" gives "ls -la". A title
// without that mark is used whole.
std::string command_of_title(const std::string& title) {
    const auto at = title.find(" (");
    if (at == std::string::npos) return std::string(utils::text::trim(title));
    return std::string(utils::text::trim(std::string_view(title).substr(0, at)));
}

// Drops a numeric suffix after the last dash: "read-file-12" gives "read-file". An id without a
// dash, or with anything but digits after the last one, as in "call-1a", gives nothing, and
// callers then fall back to other text.
std::optional<std::string> tool_name_of_id(const std::string& id) {
    const auto dash = id.rfind('-');
    if (dash == std::string::npos) return std::nullopt;
    for (std::size_t i = dash + 1; i < id.size(); ++i)
        if (id[i] < '0' || id[i] > '9') return std::nullopt;
    return id.substr(0, dash);
}

L::ToolStatus entry_status(const std::string& status) {
    if (status == "completed") return L::ToolStatus::success();
    if (status == "failed") return L::ToolStatus::failed();
    // Every other status, such as "pending" or "in_progress", shows the call as created.
    return L::ToolStatus::created();
}

// Raw output wins over the content blocks; with neither, the call has no result yet.
std::optional<L::ToolResult> generic_result(const ToolCallState& s) {
    if (s.raw_output) return L::ToolResult{L::ToolResultValueType::Json, *s.raw_output};
    if (auto text = content_text(s.content)) return L::ToolResult{L::ToolResultValueType::Markdown, Json(*text)};
    return std::nullopt;
}

// Takes the result from the raw output when its members have the expected types, and from the
// call's status otherwise.
std::optional<L::CommandRunResult> command_result(const ToolCallState& s) {
    const bool completed = s.status == "completed";
    if (s.raw_output && s.raw_output->is_object()) {
        const Json& o = *s.raw_output;
        const auto code = o.find("exit_code");
        const auto out = o.find("stdout");
        const auto err = o.find("stderr");
        // Each member may be absent or null, but one of a wrong type rules out the whole object,
        // so that no half-read result is shown.
        const bool fits = (code == o.end() || code->is_null() || code->is_number_integer()) &&
                          (out == o.end() || out->is_null() || out->is_string()) &&
                          (err == o.end() || err->is_null() || err->is_string());
        if (fits) {
            L::CommandRunResult r;
            // Stdout wins whenever it is a string, even an empty one; stderr is used only when
            // stdout is absent or null.
            if (out != o.end() && out->is_string()) r.output = out->get<std::string>();
            else if (err != o.end() && err->is_string()) r.output = err->get<std::string>();
            else r.output = std::string();
            // A reported code wins over the status: code 1 on a completed call is shown as 1.
            // Without a code, a completed call counts as a success and any other has no exit
            // status yet.
            if (code != o.end() && code->is_number_integer()) r.exit_status = L::ExitCode{code->get<std::int32_t>()};
            else if (completed) r.exit_status = L::ExitSuccess{true};
            return r;
        }
    }
    // Completed without usable raw output: a success with no output. In any other state there is
    // no result.
    if (completed) return L::CommandRunResult{L::ExitSuccess{true}, std::nullopt};
    return std::nullopt;
}

// Compiled once, on first use. A match stops at white space, a quote or a closing parenthesis, so
// an address in brackets is taken without the bracket.
const RE2& url_pattern() {
    static const RE2 re(R"re(https?://[^\s"')]+)re");
    return re;
}

}  // namespace

// Chooses the action by the call's kind from the merged state, not from a single event, so it is
// worked out anew each time the entry is sent. Kinds without a branch of their own end in the
// generic tool action at the bottom.
L::ActionType tool_action(const ToolCallState& s) {
    const std::string path = s.path.value_or("");
    if (s.kind == "read") {
        // This tool reads several files, which a single path cannot show, so it is told apart by
        // its id and keeps its title and text as a generic tool.
        if (s.id.starts_with("read_many_files")) {
            std::optional<L::ToolResult> result;
            if (auto text = content_text(s.content)) result = L::ToolResult{L::ToolResultValueType::Markdown, Json(*text)};
            return L::ToolAction{"read_many_files", Json(s.title), std::move(result)};
        }
        return L::FileReadAction{path};
    }
    if (s.kind == "edit") {
        std::vector<L::FileChange> changes;
        for (const auto& item : s.content) {
            if (text_member(item, "type") != "diff") continue;
            std::string diff_path = text_member(item, "path");
            // A diff without a path of its own belongs to the call's first location.
            if (diff_path.empty()) diff_path = path;
            const std::string new_text = text_member(item, "newText");
            const std::string old_text = text_member(item, "oldText");
            // Without old text there is nothing to compare with, so the change is shown as a write
            // of the whole new text.
            if (!old_text.empty()) {
                changes.push_back(L::FileEdit{utils::diff::create_unified_diff(diff_path, old_text, new_text), false});
            } else {
                changes.push_back(L::FileWrite{new_text});
            }
        }
        return L::FileEditAction{path, std::move(changes)};
    }
    if (s.kind == "delete") return L::FileEditAction{path, {L::FileDelete{}}};
    if (s.kind == "search") {
        // The query in the raw input is exact; the title is the fallback when there is none.
        if (s.raw_input && s.raw_input->is_object()) {
            const auto q = s.raw_input->find("query");
            if (q != s.raw_input->end() && q->is_string()) return L::SearchAction{q->get<std::string>()};
        }
        return L::SearchAction{s.title};
    }
    if (s.kind == "execute") {
        const std::string command = command_of_title(s.title);
        log()->debug("Mapping execute tool call, completed: {}, command: {}", s.status == "completed", command);
        return L::CommandRunAction{command, command_result(s)};
    }
    if (s.kind == "think") {
        Json args = Json::object();
        // The title always goes into the arguments, because the name shown may come from the id
        // instead.
        args["title"] = s.title;
        if (auto text = content_text(s.content)) args["content"] = *text;
        return L::ToolAction{tool_name_of_id(s.id).value_or(s.title), std::move(args), generic_result(s)};
    }
    if (s.kind == "fetch") {
        if (s.raw_input && s.raw_input->is_object()) {
            const auto u = s.raw_input->find("url");
            // An empty address is passed over, so that the title still gets its chance.
            if (u != s.raw_input->end() && u->is_string() && !u->get_ref<const std::string&>().empty())
                return L::WebFetchAction{u->get<std::string>()};
        }
        std::string url;
        re2::StringPiece input(s.title);
        re2::StringPiece match;
        // The single slot receives the whole match, so the pattern needs no group. It points into
        // the title and is therefore copied. With no match the address stays empty.
        if (url_pattern().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) url = std::string(match);
        return L::WebFetchAction{url};
    }
    if (s.kind == "switch_mode") return L::OtherAction{"switch_mode"};
    // Arguments come from the raw input, or else from a title that is itself JSON: a title
    // {"path":"a"} becomes an object with that member.
    std::optional<Json> arguments = s.raw_input;
    if (!arguments) {
        const std::string_view rest = utils::text::trim_start(s.title);
        if (rest.starts_with("{")) {
            try {
                arguments = executors::parse_json_line(rest).value;
            } catch (const executors::JsonSyntaxError&) {
                // A title that only starts like JSON stays a title.
            }
        }
    }
    return L::ToolAction{tool_name_of_id(s.id).value_or(s.title), std::move(arguments), generic_result(s)};
}

// The one-line text of the entry, which for some kinds differs from the title kept in the tool use
// itself.
std::string tool_display_text(const ToolCallState& s) {
    if (s.kind == "read") return s.id.starts_with("read_many_files") ? std::string("Read files") : s.title;
    if (s.kind == "execute") return command_of_title(s.title);
    if (s.kind == "think") return "Saving memory";
    if (s.kind == "other") {
        // An id "web-3" with the title "x" shows "web: x"; without a usable id the name is "tool",
        // and an empty title adds no colon.
        std::string out = tool_name_of_id(s.id).value_or("tool");
        if (!s.title.empty()) out += ": " + s.title;
        return out;
    }
    return s.title;
}

namespace {

L::NormalizedEntry stream_entry(bool thinking, const std::string& text) {
    L::NormalizedEntryType type = L::AssistantMessage{};
    if (thinking) type = L::Thinking{};
    return L::NormalizedEntry{std::nullopt, std::move(type), text, std::nullopt};
}

}  // namespace

// Only text blocks count. The first chunk adds the entry at once, so the reader sees a start
// without delay; later chunks wait in the stream for `show` to send them.
void AcpLogProcessor::stream_step(std::optional<Stream>& stream, bool thinking, const Json& block,
                                  const L::EntryIndexProvider& provider, Output& out) {
    if (text_member(block, "type") != "text") return;
    if (!stream) {
        // The index is taken once per stream, and every later replacement goes to the same place.
        stream.emplace(provider.next_index(), text_member(block, "text"), pacing_.now());
        out.patches.push_back(L::ConversationPatch::add_normalized_entry(stream->index(), stream_entry(thinking, stream->text())));
        return;
    }
    // One message is one entry: a chunk only grows it, and it is sent again at its pace.
    stream->append(text_member(block, "text"));
}

void AcpLogProcessor::show(std::optional<Stream>& stream, bool thinking, bool all, std::vector<Json>& out) {
    // Sends the whole text so far and not just the new part, as a replacement needs the full
    // entry. `all` asks for held text without waiting for its time.
    if (stream && stream->take_due(pacing_.now(), all))
        out.push_back(L::ConversationPatch::replace(stream->index(), stream_entry(thinking, stream->text())));
}

void AcpLogProcessor::end_stream(std::optional<Stream>& stream, bool thinking, Output& out) {
    // The rest has to be sent before the reset, which drops the stream and its text. The next
    // chunk then opens a new entry. Does nothing when no stream is open.
    show(stream, thinking, true, out.patches);
    stream.reset();
}

// With `all` false only text whose time has come is returned; with true the waiting text is asked
// for as well. The streams stay open, so later chunks still grow the same entries.
std::vector<Json> AcpLogProcessor::show_held(bool all) {
    std::vector<Json> out;
    show(message_, false, all, out);
    show(thought_, true, all, out);
    return out;
}

// The earlier of the two streams' times, which tells the caller when `show_held` is worth calling
// next; nothing when no stream is open.
std::optional<L::Pacing::Clock::time_point> AcpLogProcessor::held_due() const {
    std::optional<L::Pacing::Clock::time_point> at;
    for (const auto* stream : {&message_, &thought_})
        if (*stream) at = L::earliest(at, (*stream)->due_at());
    return at;
}

void AcpLogProcessor::tool_call_step(const Json& call, const L::EntryIndexProvider& provider, Output& out) {
    // Closes the open text first, so that what the agent says after the call becomes a new entry
    // below it instead of growing the one above.
    end_streams(out);
    const std::string id = text_member(call, "toolCallId");
    // A known id gives back the earlier state, so an update changes only the members it brings.
    auto [it, is_new] = tool_calls_.try_emplace(id);
    ToolCallState& s = it->second;
    s.id = id;
    // The default kind is left out of stored events, so a missing kind or "other" says nothing new
    // and must not overwrite a known one.
    if (const std::string kind = text_member(call, "kind"); !kind.empty() && kind != "other") s.kind = kind;
    if (const std::string title = text_member(call, "title"); !title.empty()) s.title = title;
    // "pending" is likewise the default and is ignored. A real status from the agent is newer than
    // the user's answer and clears it.
    if (const std::string status = text_member(call, "status"); !status.empty() && status != "pending") {
        s.status = status;
        s.answered.reset();
    }
    // Only the first location is used, shown relative to the worktree.
    if (const auto loc = call.find("locations"); loc != call.end() && loc->is_array() && !loc->empty()) {
        const std::string first = text_member((*loc)[0], "path");
        s.path = utils::path::make_path_relative(first, worktree_);
    }
    // An empty list keeps the earlier content, so an update that brings only a status does not
    // wipe a diff already shown.
    if (const auto c = call.find("content"); c != call.end() && c->is_array() && !c->empty()) s.content = *c;
    if (const auto in = call.find("rawInput"); in != call.end()) s.raw_input = *in;
    if (const auto o = call.find("rawOutput"); o != call.end()) s.raw_output = *o;
    // Only a new call takes an index; taking one for an update would leave a gap in the
    // conversation.
    if (is_new) s.index = provider.next_index();
    push_tool_entry(s, is_new, out);
}

void AcpLogProcessor::push_tool_entry(const ToolCallState& s, bool is_new, Output& out) {
    // The call's id lets the approval service find the entry of a permission request.
    Json metadata = Json::object();
    metadata["tool_call_id"] = s.id;
    // The user's answer hides the agent's status until `tool_call_step` clears it.
    L::ToolStatus status = s.answered ? *s.answered : entry_status(s.status);
    L::NormalizedEntry entry{std::nullopt, L::ToolUse{s.title, tool_action(s), std::move(status)},
                             tool_display_text(s), std::move(metadata)};
    // An index must be added once before it can be replaced, which is why the caller says whether
    // the call is new.
    if (is_new) out.patches.push_back(L::ConversationPatch::add_normalized_entry(s.index, std::move(entry)));
    else out.patches.push_back(L::ConversationPatch::replace(s.index, std::move(entry)));
}

void AcpLogProcessor::answer_step(const Json& answer, const L::EntryIndexProvider& provider, Output& out) {
    using Kind = utils::approvals::ApprovalStatus::Kind;
    std::optional<utils::approvals::ApprovalStatus> status;
    try {
        status = utils::approvals::ApprovalStatusCodec::decode(answer["status"]);
    } catch (const std::exception& e) {
        // An unreadable answer is logged and leaves the conversation as it was.
        log()->debug("Skipping an approval answer that does not read: {}", e.what());
        return;
    }
    // Other answers, such as an approval, need no entry. Returning before the streams are ended
    // lets an open message go on growing.
    if (status->kind() != Kind::Denied && status->kind() != Kind::TimedOut) return;
    end_streams(out);
    // The name in the answer is the fallback; a known call with a title replaces it below.
    std::string tool_name = text_member(answer, "toolName");
    // The call's entry shows the answer as the live conversation did.
    if (const auto it = tool_calls_.find(text_member(answer, "toolCallId")); it != tool_calls_.end()) {
        it->second.answered = L::ToolStatus::from_approval_status(*status);
        // Sent again only if the answer maps to a tool status, and always as a replacement, since
        // the call already has its entry.
        if (it->second.answered) push_tool_entry(it->second, false, out);
        if (!it->second.title.empty()) tool_name = it->second.title;
    }
    std::string content;
    L::NormalizedEntryType type = L::ErrorMessage{};
    if (status->kind() == Kind::Denied) {
        content = "User denied this tool use request";
        // A reason of nothing but white space counts as none and keeps the standard sentence.
        if (status->reason()) {
            const std::string_view reason = utils::text::trim(*status->reason());
            if (!reason.empty()) content = std::string(reason);
        }
        type = L::UserFeedback{tool_name};
    } else {
        content = "Approval timed out for tool " + tool_name;
    }
    L::NormalizedEntry entry{std::nullopt, std::move(type), std::move(content), std::nullopt};
    // The answer gets an entry of its own after the call, in addition to the changed status.
    out.patches.push_back(L::ConversationPatch::add_normalized_entry(provider.next_index(), std::move(entry)));
}

AcpLogProcessor::Output AcpLogProcessor::process_line(std::string_view raw, const L::EntryIndexProvider& provider) {
    Output out;
    const std::string_view line = utils::text::trim(raw);
    auto event = parse_event_line(line);
    if (!event) {
        // A line that is no event gives an empty output and never stops the run. The text is
        // converted first, as it may not be valid UTF-8.
        log()->debug("Failed to parse ACP raw log {}", utils::text::from_utf8_lossy(line));
        return out;
    }
    // Adds a stand-alone entry at the next index. It ends no stream, so a message that is open
    // when the mode changes goes on growing at its earlier index; a caller that wants a break ends
    // the streams itself.
    auto add_system = [&](L::NormalizedEntryType type, std::string content) {
        L::NormalizedEntry entry{std::nullopt, std::move(type), std::move(content), std::nullopt};
        out.patches.push_back(L::ConversationPatch::add_normalized_entry(provider.next_index(), std::move(entry)));
    };
    switch (event->kind) {
    case AcpEventKind::User:
    case AcpEventKind::Other:
        break;
    case AcpEventKind::SessionStart:
        // Only the first id is published; later session starts in the same log are ignored.
        if (!session_published_) {
            out.session_id = event->text_payload();
            session_published_ = true;
        }
        break;
    case AcpEventKind::Message:
        // Message and thought end each other, so text after a thought starts a new message instead
        // of joining the one before it.
        end_stream(thought_, true, out);
        stream_step(message_, false, event->payload, provider, out);
        break;
    case AcpEventKind::Thought:
        end_stream(message_, false, out);
        stream_step(thought_, true, event->payload, provider, out);
        break;
    case AcpEventKind::ToolCall:
        tool_call_step(event->payload, provider, out);
        break;
    case AcpEventKind::ToolUpdate: {
        Json call = event->payload;
        // An update may leave out the title. The known one is filled in, or an empty one for an
        // unknown call, which `tool_call_step` then ignores.
        if (!call.contains("title") || !call["title"].is_string()) {
            const auto known = tool_calls_.find(text_member(call, "toolCallId"));
            call["title"] = known == tool_calls_.end() ? std::string() : known->second.title;
        }
        log()->debug("Got tool call update: {}", utils::json::to_compact(call));
        tool_call_step(call, provider, out);
        break;
    }
    case AcpEventKind::RequestPermission: {
        const Json& call = event->payload["toolCall"];
        // Here a missing title is not filled in: the request is logged and passed over.
        if (!call.contains("title") || !call["title"].is_string()) {
            log()->debug("Failed to convert tool call update to ToolCall");
            break;
        }
        // Shares the path of ordinary calls, so a request for a known id updates its entry and one
        // for a new id creates it.
        tool_call_step(call, provider, out);
        break;
    }
    case AcpEventKind::Plan: {
        end_streams(out);
        std::string text = "Plan:\n";
        // Numbers start at 1: entries "a" and "b" give "1. a" and "2. b" below the heading. Each
        // plan event adds a new entry and does not replace the last plan.
        int n = 0;
        for (const auto& e : event->payload["entries"]) text += std::to_string(++n) + ". " + text_member(e, "content") + "\n";
        add_system(L::SystemMessage{}, std::move(text));
        break;
    }
    case AcpEventKind::AvailableCommands: {
        std::string text = "Available commands:\n";
        for (const auto& c : event->payload) text += "- " + text_member(c, "name") + "\n";
        add_system(L::SystemMessage{}, std::move(text));
        break;
    }
    case AcpEventKind::CurrentMode:
        add_system(L::SystemMessage{}, "Current mode: " + event->text_payload());
        break;
    case AcpEventKind::Error:
        add_system(L::ErrorMessage{}, event->text_payload());
        break;
    case AcpEventKind::Done:
        // Adds no entry of its own, but sends the text still held back.
        end_streams(out);
        break;
    case AcpEventKind::ApprovalResponse:
        answer_step(event->payload, provider, out);
        break;
    }
    return out;
}

void normalize_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, L::Pacing pacing) {
    // Converted to valid UTF-8 up front, since it is compared with paths that come from JSON.
    std::string root = utils::text::from_utf8_lossy(worktree.native());
    // The factory captures `root` by reference and moves it out, so it must run once and before
    // this function returns.
    normalize_record_lines(ex, std::move(store), log(), "ACP", std::move(pacing),
                           [&root](const L::EntryIndexProvider& provider, const L::Pacing& pacing) {
                               // Joins the processor with its own copy of the index provider, so
                               // the line loop can call `process_line` with nothing but the line.
                               struct Reader {
                                   AcpLogProcessor processor;
                                   L::EntryIndexProvider provider;
                                   AcpLogProcessor::Output process_line(std::string_view line) {
                                       return processor.process_line(line, provider);
                                   }
                                   std::vector<Json> show_held(bool all) { return processor.show_held(all); }
                                   auto held_due() const { return processor.held_due(); }
                               };
                               return Reader{AcpLogProcessor(std::move(root), pacing), provider};
                           });
}

void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) {
    // Uses the process-wide runtime's executor and the default pacing.
    normalize_logs(utils::runtime::rt().executor(), std::move(store), worktree);
}

}  // namespace orvanta::executors::acp
