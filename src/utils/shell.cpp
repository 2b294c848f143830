/*
 * Turns scripts into command lines for the user's shell and locates executables. Command building
 * starts from SHELL, puts the shell's start-up file before the script and returns a command that
 * is not yet started. Lookup searches the existing search path first; on a miss it runs login
 * shells through that same command building to read their PATH, merges the answers and searches
 * again only if something new came in. Failures along the way mostly become an empty result, so
 * callers see "not found" instead of an exception.
 */
#include "utils/shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "utils/assets.hpp"
#include "utils/blocking.hpp"
#include "utils/env.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"

namespace orvanta::utils::shell {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr auto kProbeTimeout = std::chrono::seconds(5);
// printf '%s' "$PATH": prints PATH without a line end or any interpretation.
constexpr std::string_view kPrintPath = "printf '%s' \"$PATH\"";

// `stat` follows symbolic links, so a link to a regular file counts. Any failure, such as a
// missing file or an unreadable directory, gives false.
bool names_regular_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string lossy(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// Goes by the name in the given path and does not resolve links: a link called "sh" that leads to
// bash is `Sh`, and so gets neither "-l" nor a start-up file.
UnixShell::Kind kind_of(const fs::path& p) {
    const auto name = p.filename().native();
    if (name == "zsh") return UnixShell::Kind::Zsh;
    if (name == "bash") return UnixShell::Kind::Bash;
    if (name == "sh") return UnixShell::Kind::Sh;
    return UnixShell::Kind::Other;
}

bool uses_login_flag(UnixShell::Kind k) { return k == UnixShell::Kind::Zsh || k == UnixShell::Kind::Bash; }

// The script has to follow directly after the trailing "-c". For Zsh with a start-up file in
// /home/u, the script `ls` gives the arguments "-l", "-c", "source /home/u/.zshrc; ls".
process::Command build_command(const UnixShell& shell, std::string_view script) {
    auto [program, args] = shell.get_shell_command();
    args.push_back(shell.wrap_command(script));
    process::Command cmd;
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    return cmd;
}

// Asks one shell for its PATH, bounded by kProbeTimeout.
asio::awaitable<std::optional<std::string>> probe(const UnixShell& shell) {
    process::Command cmd = build_command(shell, kPrintPath);
    cmd.env.emplace_back("TERM", "dumb");
    process::CaptureResult r;
    std::optional<std::string> failure;
    try {
        // A shell that has not answered by the limit is killed, not asked to end.
        process::CaptureOptions options;
        options.stop_steps.clear();
        auto capturing = process::capture(cmd, kProbeTimeout, std::move(options));
        r = co_await std::move(capturing);
    } catch (const process::SpawnError&) {
        // Not logged: the fallback shells are probed without checking that they exist, so one that
        // cannot be started is an ordinary outcome.
        co_return std::nullopt;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        logger("utils::shell")->debug("Failed to retrieve PATH from login shell shell={} err={}", cmd.program, *failure);
        co_return std::nullopt;
    }
    if (r.timed_out) {
        logger("utils::shell")
            ->warn("Timed out retrieving PATH from login shell shell={} timeout_secs={}", cmd.program, kProbeTimeout.count());
        co_return std::nullopt;
    }
    if (!r.success() || !text::is_valid_utf8(r.stdout_bytes)) co_return std::nullopt;
    const auto trimmed = text::trim(r.stdout_bytes);
    // Blank output counts as no answer, so `get_fresh_path` never merges an empty PATH.
    if (trimmed.empty()) co_return std::nullopt;
    co_return std::string(trimmed);
}

}  // namespace

std::optional<UnixShell> UnixShell::from_path(const fs::path& path) {
    if (!path.is_absolute() || !names_regular_file(path)) return std::nullopt;
    return UnixShell(kind_of(path), path);
}

UnixShell UnixShell::fallback() { return UnixShell(Kind::Sh, "/bin/sh"); }

UnixShell UnixShell::current_shell() {
    const auto value = env::get("SHELL");
    // Requiring UTF-8 here means that `lossy` later leaves the path as it is, and the command
    // names the same program as SHELL.
    if (!value || !text::is_valid_utf8(*value)) return fallback();
    if (auto s = from_path(*value)) return *s;
    return fallback();
}

// Looked up again on each call, so a start-up file created or removed while the process runs takes
// effect with the next command. A home directory that cannot be determined only means that nothing
// is sourced.
std::optional<fs::path> UnixShell::config_file() const {
    const char* name = nullptr;
    if (kind_ == Kind::Zsh) name = ".zshrc";
    if (kind_ == Kind::Bash) name = ".bashrc";
    if (name == nullptr) return std::nullopt;
    fs::path home;
    try {
        home = utils::home_dir();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    fs::path file = home / name;
    if (!names_regular_file(file)) return std::nullopt;
    return file;
}

std::optional<std::string> UnixShell::source_command() const {
    const auto file = config_file();
    if (!file) return std::nullopt;
    const auto quoted = quote_word(lossy(*file));
    if (!quoted) return std::nullopt;
    return "source " + *quoted;
}

std::string UnixShell::wrap_command(std::string_view command) const {
    // Joined with ";" and not "&&", so a start-up file that ends with a nonzero status does not by
    // itself keep the command from running.
    if (auto src = source_command()) return *src + "; " + std::string(command);
    return std::string(command);
}

// "-c" must stay last, because `build_command` appends the script right behind it.
std::pair<std::string, std::vector<std::string>> UnixShell::get_shell_command() const {
    std::vector<std::string> args;
    if (uses_login_flag(kind_)) args.emplace_back("-l");
    args.emplace_back("-c");
    return {lossy(path_), std::move(args)};
}

bool UnixShell::operator==(const UnixShell& o) const {
    return kind_ == o.kind_ && process::same_path(path_.native(), o.path_.native());
}

std::optional<std::string> quote_word(std::string_view word) {
    if (word.find('\0') != std::string_view::npos) return std::nullopt;
    // Without the quotes an empty word would vanish from the command line and shift the arguments
    // after it.
    if (word.empty()) return std::string("''");
    // These characters mean nothing to a POSIX shell inside a word, so the word can go
    // unquoted; a command line reads better, and agents' flags stay as users wrote them.
    const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
        // Explicit ASCII ranges do not depend on the locale; bytes of multi-byte UTF-8 characters
        // fall outside them, so such words get quoted.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        switch (c) {
        case '-': case '_': case '.': case '/': case ':': case '=': case '+': case ',':
            return true;
        default:
            return false;
        }
    });
    if (plain) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

