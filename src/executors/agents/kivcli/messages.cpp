#include "executors/agents/kivcli/messages.hpp"

#include <fmt/format.h>

#include "executors/json_line.hpp"
#include "executors/logs/json_fields.hpp"
#include "utils/diff.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::kivcli {

namespace f = logs::fields;

namespace {

auto log() { return utils::logger("executors::kivcli::messages"); }

const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    return f::member(obj, key);
}

std::optional<std::string> text_of(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_of(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// The first of `keys` that is present, read as text when it is one.
std::optional<std::string> first_present_text(const Json& obj, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        if (const Json* v = member(obj, key)) {
            if (v->is_string()) return v->get<std::string>();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

ResultNumbers result_numbers(const Json& v) {
    ResultNumbers n;
    n.duration_ms = unsigned_of(v, "duration_ms").value_or(0);
    n.duration_api_ms = unsigned_of(v, "duration_api_ms").value_or(0);
    n.num_turns = unsigned_of(v, "num_turns").value_or(0);
    if (const Json* u = member(v, "usage"))
        if (auto usage = parse_usage(*u)) n.usage = *usage;
    if (const Json* c = member(v, "total_cost_usd"); c && c->is_number()) n.total_cost_usd = c->get<double>();
    return n;
}

std::string input_text(const std::optional<Json>& input, std::string_view key) {
    if (!input) return {};
    return text_of(*input, key).value_or(std::string());
}

std::optional<KivCliMessage> parse_object(const Json& v, std::string_view line) {
    const Json* type_v = member(v, "type");
    if (!type_v || !type_v->is_string()) {
        log()->warn("JSON missing 'type' field: {}", cut_for_log(line, 200));
        return std::nullopt;
    }
    const std::string type = type_v->get<std::string>();
    if (type == "assistant") {
        const Json* msg = member(v, "message");
        if (!msg) return std::nullopt;
        AssistantMessage a;
        a.id = text_of(*msg, "id").value_or("unknown");
        a.model = text_of(*msg, "model").value_or("unknown");
        if (auto sr = text_of(*msg, "stop_reason")) a.stop_reason = parse_stop_reason(*sr);
        if (const Json* u = member(*msg, "usage")) a.usage = parse_assistant_usage(*u);
        if (const Json* content = member(*msg, "content"); content && content->is_array()) {
            for (const auto& block : *content) {
                const auto kind = text_of(block, "type");
                if (!kind) continue;
                if (*kind == "thinking") {
                    if (auto t = text_of(block, "thinking"))
                        a.content.push_back(ThinkingBlock{*t, text_of(block, "signature").value_or("")});
                } else if (*kind == "tool_use") {
                    auto id = text_of(block, "id");
                    auto name = text_of(block, "name");
                    if (!id || !name) continue;
                    std::optional<Json> input;
                    if (const Json* in = member(block, "input")) input = *in;
                    a.content.push_back(ToolUseBlock{*id, *name, std::move(input)});
                } else if (*kind == "text") {
                    if (auto t = text_of(block, "text")) a.content.push_back(TextBlock{*t});
                }
            }
        }
        return KivCliMessage(std::move(a));
    }
    if (type == "user") {
        const Json* msg = member(v, "message");
        if (!msg) return std::nullopt;
        UserMessage u;
        if (const Json* content = member(*msg, "content"); content && content->is_array()) {
            for (const auto& block : *content) {
                if (text_of(block, "type") != "tool_result") continue;
                auto id = text_of(block, "tool_use_id");
                if (!id) continue;
                ToolResultBlock r;
                r.tool_use_id = *id;
                r.content = text_of(block, "content").value_or("");
                if (const Json* paths = member(block, "logs_file_paths"); paths && paths->is_array()) {
                    r.logs_file_paths.emplace();
                    for (const auto& p : *paths)
                        if (p.is_string()) r.logs_file_paths->push_back(p.get<std::string>());
                }
                if (const Json* e = member(block, "is_error"); e && e->is_boolean()) r.is_error = e->get<bool>();
                u.content.push_back(std::move(r));
            }
        }
        if (u.content.empty()) return std::nullopt;
        return KivCliMessage(std::move(u));
    }
    if (type == "system") {
        const auto subtype = text_of(v, "subtype");
        if (!subtype) return std::nullopt;
        if (*subtype == "init") {
            auto session = text_of(v, "session_id");
            if (!session) return std::nullopt;
            SystemInit init;
            init.session_id = *session;
            init.cwd = text_of(v, "cwd");
            if (const Json* tools = member(v, "tools"); tools && tools->is_array())
                for (const auto& t : *tools)
                    if (t.is_string()) init.tools.push_back(t.get<std::string>());
            init.model = text_of(v, "model");
            auto mode = text_of(v, "permissionMode");
            if (!member(v, "permissionMode")) mode = text_of(v, "permission_mode");
            if (mode) init.permission_mode = parse_permission_mode(*mode);
            return KivCliMessage(SystemMessage(std::move(init)));
        }
        if (*subtype == "request_delayed") {
            auto after = member(v, "retryAfter") ? unsigned_of(v, "retryAfter") : unsigned_of(v, "retry_after");
            return KivCliMessage(SystemMessage(SystemRequestDelayed{after.value_or(0)}));
        }
        if (*subtype == "request_without_delay") return KivCliMessage(SystemMessage(SystemRequestWithoutDelay{}));
        if (*subtype == "request_retry") {
            auto id = member(v, "failedMessageId") ? text_of(v, "failedMessageId") : text_of(v, "failed_message_id");
            return KivCliMessage(SystemMessage(SystemRequestRetry{std::move(id)}));
        }
        return KivCliMessage(SystemMessage(SystemOther{*subtype, text_of(v, "content")}));
    }
    if (type == "result") {
        const auto subtype = text_of(v, "subtype");
        if (!subtype) return std::nullopt;
        if (*subtype == "success")
            return KivCliMessage(ResultMessage(ResultSuccess{result_numbers(v), text_of(v, "result").value_or("")}));
        if (*subtype == "error") {
            AgentError error{std::nullopt, "Unknown error"};
            if (const Json* e = member(v, "error")) error = parse_agent_error(*e);
            return KivCliMessage(ResultMessage(ResultError{result_numbers(v), std::move(error)}));
        }
        return std::nullopt;
    }
    if (type == "error") {
        AgentError error;
        error.error_type = first_present_text(v, {"error_type", "subtype"});
        error.message = first_present_text(v, {"message", "content"}).value_or("Unknown error");
        return KivCliMessage(ResultMessage(ResultError{ResultNumbers{}, std::move(error)}));
    }
    log()->debug("Unknown KivCLI message type '{}': {}", type, cut_for_log(line, 200));
    return KivCliMessage(UnknownMessage{});
}

}  // namespace

std::string cut_for_log(std::string_view line, std::size_t n) {
    if (line.size() <= n) return std::string(line);
    std::size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return std::string(line.substr(0, cut)) + "...";
}

std::optional<KivCliMessage> parse_kivcli_message(std::string_view raw) {
    const std::string_view line = utils::text::trim(raw);
    if (line.empty()) return std::nullopt;
    Json v;
    try {
        v = executors::parse_json_line(line).value;
    } catch (const executors::JsonSyntaxError& e) {
        log()->trace("Line is not valid JSON: {} - Error: {}", cut_for_log(line, 100), e.what());
        return std::nullopt;
    }
    return parse_object(v, line);
}

std::optional<Usage> parse_usage(const Json& v) {
    if (!member(v, "input_tokens") || !member(v, "output_tokens")) return std::nullopt;
    Usage u;
    u.input_tokens = unsigned_of(v, "input_tokens").value_or(0);
    u.output_tokens = unsigned_of(v, "output_tokens").value_or(0);
    u.cache_read_input_tokens = unsigned_of(v, "cache_read_input_tokens");
    u.cache_creation_input_tokens = unsigned_of(v, "cache_creation_input_tokens");
    return u;
}

std::optional<Usage> parse_assistant_usage(const Json& v) {
    auto in = unsigned_of(v, "input_tokens");
    auto out = unsigned_of(v, "output_tokens");
    if (!in || !out) return std::nullopt;
    return Usage{*in, *out, unsigned_of(v, "cache_read_input_tokens"), unsigned_of(v, "cache_creation_input_tokens")};
}

AgentError parse_agent_error(const Json& v) {
    AgentError e;
    e.error_type = first_present_text(v, {"subtype", "error_type", "type"});
    e.message = first_present_text(v, {"message", "content"}).value_or("Unknown error");
    return e;
}

std::optional<StopReason> parse_stop_reason(std::string_view text) {
    if (text == "end_turn") return StopReason::EndTurn;
    if (text == "max_tokens") return StopReason::MaxTokens;
    if (text == "stop_sequence") return StopReason::StopSequence;
    if (text == "tool_use") return StopReason::ToolUse;
    if (text == "pause_turn") return StopReason::PauseTurn;
    if (text == "refusal") return StopReason::Refusal;
    return std::nullopt;
}

std::optional<PermissionMode> parse_permission_mode(std::string_view text) {
    if (text == "default") return PermissionMode::Default;
    if (text == "acceptEdits") return PermissionMode::AcceptEdits;
    if (text == "bypassPermissions") return PermissionMode::BypassPermissions;
    if (text == "plan") return PermissionMode::Plan;
    return std::nullopt;
}

std::string debug_form(const KivCliMessage& message) {
    struct Visitor {
        std::string operator()(const AssistantMessage& a) const {
            return fmt::format("Assistant(AssistantMessage {{ id: {:?}, model: {:?}, content: {} blocks }})", a.id,
                               a.model, a.content.size());
        }
        std::string operator()(const UserMessage& u) const {
            return fmt::format("User(UserMessage {{ content: {} ToolResultBlock }})", u.content.size());
        }
        std::string operator()(const SystemMessage& s) const {
            static constexpr const char* kNames[] = {"Init", "RequestDelayed", "RequestWithoutDelay", "RequestRetry",
                                                     "Other"};
            return std::string("System(") + kNames[s.index()] + ")";
        }
        std::string operator()(const ResultMessage& r) const {
            if (const auto* e = std::get_if<ResultError>(&r))
                return fmt::format("Result(Error(AgentError {{ error_type: {:?}, message: {:?} }}))",
                                   e->error.error_type.value_or(""), e->error.message);
            return "Result(Success)";
        }
        std::string operator()(const UnknownMessage&) const { return "Unknown"; }
    };
    return std::visit(Visitor{}, message);
}

std::string tool_use_content(std::string_view name, const std::optional<Json>& input) {
    if (name == "Read") return "Read file: " + input_text(input, "file_path");
    if (name == "Edit") return "Edit file: " + input_text(input, "file_path");
    if (name == "Write") return "Write file: " + input_text(input, "file_path");
    if (name == "Bash") return "Run command: " + input_text(input, "command");
    if (name == "Grep") return "Search: " + input_text(input, "pattern");
    if (name == "WebFetch") return "Fetch: " + input_text(input, "url");
    if (!input) return std::string(name);
    return std::string(name) + ": " + utils::json::to_pretty(*input);
}

logs::ActionType tool_action_type(std::string_view name, const std::optional<Json>& input,
                                  const std::optional<Json>& result, std::string_view worktree) {
    auto relative = [&] { return utils::path::make_path_relative(input_text(input, "file_path"), worktree); };
    if (name == "Read") return logs::FileReadAction{relative()};
    if (name == "Edit") {
        logs::FileEditAction edit{relative(), {}};
        std::optional<std::string> old_text;
        std::optional<std::string> new_text;
        if (input) {
            old_text = text_of(*input, "old_string");
            new_text = text_of(*input, "new_string");
        }
        if (old_text && new_text)
            edit.changes.push_back(logs::FileEdit{utils::diff::create_unified_diff(edit.path, *old_text, *new_text), false});
        return edit;
    }
    if (name == "Write") return logs::FileEditAction{relative(), {logs::FileWrite{input_text(input, "content")}}};
    if (name == "Bash") {
        logs::CommandRunAction run{input_text(input, "command"), std::nullopt};
        if (result) {
            logs::CommandRunResult r;
            r.exit_status = logs::CommandExitStatus(logs::ExitSuccess{true});
            if (result->is_string()) r.output = result->get<std::string>();
            run.result = std::move(r);
        }
        return run;
    }
    if (name == "Grep") return logs::SearchAction{input_text(input, "pattern")};
    if (name == "WebFetch") return logs::WebFetchAction{input_text(input, "url")};
    logs::ToolAction tool;
    tool.tool_name = std::string(name);
    tool.arguments = input;
    if (result) {
        const auto kind = result->is_string() ? logs::ToolResultValueType::Markdown : logs::ToolResultValueType::Json;
        tool.result = logs::ToolResult{kind, *result};
    }
    return tool;
}

std::string_view extract_json_from_output(std::string_view text) {
    const auto pos = text.find('{');
    if (pos == std::string_view::npos) return text;
    return text.substr(pos);
}

std::optional<std::string> parse_system_init(std::string_view raw) {
    const std::string_view line = utils::text::trim(raw);
    if (line.empty()) return std::nullopt;
    Json v;
    try {
        v = executors::parse_json_line(line).value;
    } catch (const executors::JsonSyntaxError&) {
        return std::nullopt;
    }
    return text_of(v, "session_id");
}

}  // namespace orvanta::executors::kivcli
