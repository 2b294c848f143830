// The chat routes through the real listener, with the waiting fake agent: follow-ups
// that resume the agent's session, drafts queued during a run, the draft's version
// rules, stopping a chat's process group, sub-chats, the dev server and turn
// replacement against the chat's real worktree.

#include <thread>

#include "db/models/chat_applied_rule.hpp"
#include "db/models/follow_up_draft.hpp"
#include "db/models/image.hpp"
#include "server/route_fixture.hpp"
#include "utils/log_capture.hpp"
#include "utils/prompt.hpp"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

// Matched by mentions of files under src/ only.
constexpr const char* kApiRule =
    "---\ndescription: API\nglobs:\n  - \"src/**\"\nalwaysApply: false\n---\nCall the service only through its client.\n";

// The helpers drive the server over HTTP with call() and then read the rows straight from the pool
// on loop_, so a test can compare what an answer shows with what was stored. The usual order is a
// project, started_chat(), then finish_runs() before a step that needs an idle chat. idle_chat()
// is the other start, for cases where no session may exist yet.
class ChatRoutesTest : public RouteFixture {
protected:
    // The id is kept as text because the routes take it that way; uuid_of() turns it into a key
    // for direct reads. The worktree is the chat's container_ref as it stood right after the
    // start, and it is where the .release file has to be written.
    struct StartedChat {
        std::string id;
        std::filesystem::path worktree;
    };

    /// A task started through its route; returns once its agent runs.
    StartedChat started_chat(const models::Project& project, const std::string& title = "Add Search") {
        const Json task = created_task(project, title);
        // The count is taken before the start so that agents already listed for earlier chats of
        // the same test cannot satisfy the wait below: with two listed, the wait asks for a third.
        // Tests that start a chat per loop pass depend on this.
        const auto before = agent_pids().size();
        auto reply = call("POST", "/api/tasks/" + task["id"].get<std::string>() + "/start", "{}");
        EXPECT_EQ(reply.status, 200) << reply.body;
        const std::string chat_id = body_of(reply)["data"]["chat_id"];
        // Both dereferences assume the start route has stored the chat and its container_ref by
        // the time it answers, so the row is read without polling. Only the agent process itself
        // is waited for.
        const auto chat = *loop_.run(models::Chat::find_by_id(pool(), uuid_of(chat_id)));
        all_worktrees_.push_back(*chat.container_ref);
        // This has to be EXPECT and not ASSERT: a failing ASSERT does a plain return, which does
        // not compile in a function that returns a value. After a timeout the caller therefore
        // still gets the id and the worktree, with the failure already recorded.
        EXPECT_TRUE(wait_until([&] { return agent_pids().size() > before; }, 30s));
        return {chat_id, *chat.container_ref};
    }

    /// A main chat of a fresh task that never ran (no session, no worktree).
    std::string idle_chat(const models::Project& project) {
        const Json task = created_task(project, "Idle");
        // With auto_start false the route stores the chat and runs nothing, so its container_ref
        // stays unset until a first turn. Tests use it for chats that have no session to resume.
        const Json body = {{"task_id", task["id"]},
                           {"executor_profile_id", {{"executor", "CLAUDE_CODE"}}},
                           {"base_branch", "main"},
                           {"auto_start", false}};
        auto reply = call("POST", "/api/chats", body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return body_of(reply)["data"]["id"];
    }

    // Tests rely on two properties of this list. It runs from oldest to newest, so front() is the
    // chat's first turn and back() the latest process. It also holds dropped rows: the replacement
    // test still counts three after two of them were dropped.
    std::vector<models::ExecutionProcess> processes(const std::string& chat_id) {
        return loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), uuid_of(chat_id), true));
    }
    // This counts rows by their status, whatever kind of process they stand for: an agent beside a
    // dev server gives 2, a lone terminal gives 1. Each comparison adds 0 or 1 to the sum.
    std::size_t running(const std::string& chat_id) {
        std::size_t n = 0;
        for (const auto& p : processes(chat_id)) n += p.status == models::ExecutionProcessStatus::Running;
        return n;
    }
    /// Lets the chat's agents end and waits until nothing of the chat runs.
    void finish_runs(const StartedChat& chat) {
        // The first wait needs the count of running rows to reach zero, and that count includes
        // dev servers and terminals, so calling this while one of them lives runs into the 30
        // second limit. A failing ASSERT here returns from this helper alone; the calling test
        // goes on.
        write_file(chat.worktree / ".release", "");
        ASSERT_TRUE(wait_until([&] { return running(chat.id) == 0; }, 30s));
        // A row leaves "running" before its exit monitor commits the turn's changes and
        // records where the worktree stands; the monitor lets go of the log after both.
        ASSERT_TRUE(wait_until(
            [&] {
                // Every row of the chat is checked, not just the latest, because a turn that ended
                // earlier may still have its exit handling under way. One log still held makes the
                // whole poll false.
                for (const auto& p : processes(chat.id)) {
                    if (loop_.run(deployment_->msg_stores()->contains(p.id))) return false;
                }
                return true;
            },
            30s));
    }
    // Reads the stored row, so it is empty until something has written a draft. The GET route
    // differs: for the same chat it answers with a default draft at version 0 and stores nothing.
    std::optional<models::FollowUpDraft> draft(const std::string& chat_id) {
        return loop_.run(models::FollowUpDraft::find_by_chat_id(pool(), uuid_of(chat_id)));
    }
    // The stored JSON goes back through the executors' own parser, so a test sees the action as
    // typed alternatives. The result is a value: keep it in a named variable before taking a
    // reference with std::get, or the reference dangles once the statement ends.
    static executors::ExecutorAction action_of(const models::ExecutionProcess& p) {
        return executors::parse_executor_action(utils::json::to_compact(p.executor_action));
    }
    /// Sets one text column of the project (null for none).
    void set_project_text(const models::Project& project, const std::string& column, std::optional<std::string> value) {
        // SQL cannot bind an identifier, so the column name is spliced into the text and has to be
        // a literal from the test, while value and id are bound as ?1 and ?2. Tests change a
        // script between two requests this way, without going through the project's routes.
        const std::string sql = "UPDATE projects SET " + column + " = ?1 WHERE id = ?2";
        const Uuid id = project.id;
        loop_.run(pool().run([sql, value, id](db::sqlite::Connection& c) { c.execute(sql, value, id); }));
    }
    models::Project project_with_api_rule() {
        write_file(repo_ / ".rules" / "api.md", kApiRule);
        write_file(repo_ / "src" / "lib.rs", "fn main() {}\n");
        sh("git add -A && git commit -q -m rules", repo_);
        auto project = registered_project();
        set_project_text(project, "rule_folders", ".rules");
        return project;
    }
};

