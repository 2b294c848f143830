/*
 * Checks how request input becomes typed values and how failures become status codes and texts.
 * Small records and an enumeration describe their JSON names through constexpr functions, and the
 * same descriptions serve query strings and request bodies. Path parameters are decoded into
 * single values or tuples. The error tests catch the decoder's exception and compare the complete
 * text, so wording, key names and positions are all fixed here.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "support/temp_env.hpp"
#include "utils/json/path.hpp"
#include "utils/json/query.hpp"
#include "utils/json/record.hpp"
#include "utils/json/rejection.hpp"

namespace http_rec {

namespace j = orvanta::utils::json;
using orvanta::utils::Uuid;

enum class Agent { ClaudeCode, Codex };
// The pointer parameter just carries the type and is never read. The function sits in the
// enumeration's own namespace, where argument-dependent lookup can find it.
constexpr auto json_enum(Agent*) {
    return j::enumeration<Agent>("BaseCodingAgent", {{Agent::ClaudeCode, "CLAUDE_CODE"}, {Agent::Codex, "CODEX"}});
}

// The project id is required, while an optional member stays empty when its key is absent.
struct ListQuery {
    Uuid project_id;
    std::optional<bool> archived;
    std::optional<std::uint32_t> limit;
    std::optional<Agent> executor;
    std::optional<std::string> path;
};
constexpr auto json_record(ListQuery*) {
    return j::record<ListQuery>("ListQuery", j::field("project_id", &ListQuery::project_id),
                                j::field("archived", &ListQuery::archived), j::field("limit", &ListQuery::limit),
                                j::field("executor", &ListQuery::executor), j::field("path", &ListQuery::path));
}

struct CamelQuery {
    std::string repo_path;
};
// The key in the input is repoPath although the member is repo_path: the field description decides
// the name and not the member.
constexpr auto json_record(CamelQuery*) {
    return j::record<CamelQuery>("SuggestPathQuery", j::field("repoPath", &CamelQuery::repo_path));
}

struct Body {
    std::string title;
    std::vector<Uuid> image_ids;
};
// The record name given here is the one that shows up in error texts, as in "expected struct
// CreateTaskRequest".
constexpr auto json_record(Body*) {
    return j::record<Body>("CreateTaskRequest", j::field("title", &Body::title), j::field("image_ids", &Body::image_ids));
}

}  // namespace http_rec

namespace {

namespace j = orvanta::utils::json;
using namespace http_rec;
using orvanta::utils::Uuid;

// Written in the lower-case hyphenated form that to_string produces, so it can be compared
// directly.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class JsonHttp : public ::testing::Test {
protected:
    void SetUp() override { env_.apply(); }
    orvanta::testing::TestEnv env_;
};

template <class T>
std::string query_error(std::string_view q) {
    // Only a DecodeError is turned into text. Any other exception leaves the helper and fails the
    // test, and a success returns a marker that matches no expected message.
    try {
        j::from_query<T>(q);
    } catch (const j::DecodeError& e) {
        return j::query_rejection_text(e);
    }
    return "<no error>";
}

TEST_F(JsonHttp, FormDecodingFollowsBrowsers) {
    // The empty piece between two ampersands is skipped, a key without an equals sign gets an
    // empty value, and the split is at the first equals sign, so f holds "a=b". The bad escape %zz
    // stays as it is, and the byte FF, which is not valid UTF-8, becomes the replacement
    // character.
    auto pairs = j::parse_form_urlencoded("a=1&&b=x+y%20z&c&d=%zz&e=%C3%A9&=v&f=a=b&g=%FF");
    const j::QueryPairs expected = {{"a", "1"},   {"b", "x y z"}, {"c", ""},  {"d", "%zz"},
                                    {"e", "\xc3\xa9"}, {"", "v"}, {"f", "a=b"}, {"g", "\xef\xbf\xbd"}};
    EXPECT_EQ(pairs, expected);
    EXPECT_TRUE(j::parse_form_urlencoded("").empty());
}

TEST_F(JsonHttp, QueryRecordsConvertTextToTypes) {
    // %2B20 decodes to "+20", which is read as 20, whereas a bare plus in path becomes a space.
    // The unknown key x is ignored.
    auto q = j::from_query<ListQuery>(std::string("project_id=") + kId + "&archived=true&limit=%2B20&executor=CODEX&path=a+b&x=1");
    EXPECT_EQ(q.project_id.to_string(), kId);
    EXPECT_EQ(q.archived, true);
    EXPECT_EQ(q.limit, 20u);
    EXPECT_EQ(q.executor, Agent::Codex);
    EXPECT_EQ(q.path, "a b");
    auto bare = j::from_query<ListQuery>(std::string("project_id=") + kId);
    // The optionals are tested for presence here, so an archived that held false would also fail.
    EXPECT_FALSE(bare.archived || bare.limit || bare.executor || bare.path);
    EXPECT_EQ(j::from_query<CamelQuery>("repoPath=%2Ftmp").repo_path, "/tmp");
}

TEST_F(JsonHttp, QueryFailuresNameTheKey) {
    const std::string id = std::string("project_id=") + kId;
    // A key given twice is an error and the last one does not win. For the unsigned 32-bit limit,
    // -1 fails on its sign as an invalid digit, and 99999999999 is above 4294967295. Variant names
    // are case-sensitive, so codex is unknown.
    const std::pair<std::string, const char*> cases[] = {
        {"", "Failed to deserialize query string: missing field `project_id`"},
        {"archived=true", "Failed to deserialize query string: missing field `project_id`"},
        {id + "&" + id, "Failed to deserialize query string: duplicate field `project_id`"},
        {"project_id=abcd", "Failed to deserialize query string: project_id: UUID parsing failed: invalid length: "
                            "expected length 32 for simple format, found 4"},
        {id + "&archived=1", "Failed to deserialize query string: archived: provided string was not `true` or `false`"},
        {id + "&limit=-1", "Failed to deserialize query string: limit: invalid digit found in string"},
        {id + "&limit=", "Failed to deserialize query string: limit: cannot parse integer from empty string"},
        {id + "&limit=99999999999", "Failed to deserialize query string: limit: number too large to fit in target type"},
        {id + "&executor=codex", "Failed to deserialize query string: executor: unknown variant `codex`, expected "
                                 "`CLAUDE_CODE` or `CODEX`"},
    };
    for (const auto& [q, text] : cases) EXPECT_EQ(query_error<ListQuery>(q), text) << q;
}

TEST_F(JsonHttp, PathParametersDecodeOrExplain) {
    using P = std::vector<j::PathParam>;
    // %7B and %7D are braces: a UUID in braces is accepted and comes out without them.
    EXPECT_EQ(j::decode_path<Uuid>(P{{"id", std::string("%7B") + kId + "%7D"}}).to_string(), kId);
    // %2F is decoded into a slash inside the value and does not split the parameter.
    EXPECT_EQ(j::decode_path<std::string>(P{{"name", "a%20b%2Fc"}}), "a b/c");
    EXPECT_EQ(j::decode_path<std::uint64_t>(P{{"n", "42"}}), 42u);
    // A tuple takes one parameter per element, in order.
    auto [id, file] = j::decode_path<std::tuple<Uuid, std::string>>(P{{"id", kId}, {"file", "x.txt"}});
    EXPECT_EQ(id.to_string(), kId);
    EXPECT_EQ(file, "x.txt");

    // Puts the status in front of the text, so one comparison covers both.
    auto detail = [](auto decode) -> std::string {
        try {
            decode();
        } catch (const j::PathError& e) {
            return std::to_string(e.status()) + " " + j::path_rejection_text(e);
        }
        return "<no error>";
    };
    EXPECT_EQ(detail([] { j::decode_path<Uuid>(P{{"task_id", "abc"}}); }),
              "400 Invalid URL: Cannot parse `task_id` with value `abc`: UUID parsing failed: invalid length: expected "
              "length 32 for simple format, found 3");
    EXPECT_EQ(detail([] { j::decode_path<std::uint32_t>(P{{"n", "x1"}}); }), "400 Invalid URL: Cannot parse `x1` to a `u32`");
    // The index counts from 0, so the second element is index 1. Its value 70000 is above 65535,
    // the largest 16-bit number.
    EXPECT_EQ(detail([] { j::decode_path<std::tuple<std::string, std::uint16_t>>(P{{"a", "s"}, {"b", "70000"}}); }),
              "400 Invalid URL: Cannot parse value at index 1 with value `70000` to a `u16`");
    // Invalid UTF-8 is refused in a path, unlike in a form, where it is replaced.
    EXPECT_EQ(detail([] { j::decode_path<std::string>(P{{"name", "%FF"}}); }), "400 Invalid URL: Invalid UTF-8 in `name`");
    // A wrong number of parameters gives status 500, whereas a value that cannot be parsed gives
    // 400.
    EXPECT_EQ(detail([] { j::decode_path<Uuid>(P{{"a", kId}, {"b", kId}}); }),
              "500 Wrong number of path arguments for `Path`. Expected 1 but got 2");
}

TEST_F(JsonHttp, JsonContentTypes) {
    // Case and surrounding spaces do not matter, a +json suffix counts as JSON, and a semicolon
    // inside a quoted parameter does not end it.
    for (const char* ok : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON",
                           "application/vnd.example+json", "Application/Problem+JSON ; q=\"a;b\"", " application/json "})
        EXPECT_TRUE(j::is_json_content_type(std::string_view(ok))) << ok;
    // The suffix must end the subtype, so x+jsonx fails, and a parameter needs a value, so a lone
    // charset fails as well.
    for (const char* bad : {"text/json", "application/jsonx", "application/", "json", "application/json;;",
                            "application/json; charset", "application/x+jsonx", "application/json\x01", ""})
        EXPECT_FALSE(j::is_json_content_type(std::string_view(bad))) << bad;
    EXPECT_FALSE(j::is_json_content_type(std::nullopt));
}

TEST_F(JsonHttp, BodyRejectionTexts) {
    // A body that decodes gives 200 with an empty text, which stands apart from both rejection
    // statuses.
    auto reject = [](std::string_view body) -> std::pair<int, std::string> {
        try {
            j::from_text<Body>(body);
        } catch (const j::DecodeError& e) {
            return {j::json_rejection_status(e), j::json_rejection_text(e)};
        }
        return {200, ""};
    };
    // Text that is not valid JSON gives 400. Valid JSON of the wrong shape gives 422 in the cases
    // further down.
    EXPECT_EQ(reject(""), (std::pair<int, std::string>{400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"}));
    // The first object takes 28 characters and a space follows, so the extra brace is at column
    // 30.
    EXPECT_EQ(reject(R"({"title":"t","image_ids":[]} {})"),
              (std::pair<int, std::string>{400, "Failed to parse the request body as JSON: trailing characters at line 1 column 30"}));
    // The path image_ids[0] names the element, and column 29 is the closing quote of "a".
    EXPECT_EQ(reject(R"({"title":"t","image_ids":["a"]})"),
              (std::pair<int, std::string>{422, "Failed to deserialize the JSON body into the target type: image_ids[0]: "
                                                "UUID parsing failed: invalid length: expected length 32 for simple format, "
                                                "found 1 at line 1 column 29"}));
    EXPECT_EQ(reject("null"),
              (std::pair<int, std::string>{422, "Failed to deserialize the JSON body into the target type: invalid type: "
                                                "null, expected struct CreateTaskRequest at line 1 column 4"}));
    // An array is measured against the record's fields by position, so one element is too few for
    // two fields, and the message gives the length and not a wrong type.
    EXPECT_EQ(reject(R"(["t"])"),
              (std::pair<int, std::string>{422, "Failed to deserialize the JSON body into the target type: invalid length "
                                                "1, expected struct CreateTaskRequest with 2 elements at line 1 column 5"}));
    // Blank space after the value is allowed, unlike the second object above.
    EXPECT_EQ(reject(R"({"title":"t","image_ids":[]} )").first, 200);
    EXPECT_EQ(j::body_buffer_error_text(j::kLengthLimitExceeded), "Failed to buffer the request body: length limit exceeded");
    // The limit is 2 MiB: 2 * 1024 * 1024 = 2097152 bytes.
    EXPECT_EQ(j::kJsonBodyLimit, 2097152u);
}

}  // namespace
