// The terminal history: the last bytes written, oldest first, counted in bytes.

#include <gtest/gtest.h>

#include <string>

#include "services/terminal/output_buffer.hpp"

namespace orvanta::services::terminal {
namespace {

// Byte i is the letter at (offset + i) % 26, so numbered(6000, 6000) carries on where
// numbered(6000) ends, and the two joined equal numbered(12000).
std::string numbered(std::size_t n, std::size_t offset = 0) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (offset + i) % 26));
    return s;
}

TEST(TerminalOutputBuffer, KeepsTheLastBytesWhateverTheSlices) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string expected;
    };
    const std::string full = numbered(10240);
    const std::string big = numbered(15000);
    // What is kept starts at the total minus 10240: 15000 bytes lose their first 4760, so the rest
    // begins with 'c' (4760 % 26 = 2).
    const std::vector<Case> cases = {
        {"nothing written", {}, ""},
        {"one byte past the capacity", {full, "!"}, full.substr(1) + "!"},
        {"one slice longer than the capacity", {big}, big.substr(15000 - 10240)},
        {"many small slices", {numbered(6000), numbered(6000, 6000)}, numbered(12000).substr(12000 - 10240)},
        {"a slice of exactly the capacity after others", {"xyz", full}, full},
    };
    for (const auto& c : cases) {
        // A new buffer for each case, or bytes from the one before would fill the shorter
        // histories.
        OutputBuffer buffer(10240);
        for (const auto& w : c.writes) buffer.write(w);
        EXPECT_EQ(buffer.read_all(), c.expected) << c.name;
        EXPECT_EQ(buffer.read_all(), buffer.read_all()) << c.name;
    }
    // With no capacity a write is still accepted, but nothing of it is kept.
    OutputBuffer none(0);
    none.write("abc");
    EXPECT_EQ(none.read_all(), "");
}

}  // namespace
}  // namespace orvanta::services::terminal
