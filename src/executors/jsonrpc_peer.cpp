/*
 * Speaks JSON-RPC over a line transport in both directions. start spawns read_loop, which decodes
 * each line, hands it to the Handler and, for an answer, wakes the caller waiting in call. The two
 * sides meet in pending_, a map from id to one-shot sender guarded by pending_mu_; whoever takes
 * an entry out first, be it the reader, the timer, a failed write or the end of reading, decides
 * the answer. The reader and the timers run on strand_, but callers may run elsewhere, hence the
 * lock. The Peer must be owned by a shared_ptr before start.
 */
#include "executors/jsonrpc_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "executors/json_line.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors::jsonrpc {

namespace asio = boost::asio;

namespace {

bool is_request_id(const Json* id) { return id && (id->is_number_integer() || id->is_string()); }

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Needs an integer code and a text message; otherwise it gives nothing, and decode_message then
// treats the line as no message. Null data counts as none.
std::optional<Error> decode_error_object(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    const Json* code = member(e, "code");
    const Json* message = member(e, "message");
    if (!code || !code->is_number_integer() || !message || !message->is_string()) return std::nullopt;
    Error out;
    out.code = code->get<std::int64_t>();
    out.message = message->get<std::string>();
    if (const Json* data = member(e, "data"); data && !data->is_null()) out.data = *data;
    return out;
}

// Compact JSON keeps the types apart: the number 7 gives 7, while the text "7" keeps its quotes,
// so they are different keys.
std::string id_key(const Json& id) { return utils::json::to_compact(id); }

Json framed(Framing framing, Json message) {
    if (framing == Framing::Bare) return message;
    // Objects keep insertion order, so the members are copied into a new object to put jsonrpc
    // first.
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    for (auto& [key, value] : message.items()) out[key] = std::move(value);
    return out;
}

}  // namespace

Json request_message(Framing framing, const Json& id, std::string_view method, Json params) {
    Json out = Json::object();
    // Each side has always written its members in its own order.
    if (framing == Framing::Versioned) {
        out["jsonrpc"] = "2.0";
        out["id"] = id;
        out["method"] = std::string(method);
    } else {
        out["method"] = std::string(method);
        out["id"] = id;
    }
    out["params"] = std::move(params);
    return out;
}

Json notification_message(Framing framing, std::string_view method, std::optional<Json> params) {
    Json out = Json::object();
    out["method"] = std::string(method);
    if (params) out["params"] = std::move(*params);
    return framed(framing, std::move(out));
}

Json response_message(Framing framing, const Json& id, std::variant<Json, Error> answer) {
    Json out = Json::object();
    out["id"] = id;
    if (auto* ok = std::get_if<Json>(&answer)) {
        out["result"] = std::move(*ok);
    } else {
        out["error"] = std::get<Error>(answer).to_json();
    }
    return framed(framing, std::move(out));
}

std::string Error::display() const {
    // An empty message falls back to the code, for example "-32601".
    std::string out = message.empty() ? std::to_string(code) : message;
    if (data) out += ": " + data->dump(2);
    return out;
}

Json Error::to_json() const {
    Json out = Json::object();
    out["code"] = code;
    out["message"] = message;
    if (data) out["data"] = *data;
    return out;
}

