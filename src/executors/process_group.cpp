/*
 * Starts agent processes in groups of their own and later finds and ends whatever is left of a
 * run, using /proc as the source of truth. owned_groups decides which groups belong to a run, by
 * marker, by working folder plus parentage, or by the recorded identity of the leader.
 * end_groups_of drives the gradual stop: scan, signal, poll, then move to the next signal, with
 * the groups already found fed into each new scan. The three end_* functions are entries to it
 * that differ in what they know about the run, while kill_groups_now is the blocking variant
 * without grace. Processes may vanish between any two reads, so a failed read normally means
 * skipping that process.
 */
#include "executors/process_group.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "executors/error.hpp"
#include "utils/blocking.hpp"
#include "utils/log.hpp"
#include "utils/path.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::executors {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Processes as /proc shows them

std::optional<std::string> read_proc_file(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of children started meanwhile, and O_NOFOLLOW refuses a
    // path whose last part is a symbolic link.
    const utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[4096];
    // Reads until end of file, since /proc files do not report a usable size in advance. An error
    // partway through ends the loop and returns what was read so far.
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > (1u << 20)) break;  // an environment is never this large; stop reading
    }
    return out;
}

// The part of /proc/<pid>/stat needed here. The -1 defaults survive when a number does not parse,
// and callers reject such a group because they require more than 1.
struct ProcStat {
    char state = '?';
    pid_t parent = -1;
    pid_t group = -1;
    unsigned long long start_ticks = 0;
};

// Example: "42 (a) b) S 7 42 ..." is cut after the last ')', leaving "S 7 42 ...", so the state is
// S, the parent 7 and the group 42. Cutting at the first ')' would shift every field.
std::optional<ProcStat> read_stat(pid_t pid) {
    auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // The command name in parentheses may hold anything, spaces and ')' included.
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The views point into `text`, which must outlive them.
    std::vector<std::string_view> fields;  // from field 3 (state) on
    std::string_view rest = std::string_view(*text).substr(close + 1);
    while (!rest.empty()) {
        const auto b = rest.find_first_not_of(' ');
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b);
        const auto e = rest.find(' ');
        fields.push_back(rest.substr(0, e));
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e);
    }
    // Index 0 is field 3 of the file, so the start time, field 22, is index 19 and at least 20
    // entries are needed.
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    ProcStat st;
    st.state = fields[0][0];
    long parent = -1;
    std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), parent);
    st.parent = static_cast<pid_t>(parent);
    long group = -1;
    std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), group);
    st.group = static_cast<pid_t>(group);
    std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), st.start_ticks);
    return st;
}

// A zombie still has its id and group until it is reaped, but it runs nothing and cannot be ended
// further. Counting it as alive would keep the polls waiting.
bool is_gone(const ProcStat& st) { return st.state == 'Z' || st.state == 'X' || st.state == 'x'; }

// Read once, as it cannot change while this process lives. The trailing newline is removed so that
// it does not end up inside the identity text.
const std::string& boot_id() {
    static const std::string id = [] {
        auto text = read_proc_file("/proc/sys/kernel/random/boot_id").value_or("");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }();
    return id;
}

// Start ticks count from boot, so the same pid and ticks could recur after a restart; the boot id
// tells those cases apart.
std::string identity_of(const ProcStat& st) { return boot_id() + ":" + std::to_string(st.start_ticks); }

