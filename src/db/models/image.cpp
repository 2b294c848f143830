/*
 * Keeps image records in the images table and their links to tasks in task_images. An image is
 * looked up by hash or id, linked to tasks through TaskImage, and listed by find_orphaned_images
 * once neither a task link nor a draft refers to it. Only database rows are handled here; the file
 * at file_path is neither read nor removed.
 */
#include "db/models/image.hpp"

namespace orvanta::db::models {

namespace {
// Image::from_row reads positions 0 to 7 in this order; kImageColumns must list the same columns
// in the same order.
constexpr std::string_view kColumns =
    "id, file_path, original_name, mime_type, size_bytes, hash, created_at, updated_at";
// The prefix is needed in the joins, because task_images has id and created_at columns too and the
// bare names would be ambiguous.
constexpr std::string_view kImageColumns =
    "i.id, i.file_path, i.original_name, i.mime_type, i.size_bytes, i.hash, i.created_at, i.updated_at";
}  // namespace

Image Image::from_row(const sqlite::Row& row) {
    Image i;
    i.id = row.get<Uuid>(0);
    i.file_path = row.get<std::string>(1);
    i.original_name = row.get<std::string>(2);
    i.mime_type = row.get<std::optional<std::string>>(3);
    // A NULL size is read as 0, so the two cannot be told apart afterwards.
    i.size_bytes = row.get<std::optional<std::int64_t>>(4).value_or(0);
    i.hash = row.get<std::string>(5);
    i.created_at = row.get<DateTime>(6);
    i.updated_at = row.get<DateTime>(7);
    return i;
}

boost::asio::awaitable<Image> Image::create(DbPool& pool, CreateImage data) {
    const Uuid id = Uuid::new_v4();
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // The timestamps are not inserted but filled in by the table; RETURNING brings them back
        // without a second query.
        return c.query_one<Image>(
            "INSERT INTO images (id, file_path, original_name, mime_type, size_bytes, hash) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING " +
                std::string(kColumns),
            id, data.file_path, data.original_name, data.mime_type, data.size_bytes, data.hash);
    });
}

boost::asio::awaitable<std::optional<Image>> Image::find_by_hash(DbPool& pool, std::string hash) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<Image>("SELECT " + std::string(kColumns) + " FROM images WHERE hash = ?1", hash);
    });
}

boost::asio::awaitable<std::optional<Image>> Image::find_by_id(DbPool& pool, Uuid id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<Image>("SELECT " + std::string(kColumns) + " FROM images WHERE id = ?1", id);
    });
}

boost::asio::awaitable<std::vector<Image>> Image::find_by_task_id(DbPool& pool, Uuid task_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // Sorted by when the link was made, not by when the image was stored, so an old image
        // attached last comes last.
        return c.query_all<Image>("SELECT " + std::string(kImageColumns) +
                                      " FROM images i JOIN task_images ti ON i.id = ti.image_id "
                                      "WHERE ti.task_id = ?1 ORDER BY ti.created_at",
                                  task_id);
    });
}

boost::asio::awaitable<std::vector<Image>> Image::find_orphaned_images(DbPool& pool) {
    // The LEFT JOIN leaves ti.task_id NULL for images without a link. json_valid is tested before
    // json_type, which raises an error on malformed text; NULL, malformed or non-array image_ids
    // count as an empty list, so one bad draft does not fail the query. hex() gives 32 uppercase
    // digits, cut into groups of 8, 4, 4, 4 and 12 starting at 1, 9, 13, 17 and 21, and both sides
    // are lowercased to match.
    co_return co_await pool.run([&](sqlite::Connection& c) {
        // A draft names its images as hyphenated UUID text; the id column holds
        // the 16 bytes, so compare through the same text form.
        return c.query_all<Image>(
            "SELECT " + std::string(kImageColumns) +
            " FROM images i LEFT JOIN task_images ti ON i.id = ti.image_id "
            "WHERE ti.task_id IS NULL "
            "AND NOT EXISTS ("
            "  SELECT 1 FROM follow_up_drafts d, "
            "       json_each(CASE WHEN json_valid(d.image_ids) "
            "                      THEN CASE WHEN json_type(d.image_ids) = 'array' THEN d.image_ids ELSE '[]' END "
            "                      ELSE '[]' END) j "
            "  WHERE lower(j.value) = lower(substr(hex(i.id), 1, 8) || '-' || substr(hex(i.id), 9, 4) || '-' || "
            "                         substr(hex(i.id), 13, 4) || '-' || substr(hex(i.id), 17, 4) || '-' || "
            "                         substr(hex(i.id), 21, 12))"
            ")");
    });
}

boost::asio::awaitable<void> Image::delete_(DbPool& pool, Uuid id) {
    co_await pool.run([&](sqlite::Connection& c) { c.execute("DELETE FROM images WHERE id = ?1", id); });
}

boost::asio::awaitable<void> TaskImage::associate_many_dedup(DbPool& pool, Uuid task_id, std::vector<Uuid> image_ids) {
    co_await pool.run([&](sqlite::Connection& c) {
        // One transaction spans the whole list, and the links become permanent together at commit.
        sqlite::Transaction tx(c);
        for (const auto& image_id : image_ids) {
            // The inner SELECT also sees links inserted earlier in this loop, so an id that occurs
            // twice in `image_ids` is linked once. The fresh UUID is the id of the link row, not
            // of the image.
            c.execute(
                "INSERT INTO task_images (id, task_id, image_id) "
                "SELECT ?1, ?2, ?3 "
                "WHERE NOT EXISTS ("
                "SELECT 1 FROM task_images WHERE task_id = ?2 AND image_id = ?3"
                ")",
                Uuid::new_v4(), task_id, image_id);
        }
        tx.commit();
    });
}

boost::asio::awaitable<void> TaskImage::delete_by_task_id(DbPool& pool, Uuid task_id) {
    co_await pool.run([&](sqlite::Connection& c) { c.execute("DELETE FROM task_images WHERE task_id = ?1", task_id); });
}

}  // namespace orvanta::db::models
