// The task routes through the real listener: creation from a workflow written
// into the store, starts with a fake agent, updates, the live task list over a
// WebSocket, archiving, deletion (of a task whose agent runs, beside a follow-up
// through the route and through MCP, fifty at once under load), and the file,
// context-file, plan and editor routes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "db/models/image.hpp"
#include "db/models/pending_worktree_removal.hpp"
#include "server/error.hpp"
#include "services/model_json/task.hpp"
#include "server/mcp_client.hpp"
#include "server/route_fixture.hpp"
#include "services/worktree_manager.hpp"
#include "utils/log_capture.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

class TaskRoutesTest : public RouteFixture {
protected:
    // A request whose text the route refuses with 400 and `message`.
    struct RefusedInput {
        std::string method;
        std::string target;
        std::string body;
        std::string message;
    };
    void expect_refused(const std::vector<RefusedInput>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.target + ": " + c.message);
            const auto reply = call(c.method, c.target, c.body);
            EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
            EXPECT_EQ(body_of(reply)["message"], c.message);
        }
    }

    std::vector<models::Chat> chats_of(const std::string& task_id) {
        return loop_.run(models::Chat::find_by_task_id(pool(), uuid_of(task_id)));
    }
    std::filesystem::path worktree_of(const std::string& task_id) {
        return *chats_of(task_id).front().container_ref;
    }
    /// Waits until a coding agent of the task runs (its pid line was written).
    bool agent_running(std::size_t count = 1) {
        return wait_until([&] { return agent_pids().size() >= count; }, 30s);
    }

    /// A new task whose chat was sent a follow-up while, `offset` after it, `deletion`
    /// deleted the task on this thread; both have answered.
    struct FollowUpRace {
        std::string task_id;
        std::filesystem::path worktree;
        std::size_t agents_before = 0;
        HttpReply follow_up;
    };
    FollowUpRace follow_up_beside(const models::Project& project, std::chrono::milliseconds offset,
                                  const std::function<void(const std::string& task_id)>& deletion) {
        FollowUpRace race;
        const Json task = created_task(project, "Race " + std::to_string(offset.count()));
        race.task_id = task["id"];
        const auto chat = chats_of(race.task_id).front();
        EXPECT_TRUE(chat.container_ref);
        race.worktree = chat.container_ref.value_or("");
        race.agents_before = agent_pids().size();
        std::thread sender([&] {
            race.follow_up = call("POST", "/api/chats/" + chat.id.to_string() + "/follow-up", R"({"prompt":"go on"})");
        });
        std::this_thread::sleep_for(offset);
        deletion(race.task_id);
        sender.join();
        return race;
    }
};

// An agent that starts slowly, so that one started in a task deleted meanwhile would
// still be found running.
const std::string kSlowStartingClaude = std::string("sleep 1.5\n") + kWaitingClaude;

TEST_F(TaskRoutesTest, CreationAnswersTheTaskWithItsBranchWorktreeAndCommittedPlan) {
    auto project = registered_project();
    const Json task = created_task(project, "Add Search");
    for (const char* flag : {"has_in_progress_chat", "has_merged_chat", "last_chat_failed", "is_started"}) {
        EXPECT_EQ(task[flag], false) << flag;
    }
    EXPECT_EQ(task["status"], "todo");
    EXPECT_EQ(task["base_branch"], "main");
    ASSERT_TRUE(task["branch"].is_string());
    const std::string branch = task["branch"];

    const auto worktree = worktree_of(task["id"]);
    EXPECT_EQ(trim(sh("git rev-parse --abbrev-ref HEAD", worktree)), branch);
    const std::string committed = sh("git log -1 --name-only --format=%s", worktree);
    EXPECT_NE(committed.find("plan.md"), std::string::npos) << committed;
    EXPECT_TRUE(trim(sh("git status --porcelain", worktree)).empty());

    // The context-file routes see the plan in the task's folder.
    auto folder = body_of(call("GET", "/api/tasks/" + task["id"].get<std::string>() + "/context-files/folder-path"));
    const std::string path = folder["data"]["path"];
    auto files = body_of(call("GET", "/api/tasks/" + task["id"].get<std::string>() + "/context-files"));
    ASSERT_EQ(files["data"].size(), 1u) << files.dump();
    EXPECT_EQ(files["data"][0]["relative_path"], path + "/plan.md");

    // The plan route reads its two steps, neither started.
    auto plan = body_of(call("GET", "/api/tasks/" + task["id"].get<std::string>() + "/plan"));
    ASSERT_EQ(plan["data"]["steps"].size(), 2u) << plan.dump();
    EXPECT_EQ(plan["data"]["steps"][0]["name"], "Plan");
    EXPECT_EQ(plan["data"]["steps"][0]["status"], "Todo");
    EXPECT_EQ(plan["data"]["current_step_index"], 0);
}

