#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"

namespace orvanta::db::models {

using utils::DateTime;
using utils::Uuid;

struct CreateImage {
    // Not an aggregate (see DbPool::run): no braced temporaries of it.
    CreateImage() = default;
    CreateImage(std::string file_path_, std::string original_name_, std::optional<std::string> mime_type_,
                std::int64_t size_bytes_, std::string hash_)
        : file_path(std::move(file_path_)),
          original_name(std::move(original_name_)),
          mime_type(std::move(mime_type_)),
          size_bytes(size_bytes_),
          hash(std::move(hash_)) {}
    std::string file_path;
    std::string original_name;
    std::optional<std::string> mime_type;
    std::int64_t size_bytes = 0;
    std::string hash;
};

/// A stored image file, identified by the SHA-256 of its content.
struct Image {
    Uuid id;
    std::string file_path;  ///< relative to the image store folder
    std::string original_name;
    std::optional<std::string> mime_type;
    std::int64_t size_bytes = 0;
    std::string hash;
    DateTime created_at;
    DateTime updated_at;

    static Image from_row(const sqlite::Row& row);

    static boost::asio::awaitable<Image> create(DbPool& pool, CreateImage data);
    static boost::asio::awaitable<std::optional<Image>> find_by_hash(DbPool& pool, std::string hash);
    static boost::asio::awaitable<std::optional<Image>> find_by_id(DbPool& pool, Uuid id);
    /// The task's images in the order they were attached.
    static boost::asio::awaitable<std::vector<Image>> find_by_task_id(DbPool& pool, Uuid task_id);
    /// Images that nothing uses: no task links them and no follow-up draft lists
    /// them (a draft's images are linked only once its follow-up is sent).
    static boost::asio::awaitable<std::vector<Image>> find_orphaned_images(DbPool& pool);
    /// Removes the row; its task links go with it.
    static boost::asio::awaitable<void> delete_(DbPool& pool, Uuid id);
};

/// The link of an image to a task.
struct TaskImage {
    Uuid id;
    Uuid task_id;
    Uuid image_id;
    DateTime created_at;

    /// Links each image in order unless the task has it already; the first
    /// failing link ends the walk (earlier links stay).
    static boost::asio::awaitable<void> associate_many_dedup(DbPool& pool, Uuid task_id, std::vector<Uuid> image_ids);
    static boost::asio::awaitable<void> delete_by_task_id(DbPool& pool, Uuid task_id);
};

}  // namespace orvanta::db::models
