// Start-up as a user meets it: the server program exec'd on a large board, timed
// from exec to the first successful answer of GET /api/health (beside the same
// wait for `python3 -m http.server`, exec'd in turn with each run), then its idle
// resident memory (2 s after exec) and thread count. The board's worktree folders
// are gone and no chat says so yet: the first clean-up pass marks them all, and
// its end is timed too. A second board whose tasks are all older
// than the auto-archive threshold shows that archiving them holds nothing back.
//
// Each board is made once: the program under test starts on an empty data
// folder (so the schema is its own), is stopped, and the rows are written
// straight into its database. Every run starts from a fresh copy of that folder.
//
// Usage: orvanta_startup_bench [--binary PATH] [--runs N] [--board fresh|old|empty|both|all]
//                              [--settle-ms N] [--keep]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/datetime.hpp"
#include "support/board.hpp"
#include "db/sqlite.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvanta::db::sqlite::Connection;

struct Options {
    std::string binary = ORVANTA_BINARY;
    int runs = 7;
    std::string board = "both";
    int settle_ms = 2000;
    bool keep = false;
};

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "startup_bench: " << what << "\n";
    std::exit(2);
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("no free port");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

/// One GET of `path`; true on a 200 answer. A refused connection is the ordinary
/// answer before the listener is up.
bool answers_ok(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return false;
    }
    std::string raw;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return raw.rfind("HTTP/1.1 200", 0) == 0 || raw.rfind("HTTP/1.0 200", 0) == 0;
}

bool health_ok(std::uint16_t port) { return answers_ok(port, "/api/health"); }