TEST_F(TaskRoutesTest, PlanStepsAreAddedAndDeletedThroughTheRoutes) {
    auto project = registered_project();
    const Json task = created_task(project, "Edit Plan");
    const std::string base = "/api/tasks/" + task["id"].get<std::string>() + "/plan";

    const Json step = {{"step_title", "Review"},
                       {"step_description", "Read the diff"},
                       {"executor_profile_id", {{"executor", "CODEX"}, {"variant", "5_1_HIGH"}}}};
    auto added = call("POST", base + "/steps", step.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    const Json plan = body_of(added)["data"]["updated_plan"];
    ASSERT_EQ(plan["steps"].size(), 3u) << plan.dump();
    EXPECT_EQ(plan["steps"][2]["name"], "Review");
    EXPECT_EQ(plan["steps"][2]["description"], "Read the diff");
    EXPECT_EQ(plan["steps"][2]["executor_profile_id"], (Json{{"executor", "CODEX"}, {"variant", "5_1_HIGH"}}));
    // A step without an executor variant still carries the key.
    EXPECT_EQ(plan["steps"][0]["executor_profile_id"], Json());

    struct Refusal {
        Json body;
        const char* message;
    };
    const Refusal refusals[] = {
        {{{"step_title", "   "}}, "Step title cannot be empty"},
        {{{"step_title", std::string(201, 'a')}}, "Step title cannot exceed 200 characters"},
        {{{"step_title", "ok"}, {"step_description", std::string(2001, 'd')}}, "Description cannot exceed 2000 characters"},
    };
    for (const auto& r : refusals) {
        auto reply = call("POST", base + "/steps", r.body.dump());
        EXPECT_EQ(reply.status, 409) << reply.body;
        EXPECT_EQ(body_of(reply)["message"], r.message);
    }
    // 200 characters of two bytes each are 200 characters.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
    const auto wide_reply = call("POST", base + "/steps", Json{{"step_title", wide}}.dump());
    EXPECT_EQ(wide_reply.status, 200) << wide_reply.body;

    auto deleted = call("DELETE", base + "/steps/0");
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(body_of(deleted)["data"]["steps"].size(), 3u);
    auto past = call("DELETE", base + "/steps/3");
    EXPECT_EQ(past.status, 500);
    EXPECT_EQ(body_of(past)["message"],
              "IoError: IO error: Invalid step definition: Step index 3 out of bounds (total steps: 3)");
    EXPECT_EQ(call("DELETE", base + "/steps/x").status, 400);
}

TEST_F(TaskRoutesTest, CreationRefusalsAnswerTheirTexts) {
    auto project = registered_project();
    auto unknown = call("POST", "/api/tasks", create_body(project, "x", "no-such-workflow"));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(body_of(unknown)["message"], "Workflow 'no-such-workflow' not found");

    Json without_profile = Json::parse(create_body(project, "x"));
    without_profile["task"].erase("default_executor_profile_id");
    auto no_profile = call("POST", "/api/tasks", without_profile.dump());
    EXPECT_EQ(no_profile.status, 500);
    EXPECT_EQ(body_of(no_profile)["message"], "IoError: IO error: default_executor_profile_id is required");

    Json without_base = Json::parse(create_body(project, "x"));
    without_base.erase("base_branch");
    EXPECT_EQ(call("POST", "/api/tasks", without_base.dump()).status, 422);
    // None of the refusals left a task behind.
    EXPECT_TRUE(body_of(call("GET", "/api/tasks?project_id=" + project.id.to_string()))["data"].empty());
}

// A create-and-start whose start fails keeps the task made for it, its root chat and
// worktree, with no run left going: the user mends what stopped it (the plan, the
// profile) and starts the task again.
TEST_F(TaskRoutesTest, ACreationWhoseStartFailsKeepsItsTaskToBeStartedAgain) {
    auto project = registered_project();
    const std::string profiles = read_file(env_.data_dir() / "profiles.json");
    const std::string bad_plan = "# Feature\n\n## Workflow Steps\n\n### [ ] Step: Plan\n<!-- agent: A:B:C -->\nWrite the plan.\n";
    loop_.run(models::Workflow::upsert_default(pool(), "bad-agent", "Bad agent", bad_plan));
    struct Case {
        const char* title;
        const char* workflow;
        bool spawn_fails;
        // The run that could not spawn stays as the start's record ("failed"), and a
        // task with a run counts as started; a start refused before any run does not.
        bool started;
    };
    const Case cases[] = {
        {"A step names its agent in a form no profile has", "bad-agent", false, false},
        {"The agent cannot be spawned", "two-steps", true, true},
    };
    std::size_t agents = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        if (c.spawn_fails) {
            // A profile written by hand past what a command line holds.
            write_file(env_.data_dir() / "profiles.json",
                       R"({"executors":{"CLAUDE_CODE":{"DEFAULT":{"CLAUDE_CODE":{"base_command_override":")" +
                           std::string(300 * 1024, 'x') + R"("}}}}})");
            executors::ExecutorConfigs::reload();
        }
        const auto failed = call("POST", "/api/tasks/create-and-start-chat", create_body(project, c.title, c.workflow));
        EXPECT_EQ(failed.status, 500) << failed.body;

        const Json listed = body_of(call("GET", "/api/tasks?project_id=" + project.id.to_string()))["data"];
        const auto task = std::find_if(listed.begin(), listed.end(), [&](const Json& t) { return t["title"] == c.title; });
        ASSERT_NE(task, listed.end()) << listed.dump();
        const std::string task_id = (*task)["id"];
        remember_worktrees(uuid_of(task_id));
        EXPECT_EQ((*task)["is_started"], c.started);
        EXPECT_EQ((*task)["has_in_progress_chat"], false);
        EXPECT_TRUE(std::filesystem::is_directory(worktree_of(task_id)));

        if (c.spawn_fails) {
            write_file(env_.data_dir() / "profiles.json", profiles);
            executors::ExecutorConfigs::reload();
        } else {
            std::string mended = bad_plan;
            mended.replace(mended.find("A:B:C"), 5, "CLAUDE_CODE");
            const auto edited = call("PUT", "/api/tasks/" + task_id + "/plan", Json{{"content", mended}}.dump());
            ASSERT_EQ(edited.status, 200) << edited.body;
        }
        const auto started = call("POST", "/api/tasks/" + task_id + "/start", "{}");
        EXPECT_EQ(started.status, 200) << started.body;
        EXPECT_TRUE(agent_running(++agents));
        remember_worktrees(uuid_of(task_id));
    }
}

// A task's start and its deletion sent together: the start runs (and the deletion is
// refused for it) or finds the task gone and answers 404; never a server error.
TEST_F(TaskRoutesTest, AStartCrossedWithTheTasksDeletionAnswers404NeverAServerError) {
    auto project = registered_project();
    for (const auto offset : {0ms, 10ms, 0ms, 10ms}) {
        SCOPED_TRACE(offset.count());
        const Json task = created_task(project, "Crossed " + std::to_string(offset.count()));
        const std::string id = task["id"];
        HttpReply start;
        std::thread starter([&] { start = call("POST", "/api/tasks/" + id + "/start", "{}"); });
        std::this_thread::sleep_for(offset);
        const auto deletion = call("DELETE", "/api/tasks/" + id);
        starter.join();
        EXPECT_TRUE(start.status == 200 || start.status == 404) << start.status << " " << start.body;
        EXPECT_TRUE(deletion.status == 202 || deletion.status == 409) << deletion.status << " " << deletion.body;
        // Both cannot have gone through: a started run holds the deletion back.
        EXPECT_FALSE(start.status == 200 && deletion.status == 202) << start.body;
        if (deletion.status == 409) write_file(worktree_of(id) / ".release", "");
    }
}

