/*
 * Answers the folder, file, image and task search requests by reading the parameters, awaiting a
 * service or database query and turning its result into JSON or raw bytes. Expected service errors
 * are caught in each handler and become its answer, while database errors are passed on through
 * failing_as. Direct calls that read folders and image files go through spawn_blocking, so a slow
 * disk does not hold up the coroutine's thread. The handlers share no changing state of their own;
 * what lasts between requests lies in the deployment's services and the database.
 */
#include "server/routes/file_routes.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "db/models/image.hpp"
#include "db/models/spotlight.hpp"
#include "server/records/answer_records.hpp"
#include "server/records/project_records.hpp"
#include "server/records/query_records.hpp"
#include "services/files/file_service.hpp"
#include "services/files/filesystem.hpp"
#include "services/files/image_store.hpp"
#include "utils/blocking.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = utils::json;
namespace files = services::files;
using files::FilesystemError;
using files::FileServiceError;
using files::ImageError;

// The logger is looked up on the first call and kept; the static's initialization is thread-safe
// by the language.
auto log() {
    static auto l = utils::logger("server::routes::file_routes");
    return l;
}

// Shared by the folder listing and the repository search. Without a path the listing passes no
// folder on, and the search turns to the common folders.
struct ListDirectoryQuery {
    std::optional<std::string> path;
    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ListDirectoryQuery>("ListDirectoryQuery", j::field("path", &ListDirectoryQuery::path));
    }
};

// The handler passes this path on as written; whether it may be served is decided in the file
// service.
struct ServeFileQuery {
    std::string path;
    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<ServeFileQuery>("ServeFileQuery", j::field("path", &ServeFileQuery::path));
    }
};

// Both repository searches get the same pair of limits: the hard one falls 400 ms after the soft
// one.
constexpr auto kSoftLimit = std::chrono::milliseconds(800);
constexpr auto kHardLimit = std::chrono::milliseconds(1200);
// A search below a named folder goes 3 levels deep; one that starts from the common folders gets
// 4.
constexpr std::size_t kDepthBelowPath = 3;
constexpr std::size_t kDepthBelowCommonFolders = 4;
/// Room for the boundaries and part headers around the largest image.
constexpr std::size_t kMultipartOverhead = 64 * 1024;

// Copies field by field from the service's type to the answer's type. A field added to the answer
// record needs a line here too, or it keeps its default value.
records::DirectoryEntry to_record(files::DirectoryEntry e) {
    records::DirectoryEntry r;
    r.name = std::move(e.name);
    r.path = std::move(e.path);
    r.is_directory = e.is_directory;
    r.is_git_repo = e.is_git_repo;
    r.last_modified = e.last_modified;
    return r;
}

// Takes the list by value so that the strings can be moved out of it; the order of the entries is
// kept.
json::Json entries_json(std::vector<files::DirectoryEntry> entries) {
    std::vector<records::DirectoryEntry> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back(to_record(std::move(e)));
    return json::to_json(out);
}

// Headers every served file carries: no type sniffing, and an SVG (which may hold
// script) is rendered sandboxed, never as a document of this origin.
void add_file_headers(http::Response& response, const std::string& mime_type) {
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (mime_type == "image/svg+xml") response.headers.emplace_back("Content-Security-Policy", "sandbox");
}

asio::awaitable<http::Response> list_directory(http::Request& request) {
    auto query = read_query<ListDirectoryQuery>(request);
    std::optional<fs::path> folder;
    if (query.path) folder = fs::path(*query.path);
    // Captures the folder by value, because the lambda is moved into the blocking call and must
    // not depend on this frame's variables.
    auto list = [folder] { return files::FilesystemService::list_directory(folder); };
    files::DirectoryListResponse listing;
    std::optional<std::string> failure;
    try {
        listing = co_await utils::spawn_blocking(std::move(list));
    } catch (const FilesystemError& e) {
        // Only an Io failure is logged. The other kinds are told to the client alone.
        if (e.kind() == FilesystemError::Kind::Io) log()->error("{}", e.what());
        failure = e.what();
    }
    if (failure) co_return json_failure(*failure);
    json::Json data = json::Json::object();
    data["entries"] = entries_json(std::move(listing.entries));
    data["current_path"] = listing.current_path;
    co_return json_ok(std::move(data));
}

