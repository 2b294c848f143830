#include "db/models/execution_process_logs.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <cstring>
#include <map>
#include <vector>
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

void ExecutionProcessLogs::append_log_line(sqlite::Connection& c, const Uuid& execution_id, const std::string& lines) {
    append_lines(c, execution_id, lines);
}

namespace {

using SpilledLogs = std::map<Uuid, std::map<std::uint64_t, std::filesystem::path>>;

// The segments in `dir` by process and offset; the spares made ahead, which hold no
// line, are removed.
SpilledLogs list_spills(const std::filesystem::path& dir) {
    SpilledLogs logs;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return logs;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const auto name = entry.path().filename().string();
        if (auto parsed = parse_segment_name(name); parsed && entry.is_regular_file(ec)) {
            logs[parsed->first][parsed->second] = entry.path();
        } else if (is_spare_name(name)) {
            std::error_code removed;
            std::filesystem::remove(entry.path(), removed);
        }
    }
    return logs;
}

// The whole lines the segments hold from byte `stored` of the log on; none when they
// do not match the stored log.
std::optional<std::string> spilled_after(const Uuid& id, const std::map<std::uint64_t, std::filesystem::path>& segments,
                                         std::uint64_t stored) {
    std::string lines;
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
        if (from > 0 && (*text)[from - 1] != '\n') return std::nullopt;
        lines.append(*text, from);
        cursor = end;
    }
    // A line cut short by the crash was never shown to anyone: it is not stored.
    const auto last = lines.rfind('\n');
    lines.resize(last == std::string::npos ? 0 : last + 1);
    return lines;
}

void remove_segments(const std::map<std::uint64_t, std::filesystem::path>& segments) {
    std::error_code ec;
    for (const auto& [start, path] : segments) std::filesystem::remove(path, ec);
}

}  // namespace

boost::asio::awaitable<std::size_t> ExecutionProcessLogs::replay_spills(DbPool& pool, std::filesystem::path dir) {
    // Files are read on the blocking pool and only the statements run in database
    // jobs: no connection is held while the disk is read.
    const auto logs = co_await utils::spawn_blocking([&dir] { return list_spills(dir); });
    std::size_t grown = 0;
    for (const auto& spilled : logs) {
        // Named, not bound: clang 14 cannot capture a structured binding.
        const Uuid& id = spilled.first;
        const auto& segments = spilled.second;
        std::optional<std::string> error;
        bool gone = false;
        bool keep = false;
        try {
            const auto stored = static_cast<std::uint64_t>(co_await pool.run([&](sqlite::Connection& c) {
                return c.query_optional<std::int64_t>("SELECT byte_size FROM execution_process_logs WHERE execution_id = ?",
                                                      id)
                    .value_or(0);
            }));
            const auto lines = co_await utils::spawn_blocking([&] { return spilled_after(id, segments, stored); });
            if (!lines) {
                log()->warn("Spilled log of execution {} does not match its stored log; not replayed", id);
            } else if (!lines->empty()) {
                const bool appended = co_await pool.run([&](sqlite::Connection& c) {
                    // Read again with the write: the lines go after exactly what they were cut for.
                    const auto now = c.query_optional<std::int64_t>(
                                         "SELECT byte_size FROM execution_process_logs WHERE execution_id = ?", id)
                                         .value_or(0);
                    if (static_cast<std::uint64_t>(now) != stored) return false;
                    append_lines(c, id, *lines);
                    return true;
                });
                if (appended) {
                    ++grown;
                    log()->info("Stored {} byte(s) of log lines of execution {} kept from an earlier run",
                                lines->size(), id);
                } else {
                    log()->warn("Stored log of execution {} grew during its replay; its spill is kept for the next start",
                                id);
                    keep = true;
                }
            }
        } catch (const SqliteError& e) {
            gone = e.is_foreign_key_violation();
            error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (gone) {
            log()->warn("Spilled log of execution {} belongs to no process; dropped", id);
        } else if (error) {
            // One log that cannot be replayed holds back none of the others.
            log()->error("Failed to store spilled log of execution {}: {}; kept for the next start", id, *error);
            continue;
        }
        if (keep) continue;
        co_await utils::spawn_blocking([&segments] { remove_segments(segments); });
    }
    co_return grown;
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
        if (spare_->making || spare_->fd || spare_->closed) return;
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
        utils::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd) {
            void* m = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes)) == 0
                          ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(), 0)
                          : MAP_FAILED;
            if (m == MAP_FAILED) {
                // append() makes the segment itself and reports what fails there.
                fd.reset();
            } else {
                map = static_cast<char*>(m);
            }
        }
        std::lock_guard lock(spare->mu);
        if (fd && !spare->closed) {
            spare->fd = std::move(fd);
            spare->map = map;
            spare->capacity = bytes;
        } else {
            if (map != nullptr) ::munmap(map, bytes);
            fd.reset();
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
    if (!spare_->fd || spare_->capacity < need) return false;
    if (::rename((dir_ / spare_name(execution_id_)).c_str(), seg.path.c_str()) != 0) return false;
    fd_ = std::move(spare_->fd);
    map_ = std::exchange(spare_->map, nullptr);
    capacity_ = std::exchange(spare_->capacity, 0);
    return true;
}

