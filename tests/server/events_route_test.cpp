// The events and approvals routes and the WebSocket forwarders over a real local
// deployment: a real database with the change hook, a real listener on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "executors/logs/patch.hpp"
#include "executors/profile.hpp"
#include "utils/port_file.hpp"
#include "utils/process.hpp"
#include "local_deployment/local_deployment.hpp"
#include "local_deployment/service_wiring.hpp"
#include "server/http/listener.hpp"
#include "server/routes/approvals.hpp"
#include "db/models/execution_process_logs.hpp"
#include "server/routes/events.hpp"
#include "services/approvals/bridge.hpp"
#include "support/fake_claude.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace models = db::models;
namespace logs = executors::logs;
using namespace std::chrono_literals;
using Json = utils::json::Json;
using utils::Uuid;
using orvanta::testing::holds_for;
using orvanta::testing::wait_until;

// The quiet time after which the event stream sends a keep-alive comment. The tests wait up to
// 3000 ms for one, so the period has to stay well below that.
constexpr auto kKeepAlive = 400ms;

// A WebSocket peer driven by the test: frames sent by the server are recorded, the
// client's frames and its close are fed in from the test thread.
class FakeSocket final : public http::WebSocket {
public:
    // Both timers expire at the end of time, so they never fire by themselves. They serve as
    // wake-up signals: a coroutine waits on one, and cancel() ends the wait. The waits use
    // as_tuple so that the cancellation comes back as a value and not as an exception.
    explicit FakeSocket(asio::any_io_executor ex)
        : ex_(ex), signal_(ex, asio::steady_timer::time_point::max()), gate_(ex, asio::steady_timer::time_point::max()) {}

