#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "db/pool.hpp"
#include "db/write_retry.hpp"
#include "utils/log_msg.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::db::models {

using utils::DateTime;
using utils::Uuid;

/// The stored raw log of one execution process: one `LogMsg` JSON per line.
struct ExecutionProcessLogs {
    Uuid execution_id;
    std::string logs;
    std::int64_t byte_size = 0;  ///< byte length of `logs`
    DateTime inserted_at;        ///< time of the last append

    static ExecutionProcessLogs from_row(const sqlite::Row& row);

    /// None when the process never stored a line.
    static boost::asio::awaitable<std::optional<ExecutionProcessLogs>> find_by_execution_id(DbPool& pool,
                                                                                           Uuid execution_id);
    /// The stored log's length in bytes, read without the log; none when the process
    /// never stored a line.
    static boost::asio::awaitable<std::optional<std::int64_t>> byte_size_of(DbPool& pool, Uuid execution_id);
    /// At most `max_bytes` of the stored log from byte `offset` on (empty past its end),
    /// read without loading the rest of it; none when the process never stored a line.
    static boost::asio::awaitable<std::optional<std::string>> read_bytes(DbPool& pool, Uuid execution_id,
                                                                          std::uint64_t offset, std::size_t max_bytes);
    /// Appends `lines` (one or more stored lines, each ending in "\n") in one
    /// statement, creating the row on the first append.
    static boost::asio::awaitable<void> append_log_line(DbPool& pool, Uuid execution_id, std::string lines);
    /// The same append on `c`, inside whatever transaction the caller holds.
    static void append_log_line(sqlite::Connection& c, const Uuid& execution_id, const std::string& lines);
    /// The stored messages in line order; blank lines are skipped, "\r\n" reads
    /// as "\n". The first line that is not a message fails the whole call
    /// (utils::log_msg::LogMsgParseError).
    static std::vector<utils::log_msg::LogMsg> parse_logs(const ExecutionProcessLogs& record);

    /// Start-up: appends to each process's stored log the lines that its spill
    /// segments in `dir` (see LogSpill) hold beyond what is stored, then removes the
    /// segments. Running it again changes nothing. Gives how many logs grew; a log
    /// that cannot be written keeps its segments for the next start, one whose process
    /// is gone loses them, and a segment that cannot be read is passed over (logged).
    static boost::asio::awaitable<std::size_t> replay_spills(DbPool& pool, std::filesystem::path dir);
};

/// The lines of one process's log on disk until the database holds them: segment
/// files "<execution id>.<offset>.spill" in one folder, each append-only, where
/// <offset> is the byte position of the segment's first line in the whole stored
/// log. A line is in the file (the kernel's cache of it, through a shared mapping
/// with its blocks reserved) before append() returns, so one that anyone was shown
/// survives a crash of the server. The segment a crash left open ends in NUL bytes.
/// A segment goes once every line in it is stored, or its process is gone.
///
/// Making a segment (reserving its blocks, mapping them in) is slow disk work, so
/// the next one is made ahead on the blocking pool as "<execution id>.next" and
/// renamed into place when the open one is full: append() itself only copies,
/// unless the writer outruns that work. Full segments are deleted there too.
///
/// Thread-safe; the order of append() calls is the order of the log.
class LogSpill {
public:
    static constexpr std::uint64_t kSegmentBytes = 4u << 20;
    /// How long after a failed write the spill keeps no lines before it tries a new
    /// segment: a full disk is not asked again for every line.
    static constexpr std::chrono::milliseconds kRetryAfterFailure{1000};

    LogSpill(std::filesystem::path dir, Uuid execution_id, std::uint64_t segment_bytes = kSegmentBytes,
             std::chrono::milliseconds retry_after_failure = kRetryAfterFailure);
    LogSpill(const LogSpill&) = delete;
    LogSpill& operator=(const LogSpill&) = delete;
    /// Closes the open segment; the segments stay.
    ~LogSpill();