process::Command get_shell_command(std::string_view script) { return build_command(UnixShell::current_shell(), script); }

process::Command get_shell_command_sync(std::string_view script) { return get_shell_command(script); }

PtyShell get_shell_for_pty() {
    const UnixShell shell = UnixShell::current_shell();
    PtyShell out;
    const fs::path p = shell.path();
    out.program = lossy(p);
    // No "-c" here: the shell reads its commands from the terminal instead of running one script
    // and ending.
    out.args = {"-l"};
    out.env = {{"TERM", "xterm-256color"}, {"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}};
    const std::string name = p.filename().native();
    out.name = text::is_valid_utf8(name) && !name.empty() ? name : "sh";
    return out;
}

std::string merge_paths(std::string_view first, std::string_view second) { return process::merge_paths(first, second); }

std::optional<fs::path> find_in_path(const std::string& name) { return process::find_in_path(name); }

// Probes run one after the other, the current shell first, so its entries lead the merged result:
// "/a:/b" followed by "/b:/c" gives "/a:/b:/c".
asio::awaitable<std::optional<std::string>> get_fresh_path() {
    const UnixShell current = UnixShell::current_shell();
    std::vector<std::string> results;
    if (auto r = co_await probe(current)) results.push_back(std::move(*r));
    const UnixShell fallbacks[] = {UnixShell(UnixShell::Kind::Zsh, "/bin/zsh"),
                                   UnixShell(UnixShell::Kind::Bash, "/bin/bash"), UnixShell::fallback()};
    for (const auto& shell : fallbacks) {
        // Saves a second start of the same shell. Bash at /usr/bin/bash is not equal to the one at
        // /bin/bash, so both are asked.
        if (shell == current) continue;
        if (auto r = co_await probe(shell)) results.push_back(std::move(*r));
    }
    if (results.empty()) co_return std::nullopt;
    std::string merged = results.front();
    for (std::size_t k = 1; k < results.size(); ++k) merged = merge_paths(merged, results[k]);
    co_return merged;
}

asio::awaitable<bool> refresh_path() {
    const auto fresh = co_await get_fresh_path();
    if (!fresh) co_return false;
    // Into the children's search path, never the process environment: other threads
    // read that without the lock.
    const auto changed = process::add_login_path(*fresh);
    // False covers both no shell answering and nothing new in the answers; either way a repeated
    // search would find no more than before.
    if (!changed) co_return false;
    logger("utils::shell")
        ->debug("Refreshed PATH existing={} refreshed={} merged={}", changed->first, *fresh, changed->second);
    co_return true;
}

// `name` is taken by value so that it lives in the coroutine frame: `search` refers to it across
// the suspensions below.
asio::awaitable<std::optional<fs::path>> resolve_executable_path(std::string name) {
    if (text::trim(name).empty()) co_return std::nullopt;
    const fs::path as_path(name);
    if (as_path.is_absolute() && names_regular_file(as_path)) co_return as_path;
    // Reference captures only: GCC 12 destroys by-value captures of a closure in a
    // co_await expression twice.
    auto search = [&name]() -> std::optional<fs::path> {
        try {
            return find_in_path(name);
        } catch (const std::exception&) {
            // An error while searching counts as a miss, so the refresh still gets its chance.
            return std::nullopt;
        }
    };
    // The search touches the file system, so it runs on the blocking pool and not on the event
    // loop's thread.
    if (auto found = co_await spawn_blocking(search)) co_return found;
    if (!co_await refresh_path()) co_return std::nullopt;
    co_return co_await spawn_blocking(search);
}

std::optional<fs::path> resolve_executable_path_blocking(const std::string& name) {
    // The same steps, with the searches on the calling thread: a caller on the blocking
    // pool that waited for a search queued behind it there could wait for ever.
    if (text::trim(name).empty()) return std::nullopt;
    const fs::path as_path(name);
    if (as_path.is_absolute() && names_regular_file(as_path)) return as_path;
    auto search = [&name]() -> std::optional<fs::path> {
        try {
            return find_in_path(name);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    if (auto found = search()) return found;
    // Only the refresh goes through `block_on`, which holds the calling thread until the probes
    // are done.
    if (!runtime::block_on(refresh_path())) return std::nullopt;
    return search();
}

}  // namespace orvanta::utils::shell
