// Usage analytics against a loopback stand-in of the analytics service.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "services/analytics/analytics_service.hpp"
#include "support/http_stub.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "utils/platform.hpp"

namespace orvanta::testing {
namespace {

namespace a = services::analytics;
using utils::json::Json;

// A token whose payload is {"sub":"user-7"}.
constexpr const char* kToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyLTcifQ.sig";

// Sends analytics events from a real service to a local HTTP stub and checks what arrives, or that
// nothing does. The service works on a background io thread, so tests wait on the stub before
// reading a request, and watch for a short time where silence is expected. The configuration is
// filled in first, make() then wraps it in the shared configuration, and later changes go through
// that shared object.
class AnalyticsServiceTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so io_ and guard_ exist before the thread
    // starts; without the guard, run() could return before the first event is tracked.
    AnalyticsServiceTest() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~AnalyticsServiceTest() override {
        // Dropping the guard lets run() finish the work still pending and then return, where
        // stop() would cut it off. The join comes before the members that this work may use are
        // destroyed.
        guard_.reset();
        thread_.join();
    }
    void SetUp() override {
        env_.apply();
        config_.anonymous_id = "anon-1";
    }

    // Set config_ before calling this, since the shared configuration is built from it here. The
    // stub's base path "/dp/" shows up in the requests as "/dp/v1/track".
    a::AnalyticsService make() {
        shared_ = std::make_shared<services::config::SharedConfig>(config_, env_.root() / "config.json");
        return a::AnalyticsService(io_.get_executor(), a::AnalyticsConfig{"key27", stub_.url("/dp/")}, shared_);
    }

    // Throws if request i has not arrived, so wait for at least i + 1 requests first.
    Json body(std::size_t i) { return Json::parse(stub_.requests().at(i).body); }

    TestEnv env_;
    HttpStub stub_;
    services::config::Config config_;
    std::shared_ptr<services::config::SharedConfig> shared_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

TEST_F(AnalyticsServiceTest, TrackAddsTheCommonPropertiesAfterTheCallersOwn) {
    auto service = make();
    Json props = Json::parse(R"({"version":"caller","a":1})");
    service.track("chat_finished", props);
    // Waiting after each event fixes the order of arrival, so that indices 0, 1 and 2 below match
    // the three calls.
    ASSERT_TRUE(stub_.wait_for(1));
    service.track("session_start");
    ASSERT_TRUE(stub_.wait_for(2));
    service.track("listed", Json::parse("[1,2]"));
    ASSERT_TRUE(stub_.wait_for(3));

    const auto r = stub_.requests();
    EXPECT_EQ(r[0].request_line, "POST /dp/v1/track HTTP/1.1");
    EXPECT_NE(r[0].head.find("Authorization: Basic a2V5Mjc6"), std::string::npos) << r[0].head;  // "key27:"
    const auto os = utils::os_info();
    Json device = Json::object();
    device["os_type"] = os.os_type;
    device["os_version"] = os.os_version;
    device["architecture"] = os.architecture;
    device["bitness"] = os.bitness;
    Json expected = Json::object();
    expected["userId"] = nullptr;
    expected["anonymousId"] = "anon-1";
    expected["event"] = "chat_finished";
    expected["properties"] = Json::object();
    // The caller's "version" loses its value to the build's own but keeps its place in front of
    // "a", while "device" is appended. Json keeps insertion order, so comparing the dumps checks
    // this order too.
    expected["properties"]["version"] = ORVANTA_VERSION;
    expected["properties"]["a"] = 1;
    expected["properties"]["device"] = device;
    EXPECT_EQ(body(0).dump(), expected.dump());

    std::vector<std::string> keys;
    const auto second = body(1);
    for (auto& [k, v] : second["properties"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "device"}));
    // Properties that are not an object have no place for named members, so the array goes out as
    // it is.
    EXPECT_EQ(body(2)["properties"], Json::parse("[1,2]"));
}

TEST_F(AnalyticsServiceTest, EventsNeverCarryPromptsPathsRepositoriesOrTokens) {
    auto service = make();
    // Mixes keys to drop with ones to keep, also one level down. use_existing_repo and
    // has_setup_script must survive, so the filter may not drop a key merely for containing "repo"
    // or "script".
    Json props = Json::parse(R"({"task_id":"t1","prompt":"secret plan","git_repo_path":"/home/u/r",
        "repo_name":"acme","access_token":"abc","nested":{"worktree_path":"/x","count":2},
        "use_existing_repo":true,"has_setup_script":false})");
    service.track("task_created", props);
    ASSERT_TRUE(stub_.wait_for(1));
    auto p = body(0)["properties"];
    // The common properties are covered by another test and depend on build and machine; without
    // them the rest can be compared with a fixed string.
    p.erase("version");
    p.erase("device");
    EXPECT_EQ(p.dump(), R"({"task_id":"t1","nested":{"count":2},"use_existing_repo":true,"has_setup_script":false})");
}

