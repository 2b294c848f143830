// The server's own notices about an agent's run (killed by a signal, a nested repository
// left out of the commit) are one entry of the conversation each, the same in the
// conversation shown live and in the one rebuilt from the stored log.

#include "local_deployment/fixture.hpp"

#include "executors/logs/patch.hpp"

#include "support/fake_claude.hpp"

namespace orvanta::testing {
namespace {

using models::ExecutionProcessStatus;
using utils::json::Json;

// Answers the control requests, reads the prompt, says a word, then does what
// FAKE_NOTICE says: "signal" kills itself, "nested" makes a repository of its own in the
// worktree beside a change of the worktree's.
const std::string kFakeClaude = testing::claude_script(R"SH(
printf '{"type":"system","subtype":"init","session_id":"s1","cwd":"%s","tools":[],"model":"fake"}\n' "$PWD"
printf '{"type":"assistant","message":{"id":"m1","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"On it."}]},"session_id":"s1"}\n'
printf 'a warning on the way\n' >&2
case "$FAKE_NOTICE" in
  signal) kill -KILL $$ ;;
  nested) git init -q nested && echo inner > nested/inner.txt && echo top > top.txt ;;
esac
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"done","session_id":"s1"}\n'
)SH");

class NoticeTest : public DeploymentFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        DeploymentFixture::SetUp();
        ::setenv("FAKE_NOTICE", GetParam(), 1);
        install_fake_claude(kFakeClaude);
    }
    void TearDown() override {
        DeploymentFixture::TearDown();
        ::unsetenv("FAKE_NOTICE");
        remove_fake_claude();
    }

    static Json conversation_of(const std::vector<utils::log_msg::LogMsg>& messages) {
        Json doc = {{"entries", Json::array()}};
        for (const auto& m : messages)
            if (const auto* p = m.get_if<utils::log_msg::JsonPatch>()) doc = doc.patch(p->patch);
        return doc;
    }

    // The conversation rebuilt from the stored log, to the end of its stream.
    Json rebuilt(const Uuid& id) {
        auto stream = loop_.run(container().stream_normalized_logs(id));
        EXPECT_TRUE(stream);
        std::vector<utils::log_msg::LogMsg> messages;
        if (!stream) return conversation_of(messages);
        for (;;) {
            auto item = loop_.run(stream->next(), std::chrono::seconds(20));
            if (!item || !item->ok()) break;
            messages.push_back(item->value());
        }
        return conversation_of(messages);
    }
};

struct Expected {
    std::string type;
    std::string text;
};

Expected expected_notice(std::string_view scenario) {
    if (scenario == "signal") return {"error_message", "Killed by signal 9 (SIGKILL)"};
    return {"system_message", "The nested repository nested/ was left out of the commit"};
}

TEST_P(NoticeTest, IsOneEntryTheSameLiveAndRebuilt) {
    start();
    auto chat = make_chat(make_task(make_project()), std::string("Go"));
    const executors::ExecutorProfileId claude{executors::BaseCodingAgent::ClaudeCode, std::nullopt};
    const models::ExecutionProcess started = loop_.run(container().start_chat(chat, claude));
    // The live store, kept past the run: what its viewers were sent.
    auto store = loop_.run(deployment_->msg_stores()->get(started.id));
    ASSERT_TRUE(store && *store);
    const auto done = wait_finished(started.id);
    EXPECT_EQ(done.status, std::string_view(GetParam()) == "signal" ? ExecutionProcessStatus::Failed
                                                                    : ExecutionProcessStatus::Completed);
    wait_released(started.id);
    const Json live = conversation_of((*store)->get_history());
    store->reset();
    const Json again = rebuilt(started.id);

    const Expected want = expected_notice(GetParam());
    std::size_t notices = 0;
    for (const auto& e : live["entries"]) {
        const Json& entry = e["content"];
        if (entry["content"].get<std::string>().find(want.text) == std::string::npos) continue;
        ++notices;
        EXPECT_EQ(entry["entry_type"]["type"], want.type) << entry.dump();
        EXPECT_TRUE(entry["timestamp"].is_string()) << entry.dump();
    }
    EXPECT_EQ(notices, 1u) << live.dump(1);
    EXPECT_EQ(live, again) << "live:\n" << live.dump(1) << "\nrebuilt:\n" << again.dump(1);
}

INSTANTIATE_TEST_SUITE_P(Notices, NoticeTest, ::testing::Values("signal", "nested"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace orvanta::testing
