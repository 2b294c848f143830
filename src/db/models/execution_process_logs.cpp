#include "db/models/execution_process_logs.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <cstring>
#include <map>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/error.hpp"
#include "db/write_retry.hpp"
#include "utils/blocking.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace orvanta::db::models {

ExecutionProcessLogs ExecutionProcessLogs::from_row(const sqlite::Row& row) {
    ExecutionProcessLogs r;
    r.execution_id = row.get<Uuid>(0);
    r.logs = row.get<std::string>(1);
    r.byte_size = row.get<std::int64_t>(2);
    r.inserted_at = row.get<DateTime>(3);
    return r;
}

boost::asio::awaitable<std::optional<ExecutionProcessLogs>> ExecutionProcessLogs::find_by_execution_id(
    DbPool& pool, Uuid execution_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<ExecutionProcessLogs>(
            "SELECT execution_id, logs, byte_size, inserted_at FROM execution_process_logs WHERE execution_id = ?",
            execution_id);
    });
}

boost::asio::awaitable<std::optional<std::int64_t>> ExecutionProcessLogs::byte_size_of(DbPool& pool,
                                                                                     Uuid execution_id) {
    co_return co_await pool.run([&](sqlite::Connection& c) {
        return c.query_optional<std::int64_t>("SELECT byte_size FROM execution_process_logs WHERE execution_id = ?",
                                              execution_id);
    });
}

boost::asio::awaitable<std::optional<std::string>> ExecutionProcessLogs::read_bytes(DbPool& pool, Uuid execution_id,
                                                                                     std::uint64_t offset,
                                                                                     std::size_t max_bytes) {
    co_return co_await pool.run([&](sqlite::Connection& c) -> std::optional<std::string> {
        const auto rowid =
            c.query_optional<std::int64_t>("SELECT rowid FROM execution_process_logs WHERE execution_id = ?", execution_id);
        if (!rowid) return std::nullopt;
        // Read in place: a long log is not copied whole for a piece of it.
        sqlite3_blob* blob = nullptr;
        const int rc = sqlite3_blob_open(c.handle(), "main", "execution_process_logs", "logs", *rowid, 0, &blob);
        if (rc != SQLITE_OK) {
            sqlite3_blob_close(blob);
            c.throw_error(rc);
        }
        const auto size = static_cast<std::uint64_t>(sqlite3_blob_bytes(blob));
        std::string out;
        if (offset < size) {
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, size - offset)));
            const int read = sqlite3_blob_read(blob, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
            if (read != SQLITE_OK) {
                sqlite3_blob_close(blob);
                c.throw_error(read);
            }
        }
        sqlite3_blob_close(blob);
        return out;
    });
}

namespace {

auto log() { return utils::logger("db::models::execution_process_logs"); }

// An append reads the whole row and writes it anew. Read through the connection's
// memory map, every page of the row would stay mapped into the process (and counted
// in its resident memory) beside the copies the statement makes of it: the row is
// read through the page cache instead, which stays within its bound.
class WithoutMemoryMap {
public:
    explicit WithoutMemoryMap(sqlite::Connection& c) : c_(c) {
        // Set between transactions only, as the pool's connections are.
        if (c_.in_transaction()) return;
        mapped_ = c_.query_optional<std::int64_t>("PRAGMA mmap_size").value_or(0);
        if (mapped_ > 0) c_.execute_batch("PRAGMA mmap_size = 0;");
    }
    WithoutMemoryMap(const WithoutMemoryMap&) = delete;
    WithoutMemoryMap& operator=(const WithoutMemoryMap&) = delete;
    ~WithoutMemoryMap() {
        if (mapped_ <= 0) return;
        try {
            c_.execute_batch("PRAGMA mmap_size = " + std::to_string(mapped_) + ";");
        } catch (const std::exception& e) {
            log()->debug("Could not map the database again after a log append: {}", e.what());
        }
    }

private:
    sqlite::Connection& c_;
    std::int64_t mapped_ = 0;
};

void append_lines(sqlite::Connection& c, const Uuid& execution_id, const std::string& lines) {
    WithoutMemoryMap unmapped(c);
    c.execute(
        "INSERT INTO execution_process_logs (execution_id, logs, byte_size, inserted_at) "
        "VALUES (?1, ?2, ?3, datetime('now', 'subsec')) "
        "ON CONFLICT (execution_id) DO UPDATE "
        "SET logs = logs || ?2, "
        "byte_size = byte_size + ?3, "
        "inserted_at = datetime('now', 'subsec')",
        execution_id, lines, static_cast<std::int64_t>(lines.size()));
}

std::string segment_name(const Uuid& execution_id, std::uint64_t start) {
    return execution_id.to_string() + "." + std::to_string(start) + ".spill";
}

constexpr std::string_view kSpareSuffix = ".next";

std::string spare_name(const Uuid& execution_id) { return execution_id.to_string() + std::string(kSpareSuffix); }

// A segment made ahead and never used holds no line: "<uuid>.next".
bool is_spare_name(const std::string& name) {
    return name.size() == 36 + kSpareSuffix.size() && name.ends_with(kSpareSuffix) &&
           Uuid::parse(name.substr(0, 36)).has_value();
}

void ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    }
}

