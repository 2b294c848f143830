#pragma once

// A loopback stand-in of the model services that Claude Code, Codex, OpenCode, Copilot and
// Amp talk to, for the tests that run those programs themselves: the Chat Completions API,
// the Messages API (under any prefix, as Amp's service proxies it), the Responses API and
// the JSON calls of Amp's own service. Every request is kept.
//
// The latest message of a conversation with tools decides the answer. A user message holding
// kWriteMarker gets a call of the agent's shell tool that writes out.txt, one holding
// kSleepMarker a call that runs `sleep 313`; a tool result, or any other message, gets a
// short text. The shell tool is recognised by its name and its parameters among the
// request's tools, so the call fits the agent that asked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/json/writer.hpp"

namespace orvanta::testing {

class ModelApiStandIn {
public:
    using Json = utils::json::Json;
    struct Request {
        std::string method;
        std::string target;
        std::string body;
    };

    static constexpr std::string_view kWriteMarker = "WRITE_FILE";
    static constexpr std::string_view kSleepMarker = "RUN_SLEEP";
    static constexpr std::string_view kWriteCommand = "printf 'written\\n' > out.txt";
    static constexpr std::string_view kSleepCommand = "sleep 313";

    ModelApiStandIn() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 64);
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~ModelApiStandIn() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accepting_.join();
        {
            std::lock_guard lock(mu_);
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : connections_) t.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    /// The bodies of the model calls (Chat Completions, Messages or Responses) so far.
    std::vector<Json> model_calls() const {
        std::vector<Json> out;
        for (const auto& r : requests())
            if (is_model_call(r.target)) out.push_back(Json::parse(r.body, nullptr, false));
        return out;
    }

    /// Whether some model call carries every one of `texts` (a resumed session sends
    /// the earlier turns with the new prompt).
    bool some_call_holds(std::initializer_list<std::string_view> texts) const {
        for (const auto& call : model_calls()) {
            const std::string body = utils::json::to_compact(call);
            bool all = true;
            for (auto t : texts) all = all && body.find(t) != std::string::npos;
            if (all) return true;
        }
        return false;
    }

private:
    static bool is_model_call(const std::string& target) {
        return target.find("/chat/completions") != std::string::npos || target.find("/messages") != std::string::npos ||
               target.find("/responses") != std::string::npos;
    }

