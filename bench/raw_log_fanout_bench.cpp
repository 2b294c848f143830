// One process writing 10 MB/s of numbered lines, watched by 1 and by 100 clients of its
// raw-log WebSocket over a real listener on loopback. The process is a dev script, or
// a coding agent run through Claude Code's profile (a stand-in that answers the
// control protocol, then writes the same lines as plain text through the protocol
// peer, whose every plain line is also a conversation entry of its own). Every client that keeps up
// (one that the bounded live channel did not have to skip) must end with every
// line in order. Reported: clients that kept up, and per client the time from the
// process's first line to the client's {"finished":true} (min / median / max), the
// bytes of conversation text it received and the frames it took, and the server's
// CPU time for the round. The clients run in a process of their own (forked before
// the server starts), so this process's CPU and memory are the server's.
//
// Beside it, the same delivery by a plain broadcast server on node's `ws` package
// (bench/reference/ws_broadcast.js, `ws` installed by scripts/bench), timed by its
// CPU in the same way: the figure a native server should not exceed. With 100
// clients the two take turns, round by round, so that both meet the same load; the
// server's CPU over node's is given per round (min / median / max), and so is the
// server's resident memory once the last client has gone and 30 s later, after
// every round, as the person who closed the last view meets it.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bench_server.hpp"
#include "db/models/execution_process.hpp"
#include "executors/actions.hpp"
#include "local_deployment/container.hpp"
#include "support/ws_client.hpp"

extern char** environ;

namespace {

namespace models = orvanta::db::models;
namespace ex = orvanta::executors;
using orvanta::bench::BenchServer;
using orvanta::bench::report_spread;
using orvanta::testing::WsClient;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 3;
constexpr int kLineBytes = 1000;  // with its number and newline
constexpr int kLinesPerSecond = 10'000;  // 10 MB/s

// 100 lines every 10 ms, each "<number> " padded to 1000 bytes with its newline.
std::string writer_script() {
    return "perl -e 'use Time::HiRes qw(time sleep); $|=1; my $n=0; my $t0=time; "
           "for my $tick (0.." + std::to_string(kSeconds * 100 - 1) + ") { "
           "for (1..100) { my $h=\"$n \"; print $h, \"x\" x (" + std::to_string(kLineBytes - 1) + " - length $h), \"\\n\"; $n++ } "
           "my $due=$t0+($tick+1)/100; my $d=$due-time; sleep($d) if $d>0 }'";
}

enum Profile { kDevScript = 0, kClaudeCode = 1 };

std::string expected_text() {
    std::string out;
    const int lines = kSeconds * kLinesPerSecond;
    out.reserve(static_cast<std::size_t>(lines) * kLineBytes);
    for (int n = 0; n < lines; ++n) {
        std::string head = std::to_string(n) + " ";
        out += head;
        out.append(static_cast<std::size_t>(kLineBytes - 1) - head.size(), 'x');
        out += '\n';
    }
    return out;
}

struct ClientResult {
    bool complete = false;      ///< every line, in order
    bool numbered = true;       ///< entries numbered 0, 1, 2 ... without a gap
    std::size_t bytes = 0;
    std::size_t frames = 0;
    Clock::time_point finished_at;
};

double process_cpu_s() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

/// User and system CPU of a running process, from /proc/<pid>/stat.
double proc_cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) {
            stime = std::atof(field.c_str());
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// This process's resident memory, in MB.
double rss_mb() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

ClientResult watch(WsClient& ws, const std::string& expected) {
    ClientResult r;
    // The text is checked against the expected one as it comes, not kept: a hundred
    // copies of it would crowd the machine the server runs on.
    std::size_t matched = 0;
    bool same = true;
    const auto take = [&](char c) {
        ++r.bytes;
        if (same && matched < expected.size() && expected[matched] == c) {
            ++matched;
        } else {
            same = false;
        }
    };
    std::uint64_t index = 0;
    while (auto frame = ws.next_text()) {
        if (*frame == R"({"finished":true})") break;
        ++r.frames;
        // A reader as cheap as the frames allow: their fixed shape is read in place,
        // so that the clients do not take the machine the server needs.
        const std::string path = R"("path":"/entries/)" + std::to_string(index++) + "\"";
        if (frame->find(path) == std::string::npos) r.numbered = false;
        const std::string_view marker = R"("content":")";
        std::size_t at = frame->find(marker);
        if (at == std::string::npos) {
            r.numbered = false;
            continue;
        }
        for (at += marker.size(); at < frame->size() && (*frame)[at] != '"'; ++at) {
            if ((*frame)[at] == '\\') {
                ++at;
                take((*frame)[at] == 'n' ? '\n' : (*frame)[at]);
            } else {
                take((*frame)[at]);
            }
        }
    }
    r.finished_at = Clock::now();
    r.complete = same && matched == expected.size();
    return r;
}