TEST_F(AnalyticsServiceTest, SwitchedOffSendsNothingButIdentifyStillFollowsTheToken) {
    config_.analytics_enabled = false;
    config_.cloud.set_tokens(kToken, "refresh");
    auto service = make();
    // The identity is read from the token's "sub" when the service is made, even with analytics
    // switched off.
    EXPECT_EQ(service.user_id(), "user-7");
    service.track("session_start");
    shared_->write([](services::config::Config& c) { c.cloud.clear_tokens(); });
    service.identify(Json::object());
    // identify() gives its caller nothing to wait on, so the loss of the user id is polled for.
    EXPECT_TRUE(orvanta::testing::wait_until([&] { return !service.user_id(); }));

    // Switched on again: the signed-out identity goes out with the anonymous id only.
    shared_->write([](services::config::Config& c) { c.analytics_enabled = std::nullopt; });
    service.track("after");
    ASSERT_TRUE(stub_.wait_for(1));
    // Nothing else is sent whose arrival would show that no other request is coming.
    EXPECT_TRUE(orvanta::testing::holds_for([&] { return stub_.requests().size() == 1; }, std::chrono::milliseconds(200)));
    ASSERT_EQ(stub_.requests().size(), 1u);
    // Had the earlier session_start or the identify call been sent, there would be a second
    // request, or another event in first place.
    EXPECT_EQ(body(0)["event"], "after");
    EXPECT_TRUE(body(0)["userId"].is_null());
}

TEST_F(AnalyticsServiceTest, WithoutConfigurationNothingIsSent) {
    shared_ = std::make_shared<services::config::SharedConfig>(config_, env_.root() / "config.json");
    // Every client the service makes reaches the stub, whatever configuration it is
    // given: a service that sent without one would show here.
    std::atomic<int> clients{0};
    // Ignores the configuration it is given and counts its calls. The counter is atomic because it
    // can be raised on the io thread while the test thread reads it.
    const auto to_stub = [&](const a::AnalyticsConfig&) {
        ++clients;
        return a::make_http_client(a::AnalyticsConfig{"key27", stub_.url("/dp/")});
    };
    a::AnalyticsService service(io_.get_executor(), std::nullopt, shared_, to_stub);
    a::AnalyticsMessage message;
    message.event = "direct";
    message.anonymous_id = "anon-1";
    message.payload = Json::object();
    // Calls the sending step directly, past track(), and waits for it to end: without a
    // configuration it completes quietly instead of throwing.
    boost::asio::co_spawn(io_, service.send_message(message), boost::asio::use_future).get();
    service.track("session_start");
    service.identify();
    EXPECT_TRUE(orvanta::testing::holds_for([&] { return stub_.requests().empty(); }, std::chrono::milliseconds(200)));
    // Stronger than an empty stub: the factory was not even asked for a client.
    EXPECT_EQ(clients.load(), 0);

    // The same factory with a configuration does reach the stub.
    a::AnalyticsService configured(io_.get_executor(), a::AnalyticsConfig{"other", "http://unused.invalid/"}, shared_,
                                   to_stub);
    // Control for the checks above: the same message and factory do produce a request once a
    // configuration exists, so the silence came from the missing configuration and not from a
    // broken stub. The .invalid host is reserved and cannot resolve, so arrival proves that the
    // factory's client was used.
    boost::asio::co_spawn(io_, configured.send_message(message), boost::asio::use_future).get();
    ASSERT_TRUE(stub_.wait_for(1));
    EXPECT_EQ(body(0)["event"], "direct");
    EXPECT_EQ(clients.load(), 1);
    EXPECT_FALSE(a::AnalyticsConfig::from_env());  // the build carries no key
}

}  // namespace
}  // namespace orvanta::testing