bool LogSpill::spare_ready() const {
    std::lock_guard lock(spare_->mu);
    return static_cast<bool>(spare_->fd);
}

void LogSpill::drop_spare() {
    std::unique_lock lock(spare_->mu);
    spare_->closed = true;
    // A job under way finishes first (one not yet begun makes nothing): once dropped,
    // nothing of the spare is made or left.
    spare_->made.wait(lock, [&] { return !spare_->running; });
    if (!spare_->fd) return;
    ::munmap(spare_->map, spare_->capacity);
    spare_->fd.reset();
    spare_->map = nullptr;
    std::error_code ec;
    std::filesystem::remove(dir_ / spare_name(execution_id_), ec);
}

void LogSpill::close_segment() {
    if (map_ != nullptr) ::munmap(map_, capacity_);
    map_ = nullptr;
    if (fd_) {
        // A closed segment is exactly its lines; only a crash leaves the reserved tail.
        (void)::ftruncate(fd_.get(), static_cast<off_t>(used_));
    }
    fd_.reset();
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
        fd_.reset(::open(seg.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd_) return fail(seg.path.string(), errno);
        // The blocks are reserved up front, so that a full disk is an error here and
        // never a fault on a later write into the mapping.
        const auto capacity = std::max<std::uint64_t>(segment_bytes_, need);
        if (const int err = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(capacity)); err != 0) {
            // Nothing of it is kept: a segment that holds no line is no segment.
            fd_.reset();
            std::error_code ec;
            std::filesystem::remove(seg.path, ec);
            return fail(seg.path.string(), err);
        }
        void* map = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_.get(), 0);
        if (map == MAP_FAILED) {
            const int err = errno;
            fd_.reset();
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

bool LogSpill::append(std::string_view line) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (failed_ && std::chrono::steady_clock::now() - failed_at_ < retry_after_failure_) {
        end_ += line.size();
        return false;
    }
    if (!fd_ || used_ + line.size() > capacity_) {
        if (!open_segment(line.size())) {
            end_ += line.size();
            return false;
        }
    }
    // A copy into the file's pages in the kernel's cache: it outlives the server,
    // which is all a crash needs, without a system call per line.
    std::memcpy(map_ + used_, line.data(), line.size());
    used_ += line.size();
    end_ += line.size();
    segments_.back().end = end_;
    return true;
}

std::uint64_t LogSpill::end() const {
    std::lock_guard lock(mu_);
    return end_;
}