// "<uuid>.<offset>.spill" read back; nothing for any other name.
std::optional<std::pair<Uuid, std::uint64_t>> parse_segment_name(const std::string& name) {
    constexpr std::string_view kSuffix = ".spill";
    if (name.size() < 36 + 2 + kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0 ||
        name[36] != '.') {
        return std::nullopt;
    }
    auto id = Uuid::parse(name.substr(0, 36));
    if (!id) return std::nullopt;
    const char* first = name.data() + 37;
    const char* last = name.data() + name.size() - kSuffix.size();
    std::uint64_t start = 0;
    auto [end, ec] = std::from_chars(first, last, start);
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return std::make_pair(*id, start);
}

// A segment read whole, its last component not followed; nothing for one that cannot
// be read (gone, a link, refused), which the replay passes over.
std::optional<std::string> read_segment(const std::filesystem::path& path, const Uuid& execution_id) {
    try {
        return utils::files::read_regular_file(path, {.follow_links = false});
    } catch (const std::exception& e) {
        log()->warn("Spilled log segment {} of execution {} cannot be read; passed over: {}",
                    path.filename().string(), execution_id, e.what());
        return std::nullopt;
    }
}

}  // namespace

void LostOutput::add(std::string_view stored_lines) {
    while (!stored_lines.empty()) {
        const auto nl = stored_lines.find('\n');
        const std::string_view record = stored_lines.substr(0, nl);
        stored_lines = nl == std::string_view::npos ? std::string_view() : stored_lines.substr(nl + 1);
        if (record.empty()) continue;
        std::optional<utils::log_msg::LogMsg> msg;
        try {
            msg = utils::log_msg::LogMsg::from_json_text(record);
        } catch (const std::exception&) {
            msg.reset();
        }
        const std::string* text = nullptr;
        bool* open = nullptr;
        if (msg) {
            if (const auto* out = msg->get_if<utils::log_msg::Stdout>()) {
                text = &out->text;
                open = &stdout_open_;
            } else if (const auto* err = msg->get_if<utils::log_msg::Stderr>()) {
                text = &err->text;
                open = &stderr_open_;
            }
        }
        if (!text) {
            // Not output as a viewer sees it: one line, as it is stored.
            lines += 1;
            bytes += record.size();
            continue;
        }
        if (text->empty()) continue;
        // A line goes on across the pieces its stream was read in; it counts once.
        lines += static_cast<std::uint64_t>(std::count(text->begin(), text->end(), '\n'));
        if (*open) lines -= 1;
        *open = text->back() != '\n';
        if (*open) lines += 1;
        bytes += text->size();
    }
}

namespace {

}  // namespace

boost::asio::awaitable<void> ExecutionProcessLogs::append_log_line(DbPool& pool, Uuid execution_id,
                                                                   std::string lines) {
    co_await pool.run([&](sqlite::Connection& c) { append_lines(c, execution_id, lines); });
}

