#pragma once

// A loopback stand-in of Gemini's model API for the tests that run the real Gemini CLI.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "utils/json/writer.hpp"

namespace orvanta::executors::testing {

namespace stand_in_detail {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using utils::json::Json;
using namespace std::chrono_literals;
}  // namespace stand_in_detail
using namespace stand_in_detail;

// A prompt holding this marker gets a write_file call for out.txt in the folder that
// follows it, or else in the folder the agent says it works in.
inline constexpr std::string_view kWriteMarker = "WRITE_FILE ";
// A prompt holding this marker gets its answer only after a long pause.
inline constexpr std::string_view kSlowMarker = "SLOW_ANSWER";
// A prompt holding this marker gets a shell call running `sleep 313`.
inline constexpr std::string_view kSleepMarker = "RUN_SLEEP";

// The part of a request that the current turn asked: a follow-up's prompt carries the
// earlier turns' prompts in its history, whose markers are not to be acted on again.
inline std::string_view current_request(std::string_view body) {
    constexpr std::string_view kCurrent = "=== CURRENT REQUEST ===";
    const auto at = body.rfind(kCurrent);
    return at == std::string_view::npos ? body : body.substr(at);
}

// The folder the agent says it works in, from its system prompt; empty when it says none.
inline std::string working_folder(const std::string& body) {
    constexpr std::string_view kWorking = "working in the directory: ";
    const auto w = body.find(kWorking);
    if (w == std::string::npos) return {};
    const auto start = w + kWorking.size();
    return body.substr(start, body.find_first_of(" \"\\", start) - start);
}

/// Which model API the stand-in speaks: Gemini's, or the Chat Completions of an
/// OpenAI-compatible service (Qwen Code's; its base URL is `base_url()` + "/v1").
enum class ModelDialect { Gemini, ChatCompletions };

// A loopback stand-in of the model API: a streamed answer is one SSE event (Gemini) or
// the chunks and [DONE] of a completion, with a write_file call for a prompt with the
// marker that has no function response yet, a shell call for the sleep marker, else a
// short text. Every request body is kept.
class ModelStandIn {
public:
    explicit ModelStandIn(ModelDialect dialect = ModelDialect::Gemini)
        : dialect_(dialect), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~ModelStandIn() {
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket wake(io_);
        wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        accepting_.join();
        for (auto& t : connections_) t.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> bodies() {
        std::lock_guard lock(mu_);
        return bodies_;
    }

private:
    void accept_loop() {
        for (;;) {
            tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (stopping_ || ec) return;
            connections_.emplace_back([this, sock = std::make_shared<tcp::socket>(std::move(s))] { serve(*sock); });
        }
    }

    void serve(tcp::socket& s) {
        asio::streambuf in;
        for (;;) {
            boost::system::error_code ec;
            const std::size_t head_len = asio::read_until(s, in, "\r\n\r\n", ec);
            if (ec) return;
            std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + head_len);
            in.consume(head_len);
            std::size_t length = 0;
            std::istringstream lines(head);
            std::string request_line;
            std::getline(lines, request_line);
            for (std::string h; std::getline(lines, h);) {
                std::string lower = h;
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (lower.starts_with("content-length:")) length = std::stoul(h.substr(15));
            }
            if (in.size() < length) asio::read(s, in, asio::transfer_exactly(length - in.size()), ec);
            if (ec) return;
            std::string body(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + length);
            in.consume(length);
            {
                std::lock_guard lock(mu_);
                bodies_.push_back(body);
            }
            std::string type = "application/json";
            std::string answer = R"({"totalTokens":1})";
            if (dialect_ == ModelDialect::ChatCompletions) {
                const Json request = Json::parse(body, nullptr, false);
                const bool streamed = request.is_object() && request.value("stream", false);
                if (streamed) type = "text/event-stream";
                answer = completion(body, streamed);
            } else if (request_line.find(":streamGenerateContent") != std::string::npos) {
                type = "text/event-stream";
                answer = "data: " + utils::json::to_compact(candidate(body)) + "\r\n\r\n";
                if (body.find(kSlowMarker) != std::string::npos)
                    for (int i = 0; i < 300 && !stopping_; ++i) std::this_thread::sleep_for(100ms);
            } else if (request_line.find(":generateContent") != std::string::npos) {
                answer = utils::json::to_compact(candidate(body));
            }
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                         "\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer;
            asio::write(s, asio::buffer(response), ec);
            if (ec) return;
        }
    }

