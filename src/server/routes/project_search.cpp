// The project file search: answered from the file-search cache when it holds a
// current index of the folder, else by the live search over the same index
// rules, so both give the same hits for the same tree.

#include "server/routes/projects.hpp"
#include "services/files/file_search.hpp"

namespace orvanta::server::routes {

namespace files = services::files;

files::SearchMode to_service_mode(records::SearchMode mode) {
    return mode == records::SearchMode::Settings ? files::SearchMode::Settings : files::SearchMode::TaskForm;
}

const char* search_mode_name(records::SearchMode mode) {
    return mode == records::SearchMode::Settings ? "Settings" : "TaskForm";
}

std::vector<records::SearchResult> to_records(std::vector<files::FileSearchResult> hits) {
    std::vector<records::SearchResult> out;
    out.reserve(hits.size());
    for (auto& h : hits) {
        records::SearchMatchType type = records::SearchMatchType::FullPath;
        if (h.match_type == files::SearchMatchType::FileName) type = records::SearchMatchType::FileName;
        else if (h.match_type == files::SearchMatchType::DirectoryName) type = records::SearchMatchType::DirectoryName;
        out.push_back({std::move(h.path), h.is_file, type});
    }
    return out;
}

std::vector<records::SearchResult> search_folder(const std::filesystem::path& root, std::string_view query,
                                                 records::SearchMode mode, std::size_t limit) {
    auto hits = files::search_files(root, query, to_service_mode(mode));
    if (hits.size() > limit) hits.resize(limit);
    return to_records(std::move(hits));
}

}  // namespace orvanta::server::routes
