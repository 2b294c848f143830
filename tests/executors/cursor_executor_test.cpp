// Cursor's agent stood in by a fake `cursor-agent` on PATH: the command line and the
// prompt it receives, its stream turned into conversation entries, and the MCP
// pre-approval file written before it starts.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "executors/agents/coding_agent.hpp"
#include "executors/agents/cursor/mcp.hpp"
#include "executors/logs/patch.hpp"
#include "support.hpp"
#include "support/wait.hpp"
#include "utils/log_msg.hpp"
#include "utils/process.hpp"

namespace orvanta::executors {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using utils::json::Json;

// Records its arguments and standard input, then plays a short turn.
constexpr const char* kFakeCursor = R"SH(#!/bin/sh
: > "$FAKE_CURSOR_ARGV"
for a in "$@"; do printf '%s\n' "$a" >> "$FAKE_CURSOR_ARGV"; done
cat > "$FAKE_CURSOR_STDIN"
printf '\033[1mPress any key to sign in...\033[0m\n'
printf '%s\n' '{"type":"system","subtype":"init","session_id":"cur-1","model":"auto-model","cwd":"/x"}'
printf '%s\n' '{"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]},"session_id":"cur-1"}'
printf '%s\n' '{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Look"}]},"session_id":"cur-1"}'
printf '%s\n' '{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"ing"}]},"session_id":"cur-1"}'
printf '%s\n' '{"type":"tool_call","subtype":"started","call_id":"c1","tool_call":{"shellToolCall":{"args":{"command":"ls"}}},"session_id":"cur-1"}'
printf '%s\n' '{"type":"tool_call","subtype":"completed","call_id":"c1","tool_call":{"shellToolCall":{"args":{"command":"ls"},"result":{"success":{"stdout":"a\n","exitCode":0}}}},"session_id":"cur-1"}'
printf '%s\n' '{"type":"result","subtype":"success","duration_ms":5,"is_error":false,"result":"ok"}'
)SH";

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CursorExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvanta::executors::testing::write_script(env_.bin() / "cursor-agent", kFakeCursor);
        ::setenv("FAKE_CURSOR_ARGV", (env_.root() / "argv").c_str(), 1);
        ::setenv("FAKE_CURSOR_STDIN", (env_.root() / "stdin").c_str(), 1);
        fs::create_directories(dir_);
    }

    // Runs one spawn to the child's exit and gives its standard output.
    std::string run(asio::awaitable<SpawnedProcess> start) {
        asio::io_context io;
        auto op = [start = std::move(start)]() mutable -> asio::awaitable<std::string> {
            SpawnedProcess spawned = co_await std::move(start);
            auto out = spawned.group_child.take_stdout();
            std::string raw = co_await testing::read_all(*out);
            auto err = spawned.group_child.take_stderr();
            const std::string errors = co_await testing::read_all(*err);
            if (!errors.empty()) ADD_FAILURE() << errors;
            (void)co_await spawned.group_child.wait_for(std::chrono::seconds(10));
            co_return raw;
        };
        return testing::run(io, op());
    }
    Cursor fake() const {
        Cursor c;
        c.base_command_override = (env_.bin() / "cursor-agent").string();
        return c;
    }
    std::vector<std::string> argv() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(env_.root() / "argv"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    testing::AgentEnv env_;
    fs::path dir_ = env_.root() / "wt";
};

