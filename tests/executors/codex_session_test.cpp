// Codex's rollout files: finding a session's file, forking it under a new id, and
// reading session ids back from file names.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "executors/agents/codex/session.hpp"
#include "support.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::codex {
namespace {

namespace fs = std::filesystem;
using utils::json::Json;

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string failure_of(auto&& f) {
    try {
        f();
    } catch (const SessionError& e) {
        return e.what();
    }
    return "no error";
}

TEST(CodexRollout, FindsOnlyRolloutFilesOfTheSession) {
    testing::AgentEnv env;
    const fs::path dir = SessionHandler::sessions_dir();
    EXPECT_EQ(dir, env.home() / ".codex" / "sessions");
    EXPECT_EQ(failure_of([&] { SessionHandler::find_rollout_file(dir, kId); }),
              "Session I/O error: Sessions directory does not exist: " + dir.string());
    EXPECT_EQ(failure_of([&] { SessionHandler::find_rollout_file(dir, "not-a-uuid"); }),
              "Session history format error: Invalid session ID format");

    const std::string id(kId);
    orvanta::testing::write_file(dir / "2025" / "01" / ("rollout-x-" + id + ".json"), "{}");
    orvanta::testing::write_file(dir / "2025" / "01" / ("session-" + id + ".jsonl"), "{}");
    fs::create_directories(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0);
    // A link cycle must not hold the search.
    fs::create_directory_symlink(dir, dir / "2025" / "loop");
    EXPECT_EQ(failure_of([&] { SessionHandler::find_rollout_file(dir, kId); }),
              "Session not found: Could not find rollout file for session_id: " + id);

    const fs::path match = dir / "2025" / "01" / "02" / ("rollout-2025-01-02T03-04-05-" + id + ".jsonl");
    orvanta::testing::write_file(match, "{}");
    EXPECT_EQ(SessionHandler::find_rollout_file(dir, kId), match);
    // The id is matched as written.
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(failure_of([&] { SessionHandler::find_rollout_file(dir, upper); }),
              "Session not found: Could not find rollout file for session_id: " + upper);
    ::chmod((dir / "locked").c_str(), 0700);
}

TEST(CodexRollout, ForkRewritesTheHeaderAndCopiesTheRest) {
    testing::AgentEnv env;
    const fs::path dir = SessionHandler::sessions_dir();
    const fs::path source = dir / ("rollout-" + std::string(kId) + ".jsonl");
    const std::string original =
        "  {\"kind\":1,\"payload\":{\"id\":\"old-id\",\"cwd\":\"/w\"}}  \r\n{\"a\": 1}\r\n\r\nlast line";
    orvanta::testing::write_file(source, original);

    const fs::path forked = SessionHandler::fork_rollout_file(kId);
    const std::string new_id = SessionHandler::extract_session_id_from_rollout_path(forked);
    EXPECT_NE(new_id, kId);
    // sessions/Y/M/D/rollout-<local time>-<id>.jsonl
    const auto rel = fs::relative(forked, dir);
    EXPECT_EQ(std::distance(rel.begin(), rel.end()), 4) << rel;
    EXPECT_EQ(forked.filename().string().size(), std::string("rollout-2025-01-02T03-04-05-").size() + 36 + 6);
    EXPECT_EQ(orvanta::testing::read_file(forked),
              R"({"kind":1,"payload":{"id":")" + new_id + R"(","cwd":"/w","source":"vscode"}})" "\n{\"a\": 1}\n\nlast line\n");
    EXPECT_EQ(orvanta::testing::read_file(source), original);
    // The copy can be continued again, and a second fork of the source is a new file.
    EXPECT_NE(SessionHandler::fork_rollout_file(kId), forked);
    EXPECT_NO_THROW(SessionHandler::fork_rollout_file(new_id));
}

TEST(CodexRollout, HeaderRewriteAndBadHeaders) {
    struct Case {
        std::string meta;
        std::string result;  // the rewritten header, or the error text
    };
    const Case cases[] = {
        {R"({"payload":{"id":"old","source":"cli","x":2}})", R"({"payload":{"id":"new","source":"cli","x":2}})"},
        {R"({"payload":{"cwd":"/w"}})", R"({"payload":{"cwd":"/w","id":"new","source":"vscode"}})"},
        {"[1,2]", "Session history format error: First line of rollout file is not a JSON object"},
        {R"({"payload":3})", "Session history format error: Rollout meta payload missing or not an object"},
        {R"({"other":{}})", "Session history format error: Rollout meta payload missing or not an object"},
    };
    for (const auto& c : cases) {
        Json meta = Json::parse(c.meta);
        std::string got;
        try {
            SessionHandler::rewrite_session_meta(meta, "new");
            got = utils::json::to_compact(meta);
        } catch (const SessionError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result) << c.meta;
    }

    testing::AgentEnv env;
    const fs::path dir = SessionHandler::sessions_dir();
    const fs::path source = dir / ("rollout-" + std::string(kId) + ".jsonl");
    orvanta::testing::write_file(source, "   \nrest\n");
    EXPECT_EQ(failure_of([] { SessionHandler::fork_rollout_file(kId); }),
              "Session history format error: Rollout file " + source.string() + " missing header line");
    orvanta::testing::write_file(source, "{not json\n");
    EXPECT_TRUE(failure_of([] { SessionHandler::fork_rollout_file(kId); })
                    .starts_with("Session history format error: Failed to parse first line JSON in " + source.string() + ": "));
}

TEST(CodexRollout, SessionIdFromFileName) {
    EXPECT_EQ(SessionHandler::extract_session_id_from_rollout_path(
                  "/h/.codex/sessions/2025/01/02/rollout-2025-01-02T03-04-05-0F8FAD5B-d9cb-469f-a165-70867728950e.jsonl"),
              "0F8FAD5B-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(failure_of([] { SessionHandler::extract_session_id_from_rollout_path("/x/rollout-2025.jsonl"); }),
              "Session history format error: Could not extract session id from filename: rollout-2025.jsonl");
    EXPECT_EQ(failure_of([] { SessionHandler::extract_session_id_from_rollout_path(""); }),
              "Session history format error: Invalid rollout path");
}

}  // namespace
}  // namespace orvanta::executors::codex
