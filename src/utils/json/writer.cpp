#include "utils/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utils/text.hpp"

namespace orvanta::utils::json {
namespace {

// Bytes written as they are: printable ASCII other than the quote and the backslash.
constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// Whether none of the eight bytes at `p` needs more than copying (word-at-a-time
// tests for a high bit, a control character, a quote and a backslash).
bool plain_word(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    return ((w & kHigh) | control | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0;
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the bytes not yet copied
    auto flush = [&](std::size_t to) { out.append(s.data() + run, to - run); };
    while (i < n) {
        if (n - i >= 8 && plain_word(s.data() + i)) {
            i += 8;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (kPlain[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // A broken sequence is written as U+FFFD, whose bytes a genuine one has too.
            const std::size_t start = i;
            if (text::next_code_point(s, i) == text::kReplacement) {
                flush(start);
                out += "\xEF\xBF\xBD";
                run = i;
            }
            continue;
        }
        flush(i);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        run = ++i;
    }
    flush(n);
    out.push_back('"');
}

void newline(std::string& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void write(std::string& out, const Json& v, bool pretty, int level) {
    switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
    case Json::value_t::number_float: {
        const double d = v.get<double>();
        out += std::isfinite(d) ? format_double(d) : "null";
        return;
    }
    case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>());
        return;
    case Json::value_t::binary: {
        // Byte arrays are not produced by this system's records; written as numbers.
        out.push_back('[');
        bool first = true;
        for (auto b : v.get_binary()) {
            if (!first) out.push_back(',');
            first = false;
            out += std::to_string(b);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::array: {
        const auto& items = v.get_ref<const Json::array_t&>();
        out.push_back('[');
        bool first = true;
        for (const auto& item : items) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) newline(out, level + 1);
            write(out, item, pretty, level + 1);
        }
        if (pretty && !items.empty()) newline(out, level);
        out.push_back(']');
        return;
    }
    case Json::value_t::object: {
        const auto& members = v.get_ref<const Json::object_t&>();
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : members) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) newline(out, level + 1);
            write_string(out, key);
            out += pretty ? ": " : ":";
            write(out, value, pretty, level + 1);
        }
        if (pretty && !members.empty()) newline(out, level);
        out.push_back('}');
        return;
    }
    }
}

}  // namespace

void append_compact(std::string& out, const Json& value) { write(out, value, false, 0); }

void append_string(std::string& out, std::string_view text) { write_string(out, text); }

std::string to_compact(const Json& value) {
    std::string out;
    write(out, value, false, 0);
    return out;
}

std::string to_pretty(const Json& value) {
    std::string out;
    write(out, value, true, 0);
    return out;
}

std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0) return out + "0.0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    // Shortest digits d1.d2d3...e±X: value = digits * 10^k.
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int k = exponent - (length - 1);
    const int kk = length + k;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += "e" + std::to_string(kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out += "e" + std::to_string(kk - 1);
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) { return text::is_valid_utf8(bytes); }

std::string to_valid_utf8(std::string_view bytes) { return text::from_utf8_lossy(bytes); }

}  // namespace orvanta::utils::json
