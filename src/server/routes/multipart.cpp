/*
 * Splits a multipart/form-data request body into its parts. The content type goes through
 * multipart_boundary first, and the boundary it gives is what parse_multipart needs to cut the
 * body. An unfit content type gives nullopt, while a malformed body throws. Names and file names
 * are copied, but each part's data is a view, so the body must outlive the parts.
 */
#include <stdexcept>

#include "server/routes/multipart.hpp"

#include "utils/text.hpp"

namespace orvanta::server::routes {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of `key` among "; "-separated parameters, unquoted.
std::optional<std::string> parameter(std::string_view header, std::string_view key) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        auto semi = header.find(';', pos);
        if (semi == std::string_view::npos) semi = header.size();
        std::string_view item = trim(header.substr(pos, semi - pos));
        // After the last item this lands one past the end, which stops the loop.
        pos = semi + 1;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        // Only the header's side is lowercased, so callers must pass the key in lower case.
        if (utils::text::ascii_lower(trim(item.substr(0, eq))) != key) continue;
        std::string_view value = trim(item.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"') {
            std::string out;
            for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
                // A backslash is dropped and the character after it taken as it stands, even a
                // quote: "a\"b" gives a"b.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                out.push_back(value[i]);
            }
            return out;
        }
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const auto semi = content_type.find(';');
    if (utils::text::ascii_lower(trim(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
    if (semi == std::string_view::npos) return std::nullopt;
    auto boundary = parameter(content_type.substr(semi + 1), "boundary");
    // RFC 2046 allows a boundary of at most 70 characters.
    if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
    return boundary;
}

std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    std::vector<MultipartPart> parts;
    // Searching rather than matching at 0 skips any preamble before the first delimiter.
    auto pos = body.find(delimiter);
    if (pos == std::string_view::npos) throw std::runtime_error("no boundary in the body");
    pos += delimiter.size();
    for (;;) {
        if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
        if (body.substr(pos, 2) != "\r\n") throw std::runtime_error("malformed boundary line");
        pos += 2;
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) throw std::runtime_error("unterminated part headers");
        MultipartPart part;
        bool named = false;
        std::string_view headers = body.substr(pos, head_end - pos);
        while (!headers.empty()) {
            auto eol = headers.find("\r\n");
            std::string_view line = headers.substr(0, eol);
            // The last line has no line break of its own, because head_end stops before it; npos
            // there ends the loop.
            headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) throw std::runtime_error("malformed part header");
            if (utils::text::ascii_lower(trim(line.substr(0, colon))) != "content-disposition") continue;
            const std::string_view value = line.substr(colon + 1);
            if (auto name = parameter(value, "name")) {
                part.name = *name;
                named = true;
            }
            part.file_name = parameter(value, "filename");
        }
        if (!named) throw std::runtime_error("part without a name");
        const auto data_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter, so it is left out of the
        // data.
        const auto next = body.find("\r\n" + delimiter, data_start);
        if (next == std::string_view::npos) throw std::runtime_error("unterminated part");
        part.data = body.substr(data_start, next - data_start);
        parts.push_back(std::move(part));
        // Skips that line break and the delimiter: with boundary "b" that is 2 + 3 = 5 bytes,
        // leaving pos on the "--" or line break that the loop tests first.
        pos = next + 2 + delimiter.size();
    }
}

}  // namespace orvanta::server::routes
