/*
 * Declares how the git answers turn into JSON. Model and git service types get free overloads
 * taking an unnamed pointer, which serves only to pick the overload by type; the answer structs
 * carry a static json_record() of their own. The two unions, Merge and GitOperationError, go
 * through a codec chosen by json_codec(). A filled answer struct is written from its field list,
 * and nested enums, records and unions follow their own declarations. The json_record and
 * json_enum functions have deduced return types, so each must be defined before code that uses it.
 */
#pragma once

// The answers that describe a chat's git state and history: merges and pull
// requests, file diffs, branch status, conflicts, branches and commits.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/models/merge.hpp"
#include "server/records/codecs.hpp"
#include "services/git.hpp"
#include "services/git/diff_record.hpp"

namespace orvanta::db::models {

// The texts are not derived from the enumerator names, so a new status needs its own pair here.
constexpr auto json_enum(MergeStatus*) {
    using S = MergeStatus;
    return utils::json::enumeration<S>(
        "MergeStatus", {{S::Open, "open"}, {S::Merged, "merged"}, {S::Closed, "closed"}, {S::Unknown, "unknown"}});
}

constexpr auto json_record(PrInfo*) {
    namespace j = utils::json;
    // In a PrMerge this record is nested under "pr_info", so its keys do not mix with those of the
    // merge around it.
    return j::record<PrInfo>("PrInfo", j::field("number", &PrInfo::number), j::field("url", &PrInfo::url),
                             j::field("status", &PrInfo::status), j::field("merged_at", &PrInfo::merged_at),
                             j::field("merge_commit_sha", &PrInfo::merge_commit_sha));
}

/// The keys after the tag "direct"; the order differs from PrMerge's on purpose.
constexpr auto json_record(DirectMerge*) {
    namespace j = utils::json;
    using M = DirectMerge;
    // created_at stands last here but third in PrMerge, so the two lists cannot be merged into a
    // shared one without changing an order.
    return j::record<M>("DirectMerge", j::field("id", &M::id), j::field("chat_id", &M::chat_id),
                        j::field("merge_commit", &M::merge_commit),
                        j::field("target_branch_name", &M::target_branch_name),
                        j::field("created_at", &M::created_at));
}

/// The keys after the tag "pr".
constexpr auto json_record(PrMerge*) {
    namespace j = utils::json;
    using M = PrMerge;
    // The pull request's details stay one nested object, while the other keys lie flat beside the
    // tag.
    return j::record<M>("PrMerge", j::field("id", &M::id), j::field("chat_id", &M::chat_id),
                        j::field("created_at", &M::created_at),
                        j::field("target_branch_name", &M::target_branch_name), j::field("pr_info", &M::pr_info));
}

/// {"type": "direct" | "pr", then the variant's keys}.
struct MergeCodec {
    // There is no decode, so a Merge can be written through this codec but not read back.
    static utils::json::Json encode(const Merge& merge);
};
// Ties Merge to its codec by overload. The pointer is unnamed and never read, so a null one will
// do. Inline because the definition sits in a header that several sources may include.
inline MergeCodec json_codec(Merge*) {
    return {};
}

}  // namespace orvanta::db::models

