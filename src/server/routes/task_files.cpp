// The files of a task's worktree: listing one folder, reading, writing and
// deleting one file. Every path is opened from the worktree's descriptor, following
// only links that stay inside it, and used through what was opened; a path that
// leads out is a refused request (409), anything but a regular file (a folder, a
// FIFO, a device, a socket) is refused, and a ".git" is never written or deleted.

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

/// What a read or a write found: the file's size and time.
struct FileFacts {
    std::uint64_t size = 0;
    std::string modified_at;
};

struct FileRead {
    FileFacts facts;
    std::string bytes;
};

/// A read names its I/O failures as such; a write's are all "Anyhow" failures.
FileFailure refused(const services::WorktreeFileError& e, bool io_named = false) {
    // The repository's own files: a clear refusal, not a failure of the server.
    if (dynamic_cast<const services::WorktreeGitDirRefused*>(&e) ||
        dynamic_cast<const services::WorktreePathRefused*>(&e))
        return FileFailure{FileFailure::Kind::InvalidPath, e.what()};
    if (dynamic_cast<const services::WorktreeNotAFile*>(&e))
        return FileFailure{FileFailure::Kind::InvalidPath, "Path is not a file"};
    if (io_named && e.is_io()) return FileFailure{FileFailure::Kind::Io, "IO error: " + e.io_code().message()};
    return FileFailure{FileFailure::Kind::Io, std::string("Anyhow error: ") + e.what()};
}

/// The confined file's bytes, read through the descriptor that was checked: a link
/// or a FIFO put in place meanwhile is never followed nor read.
std::variant<FileRead, FileFailure> read_confined(const fs::path& worktree, const std::string& relative) {
    std::optional<services::WorktreeOpenFile> file;
    try {
        file = WorktreeFileManager::open_file_blocking(worktree, relative);
    } catch (const services::WorktreeFileError& e) {
        return refused(e, true);
    }
    if (!file) return FileFailure{FileFailure::Kind::NotFound, relative};
    const auto size = static_cast<std::uint64_t>(file->status.st_size);
    if (size > kMaxWorktreeFileSize) return FileFailure{FileFailure::Kind::TooLarge, std::to_string(size)};
    int error = 0;
    FileRead out{{size, rfc3339(file->status.st_mtim)}, services::read_all(file->fd.get(), kMaxWorktreeFileSize, error)};
    if (error == EFBIG) return FileFailure{FileFailure::Kind::TooLarge, std::to_string(kMaxWorktreeFileSize + 1)};
    if (error) return FileFailure{FileFailure::Kind::Io, "IO error: " + errno_text(error)};
    return out;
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
    auto work = [worktree, dir]() -> std::variant<std::vector<services::WorktreeFileEntry>, FileFailure> {
        try {
            return WorktreeFileManager::list_files_blocking(worktree, dir);
        } catch (const services::WorktreePathRefused& e) {
            return refused(e);
        } catch (const std::exception& e) {
            return FileFailure{FileFailure::Kind::Io, e.what()};
        }
    };
    auto result = co_await utils::spawn_blocking(std::move(work));
    if (const auto* f = std::get_if<FileFailure>(&result)) throw f->to_api_error();
    const auto& entries = std::get<std::vector<services::WorktreeFileEntry>>(result);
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
    auto work = [worktree, relative] { return read_confined(worktree, relative); };
    auto result = co_await utils::spawn_blocking(std::move(work));
    if (const auto* f = std::get_if<FileFailure>(&result)) throw f->to_api_error();
    auto& read = std::get<FileRead>(result);
    const FileFacts& facts = read.facts;
    std::string bytes = std::move(read.bytes);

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
    const records::TaskFileContent answer{std::move(bytes), relative, facts.size, facts.modified_at};
    co_return json_ok(json::to_json(answer));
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
        try {
            const struct stat st = WorktreeFileManager::write_file_blocking(worktree, relative, content);
            return FileFacts{static_cast<std::uint64_t>(st.st_size), rfc3339(st.st_mtim)};
        } catch (const services::WorktreeFileError& e) {
            return refused(e);
        }
    };
    auto result = co_await utils::spawn_blocking(std::move(work));
    if (const auto* f = std::get_if<FileFailure>(&result)) throw f->to_api_error();
    const auto& facts = std::get<FileFacts>(result);
    const records::TaskFileWritten answer{true, relative, facts.size, facts.modified_at};
    co_return json_ok(json::to_json(answer));
}

asio::awaitable<http::Response> delete_task_file(const RouteContext& ctx, http::Request& request) {
    const auto task = loaded<models::Task>(request);
    auto path = read_path<std::tuple<utils::Uuid, std::string>>(request);
    const std::string relative = std::get<1>(path);

    const fs::path worktree = co_await file_worktree(ctx, task);
    auto work = [worktree, relative]() -> std::optional<FileFailure> {
        try {
            WorktreeFileManager::delete_file_blocking(worktree, relative);
        } catch (const services::WorktreeGitDirRefused& e) {
            return refused(e);
        } catch (const services::WorktreePathRefused& e) {
            return refused(e);
        } catch (const services::WorktreeNotAFile&) {
            return FileFailure{FileFailure::Kind::InvalidPath, "Path is not a file"};
        } catch (const std::exception& e) {
            return FileFailure{FileFailure::Kind::Io, e.what()};
        }
        return std::nullopt;
    };
    auto failure = co_await utils::spawn_blocking(std::move(work));
    if (failure) throw failure->to_api_error();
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
