/*
 * Serves JSON-RPC over HTTP with one session per client. A POST without a session header must be
 * an initialize request, which opens a session and returns its id in a header. The next message on
 * that session must be the initialized notification; after that, requests go through `answer` to
 * the session's own `TaskServer` and come back as a one-event stream. GET holds a keep-alive
 * stream open, and DELETE ends the session. One mutex guards the session map and each session's
 * flags and last-use time. Idle sessions are swept when sessions are created, looked up or
 * counted, not by a timer.
 */
#include "server/mcp/mcp_service.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "executors/jsonrpc_peer.hpp"
#include "server/mcp/task_tools.hpp"
#include "utils/log.hpp"

namespace orvanta::server::mcp {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::mcp::mcp_service"); }

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kSessionNotFound = "Unauthorized: Session not found";
constexpr std::string_view kSessionRequired = "Unauthorized: Session ID is required";

// A header whose value holds anything but visible ASCII and tabs counts as absent.
std::optional<std::string_view> clean_header(const http::Request& request, std::string_view name) {
    auto value = request.header(name);
    if (!value) return std::nullopt;
    for (unsigned char c : *value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    return value;
}

bool accepts(const http::Request& request, std::string_view type) {
    auto accept = clean_header(request, "Accept");
    return accept && accept->find(type) != std::string_view::npos;
}

// Deepest nesting a request body may have, its own object counted. Every copy and
// dump of a value recurses once per level, so a deeper body is refused while it is
// parsed.
constexpr int kMaxBodyDepth = 128;

Json parse_body(const std::string& body) {
    // The parser counts levels from 0.
    return Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
        // The outermost value is reported at depth 0, so depth 127 still passes and depth 128
        // throws. The exception leaves `Json::parse`, and `post` answers it as a body it could not
        // read.
        if (depth >= kMaxBodyDepth) {
            throw std::runtime_error("nested deeper than " + std::to_string(kMaxBodyDepth) + " levels");
        }
        return true;
    });
}

// Decides the path through `post`: requests get an answer, notifications and responses are only
// acknowledged with 202, and a batch on a known session is refused with 501.
enum class Kind { Request, Notification, Response, Batch };

// The JSON-RPC message kind of a parsed body, or none when it is no message.
std::optional<Kind> kind_of(const Json& message) {
    if (message.is_array()) return Kind::Batch;
    if (!message.is_object()) return std::nullopt;
    auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") return std::nullopt;
    auto method = message.find("method");
    // `contains` has to come first, because indexing a const Json with an absent key is undefined.
    // An id of null or 1.5 does not count as an id.
    const bool has_id = message.contains("id") && (message["id"].is_string() || message["id"].is_number_integer());
    if (method != message.end()) {
        if (!method->is_string()) return std::nullopt;
        // An id that is present but unusable makes the message invalid; treating it as a
        // notification would leave the sender waiting for an answer.
        if (message.contains("id")) return has_id ? std::optional(Kind::Request) : std::nullopt;
        return Kind::Notification;
    }
    if (has_id && (message.contains("result") || message.contains("error"))) return Kind::Response;
    return std::nullopt;
}

// Answers are written as the agents' JSON-RPC peer writes them; only reading differs:
// a body is one HTTP request, checked strictly, and this side never asks anything.
Json result_message(const Json& id, Json result) {
    return executors::jsonrpc::response_message(executors::jsonrpc::Framing::Versioned, id, std::move(result));
}

Json error_message(const Json& id, const ProtocolError& error) {
    executors::jsonrpc::Error e{error.code, error.message, std::nullopt};
    return executors::jsonrpc::response_message(executors::jsonrpc::Framing::Versioned, id, std::move(e));
}

// Shared by the first initialize answer, which passes the negotiated version, and by a repeated
// initialize on a serving session, which gets this server's version. Tools are the one capability
// announced.
Json server_information(std::string_view protocol_version) {
    Json info = Json::object();
    info["name"] = kServerName;
    info["version"] = kServerVersion;
    Json capabilities = Json::object();
    capabilities["tools"] = Json::object();
    Json result = Json::object();
    result["protocolVersion"] = protocol_version;
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(info);
    result["instructions"] = server_instructions();
    return result;
}

