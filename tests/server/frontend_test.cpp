/*
 * Checks how a requested path becomes a web reply. Most tests give FrontendRoutes a small
 * in-memory table in place of the embedded files, then look at status, type and body. A path found
 * in the table is served as it is, any other path gets the index page, and the index gets the
 * analytics id written into its empty script element. The last test looks at the embedded table
 * itself, whose index must hold that same script element.
 */
#include <gtest/gtest.h>

#include <map>

#include "server/routes/frontend.hpp"
#include "server/web_assets.hpp"

namespace orvanta::server::routes {
namespace {

const std::string kIndex = "<html><head><script id=\"__analytics__\"></script></head></html>";

// The map is held by a shared pointer, so copies of the returned lookup use one table and its
// strings stay alive as long as any copy does. A miss gives no value, which is what sends the
// routes to the index.
AssetLookup table_lookup(std::map<std::string, std::string> files) {
    auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(files));
    return [shared](std::string_view path) -> std::optional<WebAsset> {
        auto it = shared->find(std::string(path));
        if (it == shared->end()) return std::nullopt;
        return WebAsset{it->first, it->second};
    };
}

std::string content_type(const http::Response& r) {
    return std::string(http::find_header(r.headers, "Content-Type").value_or(""));
}

TEST(Frontend, ServesFilesAndFallsBackToIndex) {
    FrontendRoutes frontend(table_lookup({{"index.html", kIndex},
                                          {"favicon.ico", "ICO"},
                                          {"assets/app.js", "let m = '<script id=\"__analytics__\"></script>';"},
                                          {"fonts/a.woff2", "W"}}),
                            "abc");
    // The id is inserted as a quoted script string. The same empty element inside app.js must stay
    // untouched, since only the index is rewritten.
    const std::string injected =
        "<html><head><script id=\"__analytics__\">window.__ANALYTICS_ANONYMOUS_ID__ = \"abc\";</script></head></html>";

    struct Case {
        std::string path;
        std::string type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"index.html", "text/html", injected},
        {"tasks/123", "text/html", injected},  // client-side route
        {"Index.html", "text/html", injected},  // letter case counts: falls back
        {"favicon.ico", "image/x-icon", "ICO"},
        {"assets\\app.js", "text/javascript", "let m = '<script id=\"__analytics__\"></script>';"},  // unchanged
        {"fonts/a.woff2", "font/woff2", "W"},
    };
    for (const auto& c : cases) {
        auto r = frontend.serve_asset(c.path);
        EXPECT_EQ(r.status, 200u) << c.path;
        EXPECT_EQ(content_type(r), c.type) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        // No caching headers of any kind.
        EXPECT_EQ(r.headers.size(), 1u) << c.path;
    }
}

TEST(Frontend, LeadingSlashesAndEscapedBackslashesReachTheFile) {
    FrontendRoutes frontend(table_lookup({{"index.html", kIndex}, {"favicon.ico", "ICO"}, {"a/b.css", "C"}}), "id");
    http::Request req;
    req.params = {{"path", "/favicon.ico"}};
    auto r = frontend_path(frontend, req);
    // Drive the coroutine to completion on a tiny context.
    boost::asio::io_context io;
    http::Response out;
    // Nothing runs until io.run(), which returns once the coroutine has ended and this handler has
    // filled out.
    boost::asio::co_spawn(io, std::move(r), [&](std::exception_ptr, http::Response res) { out = std::move(res); });
    io.run();
    EXPECT_EQ(out.body, "ICO");
    EXPECT_EQ(content_type(out), "image/x-icon");

    http::Request req2;
    // "%5C" is an escaped backslash, so the path becomes "a\b.css" and then "a/b.css", the key in
    // the table.
    req2.params = {{"path", "a%5Cb.css"}};
    boost::asio::io_context io2;
    boost::asio::co_spawn(io2, frontend_path(frontend, req2), [&](std::exception_ptr, http::Response res) { out = std::move(res); });
    io2.run();
    EXPECT_EQ(out.body, "C");
}

TEST(Frontend, IdCannotCloseTheScriptElement) {
    FrontendRoutes frontend(table_lookup({{"index.html", kIndex}}), "</script><b>&\"x\n");
    auto body = frontend.serve_asset("").body;
    EXPECT_EQ(body.find("</script><b>"), std::string::npos);
    EXPECT_NE(body.find(R"("\u003c/script\u003e\u003cb\u003e\u0026\"x\n")"), std::string::npos) << body;
}

TEST(Frontend, WithoutIndexAnswers404) {
    FrontendRoutes frontend(table_lookup({{"favicon.ico", "ICO"}}), "id");
    auto r = frontend.serve_asset("nothing");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "404 Not Found");
    EXPECT_TRUE(r.headers.empty());
}

TEST(Frontend, EmbeddedTableIsSortedAndHoldsTheIndex) {
    auto table = web_assets();
    ASSERT_FALSE(table.empty());
    // Strictly ascending order also rules out the same path appearing twice.
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path_view(), table[i].path_view());
    const auto* index = find_web_asset("index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_NE(index->bytes().find("<script id=\"__analytics__\"></script>"), std::string_view::npos);
    EXPECT_EQ(find_web_asset("index.htm"), nullptr);
}

}  // namespace
}  // namespace orvanta::server::routes
