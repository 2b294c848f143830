// The project file search as a plain walk of the folder: no index is kept, every
// search reads the folder anew.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "server/routes/projects.hpp"
#include "services/git/libgit2.hpp"
#include "services/git/process.hpp"

namespace orvanta::server::routes {
namespace {

namespace fs = std::filesystem;
using records::SearchMatchType;
using records::SearchMode;
using records::SearchResult;

// A walk stops looking after this many entries, so a huge folder cannot hold a
// blocking thread for long; the hits found so far are answered.
constexpr std::size_t kMaxEntries = 200'000;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The repository's ignore rules, when the folder is (inside) one.
class IgnoreRules {
public:
    explicit IgnoreRules(const fs::path& root) {
        services::git::ensure_libgit2();
        git_repository* repo = nullptr;
        if (git_repository_open(&repo, root.c_str()) == 0) repo_.reset(repo);
    }
    /// `relative` uses "/" and has a trailing "/" for folders.
    bool ignored(const std::string& relative) const {
        if (!repo_) return false;
        int result = 0;
        if (git_ignore_path_is_ignored(&result, repo_.get(), relative.c_str()) != 0) return false;
        return result == 1;
    }

private:
    services::git::RepoPtr repo_;
};

int rank(SearchMatchType type) {
    switch (type) {
    case SearchMatchType::FileName: return 0;
    case SearchMatchType::DirectoryName: return 1;
    case SearchMatchType::FullPath: return 2;
    }
    return 3;
}

}  // namespace

std::vector<SearchResult> search_folder(const fs::path& root, std::string_view query, SearchMode mode,
                                        std::size_t limit) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) throw std::runtime_error("Repository path does not exist");
    const std::string needle = lower(query);
    std::optional<IgnoreRules> rules;
    if (mode == SearchMode::Taskform) rules.emplace(root);

    std::vector<SearchResult> hits;
    std::size_t seen = 0;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) throw std::runtime_error("Failed to read " + services::git::lossy_utf8(root.native()) + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator() && seen < kMaxEntries; it.increment(ec)) {
        if (ec) break;
        ++seen;
        const fs::path& full = it->path();
        const std::string name = full.filename().native();
        // Links are neither followed nor listed as folders.
        const bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
        if (name == ".git") {
            if (is_dir) it.disable_recursion_pending();
            continue;
        }
        std::string relative = services::git::lossy_utf8(full.lexically_relative(root).generic_string());
        if (rules && rules->ignored(is_dir ? relative + "/" : relative)) {
            if (is_dir) it.disable_recursion_pending();
            continue;
        }
        const std::string lower_relative = lower(relative);
        if (lower_relative.find(needle) == std::string::npos) continue;
        SearchMatchType type = SearchMatchType::FullPath;
        if (lower(services::git::lossy_utf8(name)).find(needle) != std::string::npos) {
            type = SearchMatchType::FileName;
        } else if (lower(services::git::lossy_utf8(full.parent_path().filename().native())).find(needle) !=
                   std::string::npos) {
            type = SearchMatchType::DirectoryName;
        }
        hits.push_back({std::move(relative), !is_dir, type});
    }
    // Name matches first, then the shallower and shorter paths.
    std::stable_sort(hits.begin(), hits.end(), [](const SearchResult& a, const SearchResult& b) {
        if (rank(a.match_type) != rank(b.match_type)) return rank(a.match_type) < rank(b.match_type);
        const auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
        if (depth(a.path) != depth(b.path)) return depth(a.path) < depth(b.path);
        if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
        return a.path < b.path;
    });
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

}  // namespace orvanta::server::routes