asio::awaitable<http::Response> list_git_repos(http::Request& request) {
    auto query = read_query<ListDirectoryQuery>(request);
    std::vector<files::DirectoryEntry> repos;
    std::optional<std::string> failure;
    try {
        if (query.path) {
            const fs::path folder(*query.path);
            // Its result is not used, so it can refuse a folder only by throwing. That happens
            // before the search starts, and a FilesystemError ends in the failure answer below.
            files::FilesystemService::verify_directory(folder);
            std::vector<fs::path> starts{folder};
            repos = co_await files::FilesystemService::list_git_repos_with_timeout(std::move(starts), kSoftLimit,
                                                                                   kHardLimit, kDepthBelowPath);
        } else {
            repos = co_await files::FilesystemService::list_common_git_repos(kSoftLimit, kHardLimit,
                                                                             kDepthBelowCommonFolders);
        }
    } catch (const FilesystemError& e) {
        if (e.kind() == FilesystemError::Kind::Io) log()->error("{}", e.what());
        failure = e.what();
    } catch (const std::exception& e) {
        // A FilesystemError goes out with its own text; anything else gets this prefix and is
        // logged whatever its kind.
        failure = std::string("Failed to read directory: ") + e.what();
        log()->error("{}", *failure);
    }
    if (failure) co_return json_failure(*failure);
    co_return json_ok(entries_json(std::move(repos)));
}

// For a file not found the answer names the path as the client asked for it. For the other kinds
// map_service_error must have an answer, since its result is dereferenced at once.
http::Response file_service_error(const FileServiceError& e, const std::string& requested) {
    if (e.kind() == FileServiceError::Kind::NotFound) return ApiError::not_found(requested).into_response();
    return map_service_error(e)->into_response();
}

asio::awaitable<http::Response> serve_file_by_path(const RouteContext& ctx, http::Request& request) {
    auto query = read_query<ServeFileQuery>(request);
    log()->debug("Serving file: {}", query.path);
    std::optional<files::ServedFile> served;
    std::optional<http::Response> refusal;
    try {
        served = co_await ctx.deployment->file_service()->serve_file(query.path);
    } catch (const FileServiceError& e) {
        refusal = file_service_error(e, query.path);
    }
    // Past this line served holds a value: the call either filled it, set a refusal, or threw
    // something that left the handler.
    if (refusal) co_return std::move(*refusal);
    http::Response response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", served->mime_type);
    // 3600 seconds is one hour, so a browser may show the old content that long after the file has
    // changed on disk.
    response.headers.emplace_back("Cache-Control", "public, max-age=3600");
    add_file_headers(response, served->mime_type);
    response.body = std::move(served->bytes);
    co_return response;
}

// Images

// The image errors' fixed answers; a failure without one of its own is logged here.
http::Response image_error(const ImageError& e) {
    auto error = *map_service_error(e);
    if (error.status() == 500) log()->error("Image operation failed: {}", e.what());
    return error.into_response();
}

// Used for a body that cannot be parsed and, through the route's registration, for one that is too
// large. The client sees the same words in both cases.
http::Response upload_refused() {
    return ApiError(ApiError::Kind::Multipart, 400,
                    "Failed to upload file. Please ensure the file is valid and try again.")
        .into_response();
}

// Finds the boundary, splits the body, picks the image part and stores it. Each step has its own
// refusal, so nothing reaches the store unless the earlier ones passed.
asio::awaitable<http::Response> upload_image(const RouteContext& ctx, http::Request& request) {
    // A missing header is read as empty text and so goes through the same boundary check as a
    // malformed one.
    const auto boundary = multipart_boundary(request.header("Content-Type").value_or(""));
    if (!boundary) co_return http::Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
    std::vector<MultipartPart> parts;
    try {
        parts = parse_multipart(request.body, *boundary);
    } catch (const std::exception&) {
        co_return upload_refused();
    }
    // The first part named "image" wins, and later ones are ignored. The pointer leads into parts,
    // which must stay unchanged until the data and the name have been copied out.
    const MultipartPart* image = nullptr;
    for (const auto& p : parts) {
        if (p.name == "image") {
            image = &p;
            break;
        }
    }
    if (image == nullptr) co_return ApiError(ApiError::Kind::Image, 404, "Image not found.").into_response();
    std::string data(image->data);
    // A part sent without a file name is stored as "image.png".
    std::string name = image->file_name.value_or("image.png");
    db::models::Image row;
    std::optional<http::Response> refusal;
    try {
        row = co_await ctx.deployment->image_store()->store_image(std::move(data), std::move(name));
    } catch (const ImageError& e) {
        refusal = image_error(e);
    }
    if (refusal) co_return std::move(*refusal);
    // The event's values are taken before the row is moved into the answer at the end; after that
    // move its strings could be empty.
    json::Json props = json::Json::object();
    props["image_id"] = row.id.to_string();
    props["size_bytes"] = row.size_bytes;
    // An unknown type is sent as an explicit null, so the key is present in every event.
    if (row.mime_type) props["mime_type"] = *row.mime_type;
    else props["mime_type"] = nullptr;
    ctx.track("image_uploaded", std::move(props));
    co_return json_ok(json::to_json(records::ImageResponse::from_image(std::move(row))));
}

