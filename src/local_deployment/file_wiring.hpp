#pragma once

// The file services plugged into the deployment's hooks: the image store, the
// file-search cache and the repository finder of the automatic project set-up.

#include <memory>

#include "deployment/hooks.hpp"
#include "services/files/file_search.hpp"
#include "services/files/image_store.hpp"

namespace orvanta::local_deployment {

using utils::Uuid;

class ImageStoreWiring final : public deployment::ImageService {
public:
    explicit ImageStoreWiring(std::shared_ptr<services::files::ImageStore> store) : store_(std::move(store)) {}
    std::string canonicalise_image_paths(std::string prompt, const std::filesystem::path& worktree) override;
    boost::asio::awaitable<void> copy_task_images_to_worktree(std::filesystem::path worktree, Uuid task_id) override;
    boost::asio::awaitable<void> copy_follow_up_images(std::filesystem::path worktree,
                                                       std::vector<Uuid> image_ids) override;
    boost::asio::awaitable<void> delete_orphaned_images() override;

private:
    std::shared_ptr<services::files::ImageStore> store_;
};

class FileSearchWiring final : public deployment::FileSearchCache {
public:
    /// Projects warmed at start-up.
    static constexpr std::int32_t kWarmLimit = 3;
    explicit FileSearchWiring(std::shared_ptr<services::files::FileSearchCache> cache) : cache_(std::move(cache)) {}
    boost::asio::awaitable<void> warm_most_active(db::DatabaseService db) override;

private:
    std::shared_ptr<services::files::FileSearchCache> cache_;
};

class RepositoryFinderWiring final : public deployment::RepositoryFinder {
public:
    boost::asio::awaitable<std::vector<deployment::FoundRepository>> list_common_git_repos(
        std::optional<std::size_t> max_depth, std::chrono::milliseconds time_limit,
        std::chrono::milliseconds hard_time_limit) override;
};

}  // namespace orvanta::local_deployment
