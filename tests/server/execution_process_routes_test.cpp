// The execution-process resource, the task templates and the container lookup over
// the whole router: real database, real worktrees, real child processes, a fake
// Claude Code, and WebSocket / SSE clients on loopback.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/task_template.hpp"
#include "db/models/execution_process_logs.hpp"
#include "executors/actions.hpp"
#include "executors/logs/entry.hpp"
#include "executors/logs/patch.hpp"
#include "route_fixture.hpp"
#include "server/routes/execution_processes.hpp"
#include "server/routes/health.hpp"
#include "utils/runtime.hpp"
#include "utils/prompt.hpp"

#include "support/fake_claude.hpp"

namespace orvanta::testing {
namespace {

namespace asio = boost::asio;
namespace ex = executors;
using namespace std::chrono_literals;

// A Claude turn in three visible steps: after the init it says one thing, waits for
// "$PWD/.step", says a second thing and uses a tool, waits for "$PWD/.release", ends.
const std::string kSteppedClaude = testing::claude_script(R"SH(
s=s1
printf '{"type":"system","subtype":"init","session_id":"%s","cwd":"%s","tools":[],"model":"fake"}\n' "$s" "$PWD"
printf '{"type":"assistant","message":{"id":"m1","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"first look"}]},"session_id":"%s"}\n' "$s"
for i in $(seq 1 600); do [ -e .step ] && break; sleep 0.05; done
printf '{"type":"assistant","message":{"id":"m2","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"now a tool"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]},"session_id":"%s"}\n' "$s"
printf '{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"README.md","is_error":false}]},"session_id":"%s"}\n' "$s"
for i in $(seq 1 600); do [ -e .release ] && break; sleep 0.05; done
printf '{"type":"assistant","message":{"id":"m3","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"all done"}]},"session_id":"%s"}\n' "$s"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"%s"}\n' "$s"
)SH");

class ExecutionProcessRoutesTest : public RouteFixture {
protected:
    std::string processes_url(const models::Chat& chat, const std::string& extra = "") {
        return "/api/execution-processes?chat_id=" + chat.id.to_string() + extra;
    }

    models::ExecutionProcess run_script(const models::Chat& chat, const std::string& body) {
        auto started = loop_.run(container().start_execution(chat, script(body),
                                                             models::ExecutionProcessRunReason::SetupScript));
        wait_finished(started.id);
        wait_released(started.id);
        return *process(started.id);
    }

    /// Every frame until the server's {"finished":true} (included); stops early when
    /// the socket goes quiet.
    static std::vector<Json> frames_until_finished(WsClient& ws) {
        std::vector<Json> out;
        while (auto text = ws.next_text()) {
            out.push_back(Json::parse(*text));
            if (out.back() == Json{{"finished", true}}) break;
        }
        return out;
    }
};

TEST_F(ExecutionProcessRoutesTest, ListFollowsSoftDeletionAndSubchatsAndHidesHiddenPrompts) {
    auto project = make_project();
    auto task = make_task(project);
    auto chat = chat_with_worktree(task);
    auto sub = loop_.run(models::Chat::insert_subchat(pool(), chat.id, models::ChatRole::Reviewer,
                                                       Json::parse(R"({"executor":"CLAUDE_CODE"})"), "review"));

    const std::string full = utils::prompt::build_full_prompt("visible ask", {std::string("secret rules")});
    ex::ExecutorAction agent(ex::CodingAgentInitialRequest{full, {ex::BaseCodingAgent::ClaudeCode, std::nullopt}},
                             nullptr);
    models::CreateExecutionProcess data(chat.id, utils::json::to_json(agent), models::ExecutionProcessRunReason::CodingAgent);
    auto first = loop_.run(models::ExecutionProcess::create(pool(), data, Uuid::new_v4(), std::nullopt));
    models::CreateExecutionProcess dropped_data(chat.id, utils::json::to_json(script("echo")),
                                                models::ExecutionProcessRunReason::SetupScript);
    auto dropped = loop_.run(models::ExecutionProcess::create(pool(), dropped_data, Uuid::new_v4(), std::nullopt));
    loop_.run(models::ExecutionProcess::drop_at_and_after(pool(), chat.id, dropped.id));
    models::CreateExecutionProcess sub_data(sub.id, utils::json::to_json(script("echo")),
                                            models::ExecutionProcessRunReason::SetupScript);
    auto in_sub = loop_.run(models::ExecutionProcess::create(pool(), sub_data, Uuid::new_v4(), std::nullopt));

    auto ids = [&](const std::string& extra) {
        auto reply = call("GET", processes_url(chat, extra));
        EXPECT_EQ(reply.status, 200) << reply.body;
        std::vector<std::string> out;
        const Json listed = body_of(reply);
        for (const auto& p : listed["data"]) out.push_back(p["id"].get<std::string>());
        return out;
    };
    const auto f = first.id.to_string(), d = dropped.id.to_string(), s = in_sub.id.to_string();
    EXPECT_EQ(ids(""), std::vector<std::string>{f});
    EXPECT_EQ(ids("&show_soft_deleted=false"), std::vector<std::string>{f});
    EXPECT_EQ(ids("&show_soft_deleted=true"), (std::vector<std::string>{f, d}));
    EXPECT_EQ(ids("&with_subchats=true"), (std::vector<std::string>{f, s}));
    EXPECT_EQ(ids("&with_subchats=true&show_soft_deleted=true"), (std::vector<std::string>{f, d, s}));

    auto listed = body_of(call("GET", processes_url(chat)))["data"][0];
    EXPECT_EQ(listed["executor_action"]["typ"]["prompt"], "visible ask");
    EXPECT_EQ(listed.dump().find("secret rules"), std::string::npos);
    EXPECT_EQ(listed["chat_role"], "main");

    // The query is checked before anything runs.
    EXPECT_EQ(call("GET", "/api/execution-processes").status, 400);
    EXPECT_EQ(call("GET", "/api/execution-processes?chat_id=nope").status, 400);
    EXPECT_EQ(call("GET", processes_url(chat, "&with_subchats=maybe")).status, 400);

    // One process by id, dropped or not; an unknown id is the loader's empty 404.
    auto one = call("GET", "/api/execution-processes/" + d);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(body_of(one)["data"]["dropped"], true);
    auto missing = call("GET", "/api/execution-processes/" + Uuid::new_v4().to_string());
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());
}