    // Records the frame and reports success each time, also after the client has left. A forwarder
    // therefore learns of the departure from receive() returning nothing, not from a failed send.
    // A held send waits before it records, so a frame stuck at a client that reads nothing is not
    // counted as received.
    asio::awaitable<bool> send_text(std::string_view text) override {
        // A client that reads nothing holds the server's send up.
        while (held_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
        // The count is taken under the lock together with the push, so it is this frame's own
        // number. The lock is released before the coroutine may suspend below.
        std::size_t count = 0;
        {
            std::lock_guard lock(mu_);
            frames_.emplace_back(text);
            count = frames_.size();
        }
        // With the default of 0 the client stays, because the count is at least 1 here. The flag
        // is set directly and not posted, since sends already run on the loop.
        if (count == leave_after_) {
            closed_ = true;
            signal_.cancel();
        }
        // A real socket's write gives the loop to others before it completes.
        if (paced_) co_await asio::post(ex_, asio::use_awaitable);
        co_return true;
    }
    /// Sends wait from now on until `read_again`.
    void stop_reading() { held_ = true; }
    // Posted because the timer is used by the loop and must not be touched from the test thread.
    // The flag is cleared before the cancel: the woken send tests it again and would otherwise go
    // back to waiting.
    void read_again() {
        asio::post(ex_, [this] {
            held_ = false;
            gate_.cancel();
        });
    }
    // Gives the number of frames without copying or parsing them, which matters to the tests that
    // poll it over tens of thousands of frames.
    std::size_t count() {
        std::lock_guard lock(mu_);
        return frames_.size();
    }
    // The frames as sent, byte for byte, for tests that compare the text itself and not the parsed
    // JSON.
    std::vector<std::string> texts() {
        std::lock_guard lock(mu_);
        return frames_;
    }
    // Compares the raw text of the last frame, so the end marker has to be written exactly like
    // this, without spaces.
    bool got_finished() {
        std::lock_guard lock(mu_);
        return !frames_.empty() && frames_.back() == R"({"finished":true})";
    }
    /// Sends take a turn of the loop each, and the client goes away as frame `n` arrives.
    void pace_and_leave_after(std::size_t n) {
        // Both fields are plain members that sends read on the loop, and they are set here without
        // a post or a lock. Call this before the closure that uses the socket is spawned. A huge n
        // gives pacing alone, with a client that stays.
        paced_ = true;
        leave_after_ = n;
    }
    // Queued messages are handed out before the close is reported, so text sent just before the
    // client left still arrives. The state is tested before each wait, and it changes on the loop
    // alone, so a cancel that comes while nobody waits loses nothing: the next call finds the
    // message or the flag.
    asio::awaitable<std::optional<std::string>> receive() override {
        for (;;) {
            if (!incoming_.empty()) {
                std::string m = std::move(incoming_.front());
                incoming_.pop_front();
                co_return m;
            }
            if (closed_) co_return std::nullopt;
            co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
    // Leaves no trace, so closed_with() tells of a close with a code and a reason and of no other.
    asio::awaitable<void> close() override { co_return; }
    asio::awaitable<void> close_with(std::uint16_t code, std::string_view reason) override {
        std::lock_guard lock(mu_);
        closed_with_ = std::make_pair(code, std::string(reason));
        co_return;
    }
    /// The close code and reason the server sent, if it closed.
    std::optional<std::pair<std::uint16_t, std::string>> closed_with() {
        std::lock_guard lock(mu_);
        return closed_with_;
    }

    // Message and wake-up go to the loop in one posted step, so the receiver cannot wake and find
    // the queue still empty.
    void client_sends(std::string text) {
        asio::post(ex_, [this, text = std::move(text)] {
            incoming_.push_back(text);
            signal_.cancel();
        });
    }
    // From the forwarder's view the client is gone once receive() returns nothing. Messages queued
    // earlier come out first.
    void client_closes() {
        asio::post(ex_, [this] {
            closed_ = true;
            signal_.cancel();
        });
    }
    // Parses a copy of each frame, so text that is no JSON throws in the test thread.
    std::vector<Json> frames() {
        std::lock_guard lock(mu_);
        std::vector<Json> out;
        for (const auto& f : frames_) out.push_back(Json::parse(f));
        return out;
    }
    // Waits until `n` frames were sent. An extra one shows in the frames counted once
    // the closure has ended.
    std::vector<Json> wait_frames(std::size_t n) {
        // The outcome of the wait is dropped: after 30 seconds the frames that did arrive are
        // returned. Callers check the size themselves before they index.
        wait_until([&] { return frames().size() >= n; }, 30s);
        return frames();
    }

private:
    asio::any_io_executor ex_;
    asio::steady_timer signal_;
    asio::steady_timer gate_;
    // Atomic because stop_reading() sets it from the test thread while sends read it on the loop.
    std::atomic<bool> held_{false};
    // The queue and the closed flag are touched on the loop alone, by sends, by receive() and by
    // the posted client actions, and so need no lock.
    std::deque<std::string> incoming_;
    bool closed_ = false;
    bool paced_ = false;
    std::size_t leave_after_ = 0;
    // Guards the recorded frames and the close reason, which the loop writes while the test thread
    // reads them.
    std::mutex mu_;
    std::vector<std::string> frames_;
    std::optional<std::pair<std::uint16_t, std::string>> closed_with_;
};

// A raw connection that reads the event stream as it comes.
class SseClient {
public:
    // Opens a blocking loopback connection and asks for the event stream at once. The receive
    // timeout of 0 s and 50,000 µs, thus 50 ms, makes recv return regularly on a silent stream, so
    // that wait_for can look at its deadline.
    explicit SseClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{0, 50'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    }
    ~SseClient() { ::close(fd_); }

    /// Reads until `needle` appears after `from`; its position, or npos after `limit`.
    std::size_t wait_for(const std::string& needle, std::size_t from = 0, std::chrono::milliseconds limit = 5000ms) {
        // All text read so far is kept and searched again from the same place after each read, so
        // a needle split over two reads is still found, and positions returned earlier stay valid.
        // The search comes before the deadline test, so text that is already there is found
        // whatever the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto at = text_.find(needle, from);
            if (at != std::string::npos) return at;
            if (std::chrono::steady_clock::now() > deadline) return std::string::npos;
            char buf[8192];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) text_.append(buf, static_cast<std::size_t>(n));
        }
    }
    const std::string& text() const { return text_; }

private:
    int fd_ = -1;
    std::string text_;
};

// Runs a whole deployment on one loop thread, while the test body stays on the main thread and
// blocks on futures. The routes are served on a loopback port, and the WebSocket closures are
// driven directly through FakeSocket.
class EventsRouteTest : public ::testing::Test {
protected:
    // The environment is put in place before the deployment is created. The loop thread must
    // already run when get() waits for the deployment, or the wait would never end. An exception
    // from the start-up comes out of get() and fails the test.
    void SetUp() override {
        env_.apply();
        thread_ = std::thread([this] { io_.run(); });
        auto ex = io_.get_executor();
        local_deployment::LocalDeploymentOptions options;
        options.config_path = env_.root() / "config.json";
        options.database_path = env_.root() / "db.sqlite";
        options.hooks.events = std::make_shared<local_deployment::EventServiceWiring>(ex);
        deployment_ = asio::co_spawn(ex, local_deployment::LocalDeployment::create(ex, options), asio::use_future).get();

        auto router = std::make_shared<http::Router>();
        mount_events_routes(*router, deployment_, kKeepAlive);
        mount_approvals_routes(*router, deployment_, deployment_->approvals());
        port_ = testing::serve_on_loopback(ex, router);
    }
    void TearDown() override {
        // Database jobs still running hand their changes to this loop when they
        // commit: wait until the pool has been quiet for a while before the loop goes.
        EXPECT_TRUE(orvanta::testing::wait_until_held_for([&] { return pool().idle() == pool().size(); }, 100ms, 5s))
            << "the database pool is still busy";
        // Stopping drops what is still queued, and the join must come before the fixture goes,
        // because destroying a std::thread that is still joinable terminates the program.
        io_.stop();
        thread_.join();
    }

    // Runs a coroutine on the loop and blocks until it has a result, passing its exception on. It
    // must not be called from the loop thread: that thread would wait for work that it alone can
    // do.
    template <class T>
    T run(asio::awaitable<T> op) {
        return asio::co_spawn(io_.get_executor(), std::move(op), asio::use_future).get();
    }
    db::DbPool& pool() { return deployment_->db().pool(); }

    // The repository path can be chosen, so that a test can hold two projects side by side.
    models::Project project(const std::string& path = "/repos/app") {
        models::CreateProject data;
        data.name = "app";
        data.icon = std::string(models::DEFAULT_PROJECT_ICON);
        data.git_repo_path = path;
        return run(models::Project::create(pool(), data, Uuid::new_v4()));
    }
    models::Task task(Uuid project_id, const std::string& title = "task") {
        models::CreateTask data;
        data.project_id = project_id;
        data.title = title;
        data.workflow_id = "default-auto-workflow";
        return run(models::Task::create(pool(), data, Uuid::new_v4()));
    }
    // Makes a new chat for each process, so two processes of one task do not share a chat. Tests
    // that need log output put a message store of their own under the returned id.
    models::ExecutionProcess process(Uuid task_id) {
        models::CreateChat chat_data(Json::parse(R"({"executor":"CLAUDE_CODE"})"), "main");
        auto chat = run(models::Chat::create(pool(), chat_data, task_id));
        models::CreateExecutionProcess data(chat.id, Json::parse(R"({"typ":{"type":"ScriptRequest","script":"x"},"next_action":null})"),
                                            models::ExecutionProcessRunReason::CodingAgent);
        return run(models::ExecutionProcess::create(pool(), data, Uuid::new_v4(), std::nullopt));
    }

    // Waits until the global store holds a patch at `path` (the change was handled).
    void wait_event(const std::string& path) {
        // The event for a change arrives some time after the call that made it has returned, so
        // the history is polled. The first operation of each patch is compared. A timeout is
        // recorded as a failure, yet the test goes on.
        const bool seen = wait_until([&] {
            for (const auto& m : deployment_->events_msg_store()->get_history()) {
                const auto* p = m.get_if<utils::log_msg::JsonPatch>();
                if (p && !p->patch.empty() && p->patch[0].value("path", "") == path) return true;
            }
            return false;
        }, 5s);
        if (!seen) ADD_FAILURE() << "no event at " << path;
    }

    // An empty content type sends the request with no such header.
    testing::HttpReply respond(const std::string& id, const std::string& body,
                               const std::string& content_type = "application/json") {
        return testing::http_request(port_, "POST", "/api/approvals/" + id + "/respond", body,
                                     content_type.empty() ? "" : "Content-Type: " + content_type + "\r\n");
    }

    testing::TestEnv env_;
    // Declared ahead of the work guard and the deployment, which are destroyed in reverse order
    // and so still find the loop alive.
    asio::io_context io_;
    // Keeps run() from returning while the loop has nothing to do, as between two calls from the
    // test thread.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::shared_ptr<local_deployment::LocalDeployment> deployment_;

    std::uint16_t port_ = 0;
};

// One task is created before the client connects and one after, so the first has to come from the
// history and the second live. Each search begins at the previous match, which makes the order
// part of the check.
TEST_F(EventsRouteTest, EventStreamShowsHistoryThenLiveChangesThenKeepAlive) {
    auto p = project();
    auto before = task(p.id, "before");
    SseClient client(port_);
    // The blank line ends the response head. Only after it has arrived can the head be cut out and
    // looked at.
    ASSERT_NE(client.wait_for("\r\n\r\n"), std::string::npos);
    const std::string head = client.text().substr(0, client.text().find("\r\n\r\n"));
    EXPECT_NE(head.find("200"), std::string::npos);
    EXPECT_NE(head.find("text/event-stream"), std::string::npos);
    EXPECT_NE(head.find("no-cache"), std::string::npos);

    const auto first = client.wait_for("\"/tasks/" + before.id.to_string() + "\"");
    ASSERT_NE(first, std::string::npos) << client.text();
    // Searches backwards from the path for an event header followed by a data line that opens with
    // an add operation, which ties the path to the framing of its event.
    EXPECT_NE(client.text().rfind("event: json_patch\ndata: [{\"op\":\"add\"", first), std::string::npos);

    auto after = task(p.id, "after");
    const auto second = client.wait_for("\"/tasks/" + after.id.to_string() + "\"", first);
    ASSERT_NE(second, std::string::npos);

    // Silence: the keep-alive comment, then again after the next quiet period.
    const auto ka = client.wait_for("\n\n:\n\n", second, 3000ms);
    ASSERT_NE(ka, std::string::npos) << client.text().substr(second);
    // The needle is five characters long, and ka + 3 points at the blank line behind the first
    // colon. That blank line also opens the next match, so two comments in direct succession are
    // seen as two. Starting at ka + 5 would skip the second one.
    EXPECT_NE(client.wait_for("\n\n:\n\n", ka + 3, 3000ms), std::string::npos);
}

// A long history written in batches reads exactly as one event after the other: each
// message once, in order, multi-line data split into fields; then live ones and the
// keep-alive as before.
TEST_F(EventsRouteTest, EventStreamSendsALongHistoryAsTheSameEventsInOrder) {
    // Messages go straight into the global store, without the database. The expected stream is
    // built beside them with the test's own formatter, and the two are compared as one string, so
    // a lost, doubled or reordered event fails.
    auto store = deployment_->events_msg_store();
    std::string expected;
    const auto event_text = [](const utils::log_msg::LogMsg& m) {
        std::string out = "event: " + std::string(m.sse_event_name()) + "\n";
        std::string_view data = m.sse_data();
        for (std::size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
            out += "data: " + std::string(data.substr(0, nl)) + "\n";
        }
        return out + "data: " + std::string(data) + "\n\n";
    };
    for (int i = 0; i < 3000; ++i) {
        utils::log_msg::LogMsg m = i % 7 == 3 ? utils::log_msg::LogMsg(utils::log_msg::Stdout{"two\nlines " + std::to_string(i)})
                                              : utils::log_msg::LogMsg(utils::log_msg::JsonPatch{Json::array({Json{{"op", "add"}, {"path", "/e/" + std::to_string(i)}, {"value", i}}})});
        // The expected text is made first, since the next line moves the message away.
        expected += event_text(m);
        store->push(std::move(m));
    }
    SseClient client(port_);
    ASSERT_NE(client.wait_for("\r\n\r\n"), std::string::npos);
    const std::size_t body = client.text().find("\r\n\r\n") + 4;
    // Whatever the history held before this test's messages comes first.
    const std::size_t first = client.wait_for("\"/e/0\"", body);
    ASSERT_NE(first, std::string::npos);
    // Goes back from the path to the start of its event, so that the comparison begins at the
    // first byte of message 0.
    const std::size_t at = client.text().rfind("event: ", first);
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(client.wait_for("lines 2999", at), std::string::npos) << client.text().size() << " " << client.text().substr(client.text().size() > 300 ? client.text().size() - 300 : 0);
    // The last event ends with a blank line that may come in a later read. Waiting for it keeps
    // the comparison from running on a text that is cut short.
    client.wait_for("\n\n", client.text().find("lines 2999", at));
    EXPECT_EQ(client.text().substr(at, expected.size()), expected);

    utils::log_msg::LogMsg live(utils::log_msg::Stdout{"live"});
    const std::string live_text = event_text(live);
    store->push(std::move(live));
    const auto live_at = client.wait_for(live_text, at + expected.size());
    // The live event has to start at the very byte where the history ended: nothing may be
    // repeated or slipped in between.
    EXPECT_EQ(live_at, at + expected.size());
    EXPECT_NE(client.wait_for("\n\n:\n\n", live_at, 3000ms), std::string::npos);
}

// The body of the first request is valid, so the refusal is about the unknown id: status 500 with
// no text. The others fail before that: 422 for a body without a status, 400 for one that is no
// JSON and 415 for a valid body under the wrong content type.
TEST_F(EventsRouteTest, RespondRefusesBadBodiesAndUnknownApprovals) {
    const std::string body = R"({"execution_process_id":")" + Uuid::new_v4().to_string() +
                             R"(","status":{"status":"approved"}})";
    auto unknown = respond("no-such-id", body);
    EXPECT_EQ(unknown.status, 500);
    EXPECT_TRUE(unknown.body.empty());

    auto missing = respond("x", R"({"execution_process_id":")" + Uuid::new_v4().to_string() + "\"}");
    EXPECT_EQ(missing.status, 422);
    EXPECT_NE(missing.body.find("missing field `status`"), std::string::npos) << missing.body;

    EXPECT_EQ(respond("x", "{not json").status, 400);
    EXPECT_EQ(respond("x", body, "text/plain").status, 415);
}