// An earlier version the client speaks is answered in kind; a later one gets ours.
std::string negotiated_version(const Json& params) {
    std::string version(kProtocolVersion);
    if (params.is_object()) {
        auto it = params.find("protocolVersion");
        // Versions are written year-month-day, so comparing them as text orders them by age. An
        // equal, later, missing or non-string version leaves `kProtocolVersion` in place.
        if (it != params.end() && it->is_string() && it->get<std::string>() < kProtocolVersion) {
            version = it->get<std::string>();
        }
    }
    return version;
}

// One event carrying one JSON-RPC message, then the stream ends.
http::Response single_event(std::string text) {
    http::Response response;
    response.status = 200;
    response.sse = [text = std::move(text)](http::SseWriter& writer) -> asio::awaitable<void> {
        // The writer's own copy keeps the text alive whatever becomes of the closure.
        const std::string message = text;
        co_await writer.send("message", message);
    };
    return response;
}

http::Response method_not_allowed() {
    auto response = http::Response::text(405, "Method Not Allowed");
    // Has to name the same methods that `handle` dispatches.
    response.headers.emplace_back("Allow", "GET, POST, DELETE");
    return response;
}

}  // namespace

// The pool and the deletion callback are kept here so that `create_session` can copy them into
// each session's `TaskServer`.
McpService::McpService(std::shared_ptr<db::DbPool> pool, TaskDeletion before_delete, McpOptions options)
    : pool_(std::move(pool)), before_delete_(std::move(before_delete)), options_(options) {}

std::shared_ptr<McpService> create_mcp_service(std::shared_ptr<db::DbPool> pool, TaskDeletion before_delete,
                                               McpOptions options) {
    return std::make_shared<McpService>(std::move(pool), std::move(before_delete), options);
}

std::size_t McpService::session_count() {
    std::lock_guard lock(mu_);
    sweep_locked(Clock::now());
    return sessions_.size();
}

// The caller must already hold `mu_`, a non-recursive mutex, so this method cannot lock it itself.
// A session idle for exactly `idle_timeout` counts as expired.
void McpService::sweep_locked(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second->last_used >= options_.idle_timeout) {
            log()->info("Closing MCP session {} after {} s without use", it->first,
                        std::chrono::duration_cast<std::chrono::seconds>(now - it->second->last_used).count());
            // Set before the erase because a GET stream may still hold the session; the flag is
            // how its loop learns to stop.
            it->second->closed = true;
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

// `client_info` receives the whole initialize params. The session is filled in before the lock is
// taken, as no other thread can reach it until it is in the map.
McpService::SessionPtr McpService::create_session(const Json& client_info) {
    auto session = std::make_shared<Session>(utils::Uuid::new_v4().to_string(), TaskServer(pool_, before_delete_));
    session->client_info = client_info;
    const auto now = Clock::now();
    session->last_used = now;
    std::lock_guard lock(mu_);
    sweep_locked(now);
    // Makes room before inserting, so the map never ends up above the limit. With a limit of 256
    // and 256 sessions open, the least recently used one goes and the new one becomes the 256th. A
    // limit of 0 works as 1, so the newcomer always fits.
    while (!sessions_.empty() && sessions_.size() >= std::max<std::size_t>(options_.max_sessions, 1)) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second->last_used < b.second->last_used;
        });
        log()->warn("Closing MCP session {}: {} sessions are open", oldest->first, sessions_.size());
        oldest->second->closed = true;
        sessions_.erase(oldest);
    }
    sessions_.emplace(session->id, session);
    return session;
}

// Sweeps before looking, so an expired session is reported as unknown instead of being revived. A
// hit restarts the idle clock, and the returned pointer keeps the session alive even if it is
// erased while a request is running.
McpService::SessionPtr McpService::find_session(const std::string& id) {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    sweep_locked(now);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    it->second->last_used = now;
    return it->second;
}

// Works on a session that has already been swept or evicted: the flag is set again and the erase
// is skipped. The pointer comparison makes sure that only this very session leaves the map.
void McpService::close_session(const SessionPtr& session) {
    std::lock_guard lock(mu_);
    session->closed = true;
    auto it = sessions_.find(session->id);
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
}

void McpService::touch(Session& session) {
    std::lock_guard lock(mu_);
    session.last_used = Clock::now();
}

bool McpService::is_closed(Session& session) {
    std::lock_guard lock(mu_);
    return session.closed;
}