TEST_F(ExecutionProcessRoutesTest, StopEndsARunningScriptAndRefusesOneWithoutChild) {
    auto project = make_project();
    auto chat = chat_with_worktree(make_task(project));
    auto running = loop_.run(container().start_execution(chat, script("sleep 30 & wait"),
                                                         models::ExecutionProcessRunReason::DevServer));
    auto stopped = call("POST", "/api/execution-processes/" + running.id.to_string() + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(body_of(stopped), (Json{{"success", true}, {"data", nullptr}, {"error_data", nullptr}, {"message", nullptr}}));
    EXPECT_EQ(process(running.id)->status, models::ExecutionProcessStatus::Killed);
    wait_released(running.id);

    auto again = call("POST", "/api/execution-processes/" + running.id.to_string() + "/stop");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(body_of(again)["message"], "ContainerError: Child process not found for execution");
}

TEST_F(ExecutionProcessRoutesTest, RawLogsOfAFinishedProcessReplayEveryLineToEachConnection) {
    auto project = make_project();
    auto chat = chat_with_worktree(make_task(project));
    auto done = run_script(chat, "for i in 1 2 3 4 5; do echo line-$i; done; echo oops >&2");
    const std::string target = "/api/execution-processes/" + done.id.to_string() + "/raw-logs/ws";

    for (int connection = 0; connection < 2; ++connection) {
        WsClient ws(port_, target);
        ASSERT_NE(ws.head().find(" 101 "), std::string::npos) << ws.head();
        auto frames = frames_until_finished(ws);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), (Json{{"finished", true}}));
        std::string out, err;
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
            const auto& op = frames[i]["JsonPatch"][0];
            // Numbered from 0 on every connection, one entry per chunk.
            EXPECT_EQ(op["path"], "/entries/" + std::to_string(i));
            EXPECT_EQ(op["op"], "add");
            const auto& value = op["value"];
            (value["type"] == "STDOUT" ? out : err) += value["content"].get<std::string>();
        }
        EXPECT_EQ(out, "line-1\nline-2\nline-3\nline-4\nline-5\n");
        EXPECT_EQ(err, "oops\n");
    }

    // A script has nothing to normalize once its store is gone; a plain GET is no upgrade.
    EXPECT_EQ(call("GET", "/api/execution-processes/" + done.id.to_string() + "/normalized-logs/ws").status, 426);
    WsClient normalized(port_, "/api/execution-processes/" + done.id.to_string() + "/normalized-logs/ws");
    EXPECT_NE(normalized.head().find(" 404 "), std::string::npos) << normalized.head();
    EXPECT_EQ(call("GET", "/api/execution-processes/" + done.id.to_string() + "/normalized-logs").status, 404);
    WsClient unknown(port_, "/api/execution-processes/" + Uuid::new_v4().to_string() + "/raw-logs/ws");
    EXPECT_NE(unknown.head().find(" 404 "), std::string::npos) << unknown.head();
}

/// The conversation document a client builds from the normalized stream.
struct Conversation {
    Json doc = Json{{"entries", Json::array()}};
    bool finished = false;

