/*
 * Lists the repositories GitHub reports for the configured token, and turns a GitHub repository
 * into a project: a folder in the workspace plus a database record. Both project routes check the
 * submitted texts and locate the folder, but then differ in order. Creation claims the folder,
 * clones and inserts the record last, removing the folder when a step fails; the upsert stores the
 * record first and then pulls or clones. Folder and git work runs in awaited jobs rather than
 * directly in the coroutines.
 */
#include "server/routes/github.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "db/models/project.hpp"
#include "server/records/project_records.hpp"
#include "server/records/query_records.hpp"
#include "services/git_async.hpp"
#include "utils/assets.hpp"
#include "server/text_limits.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = utils::json;
namespace gh = services::github;
namespace models = db::models;
using utils::Uuid;

auto log() { return utils::logger("server::routes::github"); }

constexpr const char* kFolderIcon = "\xF0\x9F\x93\x81";

// Read from the configuration for each request instead of being kept, so a changed token applies
// to the next one.
std::optional<std::string> github_token(const LocalDeploymentPtr& deployment) {
    return deployment->config()->read([](const services::config::Config& c) { return c.github.token(); });
}

// Repository listing

asio::awaitable<http::Response> list_repositories(const LocalDeploymentPtr& deployment, http::Request& request) {
    auto parsed = read_query<records::RepositoryListQuery>(request);
    const auto page = parsed.page;
    const auto token = github_token(deployment);
    if (!token) co_return json_failure("GitHub token not configured. Please authenticate with GitHub first.");
    auto service = github_client(deployment, *token);
    // github_client has already logged the reason, so this exit adds no log line.
    if (!service) co_return http::Response::empty(500);
    std::optional<gh::GitHubServiceError> failure;
    std::vector<gh::RepositoryInfo> repos;
    try {
        repos = co_await service->list_repositories(page);
    } catch (const gh::GitHubServiceError& e) {
        // Only GitHub's own error type is caught; other exceptions leave the handler. The copy
        // outlives the catch block, so the answer can be chosen below.
        failure = e;
    }
    if (failure) {
        // A refused token gets a fixed text asking for a new login and is not logged as an error;
        // the other kinds carry the service's own message.
        if (failure->kind() == gh::GitHubServiceError::Kind::TokenInvalid)
            co_return json_failure(kGitHubTokenInvalidText);
        log()->error("Failed to list GitHub repositories: {}", failure->what());
        co_return json_failure(std::string("Failed to retrieve repositories: ") + failure->what());
    }
    log()->info("Retrieved {} repositories from GitHub (page {})", repos.size(), page);
    std::vector<records::RepositoryInfo> out;
    out.reserve(repos.size());
    for (const auto& r : repos) out.push_back(repository_record(r));
    co_return json_ok(json::to_json(out));
}

// Projects from GitHub

