/*
 * Declares sample records, enums and codecs in namespace rec, then checks how they are read from
 * JSON text, read from a Json value, and written back. Each type is described by a constexpr
 * function that lists its keys in order; that one list drives reading, writing, array form and
 * error texts. Error tests go through error_of for text, which gives paths and positions, or
 * dom_error_of for a Json value, which gives paths alone. The last test checks that writing text
 * directly gives the same bytes as building a Json first. Changing a key, its order or a flag in
 * rec therefore changes expected strings far below.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/temp_env.hpp"
#include "utils/json/record.hpp"

namespace rec {

namespace j = orvanta::utils::json;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;
using j::Json;

enum class Agent { ClaudeCode, Amp, Gemini };
// The pointer parameter is unnamed and never read; its type alone picks the overload for Agent.
// The names are listed in errors in this order, as in "expected one of `CLAUDE_CODE`, `AMP`,
// `GEMINI`".
constexpr auto json_enum(Agent*) {
    return j::enumeration<Agent>("Agent", {{Agent::ClaudeCode, "CLAUDE_CODE"}, {Agent::Amp, "AMP"}, {Agent::Gemini, "GEMINI"}});
}

enum class Status { Todo, InProgress, InReview, Done, Cancelled };
constexpr auto json_enum(Status*) {
    return j::enumeration<Status>("TaskStatus", {{Status::Todo, "todo"},
                                                 {Status::InProgress, "inprogress"},
                                                 {Status::InReview, "inreview"},
                                                 {Status::Done, "done"},
                                                 {Status::Cancelled, "cancelled"}});
}

// With a single name, the error for an unknown value reads "expected `Bash`", without "one of".
enum class Lang { Bash };
constexpr auto json_enum(Lang*) { return j::enumeration<Lang>("Lang", {{Lang::Bash, "Bash"}}); }

// Two names give the "`a` or `b`" wording, so this enum covers the case between one name and a
// list.
enum class Pair { A, B };
constexpr auto json_enum(Pair*) { return j::enumeration<Pair>("Pair", {{Pair::A, "a"}, {Pair::B, "b"}}); }

struct ProfileId {
    // This initial value does not make the key optional: the field is not marked defaulted, so
    // `{}` fails with a missing field.
    Agent executor = Agent::ClaudeCode;
    std::optional<std::string> variant;
    bool operator==(const ProfileId&) const = default;
};
// The order here is both the order of keys on writing and the order of elements when the record is
// given as an array. The text "ExecutorProfileId", not the C++ name, is what type errors show.
constexpr auto json_record(ProfileId*) {
    return j::record<ProfileId>("ExecutorProfileId",
                                j::field("executor", &ProfileId::executor).alias("profile"),
                                j::field("variant", &ProfileId::variant).skip_if_none());
}

// The std::optional members may be absent, the others may not. An input with just project_id and
// title fails on workflow_id, passing over description and image_ids.
struct NewTask {
    Uuid project_id;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::vector<Uuid>> image_ids;
    std::string workflow_id;
};
constexpr auto json_record(NewTask*) {
    return j::record<NewTask>("CreateTask", j::field("project_id", &NewTask::project_id),
                              j::field("title", &NewTask::title), j::field("description", &NewTask::description),
                              j::field("image_ids", &NewTask::image_ids), j::field("workflow_id", &NewTask::workflow_id));
}

struct CreateRequest {
    NewTask task;
    std::string base_branch;
};
constexpr auto json_record(CreateRequest*) {
    return j::record<CreateRequest>("CreateTaskRequest", j::field("task", &CreateRequest::task),
                                    j::field("base_branch", &CreateRequest::base_branch));
}

// With both members optional, an empty object is a valid Update, which a list test below relies on
// to place its error at index 1.
struct Update {
    std::optional<std::string> title;
    std::optional<Status> status;
};
constexpr auto json_record(Update*) {
    return j::record<Update>("UpdateTask", j::field("title", &Update::title), j::field("status", &Update::status));
}

// Every supported scalar, in declaration order.
struct Scalars {
    // The integer members cover different widths and signs, since range errors name the type: 128
    // does not fit i8 and -1 does not fit u16.
    bool flag = false;
    std::int8_t i8 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint64_t u64 = 0;
    double ratio = 0;
    DateTime at;
    // Takes any JSON value unchanged, including the key order of a nested object.
    Json extra;
};
constexpr auto json_record(Scalars*) {
    return j::record<Scalars>("Scalars", j::field("flag", &Scalars::flag), j::field("i8", &Scalars::i8),
                              j::field("u16", &Scalars::u16), j::field("i32", &Scalars::i32),
                              j::field("u64", &Scalars::u64), j::field("ratio", &Scalars::ratio),
                              j::field("at", &Scalars::at), j::field("extra", &Scalars::extra));
}

// Trailing defaulted fields and camelCase keys.
struct Project {
    std::string name;
    std::optional<std::string> setup;
    // Used when the key is absent. An explicit empty array replaces it, so [] does not bring
    // "rules" back.
    std::vector<std::string> rule_folders = {"rules"};
    bool auto_commit = true;
};
// The JSON keys are given as text and need not match the member names. The two defaulted fields
// come last so that the array form can leave them off the end.
constexpr auto json_record(Project*) {
    return j::record<Project>("CreateProject", j::field("name", &Project::name), j::field("setupScript", &Project::setup),
                              j::field("ruleFolders", &Project::rule_folders).defaulted(),
                              j::field("autoCommit", &Project::auto_commit).defaulted());
}

struct Sparse {
    std::optional<std::string> token;
    std::vector<std::string> params;
    // A Json starts as null, which counts as empty for skip_if_empty below.
    Json mcp;
    std::optional<int> count;
};
// skip_if_empty is paired with defaulted: a key left out on writing must also be allowed to be
// missing on reading, or the record could not read its own output. count has no flag, so an empty
// one is written as null.
constexpr auto json_record(Sparse*) {
    return j::record<Sparse>("Sparse", j::field("token", &Sparse::token).skip_if_none(),
                             j::field("params", &Sparse::params).defaulted().skip_if_empty(),
                             j::field("mcp", &Sparse::mcp).defaulted().skip_if_empty(),
                             j::field("count", &Sparse::count));
}

// A chain owning its successor, as an action with its next step.
struct Step {
    std::string name;
    // The pointer lets the type contain itself and makes each step own the next. Null ends the
    // chain; it is written as null, and a missing key reads as null too.
    std::unique_ptr<Step> next;
};
constexpr auto json_record(Step*) {
    return j::record<Step>("Step", j::field("name", &Step::name), j::field("next", &Step::next));
}

// A tagged union written as {"type": kind, ...fields}.
struct Script {
    std::string script;
    Lang language = Lang::Bash;
};
constexpr auto json_record(Script*) {
    return j::record<Script>("Script", j::field("script", &Script::script), j::field("language", &Script::language));
}
struct Terminal {
    std::string shell_name;
};
constexpr auto json_record(Terminal*) {
    return j::record<Terminal>("Terminal", j::field("shell_name", &Terminal::shell_name));
}
// The position of an alternative in the variant is also its position in ActionCodec::kKinds, so
// the two lists must change together.
struct Action {
    std::variant<Script, Terminal> v;
};
// Chooses the record by the "type" key. decode goes from tag to index to alternative, and encode
// goes from the active index back to the tag.
struct ActionCodec {
    static constexpr std::string_view kKinds[] = {"ScriptRequest", "TerminalRequest"};
    static Action decode(const Json& value) {
        // read_tag returns the index of the tag in kKinds and throws for a missing or unknown one,
        // so default is reached for TerminalRequest alone. A third kind would need its own case.
        switch (j::read_tag(value, "type", kKinds, "internally tagged enum ExecutorActionType")) {
        // The whole object is passed on, "type" included; the record ignores keys it does not
        // know.
        case 0: return {j::from_json<Script>(value)};
        default: return {j::from_json<Terminal>(value)};
        }
    }
    static Json encode(const Action& a) {
        Json out = Json::object();
        // Set before the fields are written so that "type" comes first in the output.
        out["type"] = kKinds[a.v.index()];
        std::visit([&](const auto& r) { j::write_fields(r, out); }, a.v);
        return out;
    }
};
// Returning a codec instead of a field list hands the reading and writing of an Action to
// ActionCodec.
constexpr ActionCodec json_codec(Action*) { return {}; }

struct Wrapper {
    Action typ;
    std::optional<std::vector<Action>> more;
};
constexpr auto json_record(Wrapper*) {
    return j::record<Wrapper>("Wrapper", j::field("typ", &Wrapper::typ), j::field("more", &Wrapper::more));
}

// A field codec: agent keys normalised before matching, as a loose reader would.
struct LooseAgent {
    static Agent decode(const Json& value) {
        // Checked before get<std::string>(), which would throw the JSON library's own type_error
        // on a non-string.
        if (!value.is_string()) j::throw_invalid_type(value, "a string");
        std::string key = value.get<std::string>();
        // Turns "claude-code" into "CLAUDE_CODE". The cast to unsigned char is needed because
        // std::toupper is undefined for negative char values, which bytes above 0x7f can be.
        // Spaces are kept, so " AMP" still matches nothing.
        for (char& c : key) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (auto a = j::enum_from_string<Agent>(key)) return *a;
        j::throw_data_error("unknown executor '" + value.get<std::string>() + "' (normalized to '" + key + "')");
    }
    // Writes the declared name, so a loosely spelled key comes back out in its standard form.
    static Json encode(Agent a) { return j::to_json(a); }
};
struct LooseProfile {
    Agent executor = Agent::ClaudeCode;
};
// The codec is attached to this one field. Agent keeps its exact matching elsewhere, as ProfileId
// shows by refusing "amp".
constexpr auto json_record(LooseProfile*) {
    return j::record<LooseProfile>("LooseProfile", j::field("executor", &LooseProfile::executor).with<LooseAgent>());
}

struct Member {
    // The description can also be a static member, with no pointer parameter, instead of a free
    // function.
    static constexpr auto json_record() {
        return j::record<Member>("Member", j::field("id", &Member::id), j::field("tags", &Member::tags));
    }
    Uuid id;
    // std::map sorts its keys, so tags read as b, a are written as a, b, unlike a Json object,
    // which keeps the order read.
    std::map<std::string, int> tags;
};

}  // namespace rec

namespace {

namespace j = orvanta::utils::json;
using namespace rec;

class JsonRecord : public ::testing::Test {
protected:
    void SetUp() override { env_.apply(); }
    orvanta::testing::TestEnv env_;
};

// Returns what(), path and position included. Only DecodeError is caught, so any other exception
// escapes and fails the test.
template <class T>
std::string error_of(std::string_view text) {
    try {
        j::from_text<T>(text);
    } catch (const j::DecodeError& e) {
        return e.what();
    }
    return "<no error>";
}

// Same idea for a value already in memory: there is no text to point into, so these messages end
// without a line and column.
template <class T>
std::string dom_error_of(const Json& value) {
    try {
        j::from_json<T>(value);
    } catch (const j::DecodeError& e) {
        return e.what();
    }
    return "<no error>";
}

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Only the input is out of order; the output follows the record's declaration, with executor
// first.
TEST_F(JsonRecord, ReadsObjectInAnyOrderAndWritesDeclarationOrder) {
    auto p = j::from_text<ProfileId>(R"({"variant":"PLAN","executor":"AMP"})");
    EXPECT_EQ(p, (ProfileId{Agent::Amp, "PLAN"}));
    EXPECT_EQ(j::to_compact(j::to_json(p)), R"({"executor":"AMP","variant":"PLAN"})");
}

TEST_F(JsonRecord, OptionalNullAndAbsenceAreNoneAndSkipIfNoneLeavesKeyOut) {
    for (auto text : {R"({"executor":"GEMINI"})", R"({"executor":"GEMINI","variant":null})"}) {
        auto p = j::from_text<ProfileId>(text);
        EXPECT_FALSE(p.variant.has_value());
        EXPECT_EQ(j::to_compact(j::to_json(p)), R"({"executor":"GEMINI"})");
    }
    // An empty string is a value, not an absent one.
    auto p = j::from_text<ProfileId>(R"({"executor":"GEMINI","variant":""})");
    EXPECT_EQ(p.variant, std::optional<std::string>(""));
}

TEST_F(JsonRecord, AliasFillsFieldAndCountsAsDuplicate) {
    EXPECT_EQ(j::from_text<ProfileId>(R"({"profile":"AMP"})").executor, Agent::Amp);
    // The message names the declared field, though the text repeats it under its alias. Column 27
    // is the closing quote of "profile".
    EXPECT_EQ(error_of<ProfileId>(R"({"executor":"AMP","profile":"AMP"})"),
              "duplicate field `executor` at line 1 column 27");
    EXPECT_EQ(error_of<ProfileId>(R"({"variant":"A","variant":"B"})"), "duplicate field `variant` at line 1 column 24");
}

// The skipped values include nesting, a float and a string, and none of them reappears on writing.
TEST_F(JsonRecord, UnknownKeysWithAnyValueAreIgnored) {
    auto p = j::from_text<ProfileId>(R"({"x":{"deep":[1,{"a":null}]},"executor":"GEMINI","y":-1.5e3,"z":"s"})");
    EXPECT_EQ(p.executor, Agent::Gemini);
    EXPECT_EQ(j::to_compact(j::to_json(p)), R"({"executor":"GEMINI"})");
}

struct Case {
    const char* text;
    const char* error;
};

TEST_F(JsonRecord, DataErrorsCarryPathMessageAndPosition) {
    const std::string id = kId;
    // The position tells where the fault became certain. A missing field is known at the closing
    // brace, so `{"variant":"PLAN"}` gives column 18. A wrong scalar is reported at its last byte,
    // while an array in place of a string is reported before its bracket is consumed, giving 28
    // and not 29.
    const Case cases[] = {
        {R"({"variant":"PLAN"})", "missing field `executor` at line 1 column 18"},
        {"{}", "missing field `executor` at line 1 column 2"},
        {"null", "invalid type: null, expected struct ExecutorProfileId at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct ExecutorProfileId at line 1 column 1"},
        {R"("AMP")", "invalid type: string \"AMP\", expected struct ExecutorProfileId at line 1 column 5"},
        {R"({"executor":"amp"})",
         "executor: unknown variant `amp`, expected one of `CLAUDE_CODE`, `AMP`, `GEMINI` at line 1 column 17"},
        {R"({"executor":"AMP","variant":7})", "variant: invalid type: integer `7`, expected a string at line 1 column 29"},
        {R"({"executor":"AMP","variant":true})",
         "variant: invalid type: boolean `true`, expected a string at line 1 column 32"},
        {R"({"executor":"AMP","variant":[]})", "variant: invalid type: sequence, expected a string at line 1 column 28"},
        {R"(["GEMINI"])", "invalid length 1, expected struct ExecutorProfileId with 2 elements at line 1 column 10"},
        {"[]", "invalid length 0, expected struct ExecutorProfileId with 2 elements at line 1 column 2"},
        {"{\n  \"variant\": \"x\"\n}", "missing field `executor` at line 3 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<ProfileId>(c.text), c.error) << c.text;
}

TEST_F(JsonRecord, NestedPathsNameKeysAndIndices) {
    const std::string good = std::string(R"({"task":{"project_id":")") + kId +
                             R"(","title":"t","image_ids":[")" + kId + R"(","nope"],"workflow_id":"w"},"base_branch":"main"})";
    const std::string msg = error_of<CreateRequest>(good);
    // Only the start is compared, so the remaining wording of the UUID message and its column are
    // left open.
    EXPECT_TRUE(msg.starts_with("task.image_ids[1]: UUID parsing failed: invalid ")) << msg;

    const std::string missing =
        std::string(R"({"task":{"project_id":")") + kId + R"(","title":"t"},"base_branch":"main"})";
    // Caught by hand, not through error_of, to check kind, path and message separately. The path
    // is "task", the object that lacks the key, not the key itself.
    try {
        j::from_text<CreateRequest>(missing);
        FAIL();
    } catch (const j::DecodeError& e) {
        EXPECT_TRUE(e.is_data());
        EXPECT_EQ(e.path(), "task");
        EXPECT_EQ(e.message(), "missing field `workflow_id`");
        EXPECT_TRUE(std::string(e.what()).starts_with("task: missing field `workflow_id` at line 1 column ")) << e.what();
    }
    EXPECT_EQ(error_of<Update>(R"({"status":"open"})"),
              "status: unknown variant `open`, expected one of `todo`, `inprogress`, `inreview`, `done`, "
              "`cancelled` at line 1 column 16");
    // The first 33 characters end just after the rejected name, since the list of names is already
    // checked above.
    EXPECT_EQ(error_of<Update>(R"({"status":"Todo"})").substr(0, 33), "status: unknown variant `Todo`, e");
    EXPECT_EQ(error_of<std::vector<Update>>(R"([{}, {"title": 1}])"),
              "[1].title: invalid type: integer `1`, expected a string at line 1 column 16");
}

TEST_F(JsonRecord, UnknownVariantListsOneTwoOrMany) {
    struct L {
        Lang l = Lang::Bash;
    };
    EXPECT_EQ(j::from_text<Lang>(R"("Bash")"), Lang::Bash);
    EXPECT_EQ(error_of<Lang>(R"("bash")"), "unknown variant `bash`, expected `Bash` at line 1 column 6");
    EXPECT_EQ(error_of<Pair>(R"("c")"), "unknown variant `c`, expected `a` or `b` at line 1 column 3");
    EXPECT_EQ(j::enum_to_string(Status::InReview), "inreview");
    // Looking up a name directly gives an empty optional for an unknown one, where reading JSON
    // would throw.
    EXPECT_EQ(j::enum_from_string<Status>("done"), Status::Done);
    EXPECT_FALSE(j::enum_from_string<Status>("Done").has_value());
}

TEST_F(JsonRecord, ScalarsReadWithRangeChecksAndWriteBack) {
    auto s = j::from_text<Scalars>(
        R"({"flag":true,"i8":-128,"u16":65535,"i32":-5,"u64":18446744073709551615,"ratio":0.25,)"
        R"("at":"2024-05-01T12:30:00.5+02:00","extra":{"b":[1,2],"a":null}})");
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.i8, -128);
    EXPECT_EQ(s.u16, 65535);
    EXPECT_EQ(s.u64, UINT64_MAX);
    // The time is written in UTC with three decimals: 12:30:00.5 at +02:00 becomes 10:30:00.500Z.
    EXPECT_EQ(j::to_compact(j::to_json(s)),
              R"({"flag":true,"i8":-128,"u16":65535,"i32":-5,"u64":18446744073709551615,"ratio":0.25,)"
              R"("at":"2024-05-01T10:30:00.500Z","extra":{"b":[1,2],"a":null}})");

    // One field replaced at a time; the error's column is where that value ends.
    auto err = [](const std::string& key, const std::string& value) {
        // Valid values for all the fields, so that the one replaced is the only thing wrong and no
        // missing field gets in the way.
        std::map<std::string, std::string> fields = {{"flag", "true"}, {"i8", "0"},     {"u16", "0"},
                                                     {"i32", "0"},     {"u64", "0"},    {"ratio", "1"},
                                                     {"at", "\"2024-05-01T00:00:00Z\""}, {"extra", "1"}};
        fields[key] = value;
        // The tested key goes first, which keeps the column easy to work out: key length, plus 4
        // for the brace, two quotes and colon, plus value length. For i8 and 128 that is 2 + 4 + 3
        // = 9.
        std::string text = "{\"" + key + "\":" + value;
        for (const auto& [k, v] : fields)
            if (k != key) text += ",\"" + k + "\":" + v;
        return error_of<Scalars>(text + "}");
    };
    // An integer that does not fit is an invalid value; anything that is not an integer is an
    // invalid type.
    EXPECT_EQ(err("i8", "128"), "i8: invalid value: integer `128`, expected i8 at line 1 column 9");
    EXPECT_EQ(err("i8", "-129"), "i8: invalid value: integer `-129`, expected i8 at line 1 column 10");
    EXPECT_EQ(err("u16", "-1"), "u16: invalid value: integer `-1`, expected u16 at line 1 column 9");
    EXPECT_EQ(err("u16", "65536"), "u16: invalid value: integer `65536`, expected u16 at line 1 column 12");
    EXPECT_EQ(err("i32", "1.5"), "i32: invalid type: floating point `1.5`, expected i32 at line 1 column 10");
    // An exponent makes the number floating point even when its value is whole, so 1e2 is refused
    // and shown as 100.0.
    EXPECT_EQ(err("i32", "1e2"), "i32: invalid type: floating point `100.0`, expected i32 at line 1 column 10");
    EXPECT_EQ(err("i32", "\"1\""), "i32: invalid type: string \"1\", expected i32 at line 1 column 10");
    // One above the unsigned 64-bit maximum has already been read as a double, so this is a type
    // error and not a range error.
    EXPECT_EQ(err("u64", "18446744073709551616"),
              "u64: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27");
    EXPECT_EQ(err("flag", "1"), "flag: invalid type: integer `1`, expected a boolean at line 1 column 9");
    EXPECT_EQ(err("i32", "null"), "i32: invalid type: null, expected i32 at line 1 column 11");
    EXPECT_EQ(err("at", "\"yesterday\""), "at: input contains invalid characters at line 1 column 17");
    EXPECT_EQ(err("at", "\"2024-05-01T00:00:00\""), "at: premature end of input at line 1 column 27");
    // A repeated key is refused even when both values are equal.
    EXPECT_EQ(error_of<Scalars>(R"({"i8":0,"i8":0})"), "duplicate field `i8` at line 1 column 12");
}

TEST_F(JsonRecord, ArrayFormAndTrailingDefaultedFields) {
    auto p = j::from_text<ProfileId>(R"(["GEMINI",null])");
    EXPECT_EQ(p, (ProfileId{Agent::Gemini, std::nullopt}));
    EXPECT_EQ(j::from_text<ProfileId>(R"(["AMP","X"])"), (ProfileId{Agent::Amp, "X"}));

    // Two elements are enough because the remaining fields are defaulted; they keep "rules" and
    // true.
    auto two = j::from_text<Project>(R"(["n",null])");
    EXPECT_EQ(two.rule_folders, std::vector<std::string>{"rules"});
    EXPECT_TRUE(two.auto_commit);
    auto three = j::from_text<Project>(R"(["n","s",[]])");
    EXPECT_TRUE(three.rule_folders.empty());
    // Being optional does not let setup be left out of the array form. It needs an explicit null,
    // though in object form its key may be absent.
    EXPECT_EQ(error_of<Project>(R"(["n"])"), "invalid length 1, expected struct CreateProject with 4 elements at line 1 column 5");
    // Elements beyond the record are refused as syntax.
    const std::string extra = error_of<ProfileId>(R"(["AMP",null,1])");
    // Column 13 is the 1 itself: the record is complete after null, so the extra element is never
    // read as a value.
    EXPECT_EQ(extra, "trailing characters at line 1 column 13");
    EXPECT_EQ(error_of<ProfileId>(R"(["AMP",null,])"), "trailing comma at line 1 column 13");
}

TEST_F(JsonRecord, DefaultedAndCamelCaseKeysInObjectForm) {
    auto p = j::from_text<Project>(R"({"name":"n"})");
    EXPECT_EQ(p.rule_folders, std::vector<std::string>{"rules"});
    EXPECT_TRUE(p.auto_commit);
    // setup has no skip flag, so an empty one still appears as null, and the defaulted fields are
    // written even when unchanged.
    EXPECT_EQ(j::to_compact(j::to_json(p)), R"({"name":"n","setupScript":null,"ruleFolders":["rules"],"autoCommit":true})");
    // A defaulted key given as null is a type error, like any required one.
    EXPECT_EQ(error_of<Project>(R"({"name":"n","autoCommit":null})"),
              "autoCommit: invalid type: null, expected a boolean at line 1 column 29");
}

TEST_F(JsonRecord, SkipFlagsLeaveKeysOut) {
    Sparse s;
    // The unset token, the empty params and the null mcp are all left out, which leaves count
    // alone.
    EXPECT_EQ(j::to_compact(j::to_json(s)), R"({"count":null})");
    s.token = "t";
    s.params = {"-v"};
    s.mcp = Json::object({{"a", 1}});
    s.count = 3;
    EXPECT_EQ(j::to_compact(j::to_json(s)), R"({"token":"t","params":["-v"],"mcp":{"a":1},"count":3})");
    // Reads back a record whose skipped keys are absent: params stays empty and mcp stays null.
    auto back = j::from_text<Sparse>(R"({"count":3})");
    EXPECT_TRUE(back.params.empty());
    EXPECT_TRUE(back.mcp.is_null());
}

TEST_F(JsonRecord, OwnedChainReadsAndWrites) {
    auto s = j::from_text<Step>(R"({"name":"a","next":{"name":"b","next":{"name":"c"}}})");
    ASSERT_TRUE(s.next && s.next->next);
    EXPECT_EQ(s.next->next->name, "c");
    EXPECT_FALSE(s.next->next->next);
    EXPECT_EQ(j::to_compact(j::to_json(s)), R"({"name":"a","next":{"name":"b","next":{"name":"c","next":null}}})");
    // The inner object fails, so the path is "next" and column 32 is the inner closing brace, not
    // the end of the text.
    EXPECT_EQ(error_of<Step>(R"({"name":"a","next":{"next":null}})"),
              "next: missing field `name` at line 1 column 32");
}

TEST_F(JsonRecord, TaggedUnionThroughBufferedCodec) {
    // The tag comes last here, so the object has to be held in full before its kind is known.
    // shell_name belongs to the other kind and is ignored.
    auto w = j::from_text<Wrapper>(R"({"typ":{"language":"Bash","script":"ls","type":"ScriptRequest","shell_name":"x"}})");
    ASSERT_EQ(w.typ.v.index(), 0u);
    EXPECT_EQ(std::get<Script>(w.typ.v).script, "ls");
    EXPECT_EQ(j::to_compact(j::to_json(w)), R"({"typ":{"type":"ScriptRequest","script":"ls","language":"Bash"},"more":null})");

    EXPECT_EQ(error_of<Wrapper>(R"({"typ":{"shell_name":"x"}})"), "typ: missing field `type` at line 1 column 25");
    // Errors raised by the codec come after the object was read, so they carry the position of its
    // closing brace: column 22, one past the end of "Nope". The path still leads to the exact key.
    EXPECT_EQ(error_of<Wrapper>(R"({"typ":{"type":"Nope"}})"),
              "typ.type: unknown variant `Nope`, expected `ScriptRequest` or `TerminalRequest` at line 1 column 22");
    EXPECT_EQ(error_of<Wrapper>(R"({"typ":{"type":"TerminalRequest","shell_name":null}})"),
              "typ.shell_name: invalid type: null, expected a string at line 1 column 51");
    // A repeated key is found while the object is being read, before the codec runs, so the column
    // is that of the key itself, 37.
    EXPECT_EQ(error_of<Wrapper>(R"({"typ":{"type":"ScriptRequest","type":"ScriptRequest"}})"),
              "typ: duplicate field `type` at line 1 column 37");
    EXPECT_EQ(error_of<Wrapper>(R"({"typ":{"type":"TerminalRequest","shell_name":"sh"},"more":[{"type":"ScriptRequest","script":"x","language":"bash"}]})"),
              "more[0].language: unknown variant `bash`, expected `Bash` at line 1 column 115");
}

TEST_F(JsonRecord, FieldCodecOverridesTheMemberType) {
    EXPECT_EQ(j::from_text<LooseProfile>(R"({"executor":"claude-code"})").executor, Agent::ClaudeCode);
    // The message shows the key before and after normalising. Here both are the same, since the
    // leading space is not trimmed.
    EXPECT_EQ(error_of<LooseProfile>(R"({"executor":" AMP"})"),
              "executor: unknown executor ' AMP' (normalized to ' AMP') at line 1 column 18");
    EXPECT_EQ(j::to_compact(j::to_json(LooseProfile{Agent::Amp})), R"({"executor":"AMP"})");
}

TEST_F(JsonRecord, MemberDeclarationAndStringMaps) {
    // The id is given in braces, a form the reader accepts, and it is written back without them.
    auto m = j::from_text<Member>(std::string(R"({"id":"{)") + kId + R"(}","tags":{"b":2,"a":1}})");
    EXPECT_EQ(m.id.to_string(), kId);
    EXPECT_EQ(m.tags.at("b"), 2);
    EXPECT_EQ(j::to_compact(j::to_json(m)), std::string(R"({"id":")") + kId + R"(","tags":{"a":1,"b":2}})");
    // Maps refuse repeated keys as records do; the last value does not silently win.
    EXPECT_EQ(error_of<Member>(std::string(R"({"id":")") + kId + R"(","tags":{"a":1,"a":2}})"),
              "tags: duplicate field `a` at line 1 column 62");
}

TEST_F(JsonRecord, FromJsonAppliesTheSameRulesWithoutPositions) {
    EXPECT_EQ(j::from_json<ProfileId>(Json::parse(R"({"profile":"AMP","other":[1]})")).executor, Agent::Amp);
    // The array form works for values in memory as well as for text.
    EXPECT_EQ(j::from_json<ProfileId>(Json::parse(R"(["AMP",null])")).executor, Agent::Amp);
    EXPECT_EQ(dom_error_of<ProfileId>(Json::parse(R"({"variant":"x"})")), "missing field `executor`");
    EXPECT_EQ(dom_error_of<ProfileId>(Json::parse(R"(["AMP"])")),
              "invalid length 1, expected struct ExecutorProfileId with 2 elements");
    EXPECT_EQ(dom_error_of<ProfileId>(Json(nullptr)), "invalid type: null, expected struct ExecutorProfileId");
    EXPECT_EQ(dom_error_of<std::vector<Update>>(Json::parse(R"([{"status":"x"}])")).substr(0, 38),
              "[0].status: unknown variant `x`, expec");
    // The other fields are missing too, but the range error comes first: absent fields are looked
    // for after the given values are read.
    EXPECT_EQ(dom_error_of<Scalars>(Json::parse(R"({"u16":70000})")), "u16: invalid value: integer `70000`, expected u16");
}

TEST_F(JsonRecord, OptionalTopLevelAcceptsNull) {
    EXPECT_FALSE(j::from_text<std::optional<ProfileId>>(" null ").has_value());
    EXPECT_TRUE(j::from_text<std::optional<ProfileId>>(R"({"executor":"AMP"})").has_value());
    // Empty text is not the same as null, so even an optional needs a value to be present.
    EXPECT_EQ(error_of<std::optional<ProfileId>>(""), "EOF while parsing a value at line 1 column 0");
}

TEST_F(JsonRecord, SyntaxErrorsInsideRecordsAreSyntax) {
    try {
        j::from_text<ProfileId>(R"({"executor":"AMP" "variant":1})");
        FAIL();
    } catch (const j::DecodeError& e) {
        // The malformed text ends the read at the unexpected quote, column 19, so the wrong type
        // given for variant is never reached.
        EXPECT_TRUE(e.is_syntax());
        EXPECT_EQ(e.message_with_position(), "expected `,` or `}` at line 1 column 19");
    }
    EXPECT_EQ(error_of<ProfileId>(R"({"executor":"AMP"} x)"), "trailing characters at line 1 column 20");
    // Spaces, tabs and line breaks may follow the value; anything else there, such as the x above,
    // is refused.
    EXPECT_EQ(j::from_text<ProfileId>(" {\"executor\":\"AMP\"} \n\t\r\n").executor, Agent::Amp);
}

}  // namespace

namespace {

using rec::Scalars;

// The direct text writer and the document path must agree byte for byte: routes
// answer lists through the first, and clients compared them with the second.
template <class T>
void expect_same_text(const T& value) {
    // Compares the two paths with each other and not with a fixed string, so it shows agreement;
    // the expected bytes themselves are pinned by the tests above.
    EXPECT_EQ(j::to_json_text(value), j::to_compact(j::to_json(value)));
}

// A plain TEST, so the fixture's SetUp and its environment are not involved.
TEST(JsonRecordText, WritesTheBytesOfTheDocumentPath) {
    Scalars s;
    s.flag = true;
    s.i8 = -128;
    s.u16 = 65535;
    s.i32 = -7;
    s.u64 = 18446744073709551615ull;
    s.ratio = 0.1;
    std::string reason;
    s.at = *DateTime::parse_rfc3339("2026-12-27T01:02:03.456Z", reason);
    s.extra = Json::parse(R"({"b":[1,2.5,null,"x\u0001"],"a":{}})");
    expect_same_text(s);
    // Infinity has no JSON number form, so both paths must settle on the same substitute.
    s.ratio = std::numeric_limits<double>::infinity();
    expect_same_text(s);

    rec::Sparse sparse;
    expect_same_text(sparse);  // every skip flag leaves its key out
    sparse.token = "t\"ok\\en\n";
    // Covers repair of invalid UTF-8 and an empty string within a list.
    sparse.params = {"a", "\xff\xfe broken", ""};
    sparse.mcp = Json::object({{"k", 1}});
    sparse.count = 3;
    expect_same_text(sparse);

    // The second step ends with a null pointer, so both a nested record and a null are written.
    rec::Step chain{"first", std::make_unique<rec::Step>(rec::Step{"second", nullptr})};
    expect_same_text(chain);

    rec::Wrapper wrapper{{rec::Script{"echo \u00e9", rec::Lang::Bash}},
                         std::vector<rec::Action>{{rec::Terminal{"zsh"}}}};
    expect_same_text(wrapper);  // a codec without a text form goes through its document
    expect_same_text(rec::LooseProfile{rec::Agent::Gemini});
    // The id differs on each run, which is harmless because both sides write the same value.
    expect_same_text(rec::Member{Uuid::new_v4(), {{"z", 1}, {"a", -2}}});
    // The empty cases: a list without elements, then an optional without a value at the top level.
    expect_same_text(std::vector<rec::Member>{});
    expect_same_text(std::optional<rec::Member>{});
}

}  // namespace