    /// Applies one frame; false when it does not apply as an RFC 6902 patch.
    bool apply(const std::string& text) {
        const Json frame = Json::parse(text);
        if (frame == Json{{"finished", true}}) {
            finished = true;
            return true;
        }
        try {
            // In place: a long conversation would cost a copy of the document per frame.
            doc.patch_inplace(frame.at("JsonPatch"));
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }
};

TEST_F(ExecutionProcessRoutesTest, NormalizedStreamOfARunningTurnGivesEveryClientTheSameConversation) {
    write_script(scripts_ / "fake-claude", kSteppedClaude);
    auto project = make_project();
    auto task = make_task(project);
    auto chat = make_chat(task, std::string("look around"));
    auto started = loop_.run(container().start_chat(chat, {ex::BaseCodingAgent::ClaudeCode, std::nullopt}));
    chat = *loop_.run(models::Chat::find_by_id(pool(), chat.id));
    ASSERT_TRUE(chat.container_ref);
    const std::filesystem::path worktree = *chat.container_ref;
    all_worktrees_.push_back(worktree);

    // The agent's turn follows the setup; wait until it is the running one.
    std::optional<models::ExecutionProcess> turn;
    ASSERT_TRUE(wait_until([&] {
        for (auto& p : loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false))) {
            if (p.run_reason == models::ExecutionProcessRunReason::CodingAgent) turn = p;
        }
        return turn.has_value();
    }));
    const std::string target = "/api/execution-processes/" + turn->id.to_string() + "/normalized-logs/ws";

    WsClient early(port_, target);
    ASSERT_NE(early.head().find(" 101 "), std::string::npos) << early.head();
    Conversation from_start;
    // The first message is there before the agent goes on.
    while (from_start.doc.dump().find("first look") == std::string::npos) {
        auto text = early.next_text();
        ASSERT_TRUE(text) << from_start.doc.dump();
        ASSERT_TRUE(from_start.apply(*text)) << *text;
    }
    write_file(worktree / ".step", "");
    ASSERT_TRUE(wait_until([&] {
        auto store = loop_.run(deployment_->msg_stores()->get(turn->id));
        if (!store) return false;
        for (const auto& m : (*store)->get_history()) {
            if (const auto* p = m.get_if<utils::log_msg::JsonPatch>(); p && p->patch.dump().find("now a tool") != std::string::npos)
                return true;
        }
        return false;
    }));

    WsClient late(port_, target);
    ASSERT_NE(late.head().find(" 101 "), std::string::npos) << late.head();
    Conversation mid_turn;
    // A turn still running has no whole conversation to give in one piece yet.
    const std::string whole_target = "/api/execution-processes/" + turn->id.to_string() + "/normalized-logs";
    EXPECT_EQ(call("GET", whole_target).status, 409);
    write_file(worktree / ".release", "");
    for (auto* pair : {&early, &late}) {
        Conversation& c = pair == &early ? from_start : mid_turn;
        while (!c.finished) {
            auto text = pair->next_text();
            ASSERT_TRUE(text) << c.doc.dump();
            ASSERT_TRUE(c.apply(*text)) << "does not apply: " << *text << "\nto " << c.doc.dump();
        }
    }
    EXPECT_EQ(mid_turn.doc, from_start.doc);
    const std::string shown = from_start.doc.dump();
    for (const char* said : {"first look", "now a tool", "all done"}) {
        EXPECT_NE(shown.find(said), std::string::npos) << said << " missing from " << shown;
    }
    wait_finished(turn->id);

    // Once the live store is gone the conversation is rebuilt from the stored log.
    wait_released(turn->id);
    // Every later reading of the ended turn, on a socket or in one piece, gives the
    // messages of that rebuild again, frame for frame.
    std::vector<std::vector<Json>> readings;
    for (int i = 0; i < 3; ++i) {
        WsClient replay(port_, target);
        ASSERT_NE(replay.head().find(" 101 "), std::string::npos) << replay.head();
        Conversation rebuilt;
        auto& frames = readings.emplace_back();
        while (!rebuilt.finished) {
            auto text = replay.next_text();
            ASSERT_TRUE(text) << rebuilt.doc.dump();
            ASSERT_TRUE(rebuilt.apply(*text)) << *text;
            frames.push_back(Json::parse(*text));
        }
        EXPECT_EQ(rebuilt.doc, from_start.doc);
    }
    EXPECT_EQ(readings[1], readings[0]);
    EXPECT_EQ(readings[2], readings[0]);
    const auto whole = call("GET", whole_target);
    ASSERT_EQ(whole.status, 200) << whole.body;
    const Json answer = body_of(whole);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["data"], Json(readings[0]));
    EXPECT_EQ(call("GET", "/api/execution-processes/" + Uuid::new_v4().to_string() + "/normalized-logs").status, 404);
}

