#include "services/terminal/pty_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "executors/actions.hpp"
#include "executors/process_group.hpp"
#include "services/terminal/output_buffer.hpp"
#include "utils/async_mutex.hpp"
#include "utils/blocking.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/shell.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::services::terminal {
namespace {

namespace asio = boost::asio;
namespace models = db::models;
using Descriptor = asio::posix::stream_descriptor;

std::shared_ptr<spdlog::logger> log() { return utils::logger("services::terminal::pty_manager"); }

constexpr auto kInputDeadline = std::chrono::seconds(10);
constexpr auto kReapWait = std::chrono::seconds(5);
constexpr auto kPgrepDeadline = std::chrono::seconds(10);

std::string errno_text(int e) { return std::strerror(e); }

// The processes whose session `sid` is, zombies left out: the shell's own group
// and, under job control, every job group it made.
std::vector<pid_t> session_members(pid_t sid) {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0, pgrp = 0, session = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
        if (session == sid && state != 'Z') out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return out;
}

// Sends `sig` to the session's group and every other member; true while any is left.
bool signal_session(pid_t sid, int sig) {
    ::kill(-sid, sig);
    const auto members = session_members(sid);
    for (pid_t pid : members) ::kill(pid, sig);
    return !members.empty();
}

// A pseudo-terminal's master, opened close-on-exec, and its slave's path.
struct OpenedPty {
    int master = -1;
    std::string slave_path;
};

OpenedPty open_pty(std::uint16_t rows, std::uint16_t cols) {
    OpenedPty pty;
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0) throw TerminalError("Failed to open PTY: " + errno_text(errno));
    std::array<char, 128> name{};
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0 ||
        ::ptsname_r(pty.master, name.data(), name.size()) != 0 || ::ioctl(pty.master, TIOCSWINSZ, &size) != 0) {
        const int e = errno;
        utils::UniqueFd{pty.master}.reset();
        throw TerminalError("Failed to open PTY: " + errno_text(e));
    }
    pty.slave_path = name.data();
    return pty;
}

// Starts `cmd` as the leader of a new session whose controlling terminal is the
// slave, on all three standard streams. Throws TerminalError.
utils::process::Child spawn_on_slave(const asio::any_io_executor& ex, const utils::process::Command& cmd,
                                     const std::string& slave_path) {
    utils::process::SpawnOptions options;
    options.terminal = slave_path;
    try {
        return utils::process::spawn(ex, cmd, options);
    } catch (const utils::process::SpawnError& e) {
        throw TerminalError("Failed to spawn shell: " + errno_text(e.code().value()));
    }
}

int dup_cloexec(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw TerminalError("Failed to take PTY writer: " + errno_text(errno));
    return copy;
}

int exit_code_from(const utils::process::ExitStatus& status) {
    if (status.code) return *status.code;
    if (status.signal) return 128 + *status.signal;
    return -1;
}

}  // namespace

struct PtyManager::Session {
    Session(asio::any_io_executor ex, Uuid id_, std::string shell, pid_t pid_, int master)
        : id(id_),
          shell_name(std::move(shell)),
          pid(pid_),
          strand(asio::make_strand(ex)),
          control_fd(dup_cloexec(master)),
          writer(ex, dup_cloexec(master)),
          reader(strand, master),
          write_mu(ex) {}
    ~Session() {
        utils::UniqueFd{control_fd}.reset();
    }

    const Uuid id;
    const std::string shell_name;
    const pid_t pid;
    asio::strand<asio::any_io_executor> strand;
    const int control_fd;  // resizes only
    Descriptor writer;     // under write_mu
    Descriptor reader;     // on strand only
    utils::AsyncMutex write_mu;

    std::mutex mu;  // history, sender
    OutputBuffer history{kHistoryBytes};
    std::optional<utils::broadcast::Sender<std::string>> sender{std::in_place, kOutputChannelCapacity};
    std::shared_ptr<TerminalEnd> end = std::make_shared<TerminalEnd>();

