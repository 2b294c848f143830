/*
 * Converts between text and a UTC time point counted in nanoseconds. One parser, steered by three
 * option flags, serves both the strict RFC 3339 reader and the lenient SQLite one: it walks a
 * cursor over the text, stops at the first failure and applies any offset, so no zone survives in
 * the result. The writers go the other way through a shared split into calendar parts and always
 * print UTC.
 */
#include "utils/datetime.hpp"

#include <cstdio>
#include <limits>

namespace orvanta::utils {
namespace {

using namespace std::chrono;

struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool at_end() const { return i >= s.size(); }
    // The end reads as a NUL character, so optional parts can be tested for without a bounds check
    // first; a NUL inside the text looks the same, hence the separate at_end.
    char peek() const { return at_end() ? '\0' : s[i]; }
};

enum class Fail { None, Premature, Invalid, OutOfRange, Trailing };

const char* reason_text(Fail f) {
    switch (f) {
    case Fail::Premature: return "premature end of input";
    case Fail::Invalid: return "input contains invalid characters";
    case Fail::OutOfRange: return "input is out of range";
    case Fail::Trailing: return "trailing input";
    case Fail::None: break;
    }
    return "";
}

// Reads exactly `n` digits.
Fail digits(Cursor& c, int n, int& out) {
    // Signs and spaces are refused like any other non-digit. On failure the cursor stays at the
    // offending character and out holds only the digits before it.
    out = 0;
    for (int k = 0; k < n; ++k) {
        if (c.at_end()) return Fail::Premature;
        char ch = c.s[c.i];
        if (ch < '0' || ch > '9') return Fail::Invalid;
        out = out * 10 + (ch - '0');
        ++c.i;
    }
    return Fail::None;
}

Fail expect(Cursor& c, char ch) {
    if (c.at_end()) return Fail::Premature;
    if (c.s[c.i] != ch) return Fail::Invalid;
    ++c.i;
    return Fail::None;
}

struct Options {
    bool require_time;
    bool require_seconds;
    bool require_offset;
};

// Leaves the enclosing function with the first failure. The do/while makes it a single statement,
// so it needs its semicolon and works under an if.
#define TRY(expr)                            \
    do {                                     \
        if (Fail f_ = (expr); f_ != Fail::None) \
            return f_;                       \
    } while (0)

// Writes out only on success. Parts that the options leave optional default to zero, so a bare
// "2024-05-01" means midnight UTC.
Fail parse(std::string_view text, const Options& opt, DateTime& out) {
    Cursor c{text};
    int year, month, day;
    TRY(digits(c, 4, year));
    TRY(expect(c, '-'));
    TRY(digits(c, 2, month));
    TRY(expect(c, '-'));
    TRY(digits(c, 2, day));
    int hour = 0, minute = 0, second = 0;
    std::int64_t nanos = 0;
    int offset_minutes = 0;
    if (!c.at_end() || opt.require_time) {
        if (c.at_end()) return Fail::Premature;
        char sep = c.peek();
        if (sep != 'T' && sep != 't' && sep != ' ') return Fail::Invalid;
        ++c.i;
        TRY(digits(c, 2, hour));
        TRY(expect(c, ':'));
        TRY(digits(c, 2, minute));
        // Without require_seconds "10:30" is complete, but a colon after the minutes commits to
        // two digits of seconds. A fraction is looked for only after seconds.
        if (opt.require_seconds || c.peek() == ':') {
            TRY(expect(c, ':'));
            TRY(digits(c, 2, second));
            if (c.peek() == '.') {
                ++c.i;
                int count = 0;
                while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
                    // Digits beyond nanoseconds are read and dropped.
                    if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
                    ++count;
                    ++c.i;
                }
                // A point needs at least one digit: "05." ends too early, while "05.Z" has an
                // invalid character.
                if (count == 0) return c.at_end() ? Fail::Premature : Fail::Invalid;
                // Scales a short fraction up to nanoseconds: ".5" is read as 5 and takes eight
                // more zeros to become 500000000.
                for (int k = count; k < 9; ++k) nanos *= 10;
            }
        }
        if (!c.at_end() || opt.require_offset) {
            if (c.at_end()) return Fail::Premature;
            char z = c.peek();
            if (z == 'Z' || z == 'z') {
                ++c.i;
            } else if (z == '+' || z == '-') {
                ++c.i;
                int oh, om;
                TRY(digits(c, 2, oh));
                TRY(expect(c, ':'));
                TRY(digits(c, 2, om));
                if (oh > 23 || om > 59) return Fail::OutOfRange;
                // Minutes east of UTC, later subtracted: "12:00:00+02:00" gives 120 and is stored
                // as 10:00 UTC.
                offset_minutes = (oh * 60 + om) * (z == '-' ? -1 : 1);
            } else {
                return Fail::Invalid;
            }
        }
    }
    // Shape is settled before the date and time ranges: month 13 followed by a stray character at
    // the end reports trailing input, not a range error.
    if (!c.at_end()) return Fail::Trailing;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    // ok() knows month lengths and leap years, so 2023-02-29 is refused. A leap second written as
    // 60 is refused too.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return Fail::OutOfRange;
    const std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL +
                              second - offset_minutes * 60LL;
    // Nanoseconds since the epoch must fit in 64 bits (about the years 1678 to 2262).
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // The one second taken off the limit leaves room for the nanos added below, which can reach
    // 999999999.
    if (secs > kLimit || secs < -kLimit) return Fail::OutOfRange;
    out = DateTime(DateTime::TimePoint(nanoseconds(secs * 1'000'000'000LL + nanos)));
    return Fail::None;
}

#undef TRY

struct Parts {
    int year;
    unsigned month, day;
    long hour, minute, second;
    std::int64_t nanos;
};

// Rounding down to the day keeps the remainder non-negative before 1970 as well: one nanosecond
// before the epoch becomes 1969-12-31 23:59:59 with 999999999 nanos, not a negative time of day.
Parts split(DateTime::TimePoint tp) {
    const auto dp = floor<days>(tp);
    const year_month_day ymd{dp};
    const auto rest = tp - dp;
    const auto secs = duration_cast<seconds>(rest);
    return Parts{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 static_cast<long>(secs.count() / 3600), static_cast<long>(secs.count() / 60 % 60),
                 static_cast<long>(secs.count() % 60), (rest - secs).count()};
}

}  // namespace

DateTime DateTime::now() {
    return DateTime(time_point_cast<nanoseconds>(Clock::now()));
}

DateTime DateTime::from_unix_millis(std::int64_t ms) {
    return DateTime(TimePoint(milliseconds(ms)));
}

DateTime DateTime::from_unix_seconds(std::int64_t s) {
    return DateTime(TimePoint(seconds(s)));
}

std::optional<DateTime> DateTime::parse_rfc3339(std::string_view text) {
    std::string reason;
    return parse_rfc3339(text, reason);
}

// reason is set only on failure and otherwise keeps what the caller had in it.
std::optional<DateTime> DateTime::parse_rfc3339(std::string_view text, std::string& reason) {
    DateTime out;
    if (Fail f = parse(text, Options{true, true, true}, out); f != Fail::None) {
        reason = reason_text(f);
        return std::nullopt;
    }
    return out;
}

std::optional<DateTime> DateTime::parse_sqlite(std::string_view text) {
    DateTime out;
    if (parse(text, Options{false, false, false}, out) != Fail::None) return std::nullopt;
    return out;
}

std::string DateTime::to_rfc3339() const {
    std::string out;
    append_rfc3339(out);
    return out;
}

void DateTime::append_rfc3339(std::string& out) const {
    const Parts p = split(tp_);
    // Written digit by digit: lists of thousands of records spend most of their
    // writing time here otherwise.
    char buf[48];
    std::size_t n = 0;
    // Fills the field from its right end, padding with zeros. The value must be non-negative and
    // fit the width, since higher digits would be lost.
    auto digits = [&](long long value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            buf[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        n += static_cast<std::size_t>(width);
    };
    // Years outside four digits cannot go through the fixed-width writer, so snprintf handles
    // their sign and extra digits.
    if (p.year < 0 || p.year > 9999) {
        const int len = std::snprintf(buf, sizeof buf, "%04d", p.year);
        n = static_cast<std::size_t>(len);
    } else {
        digits(p.year, 4);
    }
    buf[n++] = '-';
    digits(p.month, 2);
    buf[n++] = '-';
    digits(p.day, 2);
    buf[n++] = 'T';
    digits(p.hour, 2);
    buf[n++] = ':';
    digits(p.minute, 2);
    buf[n++] = ':';
    digits(p.second, 2);
    if (p.nanos != 0) {
        buf[n++] = '.';
        // Takes the shortest of three widths that loses nothing: 500000000 is written ".500",
        // 120000 as ".000120" and 1500 as ".000001500". A whole second gets no fraction.
        if (p.nanos % 1'000'000 == 0) digits(p.nanos / 1'000'000, 3);
        else if (p.nanos % 1'000 == 0) digits(p.nanos / 1'000, 6);
        else digits(p.nanos, 9);
    }
    buf[n++] = 'Z';
    out.append(buf, n);
}

std::string DateTime::to_sqlite() const {
    const Parts p = split(tp_);
    char buf[48];
    // The fraction always has three digits, cut rather than rounded: 1999999 nanoseconds give
    // ".001". No zone is written, and parse_sqlite reads such text back as UTC.
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02ld:%02ld:%02ld.%03lld", p.year, p.month, p.day, p.hour,
                          p.minute, p.second, static_cast<long long>(p.nanos / 1'000'000));
    return std::string(buf, static_cast<std::size_t>(n));
}

std::int64_t DateTime::unix_millis() const {
    // Rounds down, not towards zero: one nanosecond before the epoch is -1, so equal-length
    // intervals map to each value on both sides of 1970.
    return floor<milliseconds>(tp_).time_since_epoch().count();
}

std::int64_t DateTime::unix_seconds() const {
    return floor<seconds>(tp_).time_since_epoch().count();
}

}  // namespace orvanta::utils
