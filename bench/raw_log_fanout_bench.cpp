// One process writing 10 MB/s of numbered lines, watched by 1 and by 100 clients of its
// raw-log WebSocket over a real listener on loopback. Every client that keeps up
// (one that the bounded live channel did not have to skip) must end with every
// line in order. Reported: clients that kept up, and per client the time from the
// process's first line to the client's {"finished":true} (min / median / max), the
// bytes of conversation text it received and the frames it took, and the server's
// CPU time for the round (the process's, less the clients' own threads). The
// clients live in this process, so its memory is not the server's: that is not
// reported here.
//
// Beside it, the same delivery by a plain broadcast server on node's `ws` package
// (bench/reference/ws_broadcast.js, `ws` installed by scripts/bench), timed by its
// CPU in the same way: the figure a native server should not exceed.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "local_deployment/container.hpp"
#include "local_deployment/local_deployment.hpp"
#include "server/routes/execution_processes.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"
#include "ws_reader.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace models = orvanta::db::models;
namespace ex = orvanta::executors;
using orvanta::bench::WsReader;
using orvanta::utils::Uuid;
using Json = orvanta::utils::json::Json;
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

void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

struct ClientResult {
    bool complete = false;      ///< every line, in order
    bool numbered = true;       ///< entries numbered 0, 1, 2 ... without a gap
    std::size_t bytes = 0;
    std::size_t frames = 0;
    double cpu_s = 0;           ///< the client thread's own CPU time
    Clock::time_point finished_at;
};

double thread_cpu_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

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

ClientResult watch(std::uint16_t port, const std::string& target, const std::string& expected) {
    ClientResult r;
    const double cpu0 = thread_cpu_s();
    WsReader ws(port, target);
    std::string text;
    text.reserve(expected.size());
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
                text += (*frame)[at] == 'n' ? '\n' : (*frame)[at];
            } else {
                text += (*frame)[at];
            }
        }
    }
    r.finished_at = Clock::now();
    r.bytes = text.size();
    r.complete = text == expected;
    r.cpu_s = thread_cpu_s() - cpu0;
    return r;
}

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

double clients_cpu_s(const std::vector<ClientResult>& results) {
    double sum = 0;
    for (const auto& r : results) sum += r.cpu_s;
    return sum;
}

void BM_RawLogFanOut(benchmark::State& state) {
    orvanta::testing::TestEnv env;
    env.apply();
    ::setenv("DISABLE_AUTO_PROJECT_SETUP", "true", 1);
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "bench@example.com", 1);
    const auto repo = env.root() / "repo";
    std::filesystem::create_directories(repo);
    sh("cd '" + repo.string() + "' && git init -q -b main && echo x > f && git add f && git commit -q -m init");

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    auto run = [&io](auto op) { return asio::co_spawn(io, std::move(op), asio::use_future).get(); };

    orvanta::local_deployment::LocalDeploymentOptions options;
    options.config_path = env.root() / "config.json";
    options.database_path = env.root() / "db.sqlite";
    options.defer_periodic_cleanup = true;
    auto deployment = run(orvanta::local_deployment::LocalDeployment::create(io.get_executor(), options));
    auto router = std::make_shared<orvanta::server::http::Router>();
    orvanta::server::routes::mount_execution_process_routes(*router, deployment);
    const std::uint16_t port = orvanta::testing::serve_on_loopback(io.get_executor(), router);

    auto& pool = deployment->db().pool();
    models::CreateProject pdata;
    pdata.name = "bench";
    pdata.icon = "x";
    pdata.git_repo_path = repo.string();
    auto project = run(models::Project::create(pool, pdata, Uuid::new_v4()));
    models::CreateTask tdata;
    tdata.project_id = project.id;
    tdata.title = "Fan out";
    auto task = run(models::Task::create(pool, tdata, Uuid::new_v4()));
    models::CreateChat cdata(Json::parse(R"({"executor":"CLAUDE_CODE"})"), "main");
    auto chat = run(models::Chat::create(pool, cdata, task.id));
    run(deployment->local_container().create(chat));
    chat = *run(models::Chat::find_by_id(pool, chat.id));
    const std::string expected = expected_text();

    const int kClients = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // The process waits until every client is connected, then writes.
        const auto go = env.root() / "go";
        std::filesystem::remove(go);
        const std::string body =
            "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; " + writer_script();
        ex::ExecutorAction action(ex::ScriptRequest{body, ex::ScriptRequestLanguage::Bash, ex::ScriptContext::DevServer},
                                  nullptr);
        auto process = run(deployment->container().start_execution(chat, std::move(action),
                                                                    models::ExecutionProcessRunReason::DevServer));
        const std::string target = "/api/execution-processes/" + process.id.to_string() + "/raw-logs/ws";

        std::vector<ClientResult> results(kClients);
        std::atomic<int> connected{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                ++connected;
                results[static_cast<std::size_t>(i)] = watch(port, target, expected);
            });
        }
        while (connected < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // handshakes done
        const double cpu0 = process_cpu_s();
        const auto started = Clock::now();
        { std::ofstream(go.string()) << ""; }
        // When the writer is done: a producer held back by slow readers would show here.
        double writer_s = 0;
        std::thread writer_watch([&] {
            for (;;) {
                auto row = run(models::ExecutionProcess::find_by_id(pool, process.id));
                if (row && row->status != models::ExecutionProcessStatus::Running) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            writer_s = std::chrono::duration<double>(Clock::now() - started).count();
        });
        for (auto& c : clients) c.join();
        writer_watch.join();
        state.counters["writer_s"] = writer_s;
        // The clients' threads ran in this process: their CPU is theirs, not the server's.
        state.counters["server_cpu_s"] = process_cpu_s() - cpu0 - clients_cpu_s(results);
        report_clients(state, results, started);
        state.counters["MB_written"] = static_cast<double>(expected.size()) / 1e6;

    }

    deployment.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
}

BENCHMARK(BM_RawLogFanOut)->Arg(1)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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

// The same writer and clients against node's `ws` broadcasting the writer's output.
void BM_RawLogFanOutNodeReference(benchmark::State& state) {
    const char* modules = std::getenv("ORVANTA_BENCH_NODE_PATH");
    if (!modules || std::system("command -v node >/dev/null 2>&1") != 0) {
        state.SkipWithError("node or ORVANTA_BENCH_NODE_PATH missing: run through scripts/bench, which installs ws");
        return;
    }
    ::setenv("NODE_PATH", modules, 1);
    const std::string script = std::string(ORVANTA_BENCH_SOURCE_DIR) + "/reference/ws_broadcast.js";
    const std::string expected = expected_text();
    const int kClients = static_cast<int>(state.range(0));
    const auto dir = std::filesystem::temp_directory_path() / ("orvanta-fanout-ref-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (auto _ : state) {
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

        std::vector<ClientResult> results(kClients);
        std::atomic<int> connected{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                ++connected;
                results[static_cast<std::size_t>(i)] = watch(port, "/", expected);
            });
        }
        while (connected < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpu0 = proc_cpu_s(node);
        const auto started = Clock::now();
        { std::ofstream(go.string()) << ""; }
        for (auto& c : clients) c.join();
        int status = 0;
        rusage ru{};
        ::wait4(node, &status, 0, &ru);
        ::waitpid(writer, &status, 0);
        const double node_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        state.counters["server_cpu_s"] = node_cpu - cpu0;
        report_clients(state, results, started);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawLogFanOutNodeReference)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
