/*
 * Turns lines of the child's output into typed control messages and builds the JSON that is
 * written back to it. Reading starts at read_cli_message, which picks a message kind from "type"
 * and passes nested bodies to read_request or read_response, which pick again from "subtype". A
 * body that fails to decode is not reported: the line is kept whole as OtherLine. The writers are
 * independent functions that build a new value from their arguments, and optional fields that are
 * unset leave their key out. The hook builders at the end produce the matcher tables that an
 * initialize request can carry.
 */
#include "executors/agents/claude/types.hpp"

#include "executors/logs/json_fields.hpp"
#include "utils/uuid.hpp"

#include <fmt/format.h>

namespace orvanta::executors::claude {

namespace f = logs::fields;

namespace {

// Returns its own argument, so the reference is good only as long as the caller's value. The
// object check comes first because the uniqueness check and the member lookups after it work on an
// object's keys.
const Json& object_of(const Json& v, const ReadContext& ctx) {
    f::require_object(v, "a map");
    ctx.check_unique(v);
    return v;
}

// Throws for an unknown subtype or a malformed field; read_cli_message catches that, so a new kind
// of request reaches the caller as OtherLine, not as an error.
ControlRequestType read_request(const Json& v, const ReadContext& ctx) {
    const Json& o = object_of(v, ctx);
    const std::string& subtype = f::req_string(o, "subtype");
    if (subtype == "can_use_tool") {
        CanUseTool c;
        c.tool_name = f::req_string(o, "tool_name");
        c.input = f::required(o, "input");
        if (const Json* s = f::optional(o, "permission_suggestions")) {
            // The list's shape is checked here, but its elements stay raw Json and are not
            // validated.
            if (!s->is_array()) utils::json::throw_invalid_type(*s, "a sequence");
            c.permission_suggestions = s->get<std::vector<Json>>();
        }
        c.tool_use_id = f::opt_string(o, "tool_use_id");
        return c;
    }
    if (subtype == "hook_callback") {
        HookCallback h;
        h.callback_id = f::req_string(o, "callback_id");
        h.input = f::required(o, "input");
        h.tool_use_id = f::opt_string(o, "tool_use_id");
        return h;
    }
    utils::json::throw_data_error("unknown variant `" + subtype + "`");
}

ControlResponseType read_response(const Json& v, const ReadContext& ctx) {
    const Json& o = object_of(v, ctx);
    const std::string& subtype = f::req_string(o, "subtype");
    if (subtype == "success") {
        ControlSuccess s;
        s.request_id = f::req_string(o, "request_id");
        if (const Json* r = f::optional(o, "response")) s.response = *r;
        return s;
    }
    // An error must name its request, while its text may be absent.
    if (subtype == "error") return ControlError{f::req_string(o, "request_id"), f::opt_string(o, "error")};
    utils::json::throw_data_error("unknown variant `" + subtype + "`");
}

std::string_view update_type_name(PermissionUpdateType t) {
    switch (t) {
    case PermissionUpdateType::SetMode: return "setMode";
    case PermissionUpdateType::AddRules: return "addRules";
    case PermissionUpdateType::RemoveRules: return "removeRules";
    case PermissionUpdateType::ClearRules: return "clearRules";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so compilers
    // can warn when a new enumerator lacks a case.
    return "setMode";
}

std::string_view destination_name(PermissionUpdateDestination d) {
    switch (d) {
    case PermissionUpdateDestination::Session: return "session";
    case PermissionUpdateDestination::UserSettings: return "userSettings";
    case PermissionUpdateDestination::ProjectSettings: return "projectSettings";
    case PermissionUpdateDestination::LocalSettings: return "localSettings";
    }
    return "session";
}

Json matcher(std::string_view pattern, std::string_view callback) {
    Json m = Json::object();
    m["matcher"] = pattern;
    m["hookCallbackIds"] = Json::array({callback});
    return m;
}

}  // namespace

// The decoding sits inside the try, so a failure at any depth drops the partly filled message. For
// example, {"type":"control_request","request_id":"r1","request":{"subtype":"x"}} reads "r1", then
// throws in read_request and ends as OtherLine with all its members.
CLIMessage read_cli_message(const ParsedJson& parsed) {
    const Json& v = parsed.value;
    const ReadContext ctx{&parsed};
    if (v.is_object()) {
        try {
            ctx.check_unique(v);
            const Json* tag = f::member(v, "type");
            if (tag && tag->is_string()) {
                const std::string& t = tag->get_ref<const std::string&>();
                if (t == "control_request") {
                    cli::ControlRequest r;
                    r.request_id = f::req_string(v, "request_id");
                    r.request = read_request(f::required(v, "request"), ctx);
                    return r;
                }
                if (t == "control_response") return cli::ControlResponse{read_response(f::required(v, "response"), ctx)};
                if (t == "control_cancel_request") return cli::ControlCancelRequest{f::req_string(v, "request_id")};
                if (t == "result") {
                    cli::Result r;
                    // Copies the members, so the result does not depend on the parsed line staying
                    // alive. A line holding nothing but "type" gives an empty object.
                    for (const auto& [k, val] : v.get_ref<const Json::object_t&>())
                        if (k != "type") r.members[k] = val;
                    return r;
                }
            }
        } catch (const utils::json::DecodeError&) {
        } catch (const Json::exception&) {
        }
    }
    // Also the end for non-objects, for a missing or non-string "type", and for types not listed
    // above.
    return cli::OtherLine{v};
}

// Parsing happens before the other overload's try block is entered, so syntax errors reach the
// caller instead of becoming OtherLine.
CLIMessage read_cli_message(std::string_view line) { return read_cli_message(parse_json_line(line)); }

std::string_view to_string(PermissionMode mode) {
    switch (mode) {
    case PermissionMode::Default: return "default";
    case PermissionMode::AcceptEdits: return "acceptEdits";
    case PermissionMode::Plan: return "plan";
    case PermissionMode::BypassPermissions: return "bypassPermissions";
    }
    return "default";
}

SDKControlRequest SDKControlRequest::make(SDKControlRequestType request) {
    return SDKControlRequest{utils::Uuid::new_v4().to_string(), std::move(request)};
}

Json to_json(const SDKControlRequest& r) {
    Json req = Json::object();
    if (const auto* m = std::get_if<SetPermissionModeRequest>(&r.request)) {
        req["subtype"] = "set_permission_mode";
        req["mode"] = to_string(m->mode);
    } else if (const auto* i = std::get_if<InitializeRequest>(&r.request)) {
        req["subtype"] = "initialize";
        if (i->hooks) req["hooks"] = *i->hooks;
    } else {
        // This branch takes whatever is neither of the two alternatives tested above. An
        // alternative added to the variant needs its own branch, or it would be sent as an
        // interrupt.
        req["subtype"] = "interrupt";
    }
    Json j = f::object();
    j["type"] = "control_request";
    j["request_id"] = r.request_id;
    j["request"] = std::move(req);
    return j;
}

// Here "request_id" goes inside "response", whereas a control request carries it at the top level,
// beside "request".
Json control_response_to_json(const ControlResponseType& r) {
    Json resp = Json::object();
    if (const auto* s = std::get_if<ControlSuccess>(&r)) {
        resp["subtype"] = "success";
        resp["request_id"] = s->request_id;
        if (s->response) resp["response"] = *s->response;
    } else {
        const auto& e = std::get<ControlError>(r);
        resp["subtype"] = "error";
        resp["request_id"] = e.request_id;
        if (e.error) resp["error"] = *e.error;
    }
    Json j = f::object();
    j["type"] = "control_response";
    j["response"] = std::move(resp);
    return j;
}

Json to_json(const PermissionUpdate& u) {
    Json j = f::object();
    j["type"] = update_type_name(u.type);
    // Written whenever a mode is set, whatever the update type is; nothing here ties the two
    // together.
    if (u.mode) j["mode"] = to_string(*u.mode);
    j["destination"] = destination_name(u.destination);
    return j;
}

Json to_json(const PermissionResult& r) {
    Json j = f::object();
    if (const auto* a = std::get_if<PermissionAllow>(&r)) {
        j["behavior"] = "allow";
        j["updatedInput"] = a->updated_input;
        // An empty list that is set is still written, as [], which differs from leaving the key
        // out.
        if (a->updated_permissions) {
            Json list = Json::array();
            for (const auto& u : *a->updated_permissions) list.push_back(to_json(u));
            j["updatedPermissions"] = std::move(list);
        }
    } else {
        const auto& d = std::get<PermissionDeny>(r);
        j["behavior"] = "deny";
        j["message"] = d.message;
        // Tests whether a value is present, not whether it is true: a set false is written as
        // "interrupt": false.
        if (d.interrupt) j["interrupt"] = *d.interrupt;
    }
    return j;
}

Json user_message_to_json(std::string_view prompt) {
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = prompt;
    Json j = f::object();
    j["type"] = "user";
    j["message"] = std::move(message);
    return j;
}

// Both strings are written as given, so the caller must pass a decision word that Claude Code
// accepts.
Json hook_output(std::string_view decision, std::string_view reason) {
    Json inner = Json::object();
    inner["hookEventName"] = "PreToolUse";
    inner["permissionDecision"] = decision;
    inner["permissionDecisionReason"] = reason;
    Json j = f::object();
    j["hookSpecificOutput"] = std::move(inner);
    return j;
}

// The tools that only read; every other tool may change files or run commands.
constexpr std::string_view kReadOnlyTools = "Glob|Grep|NotebookRead|Read|Task|TodoWrite";

Json plan_hooks() {
    // An "allow" from a hook lifts Claude Code's own plan-mode gate, so only the tools
    // that read are allowed here; every other tool, ExitPlanMode included, goes to the
    // user.
    Json j = f::object();
    j["PreToolUse"] = Json::array({matcher(fmt::format("^({})$", kReadOnlyTools), kAutoApproveCallback),
                                   matcher(fmt::format("^(?!({})$).*", kReadOnlyTools), kToolApprovalCallback)});
    return j;
}

// The six reading tools match no hook here, so no callback is requested for them and Claude Code's
// own permission handling applies.
Json approvals_hooks() {
    Json j = f::object();
    j["PreToolUse"] = Json::array({matcher(fmt::format("^(?!({})$).*", kReadOnlyTools), kToolApprovalCallback)});
    return j;
}

}  // namespace orvanta::executors::claude