/// The clients, in a child process forked before any thread of the server: told a
/// port, a target and a count, it connects that many clients, says when all have
/// their handshake's answer, and sends back each one's result when all are done.
class ClientHost {
public:
    ClientHost() {
        int to[2], from[2];
        if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(to[1]);
            ::close(from[0]);
            serve(to[0], from[1]);
            ::_exit(0);
        }
        ::close(to[0]);
        ::close(from[1]);
        out_ = to[1];
        in_ = from[0];
    }
    ClientHost(const ClientHost&) = delete;
    ClientHost& operator=(const ClientHost&) = delete;
    ~ClientHost() {
        ::close(out_);  // the child's loop ends
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(in_);
    }

    /// Connects `clients` clients; returns once every handshake is answered.
    void connect(std::uint16_t port, const std::string& target, int clients) {
        Command c{};
        c.port = port;
        c.clients = clients;
        std::snprintf(c.target, sizeof c.target, "%s", target.c_str());
        write_all(out_, &c, sizeof c);
        char ready = 0;
        read_all(in_, &ready, 1);
    }

    /// Every client's result, once all have ended.
    std::vector<ClientResult> results(int clients) {
        std::vector<ClientResult> out;
        for (int i = 0; i < clients; ++i) {
            Wire w{};
            read_all(in_, &w, sizeof w);
            ClientResult r;
            r.complete = w.complete != 0;
            r.numbered = w.numbered != 0;
            r.bytes = w.bytes;
            r.frames = w.frames;
            r.finished_at = Clock::time_point(Clock::duration(w.finished_at));
            out.push_back(r);
        }
        return out;
    }

