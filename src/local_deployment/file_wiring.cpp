#include "local_deployment/file_wiring.hpp"

#include "services/files/filesystem.hpp"

namespace orvanta::local_deployment {

namespace asio = boost::asio;

std::string ImageStoreWiring::canonicalise_image_paths(std::string prompt, const std::filesystem::path& worktree) {
    return services::files::ImageStore::canonicalise_image_paths(prompt, worktree);
}

asio::awaitable<void> ImageStoreWiring::copy_task_images_to_worktree(std::filesystem::path worktree, Uuid task_id) {
    co_await store_->copy_images_by_task(task_id, std::move(worktree));
}

asio::awaitable<void> ImageStoreWiring::copy_follow_up_images(std::filesystem::path worktree,
                                                              std::vector<Uuid> image_ids) {
    co_await store_->copy_follow_up_images(std::move(worktree), std::move(image_ids));
}

asio::awaitable<void> ImageStoreWiring::delete_orphaned_images() { co_await store_->delete_orphaned_images(); }

asio::awaitable<void> FileSearchWiring::warm_most_active(db::DatabaseService db) {
    co_await cache_->warm_most_active(db.pool(), kWarmLimit);
}

asio::awaitable<std::vector<deployment::FoundRepository>> RepositoryFinderWiring::list_common_git_repos(
    std::optional<std::size_t> max_depth, std::chrono::milliseconds time_limit,
    std::chrono::milliseconds hard_time_limit) {
    auto entries =
        co_await services::files::FilesystemService::list_common_git_repos(time_limit, hard_time_limit, max_depth);
    std::vector<deployment::FoundRepository> found;
    for (auto& e : entries) found.push_back({std::move(e.name), std::move(e.path)});
    co_return found;
}

}  // namespace orvanta::local_deployment