TEST_F(TaskRoutesTest, TextsBoundForGitOrACommandLineAreRefusedWithTheirField) {
    auto project = registered_project();
    const auto task = created_task(project);
    const std::string task_url = "/api/tasks/" + task["id"].get<std::string>();
    const std::string project_url = "/api/projects/" + project.id.to_string();
    const std::string nul("a\0b", 3);
    const auto with_task = [&](const std::string& key, const std::string& value) {
        Json body = Json::parse(create_body(project, "ok"));
        body["task"][key] = value;
        return body.dump();
    };
    const auto with_base = [&](const std::string& value) {
        Json body = Json::parse(create_body(project, "ok"));
        body["base_branch"] = value;
        return body.dump();
    };
    const auto project_body = [&](const std::string& key, const std::string& value) {
        Json body = {{"name", "other"}, {"icon", "x"}, {"git_repo_path", (env_.root() / "other").string()},
                     {"use_existing_repo", false}};
        body[key] = value;
        return body.dump();
    };
    const std::vector<RefusedInput> cases = {
        {"POST", "/api/tasks", with_task("title", nul), "title must not contain a NUL character"},
        {"POST", "/api/tasks", with_task("title", std::string(4097, 't')), "title is too long: 4097 bytes (at most 4096)"},
        {"POST", "/api/tasks", with_task("description", nul), "description must not contain a NUL character"},
        {"POST", "/api/tasks", with_base(nul), "base_branch must not contain a NUL character"},
        {"POST", "/api/tasks/create-and-start-chat", with_task("title", nul), "title must not contain a NUL character"},
        {"PUT", task_url, Json{{"title", nul}}.dump(), "title must not contain a NUL character"},
        {"POST", task_url + "/start", Json{{"base_branch", std::string(256, 'b')}}.dump(),
         "base_branch is too long: 256 bytes (at most 255)"},
        {"POST", "/api/projects", project_body("name", std::string(140'000, 'n')),
         "name is too long: 140000 bytes (at most 255)"},
        {"POST", "/api/projects", project_body("setup_script", "echo " + nul), "setup_script must not contain a NUL character"},
        {"PUT", project_url, Json{{"name", nul}}.dump(), "name must not contain a NUL character"},
        {"PUT", project_url, Json{{"workflows_folder", std::string(4097, 'w')}}.dump(),
         "workflows_folder is too long: 4097 bytes (at most 4096)"},
    };
    expect_refused(cases);
    // Nothing was stored: one task, the project as it was.
    EXPECT_EQ(body_of(call("GET", "/api/tasks?project_id=" + project.id.to_string()))["data"].size(), 1u);
    EXPECT_EQ(body_of(call("GET", project_url))["data"]["name"], "demo");
    // Long text that travels through files and standard input is taken.
    const auto long_description = call("PUT", task_url, Json{{"description", std::string(300'000, 'd')}}.dump());
    EXPECT_EQ(long_description.status, 200) << long_description.body.substr(0, 300);

    // A profile's texts end on command lines.
    const auto profile = [](const std::string& param) {
        return Json{{"executors", {{"CLAUDE_CODE", {{"DEFAULT", {{"CLAUDE_CODE", {{"additional_params", {param}}}}}}}}}}}
            .dump();
    };
    // The profile editor reads the envelope: its refusals come as a 200 with `success` false.
    const auto refused_profile = call("PUT", "/api/profiles", profile("--x=" + nul));
    EXPECT_EQ(refused_profile.status, 200) << refused_profile.body;
    EXPECT_FALSE(body_of(refused_profile)["success"].get<bool>());
    EXPECT_EQ(body_of(refused_profile)["message"],
              "Invalid executor profiles format: additional_params must not contain a NUL character");
    Json config = body_of(call("GET", "/api/info"))["data"]["config"];
    config["editor"]["custom_command"] = "code " + nul;
    const auto refused_config = call("PUT", "/api/config", config.dump());
    EXPECT_EQ(refused_config.status, 400) << refused_config.body;
    EXPECT_EQ(body_of(refused_config)["message"], "custom_command must not contain a NUL character");
}

// The texts of plans, templates, follow-ups, a project's icon and the configuration's
// folders that reach git, a path, an argument vector or the environment: the same
// bounds as names and paths, a 400 naming the field, and nothing stored.
TEST_F(TaskRoutesTest, PlanTemplateFollowUpIconAndFolderTextsAreBounded) {
    auto project = registered_project();
    const auto task = created_task(project);
    const std::string task_id = task["id"].get<std::string>();
    const std::string task_url = "/api/tasks/" + task_id;
    const std::string project_url = "/api/projects/" + project.id.to_string();
    const auto root = loop_.run(models::Chat::find_root_chat(pool(), uuid_of(task_id)));
    ASSERT_TRUE(root);
    const std::string chat_url = "/api/chats/" + root->id.to_string();
    const auto created_template = call("POST", "/api/templates", Json{{"title", "t"}, {"template_name", "n"}}.dump());
    ASSERT_EQ(created_template.status, 200) << created_template.body;
    const std::string template_url = "/api/templates/" + body_of(created_template)["data"]["id"].get<std::string>();
    const std::string nul("a\0b", 3);
    const std::string huge_path(1'500'000, 'p');
    const auto with_profile_variant = [&](const std::string& variant) {
        Json body = Json::parse(create_body(project, "ok"));
        body["task"]["default_executor_profile_id"]["variant"] = variant;
        return body.dump();
    };
    Json config = body_of(call("GET", "/api/info"))["data"]["config"];
    const auto config_with = [&](const std::string& key, const std::string& value) {
        Json changed = config;
        changed[key] = value;
        return changed.dump();
    };
    const std::vector<RefusedInput> cases = {
        {"POST", task_url + "/plan/steps", Json{{"step_title", std::string("bad\0step", 8)}}.dump(),
         "step_title must not contain a NUL character"},
        {"POST", task_url + "/plan/steps", Json{{"step_title", "ok"}, {"step_description", nul}}.dump(),
         "step_description must not contain a NUL character"},
        {"PUT", task_url + "/plan", Json{{"content", "## Step\n" + nul}}.dump(),
         "content must not contain a NUL character"},
        {"POST", task_url + "/plan/start-step", Json{{"step_name", nul}}.dump(),
         "step_name must not contain a NUL character"},
        {"POST", task_url + "/plan/start-step", Json{{"step_name", "Plan"}, {"base_branch", nul}}.dump(),
         "base_branch must not contain a NUL character"},
        {"POST", "/api/templates", Json{{"title", nul}, {"template_name", "n"}}.dump(),
         "title must not contain a NUL character"},
        {"POST", "/api/templates", Json{{"title", "t"}, {"template_name", nul}}.dump(),
         "template_name must not contain a NUL character"},
        {"PUT", template_url, Json{{"template_name", std::string(256, 'n')}}.dump(),
         "template_name is too long: 256 bytes (at most 255)"},
        {"PUT", template_url, Json{{"title", nul}}.dump(), "title must not contain a NUL character"},
        {"POST", chat_url + "/follow-up", Json{{"prompt", "go"}, {"variant", nul}}.dump(),
         "variant must not contain a NUL character"},
        {"PUT", chat_url + "/follow-up-draft", Json{{"variant", nul}}.dump(), "variant must not contain a NUL character"},
        {"POST", "/api/tasks", with_profile_variant(nul), "default_executor_profile_id.variant must not contain a NUL character"},
        {"POST", task_url + "/start", Json{{"executor_profile_id", {{"executor", "CLAUDE_CODE"}, {"variant", nul}}}}.dump(),
         "executor_profile_id.variant must not contain a NUL character"},
        {"PUT", project_url, Json{{"icon", nul}}.dump(), "icon must not contain a NUL character"},
        {"PUT", "/api/config", config_with("task_specs_root_folder", huge_path),
         "task_specs_root_folder is too long: 1500000 bytes (at most 4096)"},
        {"PUT", "/api/config", config_with("workspace_dir", huge_path),
         "workspace_dir is too long: 1500000 bytes (at most 4096)"},
        {"PUT", "/api/config", config_with("default_projects_location", huge_path),
         "default_projects_location is too long: 1500000 bytes (at most 4096)"},
    };
    expect_refused(cases);
    // A step's agent is read as every other executor field: an agent the system knows.
    for (const std::string& executor : {std::string("CLAUDE\0CODE", 11), std::string("CLAUDE_CODE\n--evil"),
                                        std::string(1'500'000, 'C'), std::string("NOT_AN_AGENT")}) {
        SCOPED_TRACE(executor.substr(0, 40));
        const Json body = {{"step_title", "ok"}, {"executor_profile_id", {{"executor", executor}}}};
        const auto reply = call("POST", task_url + "/plan/steps", body.dump());
        EXPECT_EQ(reply.status, 422) << reply.body.substr(0, 300);
        EXPECT_NE(reply.body.find("executor_profile_id.executor: unknown executor"), std::string::npos)
            << reply.body.substr(0, 300);
    }
    // A variant the plan's agent line cannot hold is refused as such an agent is.
    for (const std::string& variant : {std::string("PLAN\n<!-- chat-id: 00000000-0000-0000-0000-000000000000 -->"),
                                       std::string("PLAN\rX"), std::string("PLAN:EXTRA")}) {
        SCOPED_TRACE(variant);
        const Json body = {{"step_title", "ok"}, {"executor_profile_id", {{"executor", "CLAUDE_CODE"}, {"variant", variant}}}};
        const auto reply = call("POST", task_url + "/plan/steps", body.dump());
        EXPECT_EQ(reply.status, 422) << reply.body.substr(0, 300);
        EXPECT_NE(reply.body.find("executor_profile_id.variant: "), std::string::npos) << reply.body.substr(0, 300);
    }
    const auto known = call("POST", task_url + "/plan/steps",
                            Json{{"step_title", "ok"}, {"executor_profile_id", {{"executor", "claude-code"}}}}.dump());
    ASSERT_EQ(known.status, 200) << known.body;
    EXPECT_EQ(body_of(known)["data"]["updated_plan"]["steps"].back()["executor_profile_id"]["executor"], "CLAUDE_CODE");
    ASSERT_EQ(call("DELETE", task_url + "/plan/steps/2").status, 200);
    // Nothing was stored: the plan keeps its steps, one task and one template, the
    // project, draft and configuration as they were.
    EXPECT_EQ(body_of(call("GET", task_url + "/plan"))["data"]["steps"].size(), 2u);
    EXPECT_EQ(body_of(call("GET", "/api/tasks?project_id=" + project.id.to_string()))["data"].size(), 1u);
    const Json stored_template = body_of(call("GET", template_url))["data"];
    EXPECT_EQ(stored_template["title"], "t");
    EXPECT_EQ(stored_template["template_name"], "n");
    EXPECT_EQ(body_of(call("GET", project_url))["data"]["icon"], "x");
    EXPECT_EQ(body_of(call("GET", "/api/info"))["data"]["config"], config);
}

// A create-and-start whose base branch is not there fails before the task's chat
// can exist: it leaves no task, chat or worktree behind.
TEST_F(TaskRoutesTest, AFailedCreateAndStartLeavesNoTask) {
    auto project = registered_project();
    for (const std::string base : {"", "no-such-branch"}) {
        SCOPED_TRACE("base branch '" + base + "'");
        Json body = Json::parse(create_body(project, "Lost"));
        body["base_branch"] = base;
        const auto reply = call("POST", "/api/tasks/create-and-start-chat", body.dump());
        EXPECT_EQ(reply.status, 404) << reply.body;
        EXPECT_TRUE(body_of(call("GET", "/api/tasks?project_id=" + project.id.to_string()))["data"].empty());
        EXPECT_EQ(loop_.run(pool().run([](db::sqlite::Connection& c) {
                      return c.query_one<std::int64_t>("SELECT (SELECT COUNT(*) FROM tasks) + (SELECT COUNT(*) FROM chats)");
                  })),
                  0);
    }
    EXPECT_TRUE(agent_pids().empty());
}

TEST_F(TaskRoutesTest, CreateAndStartRunsTheFirstStepAndASecondStartIsRefused) {
    auto project = registered_project();
    auto reply = call("POST", "/api/tasks/create-and-start-chat", create_body(project, "Dark Mode"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json started = body_of(reply)["data"];
    EXPECT_EQ(started["is_step_execution"], true);
    EXPECT_EQ(started["chat_title"], "Plan");
    const std::string task_id = started["task_id"];
    remember_worktrees(uuid_of(task_id));
    ASSERT_TRUE(agent_running());

    auto again = call("POST", "/api/tasks/" + task_id + "/start", "{}");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(body_of(again)["message"], "Task is already running. Please wait for current execution to complete.");
    EXPECT_EQ(agent_pids().size(), 1u);
}

TEST_F(TaskRoutesTest, StartRunsTheCreatedTask) {
    auto project = registered_project();
    const Json task = created_task(project);
    const std::string id = task["id"];
    EXPECT_EQ(call("POST", "/api/tasks/" + Uuid::new_v4().to_string() + "/start", "{}").status, 404);
    auto reply = call("POST", "/api/tasks/" + id + "/start", "{}");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply)["data"]["task_id"], id);
    ASSERT_TRUE(agent_running());
    const auto listed = body_of(call("GET", "/api/tasks?project_id=" + project.id.to_string()))["data"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["is_started"], true);
}

TEST_F(TaskRoutesTest, UpdateWithNothingChangesNothingAndAnEmptyImageListDetaches) {
    auto project = registered_project();
    const Json task = created_task(project);
    const std::string id = task["id"];
    models::CreateImage image_data;
    image_data.file_path = "a.png";
    image_data.original_name = "a.png";
    image_data.mime_type = "image/png";
    image_data.size_bytes = 1;
    image_data.hash = "h1";
    auto image = loop_.run(models::Image::create(pool(), image_data));
    loop_.run(models::TaskImage::associate_many_dedup(pool(), uuid_of(id), {image.id}));

    const Json before = body_of(call("GET", "/api/tasks/" + id))["data"];
    auto same = call("PUT", "/api/tasks/" + id, "{}");
    ASSERT_EQ(same.status, 200) << same.body;
    Json after = body_of(same)["data"];
    for (const char* key : {"title", "description", "status", "parent_chat_id", "auto_start_next_step",
                            "default_executor_profile_id"}) {
        EXPECT_EQ(after[key], before[key]) << key;
    }
    EXPECT_EQ(loop_.run(models::Image::find_by_task_id(pool(), uuid_of(id))).size(), 1u);

    ASSERT_EQ(call("PUT", "/api/tasks/" + id, R"({"image_ids":null,"status":"inreview"})").status, 200);
    EXPECT_EQ(loop_.run(models::Image::find_by_task_id(pool(), uuid_of(id))).size(), 1u);
    EXPECT_EQ(body_of(call("GET", "/api/tasks/" + id))["data"]["status"], "inreview");
    ASSERT_EQ(call("PUT", "/api/tasks/" + id, R"({"image_ids":[]})").status, 200);
    EXPECT_TRUE(loop_.run(models::Image::find_by_task_id(pool(), uuid_of(id))).empty());
    EXPECT_EQ(call("PUT", "/api/tasks/" + id, R"({"status":"later"})").status, 422);
}

// Applies the "/tasks" operations of one frame to the client's copy of the list.
void apply_frame(Json& tasks, const std::string& frame) {
    const Json msg = Json::parse(frame);
    if (!msg.contains("JsonPatch")) return;
    // One operation at a time: a "replace" of a task the list no longer holds is
    // dropped, as the web application drops it.
    for (const auto& op : msg["JsonPatch"]) {
        if (op["path"].get<std::string>().rfind("/tasks", 0) != 0) continue;
        try {
            tasks = tasks.patch(Json::array({op}));
        } catch (const nlohmann::json::exception&) {
        }
    }
}

TEST_F(TaskRoutesTest, ProjectListSocketSendsTheSnapshotThenOnePatchPerChange) {
    auto project = registered_project();
    const Json first = created_task(project, "First");
    const std::string id = first["id"];
    const std::string target = "/api/tasks/stream/ws?project_id=" + project.id.to_string();

    WsClient ws(port_, target);
    ASSERT_NE(ws.head().find(" 101 "), std::string::npos) << ws.head();
    Json doc = Json{{"tasks", Json::object()}};
    auto snapshot = ws.next_text();
    ASSERT_TRUE(snapshot);
    const Json snap = Json::parse(*snapshot)["JsonPatch"];
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0]["op"], "replace");
    EXPECT_EQ(snap[0]["path"], "/tasks");
    apply_frame(doc, *snapshot);
    EXPECT_TRUE(doc["tasks"].contains(id));

    // Archived: the task leaves the list; unarchived: it comes back.
    ASSERT_EQ(call("POST", "/api/tasks/" + id + "/archive").status, 200);
    auto frame = ws.next_text();
    ASSERT_TRUE(frame);
    while (frame && Json::parse(*frame)["JsonPatch"][0]["op"] != "remove") {
        apply_frame(doc, *frame);
        frame = ws.next_text();
    }
    ASSERT_TRUE(frame);
    apply_frame(doc, *frame);
    EXPECT_FALSE(doc["tasks"].contains(id));

    ASSERT_EQ(call("POST", "/api/tasks/" + id + "/unarchive").status, 200);
    EXPECT_TRUE(wait_until([&] {
        auto f = ws.next_text();
        if (f) apply_frame(doc, *f);
        return doc["tasks"].contains(id) && doc["tasks"][id]["archived_at"].is_null();
    }));

    // Without an upgrade, and without a project, the route refuses.
    EXPECT_EQ(call("GET", target).status, 426);
    WsClient bad(port_, "/api/tasks/stream/ws");
    EXPECT_NE(bad.head().find(" 400 "), std::string::npos) << bad.head();
}

TEST_F(TaskRoutesTest, ClientConnectingDuringABurstEndsWithTheDatabaseList) {
    auto project = registered_project();
    std::vector<models::Task> tasks;
    for (int i = 0; i < 5; ++i) tasks.push_back(make_task(project, "t" + std::to_string(i)));
    // Changes go on while the client connects and reads its snapshot.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread writer([&] {
        for (int round = 0; round < 40 && !stop; ++round, ++rounds) {
            for (auto& t : tasks) {
                models::UpdateTask change;
                change.title = "t-" + std::to_string(round);
                loop_.run(models::Task::update(pool(), t.id, project.id, std::move(change)));
            }
            if (round % 8 == 0) tasks.push_back(make_task(project, "new" + std::to_string(round)));
        }
    });
    EXPECT_TRUE(wait_until([&] { return rounds > 0; }, 20s));
    WsClient ws(port_, "/api/tasks/stream/ws?project_id=" + project.id.to_string());
    Json doc = Json{{"tasks", Json::object()}};
    writer.join();
    stop = true;
    const auto expected = loop_.run(models::Task::find_by_project_id_with_chat_status(pool(), project.id));
    auto matches = [&] {
        if (!doc.contains("tasks") || doc["tasks"].size() != expected.size()) return false;
        for (const auto& t : expected) {
            const auto key = t.task.id.to_string();
            if (!doc["tasks"].contains(key) || doc["tasks"][key]["title"] != t.task.title) return false;
        }
        return true;
    };
    EXPECT_TRUE(wait_until(
        [&] {
            auto f = ws.next_text();
            if (f) apply_frame(doc, *f);
            return matches();
        },
        20s))
        << doc.dump();
}

// The board's answer and its live list's snapshot are kept between changes: they
// must still never be older than a change that committed before they were asked for,
// whichever table the change was in, and the answer must be the very text the list's
// records give.
TEST_F(TaskRoutesTest, BoardAnswerIsNeverOlderThanACommittedChange) {
    auto project = registered_project();
    auto first = make_task(project, "r-0");
    const std::string target = "/api/tasks?project_id=" + project.id.to_string();
    const std::string socket = "/api/tasks/stream/ws?project_id=" + project.id.to_string();
    const auto round_of = [&](const Json& task) { return std::stoi(task["title"].get<std::string>().substr(2)); };
    auto title_round = [&](const HttpReply& reply) {
        const Json body = body_of(reply);
        for (const auto& t : body["data"]) {
            if (t["id"] == first.id.to_string()) return round_of(t);
        }
        return -1;
    };
    auto snapshot_round = [&] {
        WsClient ws(port_, socket);
        const auto frame = ws.next_text();
        if (!frame) return -1;
        const Json tasks = Json::parse(*frame)["JsonPatch"][0]["value"];
        return tasks.contains(first.id.to_string()) ? round_of(tasks[first.id.to_string()]) : -1;
    };
    std::atomic<int> committed{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int round = 1; round <= 150; ++round) {
            models::UpdateTask change;
            change.title = "r-" + std::to_string(round);
            loop_.run(models::Task::update(pool(), first.id, project.id, std::move(change)));
            committed = round;
        }
        done = true;
    });
    int answers = 0;
    bool stale = false;
    while ((!done || answers < 10) && !stale) {
        const int before = committed.load();
        int seen = 0;
        if (answers % 2 == 0) {
            auto reply = call("GET", target);
            EXPECT_EQ(reply.status, 200);
            seen = title_round(reply);
        } else {
            seen = snapshot_round();
        }
        EXPECT_GE(seen, before) << (answers % 2 == 0 ? "answer" : "snapshot");
        stale = seen < before;
        ++answers;
    }
    writer.join();
    EXPECT_EQ(title_round(call("GET", target)), 150);
    EXPECT_EQ(snapshot_round(), 150);
    EXPECT_EQ(snapshot_round(), 150);

    // A change in another table the list shows: a run starting flags the task.
    auto chat = make_chat(first);
    call("GET", target);
    models::CreateExecutionProcess run(chat.id,
                                       Json::parse(R"({"typ":{"type":"ScriptRequest","script":"true"},"next_action":null})"),
                                       models::ExecutionProcessRunReason::SetupScript);
    loop_.run(models::ExecutionProcess::create(pool(), run, Uuid::new_v4(), std::nullopt));
    auto after = body_of(call("GET", target))["data"];
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["has_in_progress_chat"], true);

    // Kept or read afresh, the answer is the list's own text.
    const auto listed = loop_.run(models::Task::find_by_project_id_with_chat_status(pool(), project.id));
    const auto fresh = server::json_ok_text(listed).body;
    EXPECT_EQ(call("GET", target).body, fresh);
    EXPECT_EQ(call("GET", target).body, fresh);
}