// The same follow-up is looked at from two sides: the answer must hide the added rules block,
// while the stored action must contain it.
TEST_F(ChatRoutesTest, FollowUpResumesTheSessionWithTheRulesBlockAndEmptiesTheDraft) {
    const auto project = project_with_api_rule();
    const auto chat = started_chat(project);
    auto saved = call("PUT", "/api/chats/" + chat.id + "/follow-up-draft", R"({"prompt":"half typed"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    finish_runs(chat);
    // The version is read as late as possible, after the save and after the run has ended, so the
    // later check for version + 1 measures what the send did and nothing else.
    const auto version = draft(chat.id)->version;
    // The cleanup script is set only now, after the first turn is over. Finding it as next_action
    // below shows that the follow-up's chain was built from the project as it stood when the
    // message was sent.
    set_project_text(project, "cleanup_script", "true");

    const std::string prompt = "Fix `src/lib.rs` please";
    auto reply = call("POST", "/api/chats/" + chat.id + "/follow-up", Json{{"prompt", prompt}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json typ = body_of(reply)["data"]["executor_action"]["typ"];
    EXPECT_EQ(typ["type"], "CodingAgentFollowUpRequest") << reply.body;
    EXPECT_EQ(typ["session_id"], "s1");
    EXPECT_EQ(typ["prompt"], prompt);  // the answer shows only what the user wrote

    // The answer carries a reduced prompt, so the row is fetched by the id it names to see what
    // the agent was really given. That stored prompt holds the rule's text, and extracting its
    // visible part must give back exactly what was posted.
    const auto stored = loop_.run(models::ExecutionProcess::find_by_id(
        pool(), uuid_of(body_of(reply)["data"]["id"].get<std::string>())));
    const auto action = action_of(*stored);
    const auto& request = std::get<executors::CodingAgentFollowUpRequest>(action.typ);
    EXPECT_NE(request.prompt.find("Call the service only through its client."), std::string::npos) << request.prompt;
    EXPECT_EQ(utils::prompt::extract_visible_prompt(request.prompt), prompt);
    EXPECT_EQ(request.session_id, "s1");
    // The chain has to be asserted before it is followed, since next_action is dereferenced on the
    // next line. std::get throws if that step is not a script, which also fails the test.
    ASSERT_TRUE(action.next_action);
    EXPECT_EQ(std::get<executors::ScriptRequest>(action.next_action->typ).context,
              executors::ScriptContext::CleanupScript);

    const auto after = draft(chat.id);
    EXPECT_EQ(after->prompt, "");
    // Emptying the draft counts as one change, so a draft at version 1 ends at version 2. Another
    // window holding the old number can tell from this that its copy is out of date.
    EXPECT_EQ(after->version, version + 1);
    finish_runs(chat);
}

// A follow-up's images go into the worktree's image folder; a folder that is a link
// out of the worktree refuses the request as the file routes refuse such a path,
// no turn starts, and the refused request leaves nothing stored: the image is not
// linked to the task (nor written outside).
TEST_F(ChatRoutesTest, FollowUpWhoseImageFolderLeadsOutIsARefusedRequest) {
    const auto project = registered_project();
    const auto chat = started_chat(project);
    // The chat must be idle first, so that the count taken next is stable and an extra row could
    // come only from the follow-up under test.
    finish_runs(chat);
    const auto before = processes(chat.id).size();
    const auto image = loop_.run(deployment_->image_store()->store_image("PNG", "shot.png"));
    const auto outside = env_.root() / "outside";
    std::filesystem::create_directories(outside);
    // create_symlink fails if the name already exists, so the image folder must not have been made
    // by the first turn. The link's target lies beside the worktree, not in it, which is what the
    // route has to notice.
    std::filesystem::create_symlink(outside, chat.worktree / ".orvanta-images");

    const Json body = {{"prompt", "see ![shot](.orvanta-images/x.png)"}, {"image_ids", {image.id.to_string()}}};
    const auto reply = call("POST", "/api/chats/" + chat.id + "/follow-up", body.dump());
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_EQ(body_of(reply)["message"], "Invalid path: .orvanta-images leads out of the worktree");
    // The distance between the two directory iterators is the number of entries in the link's
    // target. Zero means that no image was written through the link before the request was
    // refused.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 0);
    EXPECT_EQ(processes(chat.id).size(), before);
    const auto row = loop_.run(models::Chat::find_by_id(pool(), uuid_of(chat.id)));
    ASSERT_TRUE(row);
    EXPECT_TRUE(loop_.run(models::Image::find_by_task_id(pool(), row->task_id)).empty())
        << "a refused follow-up linked its image to the task";
}

// The draft is saved and queued while the first agent works, and then the agent is released. No
// further request is made, so the second process can only come from the end of the first run.
TEST_F(ChatRoutesTest, DraftQueuedDuringARunStartsWhenTheRunEnds) {
    const auto project = registered_project();
    const auto chat = started_chat(project);
    const std::string base = "/api/chats/" + chat.id + "/follow-up-draft";
    ASSERT_EQ(call("PUT", base, R"({"prompt":"next step"})").status, 200);
    auto queued = call("POST", base + "/queue", R"({"queued":true})");
    ASSERT_EQ(queued.status, 200) << queued.body;
    EXPECT_EQ(body_of(queued)["data"]["queued"], true);
    // Busy chat: nothing is started within the request, and the draft cannot be edited.
    EXPECT_EQ(processes(chat.id).size(), 1u);
    auto edit = call("PUT", base, R"({"prompt":"changed"})");
    EXPECT_EQ(edit.status, 409);
    EXPECT_EQ(body_of(edit)["message"], "Draft is queued; click Edit to unqueue before editing");

    write_file(chat.worktree / ".release", "");
    ASSERT_TRUE(wait_until([&] { return processes(chat.id).size() >= 2; }, 30s));
    const auto second = processes(chat.id).back();
    const auto action = action_of(second);
    const auto& request = std::get<executors::CodingAgentFollowUpRequest>(action.typ);
    // The second turn resumes the session of the first, which shows that the first run's session
    // id had been stored before the queued draft was sent.
    EXPECT_EQ(request.session_id, "s1");
    EXPECT_EQ(utils::prompt::extract_visible_prompt(request.prompt), "next step");
    // The new process row can be visible before the draft is emptied, so the prompt is polled
    // instead of read once. The two flags are checked after that, when the send has been
    // completed.
    ASSERT_TRUE(wait_until([&] { return draft(chat.id)->prompt.empty(); }, 10s));
    EXPECT_FALSE(draft(chat.id)->queued);
    EXPECT_FALSE(draft(chat.id)->sending);
    finish_runs(chat);
}

// Whoever sends a queued draft starts the same turn, but only the draft routes add
// the rules that apply to it: the end of a run sends the draft as it was written.
TEST_F(ChatRoutesTest, QueuedDraftCarriesTheRulesOnlyWhenTheDraftRoutesSendIt) {
    // A case fixes who sends the draft. If the chat is idle when it is queued, the queue route
    // sends it within the request; otherwise the end of the running turn does. with_rules is the
    // outcome expected of that sender.
    struct Case {
        const char* name;
        bool idle_when_queued;
        bool with_rules;
    };
    const std::vector<Case> cases = {
        {"queued on an idle chat, sent by the queue route", true, true},
        {"queued during a turn, sent when it ends", false, false},
    };
    const auto project = project_with_api_rule();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh chat for each case keeps the process counts simple: the first turn is row one
        // and the draft's turn is row two, so the same wait for two rows suits both senders.
        const auto chat = started_chat(project, std::string("Rules ") + c.name);
        if (c.idle_when_queued) finish_runs(chat);
        const std::string base = "/api/chats/" + chat.id + "/follow-up-draft";
        const std::string prompt = "Fix `src/lib.rs` next";
        ASSERT_EQ(call("PUT", base, Json{{"prompt", prompt}}.dump()).status, 200);
        ASSERT_EQ(call("POST", base + "/queue", R"({"queued":true})").status, 200);
        // The release happens at one of two points. The idle case did it through finish_runs()
        // before the draft was queued; the busy case does it here, after queueing, so that the
        // draft really waits for the end of the turn.
        if (!c.idle_when_queued) write_file(chat.worktree / ".release", "");
        ASSERT_TRUE(wait_until([&] { return processes(chat.id).size() >= 2; }, 30s));
        const auto action = action_of(processes(chat.id).back());
        const auto& request = std::get<executors::CodingAgentFollowUpRequest>(action.typ);
        EXPECT_EQ(utils::prompt::extract_visible_prompt(request.prompt), prompt);
        // Comparing the search result with the flag tests both directions: the rule's text must be
        // present in the first case and absent in the second.
        EXPECT_EQ(request.prompt.find("Call the service only through its client.") != std::string::npos, c.with_rules)
            << request.prompt;
        if (!c.with_rules) {
            // The visible prompt alone would not reveal a block of some other kind added around
            // the text. Without rules, the stored prompt therefore has to equal the posted one in
            // full.
            EXPECT_EQ(request.prompt, prompt);
        }
        finish_runs(chat);
    }
}

// A running dev server or terminal counts as much as the agent: a draft queued while
// one runs stays queued, neither sent by the queue route nor by the end of the agent's
// turn beside it.
TEST_F(ChatRoutesTest, ADraftQueuedWhileADevServerOrTerminalRunsStaysQueued) {
    ::setenv("SHELL", "/bin/bash", 1);
    const auto project = registered_project();
    set_project_text(project, "dev_script", "sleep 300");
    // The three cases vary which other process holds the chat busy and whether the agent is
    // working too. In the case with the agent, its turn ends while the dev server stays, which
    // exercises the second way a draft could be sent.
    struct Case {
        const char* name;
        bool terminal;           // else a dev server
        bool during_agent_turn;  // queued while the agent works, which then ends
    };
    const Case cases[] = {
        {"a dev server, the agent idle", false, false},
        {"a dev server beside the agent's turn", false, true},
        {"a terminal, the agent idle", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chat = started_chat(project, c.name);
        // The agent's id is taken now, while its row is the only one of the chat. Once a server or
        // terminal is added, the log wait further down needs this id to tell the agent's run from
        // the other process.
        const auto agent_run = processes(chat.id).front().id;
        if (!c.during_agent_turn) finish_runs(chat);
        std::optional<std::string> terminal;
        if (c.terminal) {
            // The terminal route takes a task and not a chat, so the task's id is looked up from
            // the chat's row. The process_id it answers with is kept, since stopping the terminal
            // needs it.
            const auto task = loop_.run(models::Chat::find_by_id(pool(), uuid_of(chat.id)))->task_id;
            auto opened = call("POST", "/api/terminals/create", Json{{"task_id", task.to_string()}}.dump());
            ASSERT_EQ(opened.status, 200) << opened.body;
            terminal = body_of(opened)["data"]["process_id"].get<std::string>();
        } else {
            ASSERT_EQ(call("POST", "/api/chats/" + chat.id + "/start-dev-server").status, 200);
        }
        const std::size_t before = processes(chat.id).size();
        // This confirms the setup before the draft is queued: a dev server beside the working
        // agent makes 2, a server or terminal on its own makes 1. Were the other process already
        // gone, the draft could be sent and the case would test nothing.
        ASSERT_EQ(running(chat.id), c.during_agent_turn ? 2u : 1u);

        const std::string base = "/api/chats/" + chat.id + "/follow-up-draft";
        ASSERT_EQ(call("PUT", base, R"({"prompt":"next step"})").status, 200);
        auto queued = call("POST", base + "/queue", R"({"queued":true})");
        ASSERT_EQ(queued.status, 200) << queued.body;
        EXPECT_EQ(body_of(queued)["data"]["queued"], true);
        if (c.during_agent_turn) {
            // finish_runs() cannot be used here because it waits for zero running processes, and
            // the dev server is still up. The end of the agent's run is recognised by its own log
            // instead.
            write_file(chat.worktree / ".release", "");
            // The agent's run is over once its exit handling let go of its log.
            ASSERT_TRUE(wait_until([&] { return !loop_.run(deployment_->msg_stores()->contains(agent_run)); }, 30s));
        }
        // Nothing happening cannot be waited for, so the row count is watched for 300 ms and must
        // not move. With the agent's row and the other process's row, that count is 2 in all three
        // cases.
        EXPECT_TRUE(holds_for([&] { return processes(chat.id).size() == before; }, 300ms));
        const auto kept = draft(chat.id);
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->queued);
        EXPECT_FALSE(kept->sending);
        EXPECT_EQ(kept->prompt, "next step");

        // A terminal is ended through its own route and a dev server through the chat's stop. The
        // wait after it makes sure that the next case does not begin while this one's process
        // still runs.
        if (terminal) {
            ASSERT_EQ(call("POST", "/api/terminals/" + *terminal + "/stop").status, 200);
        } else {
            ASSERT_EQ(call("POST", "/api/chats/" + chat.id + "/stop").status, 200);
        }
        ASSERT_TRUE(wait_until([&] { return running(chat.id) == 0; }, 30s));
    }
}

// Two messages are under way at once: one queued as the draft and one posted directly while the
// first agent still works. The direct one must neither consume the draft nor be overtaken by it.
TEST_F(ChatRoutesTest, DirectFollowUpLeavesADraftQueuedFromAnotherWindowToGoOutAfterIt) {
    const auto project = registered_project();
    const auto chat = started_chat(project);
    const std::string base = "/api/chats/" + chat.id + "/follow-up-draft";
    ASSERT_EQ(call("PUT", base, R"({"prompt":"queued in one window"})").status, 200);
    ASSERT_EQ(call("POST", base + "/queue", R"({"queued":true})").status, 200);

    auto direct = call("POST", "/api/chats/" + chat.id + "/follow-up", R"({"prompt":"sent from another"})");
    ASSERT_EQ(direct.status, 200) << direct.body;
    const auto kept = draft(chat.id);
    EXPECT_TRUE(kept->queued);
    EXPECT_EQ(kept->prompt, "queued in one window");

    write_file(chat.worktree / ".release", "");
    // Three rows are expected: the first turn, the direct message and the queued draft. Waiting
    // for the third covers the whole sequence, since the draft goes out last.
    ASSERT_TRUE(wait_until([&] { return processes(chat.id).size() >= 3; }, 30s));
    // The turns after the first, whether they resumed its session or began one.
    std::vector<std::string> sent;
    const auto all = processes(chat.id);
    // The loop starts at 1 to leave out the task's first turn. Both request types are accepted
    // because the order of the texts is what matters here, and comparing the full vector also
    // rules out a message sent twice.
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto action = action_of(all[i]);
        if (const auto* f = std::get_if<executors::CodingAgentFollowUpRequest>(&action.typ)) {
            sent.push_back(utils::prompt::extract_visible_prompt(f->prompt));
        } else if (const auto* b = std::get_if<executors::CodingAgentInitialRequest>(&action.typ)) {
            sent.push_back(utils::prompt::extract_visible_prompt(b->prompt));
        }
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"sent from another", "queued in one window"}));
    ASSERT_TRUE(wait_until([&] { return draft(chat.id)->prompt.empty(); }, 10s));
    finish_runs(chat);
}

