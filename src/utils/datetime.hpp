#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvanta::utils {

/// A UTC instant with nanosecond precision.
class DateTime {
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

    /// The Unix epoch.
    constexpr DateTime() = default;
    constexpr explicit DateTime(TimePoint tp) : tp_(tp) {}

    static DateTime now();
    static DateTime from_unix_millis(std::int64_t ms);
    static DateTime from_unix_seconds(std::int64_t s);

    /// RFC 3339 text with any offset ("Z" or ±HH:MM), converted to UTC; the date and
    /// time may be separated by "T", "t" or a space; any number of fraction digits.
    static std::optional<DateTime> parse_rfc3339(std::string_view text);
    /// As parse_rfc3339(), and on failure puts the reason into `reason`.
    static std::optional<DateTime> parse_rfc3339(std::string_view text, std::string& reason);

    /// The text forms of time columns: "YYYY-MM-DD HH:MM:SS" with an optional fraction
    /// (seconds optional too, and "T" accepted in place of the space), a bare date,
    /// and RFC 3339 text with an offset. Text without an offset is UTC.
    static std::optional<DateTime> parse_sqlite(std::string_view text);

    /// "YYYY-MM-DDTHH:MM:SS", then "." and 3, 6 or 9 digits (the fewest that hold the
    /// sub-second part exactly; nothing when it is zero), then "Z".
    std::string to_rfc3339() const;
    /// Appends the same text to `out`.
    void append_rfc3339(std::string& out) const;

    /// "YYYY-MM-DD HH:MM:SS.SSS" in UTC, as SQLite's datetime('now', 'subsec') writes.
    std::string to_sqlite() const;

    TimePoint time_point() const { return tp_; }
    std::int64_t unix_millis() const;
    std::int64_t unix_seconds() const;

    friend auto operator<=>(const DateTime&, const DateTime&) = default;
    friend bool operator==(const DateTime&, const DateTime&) = default;

    template <class Rep, class Period>
    friend DateTime operator+(DateTime t, std::chrono::duration<Rep, Period> d) {
        return DateTime(t.tp_ + std::chrono::duration_cast<std::chrono::nanoseconds>(d));
    }
    template <class Rep, class Period>
    friend DateTime operator-(DateTime t, std::chrono::duration<Rep, Period> d) {
        return DateTime(t.tp_ - std::chrono::duration_cast<std::chrono::nanoseconds>(d));
    }
    friend std::chrono::nanoseconds operator-(DateTime a, DateTime b) { return a.tp_ - b.tp_; }

private:
    TimePoint tp_{};
};

}  // namespace orvanta::utils

template <>
struct fmt::formatter<orvanta::utils::DateTime> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const orvanta::utils::DateTime& t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(t.to_rfc3339(), ctx);
    }
};
