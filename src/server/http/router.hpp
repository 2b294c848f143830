#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.hpp"

namespace orvanta::server::http {

/// JSON and text bodies are read up to this many bytes unless a route says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

/// Runs in front of the handlers of one pattern: it answers itself or calls `next`
/// (the method's handler, or the 405 answer when the pattern does not serve it).
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

/// Maps method and path to a handler. Patterns are made of literal segments,
/// "{name}" (one segment) and a final "{*name}" (the rest of the path, at least
/// one character). Where several patterns match, literal segments win over
/// parameters and parameters over the catch-all. A path whose best pattern has
/// no handler for the method answers 405.
class Router {
public:
    /// Registers `handler` for `method` ("GET", ..., or "*" for every method).
    Router& route(std::string method, std::string_view pattern, Handler handler,
                  std::size_t body_limit = kDefaultBodyLimit);
    /// The same with the route's own answer to a body over `body_limit`, in place of
    /// the plain-text 413.
    Router& route(std::string method, std::string_view pattern, Handler handler, std::size_t body_limit,
                  Response too_large);

    /// Puts `middleware` in front of every method of `pattern`, the 405 answer
    /// included. A pattern has at most one; a later call replaces it.
    Router& layer(std::string_view pattern, Middleware middleware);

    struct Match {
        const Handler* handler = nullptr;  ///< null when the method is not served
        std::vector<std::pair<std::string, std::string>> params;
        std::string allow;  ///< the methods served, for a 405's Allow header
        std::size_t body_limit = kDefaultBodyLimit;
        /// The route's answer to a longer body, when it has one of its own.
        const Response* too_large = nullptr;
        const Middleware* layer = nullptr;
    };

    /// The best route for the path, or nothing when no pattern matches.
    std::optional<Match> match(std::string_view method, std::string_view path) const;

    /// Runs the request through the table, answering 405 where the table says so.
    boost::asio::awaitable<Response> dispatch(Request& request) const;
    /// The same with the match already made for this request (the listener makes it
    /// first for the body limit).
    boost::asio::awaitable<Response> dispatch(Request& request, std::optional<Match> m) const;

private:
    struct Segment {
        enum class Kind { Literal, Param, CatchAll } kind;
        std::string text;
    };
    struct Entry {
        std::string method;
        Handler handler;
        std::size_t body_limit;
        std::optional<Response> too_large;
    };
    struct Pattern {
        std::string source;
        std::vector<Segment> segments;
        std::vector<Entry> entries;
        Middleware layer;
    };

    Pattern& pattern_for(std::string_view pattern);

    static std::vector<Segment> parse(std::string_view pattern);
    static bool try_match(const Pattern& p, std::string_view path,
                          std::vector<std::pair<std::string, std::string>>& params, std::vector<int>& rank);

    std::vector<Pattern> patterns_;
};

}  // namespace orvanta::server::http