boost::asio::awaitable<std::size_t> ExecutionProcessLogs::replay_spills(DbPool& pool, std::filesystem::path dir) {
    co_return co_await pool.run([&](sqlite::Connection& c) -> std::size_t {
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) return 0;
        std::map<Uuid, std::map<std::uint64_t, std::filesystem::path>> logs;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const auto name = entry.path().filename().string();
            if (auto parsed = parse_segment_name(name); parsed && entry.is_regular_file(ec)) {
                logs[parsed->first][parsed->second] = entry.path();
            } else if (is_spare_name(name)) {
                std::error_code removed;
                std::filesystem::remove(entry.path(), removed);
            }
        }
        std::size_t grown = 0;
        for (const auto& spilled : logs) {
            // Named, not bound: clang 14 cannot capture a structured binding.
            const Uuid& id = spilled.first;
            const auto& segments = spilled.second;
            auto remove_segments = [&] {
                for (const auto& [start, path] : segments) std::filesystem::remove(path, ec);
            };
            std::uint64_t stored = 0;
            std::string lines;
            bool consistent = true;
            try {
                stored = static_cast<std::uint64_t>(
                    c.query_optional<std::int64_t>("SELECT byte_size FROM execution_process_logs WHERE execution_id = ?",
                                                   id)
                        .value_or(0));
                std::uint64_t cursor = stored;
                for (const auto& [start, path] : segments) {
                    auto text = read_segment(path, id);
                    if (!text) continue;
                    // The reserved tail of the segment a crash left open; no stored line holds a NUL.
                    text->erase(std::find(text->begin(), text->end(), '\0'), text->end());
                    const std::uint64_t end = start + text->size();
                    if (end <= cursor) continue;
                    if (start > cursor) {
                        log()->warn("Spilled log of execution {} misses bytes {} to {}", id, cursor, start);
                        cursor = start;
                    }
                    const auto from = static_cast<std::size_t>(cursor - start);
                    // The stored log ends on a line boundary; anything else means the two disagree.
                    if (from > 0 && (*text)[from - 1] != '\n') {
                        consistent = false;
                        break;
                    }
                    lines.append(*text, from);
                    cursor = end;
                }
                // A line cut short by the crash was never shown to anyone: it is not stored.
                const auto last = lines.rfind('\n');
                lines.resize(last == std::string::npos ? 0 : last + 1);
                if (!consistent) {
                    log()->warn("Spilled log of execution {} does not match its stored log; not replayed", id);
                } else if (!lines.empty()) {
                    append_lines(c, id, lines);
                    ++grown;
                    log()->info("Stored {} byte(s) of log lines of execution {} kept from an earlier run", lines.size(),
                                id);
                }
            } catch (const SqliteError& e) {
                if (e.is_foreign_key_violation()) {
                    log()->warn("Spilled log of execution {} belongs to no process; dropped", id);
                    remove_segments();
                } else {
                    log()->error("Failed to store spilled log of execution {}: {}; kept for the next start", id,
                                 e.what());
                }
                continue;
            } catch (const std::exception& e) {
                // One log that cannot be replayed holds back none of the others.
                log()->error("Failed to store spilled log of execution {}: {}; kept for the next start", id, e.what());
                continue;
            }
            remove_segments();
        }
        return grown;
    });
}

std::vector<utils::log_msg::LogMsg> ExecutionProcessLogs::parse_logs(const ExecutionProcessLogs& record) {
    std::vector<utils::log_msg::LogMsg> out;
    std::string_view rest = record.logs;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (utils::text::trim_start(line).empty()) continue;
        out.push_back(utils::log_msg::LogMsg::from_json_text(line));
    }
    return out;
}

LogSpill::LogSpill(std::filesystem::path dir, Uuid execution_id, std::uint64_t segment_bytes,
                   std::chrono::milliseconds retry_after_failure)
    : dir_(std::move(dir)),
      execution_id_(execution_id),
      segment_bytes_(std::max<std::uint64_t>(segment_bytes, 1)),
      retry_after_failure_(retry_after_failure) {
    std::lock_guard lock(mu_);
    make_spare_ahead();
}

LogSpill::~LogSpill() {
    std::lock_guard lock(mu_);
    close_segment();
    drop_spare();
}

