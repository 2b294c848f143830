// ACP event lines, the session history store, the client's choices and the log
// normaliser: recorded lines in, lines, files and patches out.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "executors/agents/acp/client.hpp"
#include "executors/agents/gemini.hpp"
#include "executors/agents/qwen.hpp"
#include "executors/agents/acp/events.hpp"
#include "executors/agents/acp/normalizer.hpp"
#include "executors/agents/acp/session.hpp"
#include "support.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::acp {
namespace {

namespace fs = std::filesystem;
// Fixtures are located from ORVANTA_SOURCE_DIR, so finding them does not depend on the directory
// the test is started in.
const fs::path kData = fs::path(ORVANTA_SOURCE_DIR) / "tests" / "executors" / "data" / "acp";

// Copies the whole stream buffer at once, which keeps newlines as they are. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AcpEvents, LinesReadBackOnlyInTheirOneKeyForm) {
    // The quotes and the newline matter here: a record has to stay on one physical line, so the
    // newline must come out as the two characters \n.
    const AcpEvent user = AcpEvent::text(AcpEventKind::User, "a \"quoted\"\nline");
    EXPECT_EQ(event_line(user), R"({"User":"a \"quoted\"\nline"})");
    // Whitespace around the object is tolerated, unlike the trailing x in the first refused line
    // below.
    EXPECT_EQ(parse_event_line("  " + event_line(user) + " \n"), user);
    // The payload of Done is itself JSON text with its own quotes, so these are escaped again when
    // the payload is written as a string.
    EXPECT_EQ(event_line(AcpEvent::text(AcpEventKind::Done, "\"end_turn\"")), R"({"Done":"\"end_turn\""})");

    // Each entry breaks one rule: text after the object, something other than an object, an
    // unknown kind, a second key, a repeated key, or a payload of the wrong shape. A repeated key
    // has to be noticed while reading, since an object that merges duplicates would hide it. A
    // ToolCall with only an id is refused, whereas a ToolUpdate with only an id reads back in the
    // next test.
    const std::vector<std::string> not_events = {
        R"({"User":"a"}x)",
        R"(["User","a"])",
        R"("User")",
        R"({"Nobody":"a"})",
        R"({"User":"a","Done":"b"})",
        R"({"User":"a","User":"b"})",
        R"({"User":{"text":"a"}})",
        R"({"ToolCall":{"toolCallId":"t"}})",
        R"({"AvailableCommands":{"name":"x"}})",
        R"({"Other":{"update":{"sessionUpdate":"plan"}}})",
        R"({"ApprovalResponse":{"toolCallId":"t"}})",
        "",
    };
    for (const auto& line : not_events) EXPECT_FALSE(parse_event_line(line)) << line;
}

TEST(AcpEvents, ToolCallsAreKeptWithoutTheirTagAndDefaults) {
    const Json update = Json::parse(
        R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"x","kind":"other","status":"pending","content":[],"locations":[],"rawInput":{"a":1}})");
    // Of eight members three survive. The sessionUpdate tag goes, and so do kind "other", status
    // "pending" and the two empty arrays, while rawInput stays. Comparing text instead of Json
    // values also fixes the order of the keys.
    EXPECT_EQ(utils::json::to_compact(tool_call_payload(update)), R"({"toolCallId":"t","title":"x","rawInput":{"a":1}})");

    struct Case {
        const char* notification;
        AcpEventKind kind;
    };
    // The first four update names have a kind of their own. A mode change and a command list both
    // fall through to Other, even with a well-formed body.
    const std::vector<Case> cases = {
        {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}})", AcpEventKind::Message},
        {R"({"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"a"}}})", AcpEventKind::Thought},
        {R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":"t"}})", AcpEventKind::ToolUpdate},
        {R"({"sessionId":"s","update":{"sessionUpdate":"plan","entries":[]}})", AcpEventKind::Plan},
        {R"({"sessionId":"s","update":{"sessionUpdate":"current_mode_update","currentModeId":"m"}})", AcpEventKind::Other},
        {R"({"sessionId":"s","update":{"sessionUpdate":"available_commands_update","availableCommands":[]}})", AcpEventKind::Other},
    };
    for (const auto& c : cases) {
        const Json n = Json::parse(c.notification);
        auto event = event_of_notification(n);
        // An assertion, not an expectation, because the optional is dereferenced on the next line.
        ASSERT_TRUE(event) << c.notification;
        EXPECT_EQ(event->kind, c.kind) << c.notification;
        // Every event the client makes reads back as itself.
        EXPECT_EQ(parse_event_line(event_line(*event)), event) << c.notification;
        // Other carries the complete notification, with sessionId and the update's tag, so nothing
        // is lost for updates that have no kind of their own. This agrees with the refused line
        // above whose Other has no sessionId.
        if (c.kind == AcpEventKind::Other) {
            EXPECT_EQ(event->payload, n);
        }
    }
}