TEST_F(ExecutionProcessRoutesTest, ProcessListStreamStartsWithTheSnapshotAndFollowsTheChat) {
    auto project = make_project();
    auto task = make_task(project);
    auto chat = chat_with_worktree(task);
    auto other = chat_with_worktree(task);
    auto before = run_script(chat, "echo one");

    RawConnection sse(port_);
    ASSERT_TRUE(sse.send("GET /api/execution-processes/stream?chat_id=" + chat.id.to_string() +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"));
    std::string text;
    // Reads the open stream until `wanted` has come, however slowly (30 s at most).
    auto read_until = [&](const std::string& wanted) {
        for (int i = 0; i < 100 && text.find(wanted) == std::string::npos; ++i) sse.read_until_closed(text, 300ms);
    };
    read_until(before.id.to_string());
    ASSERT_NE(text.find("text/event-stream"), std::string::npos) << text;
    ASSERT_NE(text.find("\"op\":\"replace\",\"path\":\"/execution_processes\""), std::string::npos) << text;
    EXPECT_NE(text.find(before.id.to_string()), std::string::npos);

    auto in_other = run_script(other, "echo elsewhere");
    auto after = run_script(chat, "echo two");
    read_until("\"path\":\"/execution_processes/" + after.id.to_string() + "\"");
    EXPECT_NE(text.find("\"path\":\"/execution_processes/" + after.id.to_string() + "\""), std::string::npos) << text;
    EXPECT_EQ(text.find(in_other.id.to_string()), std::string::npos);
}

// ---- templates and the container lookup ----

TEST_F(ExecutionProcessRoutesTest, TemplatesListByScopeAndKeepWhatAnUpdateLeavesOut) {
    auto project = make_project();
    auto create = [&](const Json& body) {
        auto reply = call("POST", "/api/templates", body.dump());
        return std::make_pair(reply.status, body_of(reply));
    };
    auto [s1, global] = create({{"title", "Bug"}, {"template_name", "bug"}});
    ASSERT_EQ(s1, 200) << global.dump();
    EXPECT_TRUE(global["data"]["project_id"].is_null());
    EXPECT_TRUE(global["data"]["description"].is_null());
    auto [s2, local] = create({{"project_id", project.id.to_string()}, {"title", "Feature"},
                               {"description", "Steps"}, {"template_name", "a-feature"}});
    ASSERT_EQ(s2, 200);
    // The name is unique per scope: again globally no, in the project yes.
    EXPECT_EQ(create({{"title", "x"}, {"template_name", "bug"}}).first, 500);
    EXPECT_EQ(create({{"project_id", project.id.to_string()}, {"title", "x"}, {"template_name", "bug"}}).first, 200);
    EXPECT_EQ(call("POST", "/api/templates", R"({"title":"no name"})").status, 422);

    auto names = [&](const std::string& query) {
        std::vector<std::string> out;
        const Json listed = body_of(call("GET", "/api/templates" + query));
        for (const auto& t : listed["data"]) {
            out.push_back(t["template_name"].get<std::string>() + (t["project_id"].is_null() ? "@global" : ""));
        }
        return out;
    };
    const std::string pid = project.id.to_string();
    // The built-in templates (capitalised names) sort before ours.
    std::vector<std::string> globals;
    for (auto& n : names("?global=true")) {
        if (n != "bug@global") globals.push_back(n);
    }
    globals.push_back("bug@global");
    auto all = globals;
    all.insert(all.end(), {"a-feature", "bug"});
    const struct {
        std::string query;
        std::vector<std::string> names;
    } cases[] = {
        {"", all},
        {"?global=true", globals},
        {"?global=false", {}},
        {"?project_id=" + pid, {"a-feature", "bug"}},
        {"?global=false&project_id=" + pid, {"a-feature", "bug"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(c.query), c.names) << c.query;
    auto both = call("GET", "/api/templates?global=true&project_id=" + pid);
    EXPECT_EQ(both.status, 500);
    EXPECT_EQ(body_of(both)["message"], "DatabaseError: Cannot query both global and project-specific templates");

    const std::string url = "/api/templates/" + local["data"]["id"].get<std::string>();
    auto updated = body_of(call("PUT", url, R"({"title":"Feature 2","description":null})"))["data"];
    EXPECT_EQ(updated["title"], "Feature 2");
    EXPECT_EQ(updated["description"], "Steps");
    EXPECT_EQ(updated["template_name"], "a-feature");
    EXPECT_EQ(updated["project_id"], pid);
    EXPECT_EQ(body_of(call("GET", url))["data"], updated);

    auto removed = call("DELETE", url);
    EXPECT_EQ(removed.status, 200);
    EXPECT_TRUE(body_of(removed)["data"].is_null());
    EXPECT_EQ(call("DELETE", url).status, 404);
}

TEST_F(ExecutionProcessRoutesTest, ContainerInfoFindsTheChatOfAnExactWorktreePath) {
    auto project = make_project();
    auto task = make_task(project);
    auto chat = chat_with_worktree(task);
    ASSERT_TRUE(chat.container_ref);
    auto found = call("GET", "/api/containers/info?ref=" + *chat.container_ref);
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(body_of(found)["data"], (Json{{"chat_id", chat.id.to_string()},
                                             {"task_id", task.id.to_string()},
                                             {"project_id", project.id.to_string()}}));

    auto slash = call("GET", "/api/containers/info?ref=" + *chat.container_ref + "/");
    EXPECT_EQ(slash.status, 500);
    EXPECT_EQ(body_of(slash)["message"],
              "DatabaseError: no rows returned by a query that expected to return at least one row");
    EXPECT_EQ(call("GET", "/api/containers/info").status, 400);
}

// ---- long conversations ----

// The routes of the resource with a limit of their own for the one-piece answer, and
// the health check, served on the server's connection loops as the server serves them.
class LongConversationTest : public ExecutionProcessRoutesTest {
protected:
    std::uint16_t serve(std::size_t whole_log_limit) {
        auto router = std::make_shared<server::http::Router>();
        router->route("GET", "/api/health", server::routes::health_check);
        server::routes::mount_execution_process_routes(*router, deployment_, server::routes::kProcessStreamKeepAlive,
                                                       whole_log_limit);
        server::http::ListenerOptions options;
        options.connection_executor = [] { return utils::runtime::connection_loops().next(); };
        return serve_on_loopback(loop_.executor(), router, options);
    }

    // An ended Claude Code turn whose stored log holds `messages` assistant messages
    // of `text_bytes` each.
    models::ExecutionProcess ended_turn(std::size_t messages, std::size_t text_bytes) {
        auto chat = chat_with_worktree(make_task(make_project()));
        ex::ExecutorAction agent(ex::CodingAgentInitialRequest{"ask", {ex::BaseCodingAgent::ClaudeCode, std::nullopt}},
                                 nullptr);
        models::CreateExecutionProcess data(chat.id, utils::json::to_json(agent),
                                            models::ExecutionProcessRunReason::CodingAgent);
        auto turn = loop_.run(models::ExecutionProcess::create(pool(), data, Uuid::new_v4(), std::nullopt));
        std::string log;
        const std::string text(text_bytes, 'w');
        for (std::size_t i = 0; i < messages; ++i) {
            const std::string line =
                R"({"type":"assistant","message":{"id":"m)" + std::to_string(i) +
                R"(","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":")" + text +
                R"("}]},"session_id":"s1"})" "\n";
            log += utils::log_msg::LogMsg(utils::log_msg::Stdout{line}).to_stored_line();
        }
        loop_.run(models::ExecutionProcessLogs::append_log_line(pool(), turn.id, std::move(log)));
        loop_.run(models::ExecutionProcess::update_completion(pool(), turn.id, models::ExecutionProcessStatus::Completed,
                                                              0));
        return *process(turn.id);
    }

    static std::string whole_target(const models::ExecutionProcess& p) {
        return "/api/execution-processes/" + p.id.to_string() + "/normalized-logs";
    }

    // An ended Claude Code turn whose stored log holds the assistant messages
    // "said 0", "said 1", ... each padded to `text_bytes`.
    models::ExecutionProcess ended_numbered_turn(std::size_t messages, std::size_t text_bytes) {
        auto chat = chat_with_worktree(make_task(make_project()));
        ex::ExecutorAction agent(ex::CodingAgentInitialRequest{"ask", {ex::BaseCodingAgent::ClaudeCode, std::nullopt}},
                                 nullptr);
        models::CreateExecutionProcess data(chat.id, utils::json::to_json(agent),
                                            models::ExecutionProcessRunReason::CodingAgent);
        auto turn = loop_.run(models::ExecutionProcess::create(pool(), data, Uuid::new_v4(), std::nullopt));
        std::string log;
        for (std::size_t i = 0; i < messages; ++i) {
            std::string text = "said " + std::to_string(i) + " ";
            text.resize(std::max(text.size(), text_bytes), 'w');
            const std::string line = R"({"type":"assistant","message":{"id":"m)" + std::to_string(i) +
                                     R"(","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":")" +
                                     text + R"("}]},"session_id":"s1"})" "\n";
            log += utils::log_msg::LogMsg(utils::log_msg::Stdout{line}).to_stored_line();
        }
        loop_.run(models::ExecutionProcessLogs::append_log_line(pool(), turn.id, std::move(log)));
        loop_.run(models::ExecutionProcess::update_completion(pool(), turn.id, models::ExecutionProcessStatus::Completed,
                                                              0));
        return *process(turn.id);
    }

    // Every item of `stream` up to its end.
    static asio::awaitable<std::vector<utils::msg_store::LogMsg>> drain(utils::msg_store::LogStream& stream) {
        std::vector<utils::msg_store::LogMsg> out;
        while (auto item = co_await stream.next()) {
            if (!item->ok()) throw std::runtime_error(item->error().message);
            out.push_back(std::move(*item).value());
        }
        co_return out;
    }

    // The texts of the assistant entries a conversation's messages build, in order.
    static std::vector<std::string> said(const std::vector<utils::msg_store::LogMsg>& messages) {
        Conversation c;
        for (const auto& m : messages) EXPECT_TRUE(c.apply(std::string(m.to_ws_message_unchecked())));
        EXPECT_TRUE(c.finished);
        std::vector<std::string> out;
        for (const auto& e : c.doc["entries"]) {
            const auto& content = e["content"];
            if (content.is_object() && content.contains("content") && content["content"].is_string()) {
                const auto text = content["content"].get<std::string>();
                if (text.rfind("said ", 0) == 0) out.push_back(text.substr(0, text.find(' ', 5)));
            }
        }
        return out;
    }
};

