/*
 * Records how a chat's work was merged, either directly as a commit or through a pull request,
 * with both kinds sharing the merges table. Reading goes in two steps: MergeRow takes the columns
 * as they are, most of them optional, and then DirectMerge::from or PrMerge::from demands the
 * fields its kind needs. Merge holds one of the two in a variant. A pull request starts as open in
 * create_pr and changes through update_status.
 */
#include "db/models/merge.hpp"

namespace orvanta::db::models {

namespace {
// MergeRow::from_row reads positions 0 to 10 in this order, for SELECT and RETURNING alike.
constexpr std::string_view kColumns =
    "id, chat_id, merge_type, merge_commit, pr_number, pr_url, pr_status, pr_merged_at, pr_merge_commit_sha, "
    "created_at, target_branch_name";
}

MergeRow MergeRow::from_row(const sqlite::Row& row) {
    MergeRow r;
    r.id = row.get<Uuid>(0);
    r.chat_id = row.get<Uuid>(1);
    r.merge_type = row.get<MergeType>(2);
    // Columns 3 to 8 belong to one kind or the other and are NULL for the rest: create_direct
    // fills only merge_commit, create_pr only the number, URL and status.
    r.merge_commit = row.get<std::optional<std::string>>(3);
    r.pr_number = row.get<std::optional<std::int64_t>>(4);
    r.pr_url = row.get<std::optional<std::string>>(5);
    r.pr_status = row.get<std::optional<MergeStatus>>(6);
    r.pr_merged_at = row.get<std::optional<DateTime>>(7);
    r.pr_merge_commit_sha = row.get<std::optional<std::string>>(8);
    r.created_at = row.get<DateTime>(9);
    r.target_branch_name = row.get<std::string>(10);
    return r;
}

DirectMerge DirectMerge::from(const MergeRow& row) {
    // Throwing here keeps merge_commit a plain string in DirectMerge, so its users need no check
    // for a missing commit.
    if (!row.merge_commit) throw DecodeError("direct merge must have merge_commit");
    return DirectMerge{row.id, row.chat_id, *row.merge_commit, row.target_branch_name, row.created_at};
}

PrMerge PrMerge::from(const MergeRow& row) {
    if (!row.pr_number) throw DecodeError("pr merge must have pr_number");
    if (!row.pr_url) throw DecodeError("pr merge must have pr_url");
    if (!row.pr_status) throw DecodeError("pr merge must have status");
    // The merge time and commit sha are passed on as optionals, since an open pull request has
    // neither yet.
    return PrMerge{row.id, row.chat_id, row.created_at, row.target_branch_name,
                   PrInfo{*row.pr_number, *row.pr_url, *row.pr_status, row.pr_merged_at, row.pr_merge_commit_sha}};
}

Merge Merge::from(const MergeRow& row) {
    // merge_type alone decides the kind; a value other than Pr is treated as direct and so must
    // carry a merge_commit.
    if (row.merge_type == MergeType::Pr) return Merge{PrMerge::from(row)};
    return Merge{DirectMerge::from(row)};
}

boost::asio::awaitable<DirectMerge> Merge::create_direct(DbPool& pool, Uuid chat_id, std::string merge_commit,
                                                         std::string target_branch_name) {
    const Uuid id = Uuid::new_v4();
    const DateTime now = DateTime::now();
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // The new row goes through the same check as a row read later, so the returned object
        // shows what the table holds.
        return DirectMerge::from(c.query_one<MergeRow>(
            "INSERT INTO merges (id, chat_id, merge_type, merge_commit, created_at, target_branch_name) "
            "VALUES (?1, ?2, 'direct', ?3, ?4, ?5) RETURNING " +
                std::string(kColumns),
            id, chat_id, merge_commit, now, target_branch_name));
    });
}

boost::asio::awaitable<PrMerge> Merge::create_pr(DbPool& pool, Uuid chat_id, std::string target_branch_name,
                                                 std::int64_t pr_number, std::string pr_url) {
    const Uuid id = Uuid::new_v4();
    const DateTime now = DateTime::now();
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // The status starts as the literal 'open', which is the value get_open_prs filters on, so
        // a new pull request shows up there at once.
        return PrMerge::from(c.query_one<MergeRow>(
            "INSERT INTO merges (id, chat_id, merge_type, pr_number, pr_url, pr_status, created_at, "
            "target_branch_name) VALUES (?1, ?2, 'pr', ?3, ?4, 'open', ?5, ?6) RETURNING " +
                std::string(kColumns),
            id, chat_id, pr_number, pr_url, now, target_branch_name));
    });
}

boost::asio::awaitable<std::vector<PrMerge>> Merge::get_open_prs(DbPool& pool) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        std::vector<PrMerge> out;
        // Covers all chats. The conversion throws on a row without a number or URL, and that ends
        // the whole call instead of skipping the row.
        for (const auto& row : c.query_all<MergeRow>(
                 "SELECT " + std::string(kColumns) +
                 " FROM merges WHERE merge_type = 'pr' AND pr_status = 'open' ORDER BY created_at DESC")) {
            out.push_back(PrMerge::from(row));
        }
        return out;
    });
}

boost::asio::awaitable<std::vector<Merge>> Merge::find_by_chat_id(DbPool& pool, Uuid chat_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        std::vector<Merge> out;
        // rowid breaks ties between merges with the same created_at, putting the later insert
        // first, so the first element is the newest merge.
        for (const auto& row : c.query_all<MergeRow>(
                 "SELECT " + std::string(kColumns) + " FROM merges WHERE chat_id = ?1 ORDER BY created_at DESC, rowid DESC",
                 chat_id)) {
            out.push_back(Merge::from(row));
        }
        return out;
    });
}

boost::asio::awaitable<void> Merge::update_status(DbPool& pool, Uuid merge_id, MergeStatus status,
                                                  std::optional<std::string> merge_commit_sha) {
    // Stays none unless the new status is Merged, and none is written as NULL. Going from Merged
    // to another status therefore erases the earlier merge time, and calling again with Merged
    // replaces it with the current time.
    std::optional<DateTime> merged_at;
    if (status == MergeStatus::Merged) merged_at = DateTime::now();
    co_await pool.run([&](sqlite::Connection& c) {
        // The sha is overwritten as well: passing none clears one stored before, so a caller that
        // wants to keep it must pass it again.
        c.execute("UPDATE merges SET pr_status = ?1, pr_merge_commit_sha = ?2, pr_merged_at = ?3 WHERE id = ?4",
                  status, merge_commit_sha, merged_at, merge_id);
    });
}

// A direct merge always yields a commit, while a pull request yields none until update_status has
// stored a sha. The std::get relies on the variant holding a PrMerge whenever it is not a
// DirectMerge.
std::optional<std::string> Merge::merge_commit(const Merge& merge) {
    if (const auto* direct = std::get_if<DirectMerge>(&merge.value)) return direct->merge_commit;
    return std::get<PrMerge>(merge.value).pr_info.merge_commit_sha;
}

}  // namespace orvanta::db::models
