// The files of a task's worktree: listing one folder, reading, writing and
// deleting one file. Every path is confined to the worktree; anything but a
// regular file (a folder, a FIFO, a device, a socket) is refused before it is
// opened, and opening re-checks what was opened.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "db/models/task.hpp"
#include "server/middleware/model_loaders.hpp"
#include "server/records/query_records.hpp"
#include "server/records/task_records.hpp"
#include "server/routes/tasks.hpp"
#include "services/git/process.hpp"
#include "services/worktree_file_manager.hpp"
#include "utils/blocking.hpp"
#include "utils/path.hpp"
#include "utils/response.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = utils::json;
namespace models = db::models;
using services::WorktreeFileManager;

/// A refused file operation, already in the form the routes answer it.
struct FileFailure {
    enum class Kind { InvalidPath, TooLarge, NotFound, Io } kind;
    std::string text;

    ApiError to_api_error() const {
        switch (kind) {
        case Kind::InvalidPath: return ApiError::conflict("Invalid path: " + text);
        case Kind::TooLarge: return ApiError::conflict("File too large: " + text + " bytes (max 10MB)");
        case Kind::NotFound: return ApiError::io("File not found: " + text);
        case Kind::Io: break;
        }
        return ApiError::io(text);
    }
};

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

/// RFC 3339 in UTC with "+00:00"; a time before 1970 is written as 1970's start.
std::string rfc3339(const struct timespec& t) {
    std::int64_t secs = t.tv_sec;
    long nanos = t.tv_nsec;
    if (secs < 0) {
        secs = 0;
        nanos = 0;
    }
    const auto tp = std::chrono::sys_seconds(std::chrono::seconds(secs));
    std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", tp);
    if (nanos != 0) {
        std::string frac = fmt::format("{:09}", nanos);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + "+00:00";
}

/// What a read found: the file's confined path, size and time.
struct FileFacts {
    fs::path full;
    std::uint64_t size = 0;
    std::string modified_at;
};

/// Confines `relative` and looks at what is there without opening it.
std::variant<FileFacts, FileFailure> inspect(const fs::path& worktree, const std::string& relative) {
    fs::path full;
    try {
        full = WorktreeFileManager::sanitize_path(worktree, relative);
    } catch (const std::exception& e) {
        return FileFailure{FileFailure::Kind::Io, std::string("Anyhow error: ") + e.what()};
    }
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileFailure{FileFailure::Kind::NotFound, relative};
        return FileFailure{FileFailure::Kind::Io, "IO error: " + errno_text(errno)};
    }
    if (!S_ISREG(st.st_mode)) return FileFailure{FileFailure::Kind::InvalidPath, "Path is not a file"};
    if (static_cast<std::uint64_t>(st.st_size) > kMaxWorktreeFileSize) {
        return FileFailure{FileFailure::Kind::TooLarge, std::to_string(st.st_size)};
    }
    return FileFacts{full, static_cast<std::uint64_t>(st.st_size), rfc3339(st.st_mtim)};
}

/// The file's bytes. Opened without blocking and checked again once open, so a
/// FIFO or device put in place after the look is never read.
std::variant<std::string, FileFailure> read_bytes(const fs::path& full) {
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return FileFailure{FileFailure::Kind::Io, "IO error: " + errno_text(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FileFailure{FileFailure::Kind::InvalidPath, "Path is not a file"};
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxWorktreeFileSize) {
        ::close(fd);
        return FileFailure{FileFailure::Kind::TooLarge, std::to_string(st.st_size)};
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return FileFailure{FileFailure::Kind::Io, "IO error: " + errno_text(code)};
        }
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxWorktreeFileSize) {
            ::close(fd);
            return FileFailure{FileFailure::Kind::TooLarge, std::to_string(bytes.size())};
        }
    }
    ::close(fd);
    return bytes;
}

/// An existing entry at the confined path that is not a regular file; none when the
/// path is free or a regular file. Links are judged by their target.
std::optional<FileFailure> refuse_special(const fs::path& full) {
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) return std::nullopt;
    return FileFailure{FileFailure::Kind::InvalidPath, "Path is not a file"};
}

std::string download_name(const std::string& relative) {
    std::string name = fs::path(relative).filename().string();
    if (name.empty()) name = relative;
    std::string out;
    for (char c : name) {
        if (c != '"' && c != '\r' && c != '\n') out += c;
    }
    return out;
}

asio::awaitable<fs::path> file_worktree(const RouteContext& ctx, const models::Task& task) {
    std::string ref = co_await ctx.deployment->container().get_task_container_ref(task.id);
    co_return fs::path(std::move(ref));
}

asio::awaitable<http::Response> list_task_files(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto parsed = read_query<records::TaskFilesQuery>(request);
    const std::string dir = parsed.dir.value_or(".");

    const fs::path worktree = co_await file_worktree(ctx, task);
    auto listing = WorktreeFileManager::list_files(worktree, dir);
    const auto entries = co_await failing_as(&ApiError::io, std::move(listing));
    json::Json names = json::Json::array();
    for (const auto& e : entries) names.push_back(e.name);
    co_return json_ok(std::move(names));
}