// Plays the agent's side by hand: a coroutine asks through the bridge and waits, while the test
// finds the approval id in the conversation and answers over HTTP. The answer must reach the
// waiting coroutine, and a second one is refused.
TEST_F(EventsRouteTest, ApprovalAnsweredThroughTheRoute) {
    auto p = project();
    auto t = task(p.id);
    auto ep = process(t.id);
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    run(deployment_->msg_stores()->insert(ep.id, store));
    // The tool use is in the store before the question is asked and has the same call id, toolu_1,
    // as the request. It starts with the status "created", so the wait below does not take it for
    // a pending approval.
    auto entry = logs::make_entry(logs::ToolUse{"Bash", logs::OtherAction{"ls"}, logs::ToolStatus::created()}, "ls",
                                  Json{{"tool_call_id", "toolu_1"}});
    store->push_patch(logs::ConversationPatch::add_normalized_entry(0, entry));

    auto bridge = deployment_->hooks().approvals->executor_bridge(ep.id);
    // The bridge is a parameter and not a capture, so the coroutine's own frame keeps it alive
    // while it waits for the answer.
    auto asking = [](std::shared_ptr<executors::ExecutorApprovalService> b) -> asio::awaitable<utils::approvals::ApprovalStatus> {
        std::string tool = "Bash";
        Json input{{"command", "ls"}};
        std::string call = "toolu_1";
        auto op = b->request_tool_approval(std::move(tool), std::move(input), std::move(call));
        co_return co_await std::move(op);
    };
    auto answer = asio::co_spawn(io_.get_executor(), asking(bridge), asio::use_future);

    std::string id;
    // Looks at the newest message alone: once the question is registered, it is a patch that shows
    // the tool use with a pending approval, and that status carries the id needed for the route.
    wait_until([&] {
        const auto history = store->get_history();
        const auto* patch = history.empty() ? nullptr : history.back().get_if<utils::log_msg::JsonPatch>();
        if (!patch) return false;
        if (auto e = logs::extract_normalized_entry_from_patch(patch->patch)) {
            const auto& status = std::get<logs::ToolUse>(e->second.entry_type).status;
            if (const auto* p = std::get_if<logs::StatusPendingApproval>(&status.value())) id = p->approval_id;
        }
        return !id.empty();
    }, 5s);
    ASSERT_FALSE(id.empty());

    const std::string body = R"({"execution_process_id":")" + ep.id.to_string() + R"(","status":{"status":"approved"}})";
    auto ok = respond(id, body);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(Json::parse(ok.body), Json::parse(R"({"status":"approved"})"));
    // The reply to the HTTP client is not enough: the coroutine that asked must also have been
    // woken with the answer.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), utils::approvals::ApprovalStatus::approved());

    auto again = respond(id, body);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "This approval has already been answered, so it cannot be answered again.");
}

