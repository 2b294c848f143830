/*
 * Supplies the lookups, ready-made answers and default batch sends behind the request, response
 * and stream types. Lookups scan their pairs from the front and return views into the stored
 * strings, so a result lasts only while its container stays unchanged. The batch sends go through
 * the virtual single sends, which gives a subclass order and early stopping without an override.
 */
#include "server/http/message.hpp"

#include <strings.h>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::server::http {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        // Sizes must agree first: strncasecmp compares only k.size() bytes, so a stored "Host"
        // would otherwise match a lookup for "Hostname".
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [k, v] : params) {
        if (k == name) return v;
    }
    return std::nullopt;
}

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
}

Response Response::json(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

void log_rejection(unsigned status, std::string_view body, std::string_view kind) {
    utils::logger("server::http::message")
        ->trace("rejecting request status={} body={} kind={}", status, utils::text::debug_quoted(body), kind);
}

boost::asio::awaitable<bool> SseWriter::send_all(std::span<const SseEventText> events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The first failed send ends the batch, leaving later events unsent; an empty span returns
        // true.
        if (!co_await send(events[i].event, events[i].data)) co_return false;
    }
    co_return true;
}

boost::asio::awaitable<bool> WebSocket::send_texts(std::span<const std::string_view> texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!co_await send_text(texts[i])) co_return false;
    }
    co_return true;
}

boost::asio::awaitable<void> WebSocket::close_with(std::uint16_t code, std::string_view reason) {
    (void)code;
    (void)reason;
    // Code and reason are dropped here, so a subclass must override this for the peer to get them.
    co_await close();
}

}  // namespace orvanta::server::http
