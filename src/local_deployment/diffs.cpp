/*
 * Answers requests for a chat's differences: against its base branch, against a merge commit or
 * against the worktree's HEAD. Each request picks a git target, runs git on a blocking thread
 * through run_git() and, for the two list requests, hands the result to diffs_to_sse_stream().
 * That turns each file into one JSON patch event, drops contents beyond a shared budget and closes
 * with a finished event. The single-file request returns its difference directly, without that
 * budget.
 */
#include <fmt/format.h>

#include "db/error.hpp"
#include "db/models/merge.hpp"
#include "deployment/container_error.hpp"
#include "executors/logs/patch.hpp"
#include "local_deployment/chat_worktrees.hpp"
#include "utils/blocking.hpp"
#include "utils/diff.hpp"
#include "utils/log_msg.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using db::models::Chat;
using deployment::ContainerError;
using deployment::SseStream;

namespace {

// Bytes of old and new content together, shared by all files of one stream, not granted to each.
constexpr std::size_t kContentBudget = 51'200;

utils::diff::Diff to_record(const services::Diff& d) {
    utils::diff::Diff out;
    // The cast goes by number, so both enums must give each kind of change the same value; a kind
    // added to one has to be added to the other at the same place.
    out.change = static_cast<utils::diff::DiffChangeKind>(static_cast<int>(d.change));
    out.old_path = d.old_path;
    out.new_path = d.new_path;
    out.old_content = d.old_content;
    out.new_content = d.new_content;
    out.content_omitted = d.content_omitted;
    if (d.additions) out.additions = static_cast<std::size_t>(*d.additions);
    if (d.deletions) out.deletions = static_cast<std::size_t>(*d.deletions);
    return out;
}

// Accepts the lengths of git's SHA-1 and SHA-256 object ids, in either letter case. `reason` may
// be null and is written only on failure: "HEAD" gives "invalid length 4".
bool is_hex_oid(std::string_view text, std::string* reason) {
    if (text.size() != 40 && text.size() != 64) {
        if (reason) *reason = fmt::format("invalid length {}", text.size());
        return false;
    }
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            if (reason) *reason = "invalid hex character";
            return false;
        }
    }
    return true;
}

// The co_await has to stand inside the try, since that is where an exception from the blocking
// thread comes out. Only GitServiceError is translated; others pass unchanged. Callers may capture
// their locals by reference, as their frames wait until `f` is done.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_git(F f) {
    try {
        co_return co_await utils::spawn_blocking(std::move(f));
    } catch (const services::GitServiceError& e) {
        throw ContainerError::git(e);
    }
}

}  // namespace

SseStream ChatWorktrees::diffs_to_sse_stream(std::vector<services::Diff> diffs) {
    std::vector<utils::log_msg::SseEvent> events;
    events.reserve(diffs.size() + 1);
    std::size_t total = 0;
    for (auto& d : diffs) {
        const std::size_t size = (d.old_content ? d.old_content->size() : 0) + (d.new_content ? d.new_content->size() : 0);
        if (size > 0) {
            // A file that does not fit leaves `total` alone, so a smaller one after it may still
            // fit. With sizes 30,000, 25,000 and 20,000 the second would reach 55,000 and loses
            // its contents, while the third makes 50,000 and keeps them.
            if (total + size <= kContentBudget) {
                total += size;
            } else {
                // The last chance to count, as the contents are dropped just below. A count that
                // git already supplied is kept. Lines are judged by their first character, so
                // "-a", "+b" and "+c" give two additions and one deletion, and context lines count
                // for neither.
                if (!d.additions && !d.deletions) {
                    const auto hunk = utils::diff::create_unified_diff_hunk(d.old_content.value_or(""),
                                                                            d.new_content.value_or(""));
                    std::uint64_t add = 0;
                    std::uint64_t del = 0;
                    std::size_t start = 0;
                    while (start < hunk.size()) {
                        auto end = hunk.find('\n', start);
                        if (end == std::string::npos) end = hunk.size();
                        if (end > start) {
                            if (hunk[start] == '+') ++add;
                            else if (hunk[start] == '-') ++del;
                        }
                        start = end + 1;
                    }
                    d.additions = add;
                    d.deletions = del;
                }
                d.old_content.reset();
                d.new_content.reset();
                d.content_omitted = true;
            }
        }
        // A deleted file may have only its old path, so that one is the fallback.
        const std::string path = d.new_path ? *d.new_path : d.old_path ? *d.old_path : std::string();
        // In a JSON Pointer a slash separates levels, so "src/a.cpp" has to become "src~1a.cpp" to
        // stay a single key.
        auto patch = executors::logs::ConversationPatch::add_diff(executors::logs::escape_json_pointer_segment(path),
                                                                  to_record(d));
        events.push_back(utils::log_msg::LogMsg(utils::log_msg::JsonPatch{std::move(patch)}).to_sse_event());
    }
    // Sent for an empty list too, so the reader can tell "no differences" from a stream still
    // under way.
    events.push_back(utils::log_msg::LogMsg(utils::log_msg::Finished{}).to_sse_event());
    return SseStream::from_values(std::move(events));
}