// A late click is refused with what became of the approval: answered already, timed
// out, or ended with its run.
TEST_F(EventsRouteTest, LateAnswersAreRefusedWithWhatBecameOfTheApproval) {
    auto p = project();
    auto t = task(p.id);
    // An approval waiting in `registry` for the tool use of a process of its own.
    struct Asked {
        models::ExecutionProcess process;
        std::string id;
        std::future<utils::approvals::ApprovalStatus> answer;
    };
    // The registry is a parameter, so one helper can ask in the deployment's registry and in the
    // one with the short timeout. Each call uses a process and a store of its own, so the three
    // approvals do not touch each other.
    auto ask = [&](const std::shared_ptr<services::approvals::Approvals>& registry) {
        Asked asked{process(t.id), {}, {}};
        auto store = std::make_shared<utils::msg_store::MsgStore>();
        run(deployment_->msg_stores()->insert(asked.process.id, store));
        store->push_patch(logs::ConversationPatch::add_normalized_entry(
            0, logs::make_entry(logs::ToolUse{"Bash", logs::OtherAction{"ls"}, logs::ToolStatus::created()}, "ls",
                                Json{{"tool_call_id", "toolu_1"}})));
        auto bridge = services::approvals::ExecutorApprovalBridge::create(registry, deployment_->db(),
                                                                          deployment_->config(), asked.process.id);
        auto asking = [](std::shared_ptr<services::approvals::ExecutorApprovalBridge> b)
            -> asio::awaitable<utils::approvals::ApprovalStatus> {
            auto op = b->request_tool_approval("Bash", Json{{"command", "ls"}}, "toolu_1");
            co_return co_await std::move(op);
        };
        asked.answer = asio::co_spawn(io_.get_executor(), asking(bridge), asio::use_future);
        // Searches the whole history and not just its end. With a timeout of 1 ms the patch that
        // follows the pending one may already be there, and the last message would no longer hold
        // the id.
        wait_until([&] {
            for (const auto& m : store->get_history()) {
                const auto* patch = m.get_if<utils::log_msg::JsonPatch>();
                auto e = patch ? logs::extract_normalized_entry_from_patch(patch->patch) : std::nullopt;
                if (!e) continue;
                const auto& status = std::get<logs::ToolUse>(e->second.entry_type).status;
                if (const auto* w = std::get_if<logs::StatusPendingApproval>(&status.value())) asked.id = w->approval_id;
            }
            return !asked.id.empty();
        }, 10s);
        return asked;
    };
    auto approve = [](const Asked& asked) {
        return R"({"execution_process_id":")" + asked.process.id.to_string() + R"(","status":{"status":"approved"}})";
    };

    const auto registry = deployment_->approvals();
    auto answered = ask(registry);
    ASSERT_FALSE(answered.id.empty());
    ASSERT_EQ(respond(answered.id, approve(answered)).status, 200);

    auto ended = ask(registry);
    ASSERT_FALSE(ended.id.empty());
    // Ends the questions of this process and returns how many there were. The answered approval
    // belongs to another process and is not counted.
    EXPECT_EQ(registry->end_for_process(ended.process.id), 1u);

    // A registry of its own whose approvals time out at once, behind a route of its own.
    services::approvals::ApprovalsOptions quick;
    quick.approval_timeout = 1ms;
    // Hands out the deployment's own stores, so the separate registry finds the conversation that
    // the helper puts there. A process without a store gives a null pointer.
    services::approvals::MsgStoreLookup lookup = [d = deployment_](Uuid id) -> asio::awaitable<services::approvals::MsgStorePtr> {
        auto store = co_await d->msg_stores()->get(id);
        co_return store ? *store : nullptr;
    };
    const auto hasty = services::approvals::Approvals::create(io_.get_executor(), std::move(lookup), quick);
    // The route on port_ answers from the deployment's registry, which knows nothing of approvals
    // asked elsewhere. The separate registry therefore needs its own router and port.
    auto router = std::make_shared<http::Router>();
    mount_approvals_routes(*router, deployment_, hasty);
    const auto hasty_port = testing::serve_on_loopback(io_.get_executor(), router);
    auto timed_out = ask(hasty);
    ASSERT_FALSE(timed_out.id.empty());
    // Waits until the timeout has taken effect before the click is sent, since an earlier answer
    // could still be accepted.
    ASSERT_EQ(timed_out.answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(timed_out.answer.get(), utils::approvals::ApprovalStatus::timed_out());

    const auto late_timed_out = testing::http_request(hasty_port, "POST", "/api/approvals/" + timed_out.id + "/respond",
                                                      approve(timed_out), "Content-Type: application/json\r\n");
    // All three late answers have the same status, so the text is what tells the user whether the
    // approval was answered, timed out or ended with its run.
    const std::vector<std::pair<testing::HttpReply, std::string>> cases = {
        {respond(answered.id, approve(answered)),
         "This approval has already been answered, so it cannot be answered again."},
        {late_timed_out, "This approval has timed out, so it can no longer be answered."},
        {respond(ended.id, approve(ended)),
         "The run this approval belongs to has ended, so it can no longer be answered."},
    };
    for (const auto& [reply, text] : cases) {
        EXPECT_EQ(reply.status, 409) << text;
        EXPECT_EQ(reply.body, text);
    }
    // Both waiting coroutines must have finished before the fixture stops the loop. Their results
    // are not looked at.
    for (auto* asked : {&answered, &ended}) ASSERT_EQ(asked->answer.wait_for(10s), std::future_status::ready);
}

TEST_F(EventsRouteTest, TasksSocketGetsSnapshotThenOnlyItsProject) {
    auto mine = project("/repos/mine");
    auto theirs = project("/repos/theirs");
    auto existing = task(mine.id, "existing");
    // Without this wait the event of the existing task could be handled after the socket opened
    // and arrive as an additional live frame, which would upset the count.
    wait_event("/tasks/" + existing.id.to_string());
    FakeSocket ws(io_.get_executor());
    auto closure = tasks_ws_closure(deployment_, mine.id);
    auto done = asio::co_spawn(io_.get_executor(), closure(ws), asio::use_future);

    auto frames = ws.wait_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    const Json& snapshot = frames[0]["JsonPatch"][0];
    EXPECT_EQ(snapshot["op"], "replace");
    EXPECT_EQ(snapshot["path"], "/tasks");
    EXPECT_TRUE(snapshot["value"].contains(existing.id.to_string()));

    // The foreign task is created before the project's own. If the filter let it through, it would
    // be the second frame, and the path check below would see the wrong id.
    task(theirs.id, "other");
    // A client may send text at any time; it must neither be answered nor end the connection.
    ws.client_sends("ignored");
    auto own = task(mine.id, "new");
    frames = ws.wait_frames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1]["JsonPatch"][0]["op"], "add");
    EXPECT_EQ(frames[1]["JsonPatch"][0]["path"], "/tasks/" + own.id.to_string());

    ws.client_closes();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    // Counted again once the closure has ended, so that a frame sent late would show.
    EXPECT_EQ(ws.frames().size(), 2u);
}

// Standard output and standard error share one numbering: "one", "two" and "three" become entries
// 0, 1 and 2 although the second came from the other stream. The end marker is the fourth frame
// and takes no number.
TEST_F(EventsRouteTest, RawLogsSocketNumbersEntriesAndEndsWithFinished) {
    auto p = project();
    auto t = task(p.id);
    auto ep = process(t.id);
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    store->push(utils::log_msg::Stdout{"one"});
    store->push(utils::log_msg::Stderr{"two"});
    store->push(utils::log_msg::Stdout{"three"});
    store->push_finished();
    run(deployment_->msg_stores()->insert(ep.id, store));

    FakeSocket ws(io_.get_executor());
    auto done = asio::co_spawn(io_.get_executor(), raw_logs_ws_closure(deployment_, ep.id)(ws), asio::use_future);
    auto frames = ws.wait_frames(4);
    ASSERT_EQ(frames.size(), 4u);
    const char* types[] = {"STDOUT", "STDERR", "STDOUT"};
    const char* texts[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
        const Json& op = frames[i]["JsonPatch"][0];
        EXPECT_EQ(op["op"], "add");
        EXPECT_EQ(op["path"], "/entries/" + std::to_string(i));
        EXPECT_EQ(op["value"]["type"], types[i]);
        EXPECT_EQ(op["value"]["content"], texts[i]);
    }
    EXPECT_EQ(frames[3], Json::parse(R"({"finished":true})"));
    // No close frame: the socket stays until the client closes it.
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    ws.client_closes();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ws.frames().size(), 4u);

    // A process that does not exist: no frame, the closure logs and ends.
    FakeSocket none(io_.get_executor());
    // Here the closure must end by itself: nobody closes this socket, so waiting for the client
    // would run into the timeout.
    auto missing = asio::co_spawn(io_.get_executor(), raw_logs_ws_closure(deployment_, Uuid::new_v4())(none),
                                  asio::use_future);
    EXPECT_EQ(missing.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(none.frames().empty());
}