    /// Appends one stored line; whether the spill keeps it. After a failed write (a
    /// full disk) the lines that follow are not kept, and the failure is logged once;
    /// `retry_after_failure` after it the spill tries again with a new segment at the
    /// log's position then, so that the segments hold what the disk had room for at
    /// the offsets it has in the log.
    bool append(std::string_view line);
    /// The log's length so far, the lines it did not keep included.
    std::uint64_t end() const;
    /// The whole lines it holds from byte `offset` of the log on, read from its
    /// segments: about `max_bytes` (at least one segment's worth past `offset`, at most
    /// `max_bytes` plus one segment). Empty at the end; none when a byte from `offset`
    /// on is not held or a segment cannot be read. Reads files: call it off the event
    /// loop, and not beside a shift().
    std::optional<std::string> read(std::uint64_t offset, std::size_t max_bytes) const;
    /// Moves every line from byte `from` of the log on by `delta` bytes, as the stored
    /// log moves them when a line before them is left out (or one is put in): the
    /// segments stay named by their offsets in the stored log, which the replay
    /// relies on. What lies before `from` is stored and goes.
    void shift(std::uint64_t from, std::int64_t delta);
    /// Keeps no more lines: those it holds stay, the later ones are not its.
    void stop();
    /// Whether every line from byte `offset` of the log to its end is in the spill.
    bool holds_from(std::uint64_t offset) const;
    /// Removes the full segments whose lines all lie before byte `stored` of the log.
    void release_before(std::uint64_t stored);
    /// Removes every segment and stops: the whole log is stored.
    void remove_all();
    /// Whether the next segment, made ahead, is ready to be taken (its file shows
    /// before its blocks are reserved and mapped).
    bool spare_ready() const;

private:
    struct Segment {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::filesystem::path path;
    };
    // The segment made ahead, shared with the pool job making it.
    struct Spare {
        std::mutex mu;
        std::condition_variable made;  // told when a running job ends
        utils::UniqueFd fd;
        char* map = nullptr;
        std::uint64_t capacity = 0;
        bool making = false;   // a job is posted
        bool running = false;  // and has begun
        bool closed = false;  // no more spares: a job that has not begun makes none
    };
    void close_segment();
    void make_spare_ahead();
    bool take_spare(const Segment& seg, std::uint64_t need);
    void drop_spare();
    bool open_segment(std::uint64_t need);

    std::filesystem::path dir_;
    Uuid execution_id_;
    std::uint64_t segment_bytes_;
    std::chrono::milliseconds retry_after_failure_;
    mutable std::mutex mu_;
    std::deque<Segment> segments_;  // the last one is open while fd_ is
    utils::UniqueFd fd_;
    char* map_ = nullptr;  // the open segment, mapped shared
    std::uint64_t capacity_ = 0;
    std::uint64_t used_ = 0;
    std::uint64_t end_ = 0;  // the log's length so far, kept or not
    bool stopped_ = false;
    // After a failed write: lines are not kept until `failed_at_` is
    // `retry_after_failure_` old.
    bool failed_ = false;
    std::chrono::steady_clock::time_point failed_at_{};
    std::uint64_t holds_from_ = 0;  // the first byte of the log kept since the last failure
    std::shared_ptr<Spare> spare_ = std::make_shared<Spare>();
};

/// What a viewer of a process was shown of stored lines that are lost: the lines of
/// their standard output and error texts (a line read in several pieces counts
/// once) and the bytes of those texts.
struct LostOutput {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;

    /// Counts the stored lines (LogMsg JSON texts, each followed by "\n") as lost.
    void add(std::string_view stored_lines);

private:
    // Whether the last lost piece of each stream ended inside a line.
    bool stdout_open_ = false;
    bool stderr_open_ = false;
};

/// How a LogLineBatcher bears writes that fail or fall behind.
struct LogLineBatcherOptions {
    /// Bytes of lines kept in memory until they are stored; the lines past it wait in
    /// the spill only (and are read back from it), or are lost when there is none.
    std::size_t max_unstored_bytes = 32u << 20;
    /// How long finish() waits for writes that fail before it returns.
    std::chrono::milliseconds finish_wait{2000};
    /// Told, on the batcher's strand, what was lost once a write goes through
    /// again (or when the batcher gives up, and at finish() what was lost since): a
    /// notice for the conversation, which the stored log also keeps, as a line of its
    /// own where the lines are missing, while the batcher still writes it.
    std::function<void(const utils::log_msg::Notice&)> on_loss;
    /// Kept until the last write has ended: what keeps the pool alive.
    std::shared_ptr<const void> pool_owner;
};

