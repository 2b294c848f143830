// Request bodies of the MCP endpoint nested deeper than it reads: refused as
// undeserialisable, and the server answers the next request.

#include "server/route_fixture.hpp"

namespace orvanta::testing {
namespace {

constexpr const char* kHeaders = "Accept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string initialize(const std::string& client_info) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","clientInfo":)" +
           client_info + "}}";
}

class McpBodyTest : public RouteFixture {};

TEST_F(McpBodyTest, DeepBodiesAreRefusedAndTheServerGoesOn) {
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    // The body's own object and "params" are two levels of the limit.
    const Case cases[] = {
        {"at the limit", initialize(nested(126)), 200},
        {"one level past it", initialize(nested(127)), 415},
        {"sixty thousand levels", initialize(nested(60'000)), 415},
        {"deep in an array of messages", "[" + initialize(nested(60'000)) + "]", 415},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = http_request(port_, "POST", "/mcp", c.body, kHeaders);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 415) {
            EXPECT_EQ(reply.body, "fail to deserialize request body nested deeper than 128 levels");
        }
    }
    EXPECT_EQ(http_request(port_, "POST", "/mcp", initialize("{}"), kHeaders).status, 200);
}

}  // namespace
}  // namespace orvanta::testing
