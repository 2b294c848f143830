#pragma once

// What the benchmarks that run the whole server in their own process share: the
// server on a fresh data folder, its routes on a real listener on loopback (with
// connections on the server's connection loops, as the program runs them), one
// project on a one-commit repository with a task and a Claude Code chat whose
// worktree exists, a stand-in for Claude Code, and the min / median / max counters.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/models/chat.hpp"
#include "db/pool.hpp"
#include "local_deployment/local_deployment.hpp"
#include "support/temp_env.hpp"
#include "utils/uuid.hpp"

namespace orvanta::bench {

/// Runs `cmd` through the shell; throws when it fails.
void sh(const std::string& cmd);

struct Spread {
    double min, median, max;
};
Spread spread(std::vector<double> values);

/// `<name>_min`, `<name>_median` and `<name>_max` of `values`; nothing when empty.
void report_spread(benchmark::State& state, const std::string& name, const std::vector<double>& values);

class BenchServer {
public:
    struct Options {
        std::string task_title = "Bench";
        bool health_route = false;  ///< GET /api/health beside the execution-process routes
    };

    explicit BenchServer(Options options);
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;
    /// Stops the deployment and its threads, and takes the stand-in's profile away.
    ~BenchServer();

    /// Runs an awaitable on the server's threads and waits for its value.
    template <class Awaitable>
    auto run(Awaitable op) {
        return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
    }

    /// Claude Code's profile runs a stand-in from now on: it answers every control
    /// request until the prompt comes, then runs `$BENCH_AGENT` with sh.
    void use_claude_stand_in();

    /// Returns once the process's row no longer says it runs.
    void wait_until_ended(const utils::Uuid& process_id);

    std::uint16_t port() const { return port_; }
    db::DbPool& pool() const { return deployment_->db().pool(); }
    local_deployment::LocalDeployment& deployment() const { return *deployment_; }
    const db::models::Chat& chat() const { return chat_; }
    testing::TestEnv& env() { return env_; }
    std::filesystem::path root() const { return env_.root(); }

private:
    testing::TestEnv env_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::shared_ptr<local_deployment::LocalDeployment> deployment_;
    std::uint16_t port_ = 0;
    db::models::Chat chat_;
    bool stand_in_ = false;
};

}  // namespace orvanta::bench