// Two windows share the draft. A sent message empties only the version its text was
// made from, and marks that emptying as a send (sent_version) so that a window with
// text of its own keeps it; a draft another window saved since is that window's.
TEST_F(ChatRoutesTest, FollowUpEmptiesOnlyTheDraftVersionItsTextWasMadeFromAndMarksItSent) {
    const auto project = registered_project();
    const auto chat = started_chat(project);
    finish_runs(chat);
    const std::string base = "/api/chats/" + chat.id + "/follow-up-draft";
    ASSERT_EQ(call("PUT", base, R"({"prompt":"Please rename"})").status, 200);
    // Traced with numbers: if the first save leaves version 1, seen is 1 and the other window's
    // save makes it 2. The send below names version 1, finds 2, and must leave both the text and
    // the number alone.
    const auto seen = draft(chat.id)->version;  // what window A's text was made from
    auto saved = call("PUT", base, Json{{"prompt", "Please rename to B"}, {"version", seen}}.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    // While no send has emptied the draft, the field is left out of the JSON altogether instead of
    // being null, so the test asks for the key and not for a value.
    EXPECT_FALSE(body_of(saved)["data"].contains("sent_version")) << saved.body;

    auto sent = call("POST", "/api/chats/" + chat.id + "/follow-up",
                     Json{{"prompt", "Please rename to A"}, {"draft_version", seen}}.dump());
    ASSERT_EQ(sent.status, 200) << sent.body;
    auto kept = draft(chat.id);
    EXPECT_EQ(kept->prompt, "Please rename to B");
    EXPECT_EQ(kept->version, seen + 1);
    EXPECT_FALSE(kept->sent_version);
    finish_runs(chat);

    // A send made from the draft as it stands, and one that names no version, empty it.
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "names its version" : "names none");
        ASSERT_EQ(call("PUT", base, Json{{"prompt", "Please rename to B"}}.dump()).status, 200);
        // The version is read back after the save and not worked out from earlier steps, so the
        // check does not depend on whether saving a text the draft already holds moves the number.
        const auto now = draft(chat.id)->version;
        Json body = {{"prompt", "Please rename to B"}};
        if (named) body["draft_version"] = now;
        ASSERT_EQ(call("POST", "/api/chats/" + chat.id + "/follow-up", body.dump()).status, 200);
        const auto emptied = draft(chat.id);
        EXPECT_EQ(emptied->prompt, "");
        EXPECT_EQ(emptied->version, now + 1);
        EXPECT_EQ(emptied->sent_version, now + 1);
        const Json read = body_of(call("GET", base))["data"];
        // Equality of the two numbers is the signal a window can use: the draft's latest change
        // was a send, not an edit. It is checked on the route's answer too, since that is what a
        // window gets to see.
        EXPECT_EQ(read["sent_version"], read["version"]) << read.dump();
        finish_runs(chat);
    }
    // Typing afterwards is no send: the mark stays behind the version.
    auto typed = body_of(call("PUT", base, R"({"prompt":"new text"})"))["data"];
    // If the last send left both numbers at 5, the typed text makes the version 6 while
    // sent_version stays 5, so the two no longer match and the change reads as an edit.
    EXPECT_EQ(typed["sent_version"].get<std::int64_t>() + 1, typed["version"].get<std::int64_t>());
}

