#include "executors/agents/claude/protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "executors/error.hpp"
#include "executors/agents/claude/normalizer.hpp"
#include "executors/logs/json_fields.hpp"
#include "utils/json/reader.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::executors::claude {

namespace asio = boost::asio;

namespace {

auto log() { return utils::logger("executors::claude::protocol"); }

constexpr std::size_t kPreviewBytes = 200;

// Deeper than any record the child sends; the record kit reads no deeper either.
constexpr int kMaxNesting = 128;

// Whether the JSON text nests arrays and objects deeper than kMaxNesting. Such a line
// is kept as text: reading or copying it as a value would recurse once per level.
bool nests_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// A control request that did not decode (an unknown subtype, a missing member) still
// names the id the child waits on.
std::optional<std::string> undecoded_request_id(const Json& line) {
    if (!line.is_object()) return std::nullopt;
    const Json* type = logs::fields::member(line, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "control_request") return std::nullopt;
    const Json* id = logs::fields::member(line, "request_id");
    if (!id || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

// Whether `line` is one JSON value and nothing after it. It is read without building
// anything (not even its strings), no deeper than the reader goes: most of Claude
// Code's output is records the peer only passes on, and the log intake reads each
// of them in full anyway.
bool is_json_text(std::string_view line) {
    try {
        utils::json::TextReader reader(line);
        reader.skip();
        reader.finish();
        return true;
    } catch (const utils::json::DecodeError&) {
        return false;
    }
}

// Whether a record, by the type it names first (as Claude Code writes its records),
// is none the peer takes: it is passed on once it is known to be JSON, without being
// built as a value.
bool passes_through(std::string_view line) {
    constexpr std::string_view kTypeFirst = R"({"type":")";
    if (!line.starts_with(kTypeFirst)) return false;
    const std::size_t end = line.find('"', kTypeFirst.size());
    if (end == std::string_view::npos) return false;
    const std::string_view type = line.substr(kTypeFirst.size(), end - kTypeFirst.size());
    if (type.find('\\') != std::string_view::npos) return false;
    return type != "control_request" && type != "control_response" && type != "control_cancel_request" &&
           type != "result";
}

asio::awaitable<void> close_transport(std::shared_ptr<LineTransport> transport) { co_await transport->close(); }

const std::string* response_request_id(const ControlResponseType& r) {
    if (const auto* s = std::get_if<ControlSuccess>(&r)) return &s->request_id;
    return &std::get<ControlError>(r).request_id;
}

}  // namespace

ProtocolPeer::ProtocolPeer(std::shared_ptr<LineTransport> transport, std::shared_ptr<ClaudeAgentClient> client,
                           std::shared_ptr<LogWriter> log_writer)
    : strand_(asio::make_strand(transport->get_executor())),
      interrupt_gate_(std::make_shared<Gate>(transport->get_executor(), 1)),
      transport_(std::move(transport)),
      client_(std::move(client)),
      log_writer_(std::move(log_writer)) {}

ProtocolPeer::~ProtocolPeer() {
    allow_interrupts();
    // The reader may still drain the output through the transport; the child's input
    // ends with the peer, as the child waits for that end before it exits.
    asio::co_spawn(transport_->get_executor(), close_transport(transport_), asio::detached);
}

void ProtocolPeer::allow_interrupts() { interrupt_gate_->try_send(boost::system::error_code{}); }

std::shared_ptr<ProtocolPeer> ProtocolPeer::spawn(Pipe child_stdin, Pipe child_stdout,
                                                  std::shared_ptr<ClaudeAgentClient> client,
                                                  std::shared_ptr<LogWriter> log_writer,
                                                  std::optional<OneShotReceiver<InterruptRequest>> interrupt) {
    auto transport = std::make_shared<PipeLineTransport>(std::move(child_stdin), std::move(child_stdout));
    return spawn(std::move(transport), std::move(client), std::move(log_writer), std::move(interrupt));
}

std::shared_ptr<ProtocolPeer> ProtocolPeer::spawn(std::shared_ptr<LineTransport> transport,
                                                  std::shared_ptr<ClaudeAgentClient> client,
                                                  std::shared_ptr<LogWriter> log_writer,
                                                  std::optional<OneShotReceiver<InterruptRequest>> interrupt) {
    auto peer = std::make_shared<ProtocolPeer>(transport, std::move(client), std::move(log_writer));
    if (interrupt) {
        std::weak_ptr<ProtocolPeer> weak = peer;
        asio::co_spawn(peer->strand_, watch_interrupt(std::move(weak), peer->interrupt_gate_, std::move(*interrupt)),
                       asio::detached);
    }
    asio::co_spawn(peer->strand_, read_loop(peer, std::move(transport)), asio::detached);
    return peer;
}

asio::awaitable<boost::system::error_code> ProtocolPeer::write_json_line(const Json& message) {
    std::string text = utils::json::to_compact(message);
    co_return co_await transport_->write_line(std::move(text));
}

namespace {
ExecutorError write_error(const boost::system::error_code& ec) {
    return ExecutorError::spawn_error(std::error_code(ec.value(), std::system_category()));
}
}  // namespace

asio::awaitable<void> ProtocolPeer::write_message(const Json& message) {
    const boost::system::error_code ec = co_await write_json_line(message);
    if (ec) throw write_error(ec);
}

asio::awaitable<void> ProtocolPeer::send_control_request(SDKControlRequestType request) {
    const Json message = to_json(SDKControlRequest::make(std::move(request)));
    co_await write_message(message);
}

asio::awaitable<std::optional<ControlResponseType>> ProtocolPeer::request(SDKControlRequestType request,
                                                                           std::chrono::milliseconds deadline) {
    const auto ex = co_await asio::this_coro::executor;
    SDKControlRequest req = SDKControlRequest::make(std::move(request));
    auto [tx, rx] = one_shot<ControlResponseType>(ex);
    {
        std::lock_guard lock(pending_mu_);
        if (reader_ended_) co_return std::nullopt;
        pending_.emplace(req.request_id, std::move(tx));
    }
    // A child that has closed its input (it ended, or is ending) will never answer: that
    // is no answer, the same as when its output ended first. Which of the two is seen
    // first is a race the caller must not tell apart.
    const Json message = to_json(req);
    const boost::system::error_code ec = co_await write_json_line(message);
    if (ec) {
        expire_pending(req.request_id);
        if (ec == boost::system::errc::broken_pipe) co_return std::nullopt;
        throw write_error(ec);
    }
    // The waiter does one thing only, receive: the reader hands over the answer, or the
    // timer (on the strand) ends the wait by dropping the sender. Nothing is raced, so
    // an answer that arrives is never consumed by a losing branch.
    auto timer = std::make_shared<asio::steady_timer>(strand_, deadline);
    std::weak_ptr<ProtocolPeer> weak = weak_from_this();
    timer->async_wait([weak, id = req.request_id](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->expire_pending(id);
    });
    std::optional<ControlResponseType> answer = co_await rx.receive();
    expire_pending(req.request_id);
    asio::post(strand_, [timer] { timer->cancel(); });
    co_return answer;
}

asio::awaitable<void> ProtocolPeer::send_success_response(std::string request_id, Json response) {
    const Json message = control_response_to_json(ControlSuccess{std::move(request_id), std::move(response)});
    co_await write_message(message);
}

asio::awaitable<void> ProtocolPeer::send_error_response(std::string request_id, std::string error) {
    const Json message = control_response_to_json(ControlError{std::move(request_id), std::move(error)});
    co_await write_message(message);
}

asio::awaitable<void> ProtocolPeer::send_user_message(std::string_view prompt) {
    const Json message = user_message_to_json(prompt);
    co_await write_message(message);
}

asio::awaitable<void> ProtocolPeer::close_input() { co_await transport_->close(); }

void ProtocolPeer::deliver_response(const ControlResponseType& response) {
    std::lock_guard lock(pending_mu_);
    const auto it = pending_.find(*response_request_id(response));
    if (it == pending_.end()) return;
    it->second.send(response);
    pending_.erase(it);
}

void ProtocolPeer::expire_pending(const std::string& request_id) {
    std::lock_guard lock(pending_mu_);
    // Dropping the sender wakes its waiter with no answer.
    pending_.erase(request_id);
}

void ProtocolPeer::fail_pending() {
    std::lock_guard lock(pending_mu_);
    reader_ended_ = true;
    // Dropping the senders wakes every waiter with no answer.
    pending_.clear();
}

asio::awaitable<void> ProtocolPeer::handle_control_request(std::string request_id, ControlRequestType request) {
    if (auto* can = std::get_if<CanUseTool>(&request)) {
        std::optional<PermissionResult> result;
        std::string failure;
        try {
            result = co_await client_->on_can_use_tool(std::move(can->tool_name), std::move(can->input),
                                                      std::move(can->permission_suggestions),
                                                      std::move(can->tool_use_id));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (result) {
            try {
                Json payload = to_json(*result);
                co_await send_success_response(request_id, std::move(payload));
            } catch (const std::exception& e) {
                log()->error("Failed to send permission result: {}", e.what());
            }
            co_return;
        }
        log()->error("Error in on_can_use_tool: {}", failure);
        try {
            co_await send_error_response(request_id, failure);
        } catch (const std::exception& e) {
            log()->error("Failed to send error response: {}", e.what());
        }
        co_return;
    }
    const auto& hook = std::get<HookCallback>(request);
    Json answer = client_->on_hook_callback(hook.callback_id, hook.input, hook.tool_use_id);
    try {
        co_await send_success_response(request_id, std::move(answer));
    } catch (const std::exception& e) {
        log()->error("Failed to send hook callback result: {}", e.what());
    }
}

asio::awaitable<bool> ProtocolPeer::handle_line(std::string_view raw) {
    const std::string_view line = utils::text::trim(raw);
    if (line.empty()) co_return true;
    // Only an object can be a message the peer takes: any other line is passed on, and
    // told apart from JSON only for the run's warning, without building it.
    if (line.front() != '{' && unreadable_.lines > 0 && !nests_too_deep(line)) {
        if (!Json::accept(line.begin(), line.end())) ++unreadable_.lines;
        co_await log_writer_->pass_on(line);
        co_return true;
    }
    if (passes_through(line) && is_json_text(line)) {
        co_await log_writer_->pass_on(line);
        co_return true;
    }
    std::optional<CLIMessage> msg;
    try {
        if (nests_too_deep(line)) throw JsonSyntaxError(fmt::format("nested deeper than {} levels", kMaxNesting));
        msg = read_cli_message(line);
    } catch (const std::exception& e) {
        unreadable_.count(e.what(), line);
    }
    if (!msg) {
        co_await log_writer_->pass_on(line);
        co_return true;
    }
    if (auto* req = std::get_if<cli::ControlRequest>(&*msg)) {
        // What the child wrote before its request is in the raw log before the answer's
        // record (an approval's), and before anyone asked looks for it there.
        co_await log_writer_->flush();
        co_await handle_control_request(std::move(req->request_id), std::move(req->request));
        co_return true;
    }
    if (const auto* resp = std::get_if<cli::ControlResponse>(&*msg)) {
        deliver_response(resp->response);
        co_return true;
    }
    co_await log_writer_->pass_on(line);
    if (std::holds_alternative<cli::Result>(*msg)) {
        co_await log_writer_->flush();
        co_return false;
    }
    // A request the system cannot decode still gets an answer, or the child would wait
    // for it for ever.
    if (const auto* other = std::get_if<cli::OtherLine>(&*msg)) {
        if (auto id = undecoded_request_id(other->value)) {
            try {
                std::string error = "Unsupported control request";
                co_await send_error_response(*id, std::move(error));
            } catch (const std::exception& e) {
                log()->error("Failed to send error response: {}", e.what());
            }
        }
    }
    co_return true;
}

void ProtocolPeer::UnreadableLines::count(std::string_view error, std::string_view line) {
    if (lines++ == 0) {
        first_error = error;
        first_length = line.size();
        first_preview = preview_of(line, kPreviewBytes);
    }
}

void ProtocolPeer::UnreadableLines::report() const {
    if (lines == 0) return;
    // One warning for the run, not one per line: an agent's plain output would
    // otherwise write the server's log as long as its own.
    log()->warn("Failed to parse CLIMessage: {}, line_len={}, preview={} ({} line(s) of the run were no message, "
                "each passed on as it was)",
                first_error, first_length, first_preview, lines);
}

asio::awaitable<void> ProtocolPeer::watch_interrupt(std::weak_ptr<ProtocolPeer> weak, std::shared_ptr<Gate> gate,
                                                    OneShotReceiver<InterruptRequest> interrupt) {
    // A sender let go of unsent counts as a request too: its holder (the run's record)
    // is gone, and the child must not go on with a turn nobody follows.
    (void)co_await interrupt.receive();
    boost::system::error_code ec;
    co_await gate->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    std::shared_ptr<ProtocolPeer> peer = weak.lock();
    if (!peer) co_return;
    try {
        SDKControlRequestType request = InterruptControlRequest{};
        co_await peer->send_control_request(std::move(request));
    } catch (const std::exception& e) {
        log()->debug("Failed to send interrupt to Claude: {}", e.what());
    }
}

asio::awaitable<void> ProtocolPeer::read_loop(std::shared_ptr<ProtocolPeer> peer,
                                              std::shared_ptr<LineTransport> transport) {
    bool reading = true;
    try {
        while (reading) {
            std::optional<std::string> line = co_await transport->read_line();
            if (!line) {
                if (const auto ec = transport->read_error()) log()->error("Error reading stdout: {}", ec.message());
                break;
            }
            reading = co_await peer->handle_line(*line);
        }
        co_await peer->log_writer_->flush();
    } catch (const std::exception& e) {
        log()->error("Protocol reader loop error: {}", e.what());
    }
    peer->unreadable_.report();
    peer->fail_pending();
    const bool after_result = !reading;
    peer.reset();
    if (!after_result) co_return;
    while (co_await transport->read_line()) {
    }
}

}  // namespace orvanta::executors::claude
