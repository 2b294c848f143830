// Staging and committing with the git program, so that the repository's hooks,
// signing, filters, attributes and index formats apply as they do for its user.

#include <fstream>

#include "services/git/cli_support.hpp"
#include "utils/shell.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;

void GitCli::add_all(const fs::path& worktree, const std::vector<std::string>& leave_out, const Env& env) const {
    std::vector<std::string> args{"add", "-A", "--", "."};
    for (const auto& folder : leave_out) {
        git::require_no_nul(folder);
        args.push_back(":(exclude,literal)" + folder);
    }
    git_with_env(worktree, env.empty() ? args : git::whole_index(args), env);
}

void GitCli::add_path(const fs::path& worktree, const std::string& path) const {
    git::require_no_nul(path);
    // Literal: a name with "*" or ":(" in it is that name, not a pattern.
    git(worktree, {"--literal-pathspecs", "add", "--", path});
}

std::string GitCli::commit(const fs::path& worktree, const std::string& message) const {
    git::require_no_nul(message);
    auto program = git::verified_git_program(*this);
    // The message goes through a file: a long one (a task's description, an agent's
    // summary) would not fit in one argument of the shell's command line. Git tidies
    // it as it tidies "-m".
    const auto temp = git::private_temp_dir("orvanta-commit");
    const fs::path message_file = temp.path() / "message";
    {
        std::ofstream out(message_file, std::ios::binary);
        out << message;
        if (!out.flush()) throw GitCliError::command_failed("cannot write the commit message: " + message_file.string());
    }
    std::string line;
    for (const std::string& word : {program, std::string("-C"), git::folder_text(worktree), std::string("commit"),
                                    std::string("-F"), message_file.string()}) {
        auto q = utils::shell::quote_word(word);
        if (!q) throw GitCliError::command_failed("a NUL character cannot be passed to git");
        if (!line.empty()) line += ' ';
        line += *q;
    }
    return run_git_with_timeout(line, kCommitTimeout);
}

}  // namespace orvanta::services