TEST_F(ChatRoutesTest, ClaimedDraftWhoseStartFailsIsReleasedAndTheCallerTold) {
    const auto project = registered_project();
    // An idle chat is needed for the failure: no process is running, so the queue route tries to
    // send at once, and there is no earlier session for the follow-up to resume.
    const std::string chat = idle_chat(project);
    const std::string base = "/api/chats/" + chat + "/follow-up-draft";
    ASSERT_EQ(call("PUT", base, R"({"prompt":"hello"})").status, 200);

    // An idle chat without a session: the draft is claimed and its start fails.
    auto reply = call("POST", base + "/queue", R"({"queued":true})");
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(body_of(reply)["message"],
              "ChatError: Validation error: Couldn't find a prior session_id, please create a new chat");
    const auto after = draft(chat);
    // Releasing undoes the claim and nothing more. sending goes back to false, while the draft
    // stays queued with its text, so what the user wrote survives the failed start.
    EXPECT_FALSE(after->sending);
    EXPECT_TRUE(after->queued);
    EXPECT_EQ(after->prompt, "hello");
    EXPECT_TRUE(processes(chat).empty());
    // Released, it can be unqueued and edited again.
    ASSERT_EQ(call("POST", base + "/queue", R"({"queued":false})").status, 200);
    EXPECT_EQ(call("PUT", base, R"({"prompt":"hello again"})").status, 200);
}

