/*
 * Checks strict JSON parsing, in-memory walking and JSON writing by comparing exact results: error
 * texts with line and column, value kinds, and output bytes. Malformed text goes through
 * strict_error, which turns a thrown DecodeError into a string, so most error tests are plain
 * comparisons. Valid text is parsed into a Json, inspected, and often written again to show that
 * order, number forms and escapes survive. The expected columns count bytes from 1 on the current
 * line, so changing an input string means recounting its column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/temp_env.hpp"
#include "utils/json/reader.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace j = orvanta::utils::json;
using j::Json;

// GoogleTest builds a new fixture object for each test, so env_ is fresh and is applied before the
// test body runs.
class JsonReader : public ::testing::Test {
protected:
    void SetUp() override { env_.apply(); }
    orvanta::testing::TestEnv env_;
};

struct Case {
    std::string text;
    std::string error;
};

// The flag behind syntax is written only when a DecodeError is caught. Callers therefore start it
// at the opposite of what they expect, so a parse that succeeds cannot leave the expected value
// behind.
std::string strict_error(const std::string& text, bool* syntax = nullptr) {
    try {
        j::parse_strict(text);
    } catch (const j::DecodeError& e) {
        if (syntax) *syntax = e.is_syntax();
        // Syntax answers show the message alone; the path is kept for logs.
        return e.is_syntax() ? e.message_with_position() : e.what();
    }
    // No expected error has this text, so input that is wrongly accepted fails the comparison.
    return "<no error>";
}

TEST_F(JsonReader, SyntaxErrorsNameWhereReadingStopped) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"trux", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12zz")", "invalid escape at line 1 column 7"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n{}", "trailing characters at line 2 column 1"},
        {"{\n\"a\":\n}", "expected value at line 3 column 1"},
        {"[\r\n  1,\n  tru", "EOF while parsing a value at line 3 column 5"},
        {R"({"a":[1,{"b":x}]})", "expected value at line 1 column 14"},
    };
    for (const auto& c : cases) {
        bool syntax = false;
        EXPECT_EQ(strict_error(c.text, &syntax), c.error) << c.text;
        EXPECT_TRUE(syntax) << c.text;
    }
}

// The path is kept even when the text itself is malformed. what() puts it before the message,
// which is why strict_error uses message_with_position() for syntax errors. The x is the
// fourteenth byte of the input.
TEST_F(JsonReader, SyntaxErrorsKeepThePathOfTheValue) {
    try {
        j::parse_strict(R"({"a":[1,{"b":x}]})");
        FAIL();
    } catch (const j::DecodeError& e) {
        EXPECT_EQ(e.path(), "a[1].b");
        EXPECT_STREQ(e.what(), "a[1].b: expected value at line 1 column 14");
    }
}

TEST_F(JsonReader, DuplicateKeysAreRefusedAtEveryLevel) {
    // Starts true so that the later EXPECT_FALSE proves the handler ran: a repeated key is a data
    // error, not a syntax error.
    bool syntax = true;
    // The position is the closing quote of the second key: `{"a":1,` takes 7 bytes and `"a"` the
    // next 3, giving column 10.
    EXPECT_EQ(strict_error(R"({"a":1,"a":1})", &syntax), "duplicate field `a` at line 1 column 10");
    EXPECT_FALSE(syntax);
    // The path stops at the object that holds the repeated key; the key itself appears in the
    // message.
    EXPECT_EQ(strict_error(R"([{"x":{"b":1,"b":2}}])"), "[0].x: duplicate field `b` at line 1 column 16");
    // Large objects take the set-based check.
    std::string big = "{";
    for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The 40 generated keys plus "last" make 41 entries, so a large object without repeats still
    // passes.
    EXPECT_EQ(j::parse_strict(big + "\"last\":0}").size(), 41u);
    // big ends with a comma, and the repeated `"k3"` adds 4 bytes up to its closing quote, hence
    // size + 4.
    EXPECT_EQ(strict_error(big + "\"k3\":0}"), "duplicate field `k3` at line 1 column " + std::to_string(big.size() + 4));
}

TEST_F(JsonReader, NestingIsLimitedTo127Levels) {
    EXPECT_NO_THROW(j::parse_strict(std::string(127, '[') + std::string(127, ']')));
    // The bracket that opens level 128 is the one refused, so the column equals the depth.
    EXPECT_EQ(strict_error(std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");
    // The limit also holds inside typed values and inside skipped ones.
    auto deep = [](int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); };
    // The outer bracket is a level too: 1 + 126 = 127, exactly at the limit.
    EXPECT_NO_THROW(j::from_text<std::vector<Json>>("[" + deep(126) + "]"));
    // The object is level 1, so the last of 127 arrays would be level 128. The prefix
    // `{"payload":` is 11 bytes long, and 11 + 127 = 138.
    EXPECT_EQ(strict_error("{\"payload\":" + deep(127) + "}"), "recursion limit exceeded at line 1 column 138");
    try {
        j::parse_strict("{\"ignored\":" + deep(127) + "}");
        FAIL();
    } catch (const j::DecodeError& e) {
        EXPECT_TRUE(e.is_syntax());
        EXPECT_EQ(e.message(), "recursion limit exceeded");
    }
}

// Numbers are sorted by what they can hold. 18446744073709551615 is the largest unsigned 64-bit
// value and stays an integer, while one more becomes a double.
TEST_F(JsonReader, ValuesKeepOrderKindsAndText) {
    Json v = j::parse_strict(R"( {"z":1,"a":[true,false,null],"n":-3,"f":1.5,"big":18446744073709551615,)"
                             R"("huge":18446744073709551616,"s":"\u00e9\ud83d\ude00\n\/","neg0":-0,"tiny":1e-400} )");
    // The first key read is still the first one iterated, so objects keep insertion order instead
    // of sorting "a" before "z".
    EXPECT_EQ(v.begin().key(), "z");
    EXPECT_TRUE(v["n"].is_number_integer());
    EXPECT_TRUE(v["big"].is_number_unsigned());
    EXPECT_TRUE(v["huge"].is_number_float());
    EXPECT_EQ(v["s"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n/");
    // An integer zero has no sign, so -0 is read as a double and can be written back as -0.0.
    EXPECT_TRUE(v["neg0"].is_number_float());
    EXPECT_TRUE(std::signbit(v["neg0"].get<double>()));
    // A number too small for a double becomes zero, unlike 1e400, which is refused as out of
    // range.
    EXPECT_EQ(v["tiny"].get<double>(), 0.0);
    // Escapes are resolved on reading and not restored: the accented letter and the emoji come out
    // as plain UTF-8, and the escaped slash loses its backslash.
    EXPECT_EQ(j::to_compact(v), R"({"z":1,"a":[true,false,null],"n":-3,"f":1.5,"big":18446744073709551615,)"
                                R"("huge":1.8446744073709552e19,"s":"é😀\n/","neg0":-0.0,"tiny":0.0})");
}

TEST_F(JsonReader, PrettyLayoutUsesTwoSpacesAndEmptyContainersStayClosed) {
    Json v = j::parse_strict(R"({"a":{},"b":[],"c":[1,{"d":null}],"e":"x"})");
    EXPECT_EQ(j::to_pretty(v),
              "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ],\n  \"e\": \"x\"\n}");
    EXPECT_EQ(j::to_pretty(Json::object()), "{}");
    EXPECT_EQ(j::to_pretty(Json::array()), "[]");
    EXPECT_EQ(j::to_compact(v), R"({"a":{},"b":[],"c":[1,{"d":null}],"e":"x"})");
}

TEST_F(JsonReader, StringsAreEscapedAndRepairedOnWriting) {
    // The value mixes characters that need escapes with two faults: a lone \xff, and a three-byte
    // sequence cut short after \xe2\x82. Each fault becomes one replacement character, so the two
    // bytes of the cut sequence do not give two. The byte \x7f passes through unescaped.
    Json v = std::string("q\"b\\n\n\t\x1f\x7f\xc3\xa9 bad\xff\xe2\x82!");
    EXPECT_EQ(j::to_compact(v), "\"q\\\"b\\\\n\\n\\t\\u001f\x7f\xc3\xa9 bad\xef\xbf\xbd\xef\xbf\xbd!\"");
    EXPECT_EQ(j::to_valid_utf8("a\xe2\x82"), "a\xef\xbf\xbd");
    // These three are the edges of UTF-8: an overlong two-byte form of U+0000, the highest code
    // point U+10FFFF, and the first value beyond it.
    EXPECT_FALSE(j::is_valid_utf8("\xc0\x80"));
    EXPECT_TRUE(j::is_valid_utf8("\xf4\x8f\xbf\xbf"));
    EXPECT_FALSE(j::is_valid_utf8("\xf4\x90\x80\x80"));
}

// Strings are scanned several bytes at a time: each byte that needs care must be
// found wherever it stands in a long string, on writing and on reading.
TEST_F(JsonReader, SpecialBytesAreFoundAtEveryPositionOfALongString) {
    struct Special {
        std::string raw;      // the bytes in the value
        std::string written;  // as the writer puts them
        std::string error;    // the reader's error for the raw bytes in JSON text, or "" when they read back
    };
    const Special specials[] = {
        {"\"", "\\\"", "expected `,` or `}`"},  // the raw quote ends the string early
        {"\\", "\\\\", "invalid escape"},
        {"\n", "\\n", "control character"},
        {std::string(1, '\0'), "\\u0000", "control character"},
        {"\x1f", "\\u001f", "control character"},
        {"\x7f", "\x7f", ""},
        {"\xc3\xa9", "\xc3\xa9", ""},
        {"\xf0\x9f\x9a\x80", "\xf0\x9f\x9a\x80", ""},
        {"\xff", "\xef\xbf\xbd", "invalid unicode code point"},
        {"\xe2\x82", "\xef\xbf\xbd", "invalid unicode code point"},
    };
    for (const auto& sp : specials) {
        // The special bytes move through 20 filler bytes, and at least one x follows them even
        // when at is 19. That x matters: a raw backslash becomes \x, which is no escape, and the
        // cut sequence meets an ordinary byte instead of the end of the string.
        for (std::size_t at = 0; at < 20; ++at) {
            const std::string before(at, 'a'), after(20 - at, 'x');
            const std::string value = before + sp.raw + after;
            EXPECT_EQ(j::to_compact(Json(value)), "\"" + before + sp.written + after + "\"") << at;
            // The writer replaces bad bytes, so the round trip is compared with the repaired
            // value, not the raw one.
            EXPECT_EQ(j::parse_strict(j::to_compact(Json(value))), Json(j::to_valid_utf8(value))) << at;
            const std::string text = R"({"k":")" + value + "\"}";
            if (sp.error.empty()) {
                EXPECT_EQ(j::parse_strict(text), (Json{{"k", value}})) << at;
            } else {
                // The column moves with at, so only the message part is looked for.
                EXPECT_NE(strict_error(text).find(sp.error), std::string::npos) << at << ": " << strict_error(text);
            }
        }
    }
}

// The list pins where the notation changes: 1e15 is written out in full but 1e16 uses an exponent,
// and 0.00001 is plain while 1e-6 is not. Whole numbers keep ".0" so that they read back as
// doubles.
TEST_F(JsonReader, DoublesUseTheShortestExactText) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},       {0.1, "0.1"},       {1e20, "1e20"},         {1e16, "1e16"},
        {1e15, "1000000000000000.0"},           {1.5e-7, "1.5e-7"},     {0.00001, "0.00001"},
        {1e-6, "1e-6"},     {123456.789, "123456.789"},                 {-2.5, "-2.5"},
        {-0.0, "-0.0"},     {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(j::format_double(d), text);
    // JSON has no form for NaN, so null is written.
    EXPECT_EQ(j::to_compact(Json(NAN)), "null");
}

// The one writer in the stored logs' style: byte for byte the JSON library's compact
// dump, strict about UTF-8, and a patch's operations with "op" first; the default
// style keeps its own numbers and replaces bad bytes.
TEST_F(JsonReader, TheStoredStyleIsTheLibrarysDump) {
    const j::CompactStyle stored{.strict_utf8 = true, .library_forms = true};
    const char* samples[] = {
        R"({"f":[1e20,1.5e-7,0.1,-0.0,3.0],"i":[-9223372036854775808,18446744073709551615]})",
        R"({"s":"tab\t \u00e9 \u4e2d \ud83d\ude00 \u001f \"q\" \\"})",
        R"([[],{},null,true,"",{"k":[{}]}])",
    };
    for (const char* sample : samples) {
        SCOPED_TRACE(sample);
        const Json v = j::parse_strict(sample);
        std::string out;
        j::append_compact(out, v, stored);
        // The -1 asks the library for output without line breaks or indentation, and false leaves
        // non-ASCII characters unescaped.
        EXPECT_EQ(out, v.dump(-1, ' ', false, Json::error_handler_t::strict));
    }
    // The library would write 1e+20 here, so this shows that the default style does not share its
    // number form.
    EXPECT_EQ(j::to_compact(Json(1e20)), "1e20");
    const Json patch = j::parse_strict(R"([{"path":"/a","op":"add","value":{"path":1,"op":2}},3])");
    std::string out;
    // Only the objects directly in the patch array are reordered. The inner value keeps "path"
    // before "op", and the plain 3 passes through.
    j::append_compact(out, patch, {.strict_utf8 = true, .library_forms = true, .patch_ops_first = true});
    EXPECT_EQ(out, R"([{"op":"add","path":"/a","value":{"path":1,"op":2}},3])");
    const Json bad = Json(std::string("\xC3\xA9 \xFF"));
    out.clear();
    // The same value is refused in strict mode and repaired by the default style on the next line,
    // so the choice of style decides whether bad bytes are an error.
    EXPECT_THROW(j::append_compact(out, bad, stored), Json::type_error);
    EXPECT_EQ(j::to_compact(bad), "\"\xC3\xA9 \xEF\xBF\xBD\"");
}

TEST_F(JsonReader, DomReaderWalksValuesInMemory) {
    Json v = j::parse_strict(R"({"a":[1,2],"b":"x"})");
    // The reader is driven in document order: open a container, ask for the next key or element,
    // read that value, and stop when the answer is false. The inner array is read to its end and
    // closed before the next key is requested.
    j::DomReader r(v);
    ASSERT_EQ(r.kind(), j::ValueKind::Object);
    r.begin_object();
    std::string_view key;
    ASSERT_TRUE(r.next_key(key));
    EXPECT_EQ(key, "a");
    r.begin_array();
    int sum = 0;
    while (r.next_element()) sum += r.read_integer<int>();
    r.end_array();
    EXPECT_EQ(sum, 3);
    ASSERT_TRUE(r.next_key(key));
    EXPECT_EQ(r.read_string(), "x");
    EXPECT_FALSE(r.next_key(key));
    r.end_object();
}

}  // namespace