// Only POST can suspend before its response is ready; GET and DELETE build theirs at once, and the
// GET stream runs later from the response.
asio::awaitable<http::Response> McpService::handle(http::Request& request) {
    if (request.method == "POST") co_return co_await post(request);
    if (request.method == "GET") co_return get(request);
    if (request.method == "DELETE") co_return remove(request);
    co_return method_not_allowed();
}

asio::awaitable<http::Response> McpService::post(http::Request& request) {
    if (!accepts(request, "application/json") || !accepts(request, "text/event-stream")) {
        co_return http::Response::text(406,
                                       "Not Acceptable: Client must accept both application/json and text/event-stream");
    }
    auto content_type = clean_header(request, "Content-Type");
    // "application/json" is 16 characters long, so "application/json; charset=utf-8" passes.
    // `substr` from position 0 is valid for shorter values too.
    if (!content_type || content_type->substr(0, 16) != "application/json") {
        co_return http::Response::text(415, "Unsupported Media Type: Content-Type must be application/json");
    }
    Json message;
    std::optional<std::string> parse_error;
    try {
        message = parse_body(request.body);
    } catch (const std::exception& e) {
        parse_error = e.what();
    }
    std::optional<Kind> kind;
    if (!parse_error) {
        kind = kind_of(message);
        if (!kind) parse_error = "data did not match any variant of a JSON-RPC message";
    }
    if (parse_error) co_return http::Response::text(415, "fail to deserialize request body " + *parse_error);

    auto session_id = clean_header(request, kSessionHeader);
    if (!session_id) {
        // The kind is tested first so that `message["method"]` is never indexed on a batch, which
        // is an array and would throw.
        if (*kind != Kind::Request || message["method"] != "initialize") {
            co_return http::Response::text(422, "Unexpected message, expect initialize request");
        }
        Json params = Json::object();
        if (auto it = message.find("params"); it != message.end()) params = *it;
        auto session = create_session(params);
        log()->debug("MCP session {} started", session->id);
        auto answer = result_message(message["id"], server_information(negotiated_version(params)));
        http::Response response = single_event(answer.dump());
        response.headers.emplace_back(std::string(kSessionHeader), session->id);
        co_return response;
    }

    auto session = find_session(std::string(*session_id));
    if (!session) co_return http::Response::text(401, std::string(kSessionNotFound));
    // Comes after the session lookup, so a batch for an unknown session gets 401, and one without
    // a session header was already refused with 422.
    if (*kind == Kind::Batch) co_return http::Response::text(501, "Batch requests are not supported yet");

    bool serving = false;
    {
        // The flag is read and set under one lock, so two messages arriving together cannot both
        // take the handshake step. The scope ends before `close_session`, which locks the same
        // mutex.
        std::lock_guard lock(mu_);
        serving = session->serving;
        if (!serving && *kind == Kind::Notification && message["method"] == "notifications/initialized") {
            session->serving = true;
            co_return http::Response::empty(202);
        }
    }
    if (!serving) {
        // Only "notifications/initialized" may follow the initialize answer.
        log()->error("Failed to create service: expected the initialized notification, got {}",
                     message.value("method", std::string("a response")));
        close_session(session);
        if (*kind == Kind::Request) co_return http::Response::text(401, std::string(kSessionNotFound));
        co_return http::Response::empty(202);
    }
    // A serving session needs nothing from notifications or responses, so they are acknowledged
    // and dropped.
    if (*kind != Kind::Request) co_return http::Response::empty(202);

    // `session` and `message` live in this coroutine's frame, which keeps the references passed to
    // `answer` valid while a tool waits on the database.
    Json answer_message = co_await answer(*session, message);
    // Restarts the idle clock after the work, so a long tool call does not count as idle time.
    touch(*session);
    co_return single_event(answer_message.dump());
}

