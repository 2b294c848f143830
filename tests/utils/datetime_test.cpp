/*
 * Checks a UTC time value with nanosecond precision as it passes to and from text. The RFC 3339
 * tests write values, read them back and match the reason for each refusal, while the SQLite tests
 * cover a looser reader and a writer fixed at milliseconds. The last test covers comparison,
 * arithmetic and conversion to and from Unix time.
 */
#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "utils/datetime.hpp"

namespace {

using orvanta::utils::DateTime;
using namespace std::chrono;

// Each test gets a fresh environment object, applied before its body runs.
class DateTimeTest : public ::testing::Test {
protected:
    void SetUp() override { env_.apply(); }
    orvanta::testing::TestEnv env_;
};

// The nanoseconds are added to the seconds, also before 1970: at(-1, 500'000'000) is half a second
// before the epoch, 23:59:59.500.
DateTime at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
    return DateTime::from_unix_seconds(unix_seconds) + nanoseconds(nanos);
}

TEST_F(DateTimeTest, FormatsWithTheShortestExactFraction) {
    const std::int64_t t = 1714566600;  // 2024-05-01T12:30:00Z
    // The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing. Half a
    // second gives .500, while a single microsecond needs six digits, .000001.
    const std::pair<DateTime, const char*> cases[] = {
        {at(t), "2024-05-01T12:30:00Z"},
        {at(t, 500'000'000), "2024-05-01T12:30:00.500Z"},
        {at(t, 123'000'000), "2024-05-01T12:30:00.123Z"},
        {at(t, 123'456'000), "2024-05-01T12:30:00.123456Z"},
        {at(t, 1'000), "2024-05-01T12:30:00.000001Z"},
        {at(t, 123'456'789), "2024-05-01T12:30:00.123456789Z"},
        {at(t, 1), "2024-05-01T12:30:00.000000001Z"},
        {at(0), "1970-01-01T00:00:00Z"},
        {at(-1, 500'000'000), "1969-12-31T23:59:59.500Z"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(value.to_rfc3339(), text);
        EXPECT_EQ(DateTime::parse_rfc3339(text), value) << text;
    }
    EXPECT_EQ(fmt::format("{}", at(t)), "2024-05-01T12:30:00Z");
}

TEST_F(DateTimeTest, ReadsAnyOffsetAndConvertsToUtc) {
    // The offset is subtracted to reach UTC: 07:00 at -05:30 becomes 12:30. Digits past the ninth
    // are cut and not rounded, so the last case keeps .999999999 while its -01:00 offset carries
    // it into the next year.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T14:30:00+02:00", "2024-05-01T12:30:00Z"},
        {"2024-05-01T07:00:00.25-05:30", "2024-05-01T12:30:00.250Z"},
        {"2024-05-01t12:30:00z", "2024-05-01T12:30:00Z"},
        {"2024-05-01 12:30:00Z", "2024-05-01T12:30:00Z"},
        {"2024-05-02T00:30:00+12:00", "2024-05-01T12:30:00Z"},
        {"2024-12-31T23:59:59.9999999999-01:00", "2025-01-01T00:59:59.999999999Z"},
    };
    for (const auto& [text, utc] : cases) {
        auto v = DateTime::parse_rfc3339(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(v->to_rfc3339(), utc) << text;
    }
}

TEST_F(DateTimeTest, RefusesMalformedOrImpossibleText) {
    // Text that stops early, holds a wrong character, or is well formed but out of range gets its
    // own reason. 2023 has no 29 February, and the year 9999 is refused although its form is
    // valid.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T12:30:00", "premature end of input"},
        {"2024-05-01", "premature end of input"},
        {"2024-05-01T12:30", "premature end of input"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"2024-05-01T24:00:00Z", "input is out of range"},
        {"2024-05-01T12:30:00+24:00", "input is out of range"},
        {"2024-05-01T12:30:00Zjunk", "trailing input"},
        {"2024/05/01T12:30:00Z", "input contains invalid characters"},
        {"2024-05-01T12:30:00.Z", "input contains invalid characters"},
        {"9999-01-01T00:00:00Z", "input is out of range"},
    };
    for (const auto& [text, reason] : cases) {
        std::string why;
        EXPECT_FALSE(DateTime::parse_rfc3339(text, why).has_value()) << text;
        EXPECT_EQ(why, reason) << text;
    }
    // The same day in a leap year must pass, which shows that the refusal above depends on the
    // year.
    EXPECT_TRUE(DateTime::parse_rfc3339("2024-02-29T00:00:00Z").has_value());
}

TEST_F(DateTimeTest, SqliteTextFormsReadAndWrite) {
    const DateTime t = at(1714566600, 123'456'789);
    // Three fraction digits are written even when they are zero, so anything finer than a
    // millisecond is lost in this form.
    EXPECT_EQ(t.to_sqlite(), "2024-05-01 12:30:00.123");
    EXPECT_EQ(at(1714566600).to_sqlite(), "2024-05-01 12:30:00.000");
    // Seconds, the time of day and the offset may be missing here. Missing time parts count as
    // zero and a missing offset as UTC, but an hour without minutes is refused below.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01 12:30:00.123", "2024-05-01T12:30:00.123Z"},
        {"2024-05-01 12:30:00", "2024-05-01T12:30:00Z"},
        {"2024-05-01 12:30", "2024-05-01T12:30:00Z"},
        {"2024-05-01T12:30:00.5", "2024-05-01T12:30:00.500Z"},
        {"2024-05-01", "2024-05-01T00:00:00Z"},
        {"2024-05-01T14:30:00+02:00", "2024-05-01T12:30:00Z"},
        {"2024-05-01 12:30:00.123456789Z", "2024-05-01T12:30:00.123456789Z"},
    };
    for (const auto& [text, utc] : cases) {
        auto v = DateTime::parse_sqlite(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(v->to_rfc3339(), utc) << text;
    }
    EXPECT_FALSE(DateTime::parse_sqlite("yesterday").has_value());
    EXPECT_FALSE(DateTime::parse_sqlite("2024-05-01 12").has_value());
}

TEST_F(DateTimeTest, ComparesAndMeasures) {
    DateTime a = at(100), b = at(100, 1);
    EXPECT_LT(a, b);
    EXPECT_EQ(b - a, nanoseconds(1));
    EXPECT_EQ(a + hours(1), at(3700));
    EXPECT_EQ(at(1, 999'000'000).unix_millis(), 1999);
    // One millisecond before the epoch lies in second -1. Division that rounds toward zero would
    // give 0.
    EXPECT_EQ(DateTime::from_unix_millis(-1).unix_seconds(), -1);
    auto before = DateTime::now();
    // Two readings may fall on the same clock tick, so equality is allowed.
    EXPECT_LE(before, DateTime::now());
}

}  // namespace