    std::atomic<bool> reader_done{false};
    std::atomic<bool> reaped{false};
    std::atomic<int> exit_code{-1};

    void close_channel() {
        std::lock_guard lock(mu);
        sender.reset();
    }
};

struct PtyManager::State {
    asio::any_io_executor ex;
    std::shared_ptr<db::DbPool> pool;
    TerminalTimings timings;
    std::mutex mu;
    std::unordered_map<Uuid, std::shared_ptr<Session>> table;
    /// Set once the server stops its terminals: a terminal started later is ended at once.
    bool stopping = false;

    std::shared_ptr<Session> find(Uuid id) {
        std::lock_guard lock(mu);
        auto it = table.find(id);
        if (it == table.end()) throw TerminalError("PTY not found");
        return it->second;
    }
    /// Terminals whose shell exited by itself and that nobody has stopped since: a stop
    /// of one of them finds it done.
    std::unordered_set<Uuid> exited;

    /// Removes the entry; whoever removes it finishes the terminal.
    std::shared_ptr<Session> take(Uuid id) {
        std::lock_guard lock(mu);
        auto it = table.find(id);
        if (it == table.end()) return nullptr;
        auto s = std::move(it->second);
        table.erase(it);
        return s;
    }
    /// `take` for a shell that exited by itself: the id is remembered as exited.
    std::shared_ptr<Session> take_exited(Uuid id) {
        std::lock_guard lock(mu);
        auto it = table.find(id);
        if (it == table.end()) return nullptr;
        auto s = std::move(it->second);
        table.erase(it);
        exited.insert(id);
        return s;
    }
    /// Whether the id was a terminal whose shell exited by itself; it is forgotten then.
    bool forget_exited(Uuid id) {
        std::lock_guard lock(mu);
        return exited.erase(id) > 0;
    }
};

namespace {

using SessionPtr = std::shared_ptr<PtyManager::Session>;
using StatePtr = std::shared_ptr<PtyManager::State>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Copies every chunk into the history and onto the channel, until the last
// holder of the slave has gone (EIO) or the descriptor is closed.
asio::awaitable<void> read_output(SessionPtr s) {
    std::array<char, 4096> buffer{};
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await s->reader.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) {
            std::string chunk(buffer.data(), n);
            std::lock_guard lock(s->mu);
            s->history.write(chunk);
            if (s->sender) s->sender->send(std::move(chunk));
        }
        if (!ec) continue;
        if (ec == asio::error::eof || ec.value() == EIO || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor) {
            log()->debug("[{}] PTY reader EOF", s->id);
        } else {
            log()->error("[{}] PTY reader error: {}", s->id, ec.message());
        }
        break;
    }
    s->reader_done = true;
}

// Reads the output still on its way, then stops the reader whatever holds the slave.
asio::awaitable<void> drain(const StatePtr& st, const SessionPtr& s) {
    const auto until = std::chrono::steady_clock::now() + st->timings.drain;
    while (!s->reader_done && std::chrono::steady_clock::now() < until) co_await sleep_for(std::chrono::milliseconds(10));
    if (!s->reader_done) {
        asio::post(s->strand, [s] {
            boost::system::error_code ec;
            s->reader.close(ec);
        });
    }
}

asio::awaitable<bool> wait_reaped(const SessionPtr& s, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!s->reaped && std::chrono::steady_clock::now() < until) co_await sleep_for(std::chrono::milliseconds(10));
    co_return s->reaped.load();
}

