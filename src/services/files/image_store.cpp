/*
 * Keeps uploaded images as files in one folder with a database row for each, and copies them into
 * worktrees on request. An upload is looked up by the hash of its bytes, so known content reuses
 * its row, and new content is written to disk before its row is inserted. Deletion goes the same
 * way, file first and row second, and the orphan cleanup runs through it. Disk work in the
 * coroutines is handed to the blocking pool, while database failures are caught as text and
 * rethrown as ImageError. Copying goes through a descriptor of the target folder instead of
 * through paths.
 */
#include "services/files/image_store.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <re2/re2.h>

#include "services/confined_dir.hpp"
#include "utils/text.hpp"
#include "utils/assets.hpp"
#include "utils/blocking.hpp"
#include "utils/file_replace.hpp"
#include "utils/log.hpp"

namespace orvanta::services::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using db::models::Image;

auto log() {
    static auto l = utils::logger("services::files::image_store");
    return l;
}

// The two sizes matter for TooLarge alone. The return after the switch covers a value outside the
// enumeration.
std::string text_for(ImageError::Kind kind, const std::string& detail, std::uint64_t size, std::uint64_t max) {
    using K = ImageError::Kind;
    switch (kind) {
    case K::Io: return "IO error: " + detail;
    case K::Database: return "Database error: " + detail;
    case K::InvalidFormat: return "Invalid image format";
    case K::TooLarge:
        return "Image too large: " + std::to_string(size) + " bytes (max: " + std::to_string(max) + " bytes)";
    case K::NotFound: return "Image not found";
    case K::ResponseError: return "Failed to build response: " + detail;
    case K::PathRefused: return detail;
    }
    return detail;
}

// Writes the high half of each byte first, so 0xAF becomes "af"; the 32 bytes of SHA-256 give 64
// lower-case characters. Stored hashes are compared with this text, so a change of form would stop
// old rows from being found.
std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

