#pragma once

// A loopback stand-in of the model services that the agent programs talk to, for the
// tests that run those programs themselves: the Chat Completions API, the Messages API
// (under any prefix, as Amp's service proxies it), the Responses API, Gemini's API and the
// JSON calls of Amp's own service. Every request is kept.
//
// The latest message of a conversation with tools decides the answer, or of a follow-up's
// prompt that carries the earlier turns in its text, the part after its current-request
// mark. A message holding kWriteMarker gets a call that writes out.txt: of the agent's own
// file-writing tool when the stand-in knows the folder (an absolute one after the marker,
// else the one the agent's prompt says it works in), else of its shell tool. One holding
// kRemoveMarker gets a shell call that removes README.md, one holding kSleepMarker a call
// that runs `sleep 313`; a tool result, or any other message, gets a short text that
// starts with kAnswerText. A request holding kSlowMarker gets its answer after a long
// pause. The tools are recognised by their names and parameters among the request's
// tools, so the call fits the agent that asked; a shell call that Gemini CLI refuses as it
// starts is asked again.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback_http.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::testing {

class ModelApiStandIn {
public:
    using Json = utils::json::Json;
    using Request = LoopbackHttp::Request;

    static constexpr std::string_view kWriteMarker = "WRITE_FILE";
    static constexpr std::string_view kRemoveMarker = "REMOVE_README";
    static constexpr std::string_view kSleepMarker = "RUN_SLEEP";
    static constexpr std::string_view kSlowMarker = "SLOW_ANSWER";
    static constexpr std::string_view kWriteCommand = "printf 'written\\n' > out.txt";
    static constexpr std::string_view kRemoveCommand = "rm -f README.md";
    static constexpr std::string_view kSleepCommand = "sleep 313";
    static constexpr std::string_view kAnswerText = "Stand-in answer";

    ModelApiStandIn() : http_([this](const Request& r) { return answer(r); }) {}

    std::string base_url() const { return http_.url(); }
    std::vector<Request> requests() const { return http_.requests(); }
    /// The bodies of the model calls (of any of the APIs) so far, as they came.
    std::vector<std::string> model_call_bodies() const {
        std::vector<std::string> out;
        for (auto& r : requests())
            if (is_model_call(r.target)) out.push_back(std::move(r.body));
        return out;
    }

    /// Whether some model call carries every one of `texts` (a resumed session sends
    /// the earlier turns with the new prompt).
    bool some_call_holds(std::initializer_list<std::string_view> texts) const {
        for (const auto& body : model_call_bodies()) {
            bool all = true;
            for (auto t : texts) all = all && body.find(t) != std::string::npos;
            if (all) return true;
        }
        return false;
    }

private:
    using Reply = LoopbackHttp::Reply;

    static bool is_gemini_call(const std::string& target) { return target.find("enerateContent") != std::string::npos; }
    static bool is_model_call(const std::string& target) {
        return target.find("/chat/completions") != std::string::npos ||
               (target.find("/messages") != std::string::npos && target.find("count_tokens") == std::string::npos) ||
               target.find("/responses") != std::string::npos || is_gemini_call(target);
    }

    static Reply json(const Json& body) { return {200, "OK", "application/json", utils::json::to_compact(body)}; }
    static Reply events(std::string body) { return {200, "OK", "text/event-stream", std::move(body)}; }

    Reply answer(const Request& r) {
        if (r.body.find(kSlowMarker) != std::string::npos) http_.pause(std::chrono::seconds(30));
        const Json req = Json::parse(r.body, nullptr, false);
        const int n = ++answers_;
        if (is_gemini_call(r.target)) return gemini(r, req, n);
        // Gemini's other calls (counting tokens) only need a well-formed answer.
        if (r.target.find("/v1beta/") != std::string::npos) return json({{"totalTokens", 1}});
        if (r.target.find("count_tokens") != std::string::npos) return json({{"input_tokens", 1}});
        if (r.target.find("/chat/completions") != std::string::npos) return chat_completion(r, req, n);
        if (r.target.find("/messages") != std::string::npos) return message(r, req, n);
        if (r.target.find("/responses") != std::string::npos) return response(r, req, n);
        // Another call of a model API (a list of models, say) is one the stand-in lacks.
        if (r.target.starts_with("/v1/")) return {404, "Not Found", "application/json", "{}"};
        // Amp's service: {"ok":true,"result":…}; only who the user is matters.
        Json result = Json::object();
        if (r.target.find("getUserInfo") != std::string::npos)
            result = {{"id", "user-1"},         {"email", "test@example.com"}, {"username", "test"},
                      {"displayName", "Test"},  {"emailVerified", true},       {"siteAdmin", false},
                      {"features", Json::array()}};
        return json({{"ok", true}, {"result", result}});
    }