// A conversation too long for one answer is refused with a message, and the page reads
// it on the socket instead, which streams it.
TEST_F(LongConversationTest, PastTheLimitTheOnePieceAnswerSendsThePageToTheSocket) {
    auto turn = ended_turn(40, 200);
    const auto small = serve(4096);
    const auto reply = http_request(small, "GET", whole_target(turn));
    EXPECT_EQ(reply.status, 413) << reply.body;
    const Json refused = body_of(reply);
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["message"], "The conversation is too long for one answer; read it on its normalized-log socket");

    WsClient ws(small, whole_target(turn) + "/ws", 60);
    ASSERT_NE(ws.head().find(" 101 "), std::string::npos) << ws.head();
    Conversation streamed;
    while (!streamed.finished) {
        auto text = ws.next_text();
        ASSERT_TRUE(text) << streamed.doc.dump();
        ASSERT_TRUE(streamed.apply(*text)) << *text;
    }

    // Within the limit the same conversation comes in one piece.
    const auto whole = http_request(serve(server::routes::kWholeLogAnswerLimit), "GET", whole_target(turn));
    ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 300);
    EXPECT_GT(whole.body.size(), 4096u);
    Conversation in_one_piece;
    const Json answer = body_of(whole);
    for (const auto& frame : answer["data"]) ASSERT_TRUE(in_one_piece.apply(frame.dump()));
    EXPECT_TRUE(in_one_piece.finished);
    EXPECT_EQ(in_one_piece.doc, streamed.doc);
    EXPECT_GE(streamed.doc["entries"].size(), 40u);
}