TEST(AcpClient, PermissionOptionsAreChosenByKind) {
    struct Case {
        std::vector<const char*> kinds;
        std::optional<std::string> automatic, approved, denied;
    };
    // The automatic choice prefers allow_always, while a user's approval prefers allow_once and a
    // denial prefers reject_once, so that one answer grants or refuses no more than it must. In
    // the first row that gives "2", "1" and "0". With only reject options the automatic choice is
    // still "0", the first one, but an approval finds nothing and must not turn into a rejection.
    // The fourth row shows both answers falling back to the "always" kind when no "once" is
    // offered.
    const std::vector<Case> cases = {
        {{"reject_once", "allow_once", "allow_always"}, "2", "1", "0"},
        {{"reject_once", "allow_once"}, "1", "1", "0"},
        {{"reject_always", "reject_once"}, "0", std::nullopt, "1"},
        {{"allow_always", "reject_always"}, "0", "0", "1"},
        {{}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Json request = Json::parse(R"({"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[]})");
        // The id of an option is its position in the row, so an expected "2" means the third kind
        // listed.
        for (std::size_t i = 0; i < c.kinds.size(); ++i)
            request["options"].push_back({{"optionId", std::to_string(i)}, {"name", "n"}, {"kind", c.kinds[i]}});
        SCOPED_TRACE(request.dump());
        EXPECT_EQ(auto_permission_option(request), c.automatic);
        EXPECT_EQ(answered_permission_option(request, true), c.approved);
        EXPECT_EQ(answered_permission_option(request, false), c.denied);
    }
}