// A task whose agent runs is not deleted: the user is told to wait or stop it. Once
// it is stopped the task goes at once, and its worktrees after the answer.
TEST_F(TaskRoutesTest, DeletingATaskIsRefusedWhileItsAgentRunsAndItsWorktreesGoAfterTheAnswer) {
    LogCaptureGuard logs;
    auto project = registered_project();
    const Json task = created_task(project);
    const std::string id = task["id"];
    ASSERT_EQ(call("POST", "/api/tasks/" + id + "/start", "{}").status, 200);
    ASSERT_TRUE(agent_running());
    const auto [agent, helper] = agent_pids().front();
    // The step chats of the task share one worktree.
    std::vector<std::filesystem::path> worktrees;
    for (const auto& c : chats_of(id)) {
        if (c.container_ref && std::find(worktrees.begin(), worktrees.end(), *c.container_ref) == worktrees.end())
            worktrees.push_back(*c.container_ref);
    }
    ASSERT_FALSE(worktrees.empty());

    auto refused = call("DELETE", "/api/tasks/" + id);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(body_of(refused)["message"],
              "Task has running execution processes. Please wait for them to complete or stop them first.");
    EXPECT_TRUE(loop_.run(models::Task::find_by_id(pool(), uuid_of(id))));
    EXPECT_FALSE(chats_of(id).empty());
    for (const auto& w : worktrees) EXPECT_TRUE(std::filesystem::exists(w)) << w;
    EXPECT_TRUE(process_alive(agent));
    EXPECT_TRUE(process_alive(helper));

    for (const auto& p : loop_.run(models::ExecutionProcess::find_running(pool()))) {
        if (loop_.run(models::ExecutionProcess::find_task_id(pool(), p.id)) != uuid_of(id)) continue;
        auto stopped = call("POST", "/api/execution-processes/" + p.id.to_string() + "/stop");
        ASSERT_EQ(stopped.status, 200) << stopped.body;
    }
    EXPECT_FALSE(process_alive(agent));
    EXPECT_FALSE(process_alive(helper));

    // The clean-up of a worktree waits for its path's lock: held here, the answer can
    // only come before the folder goes.
    std::unique_lock held(*services::WorktreeManager::path_lock(worktrees.front().string()));
    auto reply = call("DELETE", "/api/tasks/" + id);
    EXPECT_EQ(reply.status, 202) << reply.body;
    EXPECT_EQ(body_of(reply), (Json{{"success", true}, {"data", nullptr}, {"error_data", nullptr}, {"message", nullptr}}));
    EXPECT_TRUE(std::filesystem::exists(worktrees.front()));
    EXPECT_FALSE(loop_.run(models::Task::find_by_id(pool(), uuid_of(id))));
    EXPECT_TRUE(chats_of(id).empty());
    const std::string started = "Starting background cleanup for task " + id + " (" + std::to_string(worktrees.size()) +
                                " worktrees)";
    EXPECT_TRUE(wait_until([&] { return !logs.capture->find(spdlog::level::info, started).empty(); }, 10s));
    held.unlock();

    for (const auto& w : worktrees) EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(w); }, 30s)) << w;
    EXPECT_TRUE(wait_until(
        [&] { return !logs.capture->find(spdlog::level::info, "Background cleanup completed for task " + id).empty(); },
        30s));
    EXPECT_EQ(call("DELETE", "/api/tasks/" + id).status, 404);
}