asio::awaitable<http::Response> read_task_file(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto path = read_path<std::tuple<utils::Uuid, std::string>>(request);
    const std::string relative = std::get<1>(path);
    auto parsed = read_query<records::TaskFileQuery>(request);
    const bool download = parsed.download;

    const fs::path worktree = co_await file_worktree(ctx, task);
    const bool raw = download || utils::path::is_binary_file(fs::path(relative));
    struct Read {
        std::variant<FileFacts, FileFailure> facts;
        std::optional<std::variant<std::string, FileFailure>> bytes;
    };
    auto work = [worktree, relative] {
        Read r{inspect(worktree, relative), std::nullopt};
        if (const auto* facts = std::get_if<FileFacts>(&r.facts)) r.bytes = read_bytes(facts->full);
        return r;
    };
    Read result = co_await utils::spawn_blocking(std::move(work));
    if (const auto* f = std::get_if<FileFailure>(&result.facts)) throw f->to_api_error();
    if (const auto* f = std::get_if<FileFailure>(&*result.bytes)) throw f->to_api_error();
    const auto& facts = std::get<FileFacts>(result.facts);
    std::string bytes = std::move(std::get<std::string>(*result.bytes));

    if (raw) {
        http::Response response;
        response.status = 200;
        std::string extension = fs::path(relative).extension().string();
        if (!extension.empty()) extension.erase(0, 1);
        response.headers.emplace_back("Content-Type", std::string(utils::path::guess_media_type(extension)));
        std::string disposition = "inline";
        if (download) disposition = "attachment";
        response.headers.emplace_back("Content-Disposition",
                                      disposition + "; filename=\"" + download_name(relative) + "\"");
        response.body = std::move(bytes);
        co_return response;
    }
    if (!services::git::is_valid_utf8(bytes)) throw ApiError::io("IO error: stream did not contain valid UTF-8");
    json::Json out = json::Json::object();
    out["content"] = std::move(bytes);
    out["path"] = relative;
    out["size"] = facts.size;
    out["modified_at"] = facts.modified_at;
    co_return json_ok(std::move(out));
}

asio::awaitable<http::Response> write_task_file(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto path = read_path<std::tuple<utils::Uuid, std::string>>(request);
    const std::string relative = std::get<1>(path);
    auto body = read_json_body<records::UpdateFileRequest>(request);
    std::string content = std::move(body.content);
    if (content.size() > kMaxWorktreeFileSize) {
        throw FileFailure{FileFailure::Kind::TooLarge, std::to_string(content.size())}.to_api_error();
    }

    const fs::path worktree = co_await file_worktree(ctx, task);
    auto work = [worktree, relative, content = std::move(content)]() -> std::variant<FileFacts, FileFailure> {
        fs::path full;
        try {
            full = WorktreeFileManager::sanitize_path(worktree, relative);
        } catch (const std::exception& e) {
            return FileFailure{FileFailure::Kind::Io, std::string("Anyhow error: ") + e.what()};
        }
        if (auto refused = refuse_special(full)) return *refused;
        try {
            WorktreeFileManager::write_file_blocking(worktree, relative, content);
        } catch (const std::exception& e) {
            return FileFailure{FileFailure::Kind::Io, std::string("Anyhow error: ") + e.what()};
        }
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) return FileFailure{FileFailure::Kind::Io, "IO error: " + errno_text(errno)};
        return FileFacts{full, static_cast<std::uint64_t>(st.st_size), rfc3339(st.st_mtim)};
    };
    auto result = co_await utils::spawn_blocking(std::move(work));
    if (const auto* f = std::get_if<FileFailure>(&result)) throw f->to_api_error();
    const auto& facts = std::get<FileFacts>(result);
    json::Json out = json::Json::object();
    out["success"] = true;
    out["path"] = relative;
    out["size"] = facts.size;
    out["modified_at"] = facts.modified_at;
    co_return json_ok(std::move(out));
}

asio::awaitable<http::Response> delete_task_file(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto path = read_path<std::tuple<utils::Uuid, std::string>>(request);
    const std::string relative = std::get<1>(path);

    const fs::path worktree = co_await file_worktree(ctx, task);
    auto work = [worktree, relative]() -> std::optional<std::string> {
        try {
            const fs::path full = WorktreeFileManager::sanitize_path(worktree, relative);
            struct stat st {};
            // Only regular files and links go; what a link points to stays.
            if (::lstat(full.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode) &&
                !S_ISDIR(st.st_mode)) {
                return std::string("Path is not a file");
            }
            WorktreeFileManager::delete_file_blocking(worktree, relative);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    };
    auto failure = co_await utils::spawn_blocking(std::move(work));
    if (failure) throw ApiError::io(*failure);
    co_return json_ok(nullptr);
}

}  // namespace

void mount_task_file_routes(http::Router& router, RouteContextPtr context) {
    const middleware::DeploymentPtr deployment = context->deployment;
    const auto with = bound_to(context);
    router.route("GET", "/api/tasks/{task_id}/files", with(&list_task_files));
    router.layer("/api/tasks/{task_id}/files", middleware::load_task_middleware(deployment));

    // A write carries up to 10 MiB of text, escaped as JSON.
    constexpr std::size_t kWriteBodyLimit = 2 * kMaxWorktreeFileSize + 64 * 1024;
    router.route("GET", "/api/tasks/{task_id}/files/{*path}", with(&read_task_file));
    router.route("PUT", "/api/tasks/{task_id}/files/{*path}", with(&write_task_file), kWriteBodyLimit);
    router.route("DELETE", "/api/tasks/{task_id}/files/{*path}", with(&delete_task_file));
    router.layer("/api/tasks/{task_id}/files/{*path}", middleware::load_task_for_file_ops_middleware(deployment));
}

}  // namespace orvanta::server::routes
