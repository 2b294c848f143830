#include "server/routes/events.hpp"

#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "executors/logs/patch.hpp"
#include "server/error.hpp"
#include "services/events/event_service.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::server::routes {
namespace {

namespace asio = boost::asio;
using utils::msg_store::LogItem;
using utils::msg_store::LogMsg;
using utils::msg_store::LogStream;

std::shared_ptr<spdlog::logger> log() { return utils::logger("server::routes::events"); }

asio::awaitable<void> send_events(http::SseWriter& writer, std::shared_ptr<const deployment::Deployment> deployment,
                                  std::chrono::milliseconds keep_alive) {
    LogStream stream = deployment->stream_events();
    co_await forward_event_stream(writer, stream, keep_alive);
}

// Set once the client's side of a socket has ended; wakes the sending loop.
struct ClientGone {
    explicit ClientGone(asio::any_io_executor ex) : timer(std::move(ex), asio::steady_timer::time_point::max()) {}
    bool done = false;
    asio::steady_timer timer;
};

// What the stream holds at hand goes out in one write, up to this much of it.
constexpr std::size_t kBatchFrames = 256;
constexpr std::size_t kBatchBytes = 256 * 1024;

// Messages taken from the stream and waiting to be sent, with their frames.
class FrameBatch {
public:
    explicit FrameBatch(const FrameBuilder& frame) : frame_(frame) {}

    void add(LogMsg msg) {
        if (frame_) {
            built_.push_back(frame_(msg));
            bytes_ += built_.back().size();
        } else {
            bytes_ += msg.to_ws_message_unchecked().size();
            msgs_.push_back(std::move(msg));
        }
    }
    bool full() const { return size() >= kBatchFrames || bytes_ >= kBatchBytes; }

    /// The frames' texts, valid until the next `clear`.
    std::span<const std::string_view> texts() {
        texts_.clear();
        // Shared by every subscriber of a message: sent without a copy.
        for (const auto& m : msgs_) texts_.push_back(m.to_ws_message_unchecked());
        for (const auto& b : built_) texts_.emplace_back(b);
        return texts_;
    }
    void clear() {
        msgs_.clear();
        built_.clear();
        bytes_ = 0;
    }

private:
    std::size_t size() const { return msgs_.size() + built_.size(); }

    const FrameBuilder& frame_;
    std::vector<LogMsg> msgs_;
    std::vector<std::string> built_;
    std::vector<std::string_view> texts_;
    std::size_t bytes_ = 0;
};

asio::awaitable<void> send_frames(http::WebSocket& ws, LogStream& stream, const FrameBuilder& frame,
                                  ClientGone& gone) {
    FrameBatch batch(frame);
    for (;;) {
        if (gone.done) co_return;
        auto next = co_await next_or_timer(stream, gone.timer);
        if (!next) continue;  // the loop head sees why
        // The stream's end or error, after the frames before it have gone out.
        std::optional<LogItem> last;
        bool ended = !*next;
        if (!ended) {
            if ((*next)->ok()) {
                batch.add(std::move(**next).value());
            } else {
                last = std::move(**next);
            }
        }
        // Whatever else is already there joins the same write.
        while (!ended && !last && !batch.full()) {
            auto ready = stream.try_next();
            if (!ready) break;
            if (!*ready) {
                ended = true;
            } else if (!(*ready)->ok()) {
                last = std::move(**ready);
            } else {
                batch.add(std::move(**ready).value());
            }
        }
        const std::span<const std::string_view> texts = batch.texts();
        const bool sent = co_await ws.send_texts(texts);
        batch.clear();
        if (!sent || ended) co_return;
        if (last) {
            log()->error("stream error: {}", last->error().message);
            co_return;
        }
    }
}

asio::awaitable<void> discard_frames(http::WebSocket& ws, ClientGone& gone) {
    for (;;) {
        // Named: GCC 12 mishandles a co_await result used straight as a loop condition.
        auto frame = co_await ws.receive();
        if (!frame) break;
    }
    gone.done = true;
    gone.timer.cancel();
}

using WsHandler = std::function<asio::awaitable<void>(http::WebSocket&)>;

asio::awaitable<void> run_logging(http::WebSocket& ws, std::string close_text, WsHandler handler) {
    std::optional<std::string> failure;
    try {
        co_await handler(ws);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log()->warn("{}{}", close_text, *failure);
}

WebSocketClosure closure_logging(std::string close_text, WsHandler handler) {
    return [close_text = std::move(close_text), handler = std::move(handler)](http::WebSocket& ws) {
        return run_logging(ws, close_text, handler);
    };
}

}  // namespace

asio::awaitable<std::optional<std::optional<LogItem>>> next_or_timer(LogStream& stream, asio::steady_timer& timer) {
    // A replayed history is all there at once: race the timer only for an item that
    // has yet to come.
    if (auto ready = stream.try_next()) co_return std::move(ready);
    auto ex = co_await asio::this_coro::executor;
    auto next_op = asio::co_spawn(ex, stream.next(), asio::deferred);
    auto tick_op = timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(next_op), std::move(tick_op));
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, failure, item, ec] = co_await std::move(waiting);
    (void)ec;
    if (!failure) co_return std::optional<std::optional<LogItem>>(std::move(item));
    if (order[0] == 0) std::rethrow_exception(failure);
    co_return std::nullopt;
}