    static Json candidate(const std::string& body) {
        // Without a folder in the prompt, the folder the agent says it works in.
        auto folder_of = [&](std::size_t start) {
            return body.substr(start, body.find_first_of(" \"\\", start) - start);
        };
        const Json request = Json::parse(body, nullptr, false);
        Json parts = Json::array({{{"text", "Hello from the stand-in"}}});
        bool answered = false;
        if (request.is_object() && request.contains("contents") && !request["contents"].empty())
            for (const auto& p : request["contents"].back().value("parts", Json::array()))
                if (p.contains("functionResponse")) answered = true;
        const std::string_view asked = current_request(body);
        if (asked.find(kSleepMarker) != std::string_view::npos && !answered) {
            Json args = {{"command", "sleep 313"}, {"description", "Wait"}};
            parts = Json::array({{{"functionCall", {{"name", "run_shell_command"}, {"args", std::move(args)}}}}});
        } else if (const auto at = asked.find(kWriteMarker); at != std::string::npos && !answered) {
            const std::size_t in_body = static_cast<std::size_t>(asked.data() - body.data()) + at;
            std::string folder = folder_of(in_body + kWriteMarker.size());
            if (folder.empty() || folder.front() != '/') folder = working_folder(body);
            Json args = {{"file_path", (fs::path(folder) / "out.txt").string()}, {"content", "written\n"}};
            parts = Json::array({{{"functionCall", {{"name", "write_file"}, {"args", std::move(args)}}}}});
        }
        Json content = {{"role", "model"}, {"parts", std::move(parts)}};
        return {{"candidates", Json::array({{{"content", std::move(content)}, {"finishReason", "STOP"}, {"index", 0}}})},
                {"usageMetadata", {{"promptTokenCount", 1}, {"candidatesTokenCount", 1}, {"totalTokenCount", 2}}}};
    }

    // A tool call for a marker of the current request that no tool result answers yet.
    static std::optional<std::pair<std::string, Json>> chat_tool_call(const std::string& body) {
        const Json request = Json::parse(body, nullptr, false);
        if (!request.is_object() || !request.contains("messages") || request["messages"].empty()) return std::nullopt;
        if (request["messages"].back().value("role", "") == "tool") return std::nullopt;
        const std::string_view asked = current_request(body);
        if (asked.find(kSleepMarker) != std::string_view::npos)
            return std::pair<std::string, Json>{"run_shell_command",
                                                {{"command", "sleep 313"}, {"description", "Wait"}, {"is_background", false}}};
        if (asked.find(kWriteMarker) != std::string_view::npos) {
            const std::string folder = working_folder(body);
            return std::pair<std::string, Json>{
                "write_file", {{"file_path", (fs::path(folder) / "out.txt").string()}, {"content", "written\n"}}};
        }
        return std::nullopt;
    }

    static std::string completion(const std::string& body, bool streamed) {
        static std::atomic<int> calls{0};
        const std::string id = "chatcmpl-" + std::to_string(++calls);
        const auto call = chat_tool_call(body);
        Json delta = {{"role", "assistant"}};
        std::string finish = "stop";
        if (call) {
            delta["content"] = nullptr;
            delta["tool_calls"] = Json::array({{{"index", 0},
                                                {"id", "call_" + std::to_string(calls.load())},
                                                {"type", "function"},
                                                {"function",
                                                 {{"name", call->first}, {"arguments", utils::json::to_compact(call->second)}}}}});
            finish = "tool_calls";
        } else {
            delta["content"] = "Hello from the stand-in";
        }
        const Json usage = {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}};
        if (!streamed) {
            Json message = delta;
            return utils::json::to_compact(Json{{"id", id},
                                                {"object", "chat.completion"},
                                                {"created", 1},
                                                {"model", "stand-in"},
                                                {"choices", Json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
                                                {"usage", usage}});
        }
        auto chunk = [&](Json d, Json reason, bool with_usage) {
            Json c = {{"id", id},
                      {"object", "chat.completion.chunk"},
                      {"created", 1},
                      {"model", "stand-in"},
                      {"choices", Json::array({{{"index", 0}, {"delta", std::move(d)}, {"finish_reason", std::move(reason)}}})}};
            if (with_usage) c["usage"] = usage;
            return "data: " + utils::json::to_compact(c) + "\n\n";
        };
        return chunk(delta, nullptr, false) + chunk(Json::object(), finish, true) + "data: [DONE]\n\n";
    }

    ModelDialect dialect_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accepting_;
    std::vector<std::thread> connections_;
    std::mutex mu_;
    std::vector<std::string> bodies_;
};

}  // namespace orvanta::executors::testing