    // What a message asks of the agent.
    struct Ask {
        std::string_view command;  // the shell command that does it
        std::string folder;        // of a write: where out.txt goes, when the stand-in knows it
        std::string out_txt() const { return (std::filesystem::path(folder) / "out.txt").string(); }
        bool writes_in_folder() const { return command == kWriteCommand && !folder.empty(); }
    };

    // The part of a prompt the current turn asked: a follow-up's prompt may carry the
    // earlier turns' prompts, whose markers are not to be acted on again.
    static std::string_view current_request(std::string_view text) {
        constexpr std::string_view kCurrent = "=== CURRENT REQUEST ===";
        const auto at = text.rfind(kCurrent);
        return at == std::string_view::npos ? text : text.substr(at);
    }

    // The folder the agent's prompt says it works in; empty when it says none.
    static std::string working_folder(const std::string& body) {
        constexpr std::string_view kWorking = "working in the directory: ";
        const auto w = body.find(kWorking);
        if (w == std::string::npos) return {};
        const auto start = w + kWorking.size();
        return body.substr(start, body.find_first_of(" \"\\", start) - start);
    }

    // What `text` (the latest message, or the whole request `body`) asks for; none once a
    // tool result came back.
    static std::optional<Ask> ask_of(std::string_view text, const std::string& body, bool is_tool_result) {
        if (is_tool_result) return std::nullopt;
        const std::string_view asked = current_request(text);
        if (const auto at = asked.find(kWriteMarker); at != std::string_view::npos) {
            auto start = at + kWriteMarker.size();
            if (start < asked.size() && asked[start] == ' ') ++start;
            std::string folder(asked.substr(start, asked.find_first_of(" \"\\", start) - start));
            if (!folder.starts_with('/')) folder = working_folder(body);
            return Ask{kWriteCommand, std::move(folder)};
        }
        if (asked.find(kRemoveMarker) != std::string_view::npos) return Ask{kRemoveCommand, {}};
        if (asked.find(kSleepMarker) != std::string_view::npos) return Ask{kSleepCommand, {}};
        return std::nullopt;
    }

    static bool has_tool(const Json& req, std::string_view name) {
        for (const auto& t : req.value("tools", Json::array())) {
            const std::string n = t.contains("function") ? t["function"].value("name", "") : t.value("name", "");
            if (n == name) return true;
        }
        return false;
    }

    // Whether the request's tool `name` takes the parameter `param`.
    static bool tool_takes(const Json& req, std::string_view name, std::string_view param) {
        for (const auto& t : req.value("tools", Json::array())) {
            if (t.value("name", "") != name) continue;
            const Json schema = t.value("input_schema", Json::object());
            return schema.value("properties", Json::object()).contains(std::string(param));
        }
        return false;
    }

    static std::string sse(const std::string& event, const Json& data) {
        return (event.empty() ? "" : "event: " + event + "\n") + "data: " + utils::json::to_compact(data) + "\n\n";
    }

    static std::string text_answer(int n) { return std::string(kAnswerText) + " " + std::to_string(n); }

