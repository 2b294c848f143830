#include "services/git/cli_support.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "utils/path.hpp"
#include "utils/text.hpp"

namespace orvanta::services::git {

namespace fs = std::filesystem;

std::string folder_text(const fs::path& p) { return lossy_utf8(p.native()); }

std::string verified_git_program(const GitCli& cli) {
    // Never destroyed: work on the blocking pool (a task's worktrees removed after
    // its deletion was answered) may still run git while the process exits.
    static auto* const mutex = new std::mutex;
    static auto* const verified = new std::unordered_set<std::string>;
    const auto found = find_executable("git");
    if (!found) throw GitCliError::not_available();
    std::string program = found->string();
    {
        std::lock_guard lock(*mutex);
        if (verified->contains(program)) return program;
    }
    cli.check_available();
    std::lock_guard lock(*mutex);
    verified->insert(program);
    return program;
}

GitCliError failure_of(const ProcessResult& r, std::chrono::seconds limit) {
    if (r.timed_out) return GitCliError::timeout(static_cast<std::uint64_t>(limit.count()));
    // Some refusals are written to standard output alone ("nothing to commit", for one):
    // with nothing on standard error, that is git's own word on the failure.
    std::string text = trim(lossy_utf8(r.stderr_bytes));
    if (text.empty()) text = trim(lossy_utf8(r.stdout_bytes));
    // A silent exit code is git's answer (a lookup that found nothing); a silent
    // death by a signal is not, and is said as such.
    if (text.empty() && r.term_signal) {
        text = fmt::format("git was ended by signal {} ({})", *r.term_signal, strsignal(*r.term_signal));
    }
    return GitCliError::command_failed(std::move(text));
}

GitCli::Env with_fixed_locale(GitCli::Env env) {
    env.emplace_back("LC_ALL", "C");
    env.emplace_back("LANGUAGE", "");
    return env;
}

std::vector<std::string> whole_index(std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "core.splitIndex=false"});
    return args;
}

void require_branch(const std::string& name) {
    if (!GitCli::is_valid_branch_name(name))
        throw GitCliError::command_failed(fmt::format("invalid branch name: {}", utils::text::debug_quoted(name)));
}

void require_revision(const std::string& rev) {
    if (!GitCli::is_safe_revision(rev))
        throw GitCliError::command_failed(fmt::format("invalid revision: {}", utils::text::debug_quoted(rev)));
}

void require_no_nul(std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        throw GitCliError::command_failed("a NUL character cannot be passed to git");
}

std::vector<std::string_view> nul_fields(std::string_view output) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\0', start);
        if (end == std::string_view::npos) end = output.size();
        fields.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

utils::PrivateTempDir private_temp_dir(std::string_view prefix) {
    try {
        return utils::PrivateTempDir(prefix);
    } catch (const std::system_error& e) {
        throw GitCliError::command_failed(std::string("temp dir create failed: ") + e.what());
    }
}

}  // namespace orvanta::services::git