// Runs without the mutex, so calls on one session may overlap. A failed tool is a normal result
// marked as an error; JSON-RPC errors are for unknown methods, unknown tools and unreadable
// arguments.
asio::awaitable<Json> McpService::answer(Session& session, const Json& message) {
    const Json& id = message["id"];
    const std::string method = message["method"].get<std::string>();
    const Json* params = nullptr;
    // Params that are not an object are treated as absent.
    if (auto it = message.find("params"); it != message.end() && it->is_object()) params = &*it;

    if (method == "ping") co_return result_message(id, Json::object());
    if (method == "initialize") co_return result_message(id, server_information(kProtocolVersion));
    if (method == "tools/list") {
        Json tools = Json::array();
        for (const auto& [name, entry] : session.server.tools()) {
            Json tool = Json::object();
            tool["name"] = entry.name;
            tool["description"] = entry.description;
            tool["inputSchema"] = *entry.input_schema;
            tools.push_back(std::move(tool));
        }
        Json result = Json::object();
        result["tools"] = std::move(tools);
        co_return result_message(id, std::move(result));
    }
    if (method == "tools/call") {
        const TaskServer::ToolEntry* entry = nullptr;
        if (params != nullptr) {
            auto name = params->find("name");
            if (name != params->end() && name->is_string()) entry = session.server.find(name->get<std::string>());
        }
        // Missing params, a missing or non-string name and an unknown tool all end here, so
        // `params` is not null below.
        if (entry == nullptr) co_return error_message(id, ProtocolError{kInvalidParams, "tool not found"});
        const Json* arguments = nullptr;
        // An explicit null counts as no arguments, which the tools read as an empty object.
        if (auto it = params->find("arguments"); it != params->end() && !it->is_null()) arguments = &*it;
        ToolOutcome outcome = co_await entry->handler(session.server, arguments);
        if (auto* error = std::get_if<ProtocolError>(&outcome)) co_return error_message(id, *error);
        co_return result_message(id, std::get<ToolResult>(outcome).to_json());
    }
    // Prompts and resources are not announced, yet a client that asks gets an empty list and not a
    // method-not-found error.
    if (method == "prompts/list") {
        Json result = Json::object();
        result["prompts"] = Json::array();
        co_return result_message(id, std::move(result));
    }
    if (method == "resources/list") {
        Json result = Json::object();
        result["resources"] = Json::array();
        co_return result_message(id, std::move(result));
    }
    if (method == "resources/templates/list") {
        Json result = Json::object();
        result["resourceTemplates"] = Json::array();
        co_return result_message(id, std::move(result));
    }
    co_return error_message(id, ProtocolError{kMethodNotFound, method});
}

http::Response McpService::get(const http::Request& request) {
    if (!accepts(request, "text/event-stream")) {
        return http::Response::text(406, "Not Acceptable: Client must accept text/event-stream");
    }
    auto session_id = clean_header(request, kSessionHeader);
    if (!session_id) return http::Response::text(401, std::string(kSessionRequired));
    auto session = find_session(std::string(*session_id));
    if (!session) return http::Response::text(401, std::string(kSessionNotFound));

    // The server starts no messages of its own: the stream carries keep-alives
    // until the session closes or the client goes.
    http::Response response;
    response.status = 200;
    auto self = this;
    response.sse = [self, session, keep_alive = options_.keep_alive](http::SseWriter& writer) -> asio::awaitable<void> {
        McpService* service = self;
        // Held in the coroutine frame, so the session stays readable after the map has dropped it.
        SessionPtr held = session;
        const auto interval = keep_alive;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto last = Clock::now();
        while (!service->is_closed(*held)) {
            // Wakes at least every 250 ms to look at the closed flag, so a DELETE ends the stream
            // quickly even when keep-alives are 15 s apart.
            timer.expires_after(std::min<Clock::duration>(interval, std::chrono::milliseconds(250)));
            co_await timer.async_wait(asio::use_awaitable);
            if (Clock::now() - last < interval) continue;
            if (!co_await writer.keep_alive()) co_return;
            // This is what keeps a session with an open stream from expiring, so the keep-alive
            // interval has to stay below `idle_timeout`.
            service->touch(*held);
            last = Clock::now();
        }
    };
    return response;
}

http::Response McpService::remove(const http::Request& request) {
    auto session_id = clean_header(request, kSessionHeader);
    if (!session_id) return http::Response::text(401, std::string(kSessionRequired));
    auto session = find_session(std::string(*session_id));
    if (!session) return http::Response::text(401, std::string(kSessionNotFound));
    // An open GET stream sees the closed flag at its next wake-up; a second DELETE with the same
    // id gets 401.
    close_session(session);
    log()->debug("MCP session {} closed by its client", session->id);
    return http::Response::empty(202);
}

}  // namespace orvanta::server::mcp