TEST_F(ChatRoutesTest, FollowUpOnAChatThatNeverRanBeginsASessionInANewWorktree) {
    const auto project = registered_project();
    const std::string chat = idle_chat(project);
    auto reply = call("POST", "/api/chats/" + chat + "/follow-up",
                      R"({"prompt":"Start here","executor":"CLAUDE_CODE","variant":null,"image_ids":null})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto row = *loop_.run(models::Chat::find_by_id(pool(), uuid_of(chat)));
    // The chat was created without a worktree, so a container_ref here shows that the follow-up
    // made one. It is added to all_worktrees_ by hand because started_chat(), which normally does
    // that, was not used.
    ASSERT_TRUE(row.container_ref);
    all_worktrees_.push_back(*row.container_ref);
    EXPECT_TRUE(std::filesystem::is_directory(*row.container_ref));

    const auto turn = processes(chat).front();
    const auto action = action_of(turn);
    const auto& initial = std::get<executors::CodingAgentInitialRequest>(action.typ);
    // The expected text is built from the chat's own hidden prompt with the same function, so the
    // check does not depend on the wording of the instructions. The answer must still show just
    // "Start here".
    EXPECT_EQ(initial.prompt, utils::prompt::build_full_prompt("Start here", {row.hidden_prompt}));
    EXPECT_EQ(body_of(reply)["data"]["executor_action"]["typ"]["prompt"], "Start here");
    // An unknown executor name is turned away with 422 while the request is being read. The count
    // on the next line shows that the refusal came before a process row was written.
    EXPECT_EQ(call("POST", "/api/chats/" + chat + "/follow-up", R"({"prompt":"x","executor":"FOO"})").status, 422);
    EXPECT_EQ(processes(chat).size(), 1u);
    ASSERT_TRUE(wait_until([&] { return agent_pids().size() == 1; }, 30s));
    // finish_runs() wants a StartedChat, which does not exist for this chat, so the release and
    // the wait are written out. The agent is first awaited, so that it is known to have started
    // before it is told to end.
    write_file(std::filesystem::path(*row.container_ref) / ".release", "");
    ASSERT_TRUE(wait_until([&] { return running(chat) == 0; }, 30s));
}

TEST_F(ChatRoutesTest, DraftStreamSendsTheDraftThenEachChange) {
    const auto project = registered_project();
    const std::string chat = idle_chat(project);
    const std::string path = "/api/chats/" + chat + "/follow-up-draft/stream/ws";
    // A plain GET without the WebSocket handshake is answered 426, Upgrade Required. The client
    // below sends the handshake and looks for 101 in the response head.
    EXPECT_EQ(call("GET", path).status, 426);

    WsClient ws(port_, path);
    ASSERT_NE(ws.head().find("101"), std::string::npos) << ws.head();
    const auto first = ws.next_text();
    ASSERT_TRUE(first);
    const Json snapshot = Json::parse(*first)["JsonPatch"];
    ASSERT_EQ(snapshot.size(), 1u) << *first;
    EXPECT_EQ(snapshot[0]["path"], "/");
    // No draft row exists yet, so the snapshot holds the default draft at version 0. A subscriber
    // therefore gets a complete document to apply later patches to, even for a chat whose draft
    // was never saved.
    EXPECT_EQ(snapshot[0]["value"]["follow_up_draft"]["version"], 0);
    EXPECT_EQ(snapshot[0]["value"]["follow_up_draft"]["chat_id"], chat);

    ASSERT_EQ(call("PUT", "/api/chats/" + chat + "/follow-up-draft", R"({"prompt":"typed"})").status, 200);
    // The row's creation and then the save; the stream ends at the saved text.
    Json last = Json::object();
    // The number of messages before the saved text is not fixed, so up to five are read and the
    // loop stops at "typed". last begins as an empty object so that value() yields "" on the first
    // pass. If the text does not turn up, the check after the loop fails.
    for (int i = 0; i < 5 && last.value("prompt", "") != "typed"; ++i) {
        const auto next = ws.next_text();
        ASSERT_TRUE(next);
        const Json ops = Json::parse(*next)["JsonPatch"];
        ASSERT_EQ(ops.size(), 1u) << *next;
        EXPECT_EQ(ops[0]["op"], "replace");
        EXPECT_EQ(ops[0]["path"], "/follow_up_draft");
        last = ops[0]["value"];
    }
    EXPECT_EQ(last["prompt"], "typed");
    EXPECT_EQ(last["version"], 1);
}

TEST_F(ChatRoutesTest, DraftRoutesFollowTheVersionRules) {
    const auto project = registered_project();
    const std::string chat = idle_chat(project);
    const std::string base = "/api/chats/" + chat + "/follow-up-draft";

    auto fresh = body_of(call("GET", base))["data"];
    // The default draft names the variant "DEFAULT". After the steps below have set the variant to
    // null, the stored row holds none, so the two states are kept apart.
    EXPECT_EQ(fresh["variant"], "DEFAULT");
    EXPECT_EQ(fresh["version"], 0);
    EXPECT_FALSE(draft(chat));  // a read writes nothing

    struct Step {
        const char* method;
        const char* path;
        const char* body;
        unsigned status;
        Json expect;  ///< the message of a refusal, else the draft's version afterwards
    };
    // The steps build on one another. The version goes 0, 0, 0, then 1 for the blank prompt and 2
    // for the variant, 3 for queueing and 4 for unqueueing; refusals leave it alone. A null prompt
    // means no change, whereas a null variant clears it. In the first refused queue request both
    // expectations are wrong and the message speaks of the state, so expected_queued is judged
    // before expected_version.
    const Step steps[] = {
        {"PUT", "", R"({"version":5})", 409, "Draft changed, please retry with latest"},  // the row stays, at 0
        {"PUT", "", R"({"version":0})", 200, 0},                                          // nothing to change
        {"PUT", "", R"({"prompt":null})", 200, 0},
        {"PUT", "", R"({"prompt":"  \n ","version":0})", 200, 1},
        {"PUT", "", R"({"variant":null})", 200, 2},
        {"PUT", "", R"({"prompt":"x","version":1})", 409, "Draft changed, please retry with latest"},
        {"POST", "/queue", R"({"queued":true})", 200, 3},  // a blank prompt is not queued
        {"POST", "/queue", R"({"queued":true,"expected_queued":true,"expected_version":0})", 409,
         "Draft state changed, please refresh and try again"},
        {"POST", "/queue", R"({"queued":true,"expected_queued":false,"expected_version":1})", 409,
         "Draft changed, please refresh and try again"},
        {"POST", "/queue", R"({"queued":false})", 200, 4},
    };
    for (const auto& step : steps) {
        auto reply = call(step.method, base + step.path, step.body);
        // This is an ASSERT because a step with an unexpected status leaves the draft at another
        // version, and every later expectation in the table would then fail for the wrong reason.
        ASSERT_EQ(reply.status, step.status) << step.body << " " << reply.body;
        if (step.status == 200) {
            EXPECT_EQ(body_of(reply)["data"]["version"], step.expect) << step.body;
            EXPECT_EQ(body_of(reply)["data"]["queued"], false) << step.body;
        } else {
            EXPECT_EQ(body_of(reply)["message"], step.expect) << step.body;
        }
    }
    EXPECT_EQ(draft(chat)->variant, std::nullopt);
    EXPECT_EQ(call("POST", "/api/chats/" + Uuid::new_v4().to_string() + "/follow-up-draft/queue",
                   R"({"queued":true})").status,
              404);
}

TEST_F(ChatRoutesTest, StoppingAChatEndsItsAgentGroupAndRecordsKilled) {
    const auto project = registered_project();
    const auto chat = started_chat(project);
    ASSERT_EQ(agent_pids().size(), 1u);
    // The pair holds the agent's process id and that of the helper it started. The helper must be
    // seen alive before the stop, otherwise its absence afterwards would say nothing about the
    // whole group having been ended.
    const auto [agent, helper] = agent_pids().front();
    ASSERT_TRUE(process_alive(helper));

    auto reply = call("POST", "/api/chats/" + chat.id + "/stop");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply)["data"], Json());
    // Both processes must be gone, not just the agent: ending the agent alone would leave its
    // helper running in the worktree. The ids are polled because a process can take a moment to
    // disappear after the stop has been answered.
    EXPECT_TRUE(wait_until([&] { return !process_alive(agent) && !process_alive(helper); }, 10s));
    const auto rows = processes(chat.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, models::ExecutionProcessStatus::Killed);
    // Stopping an idle chat is still a success.
    EXPECT_EQ(call("POST", "/api/chats/" + chat.id + "/stop").status, 200);
}

