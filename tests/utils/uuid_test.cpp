/*
 * Checks UUID parsing, its refusal messages, random generation, and conversion to and from bytes
 * and text. Parsing takes several spellings, while output has one, so the accepted forms are all
 * compared with the same canonical string. The messages are compared word for word, which makes
 * their wording and numbering part of what is tested.
 */
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "support/temp_env.hpp"
#include "utils/uuid.hpp"

namespace {

using orvanta::utils::Uuid;

class UuidTest : public ::testing::Test {
protected:
    // Runs before each test body; the environment object is a member, so it lives until that test
    // ends.
    void SetUp() override { env_.apply(); }
    orvanta::testing::TestEnv env_;
};

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST_F(UuidTest, AcceptsEveryStandardFormInEitherCase) {
    for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "{67E55044-10b1-426f-9247-BB680e5fe0c8}"}) {
        auto id = Uuid::parse(text);
        ASSERT_TRUE(id.has_value()) << text;
        EXPECT_EQ(id->to_string(), kCanonical) << text;
    }
}

TEST_F(UuidTest, RefusalsExplainWhy) {
    // Characters are numbered from 1 (the z is the 36th), but groups from 0, so group 4 is the
    // last. A wrong character is reported before a wrong length, and a multi-byte one is quoted
    // whole. The urn prefix must be lower case, and braces need the hyphenated form.
    const std::pair<const char*, const char*> cases[] = {
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1", "invalid length: expected length 32 for simple format, found 12"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cz",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 36"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `U` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xc3\xa9` at 36"},
        {"\xff", "non-UTF8 input"},
    };
    for (const auto& [text, reason] : cases) {
        std::string why;
        EXPECT_FALSE(Uuid::parse(text, why).has_value()) << text;
        EXPECT_EQ(why, reason) << text;
    }
}

TEST_F(UuidTest, NewV4IsRandomVersion4Variant1) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        Uuid id = Uuid::new_v4();
        // The high half of byte 6 holds the version, and the top two bits of byte 8 must be 10.
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        EXPECT_TRUE(seen.insert(id).second);
    }
    EXPECT_FALSE(Uuid::new_v4().is_nil());
    EXPECT_TRUE(Uuid::nil().is_nil());
    EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST_F(UuidTest, BytesRoundTripAndOrderFollowsBytes) {
    Uuid id = *Uuid::parse(kCanonical);
    EXPECT_EQ(id.bytes()[0], 0x67);
    EXPECT_EQ(id.bytes()[15], 0xc8);
    EXPECT_EQ(Uuid::from_bytes(id.bytes()), id);
    std::vector<std::uint8_t> blob(id.bytes().begin(), id.bytes().end());
    EXPECT_EQ(Uuid::from_blob(blob), id);
    // Leaves 15 bytes; a blob must have 16.
    blob.pop_back();
    EXPECT_FALSE(Uuid::from_blob(blob).has_value());
    // The larger value is listed first, so finding the smaller one at begin() shows the ordering
    // at work and not the order of insertion.
    std::set<Uuid> ordered{*Uuid::parse("ffffffff-0000-0000-0000-000000000000"), *Uuid::parse("00000000-0000-0000-0000-000000000001")};
    EXPECT_EQ(ordered.begin()->to_string(), "00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(fmt::format("id={}", id), std::string("id=") + kCanonical);
}

}  // namespace