// Hang-up and terminate to every process of the session, SIGKILL to what is
// left after the grace. The shell is reaped by its watcher.
asio::awaitable<void> end_session(const StatePtr& st, const SessionPtr& s) {
    const pid_t sid = s->pid;
    auto gentle = [sid] {
        signal_session(sid, SIGHUP);
        return signal_session(sid, SIGTERM);
    };
    bool left = co_await utils::spawn_blocking(std::move(gentle));
    const auto until = std::chrono::steady_clock::now() + st->timings.stop_grace;
    while (left && std::chrono::steady_clock::now() < until) {
        co_await sleep_for(std::chrono::milliseconds(20));
        auto check = [sid] { return !session_members(sid).empty(); };
        left = co_await utils::spawn_blocking(std::move(check));
    }
    if (left) {
        auto hard = [sid] { return signal_session(sid, SIGKILL); };
        co_await utils::spawn_blocking(std::move(hard));
    }
    if (!co_await wait_reaped(s, kReapWait)) log()->warn("[{}] Terminal shell {} was not reaped in time", s->id, sid);
}

// Reaps the shell; when it ended by itself (its entry is still in the table),
// ends what it left running, marks the row and closes the channel.
asio::awaitable<void> watch_exit(StatePtr st, SessionPtr s, std::shared_ptr<utils::process::Child> shell) {
    // The shell lives as long as its user keeps it: each wait is bounded, the watch is not.
    std::optional<utils::process::ExitStatus> ended;
    while (!ended) ended = co_await shell->wait_for(std::chrono::hours(1));
    s->exit_code = exit_code_from(*ended);
    s->reaped = true;
    auto mine = st->take_exited(s->id);
    if (!mine) co_return;  // a stop or the shutdown finishes it
    const int code = s->exit_code;
    log()->info("[{}] Terminal shell exited with {}", s->id, code);
    co_await end_session(st, s);
    co_await drain(st, s);
    auto status = models::ExecutionProcessStatus::Failed;
    if (code == 0) status = models::ExecutionProcessStatus::Completed;
    std::optional<std::string> failure;
    try {
        const std::optional<std::int64_t> exit_code = code;
        co_await models::ExecutionProcess::update_completion(*st->pool, s->id, status, exit_code);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log()->error("[{}] Failed to mark the exited terminal: {}", s->id, *failure);
    s->end->exit_code = code;
    s->end->exited = true;
    s->close_channel();
}

}  // namespace

PtyManager::PtyManager(asio::any_io_executor executor, std::shared_ptr<db::DbPool> pool, TerminalTimings timings)
    : state_(std::make_shared<State>()) {
    state_->ex = std::move(executor);
    state_->pool = std::move(pool);
    state_->timings = timings;
}

PtyManager::~PtyManager() { shutdown(); }

void PtyManager::shutdown() {
    std::unordered_map<Uuid, SessionPtr> all;
    {
        std::lock_guard lock(state_->mu);
        all.swap(state_->table);
    }
    if (!all.empty()) log()->info("Ending {} terminals", all.size());
    for (auto& [id, s] : all) {
        signal_session(s->pid, SIGHUP);
        signal_session(s->pid, SIGKILL);
        s->close_channel();
    }
}

asio::awaitable<void> PtyManager::stop_all() {
    StatePtr st = state_;
    std::unordered_map<Uuid, SessionPtr> all;
    {
        std::lock_guard lock(st->mu);
        st->stopping = true;
        all.swap(st->table);
    }
    if (all.empty()) co_return;
    log()->info("Ending {} terminals", all.size());
    // Every session gets its hang-up at once and the one grace, then SIGKILL.
    auto gentle = [&all] {
        bool left = false;
        for (auto& [id, s] : all) {
            signal_session(s->pid, SIGHUP);
            left = signal_session(s->pid, SIGTERM) || left;
        }
        return left;
    };
    bool left = co_await utils::spawn_blocking(std::move(gentle));
    const auto until = std::chrono::steady_clock::now() + st->timings.stop_grace;
    while (left && std::chrono::steady_clock::now() < until) {
        co_await sleep_for(std::chrono::milliseconds(20));
        auto check = [&all] {
            for (auto& [id, s] : all)
                if (!session_members(s->pid).empty()) return true;
            return false;
        };
        left = co_await utils::spawn_blocking(std::move(check));
    }
    if (left) {
        auto hard = [&all] {
            for (auto& [id, s] : all) signal_session(s->pid, SIGKILL);
        };
        co_await utils::spawn_blocking(std::move(hard));
    }
    for (auto& [id, s] : all) {
        // A shell that is not reaped still has its session ended: the row says so.
        if (!co_await wait_reaped(s, kReapWait)) log()->warn("[{}] Terminal shell {} was not reaped in time", id, s->pid);
        std::optional<std::string> failure;
        try {
            const std::optional<std::int64_t> no_exit_code;
            co_await models::ExecutionProcess::update_completion(*st->pool, id, models::ExecutionProcessStatus::Killed,
                                                                 no_exit_code);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) log()->error("[{}] Failed to mark the stopped terminal: {}", id, *failure);
        s->close_channel();
    }
}

