#include <fmt/format.h>

#include "db/error.hpp"
#include "deployment/container_error.hpp"
#include "local_deployment/chat_worktrees.hpp"
#include "services/worktree_file_manager.hpp"
#include "services/worktree_manager.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using db::models::Chat;
using deployment::ContainerError;

namespace {

auto log() { return utils::logger("local_deployment::worktrees"); }

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string quoted(const fs::path& p) { return utils::text::debug_quoted(p.string()); }

struct ChatParents {
    db::models::Task task;
    db::models::Project project;
};

asio::awaitable<ChatParents> load_parents(db::DbPool& pool, const Chat& chat) {
    try {
        auto task = co_await Chat::parent_task(pool, chat);
        if (!task) throw db::RowNotFound();
        auto project = co_await db::models::Task::parent_project(pool, *task);
        if (!project) throw db::RowNotFound();
        co_return ChatParents{std::move(*task), std::move(*project)};
    } catch (const db::DatabaseError& e) {
        throw ContainerError::database(e);
    }
}

// Copies one listed file; throws ContainerError (Other) with the listing's texts.
void copy_one(const fs::path& source_dir, const fs::path& target_dir, const std::string& entry) {
    const fs::path rel(entry);
    bool escapes = rel.is_absolute();
    for (const auto& part : rel) escapes = escapes || part == "..";
    if (escapes) {
        log()->warn("Skipping copy_files entry \"{}\": only paths inside the project can be copied", entry);
        return;
    }
    // Each side is opened beneath its own folder and the copy is written through the
    // descriptor of the folder checked: a link in the worktree (committed, or swapped
    // in meanwhile) cannot make it write elsewhere.
    std::optional<std::string> failure;
    try {
        if (!services::WorktreeFileManager::copy_file_blocking(source_dir, target_dir, entry)) {
            throw ContainerError::other(
                fmt::format("File {} does not exist in the project directory", quoted(source_dir / entry)));
        }
    } catch (const services::WorktreePathRefused& e) {
        log()->warn("Skipping copy_files entry \"{}\": {}", entry, e.what());
        return;
    } catch (const services::WorktreeFileError& e) {
        failure = e.what();
    }
    if (failure) {
        throw ContainerError::other(fmt::format("Failed to copy file {} to {}: {}", quoted(source_dir / entry),
                                                quoted(target_dir / entry), *failure));
    }
    log()->info("Copied file \"{}\" to worktree", entry);
}

}  // namespace

ChatWorktrees::ChatWorktrees(asio::any_io_executor executor, const db::DatabaseService& db,
                             const services::config::SharedConfig& config, const deployment::DeploymentHooks& hooks,
                             ContainerHold hold)
    : executor_(std::move(executor)), db_(db), config_(config), hooks_(hooks), hold_(std::move(hold)) {}

std::filesystem::path ChatWorktrees::chat_to_current_dir(const Chat& chat) const {
    return chat.container_ref ? std::filesystem::path(*chat.container_ref) : std::filesystem::path();
}

asio::awaitable<std::string> ChatWorktrees::create(Chat chat) {
    auto parents = co_await load_parents(pool(), chat);
    co_return co_await create_for(chat, parents.task, parents.project);
}