bool usable_folder_name(const std::string& name) {
    // Keeps workspace / name exactly one level below the workspace: "..", "a/b" and "a\b" are
    // refused, and so is an embedded NUL, at which system calls would cut the path short.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

/// The project folder inside the workspace (created when missing), or the answer to
/// give instead.
std::variant<fs::path, http::Response> project_folder(const LocalDeploymentPtr& deployment, const std::string& name) {
    if (!usable_folder_name(name)) return json_failure("The project name must be usable as a single folder name");
    const auto configured = deployment->config()->read([](const services::config::Config& c) { return c.workspace_dir; });
    fs::path workspace;
    if (configured) {
        workspace = *configured;
    } else {
        try {
            // Used only when no workspace is configured. home_dir can throw, and this function
            // reports its failures as answers, so the exception is turned into a 500 here.
            workspace = utils::home_dir() / "orvanta_projects";
        } catch (const std::exception&) {
            log()->error("Unable to determine home directory");
            return http::Response::empty(500);
        }
    }
    std::error_code ec;
    // exists also yields false when the check itself fails; create_directories then sets ec anew,
    // and its result decides.
    if (!fs::exists(workspace, ec)) {
        fs::create_directories(workspace, ec);
        if (ec) {
            log()->error("Failed to create workspace directory: {}", ec.message());
            return http::Response::empty(500);
        }
    }
    // Only the workspace has been created so far, not the project folder. The creation route
    // relies on this: its claim succeeds only if the folder does not exist yet.
    return workspace / name;
}

// Both project routes send this shape. Scripts are reported as present or absent, not by their
// text; callers pass has_value(), so an empty script that was sent counts as present.
json::Json project_event(const Uuid& id, std::int64_t repository_id, const std::string& clone_url, bool setup,
                         bool dev) {
    json::Json p = json::Json::object();
    p["project_id"] = id.to_string();
    p["repository_id"] = repository_id;
    p["clone_url"] = clone_url;
    p["has_setup_script"] = setup;
    p["has_dev_script"] = dev;
    return p;
}

/// Clones into `folder`; the git error's text on failure.
asio::awaitable<std::optional<std::string>> clone_into(const LocalDeploymentPtr& deployment, std::string url,
                                                       fs::path folder, std::optional<std::string> token) {
    // Lives in the coroutine frame, so awaiting the run below keeps it in being until the clone
    // has ended.
    const services::AsyncGit git(deployment->git());
    // The job owns copies of its inputs and turns an exception into its text; nullopt means the
    // clone succeeded.
    auto clone = [url, folder, token](const services::GitService& git) -> std::optional<std::string> {
        try {
            (void)git.clone_repository(url, folder, token);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    };
    co_return co_await git.run(std::move(clone));
}

namespace limits = server::text_limits;

// The name becomes a folder name and every run's environment; the clone address
// and the scripts reach git's and the shell's command lines.
template <class Body>
void check_github_project_texts(const Body& b) {
    // Serves both request bodies, which share these five field names. The routes call it before
    // touching a folder or a record, so a refused text leaves nothing behind.
    limits::require_text("name", b.name, limits::kNameBytes);
    limits::require_text("clone_url", b.clone_url, limits::kPathBytes);
    limits::require_text("setup_script", b.setup_script, limits::kShellTextBytes);
    limits::require_text("dev_script", b.dev_script, limits::kShellTextBytes);
    limits::require_text("cleanup_script", b.cleanup_script, limits::kShellTextBytes);
}

// The steps are ordered so that a failure can be undone: claim the folder, look for a record with
// its path, clone, insert. Once the folder is claimed, the failure answers below first remove it
// again.
asio::awaitable<http::Response> create_project_from_github(const LocalDeploymentPtr& deployment,
                                                           http::Request& request) {
    const auto body = read_json_body<records::CreateProjectFromGitHub>(request);
    check_github_project_texts(body);
    log()->debug("Creating project '{}' from GitHub repository", body.name);

    const std::string name = body.name;
    // project_folder checks and creates directories, so it runs as a blocking job with its own
    // copies of the deployment pointer and the name.
    auto locate = [deployment, name] { return project_folder(deployment, name); };
    auto located = co_await utils::spawn_blocking(std::move(locate));
    // The variant holds either the folder or a finished answer; an answer ends the request before
    // anything is claimed.
    if (auto* answer = std::get_if<http::Response>(&located)) co_return std::move(*answer);
    const fs::path folder = std::get<fs::path>(located);

    // The folder is claimed by creating it: of two requests for one name only one
    // creates it, and the other leaves it alone whatever happens next.
    auto claim = [folder]() -> bool {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link also counts as taken. A check
        // that fails gives a type other than not_found and is refused the same way.
        if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) return false;
        // create_directory returns false if the folder has appeared since the check, so the
        // creation itself settles a race.
        return fs::create_directory(folder, ec) && !ec;
    };
    if (!co_await utils::spawn_blocking(std::move(claim)))
        co_return json_failure("A project with this name already exists in the workspace");
    // Deletes the folder with all its contents, so it may run only after claim returned true;
    // before that the folder could belong to another project.
    auto release = [folder] {
        std::error_code ec;
        fs::remove_all(folder, ec);
        return ec;
    };

    auto& pool = deployment->db().pool();
    const std::string path_text = folder.string();
    std::optional<std::string> lookup_failure;
    bool taken = false;
    try {
        // A record can still name this path although the folder was missing a moment ago, for
        // instance after someone deleted the folder by hand.
        taken = (co_await models::Project::find_by_git_repo_path(pool, path_text)).has_value();
    } catch (const std::exception& e) {
        // C++ does not allow co_await inside a catch block, and the cleanup needs one, so the
        // error is kept as text and handled afterwards.
        lookup_failure = e.what();
    }
    if (lookup_failure || taken) {
        // Moving a copy into the job leaves release usable for the later failure exits.
        auto undo = release;
        co_await utils::spawn_blocking(std::move(undo));
        if (lookup_failure) {
            log()->error("Failed to check for existing git repo path: {}", *lookup_failure);
            co_return http::Response::empty(500);
        }
        co_return json_failure("A project with this git repository path already exists");
    }

    // A missing token does not stop the creation: the clone is simply given an empty optional. The
    // upsert, by contrast, ends without one.
    const auto token = github_token(deployment);
    if (auto failure = co_await clone_into(deployment, body.clone_url, folder, token)) {
        log()->error("Failed to clone repository: {}", *failure);
        auto undo = release;
        // Whatever the clone had already written goes too, so a retry under the same name can
        // claim the folder again.
        co_await utils::spawn_blocking(std::move(undo));
        co_return json_failure("Failed to clone repository: " + *failure);
    }
    log()->info("Successfully cloned repository {} to {}", body.clone_url, path_text);

    models::CreateProject data;
    data.name = body.name;
    data.icon = kFolderIcon;
    data.git_repo_path = path_text;
    // The clone above has already put a repository at git_repo_path.
    data.use_existing_repo = true;
    data.setup_script = body.setup_script;
    data.dev_script = body.dev_script;
    data.cleanup_script = body.cleanup_script;
    // The upsert sets neither this field nor the next one.
    data.rule_folders = kGitHubProjectRuleFolders;
    data.always_included_rules = kGitHubProjectAlwaysIncludedRules;
    const Uuid id = Uuid::new_v4();
    std::optional<models::Project> created;
    std::optional<std::string> insert_failure;
    try {
        // Inserted after the clone, so this route stores no record for a repository it failed to
        // fetch.
        created = co_await models::Project::create(pool, std::move(data), id);
    } catch (const std::exception& e) {
        insert_failure = e.what();
    }
    if (insert_failure) {
        log()->error("Failed to create project: {}", *insert_failure);
        auto undo = release;
        // A failed removal is logged but does not change the answer; if the folder remains, claim
        // refuses the name next time.
        const std::error_code ec = co_await utils::spawn_blocking(std::move(undo));
        if (ec) log()->error("Failed to cleanup cloned repository: {}", ec.message());
        co_return http::Response::empty(500);
    }
    // Tracked only once the insert has succeeded; created holds a value here because the failure
    // case has already returned.
    deployment->hooks().analytics->track(
        "project_created_from_github",
        project_event(created->id, body.repository_id, body.clone_url, body.setup_script.has_value(),
                      body.dev_script.has_value()));
    co_return json_ok(json::to_json(*created));
}

// Works on the record with the caller's id and can be repeated. The record is stored before the
// token check and the git work, and a failure in either does not take it back, so an error answer
// can follow a stored change.
asio::awaitable<http::Response> upsert_project_from_github(const LocalDeploymentPtr& deployment,
                                                           http::Request& request) {
    const auto body = read_json_body<records::UpsertProjectFromGitHub>(request);
    check_github_project_texts(body);
    log()->debug("Upserting project '{}' from GitHub repository", body.name);

    const std::string name = body.name;
    auto locate = [deployment, name] { return project_folder(deployment, name); };
    auto located = co_await utils::spawn_blocking(std::move(locate));
    if (auto* answer = std::get_if<http::Response>(&located)) co_return std::move(*answer);
    const fs::path folder = std::get<fs::path>(located);
    log()->debug("Project directory exists, upserting the project record...");

    models::ProjectFields fields;
    fields.name = body.name;
    fields.icon = kFolderIcon;
    // The path follows from the workspace and the name: workspace "/w" and name "app" store
    // "/w/app".
    fields.git_repo_path = folder.string();
    fields.setup_script = body.setup_script;
    fields.dev_script = body.dev_script;
    fields.cleanup_script = body.cleanup_script;
    std::optional<models::Project> stored;
    std::optional<std::string> upsert_failure;
    try {
        stored = co_await models::Project::upsert(deployment->db().pool(), body.id, std::move(fields));
    } catch (const std::exception& e) {
        upsert_failure = e.what();
    }
    if (upsert_failure) {
        log()->error("Failed to upsert project: {}", *upsert_failure);
        co_return http::Response::empty(500);
    }
    log()->info("Upserted project: {}", stored->id);
    deployment->hooks().analytics->track(
        "project_upserted_from_github",
        project_event(stored->id, body.repository_id, body.clone_url, body.setup_script.has_value(),
                      body.dev_script.has_value()));

    const auto token = github_token(deployment);
    // Both branches below need this to have passed: neither the pull nor the clone is tried
    // without a token.
    if (!token) {
        log()->error("No GitHub token available, can't perform git operations");
        co_return http::Response::empty(500);
    }
    // The same test as the creation's claim, but without creating anything: an existing folder is
    // pulled, an absent one is cloned.
    auto exists = [folder] {
        std::error_code ec;
        return fs::symlink_status(folder, ec).type() != fs::file_type::not_found;
    };
    if (co_await utils::spawn_blocking(std::move(exists))) {
        const services::AsyncGit git(deployment->git());
        // Both failures are answered alike with an empty 500; the step only selects the log text.
        enum class Step { Open, Pull };
        // The token is copied as a plain string, which the check above makes valid, and the job
        // returns nullopt on success.
        auto pull = [folder, token = *token](const services::GitService& git) -> std::optional<std::pair<Step, std::string>> {
            services::git::RepoPtr repo;
            try {
                repo = services::GitService::open(folder);
            } catch (const std::exception& e) {
                return std::pair(Step::Open, std::string(e.what()));
            }
            try {
                // Only a raw pointer is lent here; repo owns the handle and keeps it open until
                // the job returns.
                git.pull_changes(repo.get(), token);
            } catch (const std::exception& e) {
                return std::pair(Step::Pull, std::string(e.what()));
            }
            return std::nullopt;
        };
        const auto failure = co_await git.run(std::move(pull));
        if (failure) {
            if (failure->first == Step::Open) {
                log()->error("Failed to open repository: {}", failure->second);
            } else {
                log()->error("Failed to pull repository: {}", failure->second);
            }
            co_return http::Response::empty(500);
        }
        log()->info("Successfully pulled latest changes at {}", folder.string());
        // This is the record as the upsert returned it; the pull does not alter it.
        co_return json_ok(json::to_json(*stored));
    }
    if (auto failure = co_await clone_into(deployment, body.clone_url, folder, token)) {
        log()->error("Failed to clone repository: {}", *failure);
        // Git's message reaches the caller here, while open and pull failures are only logged.
        co_return json_failure("Failed to clone repository: " + *failure);
    }
    log()->info("Successfully cloned repository {} to {}", body.clone_url, folder.string());
    co_return json_ok(json::to_json(*stored));
}

}  // namespace

