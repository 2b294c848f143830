// The runners of the git program: the version check and the plain runner (an
// argument vector, no shell, a time limit).

#include "services/git/cli_support.hpp"
#include "services/git/libgit2.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;
using git::lossy_utf8;
using git::trim;

GitCli::GitCli(std::string github_host) : github_host_(std::move(github_host)) {}

std::string GitCli::check_available() const {
    auto program = git::find_executable("git");
    if (!program) throw GitCliError::not_available();
    git::ProcessSpec spec;
    spec.program = *program;
    spec.args = {"--version"};
    spec.timeout = std::chrono::seconds(30);
    try {
        auto r = git::run_process(spec);
        if (!r.success()) throw GitCliError::not_available();
        return trim(lossy_utf8(r.stdout_bytes));
    } catch (const git::ProcessError&) {
        // A program that cannot be started gives the same kind as one that is not found, so
        // callers handle a single case.
        throw GitCliError::not_available();
    }
}

std::string GitCli::git(const fs::path& folder, const std::vector<std::string>& args,
                        std::chrono::seconds limit) const {
    return git_with_env(folder, args, {}, limit);
}

std::string GitCli::git_with_env(const fs::path& folder, const std::vector<std::string>& args, const Env& env,
                                 std::chrono::seconds limit) const {
    // The conversion can alter bytes that are not valid UTF-8, so get_conflicted_files takes its
    // paths from git_bytes_with_env instead.
    return lossy_utf8(git_bytes_with_env(folder, args, env, limit));
}

git::ProcessResult GitCli::run(const fs::path& folder, const std::vector<std::string>& args, const Env& env,
                               std::chrono::seconds limit) const {
    git::ProcessSpec spec;
    // Stays outside the try below: what this throws reaches the caller unchanged, while a
    // ProcessError from run_process becomes CommandFailed.
    spec.program = git::verified_git_program(*this);
    spec.args.reserve(args.size() + 3);
    // A command that only reads (a status, a listing) would otherwise refresh the
    // index under its lock, making a commit or a delete beside it fail; git's
    // writes take their locks regardless.
    spec.args.push_back("--no-optional-locks");
    // Comes before the caller's arguments, which may open with global options of their own:
    // add_path in /w runs "--no-optional-locks -C /w --literal-pathspecs add -- <path>".
    spec.args.push_back("-C");
    spec.args.push_back(folder.string());
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = env;
    spec.timeout = limit;
    try {
        // A failing exit is returned, not thrown, because add_all accepts one case of exit code 1.
        return git::run_process(spec);
    } catch (const git::ProcessError& e) {
        throw GitCliError::command_failed(e.what());
    }
}

std::string GitCli::git_bytes_with_env(const fs::path& folder, const std::vector<std::string>& args, const Env& env,
                                       std::chrono::seconds limit) const {
    auto r = run(folder, args, env, limit);
    if (!r.success()) throw git::failure_of(r, limit);
    // A member of a local is not moved implicitly on return; without std::move the whole output
    // would be copied.
    return std::move(r.stdout_bytes);
}

bool GitCli::is_valid_branch_name(const std::string& name) {
    // The prefix added below would hide a leading "-" from libgit2, and c_str() would end at a
    // NUL, so "a\0b" would be judged as "a".
    if (name.empty() || name[0] == '-' || name.find('\0') != std::string::npos) return false;
    git::ensure_libgit2();
    int valid = 0;
    std::string full = "refs/heads/" + name;
    // An error from libgit2 itself counts as an invalid name.
    if (git_reference_name_is_valid(&valid, full.c_str()) != 0) return false;
    return valid != 0;
}

bool GitCli::is_safe_revision(const std::string& rev) {
    if (rev.empty() || rev[0] == '-') return false;
    for (unsigned char c : rev) {
        // Refuses control bytes, space and DEL: "HEAD~1" passes, "my branch" does not. The
        // unsigned type lets UTF-8 bytes from 0x80 up pass; as signed chars they would be negative
        // and refused.
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace orvanta::services