// A follow-up and the deletion of its task sent together, the deletion a little
// later each time: one of the two is refused with its 4xx (the deletion's 409 while
// the turn runs, the turn's 404 once the task is gone), never a 5xx, and a deleted
// task has no run and no worktree left.
TEST_F(TaskRoutesTest, AFollowUpAndItsTasksDeletionSentTogetherNeverBothGoThrough) {
    write_script(scripts_ / "fake-claude", kSlowStartingClaude);
    auto project = registered_project();
    for (const int offset : {0, 10, 40, 80}) {
        SCOPED_TRACE("DELETE " + std::to_string(offset) + " ms after the follow-up");
        HttpReply deletion;
        const auto race = follow_up_beside(project, std::chrono::milliseconds(offset),
                                           [&](const std::string& id) { deletion = call("DELETE", "/api/tasks/" + id); });
        const std::string& id = race.task_id;

        EXPECT_LT(race.follow_up.status, 500) << race.follow_up.body;
        EXPECT_LT(deletion.status, 500) << deletion.body;
        if (race.follow_up.status == 200) {
            EXPECT_EQ(deletion.status, 409) << deletion.body;
            EXPECT_TRUE(loop_.run(models::Task::find_by_id(pool(), uuid_of(id))));
            EXPECT_TRUE(std::filesystem::exists(race.worktree));
            EXPECT_TRUE(agent_running(race.agents_before + 1));
            continue;
        }
        EXPECT_EQ(race.follow_up.status, 404) << race.follow_up.body;
        EXPECT_EQ(deletion.status, 202) << deletion.body;
        EXPECT_FALSE(loop_.run(models::Task::find_by_id(pool(), uuid_of(id))));
        EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(race.worktree); }, 30s)) << race.worktree;
        // Longer than the agent takes to start: none was started for the task.
        EXPECT_TRUE(holds_for([&] { return agent_pids().size() == race.agents_before; }, 2500ms));
    }
}

