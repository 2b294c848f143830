#pragma once

// A client of the MCP endpoint over the loopback listener: JSON-RPC messages posted
// with the transport's headers, a session opened by the handshake, a tool called and
// the document of its one text item read.

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "server/route_fixture.hpp"

namespace orvanta::testing {

inline constexpr const char* kMcpHeaders =
    "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";

/// The JSON-RPC message of a one-event stream.
inline Json event_data(const std::string& body) {
    std::string data;
    std::size_t pos = 0;
    while ((pos = body.find("data: ", pos)) != std::string::npos) {
        const auto end = body.find('\n', pos);
        if (!data.empty()) data += "\n";
        data += body.substr(pos + 6, end - pos - 6);
        pos = end;
    }
    return Json::parse(data, nullptr, false);
}

inline std::string header_value(const std::string& head, std::string name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

inline Json rpc(int id, const std::string& method, Json params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

/// Posts one message to "/mcp", in `session` when one is given.
inline HttpReply mcp_post(std::uint16_t port, const Json& message, const std::string& session = {}) {
    std::string headers = kMcpHeaders;
    if (!session.empty()) headers += "Mcp-Session-Id: " + session + "\r\n";
    return http_request(port, "POST", "/mcp", message.dump(), headers);
}

/// A serving session: initialize answered, the initialized notification sent.
inline std::string open_mcp_session(std::uint16_t port) {
    auto reply = mcp_post(port, rpc(1, "initialize", {{"protocolVersion", "2025-03-26"},
                                                      {"capabilities", Json::object()},
                                                      {"clientInfo", {{"name", "t"}, {"version", "1"}}}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    const std::string id = header_value(reply.head, "Mcp-Session-Id");
    EXPECT_FALSE(id.empty()) << reply.head;
    EXPECT_EQ(mcp_post(port, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, id).status, 202);
    return id;
}

/// The JSON-RPC answer to one request of `session`.
inline Json mcp_request(std::uint16_t port, const std::string& session, const std::string& method,
                        Json params = Json::object()) {
    auto reply = mcp_post(port, rpc(7, method, std::move(params)), session);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return event_data(reply.body);
}

/// A tool's result: the document parsed from its one text item, and its error flag.
/// An answer that is not a tool's result (a JSON-RPC error) fails the test and comes
/// back whole, flagged as an error.
inline std::pair<Json, bool> mcp_tool(std::uint16_t port, const std::string& session, const std::string& name,
                                      Json arguments) {
    const Json answer =
        mcp_request(port, session, "tools/call", {{"name", name}, {"arguments", std::move(arguments)}});
    if (!answer.is_object() || !answer.contains("result") || !answer["result"]["content"].is_array() ||
        answer["result"]["content"].empty()) {
        ADD_FAILURE() << "not a tool's result: " << answer.dump();
        return {answer, true};
    }
    const Json& result = answer["result"];
    EXPECT_EQ(result["content"].size(), 1u) << answer.dump();
    const std::string text = result["content"][0]["text"].get<std::string>();
    Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded()) document = text;
    return {document, result["isError"].get<bool>()};
}

}  // namespace orvanta::testing
