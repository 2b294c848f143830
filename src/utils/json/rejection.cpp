/*
 * Judges whether a Content-Type value names JSON, and turns decode and path errors into answer
 * text and a status. The header check first refuses control and non-ASCII bytes, then moves a
 * Scanner's single index through the text; each step consumes what it matches, so the calls must
 * follow the order of the header's grammar. Type and subtype are compared only once the whole
 * value has proved well formed.
 */
#include "utils/json/rejection.hpp"

#include <cctype>

#include "utils/text.hpp"

namespace orvanta::utils::json {
namespace {

// Slash, semicolon, equals sign, double quote and blanks are not in the set, which is what makes
// token() stop at each separator.
bool is_tchar(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    void skip_ows() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    std::string_view token() {
        const std::size_t start = i;
        while (i < s.size() && is_tchar(s[i])) ++i;
        return s.substr(start, i - start);
    }
    // On an unterminated quote this returns false with `i` already at the end; without an opening
    // quote `i` stays put.
    bool quoted() {
        if (i >= s.size() || s[i] != '"') return false;
        for (++i; i < s.size(); ++i) {
            if (s[i] == '\\') {
                if (++i >= s.size()) return false;
            } else if (s[i] == '"') {
                ++i;
                return true;
            }
        }
        return false;
    }
    bool eat(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
};

}  // namespace

bool is_json_content_type(std::optional<std::string_view> header_value) {
    if (!header_value) return false;
    for (char c : *header_value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u >= 0x7F)) return false;
    }
    Scanner sc{*header_value};
    sc.skip_ows();
    const std::string_view type = sc.token();
    if (type.empty() || !sc.eat('/')) return false;
    const std::string_view subtype = sc.token();
    if (subtype.empty()) return false;
    // Parameters must be well formed even though their values are ignored.
    for (;;) {
        sc.skip_ows();
        if (sc.i == sc.s.size()) break;
        if (!sc.eat(';')) return false;
        sc.skip_ows();
        // A trailing semicolon is accepted, so "application/json;" passes.
        if (sc.i == sc.s.size()) break;
        if (sc.token().empty() || !sc.eat('=')) return false;
        // The fallback to token() cannot rescue an unterminated quote: nothing is left to read, so
        // the token is empty and the value is refused.
        if (!sc.quoted() && sc.token().empty()) return false;
    }
    if (!utils::text::ascii_iequals(type, "application")) return false;
    // The length test keeps substr() in range and refuses a bare "+json" with nothing before the
    // suffix.
    return utils::text::ascii_iequals(subtype, "json") ||
           (subtype.size() > 5 && utils::text::ascii_iequals(subtype.substr(subtype.size() - 5), "+json"));
}

std::string body_buffer_error_text(std::string_view reason) {
    return "Failed to buffer the request body: " + std::string(reason);
}

int json_rejection_status(const DecodeError& e) {
    return e.is_syntax() ? 400 : 422;
}

std::string json_rejection_text(const DecodeError& e) {
    if (e.is_syntax()) return "Failed to parse the request body as JSON: " + e.message_with_position();
    return "Failed to deserialize the JSON body into the target type: " + std::string(e.what());
}

std::string query_rejection_text(const DecodeError& e) {
    return "Failed to deserialize query string: " + std::string(e.what());
}

std::string path_rejection_text(const PathError& e) {
    if (e.status() == 400) return "Invalid URL: " + std::string(e.what());
    return e.what();
}

}  // namespace orvanta::utils::json
