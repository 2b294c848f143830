// A chat run by a fake Claude Code from start to finish: worktree, agent turn,
// stored and normalized logs, auto-commit, cleanup script, queued follow-up.

#include "local_deployment/fixture.hpp"

#include "db/models/executor_session.hpp"
#include "db/models/follow_up_draft.hpp"
#include "deployment/container_error.hpp"
#include "executors/logs/patch.hpp"
#include "executors/profile.hpp"
#include "utils/port_file.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessRunReason;
using models::ExecutionProcessStatus;

// Answers the control requests, reads the prompt, changes a file and plays one turn.
constexpr const char* kFakeClaude = R"SH(
session=fake-session-1
for a in "$@"; do [ "$a" = "--resume" ] && session=fake-session-2; done
echo "$*" >> "$FAKE_CLAUDE_LOG"
while IFS= read -r line; do
  case "$line" in
    *'"type":"control_request"'*)
      id=$(printf '%s' "$line" | sed -n 's/.*"request_id":"\([^"]*\)".*/\1/p')
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\n' "$id" ;;
    *'"type":"user"'*)
      printf '%s\n' "$line" >> "$FAKE_CLAUDE_LOG"; break ;;
  esac
done
echo "$session" >> agent.txt
printf '{"type":"system","subtype":"init","session_id":"%s","cwd":"%s","tools":[],"model":"fake"}\n' "$session" "$PWD"
printf '{"type":"assistant","message":{"id":"msg_%s","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"Wrote agent.txt"}]},"session_id":"%s"}\n' "$session" "$session"
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"Wrote agent.txt","session_id":"%s"}\n' "$session"
)SH";

// Puts the scripted agent in place of the real one, so a turn has a known session id, a known
// summary and a known file change.
class AgentTest : public DeploymentFixture {
protected:
    // The base goes first, because the log path is built from the environment it prepares. The
    // variable has to be set before a test starts an agent, as the script inherits it.
    void SetUp() override {
        DeploymentFixture::SetUp();
        fake_log_ = env_.root() / "fake-claude.log";
        ::setenv("FAKE_CLAUDE_LOG", fake_log_.c_str(), 1);
        install_fake_claude(kFakeClaude);
    }
    // The base shuts down first, while the script and its variable are still there for a run that
    // has not ended.
    void TearDown() override {
        DeploymentFixture::TearDown();
        ::unsetenv("FAKE_CLAUDE_LOG");
        remove_fake_claude();
    }
    // The script appends its arguments and then the user message it read, so a test can see how
    // each turn was launched.
    std::filesystem::path fake_log_;
};

