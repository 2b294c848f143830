#include <gtest/gtest.h>

#include "server/http/router.hpp"
#include "server/port.hpp"

namespace orvanta::server {
namespace {

struct PortCase {
    std::string input;
    std::variant<std::uint16_t, std::string> expected;
};

TEST(ParsePort, Table) {
    const std::string digit = "Invalid port number: invalid digit found in string";
    const std::string empty = "Invalid port number: cannot parse integer from empty string";
    const std::vector<PortCase> cases = {
        {"8080", std::uint16_t{8080}},
        {"  8080  ", std::uint16_t{8080}},
        {"8080\n", std::uint16_t{8080}},
        {"+8080", std::uint16_t{8080}},
        {"\x1b[32m8080\x1b[0m", std::uint16_t{8080}},
        {"65535", std::uint16_t{65535}},
        {"0", std::uint16_t{0}},
        {"", empty},
        {"   ", empty},
        {"-1", digit},
        {"80a", digit},
        {"+", digit},
        {"8 080", digit},
        {"abc", digit},
        {"65536", std::string("Invalid port number: number too large to fit in target type")},
        {"70000", std::string("Invalid port number: number too large to fit in target type")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(port::parse_port(c.input), c.expected) << "input: " << c.input;
    }
    auto bad_utf8 = port::parse_port("80\xff");
    ASSERT_TRUE(std::holds_alternative<std::string>(bad_utf8));
    EXPECT_EQ(std::get<std::string>(bad_utf8).rfind("Invalid UTF-8 in port string: ", 0), 0u);
}

TEST(ResolvePort, OrderOfSources) {
    using port::PortSource;
    EXPECT_EQ(port::resolve_port(std::string("3000"), 4000), PortSource::env_var(3000));
    EXPECT_EQ(port::resolve_port(std::string("0"), 4000), PortSource::config_file(4000));
    EXPECT_EQ(port::resolve_port(std::string("abc"), std::nullopt), PortSource::automatic());
    EXPECT_EQ(port::resolve_port(std::nullopt, 0), PortSource::automatic());
    EXPECT_EQ(port::resolve_port(std::nullopt, std::nullopt), PortSource::automatic());

    EXPECT_EQ(PortSource::env_var(3000).description(), "Using port 3000 from BACKEND_PORT environment variable");
    EXPECT_EQ(PortSource::config_file(3000).description(), "Using port 3000 from config (preferred_backend_port)");
    EXPECT_EQ(PortSource::automatic().description(), "Using port auto-assignment (no port configured)");
}

TEST(Router, LiteralsWinAndMethodsAnswer405) {
    http::Router r;
    auto h = [](http::Request&) -> boost::asio::awaitable<http::Response> { co_return http::Response::empty(200); };
    r.route("GET", "/", h);
    r.route("GET", "/{*path}", h);
    r.route("POST", "/api/projects/from-github", h);
    r.route("GET", "/api/projects/{id}", h);
    r.route("GET", "/api/tasks/{task_id}/files/{*path}", h);
    r.route("*", "/mcp", h);
    r.route("*", "/mcp/{*rest}", h);

    auto m = r.match("GET", "/api/projects/from-github");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->handler, nullptr);  // the literal POST route wins: 405
    EXPECT_EQ(m->allow, "POST");

    m = r.match("GET", "/api/projects/abc");
    ASSERT_TRUE(m && m->handler);
    EXPECT_EQ(m->params.at(0).second, "abc");

    m = r.match("GET", "/api/tasks/t1/files/docs/notes/a.md");
    ASSERT_TRUE(m && m->handler);
    EXPECT_EQ(m->params.at(1).second, "docs/notes/a.md");

    EXPECT_TRUE(r.match("DELETE", "/mcp")->handler);
    EXPECT_TRUE(r.match("POST", "/mcp/x")->handler);
    m = r.match("GET", "/mcpx");
    ASSERT_TRUE(m && m->handler);
    EXPECT_EQ(m->params.at(0).second, "mcpx");  // a web-application path

    m = r.match("GET", "//favicon.ico");
    ASSERT_TRUE(m && m->handler);
    EXPECT_EQ(m->params.at(0).second, "/favicon.ico");
    EXPECT_EQ(r.match("POST", "/anything")->handler, nullptr);
}

}  // namespace
}  // namespace orvanta::server