TEST_F(ChatRoutesTest, ChatReadsListsAndDeletionNeverShowTheHiddenPrompt) {
    const auto project = registered_project();
    const auto started = started_chat(project);
    const auto stored = *loop_.run(models::Chat::find_by_id(pool(), uuid_of(started.id)));
    // Without stored instructions, each check for a missing hidden_prompt below would pass even if
    // the routes did show the field. This makes sure that there is something to hide.
    ASSERT_TRUE(stored.hidden_prompt) << "the workflow chat is expected to carry instructions";
    const std::string idle = idle_chat(project);
    const std::string task_id = stored.task_id.to_string();

    auto one = body_of(call("GET", "/api/chats/" + started.id))["data"];
    EXPECT_EQ(one["id"], started.id);
    EXPECT_FALSE(one.contains("hidden_prompt"));
    auto listed = body_of(call("GET", "/api/chats?task_id=" + task_id))["data"];
    ASSERT_GE(listed.size(), 1u);
    for (const auto& c : listed) EXPECT_FALSE(c.contains("hidden_prompt"));
    auto all = body_of(call("GET", "/api/chats"))["data"];
    EXPECT_EQ(all[0]["id"], idle);  // newest first
    // Three inputs are told apart: an unknown but well-formed task id gives an empty list, text
    // that is not an id gives 400, and leaving the parameter out lists the chats of all tasks.
    EXPECT_EQ(body_of(call("GET", "/api/chats?task_id=" + Uuid::new_v4().to_string()))["data"], Json::array());
    EXPECT_EQ(call("GET", "/api/chats?task_id=nope").status, 400);

    auto children = body_of(call("GET", "/api/chats/" + started.id + "/children"))["data"];
    EXPECT_EQ(children["parent_task"], Json());
    EXPECT_EQ(children["current_chat"]["id"], started.id);
    EXPECT_FALSE(children["current_chat"].contains("hidden_prompt"));
    EXPECT_EQ(children["children"], Json::array());

    auto missing = call("GET", "/api/chats/" + Uuid::new_v4().to_string());
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());
    // Reading an unknown chat gives 404 with an empty body, while creating one for an unknown task
    // passes through the chat logic and comes back as 500 with a message. A client cannot treat
    // the two alike.
    auto create_missing = call("POST", "/api/chats",
                               Json{{"task_id", Uuid::new_v4().to_string()},
                                    {"executor_profile_id", {{"executor", "CLAUDE_CODE"}}},
                                    {"base_branch", "main"}}
                                   .dump());
    EXPECT_EQ(create_missing.status, 500);
    EXPECT_EQ(body_of(create_missing)["message"], "ChatError: Validation error: Task not found");

    // Deleting the running chat ends its agent before its rows go.
    const auto [agent, helper] = agent_pids().front();
    EXPECT_EQ(call("DELETE", "/api/chats/" + started.id).status, 200);
    EXPECT_TRUE(wait_until([&] { return !process_alive(agent) && !process_alive(helper); }, 10s));
    EXPECT_EQ(call("DELETE", "/api/chats/" + started.id).status, 404);
}

TEST_F(ChatRoutesTest, ReviewerSubChatInheritsTheRulesAsItsHiddenPrompt) {
    const auto project = project_with_api_rule();
    const auto main = started_chat(project);
    finish_runs(main);
    const std::string base = "/api/chats/" + main.id + "/subchats";

    const Json request = {{"chat_role", "reviewer"}, {"prompt", "  Review the change  "}};
    // No reviewer profile is configured at this point, and the route refuses with 400. The same
    // request is sent again further down and succeeds, so the configuration written in between is
    // what makes the difference.
    auto disabled = call("POST", base, request.dump());
    EXPECT_EQ(disabled.status, 400);
    EXPECT_EQ(body_of(disabled)["message"], "Reviewer feature is disabled");
    EXPECT_EQ(body_of(call("GET", base))["data"], Json::array());

    deployment_->config()->write([](services::config::Config& c) {
        c.reviewer_profile = executors::ExecutorProfileId{executors::BaseCodingAgent::ClaudeCode, std::nullopt};
    });
    // The first turn's prompt did not bring in the rule, so it is recorded for the main chat by
    // hand. The sub-chat has to pick it up from that record, since its own prompt names no file.
    loop_.run(models::ChatAppliedRule::record_many(pool(), uuid_of(main.id), {".rules/api.md"}));
    const struct {
        Json body;
        const char* message;
    } refusals[] = {
        {{{"chat_role", "main"}, {"prompt", "x"}}, "ChatError: Validation error: Only 'reviewer' chat_role is currently supported"},
        {{{"chat_role", "reviewer"}, {"prompt", " \n\t"}}, "ChatError: Validation error: Prompt cannot be empty"},
    };
    // These refusals are tried after the feature is enabled; before that, the 400 for the disabled
    // feature would hide them. A prompt of blanks, a line break and a tab counts as empty.
    for (const auto& r : refusals) {
        auto reply = call("POST", base, r.body.dump());
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_EQ(body_of(reply)["message"], r.message);
    }

    auto reply = call("POST", base, request.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json data = body_of(reply)["data"];
    const std::string sub = data["chat"]["id"];
    EXPECT_EQ(data["chat"]["main_chat_id"], main.id);
    EXPECT_EQ(data["chat"]["chat_role"], "reviewer");
    // The sub-chat gets no worktree of its own but shares the main chat's. That is why the release
    // file at the end of the test is written to main.worktree although the sub-chat's agent is the
    // one waiting.
    EXPECT_EQ(data["chat"]["container_ref"], main.worktree.string());
    EXPECT_FALSE(data["chat"].contains("hidden_prompt"));
    // The answer shows the visible part only (from its first non-blank character).
    EXPECT_EQ(data["execution_process"]["executor_action"]["typ"]["prompt"], "Review the change  ");

    const auto stored = *loop_.run(models::Chat::find_by_id(pool(), uuid_of(sub)));
    ASSERT_TRUE(stored.hidden_prompt);
    EXPECT_NE(stored.hidden_prompt->find("Call the service only through its client."), std::string::npos);
    const auto turn = processes(sub).front();
    const auto action = action_of(turn);
    const auto& initial = std::get<executors::CodingAgentInitialRequest>(action.typ);
    // The stored prompt keeps the text as posted, with its two leading and two trailing blanks,
    // behind the hidden part. The visible part in the answer loses the leading blanks and keeps
    // the trailing ones.
    EXPECT_EQ(initial.prompt, utils::prompt::build_full_prompt("  Review the change  ", {stored.hidden_prompt}));
    auto rules = body_of(call("GET", "/api/chats/" + sub + "/applied-rules"))["data"];
    EXPECT_EQ(rules, (Json{{"rules", Json::array({Json{{"path", ".rules/api.md"}}})}}));

    auto listed = body_of(call("GET", base))["data"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], sub);
    // Sub-chats go one level deep: both listing and creating below a sub-chat are refused. The
    // messages differ, so a caller can tell which request was turned down.
    auto nested = call("GET", "/api/chats/" + sub + "/subchats");
    EXPECT_EQ(body_of(nested)["message"], "ChatError: Validation error: Cannot get subchats of a subchat");
    auto nested_create = call("POST", "/api/chats/" + sub + "/subchats", request.dump());
    EXPECT_EQ(body_of(nested_create)["message"], "ChatError: Validation error: Cannot create subchat of a subchat");
    write_file(main.worktree / ".release", "");
    EXPECT_TRUE(wait_until([&] { return running(sub) == 0; }, 30s));
}

