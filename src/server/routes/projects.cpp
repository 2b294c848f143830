/*
 * Serves the /api/projects routes, from registering a project to searching its files and opening
 * it in an editor. The route table at the end binds handlers to paths, and the handlers under a
 * project's id rely on the loader having put that project on the request. Folder checks, folder
 * preparation and tree walks go through spawn_blocking, git work through AsyncGit, so that the
 * coroutines don't wait on them in place. Many handlers note an exception in a local variable and
 * act on it after the catch block, where co_await is allowed again.
 */
#include "server/routes/projects.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "server/records/chat_records.hpp"
#include "server/records/git_records.hpp"
#include "server/records/project_records.hpp"
#include "server/middleware/model_loaders.hpp"
#include "server/routes/github.hpp"
#include "services/git_async.hpp"
#include "services/github/github_service.hpp"
#include "services/config/editor.hpp"
#include "services/git/process.hpp"
#include "services/project/project_service.hpp"
#include "server/text_limits.hpp"
#include "utils/blocking.hpp"
#include "utils/datetime.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = utils::json;
namespace models = db::models;
using services::project::ProjectService;
using services::project::ProjectServiceError;
using utils::Uuid;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::projects"); }

std::string path_text(const fs::path& p) { return services::git::lossy_utf8(p.native()); }

// The path's components without "." and empty ones; ".." and links stay as written.
std::vector<std::string> path_components(const fs::path& p) {
    // For "/a/./b/" the iteration yields "/", "a", ".", "b" and an empty last part, and the result
    // is "/", "a", "b". The root stays a component, so an absolute path never equals a relative
    // one.
    std::vector<std::string> out;
    for (const auto& part : p) {
        if (part.empty() || part == ".") continue;
        out.push_back(part.native());
    }
    return out;
}

// Registration

namespace limits = server::text_limits;

// The name reaches every run's environment, the path git and file names, the
// scripts a shell's command line, the file lists file names; the icon is a short
// text shown beside the name.
template <class Fields>
void check_project_texts(const Fields& p) {
    // Create and update payloads both pass through here before any lookup or folder preparation.
    // The workflows folder is not in this list; update_project checks it by itself.
    limits::require_text("name", p.name, limits::kNameBytes);
    limits::require_text("icon", p.icon, limits::kNameBytes);
    limits::require_text("git_repo_path", p.git_repo_path, limits::kPathBytes);
    limits::require_text("setup_script", p.setup_script, limits::kShellTextBytes);
    limits::require_text("dev_script", p.dev_script, limits::kShellTextBytes);
    limits::require_text("cleanup_script", p.cleanup_script, limits::kShellTextBytes);
    limits::require_text("copy_files", p.copy_files, limits::kShellTextBytes);
    limits::require_text("rule_folders", p.rule_folders, limits::kShellTextBytes);
    limits::require_text("always_included_rules", p.always_included_rules, limits::kShellTextBytes);
}

