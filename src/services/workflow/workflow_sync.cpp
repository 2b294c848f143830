/*
 * Keeps database rows in step with "*.md" workflow files in the user's home and in project
 * repositories, and writes the built-in workflows from embedded text. The syncs for all projects
 * and for one project run the global scope first, then the project scopes, through the same
 * directory routine. That routine loads the scope's stored source paths, lists and reads the
 * folders, upserts what parses, and then deletes rows whose path was not found. Deletion compares
 * path texts, so a file's path must be spelled the same on each run. A folder below a repository
 * is read through the repository's descriptor, other folders by path. A file that fails is logged
 * and skipped, while failed scope queries and deletions end the sync of that scope.
 */
#include "services/workflow/workflow_sync.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>

#include "db/models/project.hpp"
#include "db/models/workflows.hpp"
#include "services/confined_dir.hpp"
#include "utils/assets.hpp"
#include "utils/blocking.hpp"
#include "utils/embedded_assets.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/workflow_parser.hpp"

namespace orvanta::services::workflow {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using db::models::Workflow;
using utils::Uuid;
using utils::workflow::WorkflowParseError;
using utils::workflow::WorkflowParser;

namespace {

std::shared_ptr<spdlog::logger> log() { return utils::logger("services::workflow::workflow_sync"); }

// The one text form of a path here: it is stored as the source path, hashed into the id and
// compared to decide deletions. Changing it would make stored rows look like files that are gone.
std::string path_text(const fs::path& path) { return utils::text::from_utf8_lossy(path.native()); }

std::string debug_path(const fs::path& path) { return utils::text::debug_quoted(path_text(path)); }

std::string debug_set(const std::set<std::string>& paths) {
    std::string out = "{";
    bool first = true;
    for (const auto& p : paths) {
        if (!first) out += ", ";
        first = false;
        out += utils::text::debug_quoted(p);
    }
    return out + "}";
}

std::string debug_list(const std::vector<fs::path>& folders) {
    std::string out = "[";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i) out += ", ";
        out += debug_path(folders[i]);
    }
    return out + "]";
}

std::string debug_project(const std::optional<Uuid>& id) {
    return id ? "Some(" + id->to_string() + ")" : std::string("None");
}

// "x.md" with a stem: ".md" alone has no extension, ".draft.md" has one.
bool has_md_extension(const fs::path& path) {
    // Only the last dot counts and case matters: "x.md" has its dot at 1 and leaves "md",
    // "x.md.bak" leaves "bak", and "x.MD" does not match.
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return name.compare(dot + 1, std::string::npos, "md") == 0;
}

// The stem goes into the row id and is handed to the parser along with the text, so it has to be
// valid UTF-8. A name that is not becomes "unknown", and the path hash in the id is then what
// separates such files.
std::string stem_of(const fs::path& path) {
    std::string stem = path.stem().string();
    if (!utils::text::is_valid_utf8(stem)) return "unknown";
    return stem;
}

// Gives "custom-review-" plus 8 hex digits for a global review.md, and puts the project's id
// before the stem for a project file. Two projects that point at the same absolute folder
// therefore get separate rows. The id depends on the path and not on the content, so an edited
// file updates its row, while a moved file gets a new one.
std::string make_id(const fs::path& path, const std::optional<Uuid>& project_id) {
    const std::string hash = WorkflowSyncService::compute_path_hash(path);
    if (project_id) return fmt::format("custom-{}-{}-{}", project_id->to_string(), stem_of(path), hash);
    return fmt::format("custom-{}-{}", stem_of(path), hash);
}

// Names the same folder, component by component ("a/b/" and "./a/b" are "a/b").
bool same_path(const fs::path& a, const fs::path& b) {
    // Iterating a path yields an empty part for a trailing slash and "." for a dot component, and
    // both are dropped. The root "/" stays a part, so "/a" and "a" differ. The comparison is on
    // text only: ".." is not folded and links are not followed.
    auto components = [](const fs::path& p) {
        std::vector<fs::path> out;
        for (const auto& part : p) {
            if (part.empty() || part == ".") continue;
            out.push_back(part);
        }
        return out;
    };
    return components(a) == components(b);
}

