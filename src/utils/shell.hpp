#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/process.hpp"

namespace orvanta::utils::shell {

/// The user's Unix shell: its kind (from the program's file name) and absolute path.
class UnixShell {
public:
    enum class Kind { Zsh, Bash, Sh, Other };

    UnixShell(Kind kind, std::filesystem::path path) : kind_(kind), path_(std::move(path)) {}

    /// A shell for an absolute path naming an existing regular file (links followed).
    static std::optional<UnixShell> from_path(const std::filesystem::path& path);
    /// `from_path` of SHELL; "/bin/sh" when SHELL is unset, not UTF-8 or unusable.
    static UnixShell current_shell();
    /// The fallback shell, `Sh` at "/bin/sh".
    static UnixShell fallback();

    Kind kind() const { return kind_; }
    /// A copy of the shell program's path.
    std::filesystem::path path() const { return path_; }

    /// ".zshrc" / ".bashrc" in the home directory when it is an existing regular file.
    std::optional<std::filesystem::path> config_file() const;
    /// "source " + the start-up file's path quoted as one shell word, when there is one.
    std::optional<std::string> source_command() const;
    /// The source command, "; " and `command`; `command` unchanged without one.
    std::string wrap_command(std::string_view command) const;
    /// The program and its flags: "-l", "-c" for Zsh and Bash, "-c" otherwise.
    std::pair<std::string, std::vector<std::string>> get_shell_command() const;

    /// Same kind and the same path, compared component by component.
    bool operator==(const UnixShell& o) const;

private:
    Kind kind_;
    std::filesystem::path path_;
};

/// What an interactive terminal starts: the current shell as a login shell.
struct PtyShell {
    std::string program;
    std::vector<std::string> args;                            ///< always {"-l"}
    std::vector<std::pair<std::string, std::string>> env;     ///< TERM, LANG, LC_ALL
    std::string name;                                         ///< the program's file name, else "sh"
};

/// Quotes `word` as one POSIX shell word: unchanged when it holds only letters, digits
/// and "-_./:=+,", otherwise single-quoted (an empty word becomes ''). Nothing for a
/// word holding a NUL character, which no shell word can carry.
std::optional<std::string> quote_word(std::string_view word);

/// A command, not started, that runs `script` through the current shell: the shell's
/// program and flags, then the wrapped script as one argument. Nothing else is set.
process::Command get_shell_command(std::string_view script);
/// The same command line, for code that starts it synchronously.
process::Command get_shell_command_sync(std::string_view script);

/// The PTY launch description for the current shell.
PtyShell get_shell_for_pty();

/// The executable for a program name or path, or nothing. On a miss the login shells'
/// PATH is merged into the search path (`process::search_path`) and the search runs
/// once more; that can take up to four shell starts of 5 seconds each.
boost::asio::awaitable<std::optional<std::filesystem::path>> resolve_executable_path(std::string name);
/// `resolve_executable_path` from synchronous code: the searches run on the calling
/// thread, a refresh through the runtime bridge. Usable on the blocking pool.
std::optional<std::filesystem::path> resolve_executable_path_blocking(const std::string& name);

/// `process::find_in_path`: the search path alone (blocking; no refresh).
std::optional<std::filesystem::path> find_in_path(const std::string& name);

/// Merges the login shells' PATH into the search path children get and programs are
/// found on (the process environment is never written); true when that changed.
boost::asio::awaitable<bool> refresh_path();
/// The merged PATH reported by the current shell and the fallback shells, or nothing.
boost::asio::awaitable<std::optional<std::string>> get_fresh_path();
/// Entries of `first`, then of `second`, without empty entries and repeats of a path.
std::string merge_paths(std::string_view first, std::string_view second);

}  // namespace orvanta::utils::shell