    Reply chat_completion(const Request& r, const Json& req, int n) {
        const Json messages = req.value("messages", Json::array());
        const Json last = messages.empty() ? Json::object() : messages.back();
        // A call without tools (a title, say) only ever gets text.
        const bool tools = !req.value("tools", Json::array()).empty();
        const auto ask = tools ? ask_of(utils::json::to_compact(last), r.body, last.value("role", "") == "tool")
                               : std::nullopt;
        Json message = {{"role", "assistant"}};
        if (ask) {
            std::string name = "bash";
            Json args = {{"command", std::string(ask->command)}, {"description", "Runs the command"}};
            if (ask->writes_in_folder() && has_tool(req, "write_file")) {
                // Qwen Code's own tools.
                name = "write_file";
                args = {{"file_path", ask->out_txt()}, {"content", "written\n"}};
            } else if (has_tool(req, "run_shell_command")) {
                name = "run_shell_command";
                args["is_background"] = false;
            }
            message["content"] = nullptr;
            message["tool_calls"] = Json::array({{{"index", 0},
                                                  {"id", "call_" + std::to_string(n)},
                                                  {"type", "function"},
                                                  {"function", {{"name", name}, {"arguments", utils::json::to_compact(args)}}}}});
        } else {
            message["content"] = text_answer(n);
        }
        const std::string finish = ask ? "tool_calls" : "stop";
        const Json usage = {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}};
        const Json base = {{"id", "chatcmpl-" + std::to_string(n)}, {"created", 1}, {"model", req.value("model", "m")}};
        if (!req.value("stream", false)) {
            Json whole = base;
            whole["object"] = "chat.completion";
            whole["choices"] = Json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}});
            whole["usage"] = usage;
            return json(whole);
        }
        Json chunk = base;
        chunk["object"] = "chat.completion.chunk";
        Json first = chunk, done = chunk, tail = chunk;
        first["choices"] = Json::array({{{"index", 0}, {"delta", message}, {"finish_reason", nullptr}}});
        done["choices"] = Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", finish}}});
        tail["choices"] = Json::array();
        tail["usage"] = usage;
        return events(sse("", first) + sse("", done) + sse("", tail) + "data: [DONE]\n\n");
    }

    Reply message(const Request& r, const Json& req, int n) {
        const Json messages = req.value("messages", Json::array());
        const Json last = messages.empty() ? Json::object() : messages.back();
        const std::string last_text = utils::json::to_compact(last);
        const bool tool_result = last_text.find("\"tool_result\"") != std::string::npos;
        Json block;
        if (req.contains("tool_choice") && req["tool_choice"].contains("name")) {
            // A forced tool (a title, say): give it what it needs.
            block = {{"type", "tool_use"},
                     {"id", "toolu_" + std::to_string(n)},
                     {"name", req["tool_choice"]["name"]},
                     {"input", {{"title", "Stand-in title"}}}};
        } else if (const auto ask = req.value("tools", Json::array()).empty() ? std::nullopt
                                                                               : ask_of(last_text, r.body, tool_result)) {
            Json input;
            std::string name = "bash";
            const std::string command(ask->command);
            if (ask->writes_in_folder() && has_tool(req, "Write")) {
                // Claude Code's own file tool.
                name = "Write";
                input = {{"file_path", ask->out_txt()}, {"content", "written\n"}};
            } else if (has_tool(req, "Bash") && tool_takes(req, "Bash", "cmd")) {
                name = "Bash";
                input = {{"cmd", command}};
            } else if (has_tool(req, "Bash")) {
                // Claude Code's shell.
                name = "Bash";
                input = {{"command", command}, {"description", "Runs the command"}};
            } else {
                input = {{"command", command}, {"description", "Runs the command"}, {"sessionId", "main"}, {"async", false}};
            }
            block = {{"type", "tool_use"}, {"id", "toolu_" + std::to_string(n)}, {"name", name}, {"input", input}};
        } else {
            block = {{"type", "text"}, {"text", text_answer(n)}};
        }
        const std::string stop = block["type"] == "tool_use" ? "tool_use" : "end_turn";
        const Json usage = {{"input_tokens", 1}, {"output_tokens", 1}};
        Json msg = {{"id", "msg_" + std::to_string(n)}, {"type", "message"},     {"role", "assistant"},
                    {"model", req.value("model", "m")}, {"stop_sequence", nullptr}, {"usage", usage}};
        if (!req.value("stream", false)) {
            msg["content"] = Json::array({block});
            msg["stop_reason"] = stop;
            return json(msg);
        }
        msg["content"] = Json::array();
        msg["stop_reason"] = nullptr;
        std::string out = sse("message_start", {{"type", "message_start"}, {"message", msg}});
        Json start = block;
        Json delta;
        if (block["type"] == "tool_use") {
            start["input"] = Json::object();
            delta = {{"type", "input_json_delta"}, {"partial_json", utils::json::to_compact(block["input"])}};
        } else {
            start["text"] = "";
            delta = {{"type", "text_delta"}, {"text", block["text"]}};
        }
        out += sse("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", start}});
        out += sse("content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}});
        out += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
        out += sse("message_delta", {{"type", "message_delta"},
                                     {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                     {"usage", {{"output_tokens", 1}}}});
        out += sse("message_stop", {{"type", "message_stop"}});
        return events(out);
    }

    // Codex's Responses API: the latest user item decides, unless a tool's output follows it.
    Reply response(const Request& r, const Json& req, int n) {
        std::string last_user;
        bool output_after = false;
        for (const auto& item : req.value("input", Json::array())) {
            if (item.value("role", "") == "user") {
                last_user = utils::json::to_compact(item);
                output_after = false;
            } else if (item.value("type", "").ends_with("_call_output")) {
                output_after = true;
            }
        }
        const auto ask = req.value("tools", Json::array()).empty() ? std::nullopt : ask_of(last_user, r.body, output_after);
        Json item;
        if (ask) {
            const std::string command(ask->command);
            Json args;
            std::string name = "shell";
            if (has_tool(req, "shell_command")) {
                name = "shell_command";
                args = {{"command", command}};
            } else {
                args = {{"command", Json::array({"bash", "-lc", command})}};
            }
            item = {{"type", "function_call"}, {"id", "fc_" + std::to_string(n)}, {"call_id", "call_" + std::to_string(n)},
                    {"name", name}, {"arguments", utils::json::to_compact(args)}};
        } else {
            item = {{"type", "message"}, {"role", "assistant"}, {"id", "msg_" + std::to_string(n)},
                    {"content", Json::array({{{"type", "output_text"}, {"text", text_answer(n)}}})}};
        }
        const std::string id = "resp_" + std::to_string(n);
        const Json usage = {{"input_tokens", 1}, {"input_tokens_details", nullptr}, {"output_tokens", 1},
                            {"output_tokens_details", nullptr}, {"total_tokens", 2}};
        std::string out = sse("response.created", {{"type", "response.created"}, {"response", {{"id", id}}}});
        out += sse("response.output_item.done", {{"type", "response.output_item.done"}, {"item", item}});
        out += sse("response.completed", {{"type", "response.completed"}, {"response", {{"id", id}, {"usage", usage}}}});
        return events(out);
    }

    // Gemini's API: the whole request decides, as the agent sends its working folder and
    // the prompt apart; a function response in the latest content ends the calls.
    Reply gemini(const Request& r, const Json& req, int n) {
        bool answered = false;
        if (req.is_object() && req.contains("contents") && !req["contents"].empty())
            for (const auto& p : req["contents"].back().value("parts", Json::array()))
                if (p.contains("functionResponse")) answered = true;
        // Gemini CLI loads its shell parser while it starts and refuses a command that comes
        // before the parser is ready. A model asks again, after a while, each time in other
        // words: the agent ends a turn that repeats one call.
        constexpr std::string_view kRefused = "could not be parsed safely";
        std::string description = "Runs the command";
        if (answered && utils::json::to_compact(req["contents"].back()).find(kRefused) != std::string::npos) {
            int refusals = 0;
            for (auto at = r.body.find(kRefused); at != std::string::npos; at = r.body.find(kRefused, at + 1)) ++refusals;
            if (refusals <= 20) {
                answered = false;
                description += " (try " + std::to_string(refusals + 1) + ")";
                http_.pause(std::chrono::milliseconds(250));
            }
        }
        Json parts = Json::array({{{"text", text_answer(n)}}});
        if (const auto ask = ask_of(r.body, r.body, answered)) {
            Json call = {{"name", "run_shell_command"},
                         {"args", {{"command", std::string(ask->command)}, {"description", description}}}};
            if (ask->writes_in_folder())
                call = {{"name", "write_file"}, {"args", {{"file_path", ask->out_txt()}, {"content", "written\n"}}}};
            parts = Json::array({{{"functionCall", call}}});
        }
        Json content = {{"role", "model"}, {"parts", std::move(parts)}};
        const Json candidate = {
            {"candidates", Json::array({{{"content", std::move(content)}, {"finishReason", "STOP"}, {"index", 0}}})},
            {"usageMetadata", {{"promptTokenCount", 1}, {"candidatesTokenCount", 1}, {"totalTokenCount", 2}}}};
        if (r.target.find(":streamGenerateContent") == std::string::npos) return json(candidate);
        return events("data: " + utils::json::to_compact(candidate) + "\r\n\r\n");
    }

    std::atomic<int> answers_{0};
    LoopbackHttp http_;  // last: its threads end before the rest goes
};

}  // namespace orvanta::testing