// Entries are separated by NUL bytes. In "A=1\0ORVANTA_EXECUTION_ID=abc\0" the first entry does
// not match, four bytes are dropped, and the next one yields "abc". The '=' in the prefix keeps
// longer variable names from matching. An unreadable environment and a missing marker both give
// nothing.
std::optional<std::string> marker_of(pid_t pid) {
    auto env = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    if (!env) return std::nullopt;
    const std::string prefix = std::string(kExecutionMarkerVar) + "=";
    std::string_view rest = *env;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const auto entry = rest.substr(0, end);
        if (entry.substr(0, prefix.size()) == prefix) return std::string(entry.substr(prefix.size()));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// A snapshot: processes can start or end while it is used. Names that are not wholly numeric, such
// as "self", are skipped, and so is pid 1. If /proc cannot be opened, the list is empty.
std::vector<pid_t> all_pids() {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (auto* e = ::readdir(dir)) {
        long pid = 0;
        const std::string_view name(e->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec == std::errc() && end == name.data() + name.size() && pid > 1) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return out;
}

// The working folder of `pid`, as the kernel resolved it; nothing when it cannot be read.
std::optional<std::filesystem::path> cwd_of(pid_t pid) {
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (ec) return std::nullopt;
    return cwd;
}

// Whether `st` (of a process without a marker) is a run's process by what it cannot
// shed: the server's parentage. Its ancestors are followed up to the server: the
// first one that is the run's leader `leader`, or the server itself (the process was
// adopted as an orphan), makes it the run's; a child the server started for
// something else (a terminal's shell, a git command), or a process outside the
// server's tree, does not.
bool descends_from_run(const ProcStat& st, pid_t leader, pid_t self) {
    pid_t parent = st.parent;
    // The bound ends the walk even if ids are reused while it is under way and the chain never
    // reaches the server.
    for (int depth = 0; depth < 64 && parent > 1; ++depth) {
        // This test must precede the next one: the leader is itself started by the server, so
        // is_own_child would otherwise turn its descendants away. With leader 40, a process whose
        // parent is 40 belongs to the run, while one below another child of the server does not. A
        // leader of -1 never matches, because the loop needs a parent above 1.
        if (parent == self || parent == leader) return true;
        if (utils::process::is_own_child(parent)) return false;
        auto up = read_stat(parent);
        if (!up) return false;
        parent = up->parent;
    }
    return false;
}

// The groups that still hold a live process of one of `executions`. A group found
// earlier (`followed`) stays one while it has a live member: its id cannot pass to
// another group before every member is gone, and the poll is far quicker than the
// system hands out the whole range of ids again.
std::set<pid_t> owned_groups(const std::vector<InterruptedExecution>& executions, const std::set<pid_t>& followed) {
    // The views refer to the strings in `executions`, which stay unchanged for the whole call.
    std::set<std::string_view> ids;
    // The runs that are found by their folder too, with the folder as the kernel names it.
    std::vector<std::pair<std::filesystem::path, pid_t>> folders;
    for (const auto& e : executions) {
        ids.insert(e.execution_id);
        if (!e.worktree || e.worktree->empty()) continue;
        std::error_code ec;
        // /proc gives working folders with symbolic links resolved, so the recorded folder is
        // resolved too before the two are compared. If that fails, the recorded path is used as it
        // is.
        auto folder = std::filesystem::weakly_canonical(*e.worktree, ec);
        folders.emplace_back(ec ? *e.worktree : folder, e.group_id.value_or(-1));
    }
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    std::set<pid_t> out;
    for (const pid_t pid : all_pids()) {
        if (pid == self) continue;
        auto st = read_stat(pid);
        // Groups of 1 or below must never reach killpg, where 0 means the caller's own group and
        // the rest is not defined. The server's group is left out so that it does not signal
        // itself.
        if (!st || is_gone(*st) || st->group <= 1 || st->group == own_group) continue;
        // Tested before the marker, so a followed group stays found even if its remaining member
        // has no marker or an unreadable environment.
        if (followed.count(st->group) != 0) {
            out.insert(st->group);
            continue;
        }
        auto marker = marker_of(pid);
        // A marker settles the matter either way: a process with another run's marker is not
        // considered by folder, even if it works inside this one.
        if (marker) {
            if (ids.count(*marker) != 0) out.insert(st->group);
            continue;  // another run's, or a process we did not start
        }
        // Direct children that the server started are not judged by folder. So when
        // descends_from_run meets the server as the immediate parent, the process was adopted, not
        // started by it.
        if (folders.empty() || utils::process::is_own_child(pid)) continue;
        const auto cwd = cwd_of(pid);
        if (!cwd) continue;
        for (const auto& [folder, leader] : folders) {
            if (utils::path::lies_within(*cwd, folder) && descends_from_run(*st, leader, self)) {
                out.insert(st->group);
                break;
            }
        }
    }
    // A leader that is the very process recorded, whatever its environment now says.
    for (const auto& e : executions) {
        // Needs both the group and the recorded identity, since a number alone could by now belong
        // to a different process.
        if (!e.group_id || !e.leader || *e.group_id <= 1 || *e.group_id == own_group) continue;
        auto st = read_stat(*e.group_id);
        // The group comparison confirms that the process still leads its group, and the identity
        // comparison that its id was not reused.
        if (st && !is_gone(*st) && st->group == *e.group_id && identity_of(*st) == *e.leader) out.insert(*e.group_id);
    }
    return out;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGKILL: return "SIGKILL";
        default: return "signal";
    }
}

}  // namespace