// The viewers of a process share the frames of the messages they number alike; one
// that fell behind what the store keeps is closed with the reason after the entries
// it got whole, and one that joins once the early output is gone numbers what is
// kept afresh: none ever gets a frame made for another viewer's numbering.
TEST_F(EventsRouteTest, RawLogViewersShareFramesYetEachNumbersItsOwnEntries) {
    auto ep = process(task(project().id).id);
    utils::msg_store::MsgStoreOptions options;
    // The lines hold 318,890 bytes of text in all (138,890 digits and 6 further characters for
    // each of the 30,000), which is more than the 262,144 kept. The early ones are thus dropped
    // before the stalled viewer reads on.
    options.history_max_bytes = 256 * 1024;
    options.keep_conversation = true;
    auto store = std::make_shared<utils::msg_store::MsgStore>(options);
    run(deployment_->msg_stores()->insert(ep.id, store));
    // One object is handed to each of the viewers, through which they share the frames already
    // made for a message.
    const auto frames = make_raw_log_frames();
    FakeSocket ahead(io_.get_executor()), beside(io_.get_executor()), behind(io_.get_executor());
    std::vector<std::future<void>> done;
    for (auto* ws : {&ahead, &beside, &behind}) {
        done.push_back(asio::co_spawn(io_.get_executor(), raw_logs_ws_closure(deployment_, ep.id, frames)(*ws),
                                      asio::use_future));
    }
    const auto text = [](int i) { return "line " + std::to_string(i) + "\n"; };
    // `behind` takes the first message and stops reading; the others keep up while far
    // more than the store keeps goes past it.
    behind.stop_reading();
    store->push(utils::log_msg::Stdout{text(0)});
    constexpr int kTotal = 30000;
    for (int i = 1; i < kTotal; ++i) {
        store->push(utils::log_msg::Stdout{text(i)});
        // Holds the writer back so that the two quick viewers are not overtaken as well. After
        // message 1000, for example, both must have more than 800 frames before more is pushed.
        if (i % 1000 == 0) {
            ASSERT_TRUE(wait_until([&] { return ahead.count() > static_cast<std::size_t>(i) - 200 &&
                                                beside.count() > static_cast<std::size_t>(i) - 200; }, 5s));
        }
    }
    behind.read_again();
    store->push_finished();
    for (auto* ws : {&ahead, &beside}) {
        // One frame for each line and one for the end marker, 30,001 in all.
        ASSERT_TRUE(wait_until([&] { return ws->count() == kTotal + 1; }, 30s)) << ws->count();
    }
    ASSERT_TRUE(wait_until([&] { return behind.closed_with().has_value(); }, 30s));
    EXPECT_EQ(behind.closed_with(), std::make_pair(std::uint16_t{4000}, std::string("fell behind")));
    // Entry n of each is line n: none skipped a message.
    for (auto* ws : {&ahead, &beside, &behind}) {
        auto got = ws->texts();
        // The stalled viewer is closed without an end marker, so all its frames are entries.
        if (ws != &behind) got.pop_back();  // the end marker
        for (std::size_t n = 0; n < got.size(); ++n) {
            // Set anew from the position for each frame, so a viewer that skipped a message would
            // differ from the first missing line on. The comparison is by bytes.
            std::uint64_t index = n;
            const utils::log_msg::LogMsg sent(utils::log_msg::Stdout{text(static_cast<int>(n))});
            ASSERT_EQ(got[n], raw_log_msg_to_ws_message(index, sent)) << n;
        }
    }
    // Proves that the viewer really missed something; with all frames delivered, the close would
    // have had no reason.
    EXPECT_LT(behind.count(), static_cast<std::size_t>(kTotal));
    EXPECT_EQ(ahead.texts(), beside.texts());

    // A viewer that comes late reads what the store dropped from the stored log, and
    // its entries take the numbers the others gave the same messages.
    std::string stored;
    for (int i = 0; i < kTotal; ++i) stored += utils::log_msg::LogMsg(utils::log_msg::Stdout{text(i)}).to_stored_line();
    run(db::models::ExecutionProcessLogs::append_log_line(pool(), ep.id, std::move(stored)));
    FakeSocket late(io_.get_executor());
    done.push_back(
        asio::co_spawn(io_.get_executor(), raw_logs_ws_closure(deployment_, ep.id, frames)(late), asio::use_future));
    ASSERT_TRUE(wait_until([&] { return late.got_finished(); }, 30s));
    const auto replayed = late.texts();
    ASSERT_EQ(replayed.size(), static_cast<std::size_t>(kTotal + 1));
    const auto first_line = 0;
    // Leaves out the last frame, which is the end marker and has no entry number.
    for (std::size_t n = 0; n + 1 < replayed.size(); ++n) {
        std::uint64_t index = n;
        const utils::log_msg::LogMsg sent(utils::log_msg::Stdout{text(first_line + static_cast<int>(n))});
        ASSERT_EQ(replayed[n], raw_log_msg_to_ws_message(index, sent)) << n;
    }
    for (auto* ws : {&ahead, &beside, &behind, &late}) ws->client_closes();
    for (auto& d : done) EXPECT_EQ(d.wait_for(5s), std::future_status::ready);
}

