// The conversation of a run whose agent writes errors between its answers: what a viewer
// saw while it ran, what the ended process's log is rebuilt into, and what it is rebuilt
// into again after the server restarted, are one conversation.

#include "local_deployment/fixture.hpp"

#include <map>

#include "executors/logs/patch.hpp"
#include "executors/profile.hpp"
#include "utils/json/writer.hpp"
#include "utils/port_file.hpp"

#include "support/fake_claude.hpp"

namespace orvanta::testing {
namespace {

// Answers the control requests, then answers in three parts with an error line on
// standard error after each of the first two.
const std::string kFakeClaude = testing::claude_script(R"SH(
printf '{"type":"system","subtype":"init","session_id":"s-1","cwd":"%s","tools":[],"model":"fake"}\n' "$PWD"
for part in one two three; do
  printf '{"type":"assistant","message":{"id":"msg_%s","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"Part %s"}]},"session_id":"s-1"}\n' "$part" "$part"
  sleep 0.05
  [ "$part" = three ] || echo "warning after part $part" >&2
  sleep 0.05
done
printf '{"type":"result","subtype":"success","is_error":false,"duration_ms":5,"num_turns":1,"result":"Part three","session_id":"s-1"}\n'
)SH");

class ConversationOrder : public DeploymentFixture {
protected:
    void SetUp() override {
        DeploymentFixture::SetUp();
        install_fake_claude(kFakeClaude);
    }
    void TearDown() override {
        DeploymentFixture::TearDown();
        remove_fake_claude();
    }

    // The conversation a normalized stream gives, read to its end marker: every entry as
    // "index kind: content".
    std::vector<std::string> read_conversation(const Uuid& id) {
        auto stream = loop_.run(container().stream_normalized_logs(id));
        EXPECT_TRUE(stream);
        if (!stream) return {};
        std::map<std::uint64_t, std::string> entries;
        bool ended = false;
        for (;;) {
            auto item = loop_.run(stream->next(), std::chrono::seconds(30));
            if (!item || !item->ok()) break;
            const auto& m = item->value();
            if (m.is<utils::log_msg::Finished>()) {
                ended = true;
                break;
            }
            const auto* p = m.get_if<utils::log_msg::JsonPatch>();
            if (!p) continue;
            if (auto e = executors::logs::extract_normalized_entry_from_patch(p->patch))
                entries.insert_or_assign(
                    e->first, utils::json::to_compact(executors::logs::entry_type_to_json(e->second.entry_type)) + ": " +
                                  e->second.content);
        }
        EXPECT_TRUE(ended);
        std::vector<std::string> out;
        for (const auto& [i, e] : entries) out.push_back(std::to_string(i) + " " + e);
        return out;
    }
};

TEST_F(ConversationOrder, LiveRebuiltAndRestartedConversationsAreEqual) {
    start();
    auto project = make_project();
    auto task = make_task(project);
    auto chat = make_chat(task, std::string("Answer in parts"));
    const executors::ExecutorProfileId claude{executors::BaseCodingAgent::ClaudeCode, std::nullopt};
    auto first = loop_.run(container().start_chat(chat, claude));
    const auto live = read_conversation(first.id);
    wait_finished(first.id);
    wait_released(first.id);

    std::string shown;
    for (const auto& e : live) shown += e + "\n";
    EXPECT_NE(shown.find("Part two"), std::string::npos) << shown;
    EXPECT_NE(shown.find("warning after part one"), std::string::npos) << shown;

    EXPECT_EQ(read_conversation(first.id), live);  // rebuilt from the stored log
    EXPECT_EQ(read_conversation(first.id), live);  // the kept rebuild
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        deployment_.reset();
        start();
        ASSERT_EQ(read_conversation(first.id), live);
    }
}

}  // namespace
}  // namespace orvanta::testing