std::optional<Message> decode_message(std::string_view line) {
    Json value;
    try {
        value = parse_json_line(line).value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    const Json* id = member(value, "id");
    const Json* method = member(value, "method");
    const Json* params = member(value, "params");
    std::optional<Json> p;
    if (params && !params->is_null()) p = *params;
    // The order of the tests matters: a text method with a usable id is a request, and one whose
    // id is missing, null or fractional is a notification. Only without a text method can the line
    // be an answer.
    if (is_request_id(id) && method && method->is_string())
        return Request{*id, method->get<std::string>(), std::move(p)};
    if (method && method->is_string()) return Notification{method->get<std::string>(), std::move(p)};
    if (!is_request_id(id)) return std::nullopt;
    // Presence decides, so "result": null is a valid result, and result wins when error is there
    // too.
    if (const Json* result = member(value, "result")) return Response{*id, *result};
    if (const Json* error = member(value, "error"))
        if (auto e = decode_error_object(*error)) return ErrorResponse{*id, std::move(*e)};
    return std::nullopt;
}

Peer::Peer(std::shared_ptr<LineTransport> transport, Framing framing, std::int64_t first_id)
    : transport_(std::move(transport)),
      framing_(framing),
      strand_(asio::make_strand(transport_->get_executor())),
      next_id_(first_id) {}

void Peer::start(std::shared_ptr<Handler> handler) {
    // The coroutine holds a shared_ptr to the Peer, which keeps it alive until reading ends.
    asio::co_spawn(strand_, read_loop(shared_from_this(), std::move(handler)), asio::detached);
}

Json Peer::next_request_id() { return Json(next_id_.fetch_add(1)); }

asio::awaitable<boost::system::error_code> Peer::send(const Json& message) {
    std::string text = utils::json::to_compact(message);
    co_return co_await transport_->write_line(std::move(text));
}

asio::awaitable<boost::system::error_code> Peer::notify(std::string_view method, std::optional<Json> params) {
    const Json message = notification_message(framing_, method, std::move(params));
    co_return co_await send(message);
}

asio::awaitable<boost::system::error_code> Peer::respond(Json id, std::variant<Json, Error> answer) {
    const Json message = response_message(framing_, id, std::move(answer));
    co_return co_await send(message);
}

asio::awaitable<void> Peer::close_input() { co_await transport_->close(); }

asio::awaitable<Answer> Peer::request(Json id, std::string_view method, Json params,
                                      std::optional<std::chrono::milliseconds> deadline) {
    // call takes id and message by reference; both live in this coroutine's frame until it is
    // done.
    const Json message = request_message(framing_, id, method, std::move(params));
    co_return co_await call(id, message, deadline);
}

asio::awaitable<Answer> Peer::call(const Json& id, const Json& message,
                                   std::optional<std::chrono::milliseconds> deadline) {
    const auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = one_shot<Answer>(ex);
    const std::string key = id_key(id);
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(pending_mu_);
        // Checked under the lock that fail_pending holds while setting the flag: a request is
        // either among the waiters woken there or sees the flag here, so none waits for a reader
        // that is gone.
        if (reader_ended_) co_return Answer{};
        serial = next_serial_++;
        // A second request under the same id takes the place of the first, whose
        // waiter then sees its channel closed.
        pending_.insert_or_assign(key, Waiter{serial, std::move(tx)});
    }
    // Sent only after the waiter is stored, since the answer may be read before this await
    // returns.
    const boost::system::error_code written = co_await send(message);
    if (written) {
        Answer unsent;
        unsent.kind = Answer::Kind::Unsent;
        unsent.write_error = written;
        // If an answer has come in already, the entry is gone, this does nothing, and the answer
        // stands.
        resolve(key, std::move(unsent), serial);
    }
    // The waiter does one thing only, receive: the reader hands over the answer, or the
    // timer (on the strand) hands over the time-out. Nothing is raced, so an answer
    // that arrives is never consumed by a losing branch.
    std::shared_ptr<asio::steady_timer> timer;
    if (deadline && !written) {
        timer = std::make_shared<asio::steady_timer>(strand_, *deadline);
        // A weak pointer, so that a long deadline does not by itself keep the Peer alive.
        std::weak_ptr<Peer> weak = weak_from_this();
        timer->async_wait([weak, key, serial](const boost::system::error_code& ec) {
            if (ec) return;
            Answer late;
            late.kind = Answer::Kind::TimedOut;
            if (auto self = weak.lock()) self->resolve(key, std::move(late), serial);
        });
    }
    std::optional<Answer> answer = co_await rx.receive();
    // Posted because a timer must not be used from two threads at once, and its handler runs on
    // the strand.
    if (timer) asio::post(strand_, [timer] { timer->cancel(); });
    // An empty result means the sender was destroyed unused, as when a later request took the same
    // id.
    if (!answer) {
        Answer dropped;
        dropped.kind = Answer::Kind::Dropped;
        co_return dropped;
    }
    co_return std::move(*answer);
}