// A history long enough to be sent in many writes, then live messages: each entry
// once, in order, the end markers where the store put them (raw) or after the last
// patch once the store is gone (normalized).
TEST_F(EventsRouteTest, LogSocketsSendHistoryThenLiveEntriesOnceInOrder) {
    // Compares two sockets over the same course of events. The raw one passes on end markers where
    // the store holds them, the normalized one passes on patches and adds a marker of its own when
    // its store is gone.
    constexpr int kHistory = 3000;
    constexpr int kLive = 400;
    auto t = task(project().id);
    auto raw_ep = process(t.id);
    auto raw = std::make_shared<utils::msg_store::MsgStore>();
    auto norm_ep = process(t.id);
    auto norm = std::make_shared<utils::msg_store::MsgStore>();
    const auto add = [](int i) {
        return logs::ConversationPatch::add_normalized_entry(
            static_cast<std::uint64_t>(i), logs::make_entry(logs::AssistantMessage{}, "entry " + std::to_string(i)));
    };
    for (int i = 0; i < kHistory; ++i) {
        // Numbers 2, 5, 8 and so on go to standard error. The check below uses the same rule to
        // tell which type and letter an entry must have.
        raw->push(i % 3 == 2 ? utils::log_msg::LogMsg(utils::log_msg::Stderr{"e" + std::to_string(i)})
                             : utils::log_msg::LogMsg(utils::log_msg::Stdout{"o" + std::to_string(i)}));
        norm->push_patch(add(i));
        if (i % 500 == 0) norm->push_session_id("s" + std::to_string(i));  // not a patch: left out
    }
    // An end marker in the middle: live output follows it, so the raw socket must neither stop
    // there nor count it as an entry.
    raw->push_finished();
    run(deployment_->msg_stores()->insert(raw_ep.id, raw));
    run(deployment_->msg_stores()->insert(norm_ep.id, norm));

    FakeSocket raw_ws(io_.get_executor());
    FakeSocket norm_ws(io_.get_executor());
    // SIZE_MAX is a count that is not reached, so the client stays and just the pacing is in
    // effect. Each send then gives the loop away, which lets live messages arrive between two
    // history frames.
    raw_ws.pace_and_leave_after(SIZE_MAX);
    norm_ws.pace_and_leave_after(SIZE_MAX);
    auto raw_done = asio::co_spawn(io_.get_executor(), raw_logs_ws_closure(deployment_, raw_ep.id)(raw_ws), asio::use_future);
    auto stream = run(deployment_->container().stream_normalized_logs(norm_ep.id));
    ASSERT_TRUE(stream);
    auto norm_done = asio::co_spawn(io_.get_executor(),
                                    normalized_logs_ws_closure(std::make_shared<utils::msg_store::LogStream>(std::move(*stream)))(norm_ws),
                                    asio::use_future);
    // Live messages while the history is still going out, and after.
    for (int i = kHistory; i < kHistory + kLive; ++i) {
        raw->push(utils::log_msg::Stdout{"o" + std::to_string(i)});
        norm->push_patch(add(i));
        if (i == kHistory + kLive / 2) {
            // Both sockets have caught up with the store: what follows is sent live.
            const auto sent = static_cast<std::size_t>(i);
            // At i = 3200 the messages 0 to 3200 have been pushed, which is 3201 entries. The
            // normalized socket has one frame for each, i + 1, and the raw one also has the first
            // end marker, i + 2.
            ASSERT_TRUE(wait_until([&] { return raw_ws.frames().size() >= sent + 2 && norm_ws.frames().size() >= sent + 1; }));
        }
    }
    raw->push_finished();
    // The normalized stream ends when its store is gone. Both the registry's reference and the
    // test's own have to be given up for that.
    run(deployment_->msg_stores()->remove(norm_ep.id));
    norm.reset();

    auto raw_frames = raw_ws.wait_frames(kHistory + kLive + 2);
    ASSERT_EQ(raw_frames.size(), static_cast<std::size_t>(kHistory + kLive + 2));
    int entry = 0;
    for (std::size_t i = 0; i < raw_frames.size(); ++i) {
        // The markers are frame 3000 and the last one, 3401. They do not advance the entry
        // counter, so frame 3001 holds entry 3000.
        if (i == kHistory || i + 1 == raw_frames.size()) {
            EXPECT_EQ(raw_frames[i], Json::parse(R"({"finished":true})")) << i;
            continue;
        }
        const Json& op = raw_frames[i]["JsonPatch"][0];
        ASSERT_EQ(op["path"], "/entries/" + std::to_string(entry)) << i;
        const bool err = entry < kHistory && entry % 3 == 2;
        EXPECT_EQ(op["value"]["type"], err ? "STDERR" : "STDOUT") << i;
        EXPECT_EQ(op["value"]["content"], (err ? "e" : "o") + std::to_string(entry)) << i;
        ++entry;
    }

    // One frame per patch, in order, and the end marker on its own, last.
    ASSERT_TRUE(wait_until([&] { return !norm_ws.frames().empty() && norm_ws.frames().back() == Json{{"finished", true}}; }, 30s));
    const auto norm_frames = norm_ws.frames();
    ASSERT_EQ(norm_frames.size(), static_cast<std::size_t>(kHistory + kLive + 1));
    for (int i = 0; i < kHistory + kLive; ++i) {
        // The whole patch is compared, so the text and the number of an entry have to belong
        // together.
        const Json expected = {{"JsonPatch", add(i)}};
        EXPECT_EQ(norm_frames[static_cast<std::size_t>(i)], expected) << i;
    }
    EXPECT_EQ(norm_done.wait_for(100ms), std::future_status::timeout);  // the client closes, not the server
    for (auto* ws : {&raw_ws, &norm_ws}) ws->client_closes();
    EXPECT_EQ(raw_done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(norm_done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(raw_ws.frames().size(), static_cast<std::size_t>(kHistory + kLive + 2));
}

// Every message keeps its own frame with its bytes as written, in order, whatever
// its kind, also when a whole history is at hand at once.
TEST_F(EventsRouteTest, LogSocketFramesEachMessageAsWritten) {
    using utils::log_msg::JsonPatch;
    using utils::log_msg::LogMsg;
    const auto op = [](int i) { return Json::array({Json{{"op", "add"}, {"path", "/entries/" + std::to_string(i)}, {"value", i}}}); };
    std::vector<utils::msg_store::LogItem> items;
    // The list mixes an empty patch, a session id, output and an end marker in among the patches.
    // If neighbouring patches were joined or an empty one left out, the frame count would no
    // longer match.
    for (LogMsg m : {LogMsg(JsonPatch{op(0)}), LogMsg(JsonPatch{Json::array()}), LogMsg(JsonPatch{op(1)}),
                     LogMsg(utils::log_msg::SessionId{"s"}), LogMsg(JsonPatch{op(2)}), LogMsg(utils::log_msg::Stdout{"x"}),
                     LogMsg(JsonPatch{op(3)}), LogMsg(JsonPatch{op(4)}), LogMsg(utils::log_msg::Finished{})}) {
        items.emplace_back(std::move(m));
    }
    FakeSocket ws(io_.get_executor());
    auto done = asio::co_spawn(io_.get_executor(),
                               forward_log_stream(ws, utils::msg_store::LogStream::from_values(items)),
                               asio::use_future);
    const auto frames = ws.wait_frames(items.size());
    ASSERT_EQ(frames.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(frames[i], Json::parse(items[i].value().to_ws_message_unchecked())) << i;
    }
    ws.client_closes();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// The client leaving ends the forwarder wherever it is: in the middle of a replay that
// has every message at hand, or while the stream waits for the next live one.
TEST_F(EventsRouteTest, LogSocketEndsWhenTheClientLeavesMidReplayOrWhileWaiting) {
    auto t = task(project().id);
    auto ep = process(t.id);
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    // No end marker is pushed and the store stays open, so the stream itself does not end. Both
    // forwarders below can finish just because their client leaves.
    for (int i = 0; i < 5000; ++i) store->push(utils::log_msg::Stdout{"line " + std::to_string(i)});
    run(deployment_->msg_stores()->insert(ep.id, store));

    FakeSocket mid(io_.get_executor());
    // The client leaves while frame 100 is being sent. Pacing lets the loop notice that, since
    // otherwise the sends could run on without a pause.
    mid.pace_and_leave_after(100);
    auto mid_done = asio::co_spawn(io_.get_executor(), raw_logs_ws_closure(deployment_, ep.id)(mid), asio::use_future);
    ASSERT_EQ(mid_done.wait_for(5s), std::future_status::ready);
    // The frame being sent as the client left, and at most the rest of its write (the
    // forwarder hands a socket up to 256 frames at a time).
    EXPECT_LE(mid.frames().size(), 100u + 256u);
    EXPECT_GE(mid.frames().size(), 100u);

    FakeSocket waiting(io_.get_executor());
    auto waiting_done = asio::co_spawn(io_.get_executor(), raw_logs_ws_closure(deployment_, ep.id)(waiting), asio::use_future);
    EXPECT_EQ(waiting.wait_frames(5000).size(), 5000u);
    // With all 5000 lines sent the forwarder must still be waiting for the next one. The close
    // that follows has to break that wait.
    EXPECT_EQ(waiting_done.wait_for(100ms), std::future_status::timeout);
    waiting.client_closes();
    EXPECT_EQ(waiting_done.wait_for(5s), std::future_status::ready);
    // A message pushed after the end must not reach the socket of the client that left.
    store->push(utils::log_msg::Stdout{"too late"});
    EXPECT_TRUE(holds_for([&] { return waiting.frames().size() == 5000u; }, 100ms));
}

// The chat has no stored draft, and the socket still sends one frame first: a draft with version 0
// and an empty prompt, so a client has something to start from.
TEST_F(EventsRouteTest, FollowUpDraftSocketStartsWithAnEmptyDraft) {
    auto p = project();
    auto t = task(p.id);
    auto ep = process(t.id);
    FakeSocket ws(io_.get_executor());
    auto done = asio::co_spawn(io_.get_executor(), follow_up_draft_ws_closure(deployment_, ep.chat_id)(ws),
                               asio::use_future);
    auto frames = ws.wait_frames(1);
    ASSERT_EQ(frames.size(), 1u);
    const Json& op = frames[0]["JsonPatch"][0];
    EXPECT_EQ(op["path"], "/");
    EXPECT_EQ(op["value"]["follow_up_draft"]["version"], 0);
    EXPECT_EQ(op["value"]["follow_up_draft"]["prompt"], "");
    ws.client_closes();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ws.frames().size(), 1u);
}


// ---- a fake Claude Code asking for a tool approval ----

// Answers the start-up control requests, shows one tool use, asks permission for it and
// finishes once the answer has come. It leaves its process id beside its log, and
// SIGUSR1 makes it exit by itself (code 3) while it waits.
const std::string kFakeClaude = testing::claude_script(R"SH(
#!/bin/bash
printf '%s' "$$" > "$FAKE_CLAUDE_LOG.pid"
trap 'exit 3' USR1
)SH", R"SH(
s=fake-session
printf '{"type":"system","subtype":"init","session_id":"%s","cwd":"%s","tools":[],"model":"fake"}\n' "$s" "$PWD"
printf '{"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"fake","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}}]},"session_id":"%s"}\n' "$s"
printf '{"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"toolu_1"}}\n'
while IFS= read -r line; do
  case "$line" in *'"perm-1"'*) printf '%s\n' "$line" >> "$FAKE_CLAUDE_LOG"; break ;; esac
done
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"%s"}\n' "$s"
)SH");

