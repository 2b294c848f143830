#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace orvanta::db::models {

using utils::DateTime;
using utils::Uuid;

/// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string calculate_content_hash(std::string_view content);

/// A built-in workflow as it is written.
struct DefaultWorkflowRow {
    std::string id;
    std::string name;
    std::string content;
};

/// A markdown workflow: built in ("default-..." ids) or read from a folder.
struct Workflow {
    std::string id;
    std::string name;
    std::string content;
    std::string content_hash;
    bool is_custom = false;
    std::optional<std::string> source_path;
    std::optional<Uuid> project_id;  ///< none for built-in and global custom workflows
    DateTime created_at;
    DateTime updated_at;

    static Workflow from_row(const sqlite::Row& row);

    /// Inserts or replaces a built-in workflow (keeping `created_at`).
    static boost::asio::awaitable<void> upsert_default(DbPool& pool, std::string id, std::string name,
                                                       std::string content);
    /// Inserts or replaces each built-in workflow, in order and in one transaction;
    /// for each, whether its row was there before. Rows written together are one
    /// write at start-up, where each would otherwise wait for a commit of its own.
    static boost::asio::awaitable<std::vector<bool>> upsert_defaults(DbPool& pool, std::vector<DefaultWorkflowRow> rows);
    /// Inserts or replaces a custom workflow read from `source_path`.
    static boost::asio::awaitable<void> upsert_custom(DbPool& pool, std::string id, std::string name,
                                                      std::string content, std::string source_path,
                                                      std::optional<Uuid> project_id);
    static boost::asio::awaitable<std::optional<Workflow>> find_by_id(DbPool& pool, std::string id);
    /// The global workflows and the project's own: built-in first, then custom, by name.
    static boost::asio::awaitable<std::vector<Workflow>> find_all_for_project(DbPool& pool, Uuid project_id);
    static boost::asio::awaitable<std::vector<Workflow>> find_global(DbPool& pool);
    static boost::asio::awaitable<void> delete_(DbPool& pool, std::string id);
    /// (id, source path) of the global custom workflows.
    static boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> find_global_custom_sources(
        DbPool& pool);
    static boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> find_project_custom_sources(
        DbPool& pool, Uuid project_id);
};

}  // namespace orvanta::db::models