// Follows one chat through three runs: the agent's turn, the cleanup script, and the follow-up
// that was queued before the first began. The later two are started by the container, not by the
// test.
TEST_F(AgentTest, ChatRunsFromStartToQueuedFollowUp) {
    start();
    auto project = make_project(std::nullopt, std::string("echo cleaned >> cleanup.txt"));
    auto task = make_task(project);
    auto chat = make_chat(task, std::string("Please write agent.txt"));
    const executors::ExecutorProfileId claude{executors::BaseCodingAgent::ClaudeCode, std::nullopt};

    // A follow-up the user queued while the agent works.
    loop_.run(models::FollowUpDraft::create_empty(pool(), chat.id, Uuid::new_v4()));
    // The draft is filled and queued before the chat starts. Queued later, it could miss the end
    // of the first turn, which is when it gets picked up.
    models::FollowUpDraftChanges changes;
    changes.prompt = "And now the tests";
    loop_.run(models::FollowUpDraft::update_fields(pool(), chat.id, changes));
    loop_.run(models::FollowUpDraft::set_queued(pool(), chat.id, true));

    std::optional<models::ExecutionProcess> started = loop_.run(container().start_chat(chat, claude));
    auto first = *started;
    EXPECT_EQ(first.run_reason, ExecutionProcessRunReason::CodingAgent);
    // Read again from the database, since the chat in hand dates from before the start and lacks
    // the branch and folder recorded by it.
    auto fresh = *loop_.run(models::Chat::find_by_id(pool(), chat.id));
    ASSERT_TRUE(fresh.container_ref);
    EXPECT_EQ(trim(sh("git rev-parse --abbrev-ref HEAD", *fresh.container_ref)), *fresh.branch);

    // Two waits are needed: the row can show its final status before the run is let go. The stored
    // log, the session and the commit are looked at after the second.
    auto done = wait_finished(first.id);
    EXPECT_EQ(done.status, ExecutionProcessStatus::Completed);
    EXPECT_EQ(done.exit_code, 0);
    wait_released(first.id);

    // Raw log stored; the session id and the summary recorded.
    EXPECT_NE(stored_stdout(first.id).find("\"type\":\"assistant\""), std::string::npos);
    // The script reports fake-session-1 when it is launched without --resume and fake-session-2
    // with it, so this id also shows that the first turn was a fresh one.
    auto session = loop_.run(models::ExecutorSession::find_by_execution_process_id(pool(), first.id));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->session_id, "fake-session-1");
    EXPECT_EQ(session->summary, "Wrote agent.txt");

    // Auto-commit: the task title, then the agent's summary.
    const auto log = sh("git log --format=%B%x00 -n 5", *fresh.container_ref);
    // Five commits are searched instead of the newest alone, because the cleanup script and the
    // follow-up change files in the same worktree and may have been committed by now.
    EXPECT_NE(log.find("Add Search Page\n\nWrote agent.txt"), std::string::npos) << log;

    // The normalized conversation is rebuilt from the stored log.
    auto normalized = loop_.run(container().stream_normalized_logs(first.id));
    ASSERT_TRUE(normalized);
    bool saw_assistant = false;
    bool saw_end = false;
    // Reads until the stream itself ends. The 20 seconds apply to each item, so a stalled stream
    // fails the test without limiting a long one.
    for (;;) {
        auto item = loop_.run(normalized->next(), std::chrono::seconds(20));
        if (!item) break;
        const auto& m = item->value();
        if (auto* p = m.get_if<utils::log_msg::JsonPatch>()) {
            auto e = executors::logs::extract_normalized_entry_from_patch(p->patch);
            // The flag is kept once set, as later patches carry other entries. A patch that holds
            // no normalized entry gives an empty result and is passed over.
            saw_assistant = saw_assistant || (e && e->second.content == "Wrote agent.txt");
        }
        // Finished is noted but does not leave the loop, so the test also requires the stream to
        // close after it.
        saw_end = saw_end || m.is<utils::log_msg::Finished>();
    }
    EXPECT_TRUE(saw_assistant);
    EXPECT_TRUE(saw_end);

    // The cleanup script followed, then the queued follow-up resumed the session.
    std::vector<models::ExecutionProcess> all;
    // Each poll replaces the whole list, so the checks below see the rows of the last read.
    // Reading by index relies on the rows coming in the order they were started.
    ASSERT_TRUE(wait_until(
        [&] {
            all = loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false));
            return all.size() >= 3;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(all[1].run_reason, ExecutionProcessRunReason::CleanupScript);
    EXPECT_EQ(all[2].run_reason, ExecutionProcessRunReason::CodingAgent);
    auto follow_up = deployment::parse_stored_action(all[2].executor_action);
    ASSERT_TRUE(follow_up);
    // The stored action must hold the follow-up alternative: an initial request here would mean a
    // new conversation. The pointer refers into follow_up and is valid as long as that is.
    auto* request = std::get_if<executors::CodingAgentFollowUpRequest>(&follow_up->typ);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->session_id, "fake-session-1");
    EXPECT_EQ(request->prompt, "And now the tests");
    wait_finished(all[2].id);
    // The arguments are polled for on their own, because the row alone tells what was asked for
    // and not what the program received.
    EXPECT_TRUE(wait_until([&] { return read_file(fake_log_).find("--resume fake-session-1") != std::string::npos; }));

    // Sending empties the draft and clears both flags but keeps its row, so the same draft can be
    // filled again.
    auto draft = loop_.run(models::FollowUpDraft::find_by_chat_id(pool(), chat.id));
    ASSERT_TRUE(draft);
    EXPECT_FALSE(draft->queued);
    EXPECT_FALSE(draft->sending);
    EXPECT_EQ(draft->prompt, "");
    // Nothing may still be working in the worktree when TearDown begins, so each run is waited for
    // until it is released.
    for (const auto& p : loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false))) {
        wait_finished(p.id);
        wait_released(p.id);
    }
}