// The git service's own records, declared for the record kit beside their types.
namespace orvanta::services {

constexpr auto json_enum(DiffChangeKind*) {
    using K = DiffChangeKind;
    // "permissionChange" is camelCase like the keys of Diff, whereas ConflictOp writes
    // "cherry_pick"; each enum spells out its own texts and no common rule applies.
    return utils::json::enumeration<K>("DiffChangeKind", {{K::Added, "added"},
                                                          {K::Deleted, "deleted"},
                                                          {K::Modified, "modified"},
                                                          {K::Renamed, "renamed"},
                                                          {K::Copied, "copied"},
                                                          {K::PermissionChange, "permissionChange"}});
}

/// The one camelCase record of the git answers.
constexpr auto json_record(Diff*) {
    namespace j = utils::json;
    // Key and member are spelled apart, as in "oldPath" for old_path. Renaming a member therefore
    // leaves the answer as it is, while editing the text changes what clients see.
    return j::record<Diff>("Diff", j::field("change", &Diff::change), j::field("oldPath", &Diff::old_path),
                           j::field("newPath", &Diff::new_path), j::field("oldContent", &Diff::old_content),
                           j::field("newContent", &Diff::new_content),
                           j::field("contentOmitted", &Diff::content_omitted),
                           j::field("additions", &Diff::additions), j::field("deletions", &Diff::deletions));
}

constexpr auto json_enum(ConflictOp*) {
    using O = ConflictOp;
    // Used both in BranchStatus and in the error data of a refused rebase, so a changed text shows
    // in both answers.
    return utils::json::enumeration<O>("ConflictOp", {{O::Rebase, "rebase"},
                                                      {O::Merge, "merge"},
                                                      {O::CherryPick, "cherry_pick"},
                                                      {O::Revert, "revert"}});
}

constexpr auto json_record(GitBranch*) {
    namespace j = utils::json;
    // last_commit_date names its codec because the member is a whole-second system time, which
    // goes out as an RFC 3339 text.
    return j::record<GitBranch>(
        "GitBranch", j::field("name", &GitBranch::name), j::field("is_current", &GitBranch::is_current),
        j::field("is_remote", &GitBranch::is_remote),
        j::field("last_commit_date", &GitBranch::last_commit_date).with<server::records::SysSecondsCodec>());
}

/// A commit of a branch listing (the API's `BranchCommit`).
constexpr auto json_record(CommitInfo*) {
    namespace j = utils::json;
    // The record name "BranchCommit" keeps this one apart from the CommitInfo of the records
    // namespace, which has only sha and subject.
    return j::record<CommitInfo>("BranchCommit", j::field("sha", &CommitInfo::sha),
                                 j::field("subject", &CommitInfo::subject), j::field("message", &CommitInfo::message),
                                 j::field("author", &CommitInfo::author),
                                 j::field("author_email", &CommitInfo::author_email),
                                 j::field("date", &CommitInfo::date));
}

}  // namespace orvanta::services

namespace orvanta::server::records {

using db::models::DirectMerge;
using db::models::Merge;
using db::models::MergeRow;
using db::models::MergeStatus;
using db::models::PrInfo;
using db::models::PrMerge;
using services::ConflictOp;
using services::Diff;
using services::DiffChangeKind;
using services::GitBranch;
/// One commit of GET /api/projects/{id}/commits.
using BranchCommit = services::CommitInfo;

/// GET /api/chats/{id}/branch-status. Every key is always written.
struct BranchStatus {
    // The counts are optional so that a missing count stays apart from zero: none says there is no
    // number, 0 is a real result.
    std::optional<std::uint64_t> commits_behind;
    std::optional<std::uint64_t> commits_ahead;
    // Three states: none means no answer is held, so it must not be taken for false.
    std::optional<bool> has_uncommitted_changes;
    std::optional<std::string> head_oid;
    std::optional<std::uint64_t> uncommitted_count;
    std::optional<std::uint64_t> untracked_count;
    std::string base_branch_name;
    // Separate from the pair above; one pair can hold numbers while the other is none.
    std::optional<std::uint64_t> remote_commits_behind;
    std::optional<std::uint64_t> remote_commits_ahead;
    // May mix both kinds, as each element is written with its own tag: a direct merge followed by
    // a pull request gives "direct", then "pr".
    std::vector<Merge> merges;
    // Nothing here ties this flag to conflict_op or conflicted_files; the code that fills the
    // struct has to keep the three consistent.
    bool is_rebase_in_progress = false;
    std::optional<ConflictOp> conflict_op;
    std::vector<std::string> conflicted_files;
    bool has_origin_repo = false;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using B = BranchStatus;
        // A member reaches the answer only through this list, so a new one must be added here as
        // well as above.
        return j::record<B>(
            "BranchStatus", j::field("commits_behind", &B::commits_behind),
            j::field("commits_ahead", &B::commits_ahead),
            j::field("has_uncommitted_changes", &B::has_uncommitted_changes), j::field("head_oid", &B::head_oid),
            j::field("uncommitted_count", &B::uncommitted_count), j::field("untracked_count", &B::untracked_count),
            j::field("base_branch_name", &B::base_branch_name),
            j::field("remote_commits_behind", &B::remote_commits_behind),
            j::field("remote_commits_ahead", &B::remote_commits_ahead), j::field("merges", &B::merges),
            j::field("is_rebase_in_progress", &B::is_rebase_in_progress), j::field("conflict_op", &B::conflict_op),
            j::field("conflicted_files", &B::conflicted_files), j::field("has_origin_repo", &B::has_origin_repo));
    }
};

/// The error data of a refused rebase.
struct GitOperationError {
    struct MergeConflicts {
        std::string message;
        ConflictOp op = ConflictOp::Rebase;
    };
    // Has no members because the case itself is the whole message.
    struct RebaseInProgress {};

