#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database_service.hpp"
#include "deployment/locked_map.hpp"
#include "executors/logs/entry.hpp"
#include "local_deployment/container_parts.hpp"
#include "local_deployment/process_log.hpp"
#include "utils/uuid.hpp"

namespace orvanta::local_deployment {

using ProcessLogMap = deployment::LockedMap<std::shared_ptr<ProcessLog>>;

/// The text cut to at most `limit` bytes on a character boundary, with "..." added
/// when something was cut.
std::string truncate_summary(std::string_view text, std::size_t limit = 4096);

/// The logs of the executions the container runs: the live message stores (the map
/// the deployment shares), the process log that stores each one's output, and the
/// folder where running processes keep their lines until they are stored.
class ExecutionLogs {
public:
    ExecutionLogs(boost::asio::any_io_executor executor, const db::DatabaseService& db,
                  std::shared_ptr<deployment::MsgStoreMap> msg_stores, const ContainerTimings& timings,
                  ContainerHold hold);
    ExecutionLogs(const ExecutionLogs&) = delete;
    ExecutionLogs& operator=(const ExecutionLogs&) = delete;

    deployment::MsgStoreMap& msg_stores() { return *msg_stores_; }
    ProcessLogMap& process_logs() { return *logs_; }
    /// Beside the database file; nothing for a database without one.
    const std::optional<std::filesystem::path>& spill_dir() const { return spill_dir_; }

    /// Registers a fresh store and process log for an execution about to start; the log.
    boost::asio::awaitable<std::shared_ptr<ProcessLog>> open(Uuid id);
    /// Pushes a line of standard error into the execution's log, or into its store
    /// when it has no process log; nothing when it has neither.
    boost::asio::awaitable<void> push_stderr(Uuid id, std::string message);
    /// What is told that an execution's run has ended (its approvals end with it); set
    /// once, before anything runs.
    void on_run_ended(std::function<void(Uuid)> told) { run_ended_ = std::move(told); }
    /// Tells that the execution's run is over: its exit is known, though its output may
    /// still be draining. Said again by `finish`, for what registered in between.
    void run_ended(Uuid id) const {
        if (run_ended_) run_ended_(id);
    }
    /// How long the end of a run waits for its output to be stored before it records
    /// the end: a database that takes no write for so long does not hold it back.
    static constexpr std::chrono::seconds kStoredLogWait{30};
    /// Waits until every line the execution's log took so far is stored, at most
    /// `kStoredLogWait` (and not for a full disk): a reader that sees the run ended
    /// then finds its whole output. Lines not stored by then are stored later.
    boost::asio::awaitable<void> flush_stored(Uuid id);
    /// Closes the stored log, takes the store out of the map and ends it. Every end of
    /// a run passes here (its exit, a stop, a failed start): the run is then told ended.
    /// `output_waited`: the caller has already given the output its time to close.
    boost::asio::awaitable<void> finish(Uuid id, bool pause_for_subscribers, bool output_waited = false);
    /// Shows a failure of the ended run's follow-on work in its conversation and raw log.
    void push_error(Uuid id, const std::string& text);
    /// Shows a notice of the ended run's follow-on work in its conversation (a system
    /// entry) and its raw log, as `push_error` does a failure.
    void push_notice(Uuid id, const std::string& text);
    /// Starts the task that keeps the agent's session id on its executor session.
    void spawn_session_id_writer(Uuid id);
    /// The newest non-blank assistant message in the process's store, cut to 4096
    /// bytes; nothing when the store map is busy, the store is gone or there is none.
    std::optional<std::string> last_assistant_message(Uuid id);
    /// Stores the lines an earlier run of the server kept only in the spill folder.
    /// Never fails; failures are logged.
    boost::asio::awaitable<void> replay_spills();

private:
    void push_entry(Uuid id, utils::log_msg::Notice::Kind kind, const std::string& text);

    boost::asio::any_io_executor executor_;
    const db::DatabaseService& db_;
    const ContainerTimings& timings_;
    ContainerHold hold_;
    std::shared_ptr<deployment::MsgStoreMap> msg_stores_;
    std::shared_ptr<ProcessLogMap> logs_ = std::make_shared<ProcessLogMap>();
    std::optional<std::filesystem::path> spill_dir_;
    std::function<void(Uuid)> run_ended_;
};

}  // namespace orvanta::local_deployment
