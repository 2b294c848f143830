/*
 * Holds a table of parsed patterns and picks the handler for a request from it. Registration finds
 * or creates the pattern's row, so methods and middleware given for the same pattern text share
 * one row. Matching walks the path against each row, ranks the fits and returns pointers into the
 * table; dispatch then runs the middleware or handler they name. The router must therefore outlive
 * a match and gain no routes while one is in use.
 */
#include "server/http/router.hpp"

#include <stdexcept>

namespace orvanta::server::http {

std::vector<Router::Segment> Router::parse(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with /");
    std::vector<Segment> out;
    std::size_t pos = 1;
    // The bound includes size() so that a trailing slash yields a last, empty literal: "/a/"
    // parses to "a" and "", while "/a" gives just "a".
    while (pos <= pattern.size()) {
        std::size_t end = pattern.find('/', pos);
        if (end == std::string_view::npos) end = pattern.size();
        std::string_view seg = pattern.substr(pos, end - pos);
        // Tested before the parameter form, which "{*rest}" would fit as well.
        if (seg.size() >= 3 && seg.substr(0, 2) == "{*" && seg.back() == '}') {
            if (end != pattern.size()) throw std::invalid_argument("catch-all must end the pattern");
            out.push_back({Segment::Kind::CatchAll, std::string(seg.substr(2, seg.size() - 3))});
        } else if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
            out.push_back({Segment::Kind::Param, std::string(seg.substr(1, seg.size() - 2))});
        } else {
            out.push_back({Segment::Kind::Literal, std::string(seg)});
        }
        pos = end + 1;
    }
    return out;
}

// The reference is good only until another pattern is added, as growing the vector may move its
// elements. A malformed pattern throws in parse before anything is stored.
Router::Pattern& Router::pattern_for(std::string_view pattern) {
    for (auto& p : patterns_) {
        if (p.source == pattern) return p;
    }
    Pattern p;
    p.source = std::string(pattern);
    p.segments = parse(pattern);
    patterns_.push_back(std::move(p));
    return patterns_.back();
}

Router& Router::route(std::string method, std::string_view pattern, Handler handler, std::size_t body_limit) {
    pattern_for(pattern).entries.push_back({std::move(method), std::move(handler), body_limit, std::nullopt});
    return *this;
}

Router& Router::route(std::string method, std::string_view pattern, Handler handler, std::size_t body_limit,
                      Response too_large) {
    pattern_for(pattern).entries.push_back({std::move(method), std::move(handler), body_limit, std::move(too_large)});
    return *this;
}

Router& Router::layer(std::string_view pattern, Middleware middleware) {
    pattern_for(pattern).layer = std::move(middleware);
    return *this;
}

// Walks path and segments in step, adding one rank per segment: 2 for a literal, 1 for a
// parameter, 0 for the catch-all. On failure both output vectors may be partly filled, so the
// caller passes fresh ones for each pattern.
bool Router::try_match(const Pattern& p, std::string_view path,
                       std::vector<std::pair<std::string, std::string>>& params, std::vector<int>& rank) {
    if (path.empty() || path.front() != '/') return false;
    std::size_t pos = 1;
    for (std::size_t i = 0; i < p.segments.size(); ++i) {
        const Segment& s = p.segments[i];
        if (s.kind == Segment::Kind::CatchAll) {
            // For "/a" against "/a/{*r}", pos is 3 and the size 2; substr would throw there. "/a/"
            // gets past this check but leaves an empty rest, which is refused too.
            if (pos > path.size()) return false;
            std::string_view rest = path.substr(pos);
            if (rest.empty()) return false;
            params.emplace_back(s.text, std::string(rest));
            rank.push_back(0);
            return true;
        }
        if (pos > path.size()) return false;
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(pos, end - pos);
        if (s.kind == Segment::Kind::Literal) {
            if (seg != s.text) return false;
            rank.push_back(2);
        } else {
            if (seg.empty()) return false;
            params.emplace_back(s.text, std::string(seg));
            rank.push_back(1);
        }
        pos = end + 1;
    }
    // Every segment consumed and nothing left of the path.
    return pos == path.size() + 1;
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
    const Pattern* best = nullptr;
    std::vector<int> best_rank;
    std::vector<std::pair<std::string, std::string>> best_params;
    for (const auto& p : patterns_) {
        std::vector<std::pair<std::string, std::string>> params;
        std::vector<int> rank;
        if (!try_match(p, path, params, rank)) continue;
        // Ranks compare from the left, so for "/a/b" the pattern "/a/{x}" with {2, 1} beats
        // "/{y}/b" with {1, 2}. On equal ranks the pattern registered first stays.
        if (best == nullptr || rank > best_rank) {
            best = &p;
            best_rank = std::move(rank);
            best_params = std::move(params);
        }
    }
    if (best == nullptr) return std::nullopt;
    Match m;
    m.params = std::move(best_params);
    if (best->layer) m.layer = &best->layer;
    for (const auto& e : best->entries) {
        if (e.method == method || e.method == "*") {
            m.handler = &e.handler;
            m.body_limit = e.body_limit;
            m.too_large = e.too_large ? &*e.too_large : nullptr;
        }
        if (e.method != "*") {
            if (!m.allow.empty()) m.allow += ",";
            m.allow += e.method;
        }
    }
    return m;
}

namespace {

Handler method_not_allowed(std::string allow) {
    // The coroutine reads `allow` from the closure, so the handler object has to stay alive until
    // the answer is complete.
    return [allow = std::move(allow)](Request&) -> boost::asio::awaitable<Response> {
        Response r = Response::empty(405);
        r.headers.emplace_back("Allow", allow);
        co_return r;
    };
}

}  // namespace

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
    auto m = match(request.method, request.path);
    co_return co_await dispatch(request, std::move(m));
}

boost::asio::awaitable<Response> Router::dispatch(Request& request, std::optional<Match> m) const {
    if (!m) co_return Response::empty(405);
    request.params = std::move(m->params);
    // Kept in this coroutine's frame because `next` may point to it while the middleware or the
    // handler is awaited.
    Handler refusal;
    const Handler* next = m->handler;
    if (next == nullptr) {
        refusal = method_not_allowed(m->allow);
        next = &refusal;
    }
    // The layer also receives the 405 handler as its next step, so it runs for methods the pattern
    // does not serve.
    if (m->layer != nullptr) co_return co_await (*m->layer)(request, *next);
    co_return co_await (*next)(request);
}

}  // namespace orvanta::server::http
