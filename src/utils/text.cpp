#include "utils/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <locale.h>
#include <wctype.h>

namespace orvanta::utils::text {
namespace {


struct TranslitEntry {
    std::uint32_t cp;
    const char* ascii;
};

constexpr TranslitEntry kTranslit[] = {
#include "utils/translit_table.inc"
};

static_assert(std::is_sorted(std::begin(kTranslit), std::end(kTranslit),
                             [](const TranslitEntry& a, const TranslitEntry& b) { return a.cp < b.cp; }));

const char* translit(char32_t cp) {
    auto it = std::lower_bound(std::begin(kTranslit), std::end(kTranslit), cp,
                               [](const TranslitEntry& e, char32_t v) { return e.cp < v; });
    if (it == std::end(kTranslit) || it->cp != cp) return nullptr;
    return it->ascii;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return kReplacement;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        if (i >= s.size()) {
            pos = i;
            return kReplacement;
        }
        const auto b = static_cast<unsigned char>(s[i]);
        const bool ok = k == 0 ? (b >= lo && b <= hi) : is_cont(b);
        if (!ok) {
            pos = i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Fast path over ASCII runs, a word at a time: a process's output is mostly ASCII.
        std::uint64_t word = 0;
        if (pos + sizeof word <= bytes.size()) {
            std::memcpy(&word, bytes.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        if (next_code_point(bytes, pos) == kReplacement) {
            // A genuine U+FFFD is three bytes EF BF BD; anything else was invalid.
            if (pos - start != 3 || bytes.substr(start, 3) != "\xEF\xBF\xBD") return false;
        }
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string from_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(bytes, pos);
        if (cp == kReplacement) {
            append_utf8(out, kReplacement);
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

namespace {

// Characters shown escaped: controls, and the invisible format and separator marks.
bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0xAD || c == 0x061C || c == 0x180E) return false;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
    if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;  // private use
    if ((c & 0xFFFE) == 0xFFFE) return false;                         // noncharacters
    return true;
}

void append_hex_escape(std::string& out, char32_t c) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kHex[c & 0xF]);
        c >>= 4;
    } while (c != 0);
    out += "\\u{" + digits + "}";
}

// Decodes one UTF-8 sequence at s[i]; none for a malformed one (i then moves by one).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    char32_t c;
    char32_t min;
    if (b < 0x80) {
        ++i;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        extra = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3, c = b & 0x07, min = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    if (i + extra >= s.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += extra + 1;
    return c;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const auto c = decode_utf8(text, i);
        if (!c) {
            append_hex_escape(out, 0xFFFD);
            continue;
        }
        switch (*c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
            if (is_printable(*c)) out.append(text.substr(start, i - start));
            else append_hex_escape(out, *c);
        }
    }
    out += "\"";
    return out;
}

namespace {

bool is_final_escape_byte(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// Skips an escape sequence starting at `i` (the ESC or the C1 introducer, already
// consumed into `kind`); returns the index after it.
std::size_t skip_escape_sequence(std::string_view s, std::size_t i, char kind) {
    const std::size_t n = s.size();
    switch (kind) {
    case '[':  // CSI: parameters and intermediates, then one final byte
        while (i < n && !is_final_escape_byte(static_cast<unsigned char>(s[i]))) ++i;
        return i < n ? i + 1 : n;
    case ']':  // OSC, and the string controls: end at BEL or ST (ESC \)
    case 'P':
    case 'X':
    case '^':
    case '_':
        while (i < n) {
            if (s[i] == '\a') return i + 1;
            if (s[i] == '\x1b' && i + 1 < n && s[i + 1] == '\\') return i + 2;
            ++i;
        }
        return n;
    default:
        return i;
    }
}

}  // namespace

std::string strip_terminal_escapes(std::string_view s, Controls controls) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\x1b') {
            if (i + 1 >= n) break;
            const char kind = s[i + 1];
            if (kind == '[' || kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
                i = skip_escape_sequence(s, i + 2, kind);
            } else {
                // Two-byte escapes, and character-set selections such as ESC ( B.
                i += 2;
                while (i < n && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x2F)
                    ++i;
                if (i < n && (kind == '(' || kind == ')' || kind == '*' || kind == '+' || kind == '#' || kind == '%'))
                    ++i;
            }
            continue;
        }
        // C1 controls arrive as U+0080..U+009F, two bytes in UTF-8; 0x9B is CSI.
        if (c == 0xC2 && i + 1 < n) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            if (c1 >= 0x80 && c1 <= 0x9F) {
                i += 2;
                if (c1 == 0x9B) i = skip_escape_sequence(s, i, '[');
                else if (c1 == 0x9D) i = skip_escape_sequence(s, i, ']');
                continue;
            }
        }
        if (controls == Controls::Drop && ((c < 0x20 && c != '\n') || c == 0x7F)) {
            ++i;
            continue;
        }
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
    if (what.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
    return text;
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_unicode_space(next_code_point(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(text[start]))) --start;
        std::size_t p = start;
        const char32_t cp = next_code_point(text, p);
        if (p != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (const char* a = translit(cp)) {
            out.append(a);
        } else {
            out.append("[?]");
        }
    }
    return out;
}

std::string git_branch_id(std::string_view title) {
    const std::string ascii = to_ascii(title);
    std::string slug;
    slug.reserve(ascii.size());
    bool in_run = false;
    for (char c : ascii) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug.push_back(c);
            in_run = false;
        } else if (!in_run) {
            slug.push_back('-');
            in_run = true;
        }
    }
    std::string_view v = slug;
    while (!v.empty() && v.front() == '-') v.remove_prefix(1);
    while (!v.empty() && v.back() == '-') v.remove_suffix(1);
    if (v.size() > 32) v = v.substr(0, 32);
    while (!v.empty() && v.back() == '-') v.remove_suffix(1);
    if (v.empty()) return "task";
    return std::string(v);
}

std::string short_uuid(const Uuid& id) {
    std::string hex;
    for (char c : id.to_string()) {
        if (c != '-') hex.push_back(c);
        if (hex.size() == 4) break;
    }
    return hex;
}

std::string_view branch_to_folder_name(std::string_view branch) {
    constexpr std::string_view kPrefix = "kiv/";
    if (branch.starts_with(kPrefix)) return branch.substr(kPrefix.size());
    return branch;
}

// Unicode case

namespace {

/// The C.UTF-8 character classes, from the C library's tables; none when missing.
locale_t utf8_ctype() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

char32_t lower_code_point(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    if (const locale_t loc = utf8_ctype()) return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
    return cp;
}

char32_t upper_code_point(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    if (const locale_t loc = utf8_ctype()) return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), loc));
    return cp;
}

bool is_alnum_code_point(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (const locale_t loc = utf8_ctype()) return ::iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
    return false;
}

std::string fold_case(std::string_view text) {
    const bool ascii = std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (ascii) return ascii_lower(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) append_utf8(out, lower_code_point(next_code_point(text, pos)));
    return out;
}

}  // namespace orvanta::utils::text
