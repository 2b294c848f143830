/*
 * Drives the share bridge over real loopback HTTP and checks both of its sides: the replies to
 * requests and the events its channel hands to subscribers. Requests go through a blocking helper,
 * so a test can look at the channel right after the reply. A receiver must exist before the events
 * it is to see are posted. The forwarding test carries events on into a child's output stream, and
 * the bridge has to be released first so that this stream can end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "executors/agents/opencode/executor.hpp"
#include "executors/agents/opencode/share_bridge.hpp"
#include "support/http_client.hpp"
#include "utils/runtime.hpp"
#include "support/wait.hpp"

namespace orvanta::executors::opencode {
namespace {

using namespace std::chrono_literals;
using orvanta::testing::http_request;
using utils::json::Json;

std::shared_ptr<Bridge> started() { return utils::runtime::block_on(Bridge::start()); }

// A wrong status does not stop the test, as a fatal assertion cannot be used in a function that
// returns a value. A reply that is not JSON gives a discarded value, not an exception.
Json post(const Bridge& b, const std::string& path, const std::string& body, int expect = 200) {
    auto r = http_request(b.port(), "POST", path, body, "Content-Type: application/json\r\n");
    EXPECT_EQ(r.status, expect) << path << " " << body << ": " << r.head;
    return Json::parse(r.body, nullptr, false);
}

std::string sync_body(const std::string& session, const std::string& secret, const std::string& text) {
    return Json{{"sessionID", session}, {"secret", secret}, {"key", "session/part/" + session + "/m/p"},
                {"content", {{"type", "text"}, {"text", text}}}}
        .dump();
}

// Everything received without waiting.
std::vector<std::string> drain(utils::broadcast::Receiver<ShareSyncReq>& rx) {
    std::vector<std::string> out;
    for (;;) {
        auto got = rx.try_recv();
        if (auto* e = std::get_if<ShareSyncReq>(&got)) out.push_back(e->content["text"].get<std::string>());
        else break;
    }
    return out;
}

TEST(OpencodeBridge, SharesAndPublishesEverySyncWhateverItsSecret) {
    auto a = started();
    auto b = started();
    EXPECT_NE(a->port(), b->port());
    EXPECT_EQ(a->base_url(), "http://127.0.0.1:" + std::to_string(a->port()));

    // Events before anyone subscribed are gone.
    const Json first = post(*a, "/share_create", R"({"sessionID":"ses_0123456789abcdef"})");
    // The link ends in the last eight characters of the session id: ses_0123456789abcdef gives
    // 89abcdef.
    EXPECT_EQ(first["url"], a->base_url() + "/s/89abcdef");
    EXPECT_EQ(first["secret"].get<std::string>().size(), 36u);
    EXPECT_EQ(post(*a, "/share_sync", sync_body("ses_0123456789abcdef", first["secret"], "early")), Json::object());

    auto rx = a->subscribe();
    const Json second = post(*a, "/share_create", R"({"sessionID":"ses_0123456789abcdef"})");
    EXPECT_NE(first["secret"], second["secret"]);
    post(*a, "/share_sync", sync_body("ses_0123456789abcdef", second["secret"], "kept"));
    // The replaced secret, another bridge's secret, an unknown session: OpenCode sends all
    // of these for its own session (a second create, a continued session), so each is
    // published like a matching one.
    post(*a, "/share_sync", sync_body("ses_0123456789abcdef", first["secret"], "stale"));
    const Json other = post(*b, "/share_create", R"({"sessionID":"ses_0123456789abcdef"})");
    post(*a, "/share_sync", sync_body("ses_0123456789abcdef", other["secret"], "foreign"));
    post(*a, "/share_sync", sync_body("ses_unknown", second["secret"], "unknown"));
    // drain does not wait, so this relies on an event being in the channel by the time its request
    // is answered. "early" is absent because it was posted before subscribe.
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"kept", "stale", "foreign", "unknown"}));

    // Short, empty and unreadable session ids; multi-byte ids are cut by characters.
    EXPECT_EQ(post(*a, "/share_create", R"({"sessionID":"abcde"})")["url"], a->base_url() + "/s/abcde");
    EXPECT_EQ(post(*a, "/share_create", "{}")["url"], a->base_url() + "/s/");
    EXPECT_EQ(post(*a, "/share_create", "not json")["url"], a->base_url() + "/s/");
    // Two letters and eight accented ones: the last eight characters take 16 bytes in UTF-8, so a
    // cut by bytes would keep four of them.
    EXPECT_EQ(post(*a, "/share_create", R"({"sessionID":"xx\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})")["url"],
              a->base_url() + "/s/\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
    EXPECT_EQ(post(*a, "/share_delete", "anything"), Json::object());

    // Bodies that are not a sync request.
    for (const char* body : {R"({"sessionID":"s","secret":"x","key":"k"})",
                             R"({"sessionID":"s","secret":"x","key":"k","content":1,"content":2})", "[]", "junk"})
        EXPECT_EQ(post(*a, "/share_sync", body, 400), Json::object()) << body;
    EXPECT_EQ(http_request(a->port(), "GET", "/share_sync").status, 405);
    EXPECT_EQ(http_request(a->port(), "POST", "/elsewhere", "{}").status, 404);
    // The receiver was emptied above, so an event here could come just from the creates, the
    // delete or the refused requests, and those must not publish.
    EXPECT_TRUE(drain(rx).empty());
}

TEST(OpencodeBridge, ShutdownClosesThePortAndTheChannel) {
    auto bridge = started();
    auto rx = bridge->subscribe();
    const auto port = bridge->port();
    bridge->shutdown();
    bridge->shutdown();
    // Status 0 is taken to mean that no reply came. The check is repeated because the port may
    // close a little after shutdown returns.
    EXPECT_TRUE(orvanta::testing::wait_until([port] { return http_request(port, "POST", "/share_create", "{}").status == 0; }));
    bridge.reset();
    // With the bridge and its server gone, the subscriber hears the end.
    auto ended = [&]() -> boost::asio::awaitable<bool> {
        // If something still held the channel open, this would go on waiting, and the test would
        // hang instead of failing an expectation.
        auto got = co_await rx.recv();
        co_return std::holds_alternative<utils::broadcast::Closed>(got);
    };
    EXPECT_TRUE(utils::runtime::block_on(ended()));
}

// A subscriber that falls behind loses the oldest events but keeps forwarding.
TEST(OpencodeBridge, ForwardingGoesOnAfterFallingBehind) {
    auto bridge = started();
    auto rx = bridge->subscribe();
    const Json created = post(*bridge, "/share_create", R"({"sessionID":"s"})");
    // Fill the channel past its capacity before the forwarder reads anything.
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 4200; ++i) {
                // A thread's numbers start at t * 10000, and 4200 is below 10000, so no text
                // occurs twice: thread 1 sends e10000 to e14199. Together the threads send 16800
                // events.
                const std::string text = "e" + std::to_string(t * 10000 + i);
                (void)http_request(bridge->port(), "POST", "/share_sync", sync_body("s", created["secret"], text),
                                   "Content-Type: application/json\r\n");
            }
        });
    }
    // Joined first so that "last" is the newest event and not among the oldest ones, which are
    // dropped.
    for (auto& s : senders) s.join();
    post(*bridge, "/share_sync", sync_body("s", created["secret"], "last"));
    // Releasing the bridge before forwarding lets the channel close, so the forwarder ends after
    // the queued events and the read loop below can finish.
    bridge.reset();

    // The forwarder writes through a tee of a child's output; a short-lived `cat` stands in.
    auto forward_all = [&]() -> boost::asio::awaitable<std::string> {
        utils::process::Command cmd;
        cmd.program = "/bin/cat";
        auto child = spawn_process_group(co_await boost::asio::this_coro::executor, cmd, StdinMode::Piped);
        // The taken handle is dropped at once, which closes the pipe: cat reads end of file and
        // exits without output of its own.
        child.take_stdin();
        TeeStdout tee = tee_stdout_with_appender(child);
        auto out = child.take_stdout();
        auto fwd = forward_share_events(std::move(rx), std::move(tee.appender));
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(fwd), boost::asio::detached);
        std::string text;
        char buf[65536];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n =
                co_await out->async_read_some(boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            text.append(buf, n);
            if (ec) break;
        }
        (void)co_await child.wait_for(5s);
        co_return text;
    };
    const std::string text = utils::runtime::block_on(forward_all());
    EXPECT_NE(text.find(R"("text":"last")"), std::string::npos);
    // The event texts look like e123 or "last", so this word could get here just as a field name.
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::executors::opencode
