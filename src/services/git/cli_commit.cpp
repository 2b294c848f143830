// Staging and committing with the git program, so that the repository's hooks,
// signing, filters, attributes and index formats apply as they do for its user.

#include <fstream>

#include "services/git/cli_support.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;

namespace {

// What "add" says, in its fixed-locale words, when it left out paths beyond a sparse
// checkout's definition and staged the rest.
constexpr std::string_view kOutsideSparse =
    "The following paths and/or pathspecs matched paths that exist\n"
    "outside of your sparse-checkout definition";

}  // namespace

void GitCli::add_all(const fs::path& worktree, const std::vector<std::string>& leave_out, const Env& env) const {
    std::vector<std::string> args{"-c", "advice.updateSparsePath=true", "add", "-A", "--", "."};
    for (const auto& folder : leave_out) {
        git::require_no_nul(folder);
        args.push_back(":(exclude,literal)" + folder);
    }
    const auto r = run(worktree, env.empty() ? args : git::whole_index(args), git::with_fixed_locale(env), kLocalTimeout);
    if (r.success()) return;
    // Git stages every path of the definition and leaves the others to whoever
    // widens it (the server's own plan file among them): that is git's "add -A"
    // of such a checkout, not a failure of it.
    if (!r.timed_out && r.exit_code == 1 && std::string_view(r.stderr_bytes).starts_with(kOutsideSparse)) return;
    throw git::failure_of(r, kLocalTimeout);
}

void GitCli::add_path(const fs::path& worktree, const std::string& path) const {
    git::require_no_nul(path);
    // Literal: a name with "*" or ":(" in it is that name, not a pattern.
    git(worktree, {"--literal-pathspecs", "add", "--", path});
}

std::string GitCli::commit(const fs::path& worktree, const std::string& message, const std::vector<std::string>& only,
                           bool allow_empty) const {
    git::require_no_nul(message);
    // The message goes through a file, as long as it may be (a task's description,
    // an agent's summary); git tidies it as it tidies "-m".
    const auto temp = git::private_temp_dir("orvanta-commit");
    const fs::path message_file = temp.path() / "message";
    {
        std::ofstream out(message_file, std::ios::binary);
        out << message;
        if (!out.flush()) throw GitCliError::command_failed("cannot write the commit message: " + message_file.string());
    }
    std::vector<std::string> args{"--literal-pathspecs", "commit", "-F", message_file.string()};
    if (allow_empty) args.push_back("--allow-empty");
    if (!only.empty()) {
        args.insert(args.end(), {"--only", "--"});
        for (const auto& p : only) {
            git::require_no_nul(p);
            args.push_back(p);
        }
    }
    return git(worktree, args, kCommitTimeout);
}

}  // namespace orvanta::services