using Sources = std::vector<std::pair<std::string, std::string>>;

// Returns (row id, source path) pairs of one scope: the custom rows of the given project, or the
// global ones when there is no project. Keeping the scopes apart matters because the caller
// deletes from this list, and a global sync must not see project rows.
asio::awaitable<Sources> scope_sources(db::DbPool& pool, std::optional<Uuid> project_id) {
    std::optional<std::string> failure;
    Sources sources;
    try {
        if (project_id) {
            sources = co_await Workflow::find_project_custom_sources(pool, *project_id);
        } else {
            sources = co_await Workflow::find_global_custom_sources(pool);
        }
    } catch (const std::exception& e) {
        // The cause is kept as text and thrown again below as a Database error, so callers meet
        // one error type whatever the database layer threw.
        failure = e.what();
    }
    if (failure) throw WorkflowSyncError::database(*failure);
    co_return sources;
}

// One entry of a listed folder. A folder of a repository has its files read while
// it is listed, through the repository's descriptor; the files of the user's own
// folders are read by their path, as any file of the user is.
struct ListedEntry {
    fs::path path;
    // Set only for a repository file that was read while listing. When this and read_error are
    // both empty, the file has still to be read by its path.
    std::optional<std::string> content;
    // Never set together with content. The file still counts as found, so its stored row survives
    // the failed read.
    std::optional<std::string> read_error;
};