TEST(AcpSessionStore, KeepsTheShortFormOfEachEventOwnerOnly) {
    testing::AgentEnv env;
    // Opening the store is enough to create its folder, as the stat below relies on it before
    // anything is appended.
    const SessionManager store = SessionManager::open("gemini_sessions");
    EXPECT_EQ(store.base(), env.home() / ".orvanta" / "gemini_sessions");
    struct stat st {};
    ASSERT_EQ(::stat(store.base().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving only the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Lines that are not kept leave a missing file missing.
    for (const char* line : {R"({"SessionStart":"s"})", R"({"Error":"e"})", R"({"Done":"\"end_turn\""})",
                             R"({"Other":{"sessionId":"s","update":{"sessionUpdate":"x"}}})", "text"})
        store.append_raw_line("s1", line);
    EXPECT_FALSE(fs::exists(store.session_file("s1")));

    // Pairs of an incoming line and the line stored for it. Text from the user, the agent and its
    // thoughts shrinks to a single lower-case key. An image has no text to shrink to, so its event
    // is stored unchanged. A permission request is reduced to a ToolUpdate of the call it asks
    // about, and its options are dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"User":"a"})", R"({"user":"a"})"},
        {R"({"Message":{"type":"text","text":"b"}})", R"({"assistant":"b"})"},
        {R"({"Thought":{"type":"text","text":"c"}})", R"({"thinking":"c"})"},
        {R"({"Message":{"type":"image","data":"","mimeType":"image/png"}})",
         R"({"Message":{"type":"image","data":"","mimeType":"image/png"}})"},
        {R"({"RequestPermission":{"sessionId":"s","toolCall":{"toolCallId":"t","title":"w"},"options":[{"optionId":"o","name":"n","kind":"allow_once"}]}})",
         R"({"ToolUpdate":{"toolCallId":"t","title":"w"}})"},
        {R"({"Plan":{"entries":[]}})", R"({"Plan":{"entries":[]}})"},
    };
    std::string expected;
    for (const auto& [line, stored] : cases) {
        store.append_raw_line("s1", line);
        // Records are expected in the order they were appended, each ended by a newline, because
        // the comparison below is made on the raw file.
        expected += stored + "\n";
    }
    EXPECT_EQ(store.read_session_raw("s1"), expected);
    ASSERT_EQ(::stat(store.session_file("s1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    store.fork_session("s1", "s2");
    EXPECT_EQ(store.read_session_raw("s2"), expected);
    // Forking a session that has no history still creates the new file, empty, so the fork exists
    // from then on. Reading an unknown session also gives an empty string, but by itself reports
    // no error.
    store.fork_session("nobody", "s3");
    EXPECT_TRUE(fs::exists(store.session_file("s3")));
    EXPECT_EQ(store.read_session_raw("s3"), "");
    EXPECT_EQ(store.read_session_raw("unknown"), "");
    // With no history the prompt keeps all of its headings and leaves just blank lines where the
    // records would stand.
    EXPECT_EQ(store.generate_resume_prompt("s3", "next"),
              "RESUME CONTEXT FOR CONTINUING TASK\n\n=== EXECUTION HISTORY ===\nThe following is the conversation "
              "history from this session:\n\n\n=== CURRENT REQUEST ===\nnext\n\n=== INSTRUCTIONS ===\nYou are "
              "continuing work on the above task. The execution history shows the previous conversation in this "
              "session. Please continue from where the previous execution left off, taking into account all the "
              "context provided above.");
}

TEST(AcpSessionStore, IdsThatCouldLeaveTheFolderAreRefused) {
    testing::AgentEnv env;
    const SessionManager store = SessionManager::open("qwen_sessions");
    // An id becomes a file name, so separators, a leading dot, an empty id and control characters
    // such as a newline are refused. Reading throws as well as appending, which keeps a bad id
    // distinct from a valid one that has no history yet.
    for (const char* id : {"../escape", "/etc/passwd", "a/b", ".hidden", "", "..", "a\nb"}) {
        EXPECT_FALSE(SessionManager::is_valid_history_id(id)) << id;
        EXPECT_THROW(store.append_raw_line(id, R"({"User":"a"})"), std::system_error) << id;
        EXPECT_THROW(store.read_session_raw(id), std::system_error) << id;
    }
    // This is where "../escape" would have landed: one level above qwen_sessions, with the store's
    // .jsonl suffix added.
    EXPECT_FALSE(fs::exists(env.home() / ".orvanta" / "escape.jsonl"));
    // Dashes, underscores and a dot inside the id are fine; it is the leading dot that is refused.
    for (const char* id : {"6f1c1f40-3a4c-4c1b-9d4e-0b1e1c2d3e4f", "fake-session_1.v2"})
        EXPECT_TRUE(SessionManager::is_valid_history_id(id)) << id;
    // A link put where a history file belongs is not followed.
    fs::create_symlink(env.root() / "elsewhere", store.session_file("linked"));
    // The link's target does not exist, so an append that followed the link would create it. The
    // check after this one shows that the refusal came before any such write.
    EXPECT_THROW(store.append_raw_line("linked", R"({"User":"a"})"), std::system_error);
    EXPECT_FALSE(fs::exists(env.root() / "elsewhere"));
}

// A user who keeps ~/.orvanta (or one agent's folder) elsewhere links it; the
// store works through the link. A link to a file is still refused.
TEST(AcpSessionStore, LinkedFoldersOfTheUserAreKept) {
    testing::AgentEnv env;
    fs::create_directories(env.root() / "dotfiles" / "orvanta");
    fs::create_symlink(env.root() / "dotfiles" / "orvanta", env.home() / ".orvanta");
    fs::create_directories(env.root() / "dotfiles" / "qwen");
    // This link sits inside a folder that is itself reached through a link, so the qwen store
    // passes through two links and the gemini store through one.
    fs::create_symlink(env.root() / "dotfiles" / "qwen", env.root() / "dotfiles" / "orvanta" / "qwen_sessions");
    for (const char* ns : {"gemini_sessions", "qwen_sessions"}) {
        SCOPED_TRACE(ns);
        const SessionManager store = SessionManager::open(ns);
        store.append_raw_line("s1", R"({"User":"a"})");
        EXPECT_EQ(store.read_session_raw("s1"), "{\"user\":\"a\"}\n");
    }
    // Checked at the real locations, to show that the files were written behind the links and the
    // links were not replaced by new folders.
    EXPECT_TRUE(fs::exists(env.root() / "dotfiles" / "orvanta" / "gemini_sessions" / "s1.jsonl"));
    EXPECT_TRUE(fs::exists(env.root() / "dotfiles" / "qwen" / "s1.jsonl"));

    // Removing a symlink removes the link alone, so the dotfiles folder stays and the name is free
    // for the next link.
    fs::remove(env.home() / ".orvanta");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is linked.
    std::ofstream(env.root() / "plain-file") << "x";
    fs::create_symlink(env.root() / "plain-file", env.home() / ".orvanta");
    EXPECT_THROW(SessionManager::open("gemini_sessions"), std::system_error);
}

// The recorded lines of a turn and the patches they give, one chunk a line: a turn of
// every kind of event, and one of the user's answers to permission requests (a
// denial must read back as the live conversation showed it).
TEST(AcpNormalizer, RecordedTurnsGiveTheirPatches) {
    for (const std::string name : {"turn", "answers"}) {
        SCOPED_TRACE(name);
        // The clock is fixed at its epoch, so pacing sees no time pass and the recorded output
        // does not vary with the speed of the machine.
        AcpLogProcessor processor("/wt", logs::Pacing{[] { return logs::Pacing::Clock::time_point{}; }, false});
        logs::EntryIndexProvider provider;
        std::string got;
        auto keep = [&](const std::vector<Json>& patches) {
            for (const auto& p : patches) got += utils::json::to_compact(p) + "\n";
        };
        std::istringstream in(read_file(kData / (name + ".jsonl")));
        for (std::string line; std::getline(in, line);) {
            auto out = processor.process_line(line, provider);
            // The session id is not a patch, so it is written as a line of its own, ahead of the
            // patches from the same input line.
            if (out.session_id) got += R"({"session_id":")" + *out.session_id + "\"}\n";
            keep(out.patches);
            // Held patches are collected after each line, which makes their place in the output
            // part of what is compared.
            keep(processor.show_held(false));
        }
        // The last call passes true to collect what the processor still holds once the input has
        // ended.
        keep(processor.show_held(true));
        const fs::path golden = kData / (name + ".patches.jsonl");
        // Setting the variable to any value, even an empty one, rewrites the golden file from this
        // run. The temporary stream closes before the file is read back, so the comparison then
        // sees the new text.
        if (std::getenv("ORVANTA_UPDATE_GOLDEN")) std::ofstream(golden) << got;
        EXPECT_EQ(got, read_file(golden));
    }
}

}  // namespace
}  // namespace orvanta::executors::acp