/// Appends one process's stored-log lines in batches: each append rewrites the
/// whole stored text, so lines are gathered and written together, `max_delay`
/// after the oldest waiting line (or, once the log is so long that a write
/// takes longer, `kPauseAfterWrite` times as long after the last write as that
/// write took) and at once by flush() and finish(). Lines keep their order.
///
/// At most `max_unstored_bytes` of lines wait in memory; the later ones wait in the
/// spill alone, which the writer reads back once it has stored what came before, so
/// a database that falls behind or refuses writes for a while costs no line while the
/// disk has room. Without a spill (or once it could not keep a line) the lines past
/// the bound are lost, and once a write goes through the log and `on_loss` say how
/// many lines of output (and bytes of them) were lost.
///
/// A write that fails in a way that passes with time (a full disk, a busy database:
/// `db::WriteFailure::passes`) is logged and tried again, with the lines that came
/// meanwhile: after a busy database at once (the write waited for the lock), after a
/// full disk under the one write-retry policy (`db::kWriteRetry`). Once one goes
/// through, what waited meanwhile (in memory and in the spill) is written with gaps of
/// `kCatchUpGap` at most between the writes, not the pauses that follow a write
/// otherwise; the later lines are paced as before. finish() waits
/// `finish_wait` for failing writes and then leaves them to go on in the background
/// for the policy's limit.
///
/// A write the database refuses for its content (a constraint or a trigger) is split
/// until the lines it refuses stand alone: those are left out, counted and logged
/// once, and every other line is stored. Any other failure would fail again for every
/// line (the process is gone, the database refuses any append): it is logged once and
/// the batcher stores no more. The lines its spill holds stay there for the next
/// start's replay (unless the process is gone, when nothing could ever store them),
/// the spill keeps no later ones, and `on_loss` hears of the lines that are lost
/// (those finish() finds lost since, too).
///
/// push() may be called from any thread; finish() once, when the process ended.
class LogLineBatcher : public std::enable_shared_from_this<LogLineBatcher> {
public:
    /// The pause after a write, in units of the time that write took.
    static constexpr int kPauseAfterWrite = 4;
    /// The longest pause between the writes of what waited through a failing spell:
    /// longer than SQLite's busy handler sleeps between two looks at the lock.
    static constexpr std::chrono::milliseconds kCatchUpGap{120};

    using Options = LogLineBatcherOptions;

    /// `spill`, when given, gets every line before push() returns and loses the
    /// lines that are stored.
    static std::shared_ptr<LogLineBatcher> start(DbPool& pool, Uuid execution_id,
                                                 boost::asio::any_io_executor executor,
                                                 std::chrono::milliseconds max_delay = std::chrono::milliseconds(100),
                                                 std::unique_ptr<LogSpill> spill = nullptr, Options options = {});

    /// Queues one stored line (a `LogMsg` JSON text followed by "\n"); with a
    /// spill, the line is in it on return.
    void push(std::string line);

    /// Writes at once every line pushed before the call and returns once they are all
    /// stored (or left out as refused), or once `wait` has passed, a write found the
    /// disk full or the writer has given up; whether they are. The lines go on being written after a `wait` that
    /// ran out, and the batcher takes later lines as before.
    boost::asio::awaitable<bool> flush(std::chrono::milliseconds wait);

    /// Writes whatever is queued and returns once every write has ended, or once
    /// writes have failed for `finish_wait` (they go on in the background). The
    /// pool must stay alive until the last write (see `Options::pool_owner`).
    boost::asio::awaitable<void> finish();