// call_once makes this cheap to repeat and free of races between threads starting children.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

ProcessGroupChild spawn_process_group(const asio::any_io_executor& ex, const utils::process::Command& cmd,
                                      StdinMode stdin_mode) {
    // Done before any pipe exists, so that the first write to a child that has already exited
    // cannot end the server.
    ignore_sigpipe();
    utils::process::SpawnOptions options;
    options.in = stdin_mode == StdinMode::Piped ? utils::process::Stream::Piped : utils::process::Stream::Null;
    options.out = utils::process::Stream::Piped;
    options.err = utils::process::Stream::Piped;
    try {
        return utils::process::spawn(ex, cmd, options);
    } catch (const utils::process::SpawnError& e) {
        throw ExecutorError::spawn_error(e.code());
    }
}

// Goes by parentage alone, without marker or folder. With leader 100, shell 120 below it and tool
// 130 in group 130 below the shell, the walk from 130 passes 120, reaches 100 and records group
// 130. It has to run while the leader lives, because the leader's children get a new parent when
// it exits. The result suits the `known` argument of end_run_groups.
std::set<pid_t> descendant_groups(pid_t leader) {
    std::set<pid_t> out;
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    for (const pid_t pid : all_pids()) {
        if (pid == self || pid == leader) continue;
        auto st = read_stat(pid);
        if (!st || is_gone(*st) || st->group <= 1 || st->group == own_group || st->group == leader) continue;
        pid_t parent = st->parent;
        for (int depth = 0; depth < 64 && parent > 1 && parent != self; ++depth) {
            if (parent == leader) {
                out.insert(st->group);
                break;
            }
            auto up = read_stat(parent);
            if (!up) break;
            parent = up->parent;
        }
    }
    return out;
}

// A zombie gives nothing, just like a missing process, so the identity of a finished leader must
// be taken before it ends.
std::optional<std::string> process_identity(pid_t pid) {
    auto st = read_stat(pid);
    if (!st || is_gone(*st)) return std::nullopt;
    return identity_of(*st);
}

