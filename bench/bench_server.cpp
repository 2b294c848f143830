/*
 * Brings up a real server inside the benchmark's process and takes it down again. The constructor
 * goes from environment to repository, worker threads, deployment, listener and database rows, and
 * later steps use what earlier ones made. Database and container calls go through run(), which
 * spawns them on io_ and blocks the caller until a worker thread has finished them, so those
 * threads must be running from the first run() to the last. The destructor therefore makes its own
 * last calls before it stops them. The spread helpers stand apart and turn per-round figures into
 * counters.
 */
#include "bench_server.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "executors/profile.hpp"
#include "local_deployment/container.hpp"
#include "server/routes/execution_processes.hpp"
#include "server/routes/health.hpp"
#include "support/loopback_server.hpp"
#include "support/wait.hpp"
#include "utils/memory.hpp"
#include "utils/port_file.hpp"
#include "utils/runtime.hpp"

namespace orvanta::bench {

namespace asio = boost::asio;
namespace models = db::models;
using Json = utils::json::Json;

namespace {

// Answers every control request until the prompt comes, then does what the
// benchmark asked of the agent.
constexpr const char* kClaudeStandIn = R"SH(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    *'"type":"control_request"'*)
      id=$(printf '%s' "$line" | sed -n 's/.*"request_id":"\([^"]*\)".*/\1/p')
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\n' "$id" ;;
    *'"type":"user"'*) break ;;
  esac
done
exec sh -c "$BENCH_AGENT"
)SH";

}  // namespace

// std::system gives back the shell's status, so a chain joined with && throws here as soon as one
// of its commands fails.
void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Takes a copy, so the caller's values keep their order. The median is the element at size / 2
// after sorting: index 2 of five values, and also index 2 of four, the upper of the middle two.
// There must be at least one value, since front() and back() have no meaning on an empty vector.
Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

void report_spread(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
    if (values.empty()) return;
    const Spread s = spread(values);
    state.counters[name + "_min"] = s.min;
    state.counters[name + "_median"] = s.median;
    state.counters[name + "_max"] = s.max;
}

BenchServer::BenchServer(Options options) : guard_(asio::make_work_guard(io_)) {
    // As the server does first thing.
    utils::memory::limit_heaps();
    env_.apply();
    ::setenv("DISABLE_AUTO_PROJECT_SETUP", "true", 1);
    // git refuses to commit without an author and a committer identity. The shell started by sh()
    // inherits these, so the commit below needs no git configuration.
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(v, "Bench", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(v, "bench@example.com", 1);
    const auto repo = env_.root() / "repo";
    std::filesystem::create_directories(repo);
    sh("cd '" + repo.string() +
       "' && git init -q -b main && echo base > README.md && git add README.md && git commit -q -m init");

    // Must come before the first run(), which would otherwise wait on its future with nobody to do
    // the work. guard_ keeps io_.run() from returning while there is nothing queued yet.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });

    local_deployment::LocalDeploymentOptions deployment_options;
    deployment_options.config_path = env_.root() / "config.json";
    deployment_options.database_path = env_.root() / "db.sqlite";
    deployment_options.defer_periodic_cleanup = true;
    deployment_ = run(local_deployment::LocalDeployment::create(io_.get_executor(), deployment_options));
    auto router = std::make_shared<server::http::Router>();
    // Routes are mounted before the listener starts, so the first connection already finds them.
    if (options.health_route) router->route("GET", "/api/health", server::routes::health_check);
    server::routes::mount_execution_process_routes(*router, deployment_);
    server::http::ListenerOptions listener;
    listener.connection_executor = [] { return utils::runtime::connection_loops().next(); };
    port_ = testing::serve_on_loopback(io_.get_executor(), router, std::move(listener));

    auto& db = pool();
    models::CreateProject pdata;
    pdata.name = "bench";
    pdata.icon = "x";
    pdata.git_repo_path = repo.string();
    auto project = run(models::Project::create(db, pdata, utils::Uuid::new_v4()));
    models::CreateTask tdata;
    tdata.project_id = project.id;
    tdata.title = options.task_title;
    auto task = run(models::Task::create(db, tdata, utils::Uuid::new_v4()));
    // "main" is the branch that `git init -b main` gave the repository above.
    models::CreateChat cdata(Json::parse(R"({"executor":"CLAUDE_CODE"})"), "main");
    auto chat = run(models::Chat::create(db, cdata, task.id));
    run(deployment_->local_container().create(chat));
    // Read again after the container's create(), so chat_ holds the row as it stands then and not
    // the copy from before. The row was inserted just above, which is why the result is
    // dereferenced directly.
    chat_ = *run(models::Chat::find_by_id(db, chat.id));
}

BenchServer::~BenchServer() {
    // A run's exit monitor goes on after its row says it ended (the commit, the log's
    // end) and lets go of its process group and interrupt sender last. The listener's
    // routes keep the deployment alive until the loop is torn down, and a sender
    // dropped then rings a channel whose service is already gone: wait for the
    // monitors first.
    auto& container = deployment_->local_container();
    (void)testing::wait_until(
        [&] { return run(container.children().size()) == 0 && run(container.interrupt_senders().size()) == 0; });
    // The deployment goes while the worker threads still run. Then the guard is released and the
    // loop stopped, so that run() returns in each thread and join() can finish. Joining has to
    // happen here: destroying a std::thread that is still joinable ends the program.
    deployment_.reset();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // The executor profiles outlive this object, so the override file is removed and the profiles
    // loaded again. Otherwise a later benchmark in the same process would still be pointed at this
    // server's script. env_ is a member and so still there to give the path.
    if (stand_in_) {
        std::filesystem::remove(env_.data_dir() / "profiles.json");
        executors::ExecutorConfigs::reload();
    }
}

void BenchServer::use_claude_stand_in() {
    const auto stand_in = env_.root() / "claude-stand-in";
    // The stream is a temporary, closed at the end of the statement, so the script is complete on
    // disk before it is made executable.
    std::ofstream(stand_in) << kClaudeStandIn;
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(env_.data_dir());
    std::ofstream(env_.data_dir() / "profiles.json")
        << R"({"executors":{"CLAUDE_CODE":{"DEFAULT":{"CLAUDE_CODE":{"base_command_override":")" << stand_in.string()
        << R"("}}}}})";
    executors::ExecutorConfigs::reload();
    utils::port_file::write_port_file_sync(1);
    ::setenv("IS_SANDBOX", "1", 1);
    stand_in_ = true;
}

// Asks the database every 20 ms, so it can return that much after the row changed and is no good
// for timing. A row that isn't found counts as not ended yet and the wait goes on.
void BenchServer::wait_until_ended(const utils::Uuid& process_id) {
    for (;;) {
        auto row = run(models::ExecutionProcess::find_by_id(pool(), process_id));
        if (row && row->status != models::ExecutionProcessStatus::Running) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace orvanta::bench