asio::awaitable<std::pair<Uuid, std::string>> PtyManager::spawn_pty(Uuid task_id) {
    StatePtr st = state_;
    const std::optional<Uuid> no_exclusion;
    auto chat = co_await models::Chat::find_latest_with_worktree(*st->pool, task_id, no_exclusion);
    if (!chat || !chat->container_ref) throw TerminalError("No worktree found for task. Start a task chat first.");
    {
        // Refused before anything is made; a stop that begins during the spawn is met below.
        std::lock_guard lock(st->mu);
        if (st->stopping) throw TerminalStopping();
    }
    const Uuid id = Uuid::new_v4();
    const utils::shell::PtyShell launch = utils::shell::get_shell_for_pty();

    utils::process::Command cmd;
    cmd.program = launch.program;
    cmd.args = launch.args;
    cmd.cwd = std::filesystem::path(*chat->container_ref);
    cmd.env = launch.env;
    // Every process of the terminal carries it, so that a start after a crash finds them.
    cmd.env.emplace_back(std::string(executors::kExecutionMarkerVar), id.to_string());

    OpenedPty pty = open_pty(24, 80);
    std::shared_ptr<utils::process::Child> shell;
    try {
        shell = std::make_shared<utils::process::Child>(spawn_on_slave(st->ex, cmd, pty.slave_path));
    } catch (...) {
        utils::UniqueFd{pty.master}.reset();
        throw;
    }
    const pid_t pid = shell->id();
    SessionPtr s;
    try {
        s = std::make_shared<Session>(st->ex, id, launch.name, pid, pty.master);
    } catch (...) {
        utils::UniqueFd{pty.master}.reset();
        // The shell goes with `shell`, reaped on the runtime; the rest of its session here.
        signal_session(pid, SIGKILL);
        throw;
    }

    executors::ExecutorAction action{executors::TerminalRequest{launch.name}};
    models::CreateExecutionProcess row(chat->id, utils::json::to_json(action), models::ExecutionProcessRunReason::Terminal);
    std::exception_ptr failure;
    try {
        std::optional<std::string> no_commit;
        co_await models::ExecutionProcess::create(*st->pool, std::move(row), id, std::move(no_commit));
        auto leader = executors::process_identity(pid);
        co_await models::ExecutionProcess::record_process_group(*st->pool, id, pid, std::move(leader));
    } catch (...) {
        failure = std::current_exception();
    }
    // Both tasks start even on failure: the watcher reaps the shell it kills.
    auto reading = read_output(s);
    asio::co_spawn(s->strand, std::move(reading), asio::detached);
    auto watching = watch_exit(st, s, std::move(shell));
    asio::co_spawn(st->ex, std::move(watching), asio::detached);
    if (failure) {
        co_await end_session(st, s);
        co_await drain(st, s);
        std::rethrow_exception(failure);
    }
    bool refused = false;
    {
        std::lock_guard lock(st->mu);
        refused = st->stopping;
        if (!refused) st->table.emplace(id, s);
    }
    if (refused) {
        // Too late for the stop to see it: ended here, as the stop ends the others.
        co_await end_session(st, s);
        co_await drain(st, s);
        try {
            const std::optional<std::int64_t> no_exit_code;
            co_await models::ExecutionProcess::update_completion(*st->pool, id, models::ExecutionProcessStatus::Killed,
                                                                 no_exit_code);
        } catch (const std::exception& e) {
            log()->error("[{}] Failed to mark the stopped terminal: {}", id, e.what());
        }
        s->close_channel();
        throw TerminalStopping();
    }
    log()->info("[{}] Terminal started: {} (pid {}) in {}", id, launch.program, pid, *chat->container_ref);
    co_return std::make_pair(id, launch.name);
}

