/*
 * Runs the git program for worktree, commit, merge and remote operations and turns its output and
 * failures into typed values. Most commands pass through git_bytes_with_env, which finds and
 * checks the program, adds the common options and throws a GitCliError when git does not succeed;
 * commit goes through the user's shell instead. The parse functions work on text alone and run
 * nothing. Values from outside are checked before they reach a command line, and commands with a
 * token go through token_command, which decides whether the token may be sent and strips it from
 * error text. Temporary message files and private indexes live in a folder that is removed with
 * its owner.
 */
#include "services/git_cli.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "services/git/libgit2.hpp"
#include "services/git/process.hpp"
#include "services/git/worktree_stage.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/shell.hpp"
#include "utils/text.hpp"

namespace orvanta::services {

namespace fs = std::filesystem;
using git::lossy_utf8;
using git::trim;

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto l = utils::logger("services::git_cli");
    return l;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7f can be as plain char.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Escapes quotes, backslashes and newlines so that a value stays on one line of an error message
// with its ends visible. Other control characters pass through unchanged.
std::string quoted_debug(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit digits; one or two
// bytes left over are padded with "=". Empty input gives an empty string.
std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    while (i + 2 < in.size()) {
        // Without the uint8_t casts a byte above 0x7f could be negative and would spread its sign
        // bits over the other two bytes.
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
        i += 3;
    }
    // One byte left: "M" is 0x4D, its digits are 19 and 16, and the result is "TQ==".
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        // Two bytes left: "Ma" gives the digits 19, 22 and 4, so "TWE=".
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string folder_text(const fs::path& p) { return lossy_utf8(p.native()); }

// Looks the program up again on every call, so a git that appears or moves while the process runs
// is noticed.
std::string git_program_or_throw() {
    auto git = git::find_executable("git");
    if (!git) throw GitCliError::not_available();
    return git->string();
}

// The git program, checked with `git --version` once per path it is found at (a
// broken installation is "not available"), not once per command.
std::string verified_git_program(const GitCli& cli) {
    // Never destroyed: work on the blocking pool (a task's worktrees removed after
    // its deletion was answered) may still run git while the process exits.
    static auto* const mutex = new std::mutex;
    static auto* const verified = new std::unordered_set<std::string>;
    std::string program = git_program_or_throw();
    {
        // The lock covers only the lookup. The check below can take as long as its 30-second limit
        // and must not hold up other threads; two of them may then check the same program, which
        // costs a second run and nothing more.
        std::lock_guard lock(*mutex);
        if (verified->contains(program)) return program;
    }
    // Throws before the insert when the check fails, so a failure is not remembered and the next
    // command checks again.
    cli.check_available();
    std::lock_guard lock(*mutex);
    verified->insert(program);
    return program;
}

// Turns an unsuccessful run into the error to throw. The timeout is tested first, since output cut
// off by it says little about the cause; limit is used only for the number in that error.
GitCliError failure_of(const git::ProcessResult& r, std::chrono::seconds limit) {
    if (r.timed_out) return GitCliError::timeout(static_cast<std::uint64_t>(limit.count()));
    // Some refusals are written to standard output alone ("nothing to commit", for one):
    // with nothing on standard error, that is git's own word on the failure.
    std::string text = trim(lossy_utf8(r.stderr_bytes));
    // An empty text is kept as it is: commit_index reads a CommandFailed without text as "no such
    // commit".
    if (text.empty()) text = trim(lossy_utf8(r.stdout_bytes));
    // A silent exit code is git's answer (a lookup that found nothing); a silent
    // death by a signal is not, and is said as such.
    if (text.empty() && r.term_signal) {
        text = fmt::format("git was ended by signal {} ({})", *r.term_signal, strsignal(*r.term_signal));
    }
    return GitCliError::command_failed(std::move(text));
}

// Commands whose values come from outside refuse anything git could read as an option.
void require_branch(const std::string& name) {
    if (!GitCli::is_valid_branch_name(name))
        throw GitCliError::command_failed(fmt::format("invalid branch name: {}", quoted_debug(name)));
}

void require_revision(const std::string& rev) {
    if (!GitCli::is_safe_revision(rev))
        throw GitCliError::command_failed(fmt::format("invalid revision: {}", quoted_debug(rev)));
}

// An error while looking, such as a folder that may not be read, counts as "does not exist"
// instead of throwing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}


/// A private folder of the system's temporary directory (read under the environment
/// lock), removed with the value.
class PrivateTempDir {
public:
    explicit PrivateTempDir(std::string_view prefix) {
        std::string templ = (utils::path::system_temp_dir() / (std::string(prefix) + "-XXXXXX")).string();
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and templ holds the
        // real name only after the call. When it fails the constructor throws and there is no
        // folder to remove.
        if (::mkdtemp(templ.data()) == nullptr)
            throw GitCliError::command_failed("temp dir create failed: " + std::string(std::strerror(errno)));
        path_ = templ;
    }
    // A copy would leave two owners of one folder, and the first to go would delete it under the
    // other.
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    ~PrivateTempDir() {
        // The error code form keeps remove_all from throwing out of a destructor, which could end
        // the process while another exception is on its way.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

// GitCliError

GitCliError::GitCliError(Kind kind, std::string text, std::uint64_t seconds, std::string display)
    : std::runtime_error(std::move(display)), kind_(kind), text_(std::move(text)), seconds_(seconds) {}

GitCliError GitCliError::not_available() {
    return GitCliError(Kind::NotAvailable, "", 0, "git executable not found or not runnable");
}
// The display text is built before text is moved from. The raw text is kept apart from it because
// classify_cli_error and commit_index decide by git's own words, without the prefix.
GitCliError GitCliError::command_failed(std::string text) {
    auto d = "git command failed: " + text;
    return GitCliError(Kind::CommandFailed, std::move(text), 0, std::move(d));
}
GitCliError GitCliError::auth_failed(std::string text) {
    auto d = "authentication failed: " + text;
    return GitCliError(Kind::AuthFailed, std::move(text), 0, std::move(d));
}
GitCliError GitCliError::push_rejected(std::string text) {
    auto d = "push rejected: " + text;
    return GitCliError(Kind::PushRejected, std::move(text), 0, std::move(d));
}
GitCliError GitCliError::rebase_in_progress() {
    return GitCliError(Kind::RebaseInProgress, "", 0, "rebase in progress in this worktree");
}
GitCliError GitCliError::timeout(std::uint64_t seconds) {
    return GitCliError(Kind::Timeout, "", seconds, fmt::format("git command timed out after {} seconds", seconds));
}

// Names the kind with its payload. For example, a failure with the text bad "x" reads
// CommandFailed("bad \"x\"").
std::string GitCliError::debug() const {
    switch (kind_) {
        case Kind::NotAvailable: return "NotAvailable";
        case Kind::CommandFailed: return "CommandFailed(" + quoted_debug(text_) + ")";
        case Kind::AuthFailed: return "AuthFailed(" + quoted_debug(text_) + ")";
        case Kind::PushRejected: return "PushRejected(" + quoted_debug(text_) + ")";
        case Kind::RebaseInProgress: return "RebaseInProgress";
        case Kind::Timeout: return fmt::format("Timeout({})", seconds_);
    }
    return "Unknown";
}

// Runners

GitCli::GitCli(std::string github_host) : github_host_(std::move(github_host)) {}

// Runs the program directly and not through git(), which would come back here by way of
// verified_git_program. A program that is missing, cannot be started or does not succeed is
// reported as NotAvailable alike.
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
        throw GitCliError::not_available();
    }
}

std::string GitCli::git(const fs::path& folder, const std::vector<std::string>& args,
                        std::chrono::seconds limit) const {
    return git_with_env(folder, args, {}, limit);
}

// Returns text: bytes that are not UTF-8 may be changed on the way. A caller that needs file names
// exactly as git wrote them uses git_bytes_with_env.
std::string GitCli::git_with_env(const fs::path& folder, const std::vector<std::string>& args, const Env& env,
                                 std::chrono::seconds limit) const {
    return lossy_utf8(git_bytes_with_env(folder, args, env, limit));
}

// The arguments go to the program as a list with no shell between, so spaces and quotes in them
// need no escaping. Anything but success is thrown, so a command whose exit code is itself an
// answer, as in has_staged_changes, cannot use this.
std::string GitCli::git_bytes_with_env(const fs::path& folder, const std::vector<std::string>& args, const Env& env,
                                       std::chrono::seconds limit) const {
    git::ProcessSpec spec;
    spec.program = verified_git_program(*this);
    spec.args.reserve(args.size() + 3);
    // A command that only reads (a status, a listing) would otherwise refresh the
    // index under its lock, making a commit or a delete beside it fail; git's
    // writes take their locks regardless.
    spec.args.push_back("--no-optional-locks");
    // Like the option before it, -C belongs to git itself and has to stand before the subcommand
    // that args begins with.
    spec.args.push_back("-C");
    spec.args.push_back(folder.string());
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = env;
    spec.timeout = limit;
    git::ProcessResult r;
    try {
        r = git::run_process(spec);
    } catch (const git::ProcessError& e) {
        throw GitCliError::command_failed(e.what());
    }
    if (!r.success()) throw failure_of(r, limit);
    return std::move(r.stdout_bytes);
}

// The line is read by the user's shell, so the caller must have quoted each word, as commit does.
// No -C or lock option is added here.
std::string GitCli::run_git_with_timeout(const std::string& command_line, std::chrono::seconds limit) const {
    git::ProcessSpec spec;
    spec.program = git::user_shell();
    spec.args = {"-c", command_line};
    spec.timeout = limit;
    git::ProcessResult r;
    try {
        r = git::run_process(spec);
    } catch (const git::ProcessError& e) {
        throw GitCliError::command_failed(e.what());
    }
    if (!r.success()) throw failure_of(r, limit);
    return lossy_utf8(r.stdout_bytes);
}

// Refines a CommandFailed by phrases in its text, compared in lower case; other kinds and
// unmatched texts come back unchanged. Authentication is tested first, so a message that also says
// "failed to push some refs" counts as an authentication failure.
GitCliError GitCli::classify_cli_error(const GitCliError& error) {
    if (error.kind() != GitCliError::Kind::CommandFailed) return error;
    auto lower = ascii_lower(error.text());
    for (auto phrase : {"authentication failed", "could not read username", "invalid username or password"}) {
        if (lower.find(phrase) != std::string::npos) return GitCliError::auth_failed(error.text());
    }
    for (auto phrase : {"non-fast-forward", "failed to push some refs", "fetch first",
                        "updates were rejected because the tip"}) {
        if (lower.find(phrase) != std::string::npos) return GitCliError::push_rejected(error.text());
    }
    return error;
}

// Git commands get the bare name, so a leading dash is refused here, where the "refs/heads/"
// prefix used for the libgit2 check cannot hide it. A NUL is refused because c_str() would end
// there and only the part before it would be checked.
bool GitCli::is_valid_branch_name(const std::string& name) {
    if (name.empty() || name[0] == '-' || name.find('\0') != std::string::npos) return false;
    git::ensure_libgit2();
    int valid = 0;
    std::string full = "refs/heads/" + name;
    if (git_reference_name_is_valid(&valid, full.c_str()) != 0) return false;
    return valid != 0;
}

// Checks the form only, not that the revision exists. Expressions such as "HEAD~2" pass, and so do
// the refspecs that fetch_with_token_and_refspec sends through here.
bool GitCli::is_safe_revision(const std::string& rev) {
    if (rev.empty() || rev[0] == '-') return false;
    // As unsigned values, the bytes of a non-ASCII name lie above 0x7f and pass. As signed chars
    // they would be negative and fail the 0x20 test, which is meant for blanks and control
    // characters.
    for (unsigned char c : rev) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Worktrees

void GitCli::worktree_add(const fs::path& repo, const fs::path& worktree, const std::string& branch) const {
    require_branch(branch);
    // The "--" ends the options, so a path that begins with a dash is still taken as a path. A
    // failure here reaches the caller; only the reapply below may fail quietly.
    git(repo, {"worktree", "add", "--", worktree.string(), branch});
    try {
        git(worktree, {"sparse-checkout", "reapply"});
    } catch (const GitCliError&) {
        // Repositories without sparse checkout refuse the reapply; that is expected.
    }
}

void GitCli::worktree_remove(const fs::path& repo, const fs::path& worktree) const {
    // With --force git removes the worktree even when it holds changed or untracked files, so
    // whatever must be kept has to be saved before this call.
    git(repo, {"worktree", "remove", "--force", "--", worktree.string()});
}

std::vector<WorktreeEntry> GitCli::list_worktrees(const fs::path& repo) const {
    return parse_worktree_list(git(repo, {"worktree", "list", "--porcelain"}));
}

// Collects the fields of one block and stores the entry at the blank line that ends it. "worktree
// /w", "HEAD abc", "branch refs/heads/dev" gives the path "/w", head "abc" and branch "dev". A
// detached worktree has no branch line and keeps an empty branch.
std::vector<WorktreeEntry> GitCli::parse_worktree_list(std::string_view porcelain) {
    std::vector<WorktreeEntry> out;
    std::optional<std::string> path, head, branch;
    // A block without a HEAD line, as git prints for a bare repository, is dropped. The resets
    // keep values of one block out of the next, and make a second flush in a row do nothing.
    auto flush = [&] {
        if (path && head) out.push_back(WorktreeEntry{*path, *head, branch});
        path.reset();
        head.reset();
        branch.reset();
    };
    size_t start = 0;
    while (start <= porcelain.size()) {
        size_t end = porcelain.find('\n', start);
        if (end == std::string_view::npos) end = porcelain.size();
        std::string line = trim(porcelain.substr(start, end - start));
        start = end + 1;
        if (line.rfind("worktree ", 0) == 0) {
            path = line.substr(9);
        } else if (line.rfind("HEAD ", 0) == 0) {
            head = line.substr(5);
        } else if (line.rfind("branch ", 0) == 0) {
            std::string rest = line.substr(7);
            if (rest.rfind("refs/heads/", 0) == 0) {
                branch = rest.substr(11);
            } else {
                branch.reset();
            }
        } else if (line.empty()) {
            flush();
        }
    }
    // Stores the last block when the text ends without a blank line after it.
    flush();
    return out;
}

// Only full names under "refs/" are accepted, so HEAD and other names outside that prefix cannot
// be moved through here.
void GitCli::update_ref(const fs::path& repo, const std::string& ref_name, const std::string& value) const {
    git::ensure_libgit2();
    int valid = 0;
    if (ref_name.rfind("refs/", 0) != 0 || git_reference_name_is_valid(&valid, ref_name.c_str()) != 0 || !valid)
        throw GitCliError::command_failed(fmt::format("invalid reference name: {}", quoted_debug(ref_name)));
    require_revision(value);
    git(repo, {"update-ref", "--", ref_name, value});
}

// Status and commits

WorktreeStatus GitCli::get_worktree_status(const fs::path& worktree) const {
    return parse_worktree_status(git(worktree, {"status", "--porcelain"}));
}

// Reads the short format: two state letters, a blank, then the path. Only the end of a line is
// stripped, because a leading blank is a state: " M a.txt" means unchanged in the index and
// modified in the worktree.
WorktreeStatus GitCli::parse_worktree_status(std::string_view porcelain) {
    WorktreeStatus status;
    size_t start = 0;
    while (start < porcelain.size()) {
        size_t end = porcelain.find('\n', start);
        if (end == std::string_view::npos) end = porcelain.size();
        std::string line(porcelain.substr(start, end - start));
        start = end + 1;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (line.empty()) continue;
        WorktreeStatusEntry e;
        if (line.rfind("?? ", 0) == 0) {
            e.staged = '?';
            e.unstaged = '?';
            e.path = line.substr(3);
            e.is_untracked = true;
            ++status.untracked;
        } else {
            // Column 0 is the state in the index, column 1 the state in the worktree. The line is
            // not empty here, so only the second column needs a length check.
            e.staged = line[0];
            e.unstaged = line.size() > 1 ? line[1] : ' ';
            // A line too short for a path is kept with an empty path.
            std::string rest = line.size() > 3 ? line.substr(3) : std::string();
            // A rename is written "R  old.txt -> new.txt": the part before the arrow becomes
            // orig_path, the part after it path.
            if (auto arrow = rest.find(" -> "); arrow != std::string::npos) {
                e.orig_path = rest.substr(0, arrow);
                e.path = rest.substr(arrow + 4);
            } else {
                e.path = rest;
            }
            if (e.staged != ' ' || e.unstaged != ' ') ++status.uncommitted_tracked;
        }
        status.entries.push_back(std::move(e));
    }
    return status;
}

std::vector<std::string> GitCli::nested_repositories(const fs::path& worktree, const Env& env) const {
    // With every untracked file listed, a folder only shows as one entry ("dir/")
    // when git does not go into it: when it holds a repository of its own.
    const std::string out = git_with_env(worktree, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}, env);
    std::vector<std::string> nested;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\0', start);
        if (end == std::string::npos) end = out.size();
        const std::string_view entry(out.data() + start, end - start);
        start = end + 1;
        // The length test leaves out an entry that is nothing but the marker. The slash stays on
        // the returned name, the form in which stage_worktree's listing names nested repositories
        // too.
        if (entry.size() > 3 && entry.starts_with("?? ") && entry.back() == '/') nested.emplace_back(entry.substr(3));
    }
    return nested;
}

// Lists against whichever index env names, so with a private GIT_INDEX_FILE a file is untracked
// when that index lacks it, whatever the worktree's own index says. No paths means the whole
// worktree.
std::vector<std::string> GitCli::untracked_files(const fs::path& worktree, const Env& env,
                                                const std::vector<std::string>& paths) const {
    std::vector<std::string> args = {"ls-files", "-z", "--others", "--exclude-standard"};
    if (!paths.empty()) {
        args.push_back("--");
        // The literal prefix turns off wildcards: "a*.txt" then matches only a file of exactly
        // that name, not "ab.txt".
        for (const auto& path : paths) args.push_back(":(literal)" + path);
    }
    // The names as bytes: a file name need not be UTF-8.
    const std::string listed = git_bytes_with_env(worktree, args, env, kLocalTimeout);
    std::vector<std::string> untracked;
    for (std::size_t start = 0; start < listed.size();) {
        auto end = listed.find('\0', start);
        if (end == std::string::npos) end = listed.size();
        if (end > start) untracked.emplace_back(listed.substr(start, end - start));
        start = end + 1;
    }
    return untracked;
}

// Runs the process itself because "diff --quiet" answers by exit code: 0 for no difference, 1 for
// a difference. git() would throw on the 1.
bool GitCli::has_staged_changes(const fs::path& worktree) const {
    git::ProcessSpec spec;
    spec.program = git_program_or_throw();
    spec.args = {"--no-optional-locks", "-C", worktree.string(), "diff", "--cached", "--quiet"};
    spec.timeout = kLocalTimeout;
    git::ProcessResult r;
    try {
        r = git::run_process(spec);
    } catch (const git::ProcessError& e) {
        throw GitCliError::command_failed(e.what());
    }
    // A timed-out run has given no answer, so its exit code is not looked at and it falls through
    // to the error.
    if (!r.timed_out && r.exit_code == 0) return false;
    if (!r.timed_out && r.exit_code == 1) return true;
    throw failure_of(r, kLocalTimeout);
}

namespace {

// A message as `git commit -F` keeps it (its "whitespace" clean-up): no trailing
// blanks on a line, no blank lines at either end, runs of blank lines made one.
std::string tidy_commit_message(std::string_view message) {
    // A blank line is only noted and gets written when more text follows. "\n\nSubject
    // \n\n\nBody\n\n" becomes "Subject\n\nBody\n", and a message of blanks alone becomes empty.
    std::string out;
    bool pending_blank = false;
    std::size_t start = 0;
    while (start <= message.size()) {
        std::size_t end = message.find('\n', start);
        if (end == std::string_view::npos) end = message.size();
        std::string_view line = message.substr(start, end - start);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        if (line.empty()) {
            // While nothing has been written yet the blank line is a leading one and is forgotten.
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += '\n';
            pending_blank = false;
            out += line;
            out += '\n';
        }
        if (end == message.size()) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

// Does by single steps what a commit does: write the index as a tree, find the parent, create the
// commit object, then move HEAD. Until the last step nothing refers to the new objects, so a
// failure on the way leaves the branch where it was. Unlike `git commit`, these commands run no
// commit hooks.
std::string GitCli::commit_index(const fs::path& worktree, const std::string& message) const {
    if (message.find('\0') != std::string::npos) throw GitCliError::command_failed("a NUL character cannot be passed to git");
    // What is committed is the index as staged, and nothing but git's own folder is
    // read: `git commit` would refresh the index first, reading the worktree's files
    // by path, through a folder swapped for a link, and could die on a file cut short
    // under it. The message goes through a file (a long one would not fit in one
    // argument) and is tidied as `git commit -F` tidies it.
    const PrivateTempDir temp("orvanta-commit");
    const fs::path message_file = temp.path() / "message";
    {
        std::ofstream out(message_file, std::ios::binary);
        out << message;
        if (!out.flush()) throw GitCliError::command_failed("cannot write the commit message: " + message_file.string());
    }
    // Checked before any git command runs, so an empty message creates no objects.
    const std::string tidied = tidy_commit_message(message);
    if (tidied.empty()) throw GitCliError::command_failed("Aborting commit due to empty commit message.");
    {
        // commit-tree does no whitespace clean-up of its own, so the file has to hold the tidied
        // text when it is read below.
        std::ofstream out(message_file, std::ios::binary | std::ios::trunc);
        out << tidied;
        if (!out.flush()) throw GitCliError::command_failed("cannot write the commit message: " + message_file.string());
    }

    // write-tree refuses an index with unmerged entries, so a conflict that is still open stops
    // the commit here.
    const std::string tree = trim(git(worktree, {"write-tree"}, kCommitTimeout));
    // "^{commit}" makes sure the id is that of a commit, and -q keeps git silent when HEAD has
    // none yet. An error with text, a timeout or a missing program is a real failure and is passed
    // on.
    const std::string parent = [&] {
        try {
            return trim(git(worktree, {"rev-parse", "-q", "--verify", "HEAD^{commit}"}, kCommitTimeout));
        } catch (const GitCliError& e) {
            // An unborn branch: the commit has no parent.
            if (e.kind() == GitCliError::Kind::CommandFailed && e.text().empty()) return std::string();
            throw;
        }
    }();
    // As `git commit`, nothing staged is no commit.
    if (!parent.empty() && trim(git(worktree, {"rev-parse", parent + "^{tree}"}, kCommitTimeout)) == tree) {
        // Reached when the parent's tree has the same id as the tree just written, which means
        // equal content. A first commit has no parent and skips the test, so it may be empty.
        throw GitCliError::command_failed("nothing to commit, working tree clean");
    }
    std::vector<std::string> args{"commit-tree", tree};
    if (!parent.empty()) {
        args.push_back("-p");
        args.push_back(parent);
    }
    args.push_back("-F");
    args.push_back(message_file.string());
    const std::string id = trim(git(worktree, args, kCommitTimeout));
    // The tidied text starts with a line that is not blank and ends in a newline, so this is that
    // first line, used for the reflog.
    const std::string subject = tidied.substr(0, tidied.find('\n'));
    // HEAD moves only from the commit it was made on, as `git commit` moves it.
    git(worktree, {"update-ref", "-m", std::string(parent.empty() ? "commit (initial): " : "commit: ") + subject, "HEAD", id, parent},
        kCommitTimeout);
    // The id carries a newline at its end; a caller that compares it or passes it on has to trim
    // it.
    return id + "\n";
}

// Runs a full `git commit` through the user's shell, so the repository's hooks run and can refuse
// it. The temporary folder must outlive the command, which reads the message from it.
std::string GitCli::commit(const fs::path& worktree, const std::string& message) const {
    if (message.find('\0') != std::string::npos) throw GitCliError::command_failed("a NUL character cannot be passed to git");
    auto program = verified_git_program(*this);
    // The message goes through a file: a long one (a task's description, an agent's
    // summary) would not fit in one argument of the shell's command line.
    const PrivateTempDir temp("orvanta-commit");
    const fs::path& dir = temp.path();
    const fs::path message_file = dir / "message";
    {
        std::ofstream out(message_file, std::ios::binary);
        out << message;
        if (!out.flush()) throw GitCliError::command_failed("cannot write the commit message: " + message_file.string());
    }
    std::string line;
    // Every word is quoted by itself, so a folder with blanks or shell characters stays one
    // argument. quote_word gives no value for a word it cannot quote, and nothing is run then.
    for (const std::string& word : {program, std::string("-C"), folder_text(worktree), std::string("commit"),
                                    std::string("-F"), message_file.string()}) {
        auto q = utils::shell::quote_word(word);
        if (!q) throw GitCliError::command_failed("a NUL character cannot be passed to git");
        if (!line.empty()) line += ' ';
        line += *q;
    }
    return run_git_with_timeout(line, kCommitTimeout);
}

// Merge, rebase and conflicts

bool GitCli::is_rebase_in_progress(const fs::path& worktree) const {
    // Git keeps the state of a running rebase in one of these two folders, depending on how it
    // applies the commits. Asking git for the path matters in a linked worktree, where ".git" is a
    // file and the state lies elsewhere.
    for (const char* marker : {"rebase-merge", "rebase-apply"}) {
        fs::path p = trim(git(worktree, {"rev-parse", "--git-path", marker}));
        // git prints the path relative to the -C folder when the git folder lies inside it.
        if (p.is_relative()) p = worktree / p;
        if (path_exists(p)) return true;
    }
    return false;
}

// The filter U keeps only unmerged paths. The list is empty when no conflict is open.
std::vector<std::string> GitCli::get_conflicted_files(const fs::path& worktree) const {
    auto out = git(worktree, {"diff", "--name-only", "--diff-filter=U"});
    std::vector<std::string> files;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        auto line = trim(std::string_view(out).substr(start, end - start));
        start = end + 1;
        if (!line.empty()) files.push_back(line);
    }
    return files;
}

void GitCli::rebase_onto(const fs::path& worktree, const std::string& new_base, const std::string& old_base) const {
    // A check that itself fails counts as no rebase in progress; the rebase below then reports
    // what is wrong with the folder.
    bool in_progress = false;
    try {
        in_progress = is_rebase_in_progress(worktree);
    } catch (const GitCliError&) {
    }
    if (in_progress) throw GitCliError::rebase_in_progress();
    require_revision(new_base);
    // The commits after old_base up to HEAD are replayed onto new_base. A conflict makes git fail,
    // so it arrives here as an exception with the rebase still open, and is_rebase_in_progress is
    // true from then on.
    require_revision(old_base);
    // "--onto=" binds the new base to its option; the old base is checked above.
    git(worktree, {"rebase", "--onto=" + new_base, old_base});
}

std::string GitCli::merge_squash_commit(const fs::path& worktree, const std::string& base, const std::string& branch,
                                        const std::string& message) const {
    // base is checked out, so it must be a branch name; branch is only read from and may be any
    // revision.
    require_branch(base);
    require_revision(branch);
    // The "--" after base makes git take it as a branch even if a file has the same name.
    git(worktree, {"checkout", base, "--"});
    // Read after the checkout, so it is the tip of base. The failure path compares against it to
    // learn whether the commit was made.
    const std::string before = trim(git(worktree, {"rev-parse", "HEAD"}));
    try {
        git(worktree, {"merge", "--squash", "--no-commit", "--", branch});
        commit(worktree, message);
    } catch (const GitCliError& e) {
        // Leave the checkout (often the user's own) as it was: drop what the squash
        // staged and wrote, keeping unstaged changes of files the merge did not touch.
        std::string now;
        // If HEAD cannot be read, now stays empty, differs from before, and nothing is reset.
        try {
            now = trim(git(worktree, {"rev-parse", "HEAD"}));
        } catch (const GitCliError&) {
        }
        // An unchanged HEAD means no commit was made, so what the squash staged can be dropped. If
        // HEAD has moved, the commit exists and a reset would only touch other work.
        if (now == before) {
            try {
                git(worktree, {"reset", "--merge"});
            } catch (const GitCliError& reset_error) {
                log()->warn("Could not restore {} after a failed squash merge: {}", folder_text(worktree),
                            reset_error.what());
            }
        }
        // The inner handlers have ended by now, so this passes on the merge or commit failure and
        // not a later one from the restore.
        throw;
    }
    return trim(git(worktree, {"rev-parse", "HEAD"}));
}

namespace {

// Aborting without an operation in progress makes git fail, so the ref that marks the operation is
// looked up first. This lets a caller run all three aborts in a row on any worktree.
void abort_if_present(const GitCli& cli, const fs::path& worktree, const char* ref, const char* verb) {
    try {
        cli.git(worktree, {"rev-parse", "--verify", ref});
    } catch (const GitCliError& e) {
        // A failed lookup is taken as "nothing to abort"; a timeout or a missing git says nothing
        // about the ref and is passed on.
        if (e.kind() == GitCliError::Kind::CommandFailed) return;
        throw;
    }
    cli.git(worktree, {verb, "--abort"});
}

}  // namespace

void GitCli::abort_merge(const fs::path& worktree) const { abort_if_present(*this, worktree, "MERGE_HEAD", "merge"); }
void GitCli::abort_cherry_pick(const fs::path& worktree) const {
    abort_if_present(*this, worktree, "CHERRY_PICK_HEAD", "cherry-pick");
}
void GitCli::abort_revert(const fs::path& worktree) const {
    abort_if_present(*this, worktree, "REVERT_HEAD", "revert");
}

// Token commands

std::string GitCli::token_header(const std::string& token) {
    // Basic authentication is the base64 of "user:password", here with the token in the place of
    // the password. token_command builds the same base64 text again to remove it from errors.
    return "Authorization: Basic " + base64("x-access-token:" + token);
}

// Allows the token only for an https URL whose host equals the configured one, on the default
// port. With no host configured it is sent nowhere.
bool GitCli::may_send_token(const std::string& url) const {
    if (github_host_.empty()) return false;
    if (ascii_lower(url.substr(0, 8)) != "https://") return false;
    std::string rest = url.substr(8);
    // The authority ends at the first of these characters. Searching for "/" alone would let a "?"
    // or "#" and what follows it count as part of the host.
    size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    if (end == std::string::npos || rest[end] != '/') return false;
    // Drops a user part up to the last "@". With the configured host "host", the authority
    // "u@HOST:443" becomes "host:443" and matches, while "host:8443" does not.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    authority = ascii_lower(authority);
    std::string host = ascii_lower(github_host_);
    // The comparison is for equality, so neither a subdomain nor a longer name that merely starts
    // with the host is accepted.
    return authority == host || authority == host + ":443";
}

// Shared by push, fetch and pull. A token that may not go to the URL is left out and the command
// runs without it, so a public remote still works and a private one fails with git's own error.
std::string GitCli::token_command(const fs::path& folder, const std::string& verb, const std::string& url,
                                  const std::string& last, const std::string& token) const {
    if (url.empty() || url[0] == '-') throw GitCliError::command_failed("invalid remote URL");
    // With the prompt disabled git fails at once when it lacks credentials. Otherwise it could
    // wait for input that nobody gives until the network timeout.
    Env env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""}, {"SSH_ASKPASS", ""}};
    std::vector<std::string> args;
    const bool with_token = !token.empty() && may_send_token(url);
    const std::string header = with_token ? token_header(token) : std::string();
    // The header travels in the environment, and --config-env names only the variable, so the
    // token does not show up in the process's argument list.
    if (with_token) {
        env.emplace_back("GIT_HTTP_EXTRAHEADER", header);
        // Traces of HTTP traffic must not show the header even if the user asked for them.
        env.emplace_back("GIT_TRACE_REDACT", "1");
        args = {"-c", "credential.helper=", "--config-env", "http.extraHeader=GIT_HTTP_EXTRAHEADER"};
    } else if (!token.empty()) {
        log()->debug("Not sending the GitHub token to a remote outside https://{}/", github_host_);
    }
    // The "-c" and "--config-env" options must come before the verb, so the verb is added only
    // now. After "--" neither the URL nor the last argument can be read as an option.
    args.push_back(verb);
    args.push_back("--");
    args.push_back(url);
    args.push_back(last);
    try {
        return git_with_env(folder, args, env, kNetworkTimeout);
    } catch (const GitCliError& e) {
        // Without a token sent, or without text, there is nothing to remove from the error.
        if (!with_token || e.text().empty()) throw classify_cli_error(e);
        std::string text = e.text();
        // Git's output may repeat the whole header, only its encoded part, or the token itself, so
        // all three are replaced. The header goes first because it contains the encoded part.
        text = utils::text::replace_all(std::move(text), header, "[redacted]");
        text = utils::text::replace_all(std::move(text), base64("x-access-token:" + token), "[redacted]");
        text = utils::text::replace_all(std::move(text), token, "[redacted]");
        // Building a new error also rebuilds the display text, which carries a copy of the
        // original. Classification comes last so that it copies the redacted text into the final
        // error.
        GitCliError scrubbed = e.kind() == GitCliError::Kind::CommandFailed ? GitCliError::command_failed(text) : e;
        throw classify_cli_error(scrubbed);
    }
}

void GitCli::push_with_token(const fs::path& worktree, const std::string& url, const std::string& branch,
                             const std::string& token) const {
    require_branch(branch);
    // For "dev" this is "refs/heads/dev:refs/heads/dev". The full names keep a tag called "dev"
    // from being meant, and without a leading "+" git refuses a push that is not a fast-forward,
    // which arrives as PushRejected.
    token_command(worktree, "push", url, fmt::format("refs/heads/{0}:refs/heads/{0}", branch), token);
}

void GitCli::fetch_with_token_and_refspec(const fs::path& repo, const std::string& url, const std::string& refspec,
                                          const std::string& token) const {
    // A refspec passes the revision check as long as it has no blanks or control characters and no
    // leading dash; "+refs/heads/a:refs/heads/a" is accepted.
    require_revision(refspec);
    token_command(repo, "fetch", url, refspec, token);
}

void GitCli::pull(const fs::path& folder, const std::string& url, const std::string& branch,
                  const std::string& token) const {
    require_revision(branch);
    // Fetches and then integrates into whatever branch the folder has checked out, so the files
    // there change and a conflict ends in an exception.
    token_command(folder, "pull", url, branch, token);
}

// Private-index change listing

std::vector<DiffStatusEntry> GitCli::diff_status(const fs::path& worktree, const std::string& base_commit,
                                                 const std::optional<std::vector<std::string>>& paths) const {
    // Lists how the worktree, untracked files included, differs from base_commit without touching
    // the worktree's own index. It fills a private index with HEAD's tree, stages everything into
    // that, and compares it with the base. Without a commit at HEAD read-tree fails, and so does
    // this call.
    require_revision(base_commit);
    const PrivateTempDir temp("orvanta-index");
    const fs::path& dir = temp.path();

    const fs::path index = dir / "index";
    // Every command that should see the private index needs this environment; one run without it
    // would use the worktree's own index.
    Env env = {{"GIT_INDEX_FILE", index.string()}};
    // The private index holds HEAD's tree with the stat data the worktree's own index
    // records for the entries that agree with it, so staging reads only the files git
    // would read. The copy keeps the original's mtime, by which git and the staging
    // tell a racily clean entry.
    bool seeded = false;
    try {
        fs::path own = trim(git(worktree, {"rev-parse", "--git-path", "index"}));
        if (own.is_relative()) own = worktree / own;
        // The times are read before the copy is made, so they describe the original index and can
        // be put on the copy below.
        struct stat st {};
        if (::stat(own.c_str(), &st) == 0 && S_ISREG(st.st_mode) && fs::copy_file(own, index)) {
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (::utimensat(AT_FDCWD, index.c_str(), times, 0) == 0) {
                // With -m git takes HEAD's entries but keeps the recorded stat data where an entry
                // is unchanged. Entries staged but absent from HEAD drop out, so such files are
                // listed as untracked below and added again.
                git_with_env(worktree, {"read-tree", "-m", "HEAD"}, env);
                // Set only after every step has worked. A missing index, a failed copy or a failed
                // merge leaves it false.
                seeded = true;
            }
        }
    } catch (const GitCliError&) {
        // An index git cannot merge HEAD into (one with conflicts) seeds nothing.
    } catch (const fs::filesystem_error&) {
    }
    // Without -m the index is replaced outright, so a half-finished copy does no harm. The entries
    // then carry no stat data, which makes staging read more files but gives the same result.
    if (!seeded) git_with_env(worktree, {"read-tree", "HEAD"}, env);
    // Git lists what is untracked and not ignored; the files themselves are read
    // through the worktree's descriptor, never by a name that a link swapped in
    // meanwhile could lead out of the worktree.
    const auto untracked = untracked_files(worktree, env);
    // stage_worktree reports by std::runtime_error; it is converted so that callers of this class
    // have one error type to handle.
    try {
        git::stage_worktree(worktree, index, untracked);
    } catch (const std::runtime_error& e) {
        throw GitCliError::command_failed(std::string("staging the worktree failed: ") + e.what());
    }
    // With quotepath off, non-ASCII names are printed as they are and not as quoted octal escapes.
    // -M pairs a deleted and an added file of similar content into one rename entry.
    std::vector<std::string> args = {"-c", "core.quotepath=false", "diff", "--cached", "-M", "--name-status",
                                     base_commit};
    // The paths narrow only the listing; the whole worktree has been staged by then. An empty list
    // means no limit, the same as no list.
    if (paths && !paths->empty()) {
        args.push_back("--");
        args.insert(args.end(), paths->begin(), paths->end());
    }
    return parse_diff_status(git_with_env(worktree, args, env));
}

// Splits each line at its tabs. "M\ta.txt" gives a modified "a.txt"; "R087\told.txt\tnew.txt"
// gives a rename with old_path "old.txt" and path "new.txt".
std::vector<DiffStatusEntry> GitCli::parse_diff_status(std::string_view output) {
    std::vector<DiffStatusEntry> out;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string line(output.substr(start, end - start));
        start = end + 1;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> fields;
        size_t f = 0;
        // Takes the text up to each tab and, when no tab is left, the rest of the line. It
        // therefore yields at least one field, and fields[0] below exists.
        while (true) {
            size_t tab = line.find('\t', f);
            fields.push_back(line.substr(f, tab == std::string::npos ? std::string::npos : tab - f));
            if (tab == std::string::npos) break;
            f = tab + 1;
        }
        DiffStatusEntry e;
        // Only the first letter counts; the similarity number after R or C is ignored.
        char letter = fields[0].empty() ? '\0' : fields[0][0];
        switch (letter) {
            case 'A': e.change = DiffStatusChange::Added; break;
            case 'M': e.change = DiffStatusChange::Modified; break;
            case 'D': e.change = DiffStatusChange::Deleted; break;
            case 'R': e.change = DiffStatusChange::Renamed; break;
            case 'C': e.change = DiffStatusChange::Copied; break;
            case 'T': e.change = DiffStatusChange::TypeChanged; break;
            case 'U': e.change = DiffStatusChange::Unmerged; break;
            default:
                e.change = DiffStatusChange::Unknown;
                // The letter is kept so that a caller can still show a status this code has no
                // name for; "?" stands for an empty status field.
                e.unknown_letter = letter ? std::string(1, letter) : "?";
        }
        if (e.change == DiffStatusChange::Renamed || e.change == DiffStatusChange::Copied) {
            // A line with too few fields has no usable path and is left out, while the lines after
            // it are still read.
            if (fields.size() < 3) continue;
            e.old_path = fields[1];
            e.path = fields[2];
        } else {
            if (fields.size() < 2) continue;
            e.path = fields[1];
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace orvanta::services