asio::awaitable<http::Response> create_project(const RouteContext& ctx, http::Request& request) {
    auto payload = read_json_body<models::CreateProject>(request);
    check_project_texts(payload);
    auto& pool = ctx.deployment->db().pool();

    const Uuid id = Uuid::new_v4();
    log()->debug("Creating project '{}'", payload.name);

    // The tilde is expanded first, because to the file system "~/x" is just a relative path. The
    // absolute form serves the duplicate lookup; the preparation below starts again from the
    // expanded form, and its result is what gets stored.
    const fs::path expanded = utils::path::expand_tilde(payload.git_repo_path);
    if (expanded.empty()) throw ApiError::io("cannot make an empty path absolute");
    const fs::path absolute = ProjectService::make_absolute(expanded.native());

    std::optional<models::Project> existing;
    std::optional<std::string> failure;
    try {
        std::string absolute_text = path_text(absolute);
        existing = co_await models::Project::find_by_git_repo_path(pool, std::move(absolute_text));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A failed lookup doesn't show that the path is unused, so the request ends here, before the
    // folder is prepared.
    if (failure) throw models::ProjectError::git_repo_check_failed(*failure);
    if (existing) co_return json_failure("A project with this git repository path already exists");

    const bool use_existing = payload.use_existing_repo;
    // The lambda owns copies of what it needs, so the work doesn't depend on this frame's payload.
    auto prepare = [expanded, use_existing] { return ProjectService::prepare_project_path(expanded.native(), use_existing); };
    fs::path prepared;
    try {
        prepared = co_await utils::spawn_blocking(std::move(prepare));
    } catch (const ProjectServiceError& e) {
        // Only a ProjectServiceError becomes a message for the caller; any other exception leaves
        // the handler as it is.
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to prepare project path: {}", *failure);
        co_return json_failure(*failure);
    }

    payload.git_repo_path = path_text(prepared);
    // Defaults fill only fields that were not sent. An empty string counts as sent and is stored
    // empty, which lets a caller ask for no rule folders at all.
    if (!payload.rule_folders) payload.rule_folders = std::string(kDefaultRuleFolders);
    if (!payload.always_included_rules) payload.always_included_rules = std::string(kDefaultAlwaysIncludedRules);

    std::optional<models::Project> created;
    try {
        created = co_await models::Project::create(pool, payload, id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Past this line created holds a project, so the dereferences below need no check of their
    // own.
    if (failure) throw models::ProjectError::create_failed(*failure);

    // The event carries the id and three flags; the name, the path and the script texts stay out
    // of it.
    json::Json properties = json::Json::object();
    properties["project_id"] = id.to_string();
    properties["use_existing_repo"] = use_existing;
    properties["has_setup_script"] = created->setup_script.has_value();
    properties["has_dev_script"] = created->dev_script.has_value();
    ctx.track("project_created", std::move(properties));
    co_return json_ok(json::to_json(*created));
}

asio::awaitable<http::Response> validate_folder(http::Request& request) {
    auto query = read_query<records::ValidateFolderQuery>(request);
    const fs::path path = utils::path::expand_tilde(query.path);

    auto check = [path] {
        records::FolderCheck out;
        struct stat st {};
        // A path that can't be stat'ed is still valid, since a new project may be created there. A
        // directory is valid too, with or without a repository, while anything else, such as a
        // plain file, gets the error.
        if (::stat(path.c_str(), &st) != 0) {
            out.is_valid = true;
        } else if (S_ISDIR(st.st_mode)) {
            struct stat git {};
            const fs::path dot_git = path / ".git";
            out.is_valid = true;
            // Only a .git directory counts. A .git file, as a linked worktree has, leaves has_git
            // false.
            out.has_git = ::stat(dot_git.c_str(), &git) == 0 && S_ISDIR(git.st_mode);
            out.exists = true;
        } else {
            out.exists = true;
            out.error = "Path is not a directory";
        }
        return out;
    };
    const auto result = co_await utils::spawn_blocking(std::move(check));
    co_return json_ok(json::to_json(result));
}

asio::awaitable<http::Response> suggest_project_path(const RouteContext& ctx, http::Request& request) {
    const auto query = read_query<records::SuggestPathQuery>(request);

    const std::string folder = sanitize_folder_name(query.base_name);
    std::optional<std::string> parent_text = query.parent_dir;
    // A parent in the query wins; the configured default is consulted only without one. With
    // neither, there is nothing to suggest and the caller gets a failure message.
    if (!parent_text) {
        parent_text = ctx.deployment->config()->read(
            [](const services::config::Config& c) { return c.default_projects_location; });
    }
    if (!parent_text) co_return json_failure("No parent directory provided and no default projects location set");
    const fs::path parent = utils::path::expand_tilde(*parent_text);

    // The display name keeps the text as typed, while the folder is the sanitized form. For "My
    // App" the suggestion is folder "my-app" with name "My App", or "my-app-2" with "My App 2"
    // when the first is taken.
    const std::string display = query.base_name;
    auto choose = [parent, folder, display] { return find_available_path(parent, folder, display); };
    AvailablePath chosen = co_await utils::spawn_blocking(std::move(choose));

    const records::SuggestedPath out{path_text(chosen.path), chosen.folder_name, path_text(parent),
                                     chosen.project_name};
    co_return json_ok(json::to_json(out));
}

// Reads

asio::awaitable<http::Response> get_projects(const RouteContext& ctx, http::Request&) {
    auto projects = co_await models::Project::find_all(ctx.deployment->db().pool());
    co_return json_ok(json::to_json(projects));
}

asio::awaitable<http::Response> get_project(http::Request& request) {
    co_return json_ok(json::to_json(loaded<models::Project>(request)));
}

asio::awaitable<http::Response> get_project_branches(const RouteContext& ctx, http::Request& request) {
    const fs::path repo = loaded<models::Project>(request).git_repo_path;
    const services::AsyncGit git(ctx.deployment->git());
    auto branches = co_await git.get_all_branches(repo);
    co_return json_ok(json::to_json(branches));
}

/// Most commits one listing answers; `sha` lets the caller go on from any commit.
constexpr std::size_t kCommitLimit = 100;

asio::awaitable<http::Response> get_commits(const RouteContext& ctx, http::Request& request) {
    const auto& project = loaded<models::Project>(request);
    const auto query = read_query<records::ProjectCommitsQuery>(request);

    const services::AsyncGit git(ctx.deployment->git());
    const fs::path repo = project.git_repo_path;
    // Without a base branch in the query, commits are listed against "main".
    const std::string base = query.base_branch.value_or("main");
    auto list = [repo, query, base](const services::GitService& git) { return git.get_branch_commits(repo, query.branch, base, query.sha, kCommitLimit); };
    std::vector<services::CommitInfo> commits;
    // The exception itself is kept, not just its text: after the log line the same object is
    // thrown on, so its type is still there for whoever turns it into a response.
    std::exception_ptr failure;
    try {
        commits = co_await git.run(std::move(list));
    } catch (const std::exception& e) {
        log()->error("Failed to get commits for branch '{}' in project {}: {}", query.branch, project.id, e.what());
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    co_return json_ok(json::to_json(commits));
}

asio::awaitable<http::Response> get_project_repository_info(const RouteContext& ctx, http::Request& request) {
    const auto& project = loaded<models::Project>(request);
    // A copy of the GitHub settings, so the token tested here is the same one used further down,
    // even if the configuration changes while the coroutine is suspended.
    const auto github = ctx.deployment->config()->read([](const services::config::Config& c) { return c.github; });
    if (!github.token()) co_return json_failure("GitHub token not configured. Please authenticate with GitHub first.");

    const services::AsyncGit git(ctx.deployment->git());
    const fs::path repo = project.git_repo_path;
    std::optional<std::string> failure;
    services::github::GitHubRepoInfo info;
    try {
        // The owner and repository name come from the git remote, not from the project's row. They
        // are needed before GitHub can be asked, so a folder without a usable remote ends here
        // with a general message and the details in the log.
        auto remote = co_await git.get_github_repo_info(repo);
        info.owner = std::move(remote.owner);
        info.repo_name = std::move(remote.repo_name);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to get GitHub repo info for project {}: {}", project.id, *failure);
        co_return json_failure("Failed to get GitHub repository information from git remote");
    }
    auto service = github_client(ctx.deployment, *github.token());
    if (!service) co_return http::Response::empty(500);
    using GhKind = services::github::GitHubServiceError::Kind;
    std::optional<services::github::GitHubServiceError> refused;
    services::github::RepositoryInfo repository;
    try {
        repository = co_await service->get_repository(info);
    } catch (const services::github::GitHubServiceError& e) {
        // The whole error is copied because its kind picks the answer below. A refused token and
        // an unreachable repository each get a text of their own and no log line; other kinds are
        // logged and passed on with their message.
        refused = e;
    }
    if (refused) {
        if (refused->kind() == GhKind::TokenInvalid)
            co_return json_failure(kGitHubTokenInvalidText);
        if (refused->kind() == GhKind::RepoNotFoundOrNoAccess)
            co_return json_failure("GitHub repository not found or you don't have access to it.");
        log()->error("Failed to get GitHub repository information: {}", refused->what());
        co_return json_failure(std::string("Failed to retrieve repository information: ") + refused->what());
    }
    log()->info("Retrieved repository information for project {} ({}/{})", project.id, info.owner, info.repo_name);
    co_return json_ok(json::to_json(repository_record(repository)));
}

// Update and deletion

asio::awaitable<http::Response> update_project(const RouteContext& ctx, http::Request& request) {
    // A copy, unlike the references in the read handlers: its old values are still needed after
    // several suspensions, as fallbacks and for the id.
    const auto project = loaded<models::Project>(request);
    auto payload = read_json_body<models::UpdateProject>(request);
    check_project_texts(payload);
    limits::require_text("workflows_folder", payload.workflows_folder, limits::kPathBytes);
    auto& pool = ctx.deployment->db().pool();
    models::ProjectFields fields;
    fields.name = payload.name.value_or(project.name);
    fields.icon = payload.icon.value_or(project.icon);
    // The stored path stands unless the payload names a different folder. Sending the same folder
    // in another spelling skips the lookup and the preparation and keeps the stored text.
    fields.git_repo_path = path_text(project.git_repo_path);

    std::optional<std::string> failure;
    if (payload.git_repo_path) {
        const fs::path expanded = utils::path::expand_tilde(*payload.git_repo_path);
        // Compared component by component: "a//b", "a/./b" and "a/b/" are "a/b".
        if (path_components(expanded) != path_components(project.git_repo_path)) {
            std::optional<models::Project> other;
            try {
                std::string expanded_text = path_text(expanded);
                // The project's own row is left out of the search, so only another project can
                // block the new path.
                other = co_await models::Project::find_by_git_repo_path_excluding_id(pool, std::move(expanded_text),
                                                                                      project.id);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) {
                log()->error("Failed to check for existing git repo path: {}", *failure);
                co_return http::Response::empty(500);
            }
            if (other) co_return json_failure("A project with this git repository path already exists");

            // The folder is prepared before the row is written, so a path that can't be used
            // leaves the project unchanged.
            auto prepare = [expanded] { return ProjectService::prepare_path_for_update(expanded.native()); };
            fs::path prepared;
            try {
                prepared = co_await utils::spawn_blocking(std::move(prepare));
            } catch (const ProjectServiceError& e) {
                failure = e.what();
            }
            if (failure) {
                log()->error("Failed to prepare project path: {}", *failure);
                co_return json_failure(*failure);
            }
            fields.git_repo_path = path_text(prepared);
        }
    }
    // Unlike the name, icon and path above, these fields have no fallback to the stored project:
    // one that is absent from the payload goes to the update as absent.
    fields.setup_script = std::move(payload.setup_script);
    fields.dev_script = std::move(payload.dev_script);
    fields.cleanup_script = std::move(payload.cleanup_script);
    fields.copy_files = std::move(payload.copy_files);
    fields.rule_folders = std::move(payload.rule_folders);
    fields.always_included_rules = std::move(payload.always_included_rules);
    fields.workflows_folder = std::move(payload.workflows_folder);

    std::optional<models::Project> updated;
    try {
        updated = co_await models::Project::update(pool, project.id, std::move(fields));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to update project: {}", *failure);
        throw database_failure(*failure);
    }
    co_return json_ok(json::to_json(*updated));
}

// Stops every running process of the project's tasks, so that none goes on
// writing into rows that the deletion removes. Failures are logged.
asio::awaitable<void> stop_project_processes(const RouteContext& ctx, Uuid project_id) {
    auto& pool = ctx.deployment->db().pool();
    std::vector<models::ExecutionProcess> running;
    std::optional<std::string> failure;
    try {
        // This lists running processes of all projects; the loop below picks out the ones that
        // belong here.
        running = co_await models::ExecutionProcess::find_running(pool);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->warn("Failed to list running processes of project {}: {}", project_id, *failure);
        co_return;
    }
    for (auto& process : running) {
        // Taken before the process is moved into stop_execution, because the warning below still
        // needs the id.
        const Uuid process_id = process.id;
        try {
            // A process doesn't name its project, so the way goes from process to task to project.
            // A process whose task is missing, or belongs to another project, is left running.
            auto task_id = co_await models::ExecutionProcess::find_task_id(pool, process_id);
            std::optional<models::Task> task;
            if (task_id) task = co_await models::Task::find_by_id(pool, *task_id);
            if (!task || task->project_id != project_id) continue;
            const deployment::StopOutcome outcome;
            co_await ctx.deployment->container().stop_execution(std::move(process), outcome);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            log()->warn("Failed to stop execution process {} of project {}: {}", process_id, project_id, *failure);
            // Cleared so that one failure isn't logged again for the next process; the loop goes
            // on to the remaining ones either way.
            failure.reset();
        }
    }
}

asio::awaitable<http::Response> delete_project(const RouteContext& ctx, http::Request& request) {
    const Uuid id = loaded<models::Project>(request).id;
    // This must come before the deletion, since afterwards the tasks that tie a process to this
    // project may be gone and its processes couldn't be found. A failed stop is only logged and
    // doesn't hold up the deletion.
    co_await stop_project_processes(ctx, id);
    std::uint64_t removed = 0;
    std::optional<std::string> failure;
    try {
        removed = co_await models::Project::delete_(ctx.deployment->db().pool(), id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log()->error("Failed to delete project: {}", *failure);
        co_return http::Response::empty(500);
    }
    // The loader found the project, but the row may have gone while the processes were being
    // stopped; then no row is removed and the answer is 404.
    if (removed == 0) co_return http::Response::empty(404);
    co_return json_ok(nullptr);
}

// Search

asio::awaitable<http::Response> search_project_files(const RouteContext& ctx, http::Request& request) {
    const auto& project = loaded<models::Project>(request);
    const auto query = read_query<records::FileSearchQuery>(request);

    // Trimmed first, so a query of blanks alone is refused like an empty one.
    const std::string text(utils::text::trim(query.q));
    if (text.empty()) co_return json_failure("Query parameter 'q' is required and cannot be empty");

    fs::path folder = project.git_repo_path;
    // With a chat the search runs in that chat's worktree instead of the project's repository. It
    // never falls back to the repository, as the hits would then come from a different tree than
    // the one asked for.
    if (query.chat_id) {
        std::optional<std::string> problem;
        try {
            auto chat = co_await models::Chat::find_by_id(ctx.deployment->db().pool(), *query.chat_id);
            if (!chat) {
                problem = "Chat not found";
            } else if (!chat->container_ref) {
                problem = "Chat has no worktree";
            } else {
                folder = *chat->container_ref;
            }
        } catch (const std::exception& e) {
            problem = std::string("Failed to load chat: ") + e.what();
        }
        // The database may still name a worktree that has been removed from disk, so the folder is
        // checked before the search.
        if (!problem) {
            struct stat st {};
            if (::stat(folder.c_str(), &st) != 0) problem = "Worktree path does not exist: " + path_text(folder);
        }
        if (problem) {
            log()->error("Failed to resolve search path: {}", *problem);
            co_return http::Response::empty(500);
        }
    }

    const auto mode = query.mode;
    std::vector<records::SearchResult> hits;
    std::optional<std::string> failure;
    const auto& cache = ctx.deployment->file_search_cache();
    // Three outcomes are told apart: a filled value is a hit even if its list is empty, nullopt is
    // a miss, and an exception is a build error. The last two both lead to the live search, so a
    // broken cache costs time but not the answer.
    std::optional<std::vector<services::files::FileSearchResult>> cached;
    if (cache) {
        const std::string key = folder.string();
        const std::string shown = utils::text::debug_quoted(path_text(folder));
        std::optional<std::string> build_error;
        try {
            cached = co_await cache->search_in_repo(key, text, to_service_mode(mode));
        } catch (const std::exception& e) {
            build_error = e.what();
        }
        if (build_error) {
            log()->error("Cache build error for repo {}: {}", shown, *build_error);
        } else if (cached) {
            log()->debug("Cache hit for repo {}, query: {}, mode: {}", shown, text, search_mode_name(mode));
        } else {
            log()->debug("Cache miss for repo {}, query: {}, mode: {}", shown, text, search_mode_name(mode));
        }
    }
    if (cached) {
        hits = to_records(std::move(*cached));
    } else {
        // The walk reads the folder itself, so it goes to spawn_blocking with its own copies of
        // folder, text and mode.
        auto walk = [folder, text, mode] { return search_folder(folder, text, mode); };
        try {
            hits = co_await utils::spawn_blocking(std::move(walk));
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (failure) {
        log()->error("Failed to search files: {}", *failure);
        co_return http::Response::empty(500);
    }
    co_return json_ok(json::to_json(hits));
}

// Editor

asio::awaitable<http::Response> open_project_in_editor(const RouteContext& ctx, http::Request& request) {
    const auto project = loaded<models::Project>(request);
    // The body may be a JSON null, which means no overrides; both fields then reach chosen_editor
    // unset.
    const auto overrides = read_json_body<std::optional<records::projects::OpenEditorRequest>>(request);

    std::optional<std::string> editor_type;
    std::optional<std::string> custom_command;
    if (overrides) {
        editor_type = overrides->editor_type;
        custom_command = overrides->custom_command;
    }
    auto editor = chosen_editor(*ctx.deployment, editor_type, custom_command);
    const std::string path = path_text(project.git_repo_path);
    // A second copy, because this one is moved away while the log line after the call still prints
    // the path.
    std::string opened = path;
    std::string failure_text = "Failed to open editor for project " + project.id.to_string();
    co_await open_in_editor_or_throw(std::move(editor), std::move(opened), std::move(failure_text));
    log()->info("Opened editor for project {} at path: {}", project.id, path);
    co_return json_ok(nullptr);
}

// Folder names

// Unicode White_Space.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

// Works in two passes: the first maps each code point to a dash, a lowercase letter or digit, or
// nothing; the second joins the runs between dashes with single ones. "My  Cool_App!" becomes
// "my--cool-app" and then "my-cool-app". A name without letters or digits gives an empty string,
// which find_available_path replaces.
std::string sanitize_folder_name(std::string_view name) {
    std::string mapped;
    for (std::size_t i = 0; i < name.size();) {
        // The call moves i past the code point it reads, which is why the loop header has no step.
        const char32_t cp = utils::text::next_code_point(name, i);
        if (is_white_space(cp) || cp == U'-' || cp == U'_') {
            mapped += '-';
        } else if (cp != utils::text::kReplacement && utils::text::is_alnum_code_point(cp)) {
            utils::text::append_utf8(mapped, utils::text::lower_code_point(cp));
        }
    }
    std::string out;
    std::size_t pos = 0;
    // The end of the string acts as a last dash, so the final run is flushed too. Leading,
    // trailing and doubled dashes give empty runs, which are skipped; pos then passes the size and
    // the loop ends, also for an empty string.
    while (pos <= mapped.size()) {
        const std::size_t dash = std::min(mapped.find('-', pos), mapped.size());
        if (dash > pos) {
            if (!out.empty()) out += '-';
            out.append(mapped, pos, dash - pos);
        }
        pos = dash + 1;
    }
    return out;
}

// Picks a name without creating anything. The folder and the display name get the same suffix so
// that they stay recognizable as a pair: if "app" and "app-2" exist, the result is "app-3" with
// "App 3".
AvailablePath find_available_path(const fs::path& parent, std::string folder, std::string display) {
    if (folder.empty()) folder = "new-project";
    if (display.empty()) display = "New Project";
    const auto is_free = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) != 0;
    };
    if (is_free(parent / folder)) return {parent / folder, folder, display};
    // Numbering starts at 2 because the plain name counts as the first. The bound keeps the number
    // of stat calls finite when a folder is crowded.
    for (int n = 2; n <= 1000; ++n) {
        std::string numbered = folder + "-" + std::to_string(n);
        if (is_free(parent / numbered)) return {parent / numbered, numbered, display + " " + std::to_string(n)};
    }
    const auto now = utils::DateTime::now();
    // A clock that reads earlier than a default DateTime is refused, as its seconds would make no
    // sensible suffix.
    if (now < utils::DateTime()) throw ApiError::io("second time provided was later than self");
    const auto seconds = std::to_string(now.unix_seconds());
    return {parent / (folder + "-" + seconds), folder + "-" + seconds, display + " " + seconds};
}

void mount_project_routes(http::Router& router, RouteContextPtr context) {
    using middleware::load_project_middleware;
    const middleware::DeploymentPtr deployment = context->deployment;
    // Wraps handlers that take the route context. validate_folder and get_project need only the
    // request and stand in the table unwrapped.
    const auto with = bound_to(context);

    // One row per route: a route under a project's id names its loader here, where
    // it cannot be left out.
    enum class Loads { Nothing, Project };
    // A handler that calls loaded<models::Project> must be listed with Loads::Project, or there is
    // no project on the request for it to read. The rows with Loads::Nothing have no id in their
    // path to load by.
    const RouteRow<Loads> rows[] = {
        {"GET", "/api/projects", with(&get_projects), Loads::Nothing},
        {"POST", "/api/projects", with(&create_project), Loads::Nothing},
        {"GET", "/api/projects/validate-folder", validate_folder, Loads::Nothing},
        {"GET", "/api/projects/suggest-path", with(&suggest_project_path), Loads::Nothing},
        {"GET", "/api/projects/{id}", get_project, Loads::Project},
        {"PUT", "/api/projects/{id}", with(&update_project), Loads::Project},
        {"DELETE", "/api/projects/{id}", with(&delete_project), Loads::Project},
        {"GET", "/api/projects/{id}/branches", with(&get_project_branches), Loads::Project},
        {"GET", "/api/projects/{id}/commits", with(&get_commits), Loads::Project},
        {"GET", "/api/projects/{id}/repository_info", with(&get_project_repository_info), Loads::Project},
        {"GET", "/api/projects/{id}/search", with(&search_project_files), Loads::Project},
        {"POST", "/api/projects/{id}/open-editor", with(&open_project_in_editor), Loads::Project},
    };
    // Names which Loads value the project loader belongs to, so that the choice made in each row
    // takes effect here.
    mount_table(router, rows, Loads::Project, load_project_middleware(deployment));
}

}  // namespace orvanta::server::routes