// The extension by path rules: none for "name" and ".name"; "" for "name.".
std::optional<std::string> extension_of(const std::string& file_name) {
    const fs::path p(file_name);
    // Taking the last component first keeps a dot in a folder name out of it: "v1.2/photo" has no
    // extension, "a.tar.png" has "png".
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Writes the whole file under a fresh temporary name and renames it into place, so
// a reader never sees half an image and two uploads at once never share a file.
void write_file(const fs::path& path, std::string_view data) {
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw ImageError(ImageError::Kind::Io, std::strerror(errno));
    // Closes the folder on both ways out, the throw below included.
    const UniqueFd owned(dir);
    const auto replaced = utils::files::replace_in_folder(dir, path.filename().string(), 0644, utils::files::Sync::Now,
                                                          [data](int fd) { return utils::files::write_all(fd, data); });
    if (replaced.error) throw ImageError(ImageError::Kind::Io, std::strerror(replaced.error));
}

// Looks at the name itself, so a dangling link counts as present. A failing lstat, whatever its
// cause, counts as absent.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

ImageError::ImageError(Kind kind, std::string detail, std::uint64_t size, std::uint64_t max)
    : std::runtime_error(text_for(kind, detail, size, max)), kind_(kind), size_(size), max_(max) {}

ImageStore::ImageStore(db::DatabaseService db, fs::path images_dir)
    : db_(std::move(db)), images_dir_(std::move(images_dir)) {
    std::error_code ec;
    // An existing folder is no error here, so building a store over a filled cache works.
    fs::create_directories(images_dir_, ec);
    if (ec) throw ImageError(ImageError::Kind::Io, ec.message());
}

ImageStore ImageStore::in_cache_dir(db::DatabaseService db) {
    return ImageStore(std::move(db), utils::cache_dir() / "images");
}

fs::path ImageStore::get_absolute_path(const Image& image) const { return images_dir_ / image.file_path; }

// Also the gate for uploads: store_image refuses an extension without an entry here. The empty
// extension of "photo." has none, so that name is refused too.
std::optional<std::string> ImageStore::mime_type_for(std::string_view extension) {
    const std::string e = utils::text::fold_case(extension);
    if (e == "png") return "image/png";
    if (e == "jpg" || e == "jpeg") return "image/jpeg";
    if (e == "gif") return "image/gif";
    if (e == "bmp") return "image/bmp";
    if (e == "svg") return "image/svg+xml";
    if (e == "webp") return "image/webp";
    return std::nullopt;
}

// Takes its arguments by value because the coroutine uses them after it has been suspended. The
// size is checked before hashing, so an oversized upload costs no digest.
asio::awaitable<Image> ImageStore::store_image(std::string data, std::string file_name) const {
    if (data.size() > kMaxSizeBytes) throw ImageError(ImageError::Kind::TooLarge, {}, data.size(), kMaxSizeBytes);
    const std::string hash = sha256_hex(data);
    // A name without an extension, such as "photo" or ".photo", is treated as a PNG.
    const std::string extension = extension_of(file_name).value_or("png");
    const auto mime = mime_type_for(extension);
    if (!mime) throw ImageError(ImageError::Kind::InvalidFormat, {});

    std::optional<Image> existing;
    // Shared by both database calls below. It is still empty at the second, since a failed lookup
    // has thrown by then.
    std::optional<std::string> failure;
    try {
        existing = co_await Image::find_by_hash(db_.pool(), hash);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw ImageError(ImageError::Kind::Database, *failure);
    // The old row is returned unchanged, so the file name of a repeated upload is not recorded.
    if (existing) {
        log()->debug("Reusing existing image record with hash {}", hash);
        // The row outlived its file (removed by hand, a cleared cache): write it again.
        const fs::path path = get_absolute_path(*existing);
        // The closure takes over the bytes, leaving data unusable from here on; this branch
        // returns without needing it.
        auto restore = [path, data = std::move(data)] {
            if (!exists_no_follow(path)) write_file(path, data);
        };
        co_await utils::spawn_blocking(std::move(restore));
        co_return *existing;
    }

    // The random name keeps the user's file name out of the path, and two uploads called "a.png"
    // do not collide. The extension has passed mime_type_for, so it can hold no slash.
    const std::string stored_name = utils::Uuid::new_v4().to_string() + "." + extension;
    const fs::path path = images_dir_ / stored_name;
    // Must be read before the next line moves the bytes away.
    const auto size = static_cast<std::int64_t>(data.size());
    auto write = [path, data = std::move(data)] { write_file(path, data); };
    // The file comes before the row, so a row is not visible while its image is still being
    // written.
    co_await utils::spawn_blocking(std::move(write));
    db::models::CreateImage row(stored_name, file_name, *mime, size, hash);
    Image created;
    try {
        created = co_await Image::create(db_.pool(), std::move(row));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        std::error_code ec;
        // Takes back the file that now has no row. A failure here is dropped, so the caller gets
        // the database error that caused it.
        fs::remove(path, ec);
        throw ImageError(ImageError::Kind::Database, *failure);
    }
    co_return created;
}

// An unknown id is an error here, unlike in delete_image, which returns quietly.
asio::awaitable<Image> ImageStore::get_image(utils::Uuid id) const {
    std::optional<Image> image;
    std::optional<std::string> failure;
    try {
        image = co_await Image::find_by_id(db_.pool(), id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw ImageError(ImageError::Kind::Database, *failure);
    if (!image) throw ImageError(ImageError::Kind::NotFound, {});
    co_return *image;
}

// Removes the file before the row. If the file cannot be removed the row stays, so the image can
// still be found and the call repeated. If the row deletion fails instead, a second call finds no
// file, takes that as success and goes on to the row.
asio::awaitable<void> ImageStore::delete_image(utils::Uuid id) const {
    std::optional<Image> image;
    std::optional<std::string> failure;
    try {
        image = co_await Image::find_by_id(db_.pool(), id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw ImageError(ImageError::Kind::Database, *failure);
    if (!image) co_return;
    const fs::path path = get_absolute_path(*image);
    // Hands the error back as a value, and the coroutine turns it into an ImageError of kind Io.
    auto remove = [path]() -> std::optional<std::string> {
        if (!exists_no_follow(path)) return std::nullopt;
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) return ec.message();
        return std::nullopt;
    };
    if (auto error = co_await utils::spawn_blocking(std::move(remove))) throw ImageError(ImageError::Kind::Io, *error);
    try {
        co_await Image::delete_(db_.pool(), id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw ImageError(ImageError::Kind::Database, *failure);
}

void ImageStore::copy_images(const fs::path& worktree, const std::vector<Image>& images) const {
    // Returning early leaves a worktree without images untouched: no folder and no .gitignore
    // appear in it.
    if (images.empty()) return;
    // Everything lands through the descriptor of the images folder, opened beneath
    // the worktree: a repository that commits that folder, or a name in it, as a link
    // to somewhere else cannot make the copy write there.
    const ConfinedDir root(worktree);
    if (root.error()) throw ImageError(ImageError::Kind::Io, std::strerror(root.error()));
    const std::string folder_name(kWorktreeImagesFolder);
    // The last part names a file, so the descriptor that comes back is that of the folder holding
    // it.
    auto folder = root.open_parent({folder_name, ".gitignore"}, true, ConfinedDir::InnerLinks::Follow);
    // These three errors become PathRefused, with a text that explains the refusal, so a caller
    // can tell them from ordinary I/O failures.
    if (folder.dir.error == EXDEV)
        throw ImageError(ImageError::Kind::PathRefused, folder_name + " leads out of the worktree");
    if (folder.dir.error == ELOOP)
        throw ImageError(ImageError::Kind::PathRefused, "Too many levels of symbolic links: " + folder_name);
    if (folder.dir.error == kPathChanged)
        throw ImageError(ImageError::Kind::PathRefused,
                         "A link took the place of " + folder_name + " while it was opened");
    if (folder.dir.error) throw ImageError(ImageError::Kind::Io, std::strerror(folder.dir.error));
    // Borrowed from folder, which must stay alive while dir is in use.
    const int dir = folder.dir.fd.get();
    // A link under the name counts as present whatever it points to, so it is left as it is.
    auto present = [dir](const std::string& name) {
        struct stat st {};
        return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    int error = 0;
    // The "*" makes git ignore everything in the folder, the .gitignore itself included, so copied
    // images do not show up as untracked files. A .gitignore already there is kept as it is.
    if (!present(".gitignore")) {
        (void)write_file_at(dir, ".gitignore", "*\n", 0644, error);
        // A link put there since is not written through.
        if (error == ELOOP)
            throw ImageError(ImageError::Kind::PathRefused,
                             "A link took the place of " + folder_name + "/.gitignore while it was written");
        if (error) throw ImageError(ImageError::Kind::Io, std::strerror(error));
    }
    for (const auto& image : images) {
        // Stored names are plain file names; anything else is not copied.
        if (image.file_path.empty() || image.file_path.find('/') != std::string::npos || image.file_path == "." ||
            image.file_path == "..") {
            log()->warn("Not copying image with an unexpected stored name: {}", image.file_path);
            continue;
        }
        const fs::path source = get_absolute_path(image);
        if (!exists_no_follow(source)) {
            log()->warn("Missing cache file: {}", source.string());
            continue;
        }
        // The name alone decides, without comparing contents. Stored names are random, so an equal
        // name is taken for the same image from an earlier copy.
        if (present(image.file_path)) {
            log()->debug("Image already present at {}", image.file_path);
            continue;
        }
        std::string bytes;
        // O_NOFOLLOW makes a link in place of the stored file fail, and O_NONBLOCK keeps the open
        // from hanging on a named pipe.
        const int source_fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (source_fd < 0) {
            error = errno;
        } else {
            const UniqueFd owned(source_fd);
            bytes = read_all(source_fd, kMaxSizeBytes, error);
        }
        // Skipped after a failed read; otherwise an empty file could be left behind, and present()
        // would take it for the image next time.
        if (!error) (void)write_file_at(dir, image.file_path, bytes, 0644, error);
        if (error) {
            log()->error("Failed to copy {}: {}", image.file_path, std::strerror(error));
            continue;
        }
        log()->debug("Copied {}", image.file_path);
    }
}

asio::awaitable<void> ImageStore::copy_images_by_task(utils::Uuid task_id, fs::path worktree) const {
    std::vector<Image> images;
    std::optional<std::string> failure;
    try {
        images = co_await Image::find_by_task_id(db_.pool(), task_id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw ImageError(ImageError::Kind::Database, *failure);
    // The closure owns a copy of the store along with the path and the list, so the work on the
    // pool does not depend on the lifetime of this object.
    const ImageStore self = *this;
    auto copy = [self, worktree = std::move(worktree), images = std::move(images)] { self.copy_images(worktree, images); };
    co_await utils::spawn_blocking(std::move(copy));
}

// Looks the ids up one at a time, in the order given. An id without a row is passed over silently,
// while a database failure ends the call before anything is copied.
asio::awaitable<void> ImageStore::copy_follow_up_images(fs::path worktree, std::vector<utils::Uuid> image_ids) const {
    std::vector<Image> images;
    std::optional<std::string> failure;
    try {
        for (const auto& id : image_ids) {
            if (auto image = co_await Image::find_by_id(db_.pool(), id)) images.push_back(std::move(*image));
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw ImageError(ImageError::Kind::Database, *failure);
    const ImageStore self = *this;
    auto copy = [self, worktree = std::move(worktree), images = std::move(images)] { self.copy_images(worktree, images); };
    co_await utils::spawn_blocking(std::move(copy));
}

// Makes Markdown image links into the images folder absolute and leaves other text alone. With F
// for the folder and "/w" for the worktree, "see ![a](F/x.png)." becomes "see ![a](/w/F/x.png).".
std::string ImageStore::canonicalise_image_paths(const std::string& prompt, const fs::path& worktree) {
    // Compiled once, on the first call. QuoteMeta makes characters such as "." in the folder name
    // match literally. The target ends at the first ")" or white space, so a path containing a
    // blank is not rewritten.
    static const RE2 pattern("!\\[([^\\]]*)\\]\\((" + RE2::QuoteMeta(std::string(kWorktreeImagesFolder)) +
                             "/[^)\\s]+)\\)");
    std::string out;
    re2::StringPiece input(prompt);
    re2::StringPiece alt, target;
    // Marks the end of the prompt text already written out. It and the captured pieces point into
    // prompt, which is what makes the pointer subtractions below valid.
    const char* copied = prompt.data();
    while (RE2::FindAndConsume(&input, pattern, &alt, &target)) {
        // The match ends where `input` now begins; it starts at "![" before the alt text.
        const char* match_start = alt.data() - 2;
        out.append(copied, static_cast<std::size_t>(match_start - copied));
        std::string absolute = utils::text::from_utf8_lossy((worktree / std::string(target)).native());
        for (auto& c : absolute) {
            if (c == '\\') c = '/';
        }
        out += "![";
        out.append(alt.data(), alt.size());
        out += "](";
        out += absolute;
        out += ")";
        copied = input.data();
    }
    // The text after the last match, or the whole prompt when nothing matched.
    out.append(copied, static_cast<std::size_t>(prompt.data() + prompt.size() - copied));
    return out;
}

// Works through the unlinked images one by one with delete_image. A failed lookup throws, but a
// failed deletion is merely counted and logged, so one stubborn file does not hold up the rest.
asio::awaitable<void> ImageStore::delete_orphaned_images() const {
    log()->info("Starting orphaned image cleanup...");
    std::vector<Image> orphans;
    std::optional<std::string> failure;
    try {
        orphans = co_await Image::find_orphaned_images(db_.pool());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw ImageError(ImageError::Kind::Database, *failure);
    const auto cutoff = utils::DateTime::now().time_point() - kUnlinkedGrace;
    // Spares recent uploads, which may not be linked to anything yet. If the grace were one hour,
    // at 12:00 an image from 11:30 would stay and one from 10:59 would go; one exactly at the
    // cutoff goes too.
    std::erase_if(orphans, [&](const Image& image) { return image.created_at.time_point() > cutoff; });
    if (orphans.empty()) {
        log()->debug("No orphaned images found during cleanup");
        co_return;
    }
    log()->debug("Found {} orphaned images to clean up", orphans.size());
    std::size_t deleted = 0, failed = 0;
    for (const auto& image : orphans) {
        std::optional<std::string> error;
        try {
            // Looks the row up again, so an image deleted since the query returns quietly and
            // counts as deleted.
            co_await delete_image(image.id);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) {
            ++failed;
            log()->error("Failed to delete orphaned image {}: {}", image.id, *error);
        } else {
            ++deleted;
            log()->debug("Deleted orphaned image: {}", image.id);
        }
    }
    log()->info("Image cleanup completed: {} deleted, {} failed", deleted, failed);
}

}  // namespace orvanta::services::files