// Runs a shell command in the given directory for at most 60 seconds and returns its output. A
// failure is recorded with both outputs, but the caller goes on.
std::string sh(const std::string& cmd, const std::filesystem::path& cwd) {
    utils::process::Command c{"/bin/sh", {"-c", cmd}, std::nullopt, {}};
    c.cwd = cwd;
    auto r = utils::process::run_capture(c, std::chrono::seconds(60));
    EXPECT_TRUE(r.success()) << cmd << "\n" << r.stdout_bytes << r.stderr_bytes;
    return r.stdout_bytes;
}

// Adds a real Git repository and an agent that is a shell script, so that a run goes through the
// container as a child process and its question comes from outside.
class FakeClaudeApprovalTest : public EventsRouteTest {
protected:
    // All of this has to be ready before the base class creates the deployment, which is why that
    // call comes last. The environment is applied here first because the files below go into its
    // directories.
    void SetUp() override {
        env_.apply();
        ::setenv("SHELL", "/bin/bash", 1);
        for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Test", 1);
        for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "test@example.com", 1);
        ::setenv("DISABLE_AUTO_PROJECT_SETUP", "true", 1);
        repo_ = env_.root() / "repo";
        std::filesystem::create_directories(repo_);
        // The chats below name "main" as their branch, so the repository needs that branch with at
        // least one commit on it.
        sh("git init -q -b main && echo base > README.md && git add README.md && git commit -q -m init", repo_);
        const auto fake = env_.root() / "fake-claude";
        testing::write_file(fake, kFakeClaude);
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        fake_log_ = env_.root() / "fake-claude.log";
        ::setenv("FAKE_CLAUDE_LOG", fake_log_.c_str(), 1);
        // Replaces the command of the default Claude Code profile by the script. The profiles are
        // held for the whole process, so the reload is needed for the new file to count.
        testing::write_file(env_.data_dir() / "profiles.json",
                            R"({"executors":{"CLAUDE_CODE":{"DEFAULT":{"CLAUDE_CODE":{"base_command_override":")" +
                                fake.string() + R"("}}}}})");
        executors::ExecutorConfigs::reload();
        utils::port_file::write_port_file_sync(1);
        EventsRouteTest::SetUp();
    }
    // The loop and the deployment's work stop first, while the script's settings still hold. Then
    // the profile is removed and the profiles are loaded again, so that a later test does not
    // start the script.
    void TearDown() override {
        EventsRouteTest::TearDown();
        ::unsetenv("FAKE_CLAUDE_LOG");
        std::filesystem::remove(env_.data_dir() / "profiles.json");
        executors::ExecutorConfigs::reload();
    }
    /// Starts the fake agent on a task of its own; the run, once its conversation shows
    /// the tool use waiting (with its approval id and deadline).
    std::pair<models::ExecutionProcess, std::optional<logs::StatusPendingApproval>> asking_run(
        const std::string& title) {
        models::CreateProject pdata;
        pdata.name = "demo";
        pdata.icon = "x";
        pdata.git_repo_path = repo_.string();
        auto p = run(models::Project::create(pool(), pdata, Uuid::new_v4()));
        auto t = task(p.id, title);
        models::CreateChat cdata(Json::parse(R"({"executor":"CLAUDE_CODE"})"), "main", std::string("run ls"));
        auto chat = run(models::Chat::create(pool(), cdata, t.id));
        const executors::ExecutorProfileId claude{executors::BaseCodingAgent::ClaudeCode, std::nullopt};
        auto started = run(deployment_->local_container().start_chat(chat, claude));
        std::optional<logs::StatusPendingApproval> shown;
        wait_until([&] {
            // The store may not be there yet when the polling starts, which simply counts as not
            // shown.
            if (auto store = run(deployment_->msg_stores()->get(started.id))) {
                for (const auto& m : (*store)->get_history()) {
                    const auto* patch = m.get_if<utils::log_msg::JsonPatch>();
                    auto e = patch ? logs::extract_normalized_entry_from_patch(patch->patch) : std::nullopt;
                    // A real conversation also holds entries that are no tool use. Without this
                    // test std::get would throw on the first of them.
                    if (!e || !std::holds_alternative<logs::ToolUse>(e->second.entry_type)) continue;
                    const auto& status = std::get<logs::ToolUse>(e->second.entry_type).status;
                    if (const auto* w = std::get_if<logs::StatusPendingApproval>(&status.value())) shown = *w;
                }
            }
            return shown.has_value();
        }, 30s, 20ms);
        // The second part is empty if no question appeared within 30 seconds, so callers check it
        // before they use it.
        return {std::move(started), shown};
    }

    /// Whether the run is over in the database and its process let go of by the container.
    bool run_over(const Uuid& id) {
        auto row = run(models::ExecutionProcess::find_by_id(pool(), id));
        // A final status in the row comes before the clean-up is done, so the message store and
        // the child must be gone too. The child count covers the whole container, which fits as
        // long as a test starts one run.
        return row && row->status != models::ExecutionProcessStatus::Running &&
               !run(deployment_->msg_stores()->contains(id)) &&
               run(deployment_->local_container().children().size()) == 0;
    }

    std::filesystem::path repo_;
    std::filesystem::path fake_log_;
};