// The same race with the MCP endpoint's delete_task, which stops what runs for the
// task before it takes the turn: a run the follow-up started before the deletion
// looked is stopped and the task deleted; one that started after it looked is found
// under the turn and the deletion refused; once the task is gone the follow-up is
// refused (404). Never both refused, never an internal error or a 5xx, and a deleted
// task has no run left and its worktree goes.
TEST_F(TaskRoutesTest, AFollowUpAndAnMcpDeletionOfItsTaskSentTogetherLeaveNoRunInADeletedTask) {
    write_script(scripts_ / "fake-claude", kSlowStartingClaude);
    auto project = registered_project();
    const std::string session = open_mcp_session(port_);
    for (const int offset : {0, 10, 40, 80, 150}) {
        SCOPED_TRACE("delete_task " + std::to_string(offset) + " ms after the follow-up");
        std::pair<Json, bool> deletion;
        const auto race = follow_up_beside(project, std::chrono::milliseconds(offset), [&](const std::string& id) {
            deletion = mcp_tool(port_, session, "delete_task", {{"project_id", project.id.to_string()}, {"task_id", id}});
        });
        const std::string& id = race.task_id;
        const auto& [document, refused] = deletion;
        const int follow_up = race.follow_up.status;
        std::printf("delete_task %d ms after the follow-up: follow-up %d, delete_task %s\n", offset, follow_up,
                    refused ? "refused" : "done");

        EXPECT_TRUE(follow_up == 200 || follow_up == 404) << race.follow_up.body;
        if (refused) {
            EXPECT_EQ(follow_up, 200) << race.follow_up.body;
            EXPECT_EQ(document, (Json{{"success", false},
                                      {"error", "Failed to delete task"},
                                      {"details", "Task has running execution processes. Please wait for them to "
                                                  "complete or stop them first."}}));
            EXPECT_TRUE(loop_.run(models::Task::find_by_id(pool(), uuid_of(id))));
            EXPECT_TRUE(std::filesystem::exists(race.worktree));
            EXPECT_TRUE(agent_running(race.agents_before + 1));
            continue;
        }
        EXPECT_EQ(document["deleted_task_id"], id) << document.dump();
        EXPECT_FALSE(loop_.run(models::Task::find_by_id(pool(), uuid_of(id))));
        EXPECT_TRUE(chats_of(id).empty());
        EXPECT_FALSE(std::filesystem::exists(race.worktree));
        // Longer than the agent takes to start: no agent runs for the task, whether
        // none was started or the one started was stopped.
        const auto none_alive = [&] {
            const auto agents = agent_pids();
            for (std::size_t i = race.agents_before; i < agents.size(); ++i) {
                if (process_alive(agents[i].first) || process_alive(agents[i].second)) return false;
            }
            return true;
        };
        EXPECT_TRUE(holds_for(none_alive, 2500ms));
    }
}