void LogSpill::make_spare_ahead() {
    {
        std::lock_guard lock(spare_->mu);
        if (spare_->making || spare_->fd >= 0 || spare_->closed) return;
        spare_->making = true;
    }
    boost::asio::post(utils::blocking_pool(), [spare = spare_, dir = dir_, path = dir_ / spare_name(execution_id_),
                                               bytes = segment_bytes_] {
        {
            // A spill stopped before the job began makes nothing, not even its folder.
            std::lock_guard lock(spare->mu);
            if (spare->closed) {
                spare->making = false;
                return;
            }
            spare->running = true;
        }
        ensure_private_dir(dir);
        char* map = nullptr;
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            void* m = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) == 0
                          ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0)
                          : MAP_FAILED;
            if (m == MAP_FAILED) {
                // append() makes the segment itself and reports what fails there.
                utils::UniqueFd{fd}.reset();
                fd = -1;
            } else {
                map = static_cast<char*>(m);
            }
        }
        std::lock_guard lock(spare->mu);
        if (fd >= 0 && !spare->closed) {
            spare->fd = fd;
            spare->map = map;
            spare->capacity = bytes;
        } else {
            if (map != nullptr) ::munmap(map, bytes);
            utils::UniqueFd{fd}.reset();
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
        spare->making = false;
        spare->running = false;
        spare->made.notify_all();
    });
}

bool LogSpill::take_spare(const Segment& seg, std::uint64_t need) {
    std::lock_guard lock(spare_->mu);
    if (spare_->fd < 0 || spare_->capacity < need) return false;
    if (::rename((dir_ / spare_name(execution_id_)).c_str(), seg.path.c_str()) != 0) return false;
    fd_ = std::exchange(spare_->fd, -1);
    map_ = std::exchange(spare_->map, nullptr);
    capacity_ = std::exchange(spare_->capacity, 0);
    return true;
}

bool LogSpill::spare_ready() const {
    std::lock_guard lock(spare_->mu);
    return spare_->fd >= 0;
}

void LogSpill::drop_spare() {
    std::unique_lock lock(spare_->mu);
    spare_->closed = true;
    // A job under way finishes first (one not yet begun makes nothing): once dropped,
    // nothing of the spare is made or left.
    spare_->made.wait(lock, [&] { return !spare_->running; });
    if (spare_->fd < 0) return;
    ::munmap(spare_->map, spare_->capacity);
    utils::UniqueFd{spare_->fd}.reset();
    spare_->fd = -1;
    spare_->map = nullptr;
    std::error_code ec;
    std::filesystem::remove(dir_ / spare_name(execution_id_), ec);
}

void LogSpill::close_segment() {
    if (map_ != nullptr) ::munmap(map_, capacity_);
    map_ = nullptr;
    if (fd_ >= 0) {
        // A closed segment is exactly its lines; only a crash leaves the reserved tail.
        (void)::ftruncate(fd_, static_cast<off_t>(used_));
        utils::UniqueFd{fd_}.reset();
    }
    fd_ = -1;
    capacity_ = used_ = 0;
}

bool LogSpill::open_segment(std::uint64_t need) {
    auto fail = [&](const std::string& what, int err) {
        // Logged once per failure, not once per try.
        if (!failed_) {
            log()->error("Failed to keep the log of execution {} on disk ({}: {}); its lines wait in memory until "
                         "they are stored",
                         execution_id_, what, std::error_code(err, std::system_category()).message());
        }
        close_segment();
        drop_spare();
        failed_ = true;
        failed_at_ = std::chrono::steady_clock::now();
        return false;
    };
    close_segment();
    Segment seg{end_, end_, dir_ / segment_name(execution_id_, end_)};
    if (take_spare(seg, need)) {
        segments_.push_back(std::move(seg));
    } else {
        // The spare is not ready (or too small for this line): made here, as slowly.
        ensure_private_dir(dir_);
        fd_ = ::open(seg.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return fail(seg.path.string(), errno);
        // The blocks are reserved up front, so that a full disk is an error here and
        // never a fault on a later write into the mapping.
        const auto capacity = std::max<std::uint64_t>(segment_bytes_, need);
        if (const int err = ::posix_fallocate(fd_, 0, static_cast<off_t>(capacity)); err != 0) {
            // Nothing of it is kept: a segment that holds no line is no segment.
            utils::UniqueFd{fd_}.reset();
            fd_ = -1;
            std::error_code ec;
            std::filesystem::remove(seg.path, ec);
            return fail(seg.path.string(), err);
        }
        void* map = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, 0);
        if (map == MAP_FAILED) {
            const int err = errno;
            utils::UniqueFd{fd_}.reset();
            fd_ = -1;
            std::error_code ec;
            std::filesystem::remove(seg.path, ec);
            return fail(seg.path.string(), err);
        }
        segments_.push_back(std::move(seg));
        map_ = static_cast<char*>(map);
        capacity_ = capacity;
    }
    if (failed_) {
        log()->info("The log of execution {} is kept on disk again from byte {}", execution_id_, end_);
        failed_ = false;
        holds_from_ = end_;
        std::lock_guard spare_lock(spare_->mu);
        spare_->closed = false;
    }
    make_spare_ahead();
    return true;
}

