#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::workflow {

/// Counts of one synchronisation; scopes are added field by field.
struct WorkflowSyncResult {
    std::uint64_t added = 0;
    std::uint64_t updated = 0;
    std::uint64_t removed = 0;

    WorkflowSyncResult& operator+=(const WorkflowSyncResult& o) {
        added += o.added;
        updated += o.updated;
        removed += o.removed;
        return *this;
    }
};

/// Why a synchronisation (or one file of it) failed; what() is the text shown.
class WorkflowSyncError : public std::runtime_error {
public:
    enum class Kind { Database, Io, Parse };
    static WorkflowSyncError database(std::string_view message) {
        return WorkflowSyncError(Kind::Database, "Database error: " + std::string(message));
    }
    static WorkflowSyncError io(std::string_view message) {
        return WorkflowSyncError(Kind::Io, "IO error: " + std::string(message));
    }
    /// `message` is the parse error's own text.
    static WorkflowSyncError parse(std::string_view message) {
        return WorkflowSyncError(Kind::Parse, "Workflow parse error: " + std::string(message));
    }
    Kind kind() const { return kind_; }

private:
    WorkflowSyncError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

/// What one file did to its row.
enum class SyncOutcome { Added, Updated, Unchanged };

/// One scanned folder: the path texts found in it and what was written.
struct FolderScan {
    std::set<std::string> found;
    /// The folder was not read because a link on the way leads out of the repository;
    /// the rows stored from it are kept.
    bool refused = false;
    std::uint64_t added = 0;
    std::uint64_t updated = 0;
};

/// Mirrors the workflow folders of the user and of each project into the
/// workflows table as custom rows, and stores the built-in workflows. Holds no
/// state; never writes or deletes a built-in row from the folders.
class WorkflowSyncService {
public:
    /// The global folders, then every project's. Throws WorkflowSyncError
    /// (Database) only when the projects cannot be listed.
    static boost::asio::awaitable<WorkflowSyncResult> sync_all(db::DbPool& pool);
    /// The global folders, then those of the project (none when no project has
    /// the id). Throws WorkflowSyncError (Database) when the lookup fails.
    static boost::asio::awaitable<WorkflowSyncResult> sync_for_project(db::DbPool& pool, utils::Uuid project_id);
    static boost::asio::awaitable<WorkflowSyncResult> sync_global_only(db::DbPool& pool);
    /// One scope: rows are written for the files found in `folders` and the
    /// scope's rows whose files were not found are deleted.
    /// Each folder is opened once and its files are read through its descriptor,
    /// following only links that stay in the folder. With a `repository`, a folder
    /// named below it is opened from the repository's descriptor, following only links
    /// that stay inside; one reached through a link out is skipped with a warning and
    /// its stored rows are kept. Other folders stand for themselves.
    static boost::asio::awaitable<WorkflowSyncResult> sync_workflows_from_directories(
        db::DbPool& pool, std::vector<std::filesystem::path> folders, std::optional<utils::Uuid> project_id,
        std::optional<std::filesystem::path> repository = std::nullopt);
    /// One folder's "*.md" entries; never fails (failures are logged). With a
    /// `repository`, the folder is opened as above.
    static boost::asio::awaitable<FolderScan> scan_and_sync_workflow_files(
        db::DbPool& pool, std::filesystem::path folder, std::optional<utils::Uuid> project_id,
        std::optional<std::filesystem::path> repository = std::nullopt);
    static boost::asio::awaitable<SyncOutcome> sync_workflow_file(db::DbPool& pool, std::filesystem::path path,
                                                                  std::optional<utils::Uuid> project_id);
    static boost::asio::awaitable<SyncOutcome> sync_single_workflow(db::DbPool& pool, std::string id,
                                                                    std::string name, std::string content,
                                                                    std::string source_path,
                                                                    std::optional<utils::Uuid> project_id);

    /// Writes every built-in workflow into the table (new rows and rewritten
    /// ones). Throws WorkflowSyncError.
    static boost::asio::awaitable<void> initialize_defaults(db::DbPool& pool);

    /// The first four bytes of the SHA-256 of the path text, as 8 hex digits.
    static std::string compute_path_hash(const std::filesystem::path& path);
    /// "~/.palvirex/workflows", "~/.orvanta/workflows"; empty without a home.
    static std::vector<std::filesystem::path> get_global_workflow_dirs();
    /// The repository's two folders, then the workflows folder joined to the
    /// repository (an absolute one stands for itself, "" is the repository) unless it
    /// names one of the two.
    static std::vector<std::filesystem::path> get_project_workflow_dirs(
        const std::filesystem::path& repository, const std::optional<std::string>& workflows_folder);
    /// The embedded text of a built-in workflow by id ("default-fix-bug" or "fix-bug").
    static std::optional<std::string> get_workflow_content_from_assets(std::string_view workflow_id);
};

}  // namespace orvanta::services::workflow