// Follows an approval through all stages: the script asks, the route answers, the script gets the
// answer on its input, ends, and the run is stored as completed.
TEST_F(FakeClaudeApprovalTest, AgentWaitsForTheAnswerGivenThroughTheRoute) {
    const auto asked = asking_run("Approve things");
    const auto& started = asked.first;
    const auto& shown = asked.second;
    ASSERT_TRUE(shown) << "no pending approval in the conversation";
    EXPECT_EQ(shown->timeout_at - shown->requested_at, std::chrono::nanoseconds(3600s));
    // While the question is open, the run has to count as running and not as finished.
    EXPECT_EQ(run(models::ExecutionProcess::find_by_id(pool(), started.id))->status,
              models::ExecutionProcessStatus::Running);

    const std::string body =
        R"({"execution_process_id":")" + started.id.to_string() + R"(","status":{"status":"approved"}})";
    auto ok = respond(shown->approval_id, body);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(Json::parse(ok.body), Json::parse(R"({"status":"approved"})"));

    std::optional<models::ExecutionProcess> finished;
    wait_until([&] {
        finished = run(models::ExecutionProcess::find_by_id(pool(), started.id));
        return finished && finished->status != models::ExecutionProcessStatus::Running;
    }, 30s, 20ms);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, models::ExecutionProcessStatus::Completed);
    const std::string answer = testing::read_file(fake_log_);
    // The script writes the reply to its request perm-1 into this log. Finding "allow" there shows
    // that the answer reached the agent and not just the registry.
    EXPECT_NE(answer.find("\"allow\""), std::string::npos) << answer;
    EXPECT_EQ(respond(shown->approval_id, body).status, 409);

    // Let the exit monitor let go of the process before the loop stops: the child's
    // handle is the last thing it releases.
    EXPECT_TRUE(wait_until([&] { return run_over(started.id); }, 30s, 20ms));
}

// However a run ends, the question its agent asked ends with it: it leaves the list of
// pending approvals, and an answer to it is refused as one for a run that has ended.
enum class RunEnd { Stopped, KilledBySignal, AgentExited, ServerRestarted };

class ApprovalOfAnEndedRunTest : public FakeClaudeApprovalTest, public ::testing::WithParamInterface<RunEnd> {
protected:
    /// The first patch of a pending-approvals stream, or null after `limit`.
    Json next_patch(utils::msg_store::LogStream& stream, std::chrono::milliseconds limit = 10s) {
        // The coroutine refers to the stream and the limit by reference. That holds because run()
        // blocks until it has finished, while both are still in scope.
        auto op = [&]() -> asio::awaitable<Json> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            // Waits for whichever comes first and cancels the other. Index 1 means that the timer
            // won. A stream that has ended, an error and a message that is no patch all give null
            // too, which no expected patch equals.
            auto first = co_await (stream.next() || timer.async_wait(asio::use_awaitable));
            if (first.index() == 1) co_return Json(nullptr);
            auto item = std::move(std::get<0>(first));
            if (!item || !item->ok()) co_return Json(nullptr);
            const auto* p = item->value().get_if<utils::log_msg::JsonPatch>();
            if (!p) co_return Json(nullptr);
            co_return p->patch;
        };
        return run(op());
    }
    static void kill_agent(const std::filesystem::path& pid_file, int signal) {
        // The pid is the one the script wrote for itself beside its log. The function returns
        // nothing because ASSERT needs a void function.
        const pid_t pid = std::stoi(testing::read_file(pid_file));
        ASSERT_EQ(::kill(pid, signal), 0) << "pid " << pid;
    }
};

// Ends the same waiting run in four ways and expects the same result from each: the question
// leaves the list, a new list is empty, and both possible answers are refused.
TEST_P(ApprovalOfAnEndedRunTest, LeavesThePendingListAndItsAnswerIsRefused) {
    const auto asked = asking_run("Ask, then end");
    const auto& started = asked.first;
    const auto& shown = asked.second;
    ASSERT_TRUE(shown) << "no pending approval in the conversation";
    const std::string id = shown->approval_id;
    auto registry = deployment_->approvals();
    ASSERT_TRUE(registry->is_pending(id));
    // Opened before the run ends, so the removal can be seen as a patch. The next line takes the
    // first patch, the list as it stands, off the stream; what comes after it is a change.
    auto watching = registry->stream_pending();
    EXPECT_TRUE(next_patch(watching)[0]["value"]["approvals"].contains(id));

    // The deployment and the registry that answer afterwards: after a restart, a new one.
    std::shared_ptr<local_deployment::LocalDeployment> serving = deployment_;
    std::uint16_t port = port_;
    const std::filesystem::path pid_file = fake_log_.string() + ".pid";
    switch (GetParam()) {
        case RunEnd::Stopped:
            run(deployment_->container().stop_execution(started));
            break;
        case RunEnd::KilledBySignal:
            // The agent has no chance to report anything, so the end has to be noticed from the
            // process itself.
            kill_agent(pid_file, SIGKILL);
            break;
        case RunEnd::AgentExited:
            // The script traps this signal and exits with code 3, so the agent ends by itself with
            // its question still open.
            kill_agent(pid_file, SIGUSR1);
            break;
        case RunEnd::ServerRestarted: {
            auto ex = io_.get_executor();
            local_deployment::LocalDeploymentOptions options;
            options.config_path = env_.root() / "config.json";
            options.database_path = env_.root() / "db.sqlite";
            options.hooks.events = std::make_shared<local_deployment::EventServiceWiring>(ex);
            // A second deployment on the same database and configuration takes the place of the
            // restarted server, while the first one still exists in this process. Its registry is
            // new and has never held the question.
            serving = asio::co_spawn(ex, local_deployment::LocalDeployment::create(ex, options), asio::use_future).get();
            // Start-up closes what the earlier run left running (its agents included).
            run(serving->cleanup_orphan_executions());
            auto router = std::make_shared<http::Router>();
            mount_approvals_routes(*router, serving, serving->approvals());
            port = testing::serve_on_loopback(ex, router);
            break;
        }
    }

    // After a restart the list belongs to the old registry, which is not the one that answers, so
    // its removal patch is not checked there.
    if (GetParam() != RunEnd::ServerRestarted) {
        EXPECT_EQ(next_patch(watching), Json::parse(R"([{"op":"remove","path":"/approvals/)" + id + R"("}])"));
        EXPECT_FALSE(registry->is_pending(id));
    }
    // Looks at the first deployment's stores and children in the restart case as well, so the test
    // goes on only when the old run has been let go of.
    EXPECT_TRUE(wait_until([&] { return run_over(started.id); }, 30s, 20ms));
    auto fresh = serving->approvals()->stream_pending();
    EXPECT_EQ(next_patch(fresh), Json::parse(R"([{"op":"replace","path":"/","value":{"approvals":{}}}])"));

    for (const char* status : {R"({"status":"approved"})", R"({"status":"denied"})"}) {
        const std::string body =
            R"({"execution_process_id":")" + started.id.to_string() + R"(","status":)" + status + "}";
        // An id that was never known answers 500 with no text, as tested further up. Here even the
        // new registry after a restart must find out that the run has ended and say so with 409.
        auto refused = testing::http_request(port, "POST", "/api/approvals/" + id + "/respond", body,
                                             "Content-Type: application/json\r\n");
        EXPECT_EQ(refused.status, 409) << status;
        EXPECT_NE(refused.body.find("has ended"), std::string::npos) << refused.body;
    }
}

// Runs the test once for each way to end, under a readable name. GoogleTest allows letters, digits
// and underscores in such names.
INSTANTIATE_TEST_SUITE_P(EveryEnd, ApprovalOfAnEndedRunTest,
                         ::testing::Values(RunEnd::Stopped, RunEnd::KilledBySignal, RunEnd::AgentExited,
                                           RunEnd::ServerRestarted),
                         [](const ::testing::TestParamInfo<RunEnd>& info) {
                             switch (info.param) {
                                 case RunEnd::Stopped: return std::string("Stopped");
                                 case RunEnd::KilledBySignal: return std::string("KilledBySignal");
                                 case RunEnd::AgentExited: return std::string("AgentExited");
                                 case RunEnd::ServerRestarted: return std::string("ServerRestarted");
                             }
                             // Not reached by the four values above. It gives the function a
                             // result on the path after the switch.
                             return std::string("Unknown");
                         });

}  // namespace
}  // namespace orvanta::server::routes