// The entries of a folder, read off the event loop. A refused folder is one that a
// path of the repository leads to through a link out of it: it is not read, and
// the rows stored from it are kept.
struct Listing {
    // Also set when the folder's path is not a directory or the repository itself cannot be
    // opened. Unlike a refused folder, a missing one protects no rows: those stored from it are
    // deleted by the scope's sync.
    bool missing = false;
    bool refused = false;
    std::optional<std::string> error;
    std::vector<ListedEntry> entries;
};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Reads one listed file of a repository's folder from the repository's descriptor:
// a link that stays in the repository is followed, one that leads out of it
// (committed, or swapped in during the sync) is refused, so nothing outside the
// repository is ever read through it.
ListedEntry read_repository_entry(const ConfinedDir& repository, std::vector<std::string> parts,
                                  const fs::path& folder, const std::string& name) {
    ListedEntry entry{folder / name, std::nullopt, std::nullopt};
    parts.push_back(name);
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the process's controlling one. Both can happen before the
    // file type is known.
    auto opened = repository.open(parts, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, ConfinedDir::InnerLinks::Follow);
    if (opened.error) {
        std::string why = errno_text(opened.error);
        // The system's own text for EXDEV speaks of a cross-device link, which would mislead in a
        // log, so the two confinement errors get their own wording.
        if (opened.error == EXDEV) why = "it is a link that leads out of the repository";
        if (opened.error == kPathChanged) why = "a link took the place of a name on its path while it was read";
        entry.read_error = WorkflowParseError::io(why).what();
        return entry;
    }
    const int fd = opened.fd.get();
    struct stat st {};
    // The type is checked on the open descriptor and not on the path, so the file that is checked
    // is the file that is read. Directories, FIFOs and devices named "*.md" stop here. Once the
    // file is known to be regular, the non-blocking flag is taken off again before reading.
    if (::fstat(fd, &st) != 0) {
        entry.read_error = WorkflowParseError::io(errno_text(errno)).what();
        return entry;
    }
    if (!S_ISREG(st.st_mode)) {
        entry.read_error = WorkflowParseError::io("not a regular file").what();
        return entry;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int error = 0;
    std::string text = read_all(fd, std::numeric_limits<std::uint64_t>::max(), error);
    if (error) {
        entry.read_error = WorkflowParseError::io(errno_text(error)).what();
    } else if (!utils::text::is_valid_utf8(text)) {
        entry.read_error = WorkflowParseError::io("stream did not contain valid UTF-8").what();
    } else {
        entry.content = std::move(text);
    }
    return entry;
}

// The plain names of `folder` below `repository`, when it lies below it as written
// ("flows", ".orvanta/workflows"; not "../elsewhere" nor an absolute folder outside).
std::optional<std::vector<std::string>> repository_parts(const fs::path& folder, const fs::path& repository) {
    // Purely textual, without touching the disk: "/r/flows" below "/r" gives "flows", while
    // "/other" gives "../other" and is turned down. The result is empty when no relative form
    // exists, as between an absolute and a relative path. No value means the caller treats the
    // folder as the user's own.
    const fs::path relative = folder.lexically_relative(repository);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    try {
        return ConfinedDir::components(relative.native());
    } catch (const InvalidPathComponent&) {
        return std::nullopt;
    }
}

// A folder of the repository is opened from the repository's descriptor, following
// only links that stay inside the repository, and its files are read the same way.
// Any other folder (a global one, a workflows folder outside the repository) is the
// user's own: it is listed where it names, and its files, links included, are read
// by their paths.
Listing list_folder(const fs::path& folder, const std::optional<fs::path>& repository) {
    Listing out;
    std::optional<ConfinedDir> dir;
    // Set only when the folder lies below the repository. It decides further down how files are
    // read: through this descriptor with `plain` as the folder's position, or later by path.
    std::optional<ConfinedDir> root;
    std::vector<std::string> plain;
    if (repository) {
        if (auto parts = repository_parts(folder, *repository)) {
            root.emplace(*repository);
            if (root->error()) {
                out.missing = true;
                return out;
            }
            // Where the folder's links lead, as plain names read from the repository's
            // descriptor; a link swapped in after this fails the open below.
            auto resolved = root->resolve(*parts, true);
            // Two steps: resolve turns the folder's path into names with links already worked out,
            // then those names are opened as a directory. `plain` is kept because each file is
            // opened again from the repository root through the same names.
            int error = resolved.error;
            if (!error) {
                plain = std::move(resolved.parts);
                auto opened = root->open(plain, O_RDONLY | O_DIRECTORY);
                error = opened.error == ELOOP ? kPathChanged : opened.error;
                // The listing uses the very descriptor that was opened under confinement. Opening
                // `folder` again by its path could land elsewhere if a link changed in between.
                if (!error) dir.emplace(folder, std::move(opened.fd));
            }
            // The three outcomes lead to different treatment of stored rows: a refused folder
            // keeps them, while a missing one lets them be removed. A link that could not be
            // followed must therefore not fall through to the missing case.
            if (error == EXDEV || error == ELOOP || error == kPathChanged) {
                log()->warn("Skipping workflows directory {}: {} {}", debug_path(folder),
                            error == EXDEV ? "it is reached through a link that leads out of"
                                           : "its links could not be followed within",
                            debug_path(*repository));
                out.refused = true;
                return out;
            }
            if (error == ENOENT || error == ENOTDIR) {
                out.missing = true;
                return out;
            }
            if (error) {
                out.error = errno_text(error);
                return out;
            }
        }
    }
    // Reached without a descriptor only for a folder outside the repository or when no repository
    // was given. It is opened by its own path, with no confinement.
    if (!dir) {
        dir.emplace(folder);
        if (dir->error() == ENOENT || dir->error() == ENOTDIR) {
            out.missing = true;
            return out;
        }
        if (dir->error()) {
            out.error = errno_text(dir->error());
            return out;
        }
    }
    // An empty name list opens the folder itself once more. The directory stream needs a
    // descriptor of its own, since closedir closes the one it was given.
    auto listed = dir->open({}, O_RDONLY | O_DIRECTORY);
    // fdopendir takes the descriptor over only on success. It is therefore released after the
    // check below; on failure it is still owned here and gets closed. The error comes from errno
    // if fdopendir failed, or from the open if that failed first.
    DIR* listing = listed.fd ? ::fdopendir(listed.fd.get()) : nullptr;
    if (!listing) {
        out.error = errno_text(listed.fd ? errno : listed.error);
        return out;
    }
    (void)listed.fd.release();  // the listing owns it now
    std::unique_ptr<DIR, int (*)(DIR*)> closing(listing, &::closedir);
    for (;;) {
        const dirent* d = ::readdir(listing);
        if (!d) break;
        const std::string name = d->d_name;
        if (name == "." || name == ".." || !has_md_extension(fs::path(name))) continue;
        if (root) {
            // A failed read does not stop the listing: it is recorded in the entry and reported
            // when that file is synced.
            out.entries.push_back(read_repository_entry(*root, plain, folder, name));
        } else {
            out.entries.push_back(ListedEntry{folder / name, std::nullopt, std::nullopt});
        }
    }
    return out;
}

// The text parsed is the text stored.
struct ParsedFile {
    // Set exactly when parse_error is not, provided the struct comes from parse_text. Check
    // parse_error before using it.
    std::optional<utils::workflow::WorkflowDefinition> def;
    std::string content;
    std::optional<std::string> parse_error;
};

ParsedFile parse_text(std::string content, const fs::path& path) {
    ParsedFile r;
    try {
        // Parsing must come before the move below, which empties the local text. If the parser
        // throws, def and content stay unset and the message goes into parse_error, so the error
        // can be returned from a worker as plain data.
        r.def = WorkflowParser::parse(content, stem_of(path));
        r.content = std::move(content);
    } catch (const WorkflowParseError& e) {
        r.parse_error = e.what();
    }
    return r;
}

}  // namespace