TEST_F(ChatRoutesTest, DevServerStartStopsRunningOnesEvenWithoutAScript) {
    const auto project = registered_project();
    const auto chat = started_chat(project);
    finish_runs(chat);
    const std::string route = "/api/chats/" + chat.id + "/start-dev-server";

    set_project_text(project, "dev_script", "sleep 300");
    auto first = call("POST", route);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(body_of(first)["data"], Json());
    ASSERT_EQ(running(chat.id), 1u);
    // This copy is a snapshot of the row at this moment. To see what became of the first server
    // after the second start, the row has to be fetched again by its id, as is done below.
    const auto server = processes(chat.id).back();
    EXPECT_EQ(server.run_reason, models::ExecutionProcessRunReason::DevServer);

    ASSERT_EQ(call("POST", route).status, 200);
    const auto replaced = *loop_.run(models::ExecutionProcess::find_by_id(pool(), server.id));
    EXPECT_EQ(replaced.status, models::ExecutionProcessStatus::Killed);
    ASSERT_EQ(running(chat.id), 1u);
    const auto second = processes(chat.id).back();

    // Taking the script away while the second server runs separates two steps of the route:
    // stopping the servers that run, and then finding a script to start. The first must take place
    // even if the second has nothing to offer.
    set_project_text(project, "dev_script", std::nullopt);
    const auto processes_before = processes(chat.id).size();
    auto refused = call("POST", route);
    // A missing script is reported within a 200 answer, with success false and a message. A caller
    // that looks at the HTTP status alone would take it for a started server.
    ASSERT_EQ(refused.status, 200);
    EXPECT_EQ(body_of(refused)["success"], false);
    EXPECT_EQ(body_of(refused)["data"], Json());
    EXPECT_EQ(body_of(refused)["message"], "No dev server script configured for this project");
    EXPECT_EQ(running(chat.id), 0u) << "the running dev server is stopped all the same";
    const auto stopped = *loop_.run(models::ExecutionProcess::find_by_id(pool(), second.id));
    EXPECT_EQ(stopped.status, models::ExecutionProcessStatus::Killed);
    EXPECT_EQ(processes(chat.id).size(), processes_before) << "nothing is started";
}

TEST_F(ChatRoutesTest, ReplacementIsValidatedBeforeTheWorktreeIsResetOrTurnsDropped) {
    const auto project = registered_project();
    const auto chat = started_chat(project);
    finish_runs(chat);
    // The first turn's row is kept for the whole test. Its before_head_commit is the commit the
    // final reset has to return to, so it must be set, which the next line asserts.
    const auto agent_turn = processes(chat.id).front();
    ASSERT_TRUE(agent_turn.before_head_commit);
    set_project_text(project, "dev_script", "sleep 300");
    ASSERT_EQ(call("POST", "/api/chats/" + chat.id + "/start-dev-server").status, 200);
    const auto server = processes(chat.id).back();
    ASSERT_TRUE(server.before_head_commit);
    // A commit after the dev server started: a reset to its start would lose it.
    write_file(chat.worktree / "later.txt", "later\n");
    // The ended turn's own commit may still hold the index for a moment, and may take
    // the new file into its commit: either way it is committed after the start.
    const std::string commit = "cd '" + chat.worktree.string() +
                               "' && git add later.txt && { git diff --cached --quiet || git commit -q -m later; }";
    // The command is repeated until it exits with 0. git add fails while another git process holds
    // the index, and the quiet diff succeeds when nothing is left to commit, so a file already
    // taken into the turn's commit also counts as done.
    ASSERT_TRUE(wait_until([&] { return std::system(commit.c_str()) == 0; }, 10s));
    const std::string head = trim(sh("git rev-parse HEAD", chat.worktree));

    const std::string route = "/api/chats/" + chat.id + "/replace-process";
    // A dev server's row runs a script and carries no agent profile, so it cannot be replaced by a
    // prompt. The checks that follow show that this was found out before a reset, a drop or a
    // stop: HEAD, the dropped flags and the running server are unchanged.
    auto refused = call("POST", route, Json{{"process_id", server.id.to_string()}, {"prompt", "again"}}.dump());
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(body_of(refused)["message"], "ChatError: Validation error: Couldn't find profile from executor action");
    EXPECT_EQ(trim(sh("git rev-parse HEAD", chat.worktree)), head);
    for (const auto& p : processes(chat.id)) EXPECT_FALSE(p.dropped) << p.id.to_string();
    EXPECT_EQ(running(chat.id), 1u) << "the dev server was not stopped";

    // A second chat asks to replace a turn of the first. The id belongs to a real process, so the
    // refusal rests on the chat it belongs to and not on the row being missing.
    const std::string other = idle_chat(project);
    auto foreign = call("POST", "/api/chats/" + other + "/replace-process",
                        Json{{"process_id", agent_turn.id.to_string()}, {"prompt", "x"}}.dump());
    EXPECT_EQ(body_of(foreign)["message"], "ChatError: Validation error: Process does not belong to this chat");

    // Replacing the first turn: everything from it on is dropped, and a new first
    // turn (no session left to resume) starts in its place.
    auto replaced = call("POST", route,
                         Json{{"process_id", agent_turn.id.to_string()}, {"prompt", "redo"}, {"perform_git_reset", false}}
                             .dump());
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    const Json result = body_of(replaced)["data"];
    // The two are the agent's turn and the dev server that was started after it. Dropped rows stay
    // in the table, so the list then has three entries: those two and the new turn.
    EXPECT_EQ(result["deleted_count"], 2);
    EXPECT_EQ(result["git_reset_applied"], false);
    EXPECT_EQ(trim(sh("git rev-parse HEAD", chat.worktree)), head);
    const auto now = processes(chat.id);
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now.back().id.to_string(), result["new_execution_id"]);
    EXPECT_TRUE(std::holds_alternative<executors::CodingAgentInitialRequest>(action_of(now.back()).typ));
    finish_runs(chat);

    // The same turn again, now with the reset: only the live turn after it is counted,
    // and the worktree goes back to where the replaced turn began.
    auto again = call("POST", route,
                      Json{{"process_id", agent_turn.id.to_string()}, {"prompt", "redo"}, {"force_when_dirty", true}}
                          .dump());
    ASSERT_EQ(again.status, 200) << again.body;
    const Json second = body_of(again)["data"];
    // The first turn and the dev server were dropped by the earlier replacement and are not
    // counted again, which leaves the one turn that was started in their place.
    EXPECT_EQ(second["deleted_count"], 1);
    EXPECT_EQ(second["git_reset_needed"], true);
    EXPECT_EQ(second["git_reset_applied"], true);
    EXPECT_EQ(second["target_before_oid"], *agent_turn.before_head_commit);
    EXPECT_EQ(trim(sh("git rev-parse HEAD", chat.worktree)), *agent_turn.before_head_commit);
    // later.txt was committed after the first turn began, so going back to that turn's starting
    // commit removes it from the worktree. This is the loss that the refused request above must
    // not cause.
    EXPECT_FALSE(std::filesystem::exists(chat.worktree / "later.txt"));
    finish_runs(chat);
}