std::optional<std::string> LogSpill::read(std::uint64_t offset, std::size_t max_bytes) const {
    std::vector<Segment> held;
    {
        std::lock_guard lock(mu_);
        for (const auto& seg : segments_) {
            if (seg.end > offset && seg.end > seg.start) held.push_back(seg);
        }
    }
    // Segments begin and end on line boundaries, so whole segment pieces are whole lines.
    std::string out;
    std::uint64_t cursor = offset;
    for (const auto& seg : held) {
        if (seg.start > cursor) return std::nullopt;
        if (!out.empty() && out.size() + (seg.end - cursor) > max_bytes) break;
        utils::UniqueFd fd(::open(seg.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) {
            log()->error("Spilled log segment {} of execution {} cannot be read back: {}", seg.path.filename().string(),
                         execution_id_, std::strerror(errno));
            return std::nullopt;
        }
        const auto from = out.size();
        out.resize(from + static_cast<std::size_t>(seg.end - cursor));
        std::size_t got = 0;
        while (got < out.size() - from) {
            const auto n = ::pread(fd.get(), out.data() + from + got, out.size() - from - got,
                                   static_cast<off_t>(cursor - seg.start + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                log()->error("Spilled log segment {} of execution {} ends before its lines do",
                             seg.path.filename().string(), execution_id_);
                return std::nullopt;
            }
            got += static_cast<std::size_t>(n);
        }
        cursor = seg.end;
        if (out.size() >= max_bytes) break;
    }
    return out;
}

void LogSpill::shift(std::uint64_t from, std::int64_t delta) {
    if (delta == 0) return;
    std::lock_guard lock(mu_);
    const auto moved = [delta](std::uint64_t at) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + delta);
    };
    std::deque<Segment> kept;
    std::error_code ec;
    bool failed = false;
    const bool open = static_cast<bool>(fd_);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        auto& seg = segments_[i];
        const bool is_open = open && i + 1 == segments_.size();
        if (seg.start >= from) {
            // Renamed in place; an open segment keeps its mapping under the new name.
            Segment next{moved(seg.start), moved(seg.end), dir_ / segment_name(execution_id_, moved(seg.start))};
            if (::rename(seg.path.c_str(), next.path.c_str()) != 0) {
                log()->error("Failed to move spilled log segment {} of execution {}: {}", seg.path.filename().string(),
                             execution_id_, std::strerror(errno));
                if (is_open) close_segment();
                std::filesystem::remove(seg.path, ec);
                failed = true;
                continue;
            }
            kept.push_back(std::move(next));
            continue;
        }
        // Before `from`: stored. A segment that goes on past it leaves its rest in a
        // segment of its own, at the rest's new offset.
        if (is_open) close_segment();
        if (seg.end > from) {
            Segment rest{moved(from), moved(seg.end), dir_ / segment_name(execution_id_, moved(from))};
            bool copied = false;
            try {
                auto text = utils::files::read_regular_file(seg.path, {.follow_links = false});
                const auto begin = static_cast<std::size_t>(from - seg.start);
                const auto length = static_cast<std::size_t>(seg.end - from);
                if (text.size() >= begin + length) {
                    // Written aside and renamed into place: the rest may take the old one's name.
                    const auto aside = dir_ / (rest.path.filename().string() + ".moving");
                    utils::UniqueFd fd(
                        ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
                    std::size_t put = 0;
                    while (fd && put < length) {
                        const auto n = ::write(fd.get(), text.data() + begin + put, length - put);
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) break;
                        put += static_cast<std::size_t>(n);
                    }
                    copied = fd && put == length && ::rename(aside.c_str(), rest.path.c_str()) == 0;
                    if (!copied) std::filesystem::remove(aside, ec);
                }
            } catch (const std::exception& e) {
                log()->debug("Spilled log segment {} cannot be read: {}", seg.path.filename().string(), e.what());
            }
            if (copied) {
                if (rest.path == seg.path) {
                    kept.push_back(std::move(rest));
                    continue;
                }
                kept.push_back(std::move(rest));
            } else {
                log()->error("Failed to move the rest of spilled log segment {} of execution {}",
                             seg.path.filename().string(), execution_id_);
                failed = true;
            }
        }
        std::filesystem::remove(seg.path, ec);
    }
    segments_ = std::move(kept);
    end_ = moved(end_);
    holds_from_ = holds_from_ >= from ? moved(holds_from_) : moved(from);
    if (failed) {
        // What it holds has a hole: it holds only what comes from now on.
        holds_from_ = end_;
    }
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
            if (fd_ && segments_.size() == 1) break;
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
    if (given_up_ || writer_ended_) {
        // The writer stores no more, and the spill keeps no more: said at finish().
        count_lost_locked(line);
        return;
    }
    if (spilled_only_ || (unstored_ > 0 && unstored_ + line.size() > options_.max_unstored_bytes)) {
        // Past the bound the line waits in the spill alone, after those waiting there
        // already; the writer reads them back once it has stored what came before.
        if (spill_ && !spill_stopped_) {
            const auto at = spill_->end();
            if (spill_->append(line)) {
                if (!spilled_only_) {
                    spilled_only_ = true;
                    spilled_from_ = at;
                    // After the lines already posted: once it is seen, all of them are in `pending_`.
                    boost::asio::post(strand_, [self = shared_from_this()] {
                        self->spilled_ready_ = true;
                        self->wake_.cancel();
                    });
                }
                spilled_end_ = at + line.size();
                taken_ += line.size();
                return;
            }
        }
        // Kept nowhere: the line is lost, and so that the spill stays a true copy of
        // what the stored log will hold, it keeps no more.
        if (lost_.lines == 0 && lost_.bytes == 0) {
            log()->error("Log of execution process {} cannot be stored as fast as it grows and {} bytes of it wait "
                         "in memory, with no room on disk; later lines are lost until it is stored",
                         execution_id_, unstored_);
        }
        lost_because_ = failing_ ? "the disk was full or the database refused them"
                                 : "the database fell behind and the disk could not keep them";
        count_lost_locked(line);
        stop_spill_locked();
        return;
    }
    unstored_ += line.size();
    taken_ += line.size();
    if (spill_ && !spill_stopped_) spill_->append(line);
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

