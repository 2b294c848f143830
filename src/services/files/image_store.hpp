#pragma once

// The image store: uploaded images kept once per content in the cache folder,
// copied into worktrees for the agents, and linked from prompts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "db/models/image.hpp"

namespace orvanta::services::files {

/// The folder inside a worktree that holds the copies.
inline constexpr std::string_view kWorktreeImagesFolder = ".orvanta-images";

class ImageError : public std::runtime_error {
public:
    /// `PathRefused`: the worktree's image folder, or a name in it, leads out of the
    /// worktree (a link, committed or swapped in); nothing was copied there.
    enum class Kind { Io, Database, InvalidFormat, TooLarge, NotFound, ResponseError, PathRefused };
    ImageError(Kind kind, std::string detail, std::uint64_t size = 0, std::uint64_t max = 0);
    Kind kind() const { return kind_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t max() const { return max_; }

private:
    Kind kind_;
    std::uint64_t size_;
    std::uint64_t max_;
};

class ImageStore {
public:
    static constexpr std::uint64_t kMaxSizeBytes = 20ull * 1024 * 1024;
    /// Unlinked images younger than this survive the start-up clean-up: they may
    /// have been uploaded for a task that is being written.
    static constexpr std::chrono::hours kUnlinkedGrace{24};

    /// Creates the images folder (with its parents). Throws ImageError Io.
    ImageStore(db::DatabaseService db, std::filesystem::path images_dir);
    /// The store in the per-user cache directory's "images" folder.
    static ImageStore in_cache_dir(db::DatabaseService db);

    const std::filesystem::path& images_dir() const { return images_dir_; }
    std::uint64_t max_size_bytes() const { return kMaxSizeBytes; }
    std::filesystem::path get_absolute_path(const db::models::Image& image) const;

    /// The MIME type of an accepted extension (compared in lower case), or none.
    static std::optional<std::string> mime_type_for(std::string_view extension);

    /// Stores the bytes, or returns the row of the same content (writing its file
    /// again when it went missing). Throws ImageError.
    boost::asio::awaitable<db::models::Image> store_image(std::string data, std::string file_name) const;
    /// Throws ImageError NotFound.
    boost::asio::awaitable<db::models::Image> get_image(utils::Uuid id) const;
    /// Removes the file, then the row; an unknown id is no error. Throws ImageError.
    boost::asio::awaitable<void> delete_image(utils::Uuid id) const;

    /// Copies the images into the worktree's ".orvanta-images" folder. Throws ImageError Io. Blocking.
    void copy_images(const std::filesystem::path& worktree, const std::vector<db::models::Image>& images) const;
    boost::asio::awaitable<void> copy_images_by_task(utils::Uuid task_id, std::filesystem::path worktree) const;
    boost::asio::awaitable<void> copy_follow_up_images(std::filesystem::path worktree,
                                                       std::vector<utils::Uuid> image_ids) const;
    /// The prompt with links into ".orvanta-images/" made absolute inside `worktree`.
    static std::string canonicalise_image_paths(const std::string& prompt, const std::filesystem::path& worktree);
    /// Deletes images nothing refers to (no task link, no draft, older than the grace).
    boost::asio::awaitable<void> delete_orphaned_images() const;

private:
    db::DatabaseService db_;
    std::filesystem::path images_dir_;
};

}  // namespace orvanta::services::files