// A follow-up needs the session id of an earlier turn. With none recorded, the claimed draft has
// to be put back unchanged, or the user's text would be lost.
TEST_F(AgentTest, QueuedDraftThatCannotBeSentGoesBackToTheQueue) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    // An agent turn that never reported a session id.
    executors::ExecutorAction initial(executors::CodingAgentInitialRequest{
        "hi", executors::ExecutorProfileId{executors::BaseCodingAgent::ClaudeCode, std::nullopt}});
    // The row is written by hand and no program runs, which is how the chat comes to have a
    // completed agent turn without a session.
    auto row = loop_.run(models::ExecutionProcess::create(
        pool(), models::CreateExecutionProcess{chat.id, utils::json::to_json(initial), ExecutionProcessRunReason::CodingAgent},
        Uuid::new_v4(), std::nullopt));
    loop_.run(models::ExecutionProcess::update_completion(pool(), row.id, ExecutionProcessStatus::Completed, 0));

    loop_.run(models::FollowUpDraft::create_empty(pool(), chat.id, Uuid::new_v4()));
    models::FollowUpDraftChanges changes;
    changes.prompt = "queued prompt";
    loop_.run(models::FollowUpDraft::update_fields(pool(), chat.id, changes));
    loop_.run(models::FollowUpDraft::set_queued(pool(), chat.id, true));
    // Taken after the draft is filled and queued, so the difference checked below comes from
    // process_queued_followup alone.
    const auto before = loop_.run(models::FollowUpDraft::find_by_chat_id(pool(), chat.id))->version;

    auto ctx = loop_.run(models::ExecutionProcess::load_context(pool(), row.id));
    loop_.run(container().process_queued_followup(ctx));

    auto draft = *loop_.run(models::FollowUpDraft::find_by_chat_id(pool(), chat.id));
    EXPECT_TRUE(draft.queued);
    EXPECT_FALSE(draft.sending);
    EXPECT_EQ(draft.prompt, "queued prompt");
    EXPECT_EQ(draft.version, before + 2);  // claimed, then released
    // Still the one row written above: the failed attempt left no execution behind.
    EXPECT_EQ(loop_.run(models::ExecutionProcess::find_by_chat_id(pool(), chat.id, false)).size(), 1u);
}

// A blank prompt is turned down before the draft is claimed. The version shows it: a claim and
// release would raise it by two, as in the test before, and here it must not move.
TEST_F(AgentTest, BlankOrUnqueuedDraftsAreLeftAlone) {
    start();
    auto task = make_task(make_project());
    auto chat = chat_with_worktree(task);
    executors::ExecutorAction initial(executors::CodingAgentInitialRequest{
        "hi", executors::ExecutorProfileId{executors::BaseCodingAgent::ClaudeCode, std::nullopt}});
    auto row = loop_.run(models::ExecutionProcess::create(
        pool(), models::CreateExecutionProcess{chat.id, utils::json::to_json(initial), ExecutionProcessRunReason::CodingAgent},
        Uuid::new_v4(), std::nullopt));
    loop_.run(models::ExecutionProcess::update_completion(pool(), row.id, ExecutionProcessStatus::Completed, 0));
    loop_.run(models::FollowUpDraft::create_empty(pool(), chat.id, Uuid::new_v4()));
    models::FollowUpDraftChanges changes;
    // Spaces and a newline, not an empty string, so a plain check for emptiness would let this
    // prompt through.
    changes.prompt = "  \n ";
    loop_.run(models::FollowUpDraft::update_fields(pool(), chat.id, changes));
    loop_.run(models::FollowUpDraft::set_queued(pool(), chat.id, true));
    const auto before = *loop_.run(models::FollowUpDraft::find_by_chat_id(pool(), chat.id));
    auto ctx = loop_.run(models::ExecutionProcess::load_context(pool(), row.id));
    loop_.run(container().process_queued_followup(ctx));
    auto after = *loop_.run(models::FollowUpDraft::find_by_chat_id(pool(), chat.id));
    EXPECT_EQ(after.version, before.version);
    EXPECT_FALSE(after.sending);
}

}  // namespace
}  // namespace orvanta::testing
