// One process writing 10 MB/s of numbered lines, watched by 1 and by 100 clients of its
// raw-log WebSocket over a real listener on loopback. Every client that keeps up
// (one that the bounded live channel did not have to skip) must end with every
// line in order. Reported: clients that kept up, and per client the time from the
// process's first line to the client's {"finished":true} (min / median / max) and
// the bytes of conversation text it received.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

namespace {

namespace asio = boost::asio;
namespace models = orvanta::db::models;
namespace ex = orvanta::executors;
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

/// A blocking WebSocket reader: the handshake, then text frames.
class WsReader {
public:
    WsReader(std::uint16_t port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        while (buf_.find("\r\n\r\n") == std::string::npos) {
            if (!fill()) throw std::runtime_error("no handshake answer");
        }
        buf_.erase(0, buf_.find("\r\n\r\n") + 4);
    }
    ~WsReader() { ::close(fd_); }

    std::optional<std::string> next_text() {
        for (;;) {
            if (buf_.size() - at_ >= 2) {
                const auto b1 = static_cast<unsigned char>(buf_[at_ + 1]);
                std::size_t len = b1 & 0x7F;
                std::size_t head = 2;
                bool ready = true;
                if (len == 126) {
                    ready = buf_.size() - at_ >= 4;
                    if (ready) len = (static_cast<unsigned char>(buf_[at_ + 2]) << 8) | static_cast<unsigned char>(buf_[at_ + 3]);
                    head = 4;
                } else if (len == 127) {
                    ready = buf_.size() - at_ >= 10;
                    if (ready) {
                        len = 0;
                        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[at_ + 2 + i]);
                    }
                    head = 10;
                }
                if (ready && buf_.size() - at_ >= head + len) {
                    const auto b0 = static_cast<unsigned char>(buf_[at_]);
                    const int opcode = b0 & 0x0F;
                    const bool fin = (b0 & 0x80) != 0;
                    if (opcode == 1 || opcode == 0) message_.append(buf_, at_ + head, len);
                    at_ += head + len;
                    if (at_ > (1u << 20)) {
                        buf_.erase(0, at_);
                        at_ = 0;
                    }
                    if (opcode == 8) return std::nullopt;
                    // A message may come in fragments: text, then continuations up to FIN.
                    if ((opcode == 1 || opcode == 0) && fin) return std::exchange(message_, {});
                    continue;
                }
            }
            if (!fill()) return std::nullopt;
        }
    }

private:
    bool fill() {
        char chunk[1 << 16];
        ssize_t n = -1;
        do {
            n = ::recv(fd_, chunk, sizeof chunk, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    std::string message_;
    std::size_t at_ = 0;
};

struct ClientResult {
    bool complete = false;      ///< every line, in order
    bool numbered = true;       ///< entries numbered 0, 1, 2 ... without a gap
    std::size_t bytes = 0;
    Clock::time_point finished_at;
};

ClientResult watch(std::uint16_t port, const std::string& target, const std::string& expected) {
    ClientResult r;
    WsReader ws(port, target);
    std::string text;
    text.reserve(expected.size());
    std::uint64_t index = 0;
    while (auto frame = ws.next_text()) {
        if (*frame == R"({"finished":true})") break;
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
    return r;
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

        std::vector<double> seconds;
        int kept_up = 0, misnumbered = 0;
        double bytes = 0;
        for (const auto& r : results) {
            if (r.complete) ++kept_up;
            if (!r.numbered) ++misnumbered;
            bytes += static_cast<double>(r.bytes);
            seconds.push_back(std::chrono::duration<double>(r.finished_at - started).count());
        }
        std::sort(seconds.begin(), seconds.end());
        state.counters["clients_kept_up"] = kept_up;
        state.counters["clients_misnumbered"] = misnumbered;
        state.counters["finish_s_min"] = seconds.front();
        state.counters["finish_s_median"] = seconds[seconds.size() / 2];
        state.counters["finish_s_max"] = seconds.back();
        state.counters["MB_per_client_avg"] = bytes / kClients / 1e6;
        state.counters["MB_written"] = static_cast<double>(expected.size()) / 1e6;
    }

    deployment.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
}

BENCHMARK(BM_RawLogFanOut)->Arg(1)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
