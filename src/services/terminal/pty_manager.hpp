#pragma once

// Interactive terminals: a login shell on a pseudo-terminal in a task's
// worktree, recorded as an execution process with run reason "terminal".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "utils/broadcast.hpp"
#include "utils/uuid.hpp"

namespace orvanta::services::terminal {

using utils::Uuid;

/// A terminal operation's failure; its text is the one the routes show.
class TerminalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The server is stopping and starts no terminal: no shell was left and no row written
/// by the request, which may be sent again once the server runs.
class TerminalStopping : public TerminalError {
public:
    TerminalStopping() : TerminalError("The server is stopping: no terminal starts now") {}
};

/// Bytes kept as a terminal's history.
inline constexpr std::size_t kHistoryBytes = 10240;
/// Chunks a viewer may fall behind before it loses the oldest.
inline constexpr std::size_t kOutputChannelCapacity = 100;

struct TerminalTimings {
    /// How often a terminal's shell is checked for having exited.
    std::chrono::milliseconds exit_poll{100};
    /// Between the hang-up and SIGKILL at a stop.
    std::chrono::milliseconds stop_grace{1000};
    /// Output still in the pseudo-terminal after the shell is gone is read this long.
    std::chrono::milliseconds drain{1000};
};

/// How a terminal ended: set before its output channel closes.
struct TerminalEnd {
    std::atomic<bool> exited{false};  ///< the shell ended by itself (not stopped)
    std::atomic<int> exit_code{0};    ///< meaningful when `exited`
};

/// What a viewer gets when it attaches: the history and, from the same instant,
/// the live output; no chunk is in both or in neither.
struct Attachment {
    std::string history;
    utils::broadcast::Receiver<std::string> output;
    std::shared_ptr<const TerminalEnd> end;
};

/// The live terminals, keyed by their execution-process id. One per deployment.
///
/// The table lock is held only to find, insert or remove an entry; input, resizes,
/// child counts and stops run outside it, so one terminal that stops reading never
/// holds up another. A shell that exits by itself is noticed: its remaining
/// processes are ended, its row is marked ("completed" or "failed" with the exit
/// code) and its output channel closes. A stop or the manager's destruction ends
/// every process of the terminal's session (background jobs have groups of their
/// own under job control) and closes the channel.
class PtyManager {
public:
    PtyManager(boost::asio::any_io_executor executor, std::shared_ptr<db::DbPool> pool, TerminalTimings timings = {});
    ~PtyManager();
    PtyManager(const PtyManager&) = delete;
    PtyManager& operator=(const PtyManager&) = delete;

    /// Starts the login shell in the worktree of the task's newest main chat on a
    /// 24x80 pseudo-terminal and records its row. Gives (process id, shell name).
    /// Throws TerminalError ("No worktree found for task. Start a task chat first.",
    /// "Failed to open PTY: ...", "Failed to spawn shell: ...") or the database error.
    boost::asio::awaitable<std::pair<Uuid, std::string>> spawn_pty(Uuid task_id);

    /// Throw TerminalError "PTY not found" for an id that is not a live terminal.
    Attachment attach(Uuid id);
    std::string get_output_history(Uuid id);
    std::string get_shell_name(Uuid id);
    bool has_session(Uuid id);
    /// Writes every byte, waiting (at most 10 s) while the shell does not read;
    /// writes of one terminal are kept in order.
    boost::asio::awaitable<void> write_input(Uuid id, std::string bytes);
    void resize_pty(Uuid id, std::uint16_t rows, std::uint16_t cols);
    /// Processes whose parent is the terminal's shell (`pgrep -P`).
    boost::asio::awaitable<std::uint64_t> count_child_processes(Uuid id);
    /// Ends every process of the terminal's session, marks the row "killed" and
    /// closes the output channel. A database failure is thrown after all that. A
    /// terminal whose shell exited by itself is done at its first stop; "PTY not found"
    /// for any other id that is not a live terminal.
    boost::asio::awaitable<void> terminate_pty(Uuid id);

    /// Ends every terminal as a stop does, all at once, each row marked "killed" once
    /// its shell is reaped (the server stops). Never fails: a row that cannot be
    /// written is logged and left to the next start's clean-up.
    boost::asio::awaitable<void> stop_all();
    /// Ends every terminal's processes at once, without a grace or a row written (the
    /// manager's end, a server that cannot wait); rows are left to the next start's
    /// clean-up.
    void shutdown();

    struct Session;
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvanta::services::terminal