// A stored log longer than the one-piece answer may be is refused before any of it is
// read or rebuilt: the page, which asks here first, goes to the socket at once.
TEST_F(LongConversationTest, AStoredLogPastTheLimitIsRefusedWithoutARebuild) {
    auto& c = container();
    auto turn = ended_numbered_turn(2000, 100);
    const auto stored = loop_.run(models::ExecutionProcessLogs::byte_size_of(pool(), turn.id));
    ASSERT_TRUE(stored);
    const auto rebuilds_before = c.conversations_rebuilt();
    const auto reads_before = c.stored_logs_read();
    const auto refused = http_request(serve(static_cast<std::size_t>(*stored) - 1), "GET", whole_target(turn));
    EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 300);
    EXPECT_EQ(body_of(refused)["message"],
              "The conversation is too long for one answer; read it on its normalized-log socket");
    EXPECT_EQ(c.conversations_rebuilt(), rebuilds_before);
    EXPECT_EQ(c.stored_logs_read(), reads_before);

    // Within the limit it is rebuilt and answered.
    const auto whole = http_request(serve(server::routes::kWholeLogAnswerLimit), "GET", whole_target(turn));
    ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 300);
    EXPECT_GT(body_of(whole)["data"].size(), 2000u);
    EXPECT_EQ(c.stored_logs_read(), reads_before + 1);
}

