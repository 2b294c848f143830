// The per-id loaders in front of route groups, over a real deployment and database.

#include <gtest/gtest.h>

#include "local_deployment/fixture.hpp"
#include "server/http/router.hpp"
#include "server/middleware/model_loaders.hpp"
#include "utils/log_capture.hpp"

namespace orvanta::server::middleware {
namespace {

namespace asio = boost::asio;
namespace models = db::models;
using testing::DeploymentFixture;
using utils::Uuid;

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class ModelLoadersTest : public DeploymentFixture {
protected:
    void SetUp() override {
        DeploymentFixture::SetUp();
        start();
        std::shared_ptr<const deployment::Deployment> d = deployment_;
        // Each handler answers what the loader handed it, so the test sees the row.
        router_.route("GET", "/api/tasks/{task_id}", [this](http::Request& r) { return seen(r); });
        router_.route("GET", "/api/tasks/{task_id}/files/{*path}", [this](http::Request& r) { return seen(r); });
        router_.route("PUT", "/api/tasks/{task_id}/files/{*path}", [this](http::Request& r) { return seen(r); });
        router_.route("DELETE", "/api/tasks/{task_id}/plan/steps/{step_index}",
                      [this](http::Request& r) { return seen(r); });
        router_.route("GET", "/api/chats/{id}", [this](http::Request& r) { return seen(r); });
        router_.route("GET", "/api/projects/{id}", [this](http::Request& r) { return seen(r); });
        router_.route("GET", "/api/execution-processes/{id}", [this](http::Request& r) { return seen(r); });
        router_.layer("/api/tasks/{task_id}", load_task_middleware(d));
        router_.layer("/api/tasks/{task_id}/files/{*path}", load_task_for_file_ops_middleware(d));
        router_.layer("/api/tasks/{task_id}/plan/steps/{step_index}", load_task_for_plan_step_middleware(d));
        router_.layer("/api/chats/{id}", load_chat_middleware(d));
        router_.layer("/api/projects/{id}", load_project_middleware(d));
        router_.layer("/api/execution-processes/{id}", load_execution_process_middleware(d));
    }

    asio::awaitable<http::Response> seen(http::Request& r) {
        ++handler_calls_;
        std::string what = "none";
        if (auto* t = r.extension<models::Task>()) what = "task " + t->id.to_string();
        if (auto* c = r.extension<models::Chat>()) what = "chat " + c->id.to_string();
        if (auto* p = r.extension<models::Project>()) what = "project " + p->id.to_string();
        co_return http::Response::text(200, what);
    }

    http::Response send(std::string method, std::string path, std::string body = {}) {
        http::Request request;
        request.method = std::move(method);
        request.path = path;
        request.target = std::move(path);
        request.body = std::move(body);
        return loop_.run(router_.dispatch(request));
    }

    http::Router router_;
    int handler_calls_ = 0;
};

TEST_F(ModelLoadersTest, ExistingRowsReachTheHandler) {
    const auto project = make_project();
    const auto task = make_task(project);
    const auto chat = make_chat(task);
    const std::string t = task.id.to_string();
    struct Case {
        std::string method, path, body;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/tasks/" + t, "task " + t},
        {"GET", "/api/tasks/" + upper(t), "task " + t},
        {"GET", "/api/tasks/" + t + "/files/docs/notes/a.md", "task " + t},
        {"DELETE", "/api/tasks/" + t + "/plan/steps/%2B2", "task " + t},
        {"GET", "/api/chats/" + chat.id.to_string(), "chat " + chat.id.to_string()},
        {"GET", "/api/projects/" + project.id.to_string(), "project " + project.id.to_string()},
    };
    for (const auto& c : cases) {
        const auto r = send(c.method, c.path);
        EXPECT_EQ(r.status, 200u) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    EXPECT_EQ(handler_calls_, static_cast<int>(cases.size()));
}

TEST_F(ModelLoadersTest, MissingRowsAnswer404WithAnEmptyBodyAndOneErrorLine) {
    testing::LogCaptureGuard logs;
    const Uuid missing = Uuid::new_v4();
    const std::string id = missing.to_string();
    struct Case {
        std::string method, path, line;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/tasks/" + upper(id), "Task " + id + " not found"},
        {"DELETE", "/api/tasks/" + id + "/plan/steps/0", "Task " + id + " not found"},
        // The loader answers before the body is looked at.
        {"PUT", "/api/tasks/" + id + "/files/a/b.md", "Task " + id + " not found"},
        {"PATCH", "/api/chats/" + id, "Chat " + id + " not found"},
        {"GET", "/api/projects/" + id, "Project " + id + " not found"},
        {"GET", "/api/execution-processes/" + id, "ExecutionProcess " + id + " not found"},
    };
    for (const auto& c : cases) {
        const auto before = logs.capture->find(spdlog::level::err, c.line).size();
        const auto r = send(c.method, c.path, "{not json");
        EXPECT_EQ(r.status, 404u) << c.path;
        EXPECT_EQ(r.body, "") << c.path;
        EXPECT_TRUE(r.headers.empty()) << c.path;
        EXPECT_EQ(logs.capture->find(spdlog::level::err, c.line).size(), before + 1) << c.line;
    }
    EXPECT_EQ(handler_calls_, 0);
}

TEST_F(ModelLoadersTest, MalformedIdsAnswer400BeforeAnyRead) {
    testing::LogCaptureGuard logs;
    const auto task = make_task(make_project());
    const std::string t = task.id.to_string();
    struct Case {
        std::string path, prefix;
    };
    const std::vector<Case> cases = {
        {"/api/tasks/not-a-uuid",
         "Invalid URL: Cannot parse `task_id` with value `not-a-uuid`: UUID parsing failed: "},
        {"/api/tasks/" + t + "/plan/steps/abc", "Invalid URL: Cannot parse value at index 1 with value `abc` to a `u64`"},
        {"/api/tasks/" + t + "/plan/steps/18446744073709551616",
         "Invalid URL: Cannot parse value at index 1 with value `18446744073709551616` to a `u64`"},
        {"/api/chats/%FF", "Invalid URL: Invalid UTF-8 in `id`"},
    };
    for (const auto& c : cases) {
        const std::string method = c.path.find("/plan/steps/") != std::string::npos ? "DELETE" : "GET";
        const auto r = send(method, c.path);
        EXPECT_EQ(r.status, 400u) << c.path;
        EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << c.path << " -> " << r.body;
        ASSERT_FALSE(r.headers.empty());
        EXPECT_EQ(r.headers[0].second, "text/plain; charset=utf-8");
    }
    EXPECT_EQ(handler_calls_, 0);
    EXPECT_TRUE(logs.capture->find(spdlog::level::err, "").empty());
}

TEST_F(ModelLoadersTest, AnUnservedMethodOnALoadedRowAnswers405AfterTheLoad) {
    const auto chat = make_chat(make_task(make_project()));
    const auto r = send("PATCH", "/api/chats/" + chat.id.to_string());
    EXPECT_EQ(r.status, 405u);
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Allow", "GET"}));
    EXPECT_EQ(handler_calls_, 0);
}

TEST_F(ModelLoadersTest, AFailedReadAnswers500AndLogsTheError) {
    testing::LogCaptureGuard logs;
    // A table the query needs is gone: the read fails inside the database.
    loop_.run(pool().run([](db::sqlite::Connection& c) { c.execute("DROP TABLE chats"); }));
    const auto r = send("GET", "/api/chats/" + Uuid::new_v4().to_string());
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(logs.capture->find(spdlog::level::err, "Failed to fetch Chat ").size(), 1u);
    EXPECT_EQ(handler_calls_, 0);
}

}  // namespace
}  // namespace orvanta::server::middleware
