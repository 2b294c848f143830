// A client opening the normalized-logs WebSocket of a process whose in-memory log
// holds 10,000 conversation entries, over a real listener on loopback: the time from
// the connection to the last entry's frame (the server's replay alone, read by a
// client that does nothing else). Reported per run: milliseconds and frames; over the
// runs: min / median / max milliseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "db/models/chat.hpp"
#include "db/models/execution_process.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "executors/logs/patch.hpp"
#include "local_deployment/local_deployment.hpp"
#include "server/routes/execution_processes.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_env.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace models = orvanta::db::models;
namespace logs = orvanta::executors::logs;
using orvanta::utils::Uuid;
using Json = orvanta::utils::json::Json;
using Clock = std::chrono::steady_clock;

// Both the number of entries stored and the count at which the client stops reading, so the two
// can't drift apart.
constexpr int kEntries = 10'000;

// The server and its filled store are set up once, outside the timed loop. Each iteration then
// opens a new connection and reads the same entries from the start, with blocking calls on the
// benchmark's own thread, while the server works on its four threads.
void BM_ConversationReplay(benchmark::State& state) {
    orvanta::testing::TestEnv env;
    env.apply();
    ::setenv("DISABLE_AUTO_PROJECT_SETUP", "true", 1);

    asio::io_context io;
    // Without this guard the threads below could find no work and leave io.run() before the first
    // coroutine is spawned.
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    // Blocks until one of the four threads has finished the coroutine, and rethrows here whatever
    // it threw, so a failed set-up step ends the benchmark function.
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
    // Just a value for the row: this function makes no repository there, as it starts neither a
    // container nor an agent.
    pdata.git_repo_path = (env.root() / "repo").string();
    auto project = run(models::Project::create(pool, pdata, Uuid::new_v4()));
    models::CreateTask tdata;
    tdata.project_id = project.id;
    tdata.title = "Replay";
    auto task = run(models::Task::create(pool, tdata, Uuid::new_v4()));
    models::CreateChat cdata(Json::parse(R"({"executor":"CLAUDE_CODE"})"), "main");
    auto chat = run(models::Chat::create(pool, cdata, task.id));
    // Only the row is created and the script is never started. The row supplies the id that the
    // store is registered under and that the WebSocket's path names.
    models::CreateExecutionProcess edata(chat.id, Json::parse(R"({"typ":{"type":"ScriptRequest","script":"x"},"next_action":null})"),
                                         models::ExecutionProcessRunReason::CodingAgent);
    auto process = run(models::ExecutionProcess::create(pool, edata, Uuid::new_v4(), std::nullopt));

    // What a long agent turn leaves: one added assistant message per entry.
    auto store = std::make_shared<orvanta::utils::msg_store::MsgStore>();
    // The index is the entry's place in the conversation, 0 to 9,999, and is repeated in its text:
    // entry 42 reads "Message 42: some **markdown**."
    for (int i = 0; i < kEntries; ++i) {
        store->push_patch(logs::ConversationPatch::add_normalized_entry(
            static_cast<std::uint64_t>(i),
            logs::make_entry(logs::AssistantMessage{}, "Message " + std::to_string(i) + ": some **markdown**.")));
    }
    // Done before the first client connects, so every iteration finds the full store.
    run(deployment->msg_stores()->insert(process.id, store));
    const std::string target = "/api/execution-processes/" + process.id.to_string() + "/normalized-logs/ws";

    std::vector<double> ms;
    for (auto _ : state) {
        // Never run: the client uses only synchronous calls, which do their work on the calling
        // thread.
        asio::io_context client_io;
        beast::websocket::stream<beast::tcp_stream> ws(client_io);
        // Taken before connect(), so the TCP connection and the WebSocket handshake are part of
        // the figure.
        const auto started = Clock::now();
        beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.handshake("127.0.0.1:" + std::to_string(port), target);
        // Entries, not frames: patches at hand together may share a frame.
        int frames = 0;
        int entries = 0;
        beast::flat_buffer buffer;
        // Only patches were pushed to the store and no end of the log, so the client goes by the
        // count of entries and doesn't wait for a closing message.
        while (entries < kEntries) {
            // read() appends to the buffer. Without the clear, patches of earlier frames would be
            // counted again and the loop would stop too soon.
            buffer.clear();
            ws.read(buffer);
            ++frames;
            const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
            // Counts the places where a patch operation opens: a frame carrying three of them adds
            // 3. Quotes within a JSON string are escaped, so a message's text can't match. This
            // relies on "op" being written as the first member, with no space after the brace.
            for (auto at = text.find(R"({"op":)"); at != std::string_view::npos; at = text.find(R"({"op":)", at + 1)) ++entries;
        }
        // Taken before the close, which stays out of this figure but is inside the iteration time
        // that Google Benchmark measures itself.
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        ms.push_back(took);
        // Overwritten by each iteration, so these two end up with the last one's figures; ms keeps
        // them all for the spread below.
        state.counters["ms"] = took;
        state.counters["frames"] = frames;
        beast::error_code ec;
        // With an error code passed in, a failed close doesn't throw. The result is ignored, as
        // the figures are already taken.
        ws.close(beast::websocket::close_code::normal, ec);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["ms_min"] = ms.front();
    // With seven iterations this is index 3, the fourth of the sorted values.
    state.counters["ms_median"] = ms[ms.size() / 2];
    state.counters["ms_max"] = ms.back();

    // The threads use io by reference, so they are stopped and joined before it goes out of scope.
    deployment.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
}

// The count is fixed, and odd so that the median is a true middle value. Real time is used because
// the server's work is done on other threads, which the main thread's CPU time leaves out.
BENCHMARK(BM_ConversationReplay)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