// Fifty deletions sent at once while the disk is busy (a writer syncing a file in a
// loop) and so is the database (a second connection writing in a loop, which first
// holds its write lock until deletions have found it busy for longer than a connection
// waits and gone to try again): each is answered 202 or with a 4xx, never a 5xx, and
// none is half done. A deleted task has no row left and each of its worktrees is gone
// or still listed for removal (then gone soon after); a refused one keeps all of it.
TEST_F(TaskRoutesTest, FiftyDeletionsAtOnceUnderLoadAreEachWholeOrRefused) {
    LogCaptureGuard logs(spdlog::level::info);
    auto project = registered_project();
    constexpr int kTasks = 50;
    std::vector<std::string> ids;
    std::map<std::string, std::vector<std::filesystem::path>> worktrees;
    for (int i = 0; i < kTasks; ++i) {
        const std::string id = created_task(project, "Load " + std::to_string(i))["id"];
        ids.push_back(id);
        for (const auto& c : chats_of(id)) {
            auto& list = worktrees[id];
            if (c.container_ref && std::find(list.begin(), list.end(), *c.container_ref) == list.end())
                list.push_back(*c.container_ref);
        }
        ASSERT_FALSE(worktrees[id].empty());
    }
    const auto bystander = make_task(project, "Bystander");
    const auto retries = [&] { return logs.capture->find(spdlog::level::warn, "is tried again in").size(); };

    std::atomic<bool> stop{false};
    std::atomic<long> syncs{0};
    std::thread disk([&] {
        const auto file = env_.root() / "disk-load.bin";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(64 * 1024, 'x');
        while (!stop) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
            ::fsync(fd);
            // A bounded file: the load is the syncing, not the space.
            if (++syncs % 512 == 0 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) break;
        }
        ::close(fd);
    });
    std::atomic<bool> holding{false};
    std::atomic<long> commits{0};
    std::chrono::steady_clock::duration long_hold{};
    std::thread writer([&] {
        auto c = db::sqlite::Connection::open(pool().file(), {});
        bool held_long = false;
        while (!stop) {
            try {
                c->execute_batch("BEGIN IMMEDIATE");
                c->execute("UPDATE tasks SET title = ? WHERE id = ?", "busy " + std::to_string(commits.load()),
                           bystander.id);
                if (!held_long) {
                    const auto since = std::chrono::steady_clock::now();
                    holding = true;
                    wait_until([&] { return retries() > 0 || stop; }, 30s);
                    long_hold = std::chrono::steady_clock::now() - since;
                    held_long = true;
                } else {
                    std::this_thread::sleep_for(5ms);
                }
                c->execute_batch("COMMIT");
                ++commits;
            } catch (const std::exception&) {
                // The deletions held the lock for longer than this connection waits.
                if (c->in_transaction()) c->execute_batch("ROLLBACK");
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_TRUE(wait_until([&] { return holding.load(); }, 10s));

    std::vector<HttpReply> replies(kTasks);
    std::vector<std::chrono::steady_clock::duration> took(kTasks);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < kTasks; ++i) {
        senders.emplace_back([&, i] {
            replies[i] = call("DELETE", "/api/tasks/" + ids[i]);
            took[i] = std::chrono::steady_clock::now() - started;
        });
    }
    for (auto& t : senders) t.join();
    const auto answered = std::chrono::steady_clock::now() - started;
    const long commits_meanwhile = commits.load();

    // What is listed is read before the folders are looked at: a listing leaves only
    // after its folder is gone.
    std::set<std::string> listed;
    for (const auto& r : loop_.run(models::PendingWorktreeRemoval::find_all(pool()))) listed.insert(r.worktree_path);
    std::size_t deleted = 0;
    for (int i = 0; i < kTasks; ++i) {
        const std::string& id = ids[i];
        const auto& reply = replies[i];
        SCOPED_TRACE("task " + std::to_string(i) + " answered " + std::to_string(reply.status));
        const bool gone = !loop_.run(models::Task::find_by_id(pool(), uuid_of(id)));
        EXPECT_EQ(reply.status == 202, gone) << reply.body;
        EXPECT_TRUE(reply.status == 202 || (reply.status >= 400 && reply.status < 500)) << reply.body;
        EXPECT_EQ(chats_of(id).empty(), gone);
        for (const auto& w : worktrees[id]) {
            if (gone) {
                EXPECT_TRUE(!std::filesystem::exists(w) || listed.count(w.string())) << w;
            } else {
                EXPECT_TRUE(std::filesystem::exists(w / ".git")) << w;
                EXPECT_EQ(listed.count(w.string()), 0u) << w;
            }
        }
        deleted += gone ? 1 : 0;
    }
    const auto all_gone = [&] {
        for (int i = 0; i < kTasks; ++i) {
            if (replies[i].status != 202) continue;
            for (const auto& w : worktrees[ids[i]])
                if (std::filesystem::exists(w)) return false;
        }
        return true;
    };
    EXPECT_TRUE(wait_until(all_gone, 120s));
    const auto removed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(wait_until([&] { return loop_.run(models::PendingWorktreeRemoval::find_all(pool())).empty(); }, 30s));
    stop = true;
    writer.join();
    disk.join();

    const auto ms = [](auto d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::sort(took.begin(), took.end());
    std::printf("%zu of %d deleted; answered within %lld ms (median %lld ms); the other connection held its lock "
                "%lld ms at first, then committed %ld times; %zu retries; worktrees gone after %lld ms; %ld syncs "
                "of 64 KiB beside\n",
                deleted, kTasks, ms(answered), ms(took[kTasks / 2]), ms(long_hold), commits_meanwhile, retries(),
                ms(removed), syncs.load());
}

TEST_F(TaskRoutesTest, FileRoutesStayInsideTheWorktreeAndNeverOpenSpecialFiles) {
    auto project = registered_project();
    const Json task = created_task(project);
    const std::string base = "/api/tasks/" + task["id"].get<std::string>() + "/files/";
    const auto worktree = worktree_of(task["id"]);
    const auto outside = env_.root() / "outside.txt";
    write_file(outside, "secret");
    std::filesystem::create_symlink(outside, worktree / "out-link");
    std::filesystem::create_symlink(env_.root() / "missing.txt", worktree / "dangling");
    ASSERT_EQ(::mkfifo((worktree / "pipe").c_str(), 0600), 0);

    struct Case {
        const char* path;
        unsigned read_status;
    };
    // Every refusal is a refused request, never a failure of the server; none may
    // touch the disk outside.
    for (const Case& c : {Case{"..%2Foutside.txt", 409}, Case{"%2E%2E/outside.txt", 409},
                          Case{"%2Fetc%2Fpasswd", 409}, Case{"out-link", 409}, Case{"dangling", 409},
                          Case{"pipe", 409}}) {
        SCOPED_TRACE(c.path);
        auto read = call("GET", base + c.path);
        EXPECT_EQ(read.status, c.read_status) << read.body;
        EXPECT_EQ(body_of(read)["success"], false);
        EXPECT_EQ(read.body.find("secret"), std::string::npos);
        EXPECT_EQ(body_of(read)["message"].get<std::string>().rfind("Invalid path: ", 0), 0u) << read.body;
        const auto put = call("PUT", base + c.path, R"({"content":"overwritten"})");
        EXPECT_EQ(put.status, 409u) << put.body;
        EXPECT_EQ(call("DELETE", base + c.path).status, 409u);
        if (std::string_view(c.path) != "pipe") {
            const auto listed = call("GET", "/api/tasks/" + task["id"].get<std::string>() + "/files?dir=" + c.path);
            EXPECT_EQ(listed.status, 409u) << listed.body;
        }
    }
    EXPECT_EQ(read_file(outside), "secret");
    EXPECT_FALSE(std::filesystem::exists(env_.root() / "missing.txt"));
    struct stat st {};
    ASSERT_EQ(::lstat((worktree / "pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(body_of(call("GET", base + "pipe"))["message"], "Invalid path: Path is not a file");

    // Links that stay inside are followed; a delete removes the link, not its target.
    write_file(worktree / "AGENTS.md", "agents");
    std::filesystem::create_symlink("AGENTS.md", worktree / "CLAUDE.md");
    write_file(worktree / "docs" / "guide.md", "guide");
    std::filesystem::create_symlink("docs", worktree / "d2");
    EXPECT_EQ(body_of(call("GET", base + "CLAUDE.md"))["data"]["content"], "agents");
    const auto through = call("PUT", base + "CLAUDE.md", R"({"content":"both"})");
    ASSERT_EQ(through.status, 200) << through.body;
    EXPECT_EQ(read_file(worktree / "AGENTS.md"), "both");
    const auto in_link = call("GET", "/api/tasks/" + task["id"].get<std::string>() + "/files?dir=d2");
    ASSERT_EQ(in_link.status, 200) << in_link.body;
    EXPECT_EQ(body_of(in_link)["data"], Json::array({"guide.md"}));
    const auto unlinked = call("DELETE", base + "CLAUDE.md");
    ASSERT_EQ(unlinked.status, 200) << unlinked.body;
    EXPECT_FALSE(std::filesystem::is_symlink(worktree / "CLAUDE.md"));
    EXPECT_EQ(read_file(worktree / "AGENTS.md"), "both");
    ASSERT_EQ(call("DELETE", base + "d2").status, 200);
    EXPECT_EQ(read_file(worktree / "docs" / "guide.md"), "guide");
    // A delete of an out link is refused too, and leaves the link and its target.
    EXPECT_TRUE(std::filesystem::is_symlink(worktree / "out-link"));
    // A link inside whose target is not there: a file not found, and a link to delete.
    std::filesystem::create_symlink("docs/missing.md", worktree / "inner-dangling");
    const auto dangling_read = call("GET", base + "inner-dangling");
    EXPECT_EQ(dangling_read.status, 500) << dangling_read.body;
    EXPECT_EQ(body_of(dangling_read)["message"], "IoError: IO error: File not found: inner-dangling");
    ASSERT_EQ(call("DELETE", base + "inner-dangling").status, 200);
    EXPECT_FALSE(std::filesystem::is_symlink(worktree / "inner-dangling"));

    // The worktree's ".git" ties it to the repository: never written nor removed.
    const std::string git_file = read_file(worktree / ".git");
    for (const char* path : {".git", ".%2F.git", ".git%2Fconfig"}) {
        SCOPED_TRACE(path);
        auto put = call("PUT", base + path, R"({"content":"gitdir: /elsewhere"})");
        EXPECT_EQ(put.status, 409u) << put.body;
        EXPECT_EQ(body_of(put)["message"].get<std::string>().rfind("Invalid path: The repository's .git", 0), 0u);
        EXPECT_EQ(call("DELETE", base + path).status, 409u);
    }
    EXPECT_EQ(read_file(worktree / ".git"), git_file);

    // Inside: write creates folders, read answers the text, download the bytes.
    auto written = call("PUT", base + "docs/new/a.txt", R"({"content":"hello"})");
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(body_of(written)["data"]["path"], "docs/new/a.txt");
    EXPECT_EQ(body_of(written)["data"]["size"], 5);
    auto read = body_of(call("GET", base + "docs/new/a.txt"))["data"];
    EXPECT_EQ(read["content"], "hello");
    EXPECT_NE(read["modified_at"].get<std::string>().find("+00:00"), std::string::npos);
    auto download = call("GET", base + "docs/new/a.txt?download=true");
    EXPECT_EQ(download.body, "hello");
    EXPECT_NE(download.head.find("attachment; filename=\"a.txt\""), std::string::npos) << download.head;
    auto listed = body_of(call("GET", "/api/tasks/" + task["id"].get<std::string>() + "/files?dir=docs/new"));
    EXPECT_EQ(listed["data"], Json::array({"a.txt"}));
    EXPECT_EQ(body_of(call("GET", base + "docs"))["message"], "Invalid path: Path is not a file");
    ASSERT_EQ(call("DELETE", base + "docs/new/a.txt").status, 200);
    EXPECT_FALSE(std::filesystem::exists(worktree / "docs/new/a.txt"));

    // The size limit: exactly 10 MiB is read, one byte more is refused.
    write_file(worktree / "big.txt", std::string(10 * 1024 * 1024, 'a'));
    EXPECT_EQ(call("GET", base + "big.txt").status, 200);
    write_file(worktree / "big.txt", std::string(10 * 1024 * 1024 + 1, 'a'));
    auto big = call("GET", base + "big.txt");
    EXPECT_EQ(big.status, 409);
    EXPECT_EQ(body_of(big)["message"], "File too large: 10485761 bytes (max 10MB)");
}

// A folder of the worktree and a link to a folder outside trade places while the
// file routes list, write and delete in it: each answer is the work done, the path
// refused (409), or for a delete the file not there (after a refused write); never
// "Not a directory" or any other failure of the server, and nothing changes outside.
TEST_F(TaskRoutesTest, FileRoutesAnswerAFolderTurningIntoALinkAsARefusal) {
    auto project = registered_project();
    const Json task = created_task(project);
    const std::string id = task["id"].get<std::string>();
    const std::string base = "/api/tasks/" + id + "/files/";
    const auto worktree = worktree_of(id);
    const auto outside = env_.root() / "outside";
    write_file(outside / "f.txt", "secret");
    write_file(worktree / "racedir" / "f.txt", "inside");
    std::filesystem::create_symlink(outside, worktree / "racedir-alt");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string a = (worktree / "racedir").string(), b = (worktree / "racedir-alt").string();
        while (!stop.load()) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
            ++swaps;
        }
    });
    std::map<std::string, int> answers;
    auto note = [&](const char* op, const HttpReply& reply) {
        std::string kind = std::string(op) + " " + std::to_string(reply.status);
        if (reply.status != 200) {
            std::string message = body_of(reply)["message"].get<std::string>();
            if (reply.status == 409) message = message.substr(0, message.find(':', 14));
            kind += " " + message;
        }
        ++answers[kind];
    };
    for (int i = 0; i < 2000; ++i) {
        note("list", dispatch("GET", "/api/tasks/" + id + "/files?dir=racedir"));
        note("put", dispatch("PUT", base + "racedir/f.txt", R"({"content":"written"})"));
        note("delete", dispatch("DELETE", base + "racedir/f.txt"));
    }
    stop = true;
    swapper.join();
    const std::set<std::string> expected = {
        "list 200",
        "put 200",
        "delete 200",
        "list 409 Invalid path: Path traversal chat detected",
        "put 409 Invalid path: Path traversal chat detected",
        "delete 409 Invalid path: Path traversal chat detected",
        "list 409 Invalid path: A link took the place of a name on the path while it was opened",
        "put 409 Invalid path: A link took the place of a name on the path while it was opened",
        "delete 409 Invalid path: A link took the place of a name on the path while it was opened",
        "delete 500 IoError: IO error: No such file or directory",
    };
    for (const auto& [kind, count] : answers) EXPECT_TRUE(expected.count(kind)) << kind << " x" << count;
    EXPECT_GT(answers["put 200"], 0);
    EXPECT_GT(swaps.load(), 100);
    EXPECT_EQ(read_file(outside / "f.txt"), "secret");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 1);
}

TEST_F(TaskRoutesTest, EditorStartsTheConfiguredCommandWithoutAShellInsideTheWorktree) {
    auto project = registered_project();
    const Json task = created_task(project);
    const std::string id = task["id"];
    const auto worktree = worktree_of(id);
    const auto log = env_.root() / "editor.log";
    write_script(scripts_ / "fake-editor", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + log.string() + "\"; done\n");
    // A command of program and arguments; a shell would run what follows ";".
    const std::string command = (scripts_ / "fake-editor").string() + " --wait";
    const Json body = {{"editor_type", "CUSTOM"}, {"custom_command", command + "; touch pwned"}};
    auto reply = call("POST", "/api/tasks/" + id + "/open-editor", body.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply)["success"], true) << reply.body;
    const std::string args = read_file(log);
    EXPECT_NE(args.find("--wait"), std::string::npos) << args;
    EXPECT_NE(args.find(worktree.string()), std::string::npos) << args;
    EXPECT_NE(args.find("pwned"), std::string::npos) << args;
    EXPECT_FALSE(std::filesystem::exists(worktree / "pwned"));

    std::filesystem::remove(log);
    const Json escape = {{"file_path", "../../etc/passwd"}, {"editor_type", "CUSTOM"}, {"custom_command", command}};
    auto refused = call("POST", "/api/tasks/" + id + "/files/open-editor", escape.dump());
    EXPECT_EQ(refused.status, 409);
    // Refused as the chat's editor route refuses it.
    EXPECT_EQ(body_of(refused)["message"], "Invalid path: Invalid path component: ../../etc/passwd");
    EXPECT_FALSE(std::filesystem::exists(log));

    const Json missing = {{"editor_type", "CUSTOM"}, {"custom_command", "/no/such/editor"}};
    auto not_found = body_of(call("POST", "/api/tasks/" + id + "/open-editor", missing.dump()));
    EXPECT_EQ(not_found["success"], false);
    EXPECT_EQ(not_found["error_data"]["error_type"], "NOT_FOUND");
}

}  // namespace
}  // namespace orvanta::testing
