/*
 * Checks the compact JSON of the git answers: merges, diffs, branch status, commits and operation
 * results. Each test fills a record, writes it through the same helper and compares the text, so
 * key order and the choice between a null and a missing key are fixed too. Merges start from a
 * database row and are converted first; the other records are written as they are.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "server/records/git_records.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace j = orvanta::utils::json;
namespace r = orvanta::server::records;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kChat = "0b5c4c73-4d2f-4a0e-8f59-1c2d3e4f5a6b";

std::string compact(const auto& record) {
    return j::to_compact(j::to_json(record));
}

// Fills the columns that both merge types share and leaves the rest unset, so each test adds only
// what belongs to its type.
r::MergeRow row(orvanta::db::models::MergeType type) {
    r::MergeRow m;
    m.id = *Uuid::parse(kId);
    m.chat_id = *Uuid::parse(kChat);
    m.merge_type = type;
    m.created_at = *DateTime::parse_rfc3339("2024-05-06T07:08:09Z");
    m.target_branch_name = "main";
    return m;
}

TEST(RecordsGit, MergesKeepTheirVariantsKeyOrder) {
    auto direct = row(orvanta::db::models::MergeType::Direct);
    direct.merge_commit = "abc123";
    // A direct merge has no use for this column; the expected text shows that it is dropped even
    // when filled.
    direct.pr_url = "ignored";
    // In this variant created_at comes last, after the target branch. The pull request variant
    // below writes it before the target branch, so the two orders cannot be shared.
    EXPECT_EQ(compact(r::Merge::from(direct)),
              R"({"type":"direct","id":")" + std::string(kId) + R"(","chat_id":")" + std::string(kChat) +
                  R"(","merge_commit":"abc123","target_branch_name":"main","created_at":"2024-05-06T07:08:09Z"})");

    auto pr = row(orvanta::db::models::MergeType::Pr);
    // The pull request columns of the flat row end up in a nested "pr_info" object under shorter
    // names, such as pr_number as "number". Its merge time and commit stay null while it is open.
    pr.pr_number = 42;
    pr.pr_url = "https://example.invalid/pr/42";
    pr.pr_status = r::MergeStatus::Open;
    EXPECT_EQ(compact(r::Merge::from(pr)),
              R"({"type":"pr","id":")" + std::string(kId) + R"(","chat_id":")" + std::string(kChat) +
                  R"(","created_at":"2024-05-06T07:08:09Z","target_branch_name":"main","pr_info":{"number":42,)"
                  R"("url":"https://example.invalid/pr/42","status":"open","merged_at":null,"merge_commit_sha":null}})");
}

TEST(RecordsGit, DiffsAreCamelCase) {
    // Only the file mode changes here, so both paths are equal and both contents are null. The
    // counts are set to 0 and written as 0, unlike an unset count, which becomes null.
    r::Diff mode_only;
    mode_only.change = r::DiffChangeKind::PermissionChange;
    mode_only.old_path = "run.sh";
    mode_only.new_path = "run.sh";
    mode_only.additions = 0;
    mode_only.deletions = 0;
    EXPECT_EQ(compact(mode_only),
              R"({"change":"permissionChange","oldPath":"run.sh","newPath":"run.sh","oldContent":null,)"
              R"("newContent":null,"contentOmitted":false,"additions":0,"deletions":0})");

    // An added file has no old path, and its content is left out, which the flag tells apart from
    // a diff that merely has none. The deletions are never set and come out as null.
    r::Diff omitted;
    omitted.change = r::DiffChangeKind::Added;
    omitted.new_path = "big.txt";
    omitted.content_omitted = true;
    omitted.additions = 501;
    EXPECT_EQ(compact(r::FileDiffResponse{omitted}),
              R"({"diff":{"change":"added","oldPath":null,"newPath":"big.txt","oldContent":null,"newContent":null,)"
              R"("contentOmitted":true,"additions":501,"deletions":null}})");
    // Without a diff the key is still written, with a null value.
    EXPECT_EQ(compact(r::FileDiffResponse{}), R"({"diff":null})");

    // The date is plain text and keeps its +00:00 ending; it is not rewritten to the Z form that
    // the time values get. Only the start is compared, since the diff itself was checked above.
    const r::CommitDiff commit{"abc", "Fix", "Ann", "2024-05-06T07:08:09+00:00", {omitted}};
    EXPECT_TRUE(compact(commit).starts_with(
        R"({"sha":"abc","subject":"Fix","author":"Ann","date":"2024-05-06T07:08:09+00:00","diff_patches":[{"change":"added")"));
}

TEST(RecordsGit, BranchStatusWritesEveryKey) {
    // Only three fields are set, so the expected text also fixes the defaults: null for unknown
    // counts, empty lists for merges and conflicted files, and false for the remaining flags.
    r::BranchStatus status;
    status.commits_ahead = 2;
    status.has_uncommitted_changes = false;
    status.base_branch_name = "main";
    EXPECT_EQ(compact(status),
              R"({"commits_behind":null,"commits_ahead":2,"has_uncommitted_changes":false,"head_oid":null,)"
              R"("uncommitted_count":null,"untracked_count":null,"base_branch_name":"main",)"
              R"("remote_commits_behind":null,"remote_commits_ahead":null,"merges":[],"is_rebase_in_progress":false,)"
              R"("conflict_op":null,"conflicted_files":[],"has_origin_repo":false})");

    status.conflict_op = r::ConflictOp::CherryPick;
    // The search includes the key, so the snake_case name must stand as the value of conflict_op
    // and not just somewhere in the text.
    EXPECT_NE(compact(status).find(R"("conflict_op":"cherry_pick")"), std::string::npos);
}

TEST(RecordsGit, SmallAnswersInKeyOrder) {
    EXPECT_EQ(compact(r::GitOperationError::merge_conflicts("Conflicts in a.txt", r::ConflictOp::Rebase)),
              R"({"type":"merge_conflicts","message":"Conflicts in a.txt","op":"rebase"})");
    // An error without details is written as its type alone; message and op are left out, not set
    // to null.
    EXPECT_EQ(compact(r::GitOperationError::rebase_in_progress()), R"({"type":"rebase_in_progress"})");

    using namespace std::chrono;
    // 1,700,000,000 seconds after the start of 1970 is 2023-11-14T22:13:20 UTC. Being whole
    // seconds, it is written without a fraction.
    const r::GitBranch branch{"feature", false, true, sys_seconds(seconds(1'700'000'000))};
    EXPECT_EQ(compact(branch),
              R"({"name":"feature","is_current":false,"is_remote":true,"last_commit_date":"2023-11-14T22:13:20Z"})");

    // The message holds real line breaks, which the writer must escape: the raw string below
    // expects a backslash and an n for each.
    const r::BranchCommit commit{"abc", "Fix", "Fix\n\nBody", "Ann", "ann@example.invalid", "2024-01-01T00:00:00+00:00"};
    EXPECT_EQ(compact(commit),
              R"({"sha":"abc","subject":"Fix","message":"Fix\n\nBody","author":"Ann",)"
              R"("author_email":"ann@example.invalid","date":"2024-01-01T00:00:00+00:00"})");

    EXPECT_EQ(compact(r::CommitInfo{"abc", "Fix"}), R"({"sha":"abc","subject":"Fix"})");
    EXPECT_EQ(compact(r::CommitComparison{"h", "t", 1, 0, true}),
              R"({"head_oid":"h","target_oid":"t","ahead_from_head":1,"behind_from_head":0,"is_linear":true})");
    // The result records are filled by position and do not agree on their order: the hash comes
    // before the message in the commit and rollback results, but after it in the discard result. A
    // swap would still compile, and only the text would show it.
    EXPECT_EQ(compact(r::CommitResult{true, "abc", "Committed", {"a.txt"}}),
              R"({"success":true,"sha":"abc","message":"Committed","files_committed":["a.txt"]})");
    EXPECT_EQ(compact(r::RollbackResult{true, "def", "Rolled back"}),
              R"({"success":true,"new_head":"def","message":"Rolled back"})");
    EXPECT_EQ(compact(r::DiscardResult{true, "Discarded", "abc"}),
              R"({"success":true,"message":"Discarded","reset_to_sha":"abc"})");
}

}  // namespace
