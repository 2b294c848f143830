/*
 * Checks how URL query strings decode into typed records, which refusal text a bad key produces,
 * and which values absent keys take. A table drives the refusals through one helper, and separate
 * tests read the decoded fields. Percent escapes and plus signs are resolved before values are
 * converted, so several cases depend on the encoding of the query. The last test covers a looser
 * path, a plain key-to-value map that accepts repeated keys where the typed record refuses them.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/records/query_records.hpp"
#include "utils/json/rejection.hpp"

namespace {

namespace j = orvanta::utils::json;
namespace r = orvanta::server::records;

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

/// "" when the query decodes, else the 400 body.
template <class T>
std::string rejection(std::string_view query) {
    // The decoded value is dropped, as only success or failure counts here. Exceptions other than
    // DecodeError are not caught and fail the test.
    try {
        (void)j::from_query<T>(query);
        return {};
    } catch (const j::DecodeError& e) {
        return j::query_rejection_text(e);
    }
}

struct Case {
    const char* name;
    std::string (*decode)(std::string_view);
    // Written as it would stand after the question mark, with escapes still in place.
    std::string query;
    std::string expected;  ///< "" for accepted; else the whole text, or its beginning when it ends in ": "
};

TEST(RecordsQuery, RefusalsNameTheKey) {
    const std::string p = "Failed to deserialize query string: ";
    const std::string id(kId);
    // page=256 is one more than an 8-bit unsigned value can hold, while page=0 fits and is
    // accepted, so a lower bound is not checked by the decoder. Booleans must be exactly true or
    // false. Keys are matched by exact spelling, so base_name does not satisfy baseName, and
    // unknown keys are skipped. A key sent twice to a typed record is refused.
    const Case cases[] = {
        {"project missing", &rejection<r::TaskListQuery>, "", p + "missing field `project_id`"},
        {"project not a uuid", &rejection<r::TaskListQuery>, "project_id=abc", p + "project_id: UUID parsing failed: "},
        {"unknown key ignored", &rejection<r::TaskListQuery>, "project_id=" + id + "&foo=bar", ""},
        {"page too large", &rejection<r::RepositoryListQuery>, "page=256",
         p + "page: number too large to fit in target type"},
        {"page zero", &rejection<r::RepositoryListQuery>, "page=0", ""},
        {"page empty", &rejection<r::RepositoryListQuery>, "page=",
         p + "page: cannot parse integer from empty string"},
        {"negative limit", &rejection<r::SpotlightQuery>, "limit=-1", p + "limit: invalid digit found in string"},
        {"boolean in capitals", &rejection<r::ExecutionProcessListQuery>, "chat_id=" + id + "&show_soft_deleted=TRUE",
         p + "show_soft_deleted: provided string was not `true` or `false`"},
        {"snake case for a camelCase record", &rejection<r::SuggestPathQuery>, "base_name=x",
         p + "missing field `baseName`"},
        {"agent key in lower case", &rejection<r::CliQuery>, "cli=claude",
         p + "cli: unknown variant `claude`, expected one of `CLAUDE_CODE`, `AMP`, `GEMINI`, `CODEX`, `OPENCODE`, "
             "`CURSOR`, `QWEN_CODE`, `COPILOT`, `KIV_CLI`"},
        {"agent key", &rejection<r::McpServerQuery>, "executor=QWEN_CODE", ""},
        {"commit diff sha twice", &rejection<r::CommitDiffQuery>, "sha=1&sha=2", p + "duplicate field `sha`"},
        {"search mode unknown", &rejection<r::FileSearchQuery>, "q=x&mode=all",
         p + "mode: unknown variant `all`, expected `taskform` or `settings`"},
        {"diff mode unknown", &rejection<r::FileDiffQuery>, "path=a&mode=full",
         p + "mode: unknown variant `full`, expected one of `uncommitted`, `branch`, `commit`"},
        {"terminal list needs a task", &rejection<r::ListTerminalsQuery>, "", p + "missing field `task_id`"},
        {"template query of both keys", &rejection<r::TemplateListQuery>, "global=true&project_id=" + id, ""},
        {"file served needs a path", &rejection<r::ServeFileQuery>, "", p + "missing field `path`"},
        {"container ref", &rejection<r::ContainerInfoQuery>, "ref=%2Ftmp%2Fwt", ""},
    };
    for (const auto& c : cases) {
        const std::string got = c.decode(c.query);
        // A text ending in ": " stops where a nested parser's own message begins, so only its
        // start is compared. Other rows, including the accepted ones with "", are compared in
        // full.
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got: " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.name;
        }
    }
}

TEST(RecordsQuery, AbsentKeysTakeTheirDefaults) {
    EXPECT_EQ(j::from_query<r::RepositoryListQuery>("").page, 1);
    // %2B decodes to a plus sign, and "+7" is read as 7. An unescaped plus would have become a
    // space.
    EXPECT_EQ(j::from_query<r::RepositoryListQuery>("page=%2B7").page, 7);

    const auto spotlight = j::from_query<r::SpotlightQuery>("query=%20%20");
    // The decoder does not trim: both escaped spaces survive.
    EXPECT_EQ(spotlight.query, "  ");
    EXPECT_EQ(spotlight.limit, 50u);

    const auto processes = j::from_query<r::ExecutionProcessListQuery>("chat_id=" + std::string(kId));
    EXPECT_FALSE(processes.show_soft_deleted);
    EXPECT_FALSE(processes.with_subchats);
    EXPECT_TRUE(j::from_query<r::ExecutionProcessListQuery>("chat_id=" + std::string(kId) + "&with_subchats=true")
                    .with_subchats);

    // An unescaped plus stands for a space, so the value keeps one at each end.
    const auto search = j::from_query<r::FileSearchQuery>("q=+main+");
    EXPECT_EQ(search.q, " main ");
    EXPECT_EQ(search.mode, r::SearchMode::Taskform);
    EXPECT_FALSE(search.chat_id.has_value());

    // mode "commit" without sha is the handler's refusal, not the decoder's.
    const auto diff = j::from_query<r::FileDiffQuery>("path=a.txt&mode=commit");
    EXPECT_EQ(diff.mode, r::DiffMode::Commit);
    EXPECT_FALSE(diff.sha.has_value());
    // Without a mode the diff covers uncommitted changes, so sending only a path is enough.
    EXPECT_EQ(j::from_query<r::FileDiffQuery>("path=a.txt").mode, r::DiffMode::Uncommitted);

    EXPECT_FALSE(j::from_query<r::TaskFileQuery>("").download);
    EXPECT_TRUE(j::from_query<r::TaskFileQuery>("download=true").download);
    // A key with no equals sign counts as present with an empty value, which satisfies the field.
    EXPECT_EQ(j::from_query<r::TaskFilesQuery>("dir").dir, "");
    EXPECT_FALSE(j::from_query<r::DirectoryQuery>("").path.has_value());
    EXPECT_FALSE(j::from_query<r::ChatListQuery>("").task_id.has_value());

    // An explicit false is accepted, and the other key stays unset.
    const auto templates = j::from_query<r::TemplateListQuery>("global=false");
    EXPECT_EQ(templates.global, false);
    EXPECT_FALSE(templates.project_id.has_value());

    const auto suggest = j::from_query<r::SuggestPathQuery>("baseName=app&parentDir=%2Fsrc");
    EXPECT_EQ(suggest.base_name, "app");
    EXPECT_EQ(suggest.parent_dir, "/src");

    const auto commits = j::from_query<r::ProjectCommitsQuery>("branch=main&sha=abc");
    EXPECT_EQ(commits.branch, "main");
    EXPECT_FALSE(commits.base_branch.has_value());
    EXPECT_EQ(commits.sha, "abc");

    // This project_id is kept as text, so a value that is no UUID decodes, unlike the one in
    // TaskListQuery.
    EXPECT_EQ(j::from_query<r::WorkflowListQuery>("project_id=not-a-uuid").project_id, "not-a-uuid");
    EXPECT_EQ(j::from_query<r::CliQuery>("cli=KIV_CLI").cli, r::BaseCodingAgent::KivCli);
}

TEST(RecordsQuery, CommitQueryMapKeepsTheLastValue) {
    // The second sha replaces the first, giving "2". The bare key "other" maps to an empty string,
    // so a lookup has to distinguish an empty value from an absent key.
    const auto map = r::parse_query_map("sha=1&sha=2&other");
    EXPECT_EQ(map.at("sha"), "2");
    EXPECT_EQ(map.at("other"), "");
    EXPECT_FALSE(r::parse_query_map("").contains("sha"));
}

}  // namespace