Attachment PtyManager::attach(Uuid id) {
    auto s = state_->find(id);
    std::lock_guard lock(s->mu);
    if (!s->sender) throw TerminalError("PTY not found");
    return Attachment{s->history.read_all(), s->sender->subscribe(), s->end};
}

std::string PtyManager::get_output_history(Uuid id) {
    auto s = state_->find(id);
    std::lock_guard lock(s->mu);
    return s->history.read_all();
}

std::string PtyManager::get_shell_name(Uuid id) { return state_->find(id)->shell_name; }

bool PtyManager::has_session(Uuid id) {
    std::lock_guard lock(state_->mu);
    return state_->table.count(id) != 0;
}

asio::awaitable<void> PtyManager::write_input(Uuid id, std::string bytes) {
    using namespace asio::experimental::awaitable_operators;
    SessionPtr s = state_->find(id);
    auto guard = co_await s->write_mu.lock();
    asio::steady_timer deadline(co_await asio::this_coro::executor, kInputDeadline);
    boost::system::error_code ec;
    auto writing = asio::async_write(s->writer, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    auto timing = deadline.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(writing) || std::move(timing));
    if (outcome.index() == 1) throw TerminalError("Failed to write to PTY: the shell does not read its input");
    if (ec) throw TerminalError("Failed to write to PTY: " + ec.message());
}

void PtyManager::resize_pty(Uuid id, std::uint16_t rows, std::uint16_t cols) {
    auto s = state_->find(id);
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(s->control_fd, TIOCSWINSZ, &size) != 0) throw TerminalError("Failed to resize PTY: " + errno_text(errno));
}

asio::awaitable<std::uint64_t> PtyManager::count_child_processes(Uuid id) {
    const pid_t pid = state_->find(id)->pid;
    if (pid <= 0) throw TerminalError("Failed to get shell PID");
    auto program = utils::shell::find_in_path("pgrep");
    if (!program) throw TerminalError("pgrep: No such file or directory");
    utils::process::Command cmd;
    cmd.program = program->string();
    cmd.args = {"-P", std::to_string(pid)};
    auto counting = utils::process::capture(std::move(cmd), kPgrepDeadline);
    const auto result = co_await std::move(counting);
    if (!result.success()) co_return 0;
    std::uint64_t lines = 0;
    const std::string& out = result.stdout_bytes;
    for (char c : out) lines += c == '\n';
    if (!out.empty() && out.back() != '\n') ++lines;
    co_return lines;
}

asio::awaitable<void> PtyManager::terminate_pty(Uuid id) {
    StatePtr st = state_;
    SessionPtr s = st->take(id);
    if (!s) {
        // A shell that exited by itself was reaped and its row marked: the terminal is
        // already stopped, once.
        if (st->forget_exited(id)) co_return;
        throw TerminalError("PTY not found");
    }
    co_await end_session(st, s);
    co_await drain(st, s);
    std::exception_ptr failure;
    try {
        const std::optional<std::int64_t> no_exit_code;
        co_await models::ExecutionProcess::update_completion(*st->pool, id, models::ExecutionProcessStatus::Killed,
                                                             no_exit_code);
    } catch (...) {
        failure = std::current_exception();
    }
    s->close_channel();
    log()->info("[{}] Terminal stopped", id);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace orvanta::services::terminal