private:
    struct Command {
        std::uint16_t port;
        int clients;
        char target[256];
    };
    struct Wire {
        std::uint8_t complete, numbered;
        std::uint64_t bytes, frames;
        std::int64_t finished_at;  // steady clock: the same in both processes
    };

    static void write_all(int fd, const void* data, std::size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw std::runtime_error("client host: write");
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    static bool read_all(int fd, void* data, std::size_t n) {
        char* p = static_cast<char*>(data);
        while (n > 0) {
            const ssize_t r = ::read(fd, p, n);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    static void serve(int in, int out) {
        const std::string expected = expected_text();
        Command c{};
        while (read_all(in, &c, sizeof c)) {
            std::vector<ClientResult> results(static_cast<std::size_t>(c.clients));
            std::latch connected(c.clients);
            std::vector<std::thread> clients;
            for (int i = 0; i < c.clients; ++i) {
                clients.emplace_back([&, i] {
                    std::optional<WsClient> ws;
                    try {
                        ws.emplace(c.port, std::string(c.target), 30);
                    } catch (const std::exception&) {
                    }
                    connected.count_down();
                    if (ws) results[static_cast<std::size_t>(i)] = watch(*ws, expected);
                });
            }
            connected.wait();
            write_all(out, "C", 1);
            for (auto& t : clients) t.join();
            for (const auto& r : results) {
                Wire w{};
                w.complete = r.complete;
                w.numbered = r.numbered;
                w.bytes = r.bytes;
                w.frames = r.frames;
                w.finished_at = r.finished_at.time_since_epoch().count();
                write_all(out, &w, sizeof w);
            }
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

/// The clients' figures of one round, as counters.
void report_clients(benchmark::State& state, const std::vector<ClientResult>& results, Clock::time_point started) {
    std::vector<double> seconds;
    int kept_up = 0, misnumbered = 0;
    double bytes = 0, frames = 0;
    for (const auto& r : results) {
        if (r.complete) ++kept_up;
        if (!r.numbered) ++misnumbered;
        bytes += static_cast<double>(r.bytes);
        frames += static_cast<double>(r.frames);
        seconds.push_back(std::chrono::duration<double>(r.finished_at - started).count());
    }
    std::sort(seconds.begin(), seconds.end());
    const auto n = static_cast<double>(results.size());
    state.counters["clients_kept_up"] = kept_up;
    state.counters["clients_misnumbered"] = misnumbered;
    state.counters["finish_s_min"] = seconds.front();
    state.counters["finish_s_median"] = seconds[seconds.size() / 2];
    state.counters["finish_s_max"] = seconds.back();
    state.counters["MB_per_client_avg"] = bytes / n / 1e6;
    state.counters["frames_per_client"] = frames / n;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

pid_t spawn_with(const std::vector<std::string>& args, int in_fd, int out_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

/// The clients' process, made on first use: before the server has a thread.
ClientHost& client_host() {
    static ClientHost host;
    return host;
}

struct RoundFigures {
    double cpu_s = 0;
    std::vector<ClientResult> clients;
    Clock::time_point started;
};

/// One round against node's `ws` broadcasting the same writer's output; nothing when
/// node or `ws` is missing.
std::optional<RoundFigures> node_round(int clients) {
    const char* modules = std::getenv("ORVANTA_BENCH_NODE_PATH");
    if (!modules || std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
    ::setenv("NODE_PATH", modules, 1);
    const std::string script = std::string(ORVANTA_BENCH_SOURCE_DIR) + "/reference/ws_broadcast.js";
    const auto dir = std::filesystem::temp_directory_path() / ("orvanta-fanout-ref-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto go = dir / "go";
    std::filesystem::remove(go);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::uint16_t port = free_port();
    const pid_t node = spawn_with({"node", script, std::to_string(port)}, pipe_fds[0], -1);
    const std::string body = "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; " + writer_script();
    const pid_t writer = spawn_with({"sh", "-c", body}, -1, pipe_fds[1]);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (node <= 0 || writer <= 0) throw std::runtime_error("cannot start the reference");
    while (!accepts(port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    client_host().connect(port, "/", clients);
    RoundFigures f;
    const double cpu0 = proc_cpu_s(node);
    f.started = Clock::now();
    { std::ofstream(go.string()) << ""; }
    f.clients = client_host().results(clients);
    int status = 0;
    rusage ru{};
    ::wait4(node, &status, 0, &ru);
    ::waitpid(writer, &status, 0);
    const double node_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    f.cpu_s = node_cpu - cpu0;
    std::filesystem::remove_all(dir);
    return f;
}

// Each iteration is one round; with 100 clients a round of node's broadcaster follows each.
void BM_RawLogFanOut(benchmark::State& state) {
    ClientHost& host = client_host();
    BenchServer server({.task_title = "Fan out"});
    const auto& chat = server.chat();
    const double written_mb = static_cast<double>(kSeconds) * kLinesPerSecond * kLineBytes / 1e6;

    const int kClients = static_cast<int>(state.range(0));
    const auto profile = static_cast<Profile>(state.range(1));
    state.SetLabel(profile == kClaudeCode ? "Claude Code" : "dev script");
    if (profile == kClaudeCode) server.use_claude_stand_in();
    const bool beside_node = kClients > 1;
    std::vector<double> server_cpu, node_cpu, ratio;
    Clock::time_point last_gone;
    double rss_at_gone = 0;
    int least_kept_up = kClients, node_least_kept_up = kClients;
    for (auto _ : state) {
        // The process waits until every client is connected, then writes.
        const auto go = server.root() / "go";
        std::filesystem::remove(go);
        const std::string body =
            "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; " + writer_script();
        std::optional<models::ExecutionProcess> started_process;
        if (profile == kClaudeCode) {
            ::setenv("BENCH_AGENT", body.c_str(), 1);
            ex::ExecutorAction action(
                ex::CodingAgentInitialRequest{"write", {ex::BaseCodingAgent::ClaudeCode, std::nullopt}}, nullptr);
            started_process = server.run(server.deployment().local_container().start_execution(
                chat, std::move(action), models::ExecutionProcessRunReason::CodingAgent));
        } else {
            ex::ExecutorAction action(
                ex::ScriptRequest{body, ex::ScriptRequestLanguage::Bash, ex::ScriptContext::DevServer}, nullptr);
            started_process = server.run(server.deployment().local_container().start_execution(
                chat, std::move(action), models::ExecutionProcessRunReason::DevServer));
        }
        const auto process = std::move(*started_process);
        const std::string target = "/api/execution-processes/" + process.id.to_string() + "/raw-logs/ws";

        host.connect(server.port(), target, kClients);
        const double cpu0 = process_cpu_s();
        const auto started = Clock::now();
        { std::ofstream(go.string()) << ""; }
        // When the writer is done: a producer held back by slow readers would show here.
        double writer_s = 0;
        std::thread writer_watch([&] {
            server.wait_until_ended(process.id);
            writer_s = std::chrono::duration<double>(Clock::now() - started).count();
        });
        const auto results = host.results(kClients);
        last_gone = Clock::now();
        rss_at_gone = rss_mb();
        writer_watch.join();
        server_cpu.push_back(process_cpu_s() - cpu0);
        state.counters["writer_s"] = writer_s;
        report_clients(state, results, started);
        least_kept_up = std::min(least_kept_up, static_cast<int>(state.counters["clients_kept_up"]));
        state.counters["MB_written"] = written_mb;
        if (beside_node) {
            state.PauseTiming();
            if (auto node = node_round(kClients)) {
                node_cpu.push_back(node->cpu_s);
                ratio.push_back(server_cpu.back() / node->cpu_s);
                int kept = 0;
                for (const auto& r : node->clients) kept += r.complete ? 1 : 0;
                node_least_kept_up = std::min(node_least_kept_up, kept);
            }
            state.ResumeTiming();
        }
    }
    report_spread(state, "server_cpu_s", server_cpu);
    state.counters["clients_kept_up"] = least_kept_up;  // the least of any round
    if (beside_node) {
        report_spread(state, "node_cpu_s", node_cpu);
        report_spread(state, "cpu_ratio", ratio);
        state.counters["node_clients_kept_up"] = node_least_kept_up;
        // What the server holds as its last client goes, and 30 s later.
        state.counters["rss_MB_last_client_gone"] = rss_at_gone;
        std::this_thread::sleep_until(last_gone + std::chrono::seconds(10));
        state.counters["rss_MB_10s_later"] = rss_mb();
        std::this_thread::sleep_until(last_gone + std::chrono::seconds(30));
        state.counters["rss_MB_30s_later"] = rss_mb();
    }

}

BENCHMARK(BM_RawLogFanOut)->Args({1, kDevScript})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RawLogFanOut)->Args({100, kDevScript})->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RawLogFanOut)->Args({1, kClaudeCode})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RawLogFanOut)->Args({100, kClaudeCode})->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