// Takes the waiter out under the lock and sends after releasing it, so a waiter gets at most one
// answer and the send runs without the lock. The reader passes no serial and takes whichever
// waiter holds the key; an unknown id is dropped. If a first call has serial 3 and a second under
// the same id has 4, the first one's timer finds 4 and leaves that waiter alone.
void Peer::resolve(const std::string& key, Answer answer, std::optional<std::uint64_t> serial) {
    std::optional<OneShotSender<Answer>> waiter;
    {
        std::lock_guard lock(pending_mu_);
        const auto it = pending_.find(key);
        if (it == pending_.end() || (serial && it->second.serial != *serial)) return;
        waiter.emplace(std::move(it->second.sender));
        pending_.erase(it);
    }
    waiter->send(std::move(answer));
}

void Peer::fail_pending() {
    std::map<std::string, Waiter> waiters;
    {
        std::lock_guard lock(pending_mu_);
        reader_ended_ = true;
        waiters.swap(pending_);
    }
    for (auto& [key, waiter] : waiters) waiter.sender.send(Answer{});
}

// Gives true when reading should stop, which only on_notification can ask for.
asio::awaitable<bool> Peer::handle_line(std::string line, Handler& handler) {
    std::optional<Message> message = decode_message(line);
    if (!message) {
        co_await handler.on_other_line(std::move(line));
        co_return false;
    }
    auto self = shared_from_this();
    if (auto* req = std::get_if<Request>(&*message)) {
        // Awaited inside the read loop: no further line is read until the handler returns, so a
        // handler that waits here for an answer from the same Peer holds up the loop that would
        // deliver it.
        co_await handler.on_request(self, std::move(line), std::move(*req));
        co_return false;
    }
    if (auto* note = std::get_if<Notification>(&*message)) {
        co_return co_await handler.on_notification(self, std::move(line), std::move(*note));
    }
    // The answer reaches the handler before its waiter goes on.
    co_await handler.on_answer(self, std::move(line), *message);
    Answer answer;
    std::string key;
    if (auto* resp = std::get_if<Response>(&*message)) {
        answer.kind = Answer::Kind::Result;
        answer.result = std::move(resp->result);
        key = id_key(resp->id);
    } else {
        auto& err = std::get<ErrorResponse>(*message);
        answer.kind = Answer::Kind::Error;
        answer.error = std::move(err.error);
        key = id_key(err.id);
    }
    resolve(key, std::move(answer));
    co_return false;
}

asio::awaitable<void> Peer::read_loop(std::shared_ptr<Peer> peer, std::shared_ptr<Handler> handler) {
    End end;
    try {
        for (;;) {
            std::optional<std::string> line = co_await peer->transport_->read_line();
            if (!line) {
                if (const auto ec = peer->transport_->read_error()) {
                    end = End{End::Kind::ReadFailed, ec.message()};
                }
                break;
            }
            while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
            // A line "{}\r\n" is "{}" by now, and one made only of line ends is empty and skipped.
            if (line->empty()) continue;
            if (co_await peer->handle_line(std::move(*line), *handler)) {
                end = End{End::Kind::Finished, {}};
                break;
            }
        }
    } catch (const std::exception& e) {
        end = End{End::Kind::HandlerFailed, e.what()};
    }
    // on_end completes before the waiting callers are released, so the handler learns of the end
    // first.
    co_await handler->on_end(std::move(end));
    peer->fail_pending();
}

}  // namespace orvanta::executors::jsonrpc
