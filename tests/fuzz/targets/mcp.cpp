// The MCP endpoint's request reader and dispatch, over a database of its own with one
// project and one task. Each line of the input is the body of one POST; the first byte
// picks the session the requests carry: a serving one, none (an initialize line opens
// one that the lines after it use), or one that does not exist. Every answer must be
// an HTTP status the endpoint gives and, for an event, one JSON-RPC message.

#include <filesystem>
#include <memory>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "db/database_service.hpp"
#include "db/models/project.hpp"
#include "db/models/task.hpp"
#include "fuzz_support.hpp"
#include "server/mcp/mcp_service.hpp"
#include "utils/uuid.hpp"

using namespace orvanta;
namespace asio = boost::asio;
namespace http = server::http;
using server::mcp::Json;

namespace {

// Collects an answer's events so that post can count and parse them once the stream has run to its
// end. The event name is dropped, as the checks look at the data alone.
class EventCapture final : public http::SseWriter {
public:
    // The data is copied into a string of its own, because the view need not outlive the call.
    asio::awaitable<bool> send(std::string_view, std::string_view data) override {
        events.emplace_back(data);
        co_return true;
    }
    asio::awaitable<bool> keep_alive() override { co_return false; }
    std::vector<std::string> events;
};

// Drives one coroutine to its end on the calling thread and returns its value, which lets the
// plain fuzz entry point use the asynchronous calls. An exception thrown inside the coroutine is
// carried out through the handler and rethrown here.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr error;
    // The handler writes to locals by reference. That holds because io.run() below returns after
    // the handler has run, while those locals still exist.
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) out.emplace(std::move(value));
    });
    // A run that ends for lack of work leaves the context stopped, and a stopped context returns
    // from run at once. Without the restart the second call would find out still empty.
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

void run_void(asio::io_context& io, asio::awaitable<void> op) {
    std::exception_ptr error;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { error = e; });
    io.restart();
    io.run();
    if (error) std::rethrow_exception(error);
}

// The members are built in this order and destroyed in reverse: the service goes before the
// database whose pool it was given, and io outlives both.
struct Endpoint {
    asio::io_context io;
    std::filesystem::path dir;
    db::DatabaseService db;
    std::shared_ptr<server::mcp::McpService> service;
    std::string serving;

    Endpoint() {
        // The process id keeps fuzzers running side by side out of each other's database. A folder
        // left under a reused id is removed first, so the start is an empty one.
        dir = std::filesystem::temp_directory_path() / ("orvanta-fuzz-mcp-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        db = db::DatabaseService::open(dir / "db.sqlite");
        service = server::mcp::create_mcp_service(db.shared_pool());
        db::models::CreateProject project;
        project.name = "fuzz";
        project.git_repo_path = (dir / "repo").string();
        // The ids are fixed, so a seed can name the project and the task and still reach them in a
        // later run.
        auto made = run(io, db::models::Project::create(db.pool(), std::move(project),
                                                        *utils::Uuid::parse("11111111-2222-4333-8444-555555555555")));
        db::models::CreateTask task;
        task.project_id = made.id;
        task.title = "a task";
        (void)run(io, db::models::Task::create(db.pool(), std::move(task),
                                               *utils::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa")));
        // The handshake needs this order: initialize goes out without a session, its answer
        // carries the id in a header, and the notification is then sent under that id.
        auto opened = post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
                           std::nullopt);
        serving = *http::find_header(opened.headers, "Mcp-Session-Id");
        (void)post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", serving);
    }
    ~Endpoint() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Sends one body through the service and checks the answer. The call is not wrapped in
    // expected_errors, so an exception from the service ends the run as a finding too.
    http::Response post(std::string body, const std::optional<std::string>& session) {
        http::Request request;
        request.method = "POST";
        request.target = request.path = "/mcp";
        request.headers = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
        if (session) request.headers.emplace_back("Mcp-Session-Id", *session);
        request.body = std::move(body);
        auto response = run(io, service->handle(request));
        // The stream is a function that does nothing until it is called, so it has to be run here
        // before its events can be checked.
        if (response.sse) {
            EventCapture capture;
            run_void(io, response.sse(capture));
            if (capture.events.size() != 1) fuzz::broken("an answer is not one event");
            Json message;
            try {
                message = Json::parse(capture.events.front());
            } catch (const std::exception&) {
                fuzz::broken("an answer is not JSON");
            }
            if (!message.is_object() || message.value("jsonrpc", "") != "2.0") fuzz::broken("an answer is no message");
        }
        switch (response.status) {
            case 200: case 202: case 401: case 406: case 415: case 422: case 501: break;
            default: fuzz::broken("an answer with a status the endpoint does not give");
        }
        return response;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    // Built once per process, after logging is quiet. Sessions and database rows carry over from
    // one input to the next.
    static Endpoint endpoint;
    std::string_view in = fuzz::input(data, size);
    std::optional<std::string> session;
    // "2" gives 2 and "5" gives 5 % 3 = 2, so both pick the unknown session.
    switch (fuzz::pick(in, 3)) {
        case 0: session = endpoint.serving; break;
        case 1: break;
        case 2: session = "00000000-0000-4000-8000-000000000000"; break;
    }
    // "a\nb" posts "a" and then "b"; "a\n" posts just "a", since nothing is left after the
    // newline. An empty line before other text is posted as an empty body.
    while (!in.empty()) {
        const auto nl = in.find('\n');
        auto response = endpoint.post(std::string(in.substr(0, nl)), session);
        // The first session id handed out is kept for the lines that follow; once one is set,
        // later headers are not looked at.
        if (!session) {
            if (auto opened = http::find_header(response.headers, "Mcp-Session-Id")) session = std::string(*opened);
        }
        if (nl == std::string_view::npos) break;
        in.remove_prefix(nl + 1);
    }
    return 0;
}
