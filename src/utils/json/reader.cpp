/*
 * Decodes JSON through two readers with matching calls: TextReader scans text by a byte index, and
 * DomReader walks a Json value already in memory. A caller reads a scalar directly, or opens a
 * container, loops on next_key or next_element, reads or skips the value found, and closes the
 * container. TextReader keeps a depth budget and a first-item flag per level, while DomReader
 * keeps a stack of open containers. Failures leave as DecodeError; syntax errors carry their
 * position from the start, and path segments are added by the containers they pass through.
 */
#include "utils/json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "utils/json/writer.hpp"
#include "utils/text.hpp"

namespace orvanta::utils::json {
namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";

// Bytes that stand for themselves inside a string: neither quote, backslash nor a
// control character.
constexpr auto kInString = [] {
    std::array<bool, 256> plain{};
    // Starting at 0x20 leaves the control characters false. Bytes from 0x80 up count as plain
    // here, and parse_string checks them as UTF-8 afterwards.
    for (int c = 0x20; c < 0x100; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Whether one of eight bytes read as a word ends a run of a string's own bytes: a
// quote, a backslash or a control character (word-at-a-time; a false alarm only
// sends the bytes to the byte-wise loop).
bool ends_string_run(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    // Subtracting 1 from a zero byte borrows and sets its high bit, and masking with ~v drops
    // bytes whose high bit was set before. A quote XORed with the quote pattern is 0, then 0xFF
    // after the subtraction, and so is flagged.
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
    // A byte below 0x20 goes negative: 0x0A - 0x20 leaves 0xEA, with the high bit set. The ~w mask
    // keeps UTF-8 bytes such as 0xC3 from counting as control characters.
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighBits;
    return (control | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether a number that did not fit a double was too large (rather than too small):
// the decimal magnitude of its first significant digit plus its exponent.
bool overflows(std::string_view text) {
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    std::size_t e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view rest = text.substr(e + 1);
        bool negative = !rest.empty() && rest[0] == '-';
        if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
        for (char c : rest) {
            exponent = exponent * 10 + (c - '0');
            // Stopping here keeps the exponent far from the limit of long long, however many
            // digits the text has.
            if (exponent > 1'000'000'000) break;
        }
        if (negative) exponent = -exponent;
    }
    std::size_t dot = mantissa.find('.');
    long long int_len = static_cast<long long>(dot == std::string_view::npos ? mantissa.size() : dot);
    long long index = 0;
    for (char c : mantissa) {
        if (c == '.') continue;
        // The sum is the decimal magnitude of the first non-zero digit. "1e400" gives 1 - 1 - 0 +
        // 400 = 400, too large; "0.001e-400" has three zeros before the 1 and gives 1 - 1 - 3 -
        // 400 = -403, too small.
        if (c != '0') return int_len - 1 - index + exponent > 0;
        ++index;
    }
    return false;
}

}  // namespace

std::string describe_number(const Number& n) {
    switch (n.type) {
    case Number::U64: return std::to_string(n.u);
    case Number::I64: return std::to_string(n.i);
    case Number::F64: break;
    }
    return format_double(n.f);
}


void TextReader::position_of(std::size_t index, std::size_t& line, std::size_t& column) const {
    // Clamping lets a caller pass an index beyond the end, which then names the end of the text.
    index = std::min(index, s_.size());
    std::size_t start = 0;
    line = 1;
    // The scan restarts at the first byte, so the cost is linear in the text; it is paid when an
    // error is located, not while reading.
    for (std::size_t k = 0; k < index; ++k)
        if (s_[k] == '\n') {
            ++line;
            start = k + 1;
        }
    column = index - start;
}

void TextReader::syntax_at(std::size_t index, const char* message) const {
    DecodeError e(ErrorKind::Syntax, message);
    std::size_t line, column;
    position_of(index, line, column);
    e.set_position(line, column);
    throw e;
}

// Errors found while looking at a character count that character as read.
void TextReader::peek_syntax(const char* message) const {
    syntax_at(std::min(s_.size(), i_ + 1), message);
}

bool TextReader::skip_ws() {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
        ++i_;
    }
    return false;
}

// Skips whitespace and judges by the first byte without consuming it, so repeated calls give the
// same answer. A misspelled word such as "nul" still counts as Null here and fails later in
// parse_ident.
ValueKind TextReader::kind() {
    if (!skip_ws()) peek_syntax(kEofValue);
    switch (s_[i_]) {
    case 'n': return ValueKind::Null;
    case 't':
    case 'f': return ValueKind::Bool;
    case '"': return ValueKind::String;
    case '[': return ValueKind::Array;
    case '{': return ValueKind::Object;
    default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return ValueKind::Number;
        peek_syntax("expected value");
    }
}

// The caller has already consumed the first letter. What follows the word is not examined: in
// "nullx" the x is left for the next structural call or finish() to reject.
void TextReader::parse_ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
        if (i_ >= s_.size()) syntax(kEofValue);
        if (s_[i_++] != *p) syntax("expected ident");
    }
}

void TextReader::read_null() {
    if (kind() != ValueKind::Null) invalid_type("unit");
    ++i_;
    parse_ident("ull");
}

bool TextReader::read_bool() {
    if (kind() != ValueKind::Bool) invalid_type("a boolean");
    if (s_[i_++] == 't') {
        parse_ident("rue");
        return true;
    }
    parse_ident("alse");
    return false;
}

std::string TextReader::read_string(std::string_view expected) {
    return std::string(read_string_view(expected));
}

// The view points into the input when the string has no escapes, otherwise into str_, where the
// next escaped string value overwrites it. Copy the text if it must outlive further reads.
std::string_view TextReader::read_string_view(std::string_view expected) {
    if (kind() != ValueKind::String) invalid_type(expected);
    ++i_;
    return parse_string(str_);
}

Number TextReader::read_number(std::string_view expected) {
    if (kind() != ValueKind::Number) invalid_type(expected);
    return parse_number();
}

// Integer literals are accepted as well; beyond 2^53 the conversion may round them.
double TextReader::read_double() {
    Number n = read_number("f64");
    switch (n.type) {
    case Number::U64: return static_cast<double>(n.u);
    case Number::I64: return static_cast<double>(n.i);
    case Number::F64: break;
    }
    return n.f;
}

// Checks the grammar and accumulates the integer part in one pass. Integers that fit come straight
// from the significand; the rest is converted again from the original text. Expects i_ on a minus
// sign or a digit, as kind() leaves it.
Number TextReader::parse_number() {
    const std::size_t start = i_;
    const std::size_t n = s_.size();
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ == n) syntax(kEofValue);
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
        // A leading zero must stand alone, so "01" is rejected while "0", "0.5" and "0e1" pass.
        if (i_ < n && is_digit(s_[i_])) peek_syntax(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (i_ < n && is_digit(s_[i_])) {
            auto d = static_cast<std::uint64_t>(s_[i_] - '0');
            // The test comes before the multiplication, which could wrap. With significand
            // 1844674407370955161, the digit 5 still fits (it makes UINT64_MAX), but for 6 the
            // limit drops to 1844674407370955160 and the number becomes a double. From then on the
            // significand is stale and is not used.
            if (significand > (UINT64_MAX - d) / 10) is_float = true;  // beyond 64 bits: read as a double
            else if (!is_float) significand = significand * 10 + d;
            ++i_;
        }
    } else {
        syntax(kInvalidNumber);
    }
    if (i_ < n && s_[i_] == '.') {
        ++i_;
        const std::size_t digits = i_;
        while (i_ < n && is_digit(s_[i_])) ++i_;
        // At least one digit must follow the point: "1.x" is an invalid number, and "1." at the
        // end of the text is an early end.
        if (i_ == digits) peek_syntax(i_ < n ? kInvalidNumber : kEofValue);
        is_float = true;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ == n) syntax(kEofValue);
        if (!is_digit(s_[i_++])) syntax(kInvalidNumber);
        while (i_ < n && is_digit(s_[i_])) ++i_;
        is_float = true;
    }
    Number out;
    if (!is_float) {
        if (!negative) {
            out.type = Number::U64;
            out.u = significand;
            return out;
        }
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            out.type = Number::I64;
            // 2^63 has no positive int64_t counterpart, so casting and negating it would not work;
            // -9223372036854775808 is therefore given as INT64_MIN directly.
            out.i = significand == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(significand);
            return out;
        }
        // "-0" and integers below the signed range are read as doubles.
    }
    const std::string_view text = s_.substr(start, i_ - start);
    out.type = Number::F64;
    // The scan above has fixed where the number ends and that it is well formed, so the range is
    // the one result that needs a test.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out.f);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports the same code for both directions: "1e400" is an error, while
        // "1e-400" becomes zero with the sign of the text kept.
        if (overflows(text)) syntax("number out of range");
        out.f = negative ? -0.0 : 0.0;
    }
    (void)ptr;
    return out;
}