namespace orvanta::executors {
namespace {

TEST(AcpAgents, AvailabilityFollowsTheAgentsOwnFiles) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // below the home folder
        AvailabilityInfo::Kind gemini, qwen;
    };
    // Settings or an installation id alone count as an installation, and stored credentials raise
    // that to a detected login. The last row has files for gemini only and expects qwen to be
    // NotFound, so neither agent may answer from the other's folder.
    const std::vector<Case> cases = {
        {"nothing", {}, AvailabilityInfo::Kind::NotFound, AvailabilityInfo::Kind::NotFound},
        {"settings only", {".gemini/settings.json", ".qwen/settings.json"}, AvailabilityInfo::Kind::InstallationFound,
         AvailabilityInfo::Kind::InstallationFound},
        {"installation ids", {".gemini/installation_id", ".qwen/installation_id"},
         AvailabilityInfo::Kind::InstallationFound, AvailabilityInfo::Kind::InstallationFound},
        {"sign-in", {".gemini/oauth_creds.json"}, AvailabilityInfo::Kind::LoginDetected,
         AvailabilityInfo::Kind::NotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop, so that each row gets its own environment, and before the agents
        // are asked.
        testing::AgentEnv env;
        for (const auto& f : c.files) {
            // The agent's folder has to exist first, since opening a file for writing does not
            // create its parent directories.
            std::filesystem::create_directories((env.home() / f).parent_path());
            orvanta::testing::write_file(env.home() / f, "{}");
        }
        EXPECT_EQ(Gemini{}.get_availability_info().kind, c.gemini);
        EXPECT_EQ(QwenCode{}.get_availability_info().kind, c.qwen);
    }
}

}  // namespace
}  // namespace orvanta::executors
