#include "utils/shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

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

bool names_regular_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const fs::path& p) { return names_regular_file(p) && ::access(p.c_str(), X_OK) == 0; }

std::string lossy(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// Path components as a list, so that "/usr/bin", "/usr/bin/" and "/usr//bin" compare equal.
std::vector<std::string_view> path_key(std::string_view p) {
    std::vector<std::string_view> parts;
    if (p.starts_with('/')) parts.emplace_back("/");
    std::size_t i = 0;
    bool first = true;
    while (i <= p.size()) {
        const std::size_t j = std::min(p.find('/', i), p.size());
        std::string_view part = p.substr(i, j - i);
        // Interior "." components name nothing; a leading one is kept.
        if (!part.empty() && (part != "." || (first && parts.empty()))) parts.push_back(part);
        first = false;
        i = j + 1;
    }
    return parts;
}

UnixShell::Kind kind_of(const fs::path& p) {
    const auto name = p.filename().native();
    if (name == "zsh") return UnixShell::Kind::Zsh;
    if (name == "bash") return UnixShell::Kind::Bash;
    if (name == "sh") return UnixShell::Kind::Sh;
    return UnixShell::Kind::Other;
}

bool uses_login_flag(UnixShell::Kind k) { return k == UnixShell::Kind::Zsh || k == UnixShell::Kind::Bash; }

process::Command build_command(const UnixShell& shell, std::string_view script) {
    auto [program, args] = shell.get_shell_command();
    args.push_back(shell.wrap_command(script));
    process::Command cmd;
    cmd.program = std::move(program);
    cmd.args = std::move(args);
    return cmd;
}

// Asks one shell for its PATH. Blocking; bounded by kProbeTimeout.
std::optional<std::string> probe(const UnixShell& shell) {
    process::Command cmd = build_command(shell, kPrintPath);
    cmd.env.emplace_back("TERM", "dumb");
    process::CaptureResult r;
    try {
        r = process::run_capture(cmd, kProbeTimeout);
    } catch (const process::SpawnError&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        logger("utils::shell")->debug("Failed to retrieve PATH from login shell shell={} err={}", cmd.program, e.what());
        return std::nullopt;
    }
    if (r.timed_out) {
        logger("utils::shell")
            ->warn("Timed out retrieving PATH from login shell shell={} timeout_secs={}", cmd.program, kProbeTimeout.count());
        return std::nullopt;
    }
    if (!r.success() || !text::is_valid_utf8(r.stdout_bytes)) return std::nullopt;
    const auto trimmed = text::trim(r.stdout_bytes);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

std::optional<UnixShell> UnixShell::from_path(const fs::path& path) {
    if (!path.is_absolute() || !names_regular_file(path)) return std::nullopt;
    return UnixShell(kind_of(path), path);
}

UnixShell UnixShell::fallback() { return UnixShell(Kind::Sh, "/bin/sh"); }

UnixShell UnixShell::current_shell() {
    const auto value = env::get("SHELL");
    if (!value || !text::is_valid_utf8(*value)) return fallback();
    if (auto s = from_path(*value)) return *s;
    return fallback();
}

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
    if (auto src = source_command()) return *src + "; " + std::string(command);
    return std::string(command);
}

std::pair<std::string, std::vector<std::string>> UnixShell::get_shell_command() const {
    std::vector<std::string> args;
    if (uses_login_flag(kind_)) args.emplace_back("-l");
    args.emplace_back("-c");
    return {lossy(path_), std::move(args)};
}

bool UnixShell::operator==(const UnixShell& o) const {
    return kind_ == o.kind_ && path_key(path_.native()) == path_key(o.path_.native());
}

std::optional<std::string> quote_word(std::string_view word) {
    if (word.find('\0') != std::string_view::npos) return std::nullopt;
    if (word.empty()) return std::string("''");
    // These characters mean nothing to a POSIX shell inside a word, so the word can go
    // unquoted; a command line reads better, and agents' flags stay as users wrote them.
    const bool plain = std::all_of(word.begin(), word.end(), [](char c) {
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
    out.args = {"-l"};
    out.env = {{"TERM", "xterm-256color"}, {"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}};
    const std::string name = p.filename().native();
    out.name = text::is_valid_utf8(name) && !name.empty() ? name : "sh";
    return out;
}

std::string merge_paths(std::string_view first, std::string_view second) {
    std::vector<std::string_view> kept;
    std::set<std::vector<std::string_view>> seen;
    for (std::string_view list : {first, second}) {
        std::size_t i = 0;
        while (i <= list.size()) {
            const std::size_t j = std::min(list.find(':', i), list.size());
            const std::string_view entry = list.substr(i, j - i);
            i = j + 1;
            if (entry.empty()) continue;
            if (seen.insert(path_key(entry)).second) kept.push_back(entry);
        }
    }
    std::string out;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k > 0) out += ':';
        out += kept[k];
    }
    return out;
}

std::optional<fs::path> find_in_path(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        fs::path candidate(name);
        if (!is_executable_file(candidate)) return std::nullopt;
        std::error_code ec;
        fs::path abs = fs::absolute(candidate, ec);
        return ec ? candidate : abs;
    }
    const std::string path = env::get("PATH").value_or("");
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find(':', i), path.size());
        const std::string_view dir(path.data() + i, j - i);
        i = j + 1;
        // An empty entry would mean the current folder; never run programs from there implicitly.
        if (dir.empty()) continue;
        fs::path candidate = fs::path(std::string(dir)) / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> get_fresh_path() {
    const UnixShell current = UnixShell::current_shell();
    std::vector<std::string> results;
    if (auto r = co_await spawn_blocking([&current] { return probe(current); })) results.push_back(std::move(*r));
    const UnixShell fallbacks[] = {UnixShell(UnixShell::Kind::Zsh, "/bin/zsh"),
                                   UnixShell(UnixShell::Kind::Bash, "/bin/bash"), UnixShell::fallback()};
    for (const auto& shell : fallbacks) {
        if (shell == current) continue;
        if (auto r = co_await spawn_blocking([&shell] { return probe(shell); })) results.push_back(std::move(*r));
    }
    if (results.empty()) co_return std::nullopt;
    std::string merged = results.front();
    for (std::size_t k = 1; k < results.size(); ++k) merged = merge_paths(merged, results[k]);
    co_return merged;
}

asio::awaitable<bool> refresh_path() {
    const auto fresh = co_await get_fresh_path();
    if (!fresh) co_return false;
    std::string existing, merged;
    {
        // Read, merge and write under one hold of the lock, so concurrent refreshes
        // never drop each other's entries.
        auto guard = env::lock();
        const char* cur = ::getenv("PATH");
        existing.clear();
        if (cur) existing = cur;
        merged = merge_paths(existing, *fresh);
        if (merged == existing) co_return false;
        ::setenv("PATH", merged.c_str(), 1);
    }
    logger("utils::shell")->debug("Refreshed PATH existing={} refreshed={} merged={}", existing, *fresh, merged);
    co_return true;
}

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
            return std::nullopt;
        }
    };
    if (auto found = co_await spawn_blocking(search)) co_return found;
    if (!co_await refresh_path()) co_return std::nullopt;
    co_return co_await spawn_blocking(search);
}

std::optional<fs::path> resolve_executable_path_blocking(const std::string& name) {
    return runtime::block_on(resolve_executable_path(name));
}

}  // namespace orvanta::utils::shell