void LogSpill::append(std::string_view line) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (failed_ && std::chrono::steady_clock::now() - failed_at_ < retry_after_failure_) {
        end_ += line.size();
        return;
    }
    if (fd_ < 0 || used_ + line.size() > capacity_) {
        if (!open_segment(line.size())) {
            end_ += line.size();
            return;
        }
    }
    // A copy into the file's pages in the kernel's cache: it outlives the server,
    // which is all a crash needs, without a system call per line.
    std::memcpy(map_ + used_, line.data(), line.size());
    used_ += line.size();
    end_ += line.size();
    segments_.back().end = end_;
}

void LogSpill::stop() {
    std::lock_guard lock(mu_);
    close_segment();
    drop_spare();
    stopped_ = true;
}

bool LogSpill::holds_from(std::uint64_t offset) const {
    std::lock_guard lock(mu_);
    return !stopped_ && !failed_ && offset >= holds_from_;
}

void LogSpill::release_before(std::uint64_t stored) {
    std::vector<std::filesystem::path> stale;
    {
        std::lock_guard lock(mu_);
        while (!segments_.empty() && segments_.front().end <= stored) {
            // The open segment still grows: it goes when it is full, or at remove_all().
            if (fd_ >= 0 && segments_.size() == 1) break;
            stale.push_back(std::move(segments_.front().path));
            segments_.pop_front();
        }
    }
    if (stale.empty()) return;
    boost::asio::post(utils::blocking_pool(), [stale = std::move(stale)] {
        std::error_code ec;
        for (const auto& path : stale) std::filesystem::remove(path, ec);
    });
}

void LogSpill::remove_all() {
    std::lock_guard lock(mu_);
    close_segment();
    drop_spare();
    stopped_ = true;
    std::error_code ec;
    for (const auto& seg : segments_) std::filesystem::remove(seg.path, ec);
    segments_.clear();
}

LogLineBatcher::LogLineBatcher(DbPool& pool, Uuid execution_id, boost::asio::any_io_executor executor,
                               std::chrono::milliseconds max_delay, std::unique_ptr<LogSpill> spill, Options options)
    : pool_(pool),
      execution_id_(execution_id),
      max_delay_(max_delay),
      spill_(std::move(spill)),
      options_(std::move(options)),
      strand_(boost::asio::make_strand(executor)),
      wake_(strand_, boost::asio::steady_timer::time_point::max()),
      done_(strand_, boost::asio::steady_timer::time_point::max()) {}

std::shared_ptr<LogLineBatcher> LogLineBatcher::start(DbPool& pool, Uuid execution_id,
                                                      boost::asio::any_io_executor executor,
                                                      std::chrono::milliseconds max_delay,
                                                      std::unique_ptr<LogSpill> spill, Options options) {
    std::shared_ptr<LogLineBatcher> self(
        new LogLineBatcher(pool, execution_id, executor, max_delay, std::move(spill), std::move(options)));
    boost::asio::co_spawn(self->strand_, self->write_loop(self), boost::asio::detached);
    return self;
}

void LogLineBatcher::push(std::string line) {
    std::lock_guard lock(push_mu_);
    if (given_up_) {
        // The writer stores no more, and the spill keeps no more: said at finish().
        count_lost_locked(line);
        return;
    }
    if (failing_ && unstored_ + line.size() > options_.max_unstored_bytes) {
        // Past the bound while nothing can be stored: the line is lost, and so that the
        // spill stays a true copy of what the stored log will hold, it keeps no more.
        if (lost_.lines == 0 && lost_.bytes == 0) {
            log()->error("Log of execution process {} cannot be stored and {} bytes of it wait in memory; later "
                         "lines are lost until it can be stored again",
                         execution_id_, unstored_);
        }
        count_lost_locked(line);
        if (spill_) spill_->stop();
        return;
    }
    unstored_ += line.size();
    if (spill_) spill_->append(line);
    boost::asio::post(strand_, [self = shared_from_this(), line = std::move(line)]() mutable {
        // Pushed before the writer gave up, and here after it ended: in the spill, if
        // it kept what came until then, else lost.
        if (self->writing_ended_) {
            if (!self->left_on_disk_) {
                std::lock_guard lock(self->push_mu_);
                self->count_lost_locked(line);
            }
            return;
        }
        if (self->pending_.empty()) {
            self->pending_since_ = std::chrono::steady_clock::now();
            self->wake_.cancel();
        }
        self->pending_ += line;
    });
}

