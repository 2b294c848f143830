/*
 * Converts 16-byte identifiers to and from text, creates random ones and hashes them. Parsing
 * picks the text form by its total length and reduces it to 32 hex digits, which are decoded in
 * pairs. The reason for a refusal is worked out afterwards, in a second walk over the same text,
 * so a successful parse pays nothing for it.
 */
#include "utils/uuid.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <sys/random.h>

#include "utils/text.hpp"

namespace orvanta::utils {
namespace {

// Needs at least 32 characters, as the indexes are not checked here. A failure may leave `out`
// partly written. Two digits make a byte: "4f" gives 4 << 4 | 15 = 0x4f.
bool parse_simple(std::string_view s, std::array<std::uint8_t, 16>& out) {
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = text::hex_digit_value(s[2 * i]), lo = text::hex_digit_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Needs 36 characters. Taking out the four fixed hyphens leaves exactly 32, and a hyphen anywhere
// else is then refused by parse_simple as a non-digit.
bool parse_hyphenated(std::string_view s, std::array<std::uint8_t, 16>& out) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    char simple[32];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        simple[n++] = s[i];
    }
    return parse_simple(std::string_view(simple, 32), out);
}

// Decodes one UTF-8 sequence for the message; malformed input was refused earlier.
std::string char_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xC3 starts a sequence of 2 bytes, 0xE2 one of 3.
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return std::string(s.substr(i, len));
}

// Explains why `text` is not a UUID, checking the same things in the same order as
// the parser would have needed them.
std::string failure_reason(std::string_view text) {
    if (!text::is_valid_utf8(text)) return "non-UTF8 input";
    std::string_view body = text;
    std::size_t offset = 0;
    bool simple = true;
    if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, body.size() - 2);
        // Positions are reported from 1 in the whole text, so what is cut off here is added back:
        // in "{g", index 0 of the body is reported as 2.
        offset = 1;
        simple = false;
    } else if (body.starts_with("urn:uuid:")) {
        body.remove_prefix(9);
        offset = 9;
        simple = false;
    }
    std::size_t hyphens = 0;
    std::size_t bounds[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < body.size();) {
        auto b = static_cast<unsigned char>(body[i]);
        if (b >= 0x80 || (b != '-' && text::hex_digit_value(body[i]) < 0)) {
            return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
                   char_at(body, i) + "` at " + std::to_string(i + offset + 1);
        }
        if (b == '-') {
            // The count goes on past four, for the message, but there is room for four positions.
            if (hyphens < 4) bounds[hyphens] = i;
            ++hyphens;
        }
        ++i;
    }
    if (hyphens == 0 && simple)
        return "invalid length: expected length 32 for simple format, found " + std::to_string(text.size());
    if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
    static constexpr std::size_t kStarts[5] = {0, 9, 14, 19, 24};
    static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
    for (std::size_t g = 0; g < 4; ++g) {
        // A group's hyphen stands just before the next group's start, so the first belongs at 9 -
        // 1 = 8. If it stands at 7, group 0 is reported with 7 digits found.
        if (bounds[g] != kStarts[g + 1] - 1) {
            std::size_t start = g == 0 ? 0 : bounds[g - 1] + 1;
            return "invalid group length in group " + std::to_string(g) + ": expected " +
                   std::to_string(kLengths[g]) + ", found " + std::to_string(bounds[g] - start);
        }
    }
    // All four hyphens are in place here, so the body has at least 24 characters and the
    // subtraction cannot wrap.
    return "invalid group length in group 4: expected 12, found " + std::to_string(body.size() - kStarts[4]);
}

}  // namespace

Uuid Uuid::new_v4() {
    Uuid id;
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the rest until all 16 are there.
    while (filled < id.bytes_.size()) {
        ssize_t got = ::getrandom(id.bytes_.data() + filled, id.bytes_.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    // The high half of byte 6 is the version and the top two bits of byte 8 are the variant: 0xAB
    // becomes 0x4B, and 0xFF becomes 0xBF.
    id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0F) | 0x40);
    id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3F) | 0x80);
    return id;
}

// The accepted lengths all differ, 38 being 36 plus two braces and 45 being 36 plus the
// nine-character prefix, so at most one form is tried.
std::optional<Uuid> Uuid::parse(std::string_view text) {
    Uuid id;
    bool ok = false;
    if (text.size() == 32) ok = parse_simple(text, id.bytes_);
    else if (text.size() == 36) ok = parse_hyphenated(text, id.bytes_);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}') ok = parse_hyphenated(text.substr(1, 36), id.bytes_);
    else if (text.size() == 45 && text.starts_with("urn:uuid:")) ok = parse_hyphenated(text.substr(9), id.bytes_);
    if (!ok) return std::nullopt;
    return id;
}

// `reason` is left as it was when the parse succeeds.
std::optional<Uuid> Uuid::parse(std::string_view text, std::string& reason) {
    auto id = parse(text);
    if (!id) reason = failure_reason(text);
    return id;
}

Uuid Uuid::from_bytes(std::span<const std::uint8_t, 16> bytes) {
    Uuid id;
    std::memcpy(id.bytes_.data(), bytes.data(), 16);
    return id;
}

std::optional<Uuid> Uuid::from_blob(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 16) return std::nullopt;
    return from_bytes(bytes.first<16>());
}

std::string Uuid::to_string() const {
    std::string out;
    out.reserve(36);
    append_to(out);
    return out;
}

void Uuid::append_to(std::string& out) const {
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[36];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which is text positions 8, 13, 18 and 23; 32
        // digits and 4 hyphens fill the buffer exactly.
        if (i == 4 || i == 6 || i == 8 || i == 10) buf[n++] = '-';
        buf[n++] = kHex[bytes_[i] >> 4];
        buf[n++] = kHex[bytes_[i] & 0x0F];
    }
    out.append(buf, sizeof buf);
}

bool Uuid::is_nil() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

}  // namespace orvanta::utils

std::size_t std::hash<orvanta::utils::Uuid>::operator()(const orvanta::utils::Uuid& id) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, id.bytes().data(), 8);
    std::memcpy(&b, id.bytes().data() + 8, 8);
    // Without the multiplication, an id with two equal halves would hash to 0. The halves are read
    // in the machine's byte order, so the hash may differ between platforms.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
