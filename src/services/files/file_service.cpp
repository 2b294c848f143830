/*
 * Serves one image's bytes after checks that narrow the request step by step. serve_file drives
 * them: the requested text is validated first, then the path is resolved and validated again,
 * since a link may lead to another name. The canonical path must then lie in the image store or in
 * a chat's worktree, and the folder that admits it becomes the root from which the file is opened
 * and read. Resolving and reading go through spawn_blocking, and the checks report refusals as
 * FileServiceError, whose kind picks the message prefix.
 */
#include "services/files/file_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include "db/models/chat.hpp"
#include "services/confined_dir.hpp"
#include "utils/text.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"

namespace orvanta::services::files {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

auto log() {
    static auto l = utils::logger("services::files::file_service");
    return l;
}

// Lower case and without the dot, because they are compared with the folded text after the last
// dot. A new entry also needs a branch in the MIME chain of serve_file, or it is served as
// "application/octet-stream", and a place in the refusal text, which lists the types by hand.
constexpr std::string_view kAllowedExtensions[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"};

std::string debug_quoted(const fs::path& p) { return utils::text::debug_quoted(p.string()); }

std::string text_for(FileServiceError::Kind kind, const std::string& detail) {
    using K = FileServiceError::Kind;
    switch (kind) {
    case K::InvalidPath: return "Invalid path: " + detail;
    case K::NotFound: return "File not found: " + detail;
    case K::Io: return "IO error: " + detail;
    // The detail is a byte count while the limit is shown in whole megabytes, so 70000000 gives
    // "File too large: 70000000 bytes (max 64MB)".
    case K::FileTooLarge:
        return "File too large: " + detail + " bytes (max " + std::to_string(kMaxServedFileBytes / (1024 * 1024)) +
               "MB)";
    case K::Utf8: return "UTF-8 error: " + detail;
    case K::Anyhow: return "Anyhow error: " + detail;
    case K::Forbidden: return "Forbidden: " + detail;
    case K::NotAFile: return "Path is not a file";
    }
    return detail;
}

}  // namespace

// The base class is initialised before the members, so text_for still reads the detail before it
// is moved into detail_.
FileServiceError::FileServiceError(Kind kind, std::string detail)
    : std::runtime_error(text_for(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

FileService::FileService(db::DatabaseService db, fs::path images_dir)
    : db_(std::move(db)), images_dir_(std::move(images_dir)) {}

// Looks only at the text and never at the disk, which lets serve_file apply it both to the request
// and to the resolved path.
void FileService::validate_image_path(std::string_view requested) {
    using K = FileServiceError::Kind;
    // A plain substring test: "a..b.png" is refused just like "../a.png".
    if (requested.find("..") != std::string_view::npos) {
        log()->warn("Path traversal attempt detected: {}", requested);
        throw FileServiceError(K::Forbidden, "Path traversal is not allowed");
    }
    const fs::path path{std::string(requested)};
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A name such as ".png" has its only dot at position 0 and counts as having no extension.
    // "photo." passes here with an empty extension and fails the list below.
    if (dot == std::string::npos || dot == 0) {
        log()->warn("File has no extension: {}", requested);
        throw FileServiceError(K::Forbidden, "File must have a valid image extension");
    }
    // Only the text after the last dot counts: "a.tar.PNG" gives "png".
    const std::string extension = utils::text::fold_case(utils::text::from_utf8_lossy(name.substr(dot + 1)));
    if (std::find(std::begin(kAllowedExtensions), std::end(kAllowedExtensions), extension) ==
        std::end(kAllowedExtensions)) {
        log()->warn("Invalid file extension attempted: {} (path: {})", extension, requested);
        throw FileServiceError(K::Forbidden,
                               "File type not allowed. Only image files are permitted: png, jpg, jpeg, gif, webp, bmp, svg");
    }
}

void FileService::validate_path_in_allowed_directories(const fs::path& canonical, const std::vector<fs::path>& allowed) {
    (void)admitting_directory(canonical, allowed);
}

// Returns the first folder in list order that holds the path, in its canonical form. serve_file
// takes a purely lexical relative path from it, so both sides must be free of links.
fs::path FileService::admitting_directory(const fs::path& canonical, const std::vector<fs::path>& allowed) {
    for (const auto& folder : allowed) {
        std::error_code ec;
        const fs::path real = fs::canonical(folder, ec);
        // A worktree that was deleted from disk is passed over, so it does not block files in the
        // folders after it.
        if (ec) {
            log()->debug("Skipping non-existent allowed directory: {}", debug_quoted(folder));
            continue;
        }
        if (utils::path::lies_within(canonical, real)) {
            log()->debug("Path {} is within allowed directory {}", debug_quoted(canonical), debug_quoted(real));
            return real;
        }
    }
    log()->warn("Access denied: Path {} is not within any allowed directory", debug_quoted(canonical));
    throw FileServiceError(FileServiceError::Kind::Forbidden, "Access to this file is not allowed");
}

asio::awaitable<std::vector<fs::path>> FileService::get_allowed_directories() const {
    std::vector<fs::path> allowed{images_dir_};
    std::vector<std::pair<utils::Uuid, std::optional<std::string>>> rows;
    std::optional<std::string> failure;
    try {
        rows = co_await db::models::Chat::find_active_worktrees(db_.pool());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A failed query refuses the whole request with kind Anyhow instead of going on with the
    // images folder alone.
    if (failure) throw FileServiceError(FileServiceError::Kind::Anyhow, *failure);
    // A chat without a worktree yet has nothing to allow; the rows after it still count.
    for (const auto& [id, ref] : rows) {
        if (ref) allowed.emplace_back(*ref);
    }
    log()->debug("Allowed directories for file serving: {} directories", allowed.size());
    co_return allowed;
}

asio::awaitable<ServedFile> FileService::serve_file(std::string requested) const {
    using K = FileServiceError::Kind;
    validate_image_path(requested);
    const fs::path path(requested);
    // Three outcomes: the canonical path, an error text, or monostate for a failed stat. Every
    // stat failure ends as NotFound, whatever its errno; Io is left for a path that stat accepts
    // but canonical cannot resolve.
    auto resolve = [path]() -> std::variant<fs::path, std::string, std::monostate> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::monostate{};
        std::error_code ec;
        fs::path real = fs::canonical(path, ec);
        if (ec) return ec.message();
        return real;
    };
    const auto resolved = co_await utils::spawn_blocking(std::move(resolve));
    if (std::holds_alternative<std::monostate>(resolved)) {
        log()->warn("File not found: {}", debug_quoted(path));
        throw FileServiceError(K::NotFound, requested);
    }
    if (const auto* io = std::get_if<std::string>(&resolved)) throw FileServiceError(K::Io, *io);
    const fs::path canonical = std::get<fs::path>(resolved);
    // A link named like an image may lead to something else.
    validate_image_path(canonical.string());
    // Read afresh for each request, after the text checks and the resolving, so a refused name
    // costs no query.
    const auto allowed = co_await get_allowed_directories();
    const fs::path folder = admitting_directory(canonical, allowed);

    // Opened from the admitting folder's descriptor without following links: the
    // canonical path held none, so a link swapped in anywhere after the check is
    // refused instead of leading out of the folder.
    auto read = [canonical, folder]() -> std::variant<std::string, FileServiceError> {
        // The path below the folder, one component each: "/srv/img/a/b.png" under "/srv/img"
        // becomes "a" and "b.png".
        std::vector<std::string> parts;
        for (const auto& part : canonical.lexically_relative(folder)) {
            if (!part.empty() && part != ".") parts.push_back(part.native());
        }
        const ConfinedDir root(folder);
        // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
        // terminal from becoming the controlling one. The non-blocking flag is taken off again
        // once the file is known to be regular.
        auto opened = root.open(parts, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (opened.error) return FileServiceError(K::Io, std::error_code(opened.error, std::generic_category()).message());
        struct stat st {};
        // Asks the open descriptor, not the path, so type and size belong to the very file that is
        // read below.
        if (::fstat(opened.fd.get(), &st) != 0) return FileServiceError(K::Io, std::strerror(errno));
        if (!S_ISREG(st.st_mode)) return FileServiceError(K::NotAFile, {});
        if (static_cast<std::uint64_t>(st.st_size) > kMaxServedFileBytes)
            return FileServiceError(K::FileTooLarge, std::to_string(st.st_size));
        ::fcntl(opened.fd.get(), F_SETFL, ::fcntl(opened.fd.get(), F_GETFL) & ~O_NONBLOCK);
        int error = 0;
        std::string bytes = read_all(opened.fd.get(), kMaxServedFileBytes, error);
        // The file can grow after the size check, so the read has its own cap. The true size is
        // then unknown, and one byte over the limit is reported.
        if (error == EFBIG) return FileServiceError(K::FileTooLarge, std::to_string(kMaxServedFileBytes + 1));
        if (error) return FileServiceError(K::Io, std::strerror(error));
        return bytes;
    };
    auto bytes = co_await utils::spawn_blocking(std::move(read));
    if (auto* error = std::get_if<FileServiceError>(&bytes)) {
        if (error->kind() == K::NotAFile) log()->warn("Path is not a file: {}", debug_quoted(canonical));
        throw *error;
    }
    ServedFile served;
    served.path = canonical;
    served.bytes = std::move(std::get<std::string>(bytes));
    const std::string name = canonical.filename().string();
    // Taken from the canonical name, so a link "a.png" that leads to "b.jpg" is served as
    // image/jpeg. The dot is sure to exist because that name passed validate_image_path.
    const std::string extension = utils::text::fold_case(name.substr(name.rfind('.') + 1));
    if (extension == "png") served.mime_type = "image/png";
    else if (extension == "jpg" || extension == "jpeg") served.mime_type = "image/jpeg";
    else if (extension == "gif") served.mime_type = "image/gif";
    else if (extension == "webp") served.mime_type = "image/webp";
    else if (extension == "bmp") served.mime_type = "image/bmp";
    else if (extension == "svg") served.mime_type = "image/svg+xml";
    else served.mime_type = "application/octet-stream";
    log()->debug("Successfully prepared file for serving: {}", debug_quoted(canonical));
    co_return served;
}

}  // namespace orvanta::services::files