// A replaced turn starts through the door as every turn does: the rules chosen for its
// prompt are recorded as the chat's only once the agent was started with them.
TEST_F(ChatRoutesTest, AReplacedTurnRecordsItsRulesOnlyOnceItStarted) {
    const auto project = project_with_api_rule();
    const auto chat = started_chat(project);
    finish_runs(chat);
    const auto agent_turn = processes(chat.id).front();
    const std::string rules_url = "/api/chats/" + chat.id + "/applied-rules";
    const auto has_api_rule = [&] {
        // The answer is held in a named variable because the loop walks through a part of it.
        // Looping over body_of(...)["data"]["rules"] directly could leave the range pointing into
        // a temporary that is already destroyed.
        const Json listed = body_of(call("GET", rules_url));
        for (const auto& r : listed["data"]["rules"])
            if (r["path"] == ".rules/api.md") return true;
        return false;
    };
    // The rule must be absent at the start, since the first turn's prompt did not match it.
    // Otherwise its presence at the end could not be credited to the replaced turn.
    ASSERT_FALSE(has_api_rule());
    const std::string body =
        Json{{"process_id", agent_turn.id.to_string()}, {"prompt", "Fix `src/lib.rs` next"}, {"perform_git_reset", false}}
            .dump();

    const std::string profiles = read_file(env_.data_dir() / "profiles.json");
    // The override makes the agent's base command 300 * 1024 = 307200 characters long, and the
    // start fails on it. The request itself is valid, so the failure comes late, after the rules
    // for the prompt have been chosen. The original text was read beforehand so that it can be put
    // back.
    write_file(env_.data_dir() / "profiles.json",
               R"({"executors":{"CLAUDE_CODE":{"DEFAULT":{"CLAUDE_CODE":{"base_command_override":")" +
                   std::string(300 * 1024, 'x') + R"("}}}}})");
    executors::ExecutorConfigs::reload();
    const auto failed = call("POST", "/api/chats/" + chat.id + "/replace-process", body);
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_FALSE(has_api_rule()) << "rules recorded for a turn that never started";

    write_file(env_.data_dir() / "profiles.json", profiles);
    // Writing the file alone does not change the profiles in use; they have to be reloaded after
    // each write. The same body is then posted again, so the restored profile is the only thing
    // that differs between the failed and the successful request.
    executors::ExecutorConfigs::reload();
    const auto replaced = call("POST", "/api/chats/" + chat.id + "/replace-process", body);
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_TRUE(has_api_rule());
    const auto turn = processes(chat.id).back();
    EXPECT_EQ(turn.id.to_string(), body_of(replaced)["data"]["new_execution_id"]);
    const auto action = action_of(turn);
    const auto& initial = std::get<executors::CodingAgentInitialRequest>(action.typ);
    EXPECT_NE(initial.prompt.find("Call the service only through its client."), std::string::npos) << initial.prompt;
    finish_runs(chat);
}

}  // namespace
}  // namespace orvanta::testing

namespace orvanta::testing {
namespace {

// A request the stopping server refuses leaves the chat as it was: the turns a
// replacement would drop stay, and no row is written for a dev server or a terminal.
// Each is answered 503 with the stop's reason, never logged as an error.
TEST_F(ChatRoutesTest, RequestsRefusedWhileTheServerStopsChangeNothing) {
    const auto project = registered_project();
    const auto chat = started_chat(project);
    finish_runs(chat);
    // The chat has exactly one ended turn at this point. Because no case may add or drop a row,
    // the same count of 1 holds after every pass of the loop below, and the turn can serve as the
    // target of the replacement.
    const auto turn = processes(chat.id).front();
    set_project_text(project, "dev_script", "sleep 300");
    const auto task_id = loop_.run(models::Chat::find_by_id(pool(), uuid_of(chat.id)))->task_id.to_string();

    // What a stop by signal does: from now on no run and no terminal starts.
    loop_.run(deployment_->local_container().executions().stop_all("The server was stopped while this ran"));
    loop_.run(deployment_->pty().stop_all());

    struct Case {
        const char* name;
        std::string path;
        std::string body;
        const char* message;
    };
    // The replacement switches the git reset off and names a turn that could otherwise be
    // replaced, and the project has a dev script. The stopping server is thus the reason for each
    // refusal, not a fault in the request.
    const Case cases[] = {
        {"replace the ended turn", "/api/chats/" + chat.id + "/replace-process",
         Json{{"process_id", turn.id.to_string()}, {"prompt", "redo"}, {"perform_git_reset", false}}.dump(),
         "ContainerError: The server is stopping: no run starts now"},
        {"start the dev server", "/api/chats/" + chat.id + "/start-dev-server", "",
         "ContainerError: The server is stopping: no run starts now"},
        {"open a terminal", "/api/terminals/create", Json{{"task_id", task_id}}.dump(),
         "ContainerError: The server is stopping: no terminal starts now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture is set up for each case before its request is made, so an error logged by
        // one case is not counted against the next.
        LogCaptureGuard logs;
        const auto reply = call("POST", c.path, c.body);
        EXPECT_EQ(reply.status, 503) << reply.body;
        EXPECT_EQ(body_of(reply)["message"], c.message) << reply.body;
        // The search is limited to the error level and to the stop's own text, so the check fails
        // only if this refusal was logged as an error, not because of other log lines.
        EXPECT_TRUE(logs.capture->find(spdlog::level::err, "The server is stopping").empty());
        const auto now = processes(chat.id);
        ASSERT_EQ(now.size(), 1u) << "a row was written";
        EXPECT_FALSE(now.front().dropped) << "the replaced turn was dropped";
    }
}

}  // namespace
}  // namespace orvanta::testing
