/*
 * Checks how case descriptions become test names. One test turns single texts into words joined by
 * underscores, and the other builds a naming function over a whole list and asks it for each
 * index.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_names.hpp"

namespace {

using orvanta::testing::name_words;
using orvanta::testing::named_cases;

TEST(CaseNames, WordsOfATextMakeAValidName) {
    struct Case {
        const char* text;
        std::size_t limit;
        const char* name;
    };
    // The limit cuts between words: "one two" is exactly 7 characters, so "three" no longer fits.
    // A first word longer than the limit is kept whole, as "abcdefghij" is with a limit of 4.
    const Case cases[] = {
        {R"({"executor":"CLAUDE_CODE","variant":null})", 72, "executor_CLAUDE_CODE_variant_null"},
        {"missing field `rowid`", 72, "missing_field_rowid"},
        {"  --leading and trailing--  ", 72, "leading_and_trailing"},
        {"{}", 72, ""},
        {"one two three four", 7, "one_two"},
        {"abcdefghij klm", 4, "abcdefghij"},
    };
    for (const auto& c : cases) EXPECT_EQ(name_words(c.text, c.limit), c.name) << c.text;
}

TEST(CaseNames, RepeatedDescriptionsGetACountAndEmptyOnesAName) {
    const std::vector<std::string> cases = {"duplicate field `executor`", "duplicate field executor", "{}",
                                            "duplicate field executor 2", "[]"};
    const auto name = named_cases(cases, [](const std::string& c) { return c; });
    // Index is the one member the naming function needs from its argument, so this small type can
    // take the place of GoogleTest's parameter info.
    struct Info {
        std::size_t index;
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < cases.size(); ++i) names.push_back(name(Info{i}));
    // A description that already reads like a counted one is counted in its turn.
    EXPECT_EQ(names, (std::vector<std::string>{"duplicate_field_executor", "duplicate_field_executor_2", "empty",
                                               "duplicate_field_executor_2_2", "empty_2"}));
}

}  // namespace