// Hashes the path as it is written, without making it absolute or normal, so "a/x.md" and
// "./a/x.md" give different values. The value is part of stored row ids: another digest or length
// would give every custom row a new id.
std::string WorkflowSyncService::compute_path_hash(const fs::path& path) {
    const std::string text = path_text(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    // Two digits per byte keep leading zeros, so a byte of 0x0a prints as "0a" and the result has
    // a fixed length of 8.
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

std::vector<fs::path> WorkflowSyncService::get_global_workflow_dirs() {
    fs::path home;
    try {
        home = utils::home_dir();
    } catch (const std::exception&) {
        log()->warn("Could not determine home directory for global workflows");
        // An empty list means the home is unknown, not that there are no files. sync_global_only
        // has to tell these apart before it deletes anything.
        return {};
    }
    return {home / ".palvirex" / "workflows", home / ".orvanta" / "workflows"};
}

std::vector<fs::path> WorkflowSyncService::get_project_workflow_dirs(const fs::path& repository,
                                                                   const std::optional<std::string>& workflows_folder) {
    std::vector<fs::path> dirs{repository / ".orvanta" / "workflows", repository / ".palvirex" / "workflows"};
    if (workflows_folder) {
        // Joining with an absolute path replaces the repository path. An empty setting uses the
        // repository path as it is, where joining "" would add a trailing slash.
        const fs::path extra = workflows_folder->empty() ? repository : repository / *workflows_folder;
        bool known = false;
        // With the repository "/r", a setting of "./.orvanta/workflows/" names the first folder
        // again. Were it added, one file would be synced under two path texts, hence two ids and
        // two rows.
        for (const auto& d : dirs) known = known || same_path(d, extra);
        if (!known) dirs.push_back(extra);
    }
    return dirs;
}

std::optional<std::string> WorkflowSyncService::get_workflow_content_from_assets(std::string_view workflow_id) {
    std::string name(workflow_id);
    // Drops the 8 characters of "default-", so "default-fix-bug" and "fix-bug" both look up
    // "fix-bug.md". An unknown name or text that is not UTF-8 gives no value.
    if (workflow_id.size() > 7 && workflow_id.starts_with("default-")) name = std::string(workflow_id.substr(8));
    name += ".md";
    const auto bytes = utils::assets::WorkflowAssets::get(name);
    if (!bytes || !utils::text::is_valid_utf8(*bytes)) return std::nullopt;
    return std::string(*bytes);
}

// Writes one row only if needed. The lookup comes before the upsert because it supplies both the
// comparison and the difference between Added and Updated. Failures of either query surface as
// Database errors.
asio::awaitable<SyncOutcome> WorkflowSyncService::sync_single_workflow(db::DbPool& pool, std::string id,
                                                                       std::string name, std::string content,
                                                                       std::string source_path,
                                                                       std::optional<Uuid> project_id) {
    std::optional<std::string> failure;
    std::optional<Workflow> row;
    try {
        row = co_await Workflow::find_by_id(pool, id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw WorkflowSyncError::database(*failure);
    // The source path is compared as well as the content: the id carries only the stem and four
    // bytes of the path hash, so an equal id does not prove an equal path.
    if (row && row->content == content && row->source_path == source_path) co_return SyncOutcome::Unchanged;

    try {
        co_await Workflow::upsert_custom(pool, id, name, content, source_path, project_id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw WorkflowSyncError::database(*failure);
    log()->debug("Synced workflow '{}' (id: {}) from {}", name, id, utils::text::debug_quoted(source_path));
    if (row) co_return SyncOutcome::Updated;
    co_return SyncOutcome::Added;
}

namespace {

asio::awaitable<SyncOutcome> sync_parsed_file(db::DbPool& pool, fs::path path, ParsedFile parsed,
                                              std::optional<Uuid> project_id) {
    // This check guards the access to def below, which is empty after a failed read or parse. No
    // row is touched in that case, so the last good version stays stored.
    if (parsed.parse_error) throw WorkflowSyncError::parse(*parsed.parse_error);
    const std::string id = make_id(path, project_id);
    co_return co_await WorkflowSyncService::sync_single_workflow(pool, id, parsed.def->name, std::move(parsed.content),
                                                                 path_text(path), project_id);
}

}  // namespace

asio::awaitable<SyncOutcome> WorkflowSyncService::sync_workflow_file(db::DbPool& pool, fs::path path,
                                                                     std::optional<Uuid> project_id) {
    // The file is read once: the text parsed is the text stored.
    auto read = [path] {
        try {
            return parse_text(WorkflowParser::read_file_text(path), path);
        } catch (const WorkflowParseError& e) {
            return ParsedFile{std::nullopt, {}, e.what()};
        }
    };
    ParsedFile r = co_await utils::spawn_blocking(std::move(read));
    co_return co_await sync_parsed_file(pool, std::move(path), std::move(r), project_id);
}


// Upserts the files of one folder and reports which paths it saw; it deletes nothing. The caller
// needs the found sets of all the scope's folders before it can tell which rows are stale.
asio::awaitable<FolderScan> WorkflowSyncService::scan_and_sync_workflow_files(db::DbPool& pool, fs::path folder,
                                                                            std::optional<Uuid> project_id,
                                                                            std::optional<fs::path> repository) {
    FolderScan scan;
    auto list = [folder, repository] { return list_folder(folder, repository); };
    // For a repository folder this step also reads the files' contents, so the blocking file
    // access is over before the first database call.
    const Listing listing = co_await utils::spawn_blocking(std::move(list));
    if (listing.refused) {
        scan.refused = true;
        co_return scan;
    }
    if (listing.missing) {
        log()->debug("Workflows directory does not exist: {}", debug_path(folder));
        co_return scan;
    }
    if (listing.error) {
        log()->warn("Failed to read workflows directory {}: {}", debug_path(folder), *listing.error);
        co_return scan;
    }
    for (const auto& listed : listing.entries) {
        const fs::path& entry = listed.path;
        if (!has_md_extension(entry)) continue;
        // Recorded before the file is synced, so a file that cannot be read or parsed still counts
        // as present. If review.md is broken halfway through an edit, its earlier row stays until
        // the file parses again.
        scan.found.insert(path_text(entry));
        std::optional<std::string> failure;
        SyncOutcome outcome = SyncOutcome::Unchanged;
        try {
            // An entry with content or a read error was handled during the listing and must not be
            // opened again by its path, which would bypass the confinement. Entries with neither
            // are the user's own files.
            if (listed.read_error || listed.content) {
                ParsedFile parsed;
                if (listed.read_error) {
                    parsed.parse_error = listed.read_error;
                } else {
                    parsed = parse_text(*listed.content, entry);
                }
                outcome = co_await sync_parsed_file(pool, entry, std::move(parsed), project_id);
            } else {
                outcome = co_await sync_workflow_file(pool, entry, project_id);
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) {
            log()->warn("Failed to sync workflow {}: {}", debug_path(entry), *failure);
            continue;
        }
        if (outcome == SyncOutcome::Added) ++scan.added;
        if (outcome == SyncOutcome::Updated) ++scan.updated;
    }
    co_return scan;
}

// Works on one scope at a time. `folders` must name all the folders of that scope in a single
// call: a stored path that none of them yields is taken as gone and its row is deleted.
asio::awaitable<WorkflowSyncResult> WorkflowSyncService::sync_workflows_from_directories(
    db::DbPool& pool, std::vector<fs::path> folders, std::optional<Uuid> project_id,
    std::optional<fs::path> repository) {
    const Sources existing = co_await scope_sources(pool, project_id);
    std::set<std::string> existing_paths;
    for (const auto& [id, source] : existing) existing_paths.insert(source);
    log()->debug("Existing workflow paths in DB for project {}: {}", debug_project(project_id),
                 debug_set(existing_paths));

    WorkflowSyncResult result;
    std::set<std::string> found;
    for (const auto& folder : folders) {
        auto scan = co_await scan_and_sync_workflow_files(pool, folder, project_id, repository);
        if (scan.refused) {
            // Not read is not gone: where a folder leads never removes what was stored from it.
            const std::string prefix = path_text(folder / "");
            for (const auto& p : existing_paths) {
                if (p.starts_with(prefix)) found.insert(p);
            }
        }
        found.merge(scan.found);
        result.added += scan.added;
        result.updated += scan.updated;
    }
    log()->debug("Found workflow paths on filesystem across {} dirs: {}", folders.size(), debug_set(found));

    std::set<std::string> to_remove;
    for (const auto& p : existing_paths) {
        // With stored paths a.md and b.md, and b.md and c.md found, only a.md is removed; c.md was
        // already added during the scan.
        if (!found.count(p)) to_remove.insert(p);
    }
    log()->debug("Paths to remove (in DB but not on filesystem): {}", debug_set(to_remove));

    if (!to_remove.empty()) {
        // The rows are read again because the scan has written to the table since the first read.
        // Ids are taken from this fresh list, and every row that carries a stale path is deleted.
        const Sources again = co_await scope_sources(pool, project_id);
        for (const auto& [id, source] : again) {
            if (!to_remove.count(source)) continue;
            std::optional<std::string> failure;
            try {
                co_await Workflow::delete_(pool, id);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            // The first failed deletion ends the sync of this scope. Rows written or deleted
            // before it stay that way, but their counts are lost with the exception.
            if (failure) throw WorkflowSyncError::database(*failure);
            log()->debug("Removed workflow {} (file no longer exists: {})", id, source);
            ++result.removed;
        }
    }
    log()->debug("Sync result for {}: added={}, updated={}, removed={}", debug_list(folders), result.added,
                 result.updated, result.removed);
    co_return result;
}

asio::awaitable<WorkflowSyncResult> WorkflowSyncService::sync_global_only(db::DbPool& pool) {
    auto folders = get_global_workflow_dirs();
    // Stopping here matters: with no folders nothing would be found, and every global custom row
    // would be deleted just because the home directory is unknown.
    if (folders.empty()) co_return WorkflowSyncResult{};
    log()->debug("Syncing global workflows from {} directories", folders.size());
    co_return co_await sync_workflows_from_directories(pool, std::move(folders), std::nullopt);
}

asio::awaitable<WorkflowSyncResult> WorkflowSyncService::sync_all(db::DbPool& pool) {
    WorkflowSyncResult totals;
    std::optional<std::string> failure;
    try {
        const auto global = co_await sync_global_only(pool);
        log()->info("Global workflows sync result: added={}, updated={}, removed={}", global.added, global.updated,
                    global.removed);
        totals += global;
    } catch (const std::exception& e) {
        // A failed global sync is only logged, so the projects still get theirs. Its partial
        // counts do not reach the totals.
        failure = e.what();
    }
    if (failure) log()->warn("Failed to sync global workflows: {}", *failure);

    std::vector<db::models::Project> projects;
    failure.reset();
    try {
        projects = co_await db::models::Project::find_all(pool);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw WorkflowSyncError::database(*failure);

    for (const auto& project : projects) {
        auto folders = get_project_workflow_dirs(project.git_repo_path, project.workflows_folder);
        failure.reset();
        try {
            // The repository path is passed along so that folders below it are read under
            // confinement. If the call throws, nothing is added to the totals for this project and
            // the loop goes on with the next one.
            totals += co_await sync_workflows_from_directories(pool, std::move(folders), project.id,
                                                               fs::path(project.git_repo_path));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->warn("Failed to sync workflows for project {}: {}", project.name, *failure);
    }
    log()->info("Workflow sync complete: {} added, {} updated, {} removed", totals.added, totals.updated,
                totals.removed);
    co_return totals;
}

// Also refreshes the global scope, so the returned totals cover both scopes. A failure of either
// sync is logged, and only a failed project lookup throws.
asio::awaitable<WorkflowSyncResult> WorkflowSyncService::sync_for_project(db::DbPool& pool, Uuid project_id) {
    WorkflowSyncResult totals;
    std::optional<std::string> failure;
    try {
        const auto global = co_await sync_global_only(pool);
        log()->debug("Global workflows sync result: added={}, updated={}, removed={}", global.added, global.updated,
                     global.removed);
        totals += global;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log()->warn("Failed to sync global workflows: {}", *failure);

    std::optional<db::models::Project> project;
    failure.reset();
    try {
        project = co_await db::models::Project::find_by_id(pool, project_id);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw WorkflowSyncError::database(*failure);

    if (project) {
        auto folders = get_project_workflow_dirs(project->git_repo_path, project->workflows_folder);
        // `failure` is known to be empty here: it was reset before the lookup, and a failed lookup
        // has already thrown.
        try {
            totals += co_await sync_workflows_from_directories(pool, std::move(folders), project->id,
                                                               fs::path(project->git_repo_path));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->warn("Failed to sync workflows for project {}: {}", project->name, *failure);
    }
    log()->debug("Project workflow sync complete: {} added, {} updated, {} removed", totals.added, totals.updated,
                 totals.removed);
    co_return totals;
}

// Loads the built-in definitions, pairs each with its embedded text and writes them in one batch.
// It works apart from the folder syncs and takes nothing from the file system scopes.
asio::awaitable<void> WorkflowSyncService::initialize_defaults(db::DbPool& pool) {
    log()->info("Initializing default workflows...");
    std::vector<utils::workflow::WorkflowDefinition> defaults;
    std::optional<std::string> failure;
    try {
        defaults = WorkflowParser::load_default_workflows();
    } catch (const WorkflowParseError& e) {
        failure = e.what();
    }
    if (failure) throw WorkflowSyncError::parse(*failure);
    if (defaults.empty()) {
        log()->warn("No default workflows found to initialize");
        co_return;
    }
    std::vector<db::models::DefaultWorkflowRow> rows;
    for (const auto& def : defaults) {
        std::string content;
        if (auto text = get_workflow_content_from_assets(def.id)) {
            content = std::move(*text);
        } else {
            // A definition without usable embedded text still gets a row, with its name as the
            // heading, so one bad text does not hold up the rest.
            content = "# " + def.name + "\n\n(Content not available)";
        }
        rows.push_back({def.id, def.name, std::move(content)});
    }
    // Every row is written, changed or not, so that the table holds the built-ins of
    // this version whatever was done to it by hand; all in one transaction, which
    // costs a start one commit instead of one per workflow. A failure writes none.
    std::vector<bool> existed;
    try {
        existed = co_await Workflow::upsert_defaults(pool, std::move(rows));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw WorkflowSyncError::database(*failure);
    std::size_t created = 0;
    std::size_t rewritten = 0;
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        const auto& def = defaults[i];
        // The flags are read by position, so `rows` must be built in the order of `defaults`, one
        // row for each definition. Skipping a definition above would shift the flags. They affect
        // only the counts and log lines.
        if (!existed[i]) {
            ++created;
            log()->info("Loaded new default workflow: '{}' ({})", def.name, def.id);
        } else {
            ++rewritten;
            log()->debug("Updated existing workflow: '{}' ({})", def.name, def.id);
        }
    }
    log()->info("Default workflows initialization complete: {} new, {} updated", created, rewritten);
}

}  // namespace orvanta::services::workflow