// Once the newest merge has brought everything in, comparing the branch with its base may show
// nothing, so that merge's own commit is shown instead. In other cases the branch is compared with
// its base.
asio::awaitable<SseStream> ChatWorktrees::get_diff(Chat chat) {
    std::optional<db::models::Project> project;
    std::vector<db::models::Merge> merges;
    try {
        auto task = co_await Chat::parent_task(pool(), chat);
        if (!task) throw ContainerError::other("Parent task not found");
        project = co_await db::models::Task::parent_project(pool(), *task);
        if (!project) throw ContainerError::other("Parent project not found");
        merges = co_await db::models::Merge::find_by_chat_id(pool(), chat.id);
    } catch (const db::DatabaseError& e) {
        throw ContainerError::database(e);
    }
    if (!chat.branch) throw ContainerError::other(fmt::format("Chat {} does not have a branch", chat.id));
    const fs::path repo = project->git_repo_path;
    const std::string branch = *chat.branch;
    const std::string base = chat.base_branch;
    const auto& git_service = git_;

    bool ahead = false;
    try {
        // Only the first count is used, the commits the branch has beyond its base; the second is
        // ignored.
        auto [a, b] = co_await utils::spawn_blocking([&] { return git_service.get_branch_status(repo, branch, base); });
        ahead = a != 0;
    } catch (const std::exception&) {
        ahead = false;  // an unreadable status counts as not ahead
    }

    // The merges come newest first; the newest one decides (an older merge's commit
    // no longer holds what the branch last brought in).
    std::optional<std::string> merge_commit;
    if (!merges.empty()) {
        const auto& m = merges.front().value;
        if (const auto* direct = std::get_if<db::models::DirectMerge>(&m)) merge_commit = direct->merge_commit;
        else if (const auto* pr = std::get_if<db::models::PrMerge>(&m)) merge_commit = pr->pr_info.merge_commit_sha;
    }
    if (merge_commit) {
        const bool clean = co_await is_container_clean(chat);
        // Both conditions are needed: one new commit after the merge (a = 1) or an uncommitted
        // edit means work the merge commit does not hold, and the branch comparison below is used.
        if (clean && !ahead) {
            auto diffs = co_await run_git([&] {
                return git_service.get_diffs(services::CommitDiffTarget{repo, *merge_commit}, std::nullopt);
            });
            co_return diffs_to_sse_stream(std::move(diffs));
        }
    }
    auto diffs = co_await run_git([&] {
        return git_service.get_diffs(services::BranchDiffTarget{repo, branch, base}, std::nullopt);
    });
    co_return diffs_to_sse_stream(std::move(diffs));
}

asio::awaitable<SseStream> ChatWorktrees::get_uncommitted_diff(Chat chat) {
    const fs::path worktree = co_await ensure_container_exists(chat);
    const auto& git_service = git_;
    auto head = co_await run_git([&] { return git_service.get_head_info(worktree); });
    std::string reason;
    // HEAD is resolved to an id and checked first, so the comparison is tied to one commit even if
    // HEAD moves afterwards.
    if (!is_hex_oid(head.oid, &reason)) throw ContainerError::other("Invalid HEAD OID: " + reason);
    auto diffs = co_await run_git([&] {
        return git_service.get_diffs(services::WorktreeDiffTarget{worktree, head.oid}, std::nullopt);
    });
    co_return diffs_to_sse_stream(std::move(diffs));
}

// The mode only chooses the target; all three then share the one git call at the end. A mode that
// lacks its branch or sha, or is unknown, throws before that call.
asio::awaitable<std::optional<services::Diff>> ChatWorktrees::get_file_diff_full(
    Chat chat, std::string mode, std::optional<std::string> sha, std::string file_path) {
    const fs::path worktree = co_await ensure_container_exists(chat);
    const auto& git_service = git_;
    services::DiffTarget target;
    if (mode == "uncommitted") {
        auto head = co_await run_git([&] { return git_service.get_head_info(worktree); });
        if (!is_hex_oid(head.oid, nullptr)) throw ContainerError::other("Invalid HEAD OID");
        target = services::WorktreeDiffTarget{worktree, head.oid};
    } else if (mode == "branch") {
        if (!chat.branch) throw ContainerError::other("Chat has no branch set");
        // The worktree path serves as the repository here, where get_diff() uses the project's: a
        // linked git worktree shares its branches with the main repository.
        target = services::BranchDiffTarget{worktree, *chat.branch, chat.base_branch};
    } else if (mode == "commit") {
        if (!sha) throw ContainerError::other("sha is required for commit mode");
        target = services::CommitDiffTarget{worktree, *sha};
    } else {
        throw ContainerError::other("Unknown diff mode: " + mode);
    }
    co_return co_await run_git([&] { return git_service.get_file_diff_full(target, file_path); });
}

}  // namespace orvanta::local_deployment