// Rebuilding a long conversation, writing it out and parsing its raw output happen off
// the connection loops: the health check answers at once meanwhile, on either loop.
TEST_F(LongConversationTest, HealthAnswersAtOnceWhileALongConversationIsRebuiltAndRead) {
    auto turn = ended_turn(6000, 4000);  // a 24 MB stored log
    const auto port = serve(server::routes::kWholeLogAnswerLimit);
    std::atomic<bool> reading{true};
    auto reader = std::async(std::launch::async, [&] {
        // A fresh rebuild each time: the socket first, then the one-piece answer.
        WsClient ws(port, whole_target(turn) + "/ws", 120);
        std::size_t frames = 0;
        while (auto text = ws.next_text()) {
            ++frames;
            if (*text == R"({"finished":true})") break;
        }
        const auto whole = http_request(port, "GET", whole_target(turn));
        // The raw output of the same ended process, parsed from its stored log.
        WsClient raw(port, "/api/execution-processes/" + turn.id.to_string() + "/raw-logs/ws", 120);
        std::size_t raw_frames = 0;
        while (auto text = raw.next_text()) {
            if (text->find("\"finished\":true") != std::string::npos) break;
            ++raw_frames;
        }
        reading = false;
        return std::make_tuple(frames, whole.status, raw_frames);
    });
    // How long each answer takes is measured by the health-beside-rebuild benchmark.
    std::size_t answered = 0;
    while (reading) {
        EXPECT_EQ(http_request(port, "GET", "/api/health").status, 200);
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto [frames, status, raw_frames] = reader.get();
    EXPECT_GE(frames, 6000u);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(raw_frames, 6000u);
    EXPECT_GT(answered, 0u);
}

// Readers of an ended turn share one rebuild and each reads all of it at its own pace:
// one that pauses after its first message while the whole conversation is rebuilt,
// many that read nothing, and every one after them. The rebuild's store keeps little
// raw output (far less than the log) and waits for its normaliser, yet the
// conversation starts at the log's first line and misses none.
TEST_F(LongConversationTest, ReadersOfAnEndedTurnShareOneWholeRebuildEachAtItsOwnPace) {
    auto& c = container();
    c.rebuild_options.raw_history_bytes = 8 * 1024;
    c.rebuild_options.max_unread_bytes = 32 * 1024;
    constexpr std::size_t kMessages = 18000;  // more patches than a live channel holds
    auto turn = ended_numbered_turn(kMessages, 40);
    const auto rebuilds_before = c.conversations_rebuilt();
    const auto reads_before = c.stored_logs_read();

    auto paused = *loop_.run(c.stream_normalized_logs(turn.id));
    auto head = loop_.run(paused.next());
    ASSERT_TRUE(head && head->ok());
    std::vector<utils::msg_store::LogStream> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(*loop_.run(c.stream_normalized_logs(turn.id)));
    auto reader = *loop_.run(c.stream_normalized_logs(turn.id));
    const auto whole = loop_.run(drain(reader));
    // The paused reader goes on only once the rebuild is complete.
    std::vector<utils::msg_store::LogMsg> resumed{head->value()};
    for (auto& m : loop_.run(drain(paused))) resumed.push_back(std::move(m));

    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kMessages; ++i) expected.push_back("said " + std::to_string(i));
    EXPECT_EQ(said(whole), expected);
    EXPECT_EQ(resumed, whole);
    EXPECT_EQ(c.conversations_rebuilt(), rebuilds_before + 1);
    EXPECT_EQ(c.stored_logs_read(), reads_before + 1);
    // The readers hold one conversation, not copies: their messages are the same ones.
    for (auto& stream : idle) {
        auto first = loop_.run(stream.next());
        ASSERT_TRUE(first && first->ok());
        EXPECT_EQ(first->value().to_ws_message_unchecked().data(), whole.front().to_ws_message_unchecked().data());
    }
    idle.clear();

    // Later readers get the same conversation, on a socket and in one piece.
    auto later = *loop_.run(c.stream_normalized_logs(turn.id));
    EXPECT_EQ(loop_.run(drain(later)), whole);
    const auto answer = http_request(serve(server::routes::kWholeLogAnswerLimit), "GET", whole_target(turn));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(body_of(answer)["data"].size(), whole.size());
    EXPECT_EQ(c.conversations_rebuilt(), rebuilds_before + 1);

    // The raw sockets of the ended turn share one parsed log too.
    std::vector<utils::msg_store::LogStream> raw;
    for (int i = 0; i < 10; ++i) raw.push_back(*loop_.run(c.stream_raw_logs(turn.id)));
    const auto first_raw = loop_.run(raw.front().next());
    ASSERT_TRUE(first_raw && first_raw->ok());
    for (auto& stream : raw) {
        if (&stream == &raw.front()) continue;
        auto first = loop_.run(stream.next());
        ASSERT_TRUE(first && first->ok());
        EXPECT_EQ(first->value().to_ws_message_unchecked().data(), first_raw->value().to_ws_message_unchecked().data());
    }
    EXPECT_EQ(c.stored_logs_read(), reads_before + 2);
}

// A live process's viewers that stop reading while it writes far more than its store
// keeps of raw output: the raw socket is closed with 4000 "fell behind" after the
// entries it could send whole, and the normalized socket, whose conversation the
// store never drops, misses nothing.
TEST_F(LongConversationTest, ALaggingRawViewerIsToldItFellBehindAndTheConversationViewerMissesNothing) {
    auto chat = chat_with_worktree(make_task(make_project()));
    models::CreateExecutionProcess data(chat.id, utils::json::to_json(script("true")),
                                        models::ExecutionProcessRunReason::SetupScript);
    auto live = loop_.run(models::ExecutionProcess::create(pool(), data, Uuid::new_v4(), std::nullopt));
    utils::msg_store::MsgStoreOptions options;
    options.history_max_bytes = 64 * 1024;
    options.keep_conversation = true;
    auto store = std::make_shared<utils::msg_store::MsgStore>(options);
    loop_.run(deployment_->msg_stores()->insert(live.id, store));
    const auto port = serve(server::routes::kWholeLogAnswerLimit);
    const std::string base = "/api/execution-processes/" + live.id.to_string();
    const auto entry = [](int i) {
        return executors::logs::ConversationPatch::add_normalized_entry(
            static_cast<std::uint64_t>(i),
            executors::logs::make_entry(executors::logs::AssistantMessage{}, "said " + std::to_string(i)));
    };
    store->push(utils::log_msg::Stdout{"line 0\n"});
    store->push_patch(entry(0));
    WsClient raw(port, base + "/raw-logs/ws", 30, 4096);
    WsClient normalized(port, base + "/normalized-logs/ws", 30, 4096);
    ASSERT_NE(raw.head().find(" 101 "), std::string::npos) << raw.head();
    ASSERT_NE(normalized.head().find(" 101 "), std::string::npos) << normalized.head();
    auto first = raw.next_text();
    ASSERT_TRUE(first);
    Conversation conversation;
    ASSERT_TRUE(conversation.apply(*normalized.next_text()));

    // Neither reads while 16 MB of output and 20,000 entries go by.
    constexpr int kChunks = 4000;
    constexpr int kEntries = 20000;
    const std::string filler(4096, 'o');
    for (int i = 1; i <= kChunks; ++i) {
        store->push(utils::log_msg::Stdout{"line " + std::to_string(i) + " " + filler + "\n"});
        for (int k = 0; k < kEntries / kChunks; ++k) store->push_patch(entry((i - 1) * (kEntries / kChunks) + k + 1));
    }

    std::vector<Json> frames{Json::parse(*first)};
    while (auto text = raw.next_text()) frames.push_back(Json::parse(*text));
    ASSERT_TRUE(raw.close_frame());
    EXPECT_EQ(raw.close_frame()->code, 4000);
    EXPECT_EQ(raw.close_frame()->reason, "fell behind");
    ASSERT_LT(frames.size(), static_cast<std::size_t>(kChunks + 1));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& op = frames[i]["JsonPatch"][0];
        ASSERT_EQ(op["path"], "/entries/" + std::to_string(i));
        ASSERT_EQ(op["value"]["content"].get<std::string>().rfind("line " + std::to_string(i) + (i ? " " : "\n"), 0), 0u) << i;
    }

    // The store goes, as when the process has ended: the conversation ends whole.
    loop_.run(deployment_->msg_stores()->remove(live.id));
    store.reset();
    while (!conversation.finished) {
        auto text = normalized.next_text();
        ASSERT_TRUE(text) << conversation.doc["entries"].size();
        ASSERT_TRUE(conversation.apply(*text)) << *text;
    }
    ASSERT_EQ(conversation.doc["entries"].size(), static_cast<std::size_t>(kEntries + 1));
    for (int i = 0; i <= kEntries; i += 997) {
        EXPECT_EQ(conversation.doc["entries"][static_cast<std::size_t>(i)]["content"]["content"], "said " + std::to_string(i));
    }
    EXPECT_FALSE(normalized.close_frame());
}

