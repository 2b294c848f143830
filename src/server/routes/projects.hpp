#pragma once

// The project routes under /api/projects: registration (with the two form
// helpers validate-folder and suggest-path), reads, update, deletion, the
// repository's branches and commits, the file search and the editor.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/router.hpp"
#include "server/records/project_records.hpp"
#include "server/records/query_records.hpp"
#include "server/routes/route_support.hpp"
#include "services/files/file_search.hpp"

namespace orvanta::server::routes {

void mount_project_routes(http::Router& router, RouteContextPtr context);

/// Rule folders stored for a new project that names none.
inline constexpr std::string_view kDefaultRuleFolders =
    ".palvirex/rules,\n.ai/rules,\n.cursor/rules,\n.clinerules,\n.windsurf/rules,\n.continue/rules";
/// Rule files always included for a new project that names none.
inline constexpr std::string_view kDefaultAlwaysIncludedRules =
    "CLAUDE.md,\nAGENTS.MD,\nGEMINI.md,\n.github/copilot-instructions.md";

/// A folder name made of the lower-cased letters and digits of `name`, each run of
/// blanks, "-" and "_" as one "-", nothing else; no "-" at either end. May be empty.
std::string sanitize_folder_name(std::string_view name);

struct AvailablePath {
    std::filesystem::path path;
    std::string folder_name;
    std::string project_name;
};

/// The first of "<folder>", "<folder>-2" ... "<folder>-1000" under `parent` that
/// does not exist (the display name numbered alike), else the folder suffixed with
/// the current second. Empty names become "new-project" / "New Project".
AvailablePath find_available_path(const std::filesystem::path& parent, std::string folder, std::string display);

/// The live search: the files and folders under `root` whose relative path contains
/// `query` (letter case ignored), ranked, at most `limit` (see services/files/file_search.hpp
/// for what each mode covers). Blocking. Throws std::runtime_error("Repository path does not exist").
services::files::SearchMode to_service_mode(records::SearchMode mode);
/// The mode as log lines name it: "TaskForm" or "Settings".
const char* search_mode_name(records::SearchMode mode);
std::vector<records::SearchResult> to_records(std::vector<services::files::FileSearchResult> hits);
std::vector<records::SearchResult> search_folder(const std::filesystem::path& root, std::string_view query,
                                                 records::SearchMode mode, std::size_t limit = 10);

}  // namespace orvanta::server::routes