// Only GitHubServiceError becomes an empty result; other exceptions pass through to the caller.
std::optional<gh::GitHubService> github_client(const LocalDeploymentPtr& deployment, const std::string& token) {
    std::optional<gh::GitHubService> service;
    try {
        service.emplace(token, deployment->github_settings());
    } catch (const gh::GitHubServiceError& e) {
        log()->error("Failed to create GitHub service: {}", e.what());
    }
    return service;
}

// Copies between two types of the same name, the service's and the one sent to clients. A field
// added to both must also be copied here to reach the answer.
records::RepositoryInfo repository_record(const gh::RepositoryInfo& repo) {
    records::RepositoryInfo r;
    r.id = repo.id;
    r.name = repo.name;
    r.full_name = repo.full_name;
    r.owner = repo.owner;
    r.description = repo.description;
    r.clone_url = repo.clone_url;
    r.ssh_url = repo.ssh_url;
    r.default_branch = repo.default_branch;
    r.is_private = repo.is_private;
    return r;
}

// The handlers take the deployment as an extra first argument; with binds it, so the table rows
// can list them by method and path alone.
void mount_github_routes(http::Router& router, LocalDeploymentPtr deployment) {
    const auto with = bound_to(deployment);
    const RouteRow<NoLoader> rows[] = {
        {"GET", "/api/github/repositories", with(&list_repositories)},
        {"POST", "/api/projects/from-github", with(&create_project_from_github)},
        {"POST", "/api/projects/upsert-from-github", with(&upsert_project_from_github)},
    };
    mount_table(router, rows);
}

}  // namespace orvanta::server::routes
