#include "utils/resident.hpp"

#if defined(__linux__)
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>
#endif

namespace orvanta::utils::resident {

#if defined(__linux__)

namespace {

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool writable = true;
    bool ours = false;
    std::size_t rss_kib = 0;
    std::size_t anonymous_kib = 0;
};

/// The number after "Key:" of an smaps line, in KiB.
std::size_t kib_after(std::string_view line, std::string_view key) {
    return static_cast<std::size_t>(std::strtoull(std::string(line.substr(key.size())).c_str(), nullptr, 10));
}

std::vector<Mapping> own_mappings() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    std::vector<Mapping> out;
    if (ec || exe.empty()) return out;
    std::ifstream in("/proc/self/smaps");
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view l(line);
        // A mapping's first line: "start-end perms offset dev inode [path]".
        const auto dash = l.find('-');
        const auto space = l.find(' ');
        if (dash != std::string_view::npos && space != std::string_view::npos && dash < space &&
            l.find(':') > space) {
            Mapping m;
            m.start = std::strtoull(std::string(l.substr(0, dash)).c_str(), nullptr, 16);
            m.end = std::strtoull(std::string(l.substr(dash + 1, space - dash - 1)).c_str(), nullptr, 16);
            m.writable = l.size() > space + 2 && l[space + 2] == 'w';
            const auto slash = l.find('/');
            m.ours = slash != std::string_view::npos && l.substr(slash) == exe;
            out.push_back(m);
            continue;
        }
        if (out.empty()) continue;
        if (l.starts_with("Rss:")) out.back().rss_kib = kib_after(l, "Rss:");
        else if (l.starts_with("Anonymous:")) out.back().anonymous_kib = kib_after(l, "Anonymous:");
    }
    return out;
}

}  // namespace

std::size_t release_program_pages() {
    std::size_t released = 0;
    for (const auto& m : own_mappings()) {
        // A writable mapping or one with a page of its own (relocated data, a
        // breakpoint) would lose its contents: only the file's clean pages go.
        if (!m.ours || m.writable || m.anonymous_kib != 0 || m.rss_kib == 0) continue;
        if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) released += m.rss_kib;
    }
    return released;
}

#else

std::size_t release_program_pages() { return 0; }

#endif

}  // namespace orvanta::utils::resident