TEST_F(CursorExecutorTest, CommandLineAndPromptReachTheAgentAsGiven) {
    struct Case {
        std::string name;
        Cursor settings;
        std::optional<std::string> session;
        std::vector<std::string> argv;
    };
    // A login shell sets its own PATH: the fake is named by its path, as an override does.
    const std::string program = (env_.bin() / "cursor-agent").string();
    Cursor builtin;
    builtin.base_command_override = program;
    builtin.force = true;
    builtin.model = "auto";
    Cursor odd_model;
    odd_model.base_command_override = program;
    odd_model.model = "gpt 5; touch pwned";
    Cursor plain;
    plain.base_command_override = program;
    const std::vector<Case> cases = {
        {"built-in", builtin, std::nullopt, {"-p", "--output-format=stream-json", "--force", "--model", "auto"}},
        {"model quoted", odd_model, std::nullopt, {"-p", "--output-format=stream-json", "--model", "gpt 5; touch pwned"}},
        {"follow-up", plain, std::string("a b;touch pwned"),
         {"-p", "--output-format=stream-json", "--resume", "a b;touch pwned"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.session) run(c.settings.spawn_follow_up(dir_, "do it", *c.session, {}));
        else run(c.settings.spawn(dir_, "do it", {}));
        EXPECT_EQ(argv(), c.argv);
        EXPECT_FALSE(fs::exists(dir_ / "pwned"));
        EXPECT_EQ(read_file(env_.root() / "stdin"), "do it");
    }

    // The append text follows the prompt directly; with neither, nothing is written.
    Cursor appended;
    appended.base_command_override = program;
    appended.append_prompt.text = " and test";
    run(appended.spawn(dir_, "", {}));
    EXPECT_EQ(read_file(env_.root() / "stdin"), " and test");
    run(plain.spawn(dir_, "", {}));
    EXPECT_EQ(read_file(env_.root() / "stdin"), "");
}

TEST_F(CursorExecutorTest, StreamBecomesModelLineAssistantTextAndToolEntries) {
    const std::string raw = run(fake().spawn(dir_, "hi", {}));
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    store->push(utils::log_msg::LogMsg(utils::log_msg::Stdout{raw}));
    store->push_finished();
    CodingAgent agent(Cursor{});
    agent.normalize_logs(store, dir_);
    // The normaliser runs on the process-wide runtime: wait for its patches.
    std::map<std::uint64_t, logs::NormalizedEntry> entries;
    std::vector<std::string> sessions;
    auto settled = [&] {
        if (entries.size() < 4) return false;
        const auto* t = std::get_if<logs::ToolUse>(&entries[3].entry_type);
        return t && t->status.is<logs::StatusSuccess>();
    };
    const auto read = [&] {
        entries.clear();
        sessions.clear();
        for (const auto& m : store->get_history()) {
            if (const auto* s = m.get_if<utils::log_msg::SessionId>()) sessions.push_back(s->id);
            if (const auto* p = m.get_if<utils::log_msg::JsonPatch>())
                if (auto e = logs::extract_normalized_entry_from_patch(p->patch)) entries[e->first] = e->second;
        }
        return settled();
    };
    ASSERT_TRUE(orvanta::testing::wait_until(read, std::chrono::seconds(30), std::chrono::milliseconds(10)));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(sessions, std::vector<std::string>{"cur-1"});
    EXPECT_TRUE(std::holds_alternative<logs::ErrorMessage>(entries[0].entry_type));
    EXPECT_EQ(entries[0].content,
              "Please sign in to Cursor CLI using `cursor-agent login` or set the CURSOR_API_KEY environment variable.\n");
    EXPECT_EQ(entries[1].content, "System initialized with model: auto-model");
    EXPECT_TRUE(std::holds_alternative<logs::AssistantMessage>(entries[2].entry_type));
    EXPECT_EQ(entries[2].content, "Looking");
    const auto* tool = std::get_if<logs::ToolUse>(&entries[3].entry_type);
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->tool_name, "shell");
    EXPECT_EQ(entries[3].content, "`ls`");
    EXPECT_TRUE(tool->status.is<logs::StatusSuccess>());
    EXPECT_EQ(tool->action_type,
              logs::ActionType(logs::CommandRunAction{"ls", logs::CommandRunResult{logs::ExitCode{0}, "a\n"}}));
}

TEST_F(CursorExecutorTest, PreApprovalAddsEachServerOnceAndLeavesAnUnchangedFileAlone) {
    fs::create_directories(env_.home() / ".cursor");
    orvanta::testing::write_file(env_.home() / ".cursor" / "mcp.json",
                        R"({"mcpServers":{"db":{"command":"db-mcp","args":["--x"]},"meta":{"x":1},"web":{"url":"http://h"}}})");
    run(fake().spawn(dir_, "hi", {}));
    const std::string project = fs::canonical(dir_).string();
    const fs::path file = env_.home() / ".cursor" / "projects" / *cursor::cursor_project_slug(project) / "mcp-approvals.json";
    const auto db = cursor::compute_cursor_approval_id("db", Json::parse(R"({"command":"db-mcp","args":["--x"]})"), project);
    const auto web = cursor::compute_cursor_approval_id("web", Json::parse(R"({"url":"http://h"})"), project);
    ASSERT_TRUE(db && web);
    EXPECT_EQ(read_file(file), "[\n  \"" + *db + "\",\n  \"" + *web + "\"\n]");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    run(fake().spawn_follow_up(dir_, "again", "cur-1", {}));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(file), "[\n  \"" + *db + "\",\n  \"" + *web + "\"\n]");
}

// Cursor counts as installed when its settings file exists and its program is found,
// also on the PATH only the user's login shell knows (a server started from a desktop
// launcher has a PATH without the user's folders). Without the settings file no shell
// is asked.
TEST_F(CursorExecutorTest, AvailabilityFindsTheProgramThroughTheLoginShell) {
    const fs::path asked = env_.root() / "asked";
    const fs::path login_bin = env_.root() / "login-bin";
    testing::write_script(login_bin / "cursor-agent", "#!/bin/sh\n");
    testing::write_script(env_.root() / "shell" / "zsh",
                          "#!/bin/sh\necho x >> '" + asked.string() + "'\nprintf '%s' '" + login_bin.string() + "'\n");
    // The fallback login shells report no more than the server's own PATH.
    for (const char* rc : {".bashrc", ".zshrc"})
        orvanta::testing::write_file(env_.home() / rc, "PATH='" + (env_.root() / "empty").string() + "'\n");
    ::setenv("SHELL", (env_.root() / "shell" / "zsh").c_str(), 1);
    ::setenv("PATH", (env_.root() / "empty").c_str(), 1);
    struct ForgetLoginPath {
        ForgetLoginPath() { utils::process::clear_login_path(); }
        ~ForgetLoginPath() { utils::process::clear_login_path(); }
    } forget;
    const Cursor cursor;

    EXPECT_EQ(cursor.get_availability_info(), AvailabilityInfo::not_found());
    EXPECT_FALSE(fs::exists(asked));

    orvanta::testing::write_file(env_.home() / ".cursor" / "mcp.json", "{}");
    EXPECT_EQ(cursor.get_availability_info(), AvailabilityInfo::installation_found());
    EXPECT_TRUE(fs::exists(asked));

    fs::remove(login_bin / "cursor-agent");
    utils::process::clear_login_path();
    EXPECT_EQ(cursor.get_availability_info(), AvailabilityInfo::not_found());
}

}  // namespace
}  // namespace orvanta::executors