asio::awaitable<std::string> ChatWorktrees::create_for(const Chat& chat, const db::models::Task& task,
                                                       const db::models::Project& project) {
    const fs::path repo = project.git_repo_path;
    if (chat.container_ref) {
        if (path_exists(*chat.container_ref)) {
            // A folder that another repository took over is not this chat's worktree.
            const fs::path existing(*chat.container_ref);
            auto check = [&repo, &existing] {
                try {
                    return services::WorktreeManager::is_worktree_in_place(repo, existing);
                } catch (const std::exception&) {
                    return false;
                }
            };
            if (co_await utils::spawn_blocking(std::move(check))) {
                log()->info("Chat {} is reusing existing worktree at {}", chat.id, *chat.container_ref);
                co_return *chat.container_ref;
            }
            log()->warn("Chat {} had container_ref set to {} but it is not a worktree of its project, creating new "
                        "worktree",
                        chat.id, *chat.container_ref);
        } else {
            log()->warn("Chat {} had container_ref set to {} but worktree doesn't exist, creating new worktree",
                        chat.id, *chat.container_ref);
        }
    }
    std::string wanted;
    if (chat.branch) {
        wanted = *chat.branch;
    } else {
        wanted = utils::text::git_branch_id(task.title) + "-" + utils::text::short_uuid(task.id);
    }
    // A chat keeps the branch it has; a new one gets a name that no branch has yet, so
    // a branch left by an earlier failed attempt never fails every retry. The folder is
    // one that nothing but this repository's worktree occupies.
    const bool branch_must_be_new = !chat.branch;
    services::WorktreeSlot slot;
    std::optional<ContainerError> error;
    try {
        auto choose = [&repo, &wanted, &branch_must_be_new] {
            return services::WorktreeManager::free_worktree_slot(repo, wanted, branch_must_be_new);
        };
        slot = co_await utils::spawn_blocking(std::move(choose));
        co_await services::WorktreeManager::create_worktree(repo, slot.branch, slot.path, chat.base_branch,
                                                           !slot.branch_exists);
    } catch (const services::WorktreeError& e) {
        error = ContainerError::worktree(e);
    } catch (const services::GitServiceError& e) {
        error = ContainerError::git(e);
    } catch (const std::exception& e) {
        error = ContainerError::other(e.what());
    }
    if (error) throw *error;
    const std::string& branch = slot.branch;
    const fs::path& folder = slot.path;

    const auto& copy_files = project.copy_files;
    if (copy_files && !utils::text::trim(*copy_files).empty()) {
        std::optional<std::string> copy_error;
        try {
            co_await copy_project_files(project.git_repo_path, folder, *copy_files);
        } catch (const std::exception& e) {
            copy_error = e.what();
        }
        if (copy_error) log()->warn("Failed to copy project files: {}", *copy_error);
    }
    std::optional<std::string> image_error;
    try {
        co_await hooks_.images->copy_task_images_to_worktree(folder, task.id);
    } catch (const std::exception& e) {
        image_error = e.what();
    }
    if (image_error) log()->warn("Failed to copy task images to worktree: {}", *image_error);

    const std::string container_ref = utils::text::from_utf8_lossy(folder.native());
    try {
        co_await Chat::update_container_ref(pool(), chat.id, container_ref);
        if (!chat.branch) co_await Chat::update_branch(pool(), chat.id, branch);
    } catch (const db::DatabaseError& e) {
        throw ContainerError::database(e);
    }
    co_return container_ref;
}

asio::awaitable<std::string> ChatWorktrees::ensure_container_exists(Chat chat) {
    auto parents = co_await load_parents(pool(), chat);
    co_return co_await ensure_worktree(chat, parents.task, parents.project);
}

asio::awaitable<std::string> ChatWorktrees::ensure_worktree(const Chat& chat, const db::models::Task& task,
                                                            const db::models::Project& project) {
    if (!chat.container_ref || !chat.branch) {
        log()->info("Chat {} has no container_ref or branch, creating worktree", chat.id);
        co_return co_await create_for(chat, task, project);
    }
    std::optional<ContainerError> error;
    try {
        co_await services::WorktreeManager::ensure_worktree_exists(project.git_repo_path, *chat.branch,
                                                                  *chat.container_ref);
    } catch (const services::WorktreeError& e) {
        error = ContainerError::worktree(e);
    } catch (const std::exception& e) {
        error = ContainerError::other(e.what());
    }
    if (error) throw *error;
    co_return *chat.container_ref;
}

asio::awaitable<void> ChatWorktrees::copy_project_files(fs::path source, fs::path target,
                                                                std::string copy_files) {
    co_await utils::spawn_blocking([&] {
        std::string_view rest(copy_files);
        for (;;) {
            const auto comma = rest.find(',');
            const auto entry = utils::text::trim(rest.substr(0, comma));
            if (!entry.empty()) copy_one(source, target, std::string(entry));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    });
}

asio::awaitable<bool> ChatWorktrees::is_container_clean(Chat chat) {
    if (!chat.container_ref || !path_exists(*chat.container_ref)) co_return true;
    const fs::path folder(*chat.container_ref);
    const auto& git_service = git_;
    try {
        co_return co_await utils::spawn_blocking([&] { return git_service.is_worktree_clean(folder); });
    } catch (const services::GitServiceError& e) {
        throw ContainerError::git(e);
    }
}

}  // namespace orvanta::local_deployment