void LogLineBatcher::count_lost_locked(std::string_view lines) {
    const std::uint64_t before = lost_.lines;
    lost_.add(lines);
    lost_lines_total_.fetch_add(lost_.lines - before);
}

void LogLineBatcher::give_up(const WriteFailure& failure, bool process_gone, bool retried) {
    const auto lines = static_cast<std::uint64_t>(std::count(pending_.begin(), pending_.end(), '\n'));
    const auto bytes = pending_.size();
    bool kept = false;
    {
        std::lock_guard lock(push_mu_);
        given_up_ = true;
        if (spill_) {
            // What the spill holds from the end of the stored log on is replayed at the
            // next start. It keeps nothing later: the stored log ends where the failed
            // write would have begun, and the spill's offsets stay those of the log.
            kept = !process_gone && spill_->holds_from(stored_bytes_.load());
            if (process_gone) {
                spill_->remove_all();
            } else {
                spill_->stop();
            }
        }
        if (!kept) count_lost_locked(pending_);
    }
    left_on_disk_ = kept;
    refusal_ = failure.text;
    const char* fate = process_gone ? "dropped, as its process is gone"
                       : kept       ? "kept on disk for the next start"
                                    : "lost";
    if (retried) {
        log()->error("Failed to store log lines of execution process {} for {} min: {}; {} line(s) ({} bytes) are {}",
                     execution_id_, kWriteRetry.limit.count(), failure.text, lines, bytes, fate);
    } else {
        log()->error("Failed to store log lines of execution process {}: {}; this does not pass with time, so they are "
                     "not tried again: {} line(s) ({} bytes) are {}, and later lines are not stored",
                     execution_id_, failure.text, lines, bytes, fate);
    }
    pending_.clear();
    report_loss(failure.text, true);
}

void LogLineBatcher::report_loss(const std::string& failure, bool final) {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    {
        std::lock_guard lock(push_mu_);
        lines = lost_.lines;
        bytes = lost_.bytes;
        lost_ = LostOutput{};
    }
    if (lines == 0 && bytes == 0) return;
    const std::string text = std::to_string(lines) + " line(s) of output (" + std::to_string(bytes) +
                             " bytes) were lost: the log could not be stored (" + failure + ")";
    log()->error("Log of execution process {}: {}", execution_id_, text);
    const utils::log_msg::Notice notice{utils::log_msg::Notice::Kind::Error, utils::DateTime::now().to_rfc3339(), text};
    // The stored log says so too, where the lines are missing.
    if (!final) {
        try {
            const auto line = utils::log_msg::LogMsg(utils::log_msg::notice_message(notice)).to_stored_line();
            if (pending_.empty()) pending_since_ = std::chrono::steady_clock::now();
            pending_ += line;
            std::lock_guard lock(push_mu_);
            unstored_ += line.size();
        } catch (const std::exception& e) {
            log()->error("Failed to serialize log message for execution {}: {}", execution_id_, e.what());
        }
    }
    if (options_.on_loss) options_.on_loss(notice);
}