namespace {

// The containers are taken by value because the coroutine outlives the call expression and
// suspends many times. `left_by` is only a view used in the log, so its text must outlive the
// coroutine; the callers here pass literals.
asio::awaitable<std::vector<pid_t>> end_groups_of(std::vector<InterruptedExecution> executions,
                                                  std::vector<ProcessGroupChild::StopStep> steps,
                                                  std::chrono::milliseconds kill_wait, std::string_view left_by,
                                                  std::set<pid_t> known = {}) {
    std::vector<pid_t> signalled;
    if (executions.empty()) co_return signalled;
    const auto log = utils::logger("executors::process_group");
    // SIGKILL becomes the last step of the same loop, with `kill_wait` as its grace.
    steps.push_back({SIGKILL, kill_wait});
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::set<pid_t> groups = std::move(known);
    // The scan reads the whole process table, so it is handed to spawn_blocking instead of running
    // in this coroutine. Capturing by reference works because the coroutine waits for the result
    // before going on. Groups in `known` without a live member drop out here, before any signal.
    groups = co_await utils::spawn_blocking([&] { return owned_groups(executions, groups); });
    for (const auto& step : steps) {
        if (groups.empty()) break;
        for (const pid_t group : groups) {
            // Each group is logged and recorded once, though every further step signals it again
            // if it is still there.
            if (std::find(signalled.begin(), signalled.end(), group) == signalled.end()) {
                log->info("Ending process group {} left running by {}", group, left_by);
                signalled.push_back(group);
            }
            // ESRCH only means that the group ended between the scan and the signal.
            if (::killpg(group, step.signal) != 0 && errno != ESRCH) {
                const std::error_code ec(errno, std::system_category());
                log->warn("Failed to send signal {} to process group {}: {}", signal_name(step.signal), group,
                          ec.message());
            }
        }
        // Poll through the grace period so that groups that obey are not kept waiting.
        const auto until = Clock::now() + step.grace;
        // At least one wait and one rescan follow each signal, even with a zero grace. If a group
        // given SIGTERM with 5 s of grace exits after 120 ms, the third poll, at about 150 ms,
        // finds nothing and SIGKILL is not sent. A group that first appears during polling gets
        // its first signal in the next step.
        for (;;) {
            timer.expires_after(std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
            groups = co_await utils::spawn_blocking([&] { return owned_groups(executions, groups); });
            if (groups.empty() || Clock::now() >= until) break;
        }
    }
    // Empty if everything ended; otherwise these groups were still alive at the last scan after
    // the final step.
    for (const pid_t group : groups) log->error("Process group {} outlived SIGKILL", group);
    co_return signalled;
}

}  // namespace

asio::awaitable<std::vector<pid_t>> end_interrupted_groups(std::vector<InterruptedExecution> executions,
                                                           std::vector<ProcessGroupChild::StopStep> steps,
                                                           std::chrono::milliseconds kill_wait) {
    auto ending = end_groups_of(std::move(executions), std::move(steps), kill_wait, "an earlier run");
    co_return co_await std::move(ending);
}

// Passes a single record with whatever the run carries, so all three ways of recognition can
// apply, and `known` seeds the set of followed groups.
asio::awaitable<std::vector<pid_t>> end_run_groups(InterruptedExecution run,
                                                   std::vector<ProcessGroupChild::StopStep> steps,
                                                   std::chrono::milliseconds kill_wait, std::set<pid_t> known) {
    std::vector<InterruptedExecution> runs;
    runs.push_back(std::move(run));
    auto ending = end_groups_of(std::move(runs), std::move(steps), kill_wait, "a stopped execution", std::move(known));
    co_return co_await std::move(ending);
}

// Rescans after each round, which catches processes started while the previous signals were going
// out. The limit is checked after signalling, so one round happens even when it is zero. Failures
// of killpg are ignored because the next scan shows what is left.
std::vector<pid_t> kill_groups_now(const std::vector<InterruptedExecution>& executions,
                                   std::chrono::milliseconds limit) {
    std::vector<pid_t> signalled;
    if (executions.empty()) return signalled;
    const auto until = Clock::now() + limit;
    std::set<pid_t> groups;
    for (;;) {
        groups = owned_groups(executions, groups);
        if (groups.empty()) break;
        for (const pid_t group : groups) {
            if (std::find(signalled.begin(), signalled.end(), group) == signalled.end()) signalled.push_back(group);
            (void)::killpg(group, SIGKILL);
        }
        if (Clock::now() >= until) break;
        ::usleep(20'000);
    }
    return signalled;
}

// The record holds only the id, without folder or leader, so groups are found by marker and then
// followed.
asio::awaitable<std::vector<pid_t>> end_marked_groups(std::string execution_id,
                                                      std::vector<ProcessGroupChild::StopStep> steps,
                                                      std::chrono::milliseconds kill_wait) {
    std::vector<InterruptedExecution> marked(1);
    marked[0].execution_id = std::move(execution_id);
    auto ending = end_groups_of(std::move(marked), std::move(steps), kill_wait, "a stopped execution");
    co_return co_await std::move(ending);
}

}  // namespace orvanta::executors