    /// Number of appends of lines tried so far.
    std::uint64_t writes() const { return writes_.load(); }
    /// Bytes of lines waiting in memory (never much past `max_unstored_bytes`).
    std::uint64_t unstored_in_memory() const;
    /// Lines the database refused for their content, left out of the stored log.
    std::uint64_t refused_lines() const { return refused_lines_.load(); }
    /// Bytes of lines stored so far.
    std::uint64_t stored_bytes() const { return stored_bytes_.load(); }
    /// Lines of output (line ends of the standard output and error texts) lost so far
    /// because writes failed past the memory bound or for good, and kept nowhere else.
    std::uint64_t lost_lines() const { return lost_lines_total_.load(); }
    /// Whether the writer has ended (everything stored, or given up).
    bool done() const { return ended_.load(); }

private:
    LogLineBatcher(DbPool& pool, Uuid execution_id, boost::asio::any_io_executor executor,
                   std::chrono::milliseconds max_delay, std::unique_ptr<LogSpill> spill, Options options);
    // What one batch's write came to: the bytes at its front that are settled (stored,
    // or left out as refused) and, when not all are, why.
    struct WriteOutcome {
        std::size_t settled = 0;
        std::optional<WriteFailure> failure;
        bool process_gone = false;
        std::chrono::steady_clock::duration failed_after{};  // how long the failed try took
    };
    void report_loss(const std::string& failure, bool final);
    // Counts stored lines that will never be stored as lost. Under push_mu_.
    void count_lost_locked(std::string_view lines);
    void give_up(const WriteFailure& failure, bool process_gone, bool retried);
    // One statement for `lines`; counted in writes_.
    boost::asio::awaitable<std::optional<WriteFailure>> append(std::string lines, bool& process_gone);
    boost::asio::awaitable<WriteOutcome> write_batch(const std::string& batch);
    // Counts `bytes` at the front of what waits as stored, or as left out.
    void settle(std::size_t bytes, bool stored);
    // Takes the next lines that wait in the spill alone into an empty `pending_`.
    boost::asio::awaitable<void> take_spilled();
    bool spilled_waiting();
    // Under push_mu_: the spill keeps no more lines (it is no true copy any longer).
    void stop_spill_locked();
    // Tells the flush() calls waiting that lines were settled, or that none will be.
    void tell_flushes();
    // Says, once the log ends, how many lines were refused in all when more came after
    // the first refusal was told.
    void tell_refusals();
    boost::asio::awaitable<void> write_loop(std::shared_ptr<LogLineBatcher> self);
    static boost::asio::awaitable<void> drain(std::shared_ptr<LogLineBatcher> self);
    static boost::asio::awaitable<bool> flush_on_strand(std::shared_ptr<LogLineBatcher> self,
                                                        std::chrono::milliseconds wait);

    DbPool& pool_;
    Uuid execution_id_;
    std::chrono::milliseconds max_delay_;
    std::unique_ptr<LogSpill> spill_;
    Options options_;
    mutable std::mutex push_mu_;  // keeps the spill's order and the queue's the same
    // Under push_mu_: whether the last write failed, whether the writer has given up
    // (nothing more is stored), the bytes pushed to memory and not yet stored, and the
    // output lost since the last report (and why).
    bool failing_ = false;
    bool given_up_ = false;
    bool writer_ended_ = false;
    bool spill_stopped_ = false;
    std::uint64_t unstored_ = 0;
    LostOutput lost_;
    std::string lost_because_;
    // Under push_mu_: the bytes taken so far (lines in memory or in the spill, and the
    // writer's notices), and the lines past the memory bound: while `spilled_only_`,
    // bytes `spilled_from_` to `spilled_end_` of the spill (its offsets) are kept there
    // alone, and every later line joins them.
    std::uint64_t taken_ = 0;
    bool spilled_only_ = false;
    std::uint64_t spilled_from_ = 0;
    std::uint64_t spilled_end_ = 0;
    std::atomic<std::uint64_t> lost_lines_total_{0};
    std::atomic<std::uint64_t> refused_lines_{0};
    // How many of them the log has told of: the first refusal's, then all at the end.
    std::atomic<std::uint64_t> said_refused_lines_{0};
    std::atomic<bool> ended_{false};
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    // Everything below is touched on the strand only.
    boost::asio::steady_timer wake_;  // cancelled to wake the writer, also from a pause
    boost::asio::steady_timer done_;  // cancelled when the writer has ended
    std::string pending_;
    std::chrono::steady_clock::time_point pending_since_{};
    // The lines pushed to memory before the spill alone took over have all reached
    // `pending_`: the spilled ones may be read after them.
    bool spilled_ready_ = false;
    std::uint64_t settled_ = 0;  // bytes of `taken_` stored or left out
    std::uint64_t abandoned_ = 0;  // bytes of `taken_` lost where they waited: never settled
    bool failing_full_ = false;  // the last write found the disk full
    std::vector<boost::asio::steady_timer*> flush_waiters_;
    bool finishing_ = false;
    bool writing_ended_ = false;  // no line that comes now is written
    // Why the writer gave up, and whether the spill keeps what was pushed until then.
    std::optional<std::string> refusal_;
    bool left_on_disk_ = false;
    bool finished_ = false;
    std::atomic<std::uint64_t> writes_{0};
    std::atomic<std::uint64_t> stored_bytes_{0};
};

}  // namespace orvanta::db::models