boost::asio::awaitable<void> LogLineBatcher::finish() {
    // The batcher's state lives on its strand: drain and wait there.
    co_await boost::asio::co_spawn(strand_, drain(shared_from_this()), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> LogLineBatcher::drain(std::shared_ptr<LogLineBatcher> self) {
    self->finishing_ = true;
    self->wake_.cancel();
    // A writer that gave up while the process ran: the lines that came since are lost.
    if (self->writing_ended_ && self->refusal_) self->report_loss(*self->refusal_, true);
    while (!self->finished_) {
        boost::system::error_code ec;
        self->done_.expires_after(self->options_.finish_wait);
        co_await self->done_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (self->finished_ || ec == boost::asio::error::operation_aborted) continue;
        bool failing = false;
        {
            std::lock_guard lock(self->push_mu_);
            failing = self->failing_;
        }
        // A long log that is still being written is waited for; one that cannot be
        // written is not: the process has ended, and its lines stay in memory.
        if (failing) {
            log()->warn("Log of execution process {} cannot be stored yet; it is tried again in the background",
                        self->execution_id_);
            co_return;
        }
    }
}

boost::asio::awaitable<void> LogLineBatcher::write_loop(std::shared_ptr<LogLineBatcher> self) {
    // `self` keeps the batcher alive until the writer has drained it, and with it the pool.
    (void)self;
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_write_end{};
    Clock::duration last_write_took{};
    // A failure that passes with time is tried again under the one policy for such
    // writes, so that the log loses nothing while the process runs; any other would
    // only fail again.
    WriteRetryPauses pauses;
    std::optional<Clock::time_point> finish_failing_since;
    bool gave_up = false;
    for (;;) {
        boost::system::error_code ec;
        while (pending_.empty() && !finishing_) {
            wake_.expires_at(boost::asio::steady_timer::time_point::max());
            co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        if (pending_.empty()) break;
        // Every append rewrites the whole stored log, so a write that took long
        // is followed by a pause several times as long: the database is kept busy
        // by one log for a fifth of the time at most, however long the log grows,
        // and a busy writer's log is rewritten a few times over, not once per
        // tenth of a second. The spill holds what waits meanwhile.
        const auto due = std::max(pending_since_ + max_delay_, last_write_end + kPauseAfterWrite * last_write_took);
        while (!finishing_ && Clock::now() < due) {
            wake_.expires_at(due);
            co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        std::string batch;
        batch.swap(pending_);
        const auto size = batch.size();
        std::string attempt = batch;
        const auto started = Clock::now();
        std::optional<WriteFailure> failure;
        bool process_gone = false;
        try {
            co_await ExecutionProcessLogs::append_log_line(pool_, execution_id_, std::move(attempt));
        } catch (const SqliteError& e) {
            failure = WriteFailure::current();
            process_gone = e.is_foreign_key_violation();
        } catch (const std::exception&) {
            failure = WriteFailure::current();
        }
        last_write_end = Clock::now();
        last_write_took = last_write_end - started;
        {
            // A write is counted once a line pushed next sees its outcome, and before
            // the bytes it stored are.
            std::lock_guard lock(push_mu_);
            failing_ = failure.has_value();
            if (!failure) unstored_ -= std::min<std::uint64_t>(unstored_, size);
        }
        writes_.fetch_add(1);
        if (!failure) {
            const bool recovered = pauses.failures() > 0;
            pauses.reset();
            finish_failing_since.reset();
            stored_bytes_.fetch_add(size);
            if (recovered) {
                log()->info("Log lines of execution process {} are stored again", execution_id_);
                report_loss("the disk was full or the database refused them", false);
            }
            if (spill_) spill_->release_before(stored_bytes_.load());
            continue;
        }
        // Never dropped while it may still go through: the batch goes back before
        // whatever came meanwhile.
        batch += pending_;
        pending_.swap(batch);
        if (!failure->passes()) {
            give_up(*failure, process_gone, false);
            gave_up = true;
            break;
        }
        if (finishing_) {
            if (!finish_failing_since) finish_failing_since = Clock::now();
            if (Clock::now() - *finish_failing_since >= kWriteRetry.limit) {
                give_up(*failure, false, true);
                gave_up = true;
                break;
            }
        }
        const auto pause = pauses.after_failure();
        // Said when a failing spell starts, then about once a minute while it lasts.
        if (pauses.failures() % 30 == 1) {
            log()->error("Failed to store log lines of execution process {}: {}; trying again in {} ms", execution_id_,
                         failure->text, pause.count());
        }
        // finish() cuts the pause short: a process that ends tries once more at once.
        wake_.expires_after(pause);
        co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    writing_ended_ = true;
    // Everything pushed is stored: the copy on disk has served its purpose.
    if (spill_ && !gave_up) spill_->remove_all();
    // The last append read the whole log through one connection's page cache, which
    // the pool keeps warm for its next loan; a finished log is rarely read again.
    if (writes_.load() > 0) {
        try {
            co_await pool_.run([](sqlite::Connection& c) { c.execute_batch("PRAGMA shrink_memory;"); });
        } catch (const std::exception& e) {
            log()->debug("Could not shrink the cache after the log of {}: {}", execution_id_, e.what());
        }
    }
    finished_ = true;
    ended_.store(true);
    done_.cancel();
}

}  // namespace orvanta::db::models