asio::awaitable<void> forward_event_stream(http::SseWriter& writer, LogStream& stream,
                                           std::chrono::milliseconds keep_alive, EventShape shape) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<LogMsg> msgs;
    std::vector<http::SseEventText> events;
    std::size_t bytes = 0;
    const auto take = [&](LogItem&& item) {
        msgs.push_back(shape ? shape(std::move(item).value()) : std::move(item).value());
        bytes += msgs.back().sse_data().size();
    };
    for (;;) {
        timer.expires_after(keep_alive);
        auto next = co_await next_or_timer(stream, timer);
        if (!next) {
            if (!co_await writer.keep_alive()) co_return;
            continue;
        }
        bool stop = !*next || !(*next)->ok();
        if (!stop) take(std::move(**next));
        // Whatever else is already there joins the same write.
        while (!stop && msgs.size() < kBatchFrames && bytes < kBatchBytes) {
            auto ready = stream.try_next();
            if (!ready) break;
            stop = !*ready || !(*ready)->ok();
            if (!stop) take(std::move(**ready));
        }
        // The message keeps its written form: every subscriber sends the same text.
        events.clear();
        for (const auto& m : msgs) events.push_back({m.sse_event_name(), m.sse_data()});
        bool sent = true;
        if (!events.empty()) {
            const std::span<const http::SseEventText> batch(events);
            sent = co_await writer.send_all(batch);
        }
        msgs.clear();
        bytes = 0;
        if (!sent || stop) co_return;
    }
}

void mount_events_routes(http::Router& router, std::shared_ptr<const deployment::Deployment> deployment,
                         std::chrono::milliseconds keep_alive) {
    router.route("GET", "/api/events", [deployment, keep_alive](http::Request&) -> asio::awaitable<http::Response> {
        co_return get_events(deployment, keep_alive);
    });
}

http::Response get_events(std::shared_ptr<const deployment::Deployment> deployment,
                          std::chrono::milliseconds keep_alive) {
    http::Response response;
    response.status = 200;
    response.sse = [deployment = std::move(deployment), keep_alive](http::SseWriter& writer) {
        return send_events(writer, deployment, keep_alive);
    };
    return response;
}

asio::awaitable<void> forward_log_stream(http::WebSocket& ws, LogStream stream, FrameBuilder frame) {
    using namespace asio::experimental::awaitable_operators;
    ClientGone gone(co_await asio::this_coro::executor);
    auto sending = send_frames(ws, stream, frame, gone);
    auto discarding = discard_frames(ws, gone);
    co_await (std::move(sending) && std::move(discarding));
}

namespace {

// The "add" patch of a STDOUT / STDERR entry, around the text as the message itself
// already wrote it ({"Stdout":<text>}): every viewer of a process shares that one
// escaped text, so a frame costs a copy, not another pass over the output.
std::string raw_entry_frame(std::uint64_t index, std::string_view kind, const LogMsg& msg) {
    const std::string_view written = msg.to_ws_message_unchecked();
    constexpr std::size_t kKeyLength = std::string_view(R"({"Stdout":)").size();  // "Stderr" alike
    const std::string_view text(written.data() + kKeyLength, written.size() - kKeyLength - 1);
    const std::string number = std::to_string(index);
    std::string frame;
    frame.reserve(text.size() + number.size() + 80);
    frame += R"({"JsonPatch":[{"op":"add","path":"/entries/)";
    frame += number;
    frame += R"(","value":{"type":")";
    frame += kind;
    frame += R"(","content":)";
    frame += text;
    frame += "}}]}";
    return frame;
}

}  // namespace

