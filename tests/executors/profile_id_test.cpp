/*
 * Checks how an executor profile identifier, an agent with an optional variant, is read from JSON
 * and written back in one canonical form. A parameterised table feeds text to the parser and
 * compares either the rewritten text or the exact error message. The remaining tests cover
 * trailing text, the stricter reader for a bare agent key, the written layouts, and the conversion
 * between stored text and a JSON value.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "executors/profile_id.hpp"
#include "support/case_names.hpp"
#include "utils/json/writer.hpp"

namespace {

using orvanta::executors::BaseCodingAgent;
using orvanta::executors::ExecutorProfileId;
namespace ex = orvanta::executors;
namespace json = orvanta::utils::json;

struct ReadCase {
    const char* input;
    const char* expected;  // compact text written back, or the reader's message
    bool ok;
};

// Shown with the case in the test's output.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.input; }

// Has no state of its own; it exists to give TEST_P its ReadCase parameter.
class ProfileIdRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ProfileIdRead, ReadsAndWritesCanonically) {
    const auto& c = GetParam();
    if (c.ok) {
        const auto id = ex::parse_executor_profile_id(c.input);
        // Comparing the rewritten text also checks what is dropped or renamed on the way, which
        // comparing two ids would not show.
        EXPECT_EQ(ex::to_compact_text(id), c.expected);
        // The in-memory reader follows the same rules.
        EXPECT_EQ(json::from_json<ExecutorProfileId>(json::parse_strict(c.input)), id);
    } else {
        try {
            ex::parse_executor_profile_id(c.input);
            // Reached only if the parser accepts the text. FAIL records a failure and returns
            // without throwing, so the handler below does not hide it.
            FAIL() << "read " << c.input;
        } catch (const json::DecodeError& e) {
            EXPECT_EQ(e.message(), c.expected) << c.input;
        }
    }
}

// Agent names are upper-cased with hyphens turned into underscores, so "claude-code" gives
// CLAUDE_CODE, but blanks are not trimmed. The variant keeps its spelling; null drops it, while an
// empty string stays. "profile" is another name for "executor", so giving both is a duplicate. The
// array form needs both elements, even if the second is null.
const ReadCase kReadCases[] = {
    ReadCase{R"({"executor":"CLAUDE_CODE","variant":null})", R"({"executor":"CLAUDE_CODE"})", true},
    ReadCase{R"({"executor":"CLAUDE_CODE","variant":"PLAN"})", R"({"executor":"CLAUDE_CODE","variant":"PLAN"})",
             true},
    ReadCase{R"({"profile":"codex"})", R"({"executor":"CODEX"})", true},
    ReadCase{R"({ "variant" : "plan", "executor" : "claude-code" })",
             R"({"executor":"CLAUDE_CODE","variant":"plan"})", true},
    ReadCase{R"({"executor":"Claude_Code"})", R"({"executor":"CLAUDE_CODE"})", true},
    ReadCase{R"({"executor":"kiv-cli"})", R"({"executor":"KIV_CLI"})", true},
    ReadCase{R"({"executor":"AMP","variant":""})", R"({"executor":"AMP","variant":""})", true},
    ReadCase{R"({"executor":"GEMINI","extra":{"nested":[1,2]}})", R"({"executor":"GEMINI"})", true},
    ReadCase{R"(["GEMINI",null])", R"({"executor":"GEMINI"})", true},
    ReadCase{R"(["OPENCODE","X"])", R"({"executor":"OPENCODE","variant":"X"})", true},
    ReadCase{"{\"executor\":\"QWEN_CODE\"}\n", R"({"executor":"QWEN_CODE"})", true},
    ReadCase{R"({"executor":"CODEX","profile":"AMP"})", "duplicate field `executor`", false},
    ReadCase{R"({"executor":"CODEX","executor":"AMP"})", "duplicate field `executor`", false},
    ReadCase{R"({"executor":"CODEX","variant":"A","variant":"B"})", "duplicate field `variant`", false},
    ReadCase{R"({"variant":"PLAN"})", "missing field `executor`", false},
    ReadCase{R"({"executor":"claude"})", "unknown executor 'claude' (normalized to 'CLAUDE')", false},
    ReadCase{R"({"executor":" AMP"})", "unknown executor ' AMP' (normalized to ' AMP')", false},
    ReadCase{R"(["GEMINI"])", "invalid length 1, expected struct ExecutorProfileId with 2 elements", false},
    ReadCase{R"({"executor":5})", "invalid type: integer `5`, expected a string", false},
    ReadCase{R"({"executor":"AMP","variant":7})", "invalid type: integer `7`, expected a string", false},
    ReadCase{R"("CLAUDE_CODE")", "invalid type: string \"CLAUDE_CODE\", expected struct ExecutorProfileId",
             false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProfileIdRead, ::testing::ValuesIn(kReadCases),
                         orvanta::testing::named_cases(kReadCases, [](const ReadCase& c) {
                             // Refused cases are named by their message. Two of them share the
                             // text about a duplicate `executor`, and GoogleTest needs distinct
                             // names within a suite, so named_cases must tell them apart.
                             return c.ok ? std::string("reads ") + c.input : std::string("fails ") + c.expected;
                         }));

TEST(ProfileId, RefusesTextAfterTheValue) {
    EXPECT_THROW(ex::parse_executor_profile_id(R"({"executor":"AMP"} {"executor":"AMP"})"), json::DecodeError);
    // The array form takes exactly two elements; a third is refused although the first two are
    // readable.
    EXPECT_THROW(ex::parse_executor_profile_id(R"(["GEMINI",null,"x"])"), json::DecodeError);
}

TEST(ProfileId, BareAgentKeysAreExact) {
    EXPECT_EQ(json::from_text<BaseCodingAgent>(R"("CLAUDE_CODE")"), BaseCodingAgent::ClaudeCode);
    EXPECT_EQ(json::to_compact(json::to_json(BaseCodingAgent::KivCli)), R"("KIV_CLI")");
    // A bare key must match to the letter. The message lists the accepted keys in order, so adding
    // an agent means changing this text as well.
    try {
        json::from_text<BaseCodingAgent>(R"("claude_code")");
        FAIL();
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(),
                  "unknown variant `claude_code`, expected one of `CLAUDE_CODE`, `AMP`, `GEMINI`, `CODEX`, "
                  "`OPENCODE`, `CURSOR`, `QWEN_CODE`, `COPILOT`, `KIV_CLI`");
    }
    // Inside an identifier the same text is normalised.
    EXPECT_EQ(ex::parse_executor_profile_id(R"({"executor":"claude_code"})").executor, BaseCodingAgent::ClaudeCode);
}

TEST(ProfileId, WritesTheSameKeysInEveryLayout) {
    // The variant is written after the executor in both layouts, and the pretty one indents by two
    // spaces.
    const ExecutorProfileId id{BaseCodingAgent::Opencode, "PLAN"};
    const auto value = json::to_json(id);
    EXPECT_EQ(json::to_compact(value), R"({"executor":"OPENCODE","variant":"PLAN"})");
    EXPECT_EQ(json::to_pretty(value), "{\n  \"executor\": \"OPENCODE\",\n  \"variant\": \"PLAN\"\n}");
}

TEST(ProfileId, StoredTextConversion) {
    // Serialising goes from stored text to a JSON object, and an absent text becomes JSON null
    // rather than an error.
    EXPECT_EQ(ex::serialize_executor_profile_id_json(std::nullopt), json::Json(nullptr));
    const auto object = ex::serialize_executor_profile_id_json(std::string(R"({"executor":"AMP"})"));
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(json::to_compact(object), R"({"executor":"AMP"})");

    // The way back turns null into no text. A present value is made canonical first, so "amp" with
    // a null variant is stored as {"executor":"AMP"}.
    EXPECT_EQ(ex::deserialize_executor_profile_id_json(json::Json(nullptr)), std::nullopt);
    EXPECT_EQ(ex::deserialize_executor_profile_id_json(json::parse_strict(R"({"executor":"amp","variant":null})")),
              std::optional<std::string>(R"({"executor":"AMP"})"));
    // Bad data throws in both directions; neither an unknown agent nor text that is not JSON is
    // quietly turned into null.
    EXPECT_THROW(ex::deserialize_executor_profile_id_json(json::parse_strict(R"({"executor":"nobody"})")),
                 json::DecodeError);
    EXPECT_THROW(ex::serialize_executor_profile_id_json(std::string("plain words")), json::DecodeError);
}

}  // namespace