/// Milliseconds from exec of `python3 -m http.server` to its first 200 for "/", in
/// an empty folder; none when it gave no answer within 10 s.
std::optional<double> reference_start(const fs::path& folder) {
    fs::create_directories(folder);
    const auto port = free_port();
    const std::string port_text = std::to_string(port);
    const std::string dir = folder.string();
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>("-m"), const_cast<char*>("http.server"),
                            const_cast<char*>(port_text.c_str()), const_cast<char*>("--bind"),
                            const_cast<char*>("127.0.0.1"), const_cast<char*>("--directory"),
                            const_cast<char*>(dir.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto started = Clock::now();
    const int rc = posix_spawnp(&pid, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::nullopt;
    std::optional<double> ms;
    while (Clock::now() - started < std::chrono::seconds(10)) {
        if (answers_ok(port, "/")) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ms;
}

/// A data root: HOME, the XDG folders and TMPDIR inside one folder.
struct Root {
    fs::path dir;
    fs::path data() const { return dir / "data" / "orvanta"; }
    fs::path db() const { return data() / "db.sqlite"; }

    std::map<std::string, std::string> env(std::uint16_t port) const {
        return {{"HOME", (dir / "home").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_CACHE_HOME", (dir / "cache").string()},
                {"XDG_STATE_HOME", (dir / "state").string()},
                {"TMPDIR", (dir / "tmp").string()},
                {"BACKEND_PORT", std::to_string(port)},
                {"DISABLE_BROWSER_OPEN", "true"},
                {"DISABLE_AUTO_PROJECT_SETUP", "true"},
                {"NO_COLOR", "1"}};
    }
    void make() const {
        for (const char* sub : {"home", "data", "config", "cache", "state", "tmp", "cwd"}) {
            fs::create_directories(dir / sub);
        }
        fs::permissions(dir / "tmp", fs::perms::owner_all, fs::perm_options::replace);
    }
};

class Server {
public:
    Server(const std::string& binary, const Root& root, std::uint16_t port) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            const std::string kv(*e);
            const auto eq = kv.find('=');
            if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        merged.erase("HOST");
        for (const auto& [k, v] : root.env(port)) merged[k] = v;
        std::vector<std::string> strings;
        for (const auto& [k, v] : merged) strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(binary.c_str()), nullptr};
        const auto out = (root.dir / "stdout.log").string();
        const auto err = (root.dir / "stderr.log").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto cwd = (root.dir / "cwd").string();
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        started_ = Clock::now();
        if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pid_ <= 0) fail("cannot start " + binary);
    }
    ~Server() { stop(); }

    /// Milliseconds from exec to the first 200 from /api/health; none when the
    /// process ended or `limit` passed first.
    std::optional<double> time_to_health(std::uint16_t port, std::chrono::milliseconds limit) {
        const auto deadline = started_ + limit;
        while (Clock::now() < deadline) {
            if (health_ok(port)) {
                return std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return std::nullopt;
    }

    /// A "Key:" line of /proc/<pid>/status, as its number.
    long status_field(const std::string& key) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
        }
        return -1;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    Clock::time_point started_;
};

struct Stats {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double median() const {
        auto v = values;
        std::sort(v.begin(), v.end());
        if (v.empty()) return 0;
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    std::string line(int precision = 1) const {
        if (values.empty()) return "none";
        auto v = values;
        std::sort(v.begin(), v.end());
        const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        char buf[160];
        std::snprintf(buf, sizeof buf, "min %.*f  median %.*f  max %.*f  (%zu runs)", precision, v.front(),
                      precision, median, precision, v.back(), v.size());
        return buf;
    }
};

/// The reference's figures and the ratio of the medians.
void print_reference(const Stats& measured, const Stats& reference) {
    std::cout << "python3 -m http.server (ms): " << reference.line() << "\n";
    if (!reference.values.empty() && reference.median() > 0) {
        std::printf("ratio at the median:         %.2f\n", measured.median() / reference.median());
    }
}

/// The load average as /proc/loadavg gives it.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

/// Generates a board for `binary` in `root`; the folder is copied for every run.
void make_board(const Options& opt, const Root& root, const std::optional<orvanta::bench::BoardShape>& shape) {
    root.make();
    {
        const auto port = free_port();
        Server first(opt.binary, root, port);
        if (!first.time_to_health(port, std::chrono::seconds(60))) {
            fail("the first start on an empty folder gave no health answer; see " + root.dir.string());
        }
    }
    if (!fs::exists(root.db())) fail("no database at " + root.db().string());
    auto c = Connection::open(root.db());
    if (shape) orvanta::bench::fill_board(*c, *shape);
    // The board's worktree folders do not exist and no chat says so yet, as after
    // a disk was swapped or the worktree folder emptied by hand: the first clean-up
    // pass marks every chat, and the figures include it.
    c->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
}

/// A fresh copy of `pristine` for one run, on the disk before the run begins: a
/// user's database was written long before the server starts, and the copy's
/// unwritten pages would otherwise go out with the server's first commit and be
/// timed as its own.
Root copy_of(const Root& pristine, const fs::path& dir) {
    fs::remove_all(dir);
    Root run{dir};
    run.make();
    fs::copy(pristine.dir / "data", dir / "data", fs::copy_options::recursive);
    fs::copy(pristine.dir / "config", dir / "config", fs::copy_options::recursive | fs::copy_options::skip_existing);
    for (const char* leftover : {"db.sqlite-wal", "db.sqlite-shm"}) fs::remove(run.data() / leftover);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fsync(fd);
        ::close(fd);
    }
    return run;
}

std::int64_t active_tasks(const Root& root) {
    orvanta::db::sqlite::OpenOptions o;
    o.create = false;
    auto c = Connection::open(root.db(), o);
    return c->query_one<std::int64_t>("SELECT COUNT(*) FROM tasks WHERE archived_at IS NULL");
}

std::int64_t unmarked_chats(const Root& root) {
    orvanta::db::sqlite::OpenOptions o;
    o.create = false;
    auto c = Connection::open(root.db(), o);
    return c->query_one<std::int64_t>("SELECT COUNT(*) FROM chats WHERE worktree_deleted = FALSE");
}

void bench_fresh(const Options& opt, const fs::path& work) {
    orvanta::bench::BoardShape shape;
    // Recent work: every task was touched within the last four days.
    shape.age = std::chrono::hours(24 * 4);
    shape.step = std::chrono::seconds(30);
    const Root pristine{work / "fresh"};
    const auto t0 = Clock::now();
    make_board(opt, pristine, shape);
    std::cout << "fresh board (" << shape.tasks << " tasks, " << shape.tasks * shape.processes_per_task
              << " processes) made in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << " ms\n";
    Stats health, marked, rss, anon, file, threads, reference;
    for (int i = 0; i < opt.runs; ++i) {
        if (auto ref = reference_start(work / "reference")) reference.add(*ref);
        const auto run = copy_of(pristine, work / "run");
        const auto port = free_port();
        Server server(opt.binary, run, port);
        const auto started = Clock::now();
        const auto ms = server.time_to_health(port, std::chrono::seconds(60));
        if (!ms) fail("no health answer within 60 s; see " + run.dir.string());
        // The clean-up pass that marks the chats whose worktrees are gone: done when
        // no chat is left unmarked (polled, so its figure is a bound within 5 ms).
        std::optional<double> pass;
        while (Clock::now() - started < std::chrono::seconds(60)) {
            if (unmarked_chats(run) == 0) {
                pass = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (pass) marked.add(*pass);
        const auto settle_until = started + std::chrono::milliseconds(opt.settle_ms);
        std::this_thread::sleep_until(settle_until);
        health.add(*ms);
        rss.add(static_cast<double>(server.status_field("VmRSS")) / 1024.0);
        anon.add(static_cast<double>(server.status_field("RssAnon")) / 1024.0);
        file.add(static_cast<double>(server.status_field("RssFile")) / 1024.0);
        threads.add(static_cast<double>(server.status_field("Threads")));
        std::printf("  run %d: health %.1f ms, chats marked %s, VmRSS %.1f MB, threads %.0f\n", i + 1, *ms,
                    pass ? (std::to_string(*pass) + " ms after exec").c_str() : "not within 60 s", rss.values.back(),
                    threads.values.back());
    }
    std::cout << "start to first health (ms):  " << health.line() << "\n";
    print_reference(health, reference);
    std::cout << "all chats marked after (ms): " << marked.line() << "\n";
    std::cout << "idle VmRSS (MB):             " << rss.line() << "\n";
    std::cout << "  of it anonymous (MB):      " << anon.line() << "\n";
    std::cout << "  of it file-backed (MB):    " << file.line() << "\n";
    std::cout << "threads:                     " << threads.line(0) << "\n";
}

/// Start-up on the database the server made for itself, with no rows of the user's.
void bench_empty(const Options& opt, const fs::path& work) {
    const Root pristine{work / "empty"};
    make_board(opt, pristine, std::nullopt);
    std::cout << "empty database\n";
    Stats health, reference;
    for (int i = 0; i < opt.runs; ++i) {
        if (auto ref = reference_start(work / "reference")) reference.add(*ref);
        const auto run = copy_of(pristine, work / "run");
        const auto port = free_port();
        Server server(opt.binary, run, port);
        const auto ms = server.time_to_health(port, std::chrono::seconds(60));
        if (!ms) fail("no health answer within 60 s; see " + run.dir.string());
        health.add(*ms);
    }
    std::cout << "empty, start to first health (ms): " << health.line() << "\n";
    print_reference(health, reference);
}

/// Seconds between the server's own log lines that start the auto-archive pass and
/// archive its last task (each line begins with its RFC 3339 stamp); none when
/// either is missing.
std::optional<double> archive_pass_seconds(const Root& root) {
    std::ifstream in(root.dir / "stdout.log");
    std::optional<orvanta::utils::DateTime> began, ended;
    const auto stamp = [](const std::string& line) {
        return orvanta::utils::DateTime::parse_rfc3339(std::string_view(line).substr(0, line.find(' ')));
    };
    for (std::string line; std::getline(in, line);) {
        if (line.find("Auto-archiving ") != std::string::npos) began = stamp(line);
        else if (line.find("Auto-archived task '") != std::string::npos) ended = stamp(line);
    }
    if (!began || !ended) return std::nullopt;
    return std::chrono::duration<double>(*ended - *began).count();
}

void bench_old(const Options& opt, const fs::path& work) {
    orvanta::bench::BoardShape shape;
    // Untouched for two months: everything is past every threshold.
    shape.age = std::chrono::hours(24 * 60);
    const Root pristine{work / "old"};
    const auto t0 = Clock::now();
    make_board(opt, pristine, shape);
    std::cout << "old board (" << shape.tasks + shape.other_tasks << " tasks past the threshold) made in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << " ms\n";
    Stats health, archived, pass;
    for (int i = 0; i < opt.runs; ++i) {
        const auto run = copy_of(pristine, work / "run");
        const auto port = free_port();
        Server server(opt.binary, run, port);
        const auto started = Clock::now();
        const auto ms = server.time_to_health(port, std::chrono::seconds(60));
        if (!ms) {
            std::printf("  run %d: no health answer within 60 s\n", i + 1);
            continue;
        }
        health.add(*ms);
        // The ten newest tasks had a run going; start-up closes it, which makes them active.
        std::optional<double> done;
        const auto deadline = started + std::chrono::seconds(180);
        while (Clock::now() < deadline) {
            if (active_tasks(run) <= 10) {
                done = std::chrono::duration<double>(Clock::now() - started).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (done) archived.add(*done);
        // The pass's summary line may come a moment after the last row changed.
        std::optional<double> pass_s;
        for (int k = 0; k < 50 && done && !(pass_s = archive_pass_seconds(run)); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (pass_s) pass.add(*pass_s);
        std::printf("  run %d: health %.1f ms, archived %s, the pass itself %s\n", i + 1, *ms,
                    done ? (std::to_string(*done) + " s after exec").c_str() : "not within 180 s",
                    pass_s ? (std::to_string(*pass_s) + " s").c_str() : "not logged");
    }
    std::cout << "old board, start to first health (ms): " << health.line() << "\n";
    std::cout << "old board, all archived after (s):     " << archived.line(2) << "\n";
    std::cout << "old board, the archive pass (s):       " << pass.line(2) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--binary") opt.binary = value();
        else if (a == "--runs") opt.runs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--board") opt.board = value();
        else if (a == "--settle-ms") opt.settle_ms = std::atoi(value().c_str());
        else if (a == "--keep") opt.keep = true;
        else fail("unknown argument " + a);
    }
    std::signal(SIGPIPE, SIG_IGN);
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/orvanta-startup-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail("cannot make a temporary folder in " + tmpl);
    const fs::path work(tmpl);
    std::cout << "binary: " << opt.binary << "\n";
    std::cout << "load average before: " << load_average() << "\n";
    if (opt.board == "empty" || opt.board == "all") bench_empty(opt, work);
    if (opt.board == "fresh" || opt.board == "both" || opt.board == "all") bench_fresh(opt, work);
    if (opt.board == "old" || opt.board == "both" || opt.board == "all") bench_old(opt, work);
    std::cout << "load average after: " << load_average() << "\n";
    if (opt.keep) std::cout << "folders kept in " << work << "\n";
    else fs::remove_all(work);
    return 0;
}