std::uint64_t LogLineBatcher::unstored_in_memory() const {
    std::lock_guard lock(push_mu_);
    return unstored_;
}

void LogLineBatcher::stop_spill_locked() {
    if (!spill_ || spill_stopped_) return;
    spill_->stop();
    spill_stopped_ = true;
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
            kept = !process_gone && !spill_stopped_ && spill_->holds_from(stored_bytes_.load());
            if (process_gone) {
                spill_->remove_all();
                spill_stopped_ = true;
            } else {
                stop_spill_locked();
            }
        }
        if (!kept) count_lost_locked(pending_);
        spilled_only_ = false;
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
            taken_ += line.size();
        } catch (const std::exception& e) {
            log()->error("Failed to serialize log message for execution {}: {}", execution_id_, e.what());
        }
    }
    if (options_.on_loss) options_.on_loss(notice);
}

boost::asio::awaitable<bool> LogLineBatcher::flush(std::chrono::milliseconds wait) {
    co_return co_await boost::asio::co_spawn(strand_, flush_on_strand(shared_from_this(), wait),
                                             boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> LogLineBatcher::flush_on_strand(std::shared_ptr<LogLineBatcher> self,
                                                             std::chrono::milliseconds wait) {
    std::uint64_t target = 0;
    {
        std::lock_guard lock(self->push_mu_);
        target = self->taken_;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    boost::asio::steady_timer told(self->strand_);
    self->flush_waiters_.push_back(&told);
    // The writer's pauses are cut short while anyone waits here.
    self->wake_.cancel();
    // A full disk is not waited for: room may take a user's minutes.
    while (self->settled_ < target && !self->writing_ended_ && !self->failing_full_ &&
           std::chrono::steady_clock::now() < deadline) {
        boost::system::error_code ec;
        told.expires_at(deadline);
        co_await told.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    std::erase(self->flush_waiters_, &told);
    co_return self->settled_ >= target;
}

void LogLineBatcher::tell_flushes() {
    for (auto* waiter : flush_waiters_) waiter->cancel();
}

void LogLineBatcher::tell_refusals() {
    const auto refused = refused_lines_.load();
    const auto said = said_refused_lines_.exchange(refused);
    if (refused > said && said > 0) {
        log()->error("The database refused {} line(s) of the log of execution process {} in all, which are left out of it",
                     refused, execution_id_);
    }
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
            self->tell_refusals();
            co_return;
        }
    }
    self->tell_refusals();
}

boost::asio::awaitable<std::optional<WriteFailure>> LogLineBatcher::append(std::string lines, bool& process_gone) {
    std::optional<WriteFailure> failure;
    process_gone = false;
    try {
        co_await ExecutionProcessLogs::append_log_line(pool_, execution_id_, std::move(lines));
    } catch (const SqliteError& e) {
        failure = WriteFailure::current();
        process_gone = e.is_foreign_key_violation();
    } catch (const std::exception&) {
        failure = WriteFailure::current();
    }
    {
        // A write is counted once a line pushed next sees its outcome, and before the
        // bytes it stored are.
        std::lock_guard lock(push_mu_);
        failing_ = failure.has_value();
    }
    writes_.fetch_add(1);
    failing_full_ = failure && failure->full;
    if (failing_full_) tell_flushes();
    co_return failure;
}

void LogLineBatcher::settle(std::size_t bytes, bool stored) {
    {
        std::lock_guard lock(push_mu_);
        unstored_ -= std::min<std::uint64_t>(unstored_, bytes);
        if (stored) {
            stored_bytes_.fetch_add(bytes);
        } else if (spill_ && !spill_stopped_) {
            // The stored log goes on without the line: so do the spill's offsets, which
            // the next start's replay reads against it. Everything before it is stored.
            // (Rare, and a few megabytes at most: done here, under the lock pushes take.)
            const auto delta = -static_cast<std::int64_t>(bytes);
            spill_->shift(stored_bytes_.load() + bytes, delta);
            if (spilled_only_) {
                spilled_from_ -= bytes;
                spilled_end_ -= bytes;
            }
        }
    }
    settled_ += bytes;
    if (stored && spill_) spill_->release_before(stored_bytes_.load());
    tell_flushes();
}

boost::asio::awaitable<LogLineBatcher::WriteOutcome> LogLineBatcher::write_batch(const std::string& batch) {
    using Clock = std::chrono::steady_clock;
    WriteOutcome out;
    auto started = Clock::now();
    bool gone = false;
    auto failure = co_await append(batch, gone);
    if (!failure) {
        settle(batch.size(), true);
        out.settled = batch.size();
        co_return out;
    }
    out.failed_after = Clock::now() - started;
    out.process_gone = gone;
    out.failure = std::move(failure);
    if (out.failure->passes() || gone) co_return out;
    // Refused: for something in these lines, or whatever is written? An empty append,
    // undone at once, tells which.
    std::optional<WriteFailure> probe;
    try {
        co_await pool_.run([this](sqlite::Connection& c) {
            c.execute_batch("SAVEPOINT log_append_probe");
            try {
                append_lines(c, execution_id_, std::string());
            } catch (...) {
                c.execute_batch("ROLLBACK TO log_append_probe; RELEASE log_append_probe");
                throw;
            }
            c.execute_batch("ROLLBACK TO log_append_probe; RELEASE log_append_probe");
        });
    } catch (const std::exception&) {
        probe = WriteFailure::current();
    }
    if (probe) {
        // Any append is refused: every line would be. A busy database is waited out.
        if (probe->passes()) out.failure = std::move(probe);
        co_return out;
    }
    // The lines split in halves until each refusal stands alone: a few writes per
    // refused line, however many lines the batch holds.
    std::vector<std::pair<std::size_t, std::size_t>> todo{{0, batch.size()}};
    std::uint64_t refused = 0;
    std::uint64_t refused_bytes = 0;
    const std::string why = out.failure->text;
    // The whole batch has been tried already; every part of it is tried here.
    std::optional<WriteFailure> tried = std::move(out.failure);
    out.failure.reset();
    while (!todo.empty()) {
        const auto [begin, end] = todo.back();
        todo.pop_back();
        const std::string_view part(batch.data() + begin, end - begin);
        if (!tried) {
            started = Clock::now();
            tried = co_await append(std::string(part), gone);
            if (!tried) {
                settle(part.size(), true);
                out.settled = end;
                continue;
            }
        }
        if (tried->passes() || gone || !tried->refused) {
            // Waited out, or the end: what is left goes back to the writer.
            out.failed_after = Clock::now() - started;
            out.process_gone = gone;
            out.failure = std::move(tried);
            break;
        }
        tried.reset();
        const auto lines = std::count(part.begin(), part.end(), '\n');
        if (lines <= 1) {
            // This line alone is refused: it is left out, and nothing else.
            ++refused;
            refused_bytes += part.size();
            refused_lines_.fetch_add(1);
            settle(part.size(), false);
            out.settled = end;
            continue;
        }
        // Cut at a line end near the middle.
        auto cut = part.find('\n', part.size() / 2);
        if (cut == std::string_view::npos || cut + 1 >= part.size()) cut = part.rfind('\n', part.size() - 2);
        const auto split = begin + cut + 1;
        todo.emplace_back(split, end);
        todo.emplace_back(begin, split);
    }
    if (refused > 0) {
        // The first refusal is said with its reason; a refusal that goes on (a log past
        // what a trigger allows) is not said again with every batch: the end counts it.
        const bool first = refused_lines_.load() == static_cast<std::uint64_t>(refused);
        log()->log(first ? spdlog::level::err : spdlog::level::debug,
                   "The database refused {} line(s) ({} bytes) of the log of execution process {}, which are left out "
                   "of it: {}",
                   refused, refused_bytes, execution_id_, why);
        if (first) said_refused_lines_.store(static_cast<std::uint64_t>(refused));
    }
    co_return out;
}

bool LogLineBatcher::spilled_waiting() {
    std::lock_guard lock(push_mu_);
    return spilled_only_;
}

boost::asio::awaitable<void> LogLineBatcher::take_spilled() {
    std::uint64_t from = 0;
    {
        std::lock_guard lock(push_mu_);
        from = spilled_from_;
    }
    // Read on the blocking pool, never inside a database job: no connection waits for the disk.
    const LogSpill* spill = spill_.get();
    const std::size_t max = options_.max_unstored_bytes;
    auto read = co_await utils::spawn_blocking([&] { return spill->read(from, max); });
    // Back on the strand: nothing reached `pending_` meanwhile, since the spill takes every new line.
    if (!read || read->empty()) {
        std::string because;
        {
            std::lock_guard lock(push_mu_);
            // Every line kept alone is in a segment: nothing read means none is readable.
            if (spilled_from_ < spilled_end_) {
                log()->error("Log lines of execution process {} kept on disk cannot be read back: {} bytes are lost",
                             execution_id_, spilled_end_ - spilled_from_);
                lost_.bytes += spilled_end_ - spilled_from_;
                abandoned_ += spilled_end_ - spilled_from_;
                lost_because_ = because = "the copy on disk could not be read";
                stop_spill_locked();
            }
            spilled_only_ = false;
            spilled_ready_ = false;
        }
        // Said where the lines are missing: every line before them is stored or waits
        // in `pending_`, and none after them has come to it yet.
        if (!because.empty()) report_loss(because, false);
        co_return;
    }
    std::lock_guard lock(push_mu_);
    const auto size = read->size();
    spilled_from_ += size;
    unstored_ += size;
    if (spilled_from_ >= spilled_end_) {
        // The spill has given back all it kept alone: new lines wait in memory again.
        spilled_only_ = false;
        spilled_ready_ = false;
    }
    pending_ = std::move(*read);
    // Old lines: written as soon as the pause after the last write allows.
    pending_since_ = std::chrono::steady_clock::now() - max_delay_;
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
    Clock::time_point last_said{};
    std::uint64_t catch_up_to = 0;
    bool gave_up = false;
    for (;;) {
        boost::system::error_code ec;
        while (pending_.empty()) {
            if (spilled_ready_ && spilled_waiting()) {
                co_await take_spilled();
                continue;
            }
            // Lines waiting in the spill alone are written before the writer ends.
            if (finishing_ && !spilled_waiting()) break;
            wake_.expires_at(boost::asio::steady_timer::time_point::max());
            co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        if (pending_.empty()) break;
        // Every append rewrites the whole stored log, so a write that took long
        // is followed by a pause several times as long: the database is kept busy
        // by one log for a fifth of the time at most, however long the log grows,
        // and a busy writer's log is rewritten a few times over, not once per
        // tenth of a second. The spill holds what waits meanwhile. Only a write that
        // went through measures one: a failed one may have waited for a lock.
        // What waited while writes failed is written with short gaps only: the pauses
        // keep the database free for others as the log grows, not behind a lock it
        // waited out. A gap stays, so that a writer waiting in its busy handler, which
        // looks again every 100 ms at most, gets the lock between two of these writes.
        // Bytes that will never be settled (lost from the spill) end the catch-up too:
        // else every later line would be written on its own, at once, for good.
        const auto paced = last_write_end + kPauseAfterWrite * last_write_took;
        const bool catching_up = settled_ + abandoned_ < catch_up_to;
        const auto due = catching_up ? std::min(paced, last_write_end + kCatchUpGap)
                                     : std::max(pending_since_ + max_delay_, paced);
        while (!finishing_ && flush_waiters_.empty() && Clock::now() < due) {
            wake_.expires_at(due);
            co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
        std::string batch;
        batch.swap(pending_);
        const auto started = Clock::now();
        auto outcome = co_await write_batch(batch);
        if (!outcome.failure) {
            last_write_end = Clock::now();
            last_write_took = last_write_end - started;
            const bool recovered = pauses.failures() > 0;
            pauses.reset();
            finish_failing_since.reset();
            if (recovered) {
                log()->info("Log lines of execution process {} are stored again", execution_id_);
                std::lock_guard lock(push_mu_);
                catch_up_to = taken_;
            }
            std::string because;
            {
                std::lock_guard lock(push_mu_);
                // Said where the lines are missing: after those kept before them.
                if (!spilled_only_ && (lost_.lines > 0 || lost_.bytes > 0)) because = lost_because_;
            }
            if (!because.empty()) report_loss(because, false);
            continue;
        }
        // Never dropped while it may still go through: what is left of the batch goes
        // back before whatever came meanwhile.
        std::string rest = batch.substr(outcome.settled);
        rest += pending_;
        pending_.swap(rest);
        pending_since_ = Clock::now() - max_delay_;
        if (!outcome.failure->passes()) {
            give_up(*outcome.failure, outcome.process_gone, false);
            gave_up = true;
            break;
        }
        if (finishing_) {
            if (!finish_failing_since) finish_failing_since = Clock::now();
            if (Clock::now() - *finish_failing_since >= kWriteRetry.limit) {
                give_up(*outcome.failure, false, true);
                gave_up = true;
                break;
            }
        }
        const auto pause = pauses.after_failure(*outcome.failure, outcome.failed_after);
        // Said when a failing spell starts, then about once a minute while it lasts.
        if (pauses.failures() == 1 || Clock::now() - last_said >= std::chrono::minutes(1)) {
            last_said = Clock::now();
            log()->error("Failed to store log lines of execution process {}: {}; trying again in {} ms", execution_id_,
                         outcome.failure->text, pause.count());
        }
        if (pause.count() == 0) continue;
        // finish() cuts the pause short: a process that ends tries once more at once.
        wake_.expires_after(pause);
        co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    writing_ended_ = true;
    {
        std::lock_guard lock(push_mu_);
        writer_ended_ = true;
    }
    tell_flushes();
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
