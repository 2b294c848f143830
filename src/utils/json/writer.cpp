/*
 * Turns a Json value into text by walking it recursively and appending to one output string.
 * Writer::top chooses whether patch ordering applies, write() dispatches on the value's type, and
 * object() and array() call back into write() with a deeper level, which matters only for pretty
 * output. Strings and keys go through write_string, which copies runs of plain bytes and breaks
 * them only for escapes and broken UTF-8. Floating-point numbers go through format_double unless
 * the style asks for the library's forms.
 */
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
    // 0x7F counts as plain here and in plain_word, so it is copied unescaped. Control characters
    // and bytes from 0x80 up stay false.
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
    // Copying into a word avoids an unaligned read through a cast pointer. The byte order does not
    // matter, as only "any bit set" is asked.
    std::memcpy(&w, p, sizeof w);
    // XOR with a repeated character turns a matching byte into zero, and subtracting one then sets
    // that byte's high bit. A borrow can falsely flag a neighbour, but only when a real match
    // exists, so the zero test stays right.
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    // For example, 0x1F - 0x20 wraps to 0xFF, whose high bit is set, while 0x20 - 0x20 gives 0 and
    // passes.
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    return ((w & kHigh) | control | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0;
}

// `i` scans ahead while the bytes from `run` up to `i` wait to be copied. Whatever writes
// something other than the source bytes must first flush up to them and then move `run` past them.
void write_string(std::string& out, std::string_view s, bool strict_utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the bytes not yet copied
    // Whether the text from the first byte above 0x7F on is valid UTF-8, once known:
    // then those bytes are copied like plain ones.
    int valid_from_high = -1;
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
            if (valid_from_high < 0) {
                // Everything before `i` was ASCII, so the tail starts on a character boundary and
                // its check speaks for the whole text. It runs at most once per string. When the
                // strict dump throws, `out` keeps what was already appended.
                valid_from_high = text::is_valid_utf8(s.substr(i)) ? 1 : 0;
                // Raises the library's own type_error for text that is not UTF-8.
                if (!valid_from_high && strict_utf8) (void)Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::strict);
            }
            if (valid_from_high) {
                ++i;
                continue;
            }
            // A broken sequence is written as U+FFFD, whose bytes a genuine one has too.
            const std::size_t start = i;
            // The call moves `i` past the sequence. A valid character leaves `run` alone and so
            // stays in the pending copy.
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

template <class Int>
void write_integer(std::string& out, Int v) {
    // The longest 64-bit values take 20 characters, sign included, so the conversion always fits.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void newline(std::string& out, int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

struct Writer {
    std::string& out;
    CompactStyle style;
    bool pretty;

    void object(const Json& v, int level, bool op_first) {
        const auto& members = v.get_ref<const Json::object_t&>();
        out.push_back('{');
        bool first = true;
        const auto member = [&](const std::string& key, const Json& value) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) newline(out, level + 1);
            write_string(out, key, style.strict_utf8);
            out += pretty ? ": " : ":";
            write(value, level + 1);
        };
        // With no "op" key, or when not asked for, `op` is the end iterator and the loop below
        // skips nothing. Otherwise "op" goes first and the other members keep their order.
        auto op = op_first ? v.find("op") : v.end();
        if (op != v.end()) member(op.key(), op.value());
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it != op) member(it.key(), it.value());
        }
        // An empty object gets no line break and stays "{}".
        if (pretty && !members.empty()) newline(out, level);
        out.push_back('}');
    }

    void array(const Json& v, int level, bool ops_first) {
        const auto& items = v.get_ref<const Json::array_t&>();
        out.push_back('[');
        bool first = true;
        for (const auto& item : items) {
            if (!first) out.push_back(',');
            first = false;
            if (pretty) newline(out, level + 1);
            // Only the operations themselves are reordered; their member values go through
            // write(), which leaves nested objects in their own order.
            if (ops_first && item.is_object()) {
                object(item, level + 1, true);
            } else {
                write(item, level + 1);
            }
        }
        if (pretty && !items.empty()) newline(out, level);
        out.push_back(']');
    }

    void write(const Json& v, int level) {
        // This must precede the switch, which has its own forms for the same types.
        if (style.library_forms && (v.is_number_float() || v.is_binary() || v.is_discarded())) {
            out += v.dump(-1, ' ', false, Json::error_handler_t::strict);
            return;
        }
        switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            write_integer(out, v.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            write_integer(out, v.get<std::uint64_t>());
            return;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // format_double returns "NaN" or "inf" for such values, which JSON does not allow.
            out += std::isfinite(d) ? format_double(d) : "null";
            return;
        }
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>(), style.strict_utf8);
            return;
        case Json::value_t::binary: {
            // Byte arrays are not produced by this system's records; written as numbers.
            out.push_back('[');
            bool first = true;
            for (auto b : v.get_binary()) {
                if (!first) out.push_back(',');
                first = false;
                write_integer(out, b);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::array:
            array(v, level, false);
            return;
        case Json::value_t::object:
            object(v, level, false);
            return;
        }
    }

    void top(const Json& v) {
        if (style.patch_ops_first && v.is_array()) {
            array(v, 0, true);
        } else {
            write(v, 0);
        }
    }
};

}  // namespace

void append_compact(std::string& out, const Json& value) { Writer{out, {}, false}.top(value); }

void append_compact(std::string& out, const Json& value, const CompactStyle& style) {
    Writer{out, style, false}.top(value);
}

void append_string(std::string& out, std::string_view text) { write_string(out, text, false); }

void append_string(std::string& out, std::string_view text, bool strict_utf8) { write_string(out, text, strict_utf8); }

std::string to_compact(const Json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

std::string to_pretty(const Json& value) {
    std::string out;
    Writer{out, {}, true}.top(value);
    return out;
}

std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string out;
    // signbit also catches negative zero, which `value < 0` would miss; it comes out as "-0.0".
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
    // The exponent text has a sign and padding, such as "+03", which atoi accepts; the copy
    // supplies the terminator it needs.
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    const int k = exponent - (length - 1);
    // `kk` is where the decimal point falls, counted from the first digit. 1234.5 gives digits
    // "12345", exponent 3, k = -1 and kk = 4.
    const int kk = length + k;
    // Whole numbers: 100 has digits "1", k = 2 and kk = 3, giving "100.0". 1e16 has kk = 17 and
    // takes the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // Here `k` is negative, so at least one digit remains after the point.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small fractions: 0.00012 has digits "12" and kk = -3, so three zeros go before the
        // digits. At kk = -5, as in 1.2e-6, the exponent form takes over.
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
        // kk - 1 is the scientific exponent again, now without plus sign or padding: 1.5e-7 has kk
        // = -6.
        out += "e" + std::to_string(kk - 1);
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) { return text::is_valid_utf8(bytes); }

std::string to_valid_utf8(std::string_view bytes) { return text::from_utf8_lossy(bytes); }

}  // namespace orvanta::utils::json