    // Holds one case at a time. MergeConflicts is the first alternative, so a default-made value
    // is a conflict with an empty message and op Rebase; the two factories below name the case
    // instead.
    std::variant<MergeConflicts, RebaseInProgress> value;

    // Takes the message by value and moves it into the variant, so a caller that passes a
    // temporary pays for no copy of the text.
    static GitOperationError merge_conflicts(std::string message, ConflictOp op) {
        return {MergeConflicts{std::move(message), op}};
    }
    static GitOperationError rebase_in_progress() { return {RebaseInProgress{}}; }
};

/// {"type": "merge_conflicts", "message", "op"} or {"type": "rebase_in_progress"}.
struct GitOperationErrorCodec {
    static Json encode(const GitOperationError& error);
};
// The struct has no json_record(), so this overload is what links it to its JSON form.
inline GitOperationErrorCodec json_codec(GitOperationError*) {
    return {};
}

/// GET /api/chats/{id}/commit-info.
struct CommitInfo {
    // This type is not services::CommitInfo, which this namespace knows as BranchCommit; a using
    // declaration for that name would clash with this struct.
    std::string sha;
    std::string subject;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CommitInfo>("CommitInfo", j::field("sha", &CommitInfo::sha),
                                     j::field("subject", &CommitInfo::subject));
    }
};

/// GET /api/chats/{id}/commit-diff.
struct CommitDiff {
    std::string sha;
    std::string subject;
    std::string author;
    // Plain text that goes out as it was filled in; no codec is named to check or format it,
    // unlike GitBranch's date.
    std::string date;
    // Each element keeps Diff's camelCase keys inside this snake_case record, so the answer mixes
    // both spellings.
    std::vector<Diff> diff_patches;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CommitDiff>("CommitDiff", j::field("sha", &CommitDiff::sha),
                                     j::field("subject", &CommitDiff::subject), j::field("author", &CommitDiff::author),
                                     j::field("date", &CommitDiff::date),
                                     j::field("diff_patches", &CommitDiff::diff_patches));
    }
};

/// GET /api/chats/{id}/commit-compare.
struct CommitComparison {
    std::string head_oid;
    std::string target_oid;
    std::uint64_t ahead_from_head = 0;
    std::uint64_t behind_from_head = 0;
    // A value of its own: it is neither derived from the two counts nor checked against them here,
    // so whoever fills the struct must keep them in step.
    bool is_linear = false;

    static constexpr auto json_record() {
        namespace j = utils::json;
        using C = CommitComparison;
        return j::record<C>("CommitComparison", j::field("head_oid", &C::head_oid),
                            j::field("target_oid", &C::target_oid), j::field("ahead_from_head", &C::ahead_from_head),
                            j::field("behind_from_head", &C::behind_from_head), j::field("is_linear", &C::is_linear));
    }
};

/// GET /api/chats/{id}/file-diff.
struct FileDiffResponse {
    // None stands for no diff to show; the answer is still an object around it.
    std::optional<Diff> diff;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<FileDiffResponse>("FileDiffResponse", j::field("diff", &FileDiffResponse::diff));
    }
};

/// POST /api/chats/{id}/commit.
struct CommitResult {
    // Starts false, so a result that was never filled in does not claim success.
    bool success = false;
    std::string sha;
    std::string message;
    std::vector<std::string> files_committed;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<CommitResult>("CommitResult", j::field("success", &CommitResult::success),
                                       j::field("sha", &CommitResult::sha),
                                       j::field("message", &CommitResult::message),
                                       j::field("files_committed", &CommitResult::files_committed));
    }
};

/// POST /api/chats/{id}/rollback-commit.
struct RollbackResult {
    bool success = false;
    // A plain string, so when unset it is an empty text and not null.
    std::string new_head;
    std::string message;

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<RollbackResult>("RollbackResult", j::field("success", &RollbackResult::success),
                                         j::field("new_head", &RollbackResult::new_head),
                                         j::field("message", &RollbackResult::message));
    }
};

/// POST /api/chats/{id}/discard.
struct DiscardResult {
    bool success = false;
    std::string message;
    std::string reset_to_sha;

    static constexpr auto json_record() {
        namespace j = utils::json;
        // The message comes before the commit id here, while RollbackResult has them the other way
        // round; each list follows its members' order.
        return j::record<DiscardResult>("DiscardResult", j::field("success", &DiscardResult::success),
                                        j::field("message", &DiscardResult::message),
                                        j::field("reset_to_sha", &DiscardResult::reset_to_sha));
    }
};

}  // namespace orvanta::server::records
