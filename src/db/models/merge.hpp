#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace orvanta::db::models {

using utils::DateTime;
using utils::Uuid;

enum class MergeType { Direct, Pr };
/// Only the first three can be stored; writing `Unknown` fails on the CHECK.
enum class MergeStatus { Open, Merged, Closed, Unknown };

}  // namespace orvanta::db::models

template <>
struct orvanta::db::sqlite::EnumTexts<orvanta::db::models::MergeType> {
    static constexpr std::string_view name = "MergeType";
    static constexpr std::array<std::string_view, 2> texts = {"direct", "pr"};
};

template <>
struct orvanta::db::sqlite::EnumTexts<orvanta::db::models::MergeStatus> {
    static constexpr std::string_view name = "MergeStatus";
    static constexpr std::array<std::string_view, 4> texts = {"open", "merged", "closed", "unknown"};
};

namespace orvanta::db::models {

/// A `merges` row as selected.
struct MergeRow {
    Uuid id;
    Uuid chat_id;
    MergeType merge_type = MergeType::Direct;
    std::optional<std::string> merge_commit;
    std::optional<std::int64_t> pr_number;
    std::optional<std::string> pr_url;
    std::optional<MergeStatus> pr_status;
    std::optional<DateTime> pr_merged_at;
    std::optional<std::string> pr_merge_commit_sha;
    DateTime created_at;
    std::string target_branch_name;

    static MergeRow from_row(const sqlite::Row& row);
};

struct DirectMerge {
    Uuid id;
    Uuid chat_id;
    std::string merge_commit;
    std::string target_branch_name;
    DateTime created_at;

    /// DecodeError "direct merge must have merge_commit" for a row without one.
    static DirectMerge from(const MergeRow& row);
};

struct PrInfo {
    std::int64_t number = 0;
    std::string url;
    MergeStatus status = MergeStatus::Open;
    std::optional<DateTime> merged_at;
    std::optional<std::string> merge_commit_sha;
};

struct PrMerge {
    Uuid id;
    Uuid chat_id;
    DateTime created_at;
    std::string target_branch_name;
    PrInfo pr_info;

    /// DecodeError naming the missing pull-request column.
    static PrMerge from(const MergeRow& row);
};

/// How a chat's work left its branch: a direct merge or a pull request.
struct Merge {
    std::variant<DirectMerge, PrMerge> value;

    static Merge from(const MergeRow& row);

    static boost::asio::awaitable<DirectMerge> create_direct(DbPool& pool, Uuid chat_id, std::string merge_commit,
                                                             std::string target_branch_name);
    static boost::asio::awaitable<PrMerge> create_pr(DbPool& pool, Uuid chat_id, std::string target_branch_name,
                                                     std::int64_t pr_number, std::string pr_url);
    /// Open pull requests, newest first.
    static boost::asio::awaitable<std::vector<PrMerge>> get_open_prs(DbPool& pool);
    /// The chat's merges, newest first.
    static boost::asio::awaitable<std::vector<Merge>> find_by_chat_id(DbPool& pool, Uuid chat_id);
    /// Records a pull request's new state; `pr_merged_at` is now for `Merged`, else NULL.
    static boost::asio::awaitable<void> update_status(DbPool& pool, Uuid merge_id, MergeStatus status,
                                                      std::optional<std::string> merge_commit_sha);
    /// A direct merge's commit, or the pull request's merge commit when it has one.
    static std::optional<std::string> merge_commit(const Merge& merge);
};

}  // namespace orvanta::db::models