std::string raw_log_msg_to_ws_message(std::uint64_t& counter, const LogMsg& msg) {
    const auto* out = msg.get_if<utils::log_msg::Stdout>();
    const auto* err = msg.get_if<utils::log_msg::Stderr>();
    if (!out && !err) return std::string(msg.to_ws_message_unchecked());
    const std::string& text = out ? out->text : err->text;
    // Text that is not UTF-8 is written differently inside a patch: the long way.
    if (!utils::text::is_valid_utf8(text)) {
        auto patch = out ? executors::logs::ConversationPatch::add_stdout(counter++, text)
                         : executors::logs::ConversationPatch::add_stderr(counter++, text);
        return std::string(LogMsg(utils::log_msg::JsonPatch{std::move(patch)}).to_ws_message_unchecked());
    }
    return raw_entry_frame(counter++, out ? "STDOUT" : "STDERR", msg);
}

asio::awaitable<void> handle_tasks_ws(http::WebSocket& ws, const deployment::Deployment& deployment,
                                      std::optional<utils::Uuid> project_id) {
    services::events::EventService events(deployment.db(), deployment.events_msg_store());
    std::optional<LogStream> stream;
    if (project_id) {
        stream.emplace(co_await events.stream_project_tasks(*project_id));
    } else {
        stream.emplace(co_await events.stream_all_tasks());
    }
    co_await forward_log_stream(ws, std::move(*stream));
}

asio::awaitable<void> handle_raw_logs_ws(http::WebSocket& ws, const deployment::Deployment& deployment,
                                         utils::Uuid execution_process_id) {
    auto stream = co_await deployment.container().stream_raw_logs(execution_process_id);
    if (!stream) throw std::runtime_error("Execution process not found");
    auto counter = std::make_shared<std::uint64_t>(0);
    FrameBuilder frame = [counter](const LogMsg& msg) { return raw_log_msg_to_ws_message(*counter, msg); };
    co_await forward_log_stream(ws, std::move(*stream), std::move(frame));
}

asio::awaitable<void> handle_normalized_logs_ws(http::WebSocket& ws, LogStream stream) {
    co_await forward_log_stream(ws, std::move(stream));
}

asio::awaitable<void> handle_follow_up_draft_ws(http::WebSocket& ws, const deployment::Deployment& deployment,
                                                utils::Uuid chat_id) {
    services::events::EventService events(deployment.db(), deployment.events_msg_store());
    auto stream = co_await events.stream_chat_follow_up_draft(chat_id);
    co_await forward_log_stream(ws, std::move(stream));
}

WebSocketClosure tasks_ws_closure(std::shared_ptr<const deployment::Deployment> deployment,
                                  std::optional<utils::Uuid> project_id) {
    std::string close_text = project_id ? "tasks WS closed: " : "global tasks WS closed: ";
    auto handler = [deployment = std::move(deployment), project_id](http::WebSocket& ws) {
        return handle_tasks_ws(ws, *deployment, project_id);
    };
    return closure_logging(std::move(close_text), std::move(handler));
}

WebSocketClosure raw_logs_ws_closure(std::shared_ptr<const deployment::Deployment> deployment,
                                     utils::Uuid execution_process_id) {
    auto handler = [deployment = std::move(deployment), execution_process_id](http::WebSocket& ws) {
        return handle_raw_logs_ws(ws, *deployment, execution_process_id);
    };
    return closure_logging("raw logs WS closed: ", std::move(handler));
}

WebSocketClosure normalized_logs_ws_closure(std::shared_ptr<LogStream> stream) {
    return [stream = std::move(stream)](http::WebSocket& ws) {
        return handle_normalized_logs_ws(ws, std::move(*stream));
    };
}

WebSocketClosure follow_up_draft_ws_closure(std::shared_ptr<const deployment::Deployment> deployment,
                                            utils::Uuid chat_id) {
    auto handler = [deployment = std::move(deployment), chat_id](http::WebSocket& ws) {
        return handle_follow_up_draft_ws(ws, *deployment, chat_id);
    };
    return closure_logging("follow-up draft WS closed: ", std::move(handler));
}

}  // namespace orvanta::server::routes