// A raw viewer that fell behind a live process and opens its socket again gets the
// output its store no longer keeps from the stored log first, waiting for what the
// database has yet to store of it, then the live output: every line once, in order.
TEST_F(LongConversationTest, ARawViewerOpenedAgainAfterFallingBehindGetsEveryLineOnceInOrder) {
    auto chat = chat_with_worktree(make_task(make_project()));
    models::CreateExecutionProcess data(chat.id, utils::json::to_json(script("true")),
                                        models::ExecutionProcessRunReason::SetupScript);
    auto live = loop_.run(models::ExecutionProcess::create(pool(), data, Uuid::new_v4(), std::nullopt));
    utils::msg_store::MsgStoreOptions options;
    options.history_max_bytes = 64 * 1024;
    options.keep_conversation = true;
    auto store = std::make_shared<utils::msg_store::MsgStore>(options);
    loop_.run(deployment_->msg_stores()->insert(live.id, store));
    const auto port = serve(server::routes::kWholeLogAnswerLimit);
    const std::string target = "/api/execution-processes/" + live.id.to_string() + "/raw-logs/ws";
    const std::string filler(4096, 'o');
    // Lines go to the store at once and to the stored log in batches, as a running
    // process's do; `unstored` is what the database has yet to get.
    std::string unstored;
    int pushed = 0;
    const auto push_lines = [&](int count) {
        for (int k = 0; k < count; ++k, ++pushed) {
            const utils::log_msg::Stdout out{"line " + std::to_string(pushed) + " " + filler + "\n"};
            store->push(out);
            unstored += utils::log_msg::LogMsg(out).to_stored_line();
        }
    };
    const auto store_lines = [&] {
        loop_.run(models::ExecutionProcessLogs::append_log_line(pool(), live.id, std::move(unstored)));
        unstored.clear();
    };
    push_lines(1);
    store_lines();
    WsClient paused(port, target, 30, 4096);
    ASSERT_NE(paused.head().find(" 101 "), std::string::npos) << paused.head();
    ASSERT_TRUE(paused.next_text());
    // 16 MB go by while it reads nothing; the last of them are not stored yet.
    for (int batch = 0; batch < 40; ++batch) {
        push_lines(100);
        store_lines();
    }
    push_lines(300);
    while (paused.next_text()) {
    }
    ASSERT_TRUE(paused.close_frame());
    ASSERT_EQ(paused.close_frame()->code, 4000);

    WsClient again(port, target, 60);
    ASSERT_NE(again.head().find(" 101 "), std::string::npos) << again.head();
    std::vector<std::string> lines;
    const auto read_line = [&] {
        auto text = again.next_text();
        if (!text) return false;
        const Json frame = Json::parse(*text);
        if (frame.contains("finished")) return false;
        const auto& op = frame["JsonPatch"][0];
        EXPECT_EQ(op["path"], "/entries/" + std::to_string(lines.size()));
        const auto content = op["value"]["content"].get<std::string>();
        lines.push_back(content.substr(0, content.find(' ', 5)));
        return true;
    };
    // What the database holds comes first; the rest once it is stored.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(read_line()) << i;
    store_lines();
    push_lines(50);
    store_lines();
    store->push_finished();
    while (read_line()) {
    }
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(pushed));
    for (int i = 0; i < pushed; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i)) << i;
    loop_.run(deployment_->msg_stores()->remove(live.id));
}

}  // namespace
}  // namespace orvanta::testing
