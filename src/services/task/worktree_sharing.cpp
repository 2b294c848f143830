#include "services/task/worktree_sharing.hpp"

#include <filesystem>
#include <string>

#include "db/error.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::services::task {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using db::models::Chat;

namespace {
auto log() { return utils::logger("services::task::worktree_sharing"); }
}  // namespace

asio::awaitable<std::optional<Chat>> WorktreeSharing::find_source_chat(db::DbPool& pool, utils::Uuid task_id,
                                                                       std::optional<utils::Uuid> exclude_chat_id) {
    std::optional<std::string> failure;
    std::optional<Chat> found;
    try {
        found = co_await Chat::find_latest_with_worktree(pool, task_id, exclude_chat_id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw WorktreeSharingError::database(*failure);
    co_return found;
}

void WorktreeSharing::validate_source_chat(const Chat& source) {
    if (!source.container_ref) throw WorktreeSharingError::no_container_ref();
    if (!source.branch) throw WorktreeSharingError::no_branch();
    // Metadata that cannot be read, for whatever reason, counts as a missing folder.
    std::error_code ec;
    const auto st = fs::status(*source.container_ref, ec);
    if (ec || st.type() == fs::file_type::not_found) {
        throw WorktreeSharingError::worktree_not_found(*source.container_ref);
    }
}

asio::awaitable<void> WorktreeSharing::apply_worktree_reuse(db::DbPool& pool, Chat& target, const Chat& source) {
    validate_source_chat(source);
    std::optional<std::string> failure;
    try {
        co_await Chat::update_container_ref_and_branch(pool, target.id, *source.container_ref, *source.branch);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw WorktreeSharingError::database(*failure);
    target.container_ref = source.container_ref;
    target.branch = source.branch;
}

asio::awaitable<void> WorktreeSharing::copy_project_files_and_images(db::DbPool& pool, ContainerAccess& container,
                                                                     utils::Uuid task_id, const Chat& source) {
    if (!source.container_ref) co_return;
    const fs::path worktree(*source.container_ref);

    std::optional<db::models::Project> project;
    try {
        if (auto task = co_await db::models::Task::find_by_id(pool, task_id)) {
            project = co_await db::models::Task::parent_project(pool, *task);
        }
    } catch (const std::exception&) {
        project.reset();
    }
    if (project && project->copy_files && !utils::text::trim(*project->copy_files).empty()) {
        std::optional<std::string> failure;
        try {
            co_await container.copy_project_files(project->git_repo_path, worktree, *project->copy_files);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->warn("Failed to copy project files during worktree reuse: {}", *failure);
    }

    std::optional<std::string> image_failure;
    try {
        co_await container.copy_task_images_to_worktree(worktree, task_id);
    } catch (const std::exception& e) {
        image_failure = e.what();
    }
    if (image_failure) log()->warn("Failed to copy task images during worktree reuse: {}", *image_failure);
}

}  // namespace orvanta::services::task