// Looks up the row by id, resolves it to a path in the store and reads the bytes in a blocking
// call.
asio::awaitable<http::Response> serve_image_file(const RouteContext& ctx, http::Request& request) {
    const auto id = read_path<utils::Uuid>(request);
    const auto& store = ctx.deployment->image_store();
    db::models::Image image;
    std::optional<http::Response> refusal;
    try {
        image = co_await store->get_image(id);
    } catch (const ImageError& e) {
        refusal = image_error(e);
    }
    if (refusal) co_return std::move(*refusal);
    const fs::path file = store->get_absolute_path(image);
    // first: the bytes, or the system's text of why they cannot be read.
    auto read = [file]() -> std::pair<bool, std::string> {
        try {
            utils::files::ReadOptions options;
            // The read asks for links not to be followed and for the same kind of size cap that
            // the file service's constant sets, which bounds the memory one request can take.
            options.follow_links = false;
            options.max_bytes = files::kMaxServedFileBytes;
            return {true, utils::files::read_regular_file(file, options)};
        } catch (const std::system_error& e) {
            // A read failure travels back as a value, with false in first and the system's message
            // in second, and becomes an I/O error answer below. Only std::system_error is handled
            // this way.
            return {false, e.code().message()};
        }
    };
    auto bytes = co_await utils::spawn_blocking(std::move(read));
    if (!bytes.first) co_return ApiError::io(bytes.second).into_response();
    http::Response response;
    // An image stored without a type goes out as plain bytes; with the nosniff header the browser
    // will not guess a type for it.
    const std::string mime = image.mime_type.value_or("application/octet-stream");
    response.headers.emplace_back("Content-Type", mime);
    // 31536000 seconds is 365 days, against one hour for files served by path. A browser that
    // holds an image may therefore go on showing it after the image was deleted here.
    response.headers.emplace_back("Cache-Control", "public, max-age=31536000");
    add_file_headers(response, mime);
    response.body = std::move(bytes.second);
    co_return response;
}

// A successful deletion answers with null data; an ImageError takes the same path as in the other
// image routes.
asio::awaitable<http::Response> delete_image(const RouteContext& ctx, http::Request& request) {
    const auto id = read_path<utils::Uuid>(request);
    std::optional<http::Response> refusal;
    try {
        co_await ctx.deployment->image_store()->delete_image(id);
    } catch (const ImageError& e) {
        refusal = image_error(e);
    }
    if (refusal) co_return std::move(*refusal);
    co_return json_ok(nullptr);
}

// The task id goes into the query as it comes, without a check here that the task exists. A query
// that finds no rows gives an empty list.
asio::awaitable<http::Response> list_task_images(const RouteContext& ctx, http::Request& request) {
    const auto task_id = read_path<utils::Uuid>(request);
    auto finding = db::models::Image::find_by_task_id(ctx.deployment->db().pool(), task_id);
    auto images = co_await failing_as(&database_failure, std::move(finding));
    std::vector<records::ImageResponse> out;
    for (auto& image : images) out.push_back(records::ImageResponse::from_image(std::move(image)));
    co_return json_ok(json::to_json(out));
}

// Spotlight

asio::awaitable<http::Response> spotlight_search(const RouteContext& ctx, http::Request& request) {
    auto query = read_query<records::SpotlightQuery>(request);
    // SQLite's LIMIT is signed: a larger limit than it holds means no limit all the same.
    const auto limit = static_cast<std::int64_t>(
        std::min<std::uint64_t>(query.limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // A requested limit of 2^63 arrives here as 9223372036854775807. A plain cast would have made
    // it negative.
    auto searching = db::models::TaskSpotlightItem::search(ctx.deployment->db().pool(), std::move(query.query), limit);
    auto items = co_await failing_as(&database_failure, std::move(searching));
    db::models::SpotlightSearchResponse response;
    for (auto& item : items) response.results.push_back(db::models::SpotlightItem{std::move(item)});
    co_return json_ok(json::to_json(response));
}

}  // namespace

// An image of exactly the largest size still fits, as long as its envelope takes no more than
// 65536 bytes.
std::size_t image_upload_body_limit() { return files::ImageStore::kMaxSizeBytes + kMultipartOverhead; }

// The two folder routes need nothing from the deployment and are registered bare; the others get
// the context through the wrapper.
void mount_file_routes(http::Router& router, RouteContextPtr context) {
    const auto with = bound_to(context);
    router.route("GET", "/api/filesystem/directory", list_directory);
    router.route("GET", "/api/filesystem/git-repos", list_git_repos);
    router.route("GET", "/api/filesystem/serve", with(&serve_file_by_path));
    // A body past the limit is refused before it is read, in the route's own words.
    router.route("POST", "/api/images/upload", with(&upload_image), image_upload_body_limit(), upload_refused());
    router.route("GET", "/api/images/{id}/file", with(&serve_image_file));
    router.route("DELETE", "/api/images/{id}", with(&delete_image));
    router.route("GET", "/api/images/task/{task_id}", with(&list_task_images));
    router.route("GET", "/api/spotlight", with(&spotlight_search));
}

}  // namespace orvanta::server::routes