    void accept_loop() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (stopping_) {
                ::close(c);
                return;
            }
            std::lock_guard lock(mu_);
            open_.push_back(c);
            connections_.emplace_back([this, c] { serve(c); });
        }
    }

    // One connection: requests one after another (keep-alive) until the peer closes.
    void serve(int c) {
        std::string data;
        char buf[65536];
        for (;;) {
            std::size_t head_end = data.find("\r\n\r\n");
            while (head_end == std::string::npos) {
                const auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) return finish(c);
                data.append(buf, static_cast<std::size_t>(n));
                head_end = data.find("\r\n\r\n");
            }
            const std::string head = data.substr(0, head_end);
            std::size_t length = 0;
            std::string lower = head;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                length = std::stoul(lower.substr(at + 17));
            while (data.size() < head_end + 4 + length) {
                const auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) return finish(c);
                data.append(buf, static_cast<std::size_t>(n));
            }
            Request r;
            const std::string line = head.substr(0, head.find("\r\n"));
            r.method = line.substr(0, line.find(' '));
            r.target = line.substr(r.method.size() + 1, line.rfind(' ') - r.method.size() - 1);
            r.body = data.substr(head_end + 4, length);
            data.erase(0, head_end + 4 + length);
            {
                std::lock_guard lock(mu_);
                requests_.push_back(r);
            }
            const auto [type, body] = answer(r);
            // Another call of a model API (a list of models, say) is one the stand-in lacks.
            const bool unknown = r.target.starts_with("/v1/") && !is_model_call(r.target);
            const std::string reply = std::string(unknown ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                                      "\r\nContent-Type: " + type +
                                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            for (std::size_t sent = 0; sent < reply.size();) {
                const auto n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return finish(c);
                sent += static_cast<std::size_t>(n);
            }
        }
    }

    void finish(int c) {
        std::lock_guard lock(mu_);
        open_.remove(c);
        ::close(c);
    }

    std::pair<std::string, std::string> answer(const Request& r) {
        const Json req = Json::parse(r.body, nullptr, false);
        const int n = ++answers_;
        if (r.target.find("/chat/completions") != std::string::npos) return chat_completion(req, n);
        if (r.target.find("/messages") != std::string::npos && r.target.find("count_tokens") == std::string::npos)
            return message(req, n);
        if (r.target.find("/responses") != std::string::npos) return response(req, n);
        // Amp's service: {"ok":true,"result":…}; only who the user is matters.
        Json result = Json::object();
        if (r.target.find("getUserInfo") != std::string::npos)
            result = {{"id", "user-1"},         {"email", "test@example.com"}, {"username", "test"},
                      {"displayName", "Test"},  {"emailVerified", true},       {"siteAdmin", false},
                      {"features", Json::array()}};
        return {"application/json", utils::json::to_compact(Json{{"ok", true}, {"result", result}})};
    }

    // The command the latest message asks for; none once a tool result came back.
    static std::optional<std::string_view> command_for(const Json& last, bool is_tool_result) {
        if (is_tool_result) return std::nullopt;
        const std::string text = utils::json::to_compact(last);
        if (text.find(kWriteMarker) != std::string::npos) return kWriteCommand;
        if (text.find(kSleepMarker) != std::string::npos) return kSleepCommand;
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

    std::pair<std::string, std::string> chat_completion(const Json& req, int n) {
        const Json messages = req.value("messages", Json::array());
        const Json last = messages.empty() ? Json::object() : messages.back();
        // A call without tools (a title, say) only ever gets text.
        const bool tools = !req.value("tools", Json::array()).empty();
        const auto command = tools ? command_for(last, last.value("role", "") == "tool") : std::nullopt;
        const std::string text = "Stand-in answer " + std::to_string(n);
        Json message = {{"role", "assistant"}};
        if (command) {
            const Json args = {{"command", std::string(*command)}, {"description", "Runs the command"}};
            message["tool_calls"] = Json::array({{{"index", 0},
                                                  {"id", "call_" + std::to_string(n)},
                                                  {"type", "function"},
                                                  {"function", {{"name", "bash"}, {"arguments", utils::json::to_compact(args)}}}}});
        } else {
            message["content"] = text;
        }
        const std::string finish = command ? "tool_calls" : "stop";
        const Json usage = {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}};
        const Json base = {{"id", "chatcmpl-" + std::to_string(n)}, {"created", 1}, {"model", req.value("model", "m")}};
        if (!req.value("stream", false)) {
            Json whole = base;
            whole["object"] = "chat.completion";
            whole["choices"] = Json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}});
            whole["usage"] = usage;
            return {"application/json", utils::json::to_compact(whole)};
        }
        Json chunk = base;
        chunk["object"] = "chat.completion.chunk";
        Json first = chunk, done = chunk, tail = chunk;
        first["choices"] = Json::array({{{"index", 0}, {"delta", message}, {"finish_reason", nullptr}}});
        done["choices"] = Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", finish}}});
        tail["choices"] = Json::array();
        tail["usage"] = usage;
        return {"text/event-stream", sse("", first) + sse("", done) + sse("", tail) + "data: [DONE]\n\n"};
    }

    std::pair<std::string, std::string> message(const Json& req, int n) {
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
        } else if (const auto command = req.value("tools", Json::array()).empty() ? std::nullopt
                                                                                   : command_for(last, tool_result)) {
            Json input;
            std::string name = "bash";
            if (has_tool(req, "Bash") && tool_takes(req, "Bash", "cmd")) {
                name = "Bash";
                input = {{"cmd", std::string(*command)}};
            } else if (has_tool(req, "Bash")) {
                // Claude Code's shell.
                name = "Bash";
                input = {{"command", std::string(*command)}, {"description", "Runs the command"}};
            } else {
                input = {{"command", std::string(*command)}, {"description", "Runs the command"},
                         {"sessionId", "main"}, {"async", false}};
            }
            block = {{"type", "tool_use"}, {"id", "toolu_" + std::to_string(n)}, {"name", name}, {"input", input}};
        } else {
            block = {{"type", "text"}, {"text", "Stand-in answer " + std::to_string(n)}};
        }
        const std::string stop = block["type"] == "tool_use" ? "tool_use" : "end_turn";
        const Json usage = {{"input_tokens", 1}, {"output_tokens", 1}};
        Json msg = {{"id", "msg_" + std::to_string(n)}, {"type", "message"},     {"role", "assistant"},
                    {"model", req.value("model", "m")}, {"stop_sequence", nullptr}, {"usage", usage}};
        if (!req.value("stream", false)) {
            msg["content"] = Json::array({block});
            msg["stop_reason"] = stop;
            return {"application/json", utils::json::to_compact(msg)};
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
        return {"text/event-stream", out};
    }

    // Codex's Responses API: the latest user item decides, unless a tool's output follows it.
    std::pair<std::string, std::string> response(const Json& req, int n) {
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
        const auto command = req.value("tools", Json::array()).empty() ? std::nullopt
                                                                        : command_for(Json(last_user), output_after);
        Json item;
        if (command) {
            Json args;
            std::string name = "shell";
            if (has_tool(req, "shell_command")) {
                name = "shell_command";
                args = {{"command", std::string(*command)}};
            } else {
                args = {{"command", Json::array({"bash", "-lc", std::string(*command)})}};
            }
            item = {{"type", "function_call"}, {"id", "fc_" + std::to_string(n)}, {"call_id", "call_" + std::to_string(n)},
                    {"name", name}, {"arguments", utils::json::to_compact(args)}};
        } else {
            item = {{"type", "message"}, {"role", "assistant"}, {"id", "msg_" + std::to_string(n)},
                    {"content", Json::array({{{"type", "output_text"}, {"text", "Stand-in answer " + std::to_string(n)}}})}};
        }
        const std::string id = "resp_" + std::to_string(n);
        const Json usage = {{"input_tokens", 1}, {"input_tokens_details", nullptr}, {"output_tokens", 1},
                            {"output_tokens_details", nullptr}, {"total_tokens", 2}};
        std::string out = sse("response.created", {{"type", "response.created"}, {"response", {{"id", id}}}});
        out += sse("response.output_item.done", {{"type", "response.output_item.done"}, {"item", item}});
        out += sse("response.completed", {{"type", "response.completed"}, {"response", {{"id", id}, {"usage", usage}}}});
        return {"text/event-stream", out};
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> answers_{0};
    std::thread accepting_;
    std::vector<std::thread> connections_;  // guarded by mu_ until joined
    std::list<int> open_;
    mutable std::mutex mu_;
    std::vector<Request> requests_;
};

}  // namespace orvanta::testing