std::uint16_t TextReader::hex_escape() {
    // i_ does not exceed the size, so the unsigned subtraction cannot wrap. Moving to the end
    // first puts the error position there.
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        syntax(kEofString);
    }
    int value = 0;
    bool ok = true;
    // All four characters are consumed before a bad digit is reported, so the error lies after the
    // escape. For "00e9" the value grows 0, 0, 14, 14 * 16 + 9 = 233.
    for (int k = 0; k < 4; ++k) {
        int d = text::hex_digit_value(s_[i_ + static_cast<std::size_t>(k)]);
        if (d < 0) ok = false;
        value = value * 16 + (d < 0 ? 0 : d);
    }
    i_ += 4;
    if (!ok) syntax(kInvalidEscape);
    return static_cast<std::uint16_t>(value);
}

void TextReader::parse_escape(std::string& out) {
    if (i_ >= s_.size()) syntax(kEofString);
    const char c = s_[i_++];
    switch (c) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: syntax(kInvalidEscape);
    }
    const std::uint16_t n1 = hex_escape();
    // A low surrogate has no meaning without a high one before it, so it is refused as the first
    // half.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) syntax(kLoneSurrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        text::append_utf8(out, static_cast<char32_t>(n1));
        return;
    }
    // A high surrogate must be followed by an escaped low surrogate.
    for (char expected : {'\\', 'u'}) {
        if (i_ >= s_.size()) syntax(kEofString);
        if (s_[i_++] != expected) syntax(kEndOfHexEscape);
    }
    const std::uint16_t n2 = hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) syntax(kLoneSurrogate);
    // The halves carry ten bits apiece, offset by 0x10000. For D83D and DE00 that is (0x3D << 10 |
    // 0x200) + 0x10000 = 0x1F600.
    const std::uint32_t cp = ((static_cast<std::uint32_t>(n1) - 0xD800) << 10 | (n2 - 0xDC00u)) + 0x10000;
    text::append_utf8(out, static_cast<char32_t>(cp));
}

