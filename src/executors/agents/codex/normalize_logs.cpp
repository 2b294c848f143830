/*
 * Turns the app server's logged output into conversation entries in the message store. A detached
 * coroutine reads the output by chunks and gives the lines to handle_line, which sorts out
 * records, responses and notifications; events go on to handle_event, which picks a handler by
 * their type. Calls that span several events keep their state and entry index in maps keyed by
 * call id, so later events replace the entry added first. Streamed text and command output are
 * held and shown at a set pace, after a chunk or when a timer fires. Pushes share one lock and
 * index provider with the stderr normalizer.
 */
#include "executors/agents/codex/normalize_logs.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "executors/json_line.hpp"
#include "executors/agents/codex/jsonrpc.hpp"
#include "executors/agents/codex/records.hpp"
#include "executors/agents/codex/session.hpp"
#include "executors/logs/output_lines.hpp"
#include "executors/logs/stderr_processor.hpp"
#include "executors/logs/patch.hpp"
#include "executors/logs/plan_steps.hpp"
#include "utils/base64.hpp"
#include "utils/diff.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/uuid.hpp"

namespace orvanta::executors::codex {

namespace asio = boost::asio;
namespace L = logs;

namespace {

auto log() { return utils::logger("executors::codex::normalize_logs"); }

// The exact opening of a compact notification line, ending just before the id, so the id can be
// cut from the raw text even if the rest of the line is not usable.
constexpr std::string_view kSessionPrefix = R"({"method":"sessionConfigured","params":{"sessionId":")";

// Gives null for a value that is not an object as well, so lookups can be chained without type
// checks. A member that is present with a JSON null gives a pointer to that null, which callers
// must test for. The pointer refers into `object` and lasts no longer than it.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Absent, null and wrongly typed members all look the same here. Where the difference matters,
// `optional_string` is used.
const std::string* string_member(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// An optional text member: absent or null is none; another type does not decode.
bool optional_string(const Json& object, const char* key, std::optional<std::string>& out) {
    const Json* v = member(object, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// ["ls", "-la"] becomes "ls -la". Words are not quoted, so the text is for display and cannot be
// split back reliably. An empty array gives an empty text, while one element that is not a string
// rejects the whole list.
std::optional<std::string> joined_words(const Json& words) {
    if (!words.is_array()) return std::nullopt;
    std::string out;
    bool first = true;
    for (const auto& w : words) {
        if (!w.is_string()) return std::nullopt;
        if (!first) out.push_back(' ');
        out += w.get_ref<const std::string&>();
        first = false;
    }
    return out;
}

// Parsing and printing again gives one spelling of the id, however the server wrote it; text that
// is no UUID gives none.
std::optional<std::string> canonical_uuid(const std::string& text) {
    auto id = utils::Uuid::parse(text);
    if (!id) return std::nullopt;
    return id->to_string();
}

// An output chunk's bytes: base64 text, or an array of byte values.
std::optional<std::string> chunk_bytes(const Json& chunk) {
    if (chunk.is_string()) return utils::base64::decode(chunk.get_ref<const std::string&>());
    if (!chunk.is_array()) return std::nullopt;
    std::string out;
    for (const auto& b : chunk) {
        // The unsigned test rejects negative numbers and fractions before the range is checked.
        // One bad element rejects the whole chunk; [104, 105] gives "hi".
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
        out.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
    return out;
}

Json tool_call_metadata(const std::string& call_id) {
    Json m = Json::object();
    m["tool_call_id"] = call_id;
    return m;
}

std::string backquoted(std::string_view text) { return "`" + std::string(text) + "`"; }

// Bytes that are not valid UTF-8 are replaced before the path is shortened, so the result can be
// placed in a JSON entry.
std::string relative_to(std::string_view path, std::string_view worktree) {
    return utils::path::make_path_relative(utils::text::from_utf8_lossy(path), worktree);
}

// The error kind as "None" or "Some(Kind)", with the HTTP status of the kinds that carry one.
std::string error_kind_text(const Json* info) {
    if (!info || info->is_null()) return "None";
    static const std::pair<const char*, const char*> kUnit[] = {
        {"context_window_exceeded", "ContextWindowExceeded"},
        {"usage_limit_exceeded", "UsageLimitExceeded"},
        {"internal_server_error", "InternalServerError"},
        {"unauthorized", "Unauthorized"},
        {"bad_request", "BadRequest"},
        {"sandbox_error", "SandboxError"},
        {"other", "Other"},
    };
    static const std::pair<const char*, const char*> kWithStatus[] = {
        {"http_connection_failed", "HttpConnectionFailed"},
        {"response_stream_connection_failed", "ResponseStreamConnectionFailed"},
        {"response_stream_disconnected", "ResponseStreamDisconnected"},
        {"response_too_many_failed_attempts", "ResponseTooManyFailedAttempts"},
    };
    std::string name;
    const Json* body = nullptr;
    // The kind comes as a bare string or as an object whose single key is the kind.
    // {"response_stream_disconnected": {"http_status_code": 502}} gives
    // "Some(ResponseStreamDisconnected { http_status_code: Some(502) })"; the bare string form has
    // no body, so its status reads "None".
    if (info->is_string()) {
        name = info->get<std::string>();
    } else if (info->is_object() && info->size() == 1) {
        name = info->begin().key();
        body = &info->begin().value();
    }
    for (const auto& [wire, shown] : kUnit)
        if (name == wire) return fmt::format("Some({})", shown);
    for (const auto& [wire, shown] : kWithStatus) {
        if (name != wire) continue;
        std::string status = "None";
        if (const Json* code = body ? member(*body, "http_status_code") : nullptr; code && code->is_number_integer())
            status = fmt::format("Some({})", code->get<std::int64_t>());
        return fmt::format("Some({} {{ http_status_code: {} }})", shown, status);
    }
    // Reached by a kind in neither table and by a value in neither form, for which `name` stayed
    // empty.
    return "Some(Other)";
}

// A level outside this list makes the session header leave out the effort; the model is still
// shown.
bool is_effort(const std::string& e) {
    for (const char* v : {"none", "minimal", "low", "medium", "high", "xhigh"})
        if (e == v) return true;
    return false;
}

// The MCP call's outcome: {"Ok": CallToolResult} or {"Err": text}.
std::optional<std::pair<L::ToolStatus, L::ToolResult>> mcp_result(const Json& result) {
    // Exactly one member is required, so an object holding both "Ok" and "Err" is not accepted.
    if (!result.is_object() || result.size() != 1) return std::nullopt;
    if (const std::string* err = string_member(result, "Err"))
        return std::make_pair(L::ToolStatus::failed(), L::ToolResult{L::ToolResultValueType::Markdown, Json(*err)});
    const Json* ok = member(result, "Ok");
    if (!ok || !ok->is_object()) return std::nullopt;
    const Json* content = member(*ok, "content");
    if (!content || !content->is_array()) return std::nullopt;
    // Both spellings of the flag are read. A missing flag, or one that is not a boolean, counts as
    // success.
    const Json* is_error = member(*ok, "isError");
    if (!is_error) is_error = member(*ok, "is_error");
    const bool failed = is_error && is_error->is_boolean() && is_error->get<bool>();
    const L::ToolStatus status = failed ? L::ToolStatus::failed() : L::ToolStatus::success();
    // Text blocks are joined with line feeds into one Markdown result. A single block of another
    // kind, or one without text, abandons that and the whole result is given as JSON: the
    // structured content if there is any, otherwise the content array as it came. An empty array
    // counts as all text and gives an empty Markdown result.
    bool all_text = true;
    std::string text;
    for (std::size_t i = 0; i < content->size(); ++i) {
        const Json& block = (*content)[i];
        const std::string* type = string_member(block, "type");
        const std::string* t = string_member(block, "text");
        if (!type || *type != "text" || !t) {
            all_text = false;
            break;
        }
        if (i) text.push_back('\n');
        text += *t;
    }
    if (all_text) return std::make_pair(status, L::ToolResult{L::ToolResultValueType::Markdown, Json(text)});
    const Json* structured = member(*ok, "structuredContent");
    if (!structured) structured = member(*ok, "structured_content");
    if (structured && !structured->is_null())
        return std::make_pair(status, L::ToolResult{L::ToolResultValueType::Json, *structured});
    return std::make_pair(status, L::ToolResult{L::ToolResultValueType::Json, *content});
}

// One change of Codex's map, in its internally tagged form {"type": "add", ...} or
// the externally tagged {"add": {...}}.
std::optional<std::vector<L::FileChange>> convert_change(const Json& change, const std::string& rel,
                                                         std::string_view worktree) {
    std::string kind;
    const Json* body = &change;
    // The tagged form has to be tried first: {"type": "delete"} also has exactly one member, and
    // the other branch would take "type" for the kind.
    if (const std::string* t = string_member(change, "type")) {
        kind = *t;
    } else if (change.is_object() && change.size() == 1) {
        kind = change.begin().key();
        body = &change.begin().value();
    } else {
        return std::nullopt;
    }
    if (kind == "add") {
        const std::string* content = string_member(*body, "content");
        if (!content) return std::nullopt;
        return std::vector<L::FileChange>{L::FileWrite{*content}};
    }
    if (kind == "delete") return std::vector<L::FileChange>{L::FileDelete{}};
    if (kind != "update") return std::nullopt;
    const std::string* diff = string_member(*body, "unified_diff");
    if (!diff) return std::nullopt;
    // A `move_path` of the wrong type rejects the change, while an absent or null one means the
    // file stays where it is.
    std::optional<std::string> move_path;
    if (!optional_string(*body, "move_path", move_path)) return std::nullopt;
    std::vector<L::FileChange> out;
    // A moved file gives two changes, the rename and then the edit. The edit's diff is built with
    // `rel`, the path under which the change was listed.
    if (move_path) out.push_back(L::FileRename{relative_to(*move_path, worktree)});
    out.push_back(L::FileEdit{utils::diff::concatenate_diff_hunks(rel, utils::diff::extract_unified_diff_hunks(*diff)),
                              true});
    return out;
}

}  // namespace

// Builds the entry afresh from the whole state, so the same method serves the first showing,
// growing output and the end. The formatted output, once set, takes the place of the collected
// streams. Until then stdout "ok" and stderr "warn" appear as two headed sections with a blank
// line between them. If both are blank the output stays unset, and the exit status stays unset
// until a code is known.
L::NormalizedEntry CommandState::to_normalized_entry() const {
    L::CommandRunResult result;
    if (exit_code) result.exit_status = L::ExitCode{*exit_code};
    if (formatted_output) {
        result.output = *formatted_output;
    } else {
        std::string out;
        const std::string_view so = utils::text::trim(stdout_text);
        const std::string_view se = utils::text::trim(stderr_text);
        if (!so.empty()) out = "stdout:\n" + std::string(so);
        if (!se.empty()) {
            if (!out.empty()) out += "\n\n";
            out += "stderr:\n" + std::string(se);
        }
        if (!out.empty()) result.output = std::move(out);
    }
    return L::make_entry(L::ToolUse{"bash", L::CommandRunAction{command, std::move(result)}, status},
                         backquoted(command), tool_call_metadata(call_id));
}

// Server "files" and tool "read" give the tool name "mcp:files:read", with "read" alone as the
// entry's text.
L::NormalizedEntry McpToolState::to_normalized_entry() const {
    const std::string name = "mcp:" + server + ":" + tool;
    return L::make_entry(L::ToolUse{name, L::ToolAction{name, arguments, result}, status}, tool);
}

// The query is not known until the search ends, so the first showing uses "..." and "Web search"
// in its place.
L::NormalizedEntry WebSearchState::to_normalized_entry() const {
    return L::make_entry(L::ToolUse{"web_search", L::WebFetchAction{query.value_or("...")}, status},
                         query.value_or("Web search"));
}

// Stands for one file. The files of one patch have separate entries that carry the same call id.
L::NormalizedEntry PatchEntry::to_normalized_entry() const {
    return L::make_entry(L::ToolUse{"edit", L::FileEditAction{path, changes}, status}, path,
                         tool_call_metadata(call_id));
}

// All or nothing: one change that does not convert gives none for the whole map, so a patch is not
// shown with files missing. The pairs keep the iteration order of the JSON object, and
// `on_patch_begin` matches files by that position.
std::optional<std::vector<std::pair<std::string, std::vector<L::FileChange>>>> convert_file_changes(
    const Json& changes, std::string_view worktree) {
    if (!changes.is_object()) return std::nullopt;
    std::vector<std::pair<std::string, std::vector<L::FileChange>>> out;
    for (const auto& [path, change] : changes.items()) {
        std::string rel = relative_to(path, worktree);
        auto converted = convert_change(change, rel, worktree);
        if (!converted) return std::nullopt;
        out.emplace_back(std::move(rel), std::move(*converted));
    }
    return out;
}

CodexLogNormalizer::CodexLogNormalizer(std::shared_ptr<utils::msg_store::MsgStore> store, std::string worktree,
                                       L::EntryIndexProvider provider, L::Pacing pacing)
    : store_(std::move(store)),
      worktree_(std::move(worktree)),
      provider_(std::move(provider)),
      pacing_(std::move(pacing)) {}

// The returned index must be kept by a caller that wants to update the entry later; `replace` and
// `show_again` need it.
std::uint64_t CodexLogNormalizer::add(const L::NormalizedEntry& entry) {
    return L::add_normalized_entry(store_, provider_, entry);
}

void CodexLogNormalizer::replace(std::uint64_t index, const L::NormalizedEntry& entry) {
    L::replace_normalized_entry(store_, index, entry);
}

template <class State>
void CodexLogNormalizer::show_again(const State& state, std::string_view what) {
    // Without an index there is no entry to replace, so the update is logged and dropped; no new
    // entry is added for it.
    if (!state.index) {
        log()->error("missing entry index for existing {}", what);
        return;
    }
    replace(*state.index, state.to_normalized_entry());
}

// Removes the call as it hands it over, which closes it: a second end event or a late output chunk
// for the same id finds nothing and is ignored.
template <class State>
std::optional<State> CodexLogNormalizer::take_call(std::map<std::string, State>& calls, const std::string& call_id) {
    const auto it = calls.find(call_id);
    if (it == calls.end()) return std::nullopt;
    State state = std::move(it->second);
    calls.erase(it);
    return state;
}

// The order of the attempts matters. The two record formats are tried before JSON-RPC, and a line
// that one of them accepts goes no further. A line that does not decode as a message still reaches
// the session prefix test below.
void CodexLogNormalizer::handle_line(std::string_view line) {
    if (auto error = ErrorRecord::decode(line)) {
        add(L::make_entry(L::ErrorMessage{}, error->error));
        return;
    }
    if (auto approval = ApprovalRecord::decode(line)) {
        // The waiting call is closed before the answer's own entry is added, so its final status
        // reaches the store first.
        on_approval_answer(*approval);
        if (auto entry = approval->to_normalized_entry_opt()) add(*entry);
        return;
    }
    std::optional<JSONRPCMessage> message = decode_message(line);
    if (message) {
        if (const auto* response = std::get_if<JSONRPCResponse>(&*message)) {
            // The result is ignored on purpose of the flow: a response is finished with here
            // whether or not it has the shape of an opened conversation.
            handle_conversation_response(response->result);
            return;
        }
    }
    const auto* note = message ? std::get_if<JSONRPCNotification>(&*message) : nullptr;
    // A notification that lacks a needed field, such as the model, is not taken here and falls
    // through, so the prefix test can still pick up its session id.
    if (note && note->method == "sessionConfigured" && note->params && handle_session_configured(*note->params)) return;
    if (line.size() >= kSessionPrefix.size() && line.starts_with(kSessionPrefix)) {
        const std::string_view id = line.substr(kSessionPrefix.size()).substr(0, kUuidTextSize);
        // `substr` gives fewer characters when the line ends early, hence the length test before
        // the parse. The id is stored as written, without the reprinting `canonical_uuid` does.
        if (id.size() == kUuidTextSize && utils::Uuid::parse(id)) store_->push_session_id(std::string(id));
    }
    // "codex/event" has 11 characters; longer methods that begin with it, such as
    // "codex/event/error", pass as well. A notification without params is dropped.
    if (!note || note->method.size() < 11 || !note->method.starts_with("codex/event") || !note->params) return;
    const std::optional<Json> msg = codex_notification_msg(*note->params);
    // `handle_event` and `on_error` dereference the type without a test, so an event without a
    // string type must stop here.
    if (!msg || !string_member(*msg, "type")) return;
    handle_event(*msg);
}

// Recognises the answer by its fields, since no request id is looked at: any missing or wrongly
// typed one gives false before anything is pushed.
bool CodexLogNormalizer::handle_conversation_response(const Json& result) {
    const std::string* conversation = string_member(result, "conversationId");
    const std::string* model = string_member(result, "model");
    const std::string* rollout = string_member(result, "rolloutPath");
    if (!conversation || !utils::Uuid::parse(*conversation) || !model || !rollout) return false;
    const Json* effort = member(result, "reasoningEffort");
    if (effort && !effort->is_null() && !effort->is_string()) return false;
    try {
        // The id stored is the one in the rollout file's path; `conversationId` serves just to
        // recognise the response. If none can be extracted, the failure is logged and the header
        // is still added.
        store_->push_session_id(SessionHandler::extract_session_id_from_rollout_path(*rollout));
    } catch (const std::exception& e) {
        log()->error("failed to extract session id: {}", e.what());
    }
    add_session_header(*model, effort);
    return true;
}

// Checks all fields before the first push, so false means that nothing was stored and the caller
// may try another way. `rolloutPath` must be present but its value is not used.
bool CodexLogNormalizer::handle_session_configured(const Json& params) {
    const std::string* session = string_member(params, "sessionId");
    const std::string* model = string_member(params, "model");
    if (!session || !model || !string_member(params, "rolloutPath")) return false;
    const auto id = canonical_uuid(*session);
    if (!id) return false;
    const Json* effort = member(params, "reasoningEffort");
    if (effort && !effort->is_null() && !effort->is_string()) return false;
    store_->push_session_id(*id);
    add_session_header(*model, effort);
    return true;
}

// Gives "model: m  reasoning effort: high" for model "m" and effort "high". An effort that is
// absent, null or unknown leaves the model alone.
void CodexLogNormalizer::add_session_header(const std::string& model, const Json* effort) {
    std::string content = "model: " + model;
    if (effort && effort->is_string() && is_effort(effort->get_ref<const std::string&>()))
        content += "  reasoning effort: " + effort->get<std::string>();
    add(L::make_entry(L::SystemMessage{}, std::move(content)));
}

namespace {

L::NormalizedEntry streaming_entry(bool assistant, const std::string& text) {
    if (assistant) return L::make_entry(L::AssistantMessage{}, text);
    return L::make_entry(L::Thinking{}, text);
}

}  // namespace

// The first piece of a message adds its entry at once. Later deltas are collected and left for
// `show_held`, while a whole text replaces what was collected and is shown without waiting for the
// pace.
void CodexLogNormalizer::update_streaming_text(Kind kind, const std::string& text, bool replace_text) {
    auto& slot = kind == Kind::Assistant ? assistant_ : thinking_;
    const bool assistant = kind == Kind::Assistant;
    // Held from taking the index to pushing the entry, so another user of the provider cannot push
    // in between. `read_lines` already holds the lock when a line leads here, so taking it must be
    // allowed to nest.
    auto lock = provider_.lock_pushes();
    if (!slot) {
        slot.emplace(provider_.next_index(), text, pacing_.now());
        L::upsert_normalized_entry(store_, slot->index(), streaming_entry(assistant, slot->text()), true);
        return;
    }
    // One message is one entry: a delta only grows it, and it is sent again at its pace.
    if (!replace_text) {
        slot->append(text);
        return;
    }
    slot->set(text);
    if (slot->take_due(pacing_.now(), true))
        L::replace_normalized_entry(store_, slot->index(), streaming_entry(assistant, slot->text()));
}

// Shows what was still held before it drops the slot; otherwise the last deltas since the previous
// push would be lost. The next text of this kind then starts a new entry.
void CodexLogNormalizer::end_streaming_text(std::optional<StreamingText>& slot) {
    if (slot && slot->take_due(pacing_.now(), true)) {
        auto lock = provider_.lock_pushes();
        // The slot's address tells which kind it is, so callers must pass one of the two members
        // and not a copy.
        L::replace_normalized_entry(store_, slot->index(), streaming_entry(&slot == &assistant_, slot->text()));
    }
    slot.reset();
}

// With `all` false this shows what is due and leaves the rest for later. With `all` true it
// ignores the pace, as is needed when the output has ended.
void CodexLogNormalizer::show_held(bool all) {
    auto lock = provider_.lock_pushes();
    const auto now = pacing_.now();
    for (auto* slot : {&assistant_, &thinking_}) {
        if (*slot && (*slot)->take_due(now, all))
            L::replace_normalized_entry(store_, (**slot).index(), streaming_entry(slot == &assistant_, (**slot).text()));
    }
    // The predicate does the showing as well as the filtering: true removes an id because its
    // output was just shown or its call is gone, and false keeps it waiting.
    std::erase_if(unshown_commands_, [&](const std::string& id) {
        const auto it = commands_.find(id);
        // A command that has ended was taken out of the map and its final entry already shown, so
        // its leftover id is simply dropped.
        if (it == commands_.end()) return true;
        CommandState& state = it->second;
        if (!all && !state.output_pace.due(now)) return false;
        state.output_pace.sent(state.stdout_text.size() + state.stderr_text.size(), now);
        show_again(state, "command state");
        return true;
    });
}

// The earliest moment at which held text or output wants showing, or none if nothing waits. The
// timer is set from it after a chunk and after its own runs.
std::optional<L::Pacing::Clock::time_point> CodexLogNormalizer::held_due() const {
    std::optional<L::Pacing::Clock::time_point> at;
    for (const auto* slot : {&assistant_, &thinking_})
        if (*slot) at = L::earliest(at, (*slot)->due_at());
    // An id can still be listed after its command ended, so the lookup is needed before its pace
    // is read.
    for (const auto& id : unshown_commands_)
        if (const auto it = commands_.find(id); it != commands_.end() && it->second.output_pace.unsent())
            at = L::earliest(at, it->second.output_pace.due_at());
    return at;
}

// Serves two event types and tells them apart by the type again. A message "limit hit" with the
// kind "usage_limit_exceeded" reads "Error: limit hit Some(UsageLimitExceeded)"; without a kind
// the text ends in "None".
void CodexLogNormalizer::on_error(const Json& msg) {
    const std::string* message = string_member(msg, "message");
    if (!message) return;
    const std::string head = *string_member(msg, "type") == "error" ? "Error: " : "Stream error: ";
    add(L::make_entry(L::ErrorMessage{}, head + *message + " " + error_kind_text(member(msg, "codex_error_info"))));
}

// A warning becomes an error entry, with the message as it came and no prefix.
void CodexLogNormalizer::on_warning(const Json& msg) {
    if (const std::string* message = string_member(msg, "message")) add(L::make_entry(L::ErrorMessage{}, *message));
}

void CodexLogNormalizer::on_background_event(const Json& msg) {
    if (const std::string* message = string_member(msg, "message"))
        add(L::make_entry(L::SystemMessage{}, "Background event: " + *message));
}

// Text of one kind closes the entry of the other, so reasoning and answers that alternate stay
// separate entries in the order they came. Deltas "Hel" and "lo" followed by the whole message
// "Hello" make one entry: the whole text replaces the collected one and closes it. A whole text
// without deltas before it gets an entry of its own.
void CodexLogNormalizer::stream_text(Kind kind, const std::string& text, bool whole) {
    end_streaming_text(kind == Kind::Assistant ? thinking_ : assistant_);
    update_streaming_text(kind, text, whole);
    if (whole) end_streaming_text(kind == Kind::Assistant ? assistant_ : thinking_);
}

void CodexLogNormalizer::on_agent_message_delta(const Json& msg) {
    if (const std::string* delta = string_member(msg, "delta")) stream_text(Kind::Assistant, *delta, false);
}

void CodexLogNormalizer::on_agent_message(const Json& msg) {
    if (const std::string* message = string_member(msg, "message")) stream_text(Kind::Assistant, *message, true);
}

void CodexLogNormalizer::on_reasoning_delta(const Json& msg) {
    if (const std::string* delta = string_member(msg, "delta")) stream_text(Kind::Thinking, *delta, false);
}

void CodexLogNormalizer::on_reasoning(const Json& msg) {
    const std::string* text = string_member(msg, "text");
    // A section break has already closed the entry with this text. If the same text then arrives
    // whole, showing it would repeat the section, so an exact match is skipped.
    if (text && !completed_reasoning_.contains(*text)) stream_text(Kind::Thinking, *text, true);
}

void CodexLogNormalizer::on_reasoning_section_break(const Json&) {
    // The text must be noted before the closing below, which empties the slot.
    if (thinking_) completed_reasoning_.insert(thinking_->text());
    close_streaming_texts();
}

// The event form of the session's settings, with underscored names. The effort is passed on
// unchecked because `add_session_header` ignores one that is not a known string.
void CodexLogNormalizer::on_session_configured(const Json& msg) {
    const std::string* session = string_member(msg, "session_id");
    const std::string* model = string_member(msg, "model");
    if (!session || !model) return;
    const auto id = canonical_uuid(*session);
    if (!id) return;
    store_->push_session_id(*id);
    add_session_header(*model, member(msg, "reasoning_effort"));
}

void CodexLogNormalizer::close_streaming_texts() {
    end_streaming_text(assistant_);
    end_streaming_text(thinking_);
}

void CodexLogNormalizer::handle_event(const Json& msg) {
    struct Handler {
        void (CodexLogNormalizer::*handle)(const Json&);
        // A tool call or an approval ends the assistant's and the reasoning's
        // streaming entries: text after it starts new ones.
        bool ends_streaming_texts = false;
    };
    using N = CodexLogNormalizer;
    // Built once, on first use. The keys view string literals, so they stay valid for the
    // program's life, and a type that is not listed is ignored without a log line.
    static const std::unordered_map<std::string_view, Handler> handlers = {
        {"error", {&N::on_error}},
        {"stream_error", {&N::on_error}},
        {"warning", {&N::on_warning}},
        {"background_event", {&N::on_background_event}},
        {"agent_message_delta", {&N::on_agent_message_delta}},
        {"agent_message", {&N::on_agent_message}},
        {"agent_reasoning_delta", {&N::on_reasoning_delta}},
        {"agent_reasoning", {&N::on_reasoning}},
        {"agent_reasoning_section_break", {&N::on_reasoning_section_break}},
        {"session_configured", {&N::on_session_configured}},
        {"plan_update", {&N::on_plan_update}},
        {"view_image_tool_call", {&N::on_view_image, true}},
        {"exec_approval_request", {&N::on_exec_approval, true}},
        {"exec_command_begin", {&N::on_exec_begin, true}},
        {"exec_command_output_delta", {&N::on_exec_delta}},
        {"exec_command_end", {&N::on_exec_end}},
        {"mcp_tool_call_begin", {&N::on_mcp_begin, true}},
        {"mcp_tool_call_end", {&N::on_mcp_end}},
        {"web_search_begin", {&N::on_web_search_begin, true}},
        {"web_search_end", {&N::on_web_search_end, true}},
        {"apply_patch_approval_request", {&N::on_patch_approval, true}},
        {"patch_apply_begin", {&N::on_patch_begin, true}},
        {"patch_apply_end", {&N::on_patch_end}},
    };
    const auto found = handlers.find(*string_member(msg, "type"));
    if (found == handlers.end()) return;
    // Done before the handler runs, so held text reaches the store ahead of the entry the handler
    // adds. It happens even if the handler then rejects the event for a missing field.
    if (found->second.ends_streaming_texts) close_streaming_texts();
    (this->*found->second.handle)(msg);
}

// One step without text, or with an unknown status, drops the whole update, so a plan is not shown
// with steps missing.
void CodexLogNormalizer::on_plan_update(const Json& msg) {
    const Json* plan = member(msg, "plan");
    if (!plan || !plan->is_array()) return;
    std::optional<std::string> explanation;
    if (!optional_string(msg, "explanation", explanation)) return;
    std::vector<L::PlanUpdateStep> steps;
    for (const auto& item : *plan) {
        const std::string* step = string_member(item, "step");
        const std::string* status = string_member(item, "status");
        if (!step || !status) return;
        L::PlanUpdateStepStatus decoded;
        if (*status == "pending") decoded = L::PlanUpdateStepStatus::Pending;
        else if (*status == "in_progress") decoded = L::PlanUpdateStepStatus::InProgress;
        else if (*status == "completed") decoded = L::PlanUpdateStepStatus::Completed;
        else return;
        steps.push_back(L::PlanUpdateStep{*step, decoded});
    }
    std::vector<L::TodoItem> todos = L::todos_from_plan_steps(steps);
    // The text is chosen in order: a non-blank explanation, then the number of steps, then the
    // bare phrase. Three steps without an explanation give "Plan updated (3 steps)".
    std::string content = "Plan updated";
    std::string trimmed;
    if (explanation) trimmed = std::string(utils::text::trim(*explanation));
    if (!trimmed.empty()) {
        content = std::move(trimmed);
    } else if (!todos.empty()) {
        content = fmt::format("Plan updated ({} steps)", todos.size());
    }
    add(L::make_entry(L::ToolUse{"plan", L::TodoManagementAction{std::move(todos), "update"}, L::ToolStatus::success()},
                      std::move(content)));
}

// Marked as successful at once, since no later event in the handler table would complete it.
void CodexLogNormalizer::on_view_image(const Json& msg) {
    const std::string* path = string_member(msg, "path");
    if (!path) return;
    const std::string rel = relative_to(*path, worktree_);
    add(L::make_entry(L::ToolUse{"view_image", L::FileReadAction{rel}, L::ToolStatus::success()}, backquoted(rel)));
}

// The entry's text is the command. The reason stands in only when the word list is empty, and a
// fixed phrase when there is no reason either.
void CodexLogNormalizer::on_exec_approval(const Json& msg) {
    const std::string* call_id = string_member(msg, "call_id");
    const Json* words = member(msg, "command");
    std::optional<std::string> reason;
    if (!call_id || !words || !optional_string(msg, "reason", reason)) return;
    const auto joined = joined_words(*words);
    if (!joined) return;
    std::string text = "command execution";
    if (!words->empty()) {
        text = *joined;
    } else if (reason && !reason->empty()) {
        text = *reason;
    }
    // A repeated request for the same id finds the existing state and updates its entry, so the
    // call does not appear twice. The command text set first is kept.
    auto [it, inserted] = commands_.try_emplace(*call_id);
    CommandState& state = it->second;
    if (inserted) state.call_id = *call_id;
    if (state.command.empty()) state.command = text;
    if (state.index) {
        replace(*state.index, state.to_normalized_entry());
    } else {
        state.index = add(state.to_normalized_entry());
    }
}

void CodexLogNormalizer::on_approval_answer(const ApprovalRecord& approval) {
    // A call the user refused, or did not answer in time, never begins: its entry would
    // stay "created" in a conversation rebuilt from the log, where the live one showed
    // the answer. It ends here with the answer.
    using Kind = utils::approvals::ApprovalStatus::Kind;
    const Kind kind = approval.approval_status.kind();
    // Other answers leave the call open, for its begin and end events to carry on.
    if (kind != Kind::Denied && kind != Kind::TimedOut) return;
    const auto status = L::ToolStatus::from_approval_status(approval.approval_status);
    if (!status) return;
    // The answer names a call id but not the kind of call, so both maps are tried. Taking the call
    // out also makes later events for it find nothing.
    if (auto command = take_call(commands_, approval.call_id)) {
        command->status = *status;
        show_again(*command, "command state");
    }
    if (auto patches = take_call(patches_, approval.call_id))
        for (auto& entry : *patches) {
            entry.status = *status;
            show_again(entry, "patch entry");
        }
}

void CodexLogNormalizer::on_exec_begin(const Json& msg) {
    const std::string* call_id = string_member(msg, "call_id");
    const Json* words = member(msg, "command");
    if (!call_id || !words) return;
    const auto command = joined_words(*words);
    // A begin event without command text is dropped; the substitutes used for an approval request
    // do not apply here.
    if (!command || command->empty()) return;
    CommandState state;
    state.command = *command;
    state.call_id = *call_id;
    state.index = add(state.to_normalized_entry());
    // Counts the entry just added as shown with 0 bytes of output, so the first output is paced
    // from this moment.
    state.output_pace.sent(0, pacing_.now());
    commands_.insert_or_assign(*call_id, std::move(state));
}

// Collects output without showing it: the id is queued and `show_held` pushes the entry when it is
// due. Chunks for a call that is not open, or for an unknown stream, are ignored.
void CodexLogNormalizer::on_exec_delta(const Json& msg) {
    const std::string* call_id = string_member(msg, "call_id");
    const std::string* stream = string_member(msg, "stream");
    const Json* chunk = member(msg, "chunk");
    if (!call_id || !stream || !chunk) return;
    const auto it = commands_.find(*call_id);
    if (it == commands_.end()) return;
    const auto bytes = chunk_bytes(*chunk);
    if (!bytes) return;
    const std::string text = utils::text::from_utf8_lossy(*bytes);
    if (text.empty()) return;
    CommandState& state = it->second;
    if (*stream == "stdout") {
        state.stdout_text += text;
    } else if (*stream == "stderr") {
        state.stderr_text += text;
    } else {
        return;
    }
    // The pace follows the total size of both streams, the same sum `show_held` reports as sent.
    state.output_pace.grew(state.stdout_text.size() + state.stderr_text.size());
    // Keeps an id in the queue once, however many chunks arrive before the next showing.
    if (std::find(unshown_commands_.begin(), unshown_commands_.end(), *call_id) == unshown_commands_.end())
        unshown_commands_.push_back(*call_id);
}

// The fields are checked before the call is taken, so a malformed end event leaves the command
// open and its entry as it was.
void CodexLogNormalizer::on_exec_end(const Json& msg) {
    const std::string* call_id = string_member(msg, "call_id");
    const Json* code = member(msg, "exit_code");
    const std::string* formatted = string_member(msg, "formatted_output");
    if (!call_id || !code || !code->is_number_integer() || !formatted) return;
    auto state = take_call(commands_, *call_id);
    if (!state) return;
    // From here on the entry shows this text in place of the collected streams. Output still
    // waiting for its pace needs no push of its own.
    state->formatted_output = *formatted;
    state->exit_code = static_cast<std::int32_t>(code->get<std::int64_t>());
    state->status = *state->exit_code == 0 ? L::ToolStatus::success() : L::ToolStatus::failed();
    show_again(*state, "command state");
}

void CodexLogNormalizer::on_mcp_begin(const Json& msg) {
    const std::string* call_id = string_member(msg, "call_id");
    const Json* invocation = member(msg, "invocation");
    if (!call_id || !invocation) return;
    const std::string* server = string_member(*invocation, "server");
    const std::string* tool = string_member(*invocation, "tool");
    if (!server || !tool) return;
    McpToolState state;
    state.server = *server;
    state.tool = *tool;
    // Absent and null arguments are both left unset, so the entry does not carry a JSON null.
    if (const Json* args = member(*invocation, "arguments"); args && !args->is_null()) state.arguments = *args;
    state.index = add(state.to_normalized_entry());
    mcp_calls_.insert_or_assign(*call_id, std::move(state));
}

void CodexLogNormalizer::on_mcp_end(const Json& msg) {
    const std::string* call_id = string_member(msg, "call_id");
    const Json* result = member(msg, "result");
    if (!call_id || !result) return;
    // Decoded before the call is taken: an outcome in an unknown form leaves the call open, and a
    // later valid end event can still close it.
    auto outcome = mcp_result(*result);
    if (!outcome) return;
    auto state = take_call(mcp_calls_, *call_id);
    if (!state) return;
    state->status = std::move(outcome->first);
    state->result = std::move(outcome->second);
    show_again(*state, "mcp tool state");
}

// Needs only the call id, as the entry can be shown before the query is known.
void CodexLogNormalizer::on_web_search_begin(const Json& msg) {
    const std::string* call_id = string_member(msg, "call_id");
    if (!call_id) return;
    WebSearchState state;
    state.index = add(state.to_normalized_entry());
    web_searches_.insert_or_assign(*call_id, std::move(state));
}

void CodexLogNormalizer::on_web_search_end(const Json& msg) {
    const std::string* call_id = string_member(msg, "call_id");
    const std::string* query = string_member(msg, "query");
    if (!call_id || !query) return;
    auto state = take_call(web_searches_, *call_id);
    if (!state) return;
    // No outcome is read from the event, so a search that ends counts as a success.
    state->status = L::ToolStatus::success();
    state->query = *query;
    show_again(*state, "websearch entry");
}

void CodexLogNormalizer::on_patch_approval(const Json& msg) {
    const std::string* call_id = string_member(msg, "call_id");
    const Json* changes = member(msg, "changes");
    if (!call_id || !changes) return;
    // Converted before the stored entries are touched, so a request that does not convert leaves
    // an earlier one on show.
    auto pairs = convert_file_changes(*changes, worktree_);
    if (!pairs) return;
    auto& list = patches_[*call_id];
    // A repeated request for the same id may list other files, so its old entries are removed from
    // the conversation and the list is built anew. For a new id the list is empty and nothing is
    // removed.
    for (const auto& entry : list)
        if (entry.index) store_->push_patch(L::ConversationPatch::remove(*entry.index));
    list.clear();
    for (auto& [path, file_changes] : *pairs) {
        PatchEntry entry{std::nullopt, std::move(path), std::move(file_changes), *call_id, L::ToolStatus::created()};
        entry.index = add(entry.to_normalized_entry());
        list.push_back(std::move(entry));
    }
}

// Reuses the entries of an earlier approval by position instead of adding the files again. After
// an approval of two files, a begin with three updates entries 0 and 1 in place and adds the
// third. Without an approval the list is empty, so the files are all added by the second loop.
void CodexLogNormalizer::on_patch_begin(const Json& msg) {
    const std::string* call_id = string_member(msg, "call_id");
    const Json* changes = member(msg, "changes");
    if (!call_id || !changes) return;
    auto pairs = convert_file_changes(*changes, worktree_);
    if (!pairs) return;
    auto& list = patches_[*call_id];
    for (std::size_t k = 0; k < list.size(); ++k) {
        PatchEntry& entry = list[k];
        // If the begin lists fewer files than before, the entries past its end keep their path and
        // changes and have just their status set.
        if (k < pairs->size()) {
            entry.path = (*pairs)[k].first;
            entry.changes = (*pairs)[k].second;
        }
        entry.status = L::ToolStatus::created();
        if (entry.index) {
            replace(*entry.index, entry.to_normalized_entry());
        } else {
            entry.index = add(entry.to_normalized_entry());
        }
    }
    // Starts at the first file without an entry. The list grows by one with each turn of the loop,
    // so the bound has to be the number of pairs.
    for (std::size_t k = list.size(); k < pairs->size(); ++k) {
        PatchEntry entry{std::nullopt, (*pairs)[k].first, (*pairs)[k].second, *call_id, L::ToolStatus::created()};
        entry.index = add(entry.to_normalized_entry());
        list.push_back(std::move(entry));
    }
}

void CodexLogNormalizer::on_patch_end(const Json& msg) {
    const std::string* call_id = string_member(msg, "call_id");
    const Json* success = member(msg, "success");
    if (!call_id || !success || !success->is_boolean()) return;
    auto list = take_call(patches_, *call_id);
    if (!list) return;
    // The event has one flag for the call, so the files of the patch share one status.
    const L::ToolStatus status = success->get<bool>() ? L::ToolStatus::success() : L::ToolStatus::failed();
    for (auto& entry : *list) {
        entry.status = status;
        show_again(entry, "patch entry");
    }
}

// Returns at once; the reading goes on in a detached task that owns what it needs.
void normalize_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                    const std::filesystem::path& worktree, L::Pacing pacing) {
    // The stdout and stderr normalizers draw from this one provider, so their entries do not get
    // the same index.
    L::EntryIndexProvider provider = L::EntryIndexProvider::start_from(*store);
    auto turns = store->take_output_in_turns();
    // The store is copied here because it is moved into the coroutine below; this call has to come
    // first.
    L::normalize_stderr_logs(ex, store, std::move(turns.stderr_stream), provider, pacing);
    // Copied into text now, since the path is a reference that may be gone when the coroutine
    // runs.
    std::string root = utils::text::from_utf8_lossy(worktree.native());
    asio::co_spawn(
        ex,
        [ex, store = std::move(store), out = std::move(turns.stdout_stream), root = std::move(root),
         provider = std::move(provider), pacing = std::move(pacing)]() mutable -> asio::awaitable<void> {
            CodexLogNormalizer normalizer(store, std::move(root), provider, pacing);
            // Covers quiet periods: held text is shown when due even if no further output arrives.
            // The callback refers to the normalizer, so the timer is declared after it and
            // destroyed before it.
            L::PaceTimer timer(ex, provider, pacing, [&] {
                normalizer.show_held();
                return normalizer.held_due();
            });
            // What streamed is shown at most once per chunk of output, at its pace.
            auto read_lines = [&](const std::vector<std::string>& lines) {
                // Held for the whole chunk, so entries pushed under the same lock elsewhere cannot
                // land between its lines. `show_held` takes this lock too, so a timer run cannot
                // show half-handled state.
                auto lock = provider.lock_pushes();
                for (const auto& line : lines) normalizer.handle_line(line);
                normalizer.show_held();
                // Handling the chunk changes what is held, so the time of the next showing has to
                // be worked out again.
                timer.wake_at(normalizer.held_due());
            };
            co_await L::read_output_lines_by_chunk(out, read_lines);
            // No more output will come, so what is still held is shown regardless of its pace;
            // without this the last piece of streamed text could be missing.
            normalizer.show_held(true);
        },
        [](std::exception_ptr e) {
            // Called on a normal end too, with a null pointer. The task is detached and nobody
            // awaits it, so a failure is reported here, in the log, and the entries pushed before
            // it remain.
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log()->error("Codex log normalizer failed: {}", ex.what());
            }
        });
}

void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) {
    // Runs on the executor of the process-wide runtime, with the pacing left at its default.
    normalize_logs(utils::runtime::rt().executor(), std::move(store), worktree);
}

}  // namespace orvanta::executors::codex
