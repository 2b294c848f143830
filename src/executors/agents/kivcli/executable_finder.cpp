#include "executors/agents/kivcli/executable_finder.hpp"

#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "utils/text.hpp"
#include "utils/process.hpp"
#include "utils/shell.hpp"
#include "utils/log.hpp"

// The maker's website; a setting of the build.
#ifndef ORVANTA_WEBSITE_URL
#define ORVANTA_WEBSITE_URL ""
#endif

namespace orvanta::executors::kivcli::executable_finder {

namespace fs = std::filesystem;

namespace {

auto log() { return utils::logger("executors::kivcli::executable_finder"); }

bool has_metadata(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file itself, not a link to it, and the user's own: only then is it ours to change.
void make_executable_if_ours(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    (void)::chmod(p.c_str(), 0755);
}

std::optional<fs::path> running_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

}  // namespace

std::string not_found_text(std::string_view website_url) {
    std::string text =
        "Palvirex executable not found. The bundled palvirex binary is missing.\n"
        "\n"
        "Please either:\n"
        "1. Download the Orvanta desktop app which includes kivcli bundled\n"
        "2. Set a custom kivcli path using base_command_override in executor settings";
    // A build without the address leaves the pointer to it out rather than point nowhere.
    if (!website_url.empty()) text += "\n\nFor more information, visit: " + std::string(website_url);
    return text;
}

std::string not_found_text() { return not_found_text(ORVANTA_WEBSITE_URL); }

fs::path find_executable(std::optional<fs::path> running_exe) {
    const std::string program(kProgram);
    // The search path children get, read under the environment's lock.
    if (const std::string path = utils::process::search_path(); utils::text::is_valid_utf8(path)) {
        std::string_view rest(path);
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            if (!dir.empty()) {
                const fs::path candidate = fs::path(std::string(dir)) / program;
                if (is_regular(candidate)) {
                    log()->info("Using global kivcli from PATH: {}", utils::text::debug_quoted(candidate.string()));
                    return candidate;
                }
            }
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
        }
    }

    if (auto which = utils::shell::find_in_path("which")) {
        utils::process::Command cmd;
        cmd.program = which->string();
        cmd.args = {program};
        try {
            const auto out = utils::process::run_capture(cmd, std::chrono::seconds(5));
            if (out.success()) {
                const std::string text = utils::text::from_utf8_lossy(out.stdout_bytes);
                const std::string_view found = utils::text::trim(text);
                if (!found.empty() && has_metadata(fs::path(std::string(found)))) {
                    log()->info("Using global kivcli from PATH: {}", utils::text::debug_quoted(found));
                    return fs::path(std::string(found));
                }
            }
        } catch (const utils::process::SpawnError&) {
            // No "which" to ask.
        }
    }

    if (!running_exe) running_exe = running_executable();
    if (running_exe && running_exe->has_parent_path()) {
        const fs::path e = running_exe->parent_path();
        std::vector<fs::path> candidates{e / program};
        if (e.has_parent_path() && e.parent_path() != e) {
            const fs::path up = e.parent_path();
            candidates.push_back(up / "Resources" / "bin" / program);
            candidates.push_back(up / "bin" / program);
            if (up.has_parent_path() && up.parent_path() != up)
                candidates.push_back(up.parent_path() / "electron" / "bin" / program);
        }
        for (const auto& c : candidates) {
            if (!has_metadata(c)) continue;
            log()->info("Using bundled kivcli: {}", utils::text::debug_quoted(c.string()));
            make_executable_if_ours(c);
            return c;
        }
    }
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), not_found_text());
}

}  // namespace orvanta::executors::kivcli::executable_finder