// Starts just after the opening quote and consumes the closing one. Without escapes the result is
// a view of the input and nothing is copied; the first escape switches to collecting the text in
// scratch, and the view then refers to scratch.
std::string_view TextReader::parse_string(std::string& scratch) {
    const std::size_t n = s_.size();
    bool copied = false;
    // Escapes only ever add well-formed UTF-8: the text needs checking only when it
    // holds bytes beyond ASCII itself.
    std::uint64_t high = 0;
    for (;;) {
        const std::size_t run = i_;
        while (i_ < n) {
            // The word is loaded only while eight bytes remain, so memcpy stays inside the input;
            // the tail goes through the byte loop.
            if (n - i_ >= 8) {
                std::uint64_t w;
                std::memcpy(&w, s_.data() + i_, sizeof w);
                if (!ends_string_run(w)) {
                    high |= w;
                    i_ += 8;
                    continue;
                }
            }
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (!kInString[c]) break;
            // A single byte lands in the lowest eight bits, which kHighBits covers too, so one
            // mask serves both loops.
            high |= c;
            ++i_;
        }
        if (i_ == n) syntax(kEofString);
        const char c = s_[i_++];
        if (c == '"' && !copied) {
            // No escapes: the text itself is the value.
            const std::string_view view = s_.substr(run, i_ - 1 - run);
            if ((high & kHighBits) && !is_valid_utf8(view)) syntax("invalid unicode code point");
            return view;
        }
        if (!copied) {
            // Cleared at the first interruption and not again, since later runs append: for ab\ncd
            // the pieces are "ab", a newline and "cd".
            scratch.clear();
            copied = true;
        }
        // c has been consumed already, hence the - 1, which keeps the quote or backslash out of
        // the run.
        scratch.append(s_.data() + run, i_ - 1 - run);
        if (c == '"') {
            if ((high & kHighBits) && !is_valid_utf8(scratch)) syntax("invalid unicode code point");
            return scratch;
        }
        if (c == '\\') {
            parse_escape(scratch);
            continue;
        }
        // kInString stops at quotes, backslashes and control characters, and the first two have
        // been dealt with above.
        syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

// Skipped text is checked for its syntax only: escapes are not decoded further and
// bytes are not checked as UTF-8, since nothing reads them.
void TextReader::skip_string() {
    const std::size_t n = s_.size();
    for (;;) {
        while (i_ < n && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
        if (i_ == n) syntax(kEofString);
        const char c = s_[i_++];
        if (c == '"') return;
        if (c != '\\') syntax("control character (\\u0000-\\u001F) found while parsing a string");
        if (i_ >= n) syntax(kEofString);
        switch (s_[i_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': hex_escape(); break;
        default: syntax(kInvalidEscape);
        }
    }
}

// Shared entry to both container kinds. The budget is tested before level_ grows and first_ is
// written, and end_object and end_array give the unit back. A budget of n permits n - 1 open
// levels, because reaching 0 is already the error.
void TextReader::descend() {
    if (--depth_budget_ == 0) peek_syntax("recursion limit exceeded");
    ++i_;
    ++level_;
    first_[static_cast<std::size_t>(level_)] = true;
}

void TextReader::begin_object() {
    if (kind() != ValueKind::Object) invalid_type("a map");
    descend();
}

bool TextReader::next_key(std::string_view& key) {
    if (!skip_ws()) peek_syntax(kEofObject);
    char c = s_[i_];
    // The brace is left unread for end_object, which consumes it and restores the depth.
    if (c == '}') return false;
    // The binding reaches the stored flag whether indexing yields a reference or a proxy, so the
    // assignment below persists.
    auto&& first = first_[static_cast<std::size_t>(level_)];
    if (c == ',' && !first) {
        ++i_;
        if (!skip_ws()) peek_syntax(kEofValue);
        c = s_[i_];
    } else if (first) {
        first = false;
    } else {
        peek_syntax("expected `,` or `}`");
    }
    if (c == '"') {
        ++i_;
        key = parse_string(key_);
        return true;
    }
    // After a comma, "}" is reported as a trailing comma. In "{," the comma is met while first is
    // still set, so it falls through to the complaint about the key.
    peek_syntax(c == '}' ? kTrailingComma : "key must be a string");
}

// Must run between next_key and reading the value, since next_key stops right behind the key's
// closing quote.
void TextReader::enter_value() {
    if (!skip_ws()) peek_syntax(kEofObject);
    if (s_[i_] != ':') peek_syntax("expected `:`");
    ++i_;
}

void TextReader::end_object() {
    if (!skip_ws()) peek_syntax(kEofObject);
    if (s_[i_] == '}') {
        ++i_;
        --level_;
        ++depth_budget_;
        return;
    }
    peek_syntax(s_[i_] == ',' ? kTrailingComma : kTrailingCharacters);
}

void TextReader::begin_array() {
    if (kind() != ValueKind::Array) invalid_type("a sequence");
    descend();
}

// Consumes the comma but not the element, which the caller must read or skip before asking again.
// In "[," the comma is taken for the first element and fails once its kind is examined.
bool TextReader::next_element() {
    if (!skip_ws()) peek_syntax(kEofList);
    char c = s_[i_];
    if (c == ']') return false;
    auto&& first = first_[static_cast<std::size_t>(level_)];
    if (c == ',' && !first) {
        ++i_;
        if (!skip_ws()) peek_syntax(kEofValue);
        c = s_[i_];
    } else if (first) {
        first = false;
    } else {
        peek_syntax("expected `,` or `]`");
    }
    if (c == ']') peek_syntax(kTrailingComma);
    return true;
}

void TextReader::end_array() {
    if (!skip_ws()) peek_syntax(kEofList);
    if (s_[i_] == ']') {
        ++i_;
        --level_;
        ++depth_budget_;
        return;
    }
    // Reached when a caller closes the array before its end, for instance after a fixed number of
    // elements: "[1,]" is called a trailing comma, "[1,2]" closed after one element trailing
    // characters.
    if (s_[i_] == ',') {
        ++i_;
        if (skip_ws() && s_[i_] == ']') peek_syntax(kTrailingComma);
    }
    peek_syntax(kTrailingCharacters);
}

// Consumes one value of whatever kind while still checking its syntax, including the number range.
// Nested containers go through begin_array and begin_object, so the depth budget bounds the
// recursion. Repeated keys inside skipped objects go unnoticed.
void TextReader::skip() {
    switch (kind()) {
    case ValueKind::Null:
        ++i_;
        parse_ident("ull");
        return;
    case ValueKind::Bool:
        read_bool();
        return;
    case ValueKind::Number:
        parse_number();
        return;
    case ValueKind::String:
        ++i_;
        skip_string();
        return;
    case ValueKind::Array:
        begin_array();
        while (next_element()) skip();
        end_array();
        return;
    case ValueKind::Object: {
        begin_object();
        std::string_view key;
        while (next_key(key)) {
            enter_value();
            skip();
        }
        end_object();
        return;
    }
    }
}

Json TextReader::read_json() {
    switch (kind()) {
    case ValueKind::Null:
        read_null();
        return Json(nullptr);
    case ValueKind::Bool:
        return Json(read_bool());
    case ValueKind::Number: {
        Number n = parse_number();
        if (n.type == Number::U64) return Json(n.u);
        if (n.type == Number::I64) return Json(n.i);
        return Json(n.f);
    }
    case ValueKind::String:
        return Json(read_string());
    case ValueKind::Array: {
        Json out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        begin_array();
        std::size_t index = 0;
        while (next_element()) {
            try {
                items.push_back(read_json());
            } catch (DecodeError& e) {
                // The error is caught by reference and rethrown with a bare throw, so the added
                // segment stays on the same object. Failures of next_element itself are outside
                // the try and get no index.
                e.prepend_index(index);
                throw;
            }
            ++index;
        }
        end_array();
        return out;
    }
    case ValueKind::Object:
        break;
    }
    Json out = Json::object();
    // The ordered map searches linearly; append directly and keep a set once the
    // object is large enough for the search to matter.
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
    std::unordered_set<std::string> big;
    constexpr std::size_t kLinear = 16;
    begin_object();
    std::string_view view;
    while (next_key(view)) {
        // The copy is needed because the view may refer to key_, which an escaped key in a nested
        // object would overwrite.
        std::string key(view);
        bool duplicate = false;
        if (members.size() < kLinear) {
            for (const auto& m : members)
                if (m.first == key) duplicate = true;
        } else {
            // The set is filled once, when the seventeenth key arrives, with the sixteen members
            // stored so far; after that it is no longer empty and grows by one key at a time.
            if (big.empty())
                for (const auto& m : members) big.insert(m.first);
            // insert looks up and records in one step; its second result is false when the key was
            // there already.
            duplicate = !big.insert(key).second;
        }
        if (duplicate) record_error(ValueKind::Object, "duplicate field `" + key + "`");
        enter_value();
        try {
            Json value = read_json();
            members.emplace_back(std::move(key), std::move(value));
        } catch (DecodeError& e) {
            // key is still intact here: it is moved from after read_json has returned, and a
            // DecodeError comes out of read_json.
            e.prepend_key(key);
            throw;
        }
    }
    end_object();
    return out;
}

// Call after the outermost value: whitespace may follow it, but "1 2" fails at the 2.
void TextReader::finish() {
    if (skip_ws()) peek_syntax(kTrailingCharacters);
}

// Scalars are consumed so that the message can show them, which puts the position behind the
// value. A malformed scalar therefore ends in a syntax error instead. Arrays and objects are named
// without being read, and the position stays at the opening bracket.
void TextReader::invalid_type(std::string_view expected) {
    std::string met;
    switch (kind()) {
    case ValueKind::Null:
        ++i_;
        parse_ident("ull");
        met = "null";
        break;
    case ValueKind::Bool:
        met = read_bool() ? "boolean `true`" : "boolean `false`";
        break;
    case ValueKind::Number: {
        Number n = parse_number();
        met = (n.type == Number::F64 ? "floating point `" : "integer `") + describe_number(n) + "`";
        break;
    }
    case ValueKind::String: {
        ++i_;
        met = describe_string(parse_string(str_));
        break;
    }
    case ValueKind::Array: met = "sequence"; break;
    case ValueKind::Object: met = "map"; break;
    }
    data_error("invalid type: " + met + ", expected " + std::string(expected));
}

void TextReader::data_error(std::string message) {
    DecodeError e(ErrorKind::Data, std::move(message));
    locate(e);
    throw e;
}

void TextReader::record_error(ValueKind container, std::string message) {
    // When the container's closing bracket comes next it counts as read, so the error points just
    // behind the record.
    if (skip_ws() && s_[i_] == (container == ValueKind::Array ? ']' : '}')) ++i_;
    data_error(std::move(message));
}

void TextReader::locate(DecodeError& e) const {
    // The first position set is the most exact one, so outer callers cannot replace it.
    if (e.has_position()) return;
    std::size_t line, column;
    position_of(i_, line, column);
    e.set_position(line, column);
}


ValueKind DomReader::kind() const {
    switch (cur_->type()) {
    case Json::value_t::boolean: return ValueKind::Bool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return ValueKind::Number;
    case Json::value_t::string: return ValueKind::String;
    case Json::value_t::array: return ValueKind::Array;
    case Json::value_t::object: return ValueKind::Object;
    // Null lands here along with binary and discarded values, which have no ValueKind of their own
    // in this switch.
    default: return ValueKind::Null;
    }
}

bool DomReader::read_bool() {
    if (!cur_->is_boolean()) invalid_type("a boolean");
    return cur_->get<bool>();
}

std::string DomReader::read_string(std::string_view expected) {
    return std::string(read_string_view(expected));
}

// The view refers to the string inside the Json tree and holds as long as that tree is neither
// changed nor destroyed.
std::string_view DomReader::read_string_view(std::string_view expected) {
    if (!cur_->is_string()) invalid_type(expected);
    return cur_->get_ref<const std::string&>();
}

Number DomReader::read_number(std::string_view expected) {
    Number n;
    switch (cur_->type()) {
    case Json::value_t::number_unsigned:
        n.type = Number::U64;
        n.u = cur_->get<std::uint64_t>();
        return n;
    case Json::value_t::number_integer: {
        const auto v = cur_->get<std::int64_t>();
        // A Json integer can be signed and still hold 5. Mapping it to U64 matches parse_number,
        // which yields I64 just for negative values, so both readers hand over the same form.
        if (v >= 0) {
            n.type = Number::U64;
            n.u = static_cast<std::uint64_t>(v);
        } else {
            n.type = Number::I64;
            n.i = v;
        }
        return n;
    }
    case Json::value_t::number_float:
        n.type = Number::F64;
        n.f = cur_->get<double>();
        return n;
    default:
        invalid_type(expected);
    }
}

double DomReader::read_double() {
    if (!cur_->is_number()) invalid_type("f64");
    return cur_->get<double>();
}

void DomReader::begin_object() {
    if (!cur_->is_object()) invalid_type("a map");
    // The frame remembers the container because cur_ will move on to its members; end_object needs
    // it to find the way back.
    stack_.push_back({cur_, 0});
}

bool DomReader::next_key(std::string_view& key) {
    Frame& f = stack_.back();
    const auto& members = f.container->get_ref<const Json::object_t&>();
    if (f.index >= members.size()) return false;
    // The index advances before the member is read by the caller, so a value left unread is simply
    // passed over on the next call.
    const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(f.index++));
    key = member.first;
    cur_ = &member.second;
    return true;
}

void DomReader::end_object() {
    // Puts cur_ back on the container, so that errors raised after closing describe it and not its
    // last member. Needs a matching begin call, since back() on an empty stack is undefined.
    cur_ = stack_.back().container;
    stack_.pop_back();
}

void DomReader::begin_array() {
    if (!cur_->is_array()) invalid_type("a sequence");
    stack_.push_back({cur_, 0});
}

bool DomReader::next_element() {
    Frame& f = stack_.back();
    const auto& items = f.container->get_ref<const Json::array_t&>();
    if (f.index >= items.size()) return false;
    cur_ = &items[f.index++];
    return true;
}

void DomReader::end_array() {
    // Frames have the same form for arrays and objects, so closing is identical.
    end_object();
}

void DomReader::invalid_type(std::string_view expected) const {
    // There is no text behind the value, so the error leaves without a position; the path is what
    // locates it.
    throw_invalid_type(*cur_, expected);
}

void DomReader::data_error(std::string message) const {
    throw_data_error(std::move(message));
}

void DomReader::record_error(ValueKind, std::string message) const {
    throw_data_error(std::move(message));
}

// Accepts exactly one value with optional whitespace around it. An empty text fails in kind() as
// an early end.
Json parse_strict(std::string_view text) {
    TextReader r(text);
    try {
        Json value = r.read_json();
        r.finish();
        return value;
    } catch (DecodeError& e) {
        // Fills in a position where the error has none and leaves an existing one alone.
        r.locate(e);
        throw;
    }
}

}  // namespace orvanta::utils::json
