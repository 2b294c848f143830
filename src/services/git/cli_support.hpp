#pragma once
// Pieces shared by the files that implement GitCli; not a public interface.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "services/git/process.hpp"
#include "services/git/cli.hpp"
#include "utils/temp_dir.hpp"

namespace orvanta::services::git {

/// The folder as text for a command line or a message, invalid UTF-8 replaced.
std::string folder_text(const std::filesystem::path& p);

/// The git program found on the PATH, checked with `git --version` once per path
/// it is found at (a broken installation is "not available"), not once per
/// command; `NotAvailable` when there is none.
std::string verified_git_program(const GitCli& cli);

/// The `GitCliError` of a child that did not succeed under `limit`.
GitCliError failure_of(const ProcessResult& r, std::chrono::seconds limit);

/// `env` with the locale fixed, for a command whose messages are matched: git
/// translates them in the user's language otherwise.
GitCli::Env with_fixed_locale(GitCli::Env env);

/// `args` for a command that writes an index of the server's own (`GIT_INDEX_FILE`):
/// written whole, since one split into a shared part leaves files in the
/// repository's own folder.
std::vector<std::string> whole_index(std::vector<std::string> args);

/// Commands whose values come from outside refuse anything git could read as an option.
void require_branch(const std::string& name);
void require_revision(const std::string& rev);

/// A NUL cannot reach git: it would cut the value short.
void require_no_nul(std::string_view value);

/// "-z" output cut at its NUL separators (the terminating one ends the last field).
std::vector<std::string_view> nul_fields(std::string_view output);

/// A private folder of the system's temporary directory for one command, removed
/// with the value; `GitCliError` when it cannot be made.
utils::PrivateTempDir private_temp_dir(std::string_view prefix);

}  // namespace orvanta::services::git
