/*
 * Checks the text helpers with tables of input and expected output: branch slugs, UTF-8 repair,
 * quoting, case folding, prompts, JWT payloads, base64 and approval records. Non-ASCII text is
 * spelled as byte escapes, so the expected values are exact bytes. The b64url encoder defined here
 * builds the JWT payloads and is also the independent reference for the base64 round trips, so a
 * change to it affects both groups.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "utils/approvals.hpp"
#include "utils/base64.hpp"
#include "utils/jwt.hpp"
#include "utils/prompt.hpp"
#include "utils/text.hpp"

namespace {

using namespace orvanta::utils;

TEST(GitBranchIdTest, Cases) {
    struct Case {
        std::string title, slug;
    };
    // Literals such as "\x9F" "e" are split because a hex escape swallows every hex digit after
    // it; joined, the e would become part of the escape. The rows show that runs of other
    // characters shrink to one hyphen, that none is left at either end, and that a title with
    // nothing usable falls back to "task".
    const Case cases[] = {
        {"Add login page!", "add-login-page"},
        {"Fix m\xC3\xBC" "nchen caf\xC3\xA9 bug", "fix-munchen-cafe-bug"},
        {"!!! ???", "task"},
        {"", "task"},
        {"  --Leading and trailing--  ", "leading-and-trailing"},
        {"Stra\xC3\x9F" "e \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "strasse-privet"},
        {"\xE4\xB8\xAD", "task"},  // no ASCII form: "[?]" becomes nothing
        {"v2.0 release", "v2-0-release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(text::git_branch_id(c.title), c.slug);
    }
}

TEST(GitBranchIdTest, LongTitlesAreCutWithoutTrailingHyphen) {
    // 40 letters and spaces; the cut at 32 would end on a hyphen.
    const std::string title = "abcdefghij abcdefghij abcdefghij abcdefg";
    const std::string slug = text::git_branch_id(title);
    EXPECT_LE(slug.size(), 32u);
    EXPECT_NE(slug.back(), '-');
    EXPECT_EQ(slug, "abcdefghij-abcdefghij-abcdefghij");
    // The limit counts hyphens too. The slug above fills it exactly, 10 + 1 + 10 + 1 + 10 = 32.
    // Here the first three words take 31, so character 32 is the hyphen before xyz; it is dropped
    // and the slug ends up 31 long.
    EXPECT_EQ(text::git_branch_id("abcdefghij abcdefghij abcdefghi xyz"), "abcdefghij-abcdefghij-abcdefghi");
}

TEST(TextTest, ShortUuidAndFolderName) {
    const auto id = Uuid::parse("3f2a9c01-1111-4222-8333-444455556666");
    ASSERT_TRUE(id);
    EXPECT_EQ(text::short_uuid(*id), "3f2a");
    EXPECT_EQ(text::short_uuid(Uuid::new_v4()).size(), 4u);
    // Just the leading "kiv/" is cut. Another prefix stays together with its slash, "kiv" without
    // a slash stays whole, and a bare "kiv/" leaves an empty name that callers have to expect.
    EXPECT_EQ(text::branch_to_folder_name("kiv/feature-1a2b"), "feature-1a2b");
    EXPECT_EQ(text::branch_to_folder_name("feature/x"), "feature/x");
    EXPECT_EQ(text::branch_to_folder_name("kiv"), "kiv");
    EXPECT_EQ(text::branch_to_folder_name("kiv/"), "");
}

TEST(TextTest, LossyUtf8AndTrim) {
    EXPECT_EQ(text::from_utf8_lossy("ok"), "ok");
    EXPECT_EQ(text::from_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(text::from_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");        // one maximal subpart
    // ED may be followed only by 80 to 9F, so A0 does not continue it. Each of the three bytes is
    // replaced alone, while the cut-off but well-begun sequence above gives a single mark.
    EXPECT_EQ(text::from_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_TRUE(text::is_valid_utf8("\xEF\xBF\xBD"));
    // An overlong form of "/": two bytes for a character that fits in one, which UTF-8 forbids.
    EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));
    // C2 A0 is the no-break space, so trimming goes by Unicode white space and not by ASCII alone.
    // The space between x and y stays.
    EXPECT_EQ(text::trim(" \t\xC2\xA0x y\n"), "x y");
    EXPECT_EQ(text::trim_start("  hi  "), "hi  ");
}

// ASCII is passed over a word at a time: a byte past it is looked at wherever it falls.
TEST(TextTest, Utf8CheckSeesEveryByteWhereverItFalls) {
    for (std::size_t at = 0; at <= 19; ++at) {
        for (const auto& [inserted, valid] : {std::pair<std::string, bool>{"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true},
                                              {"\xFF", false}, {"\xC3", false}, {"\x80", false}}) {
            // With words of 8 bytes, 19 letters make two words and a tail of 3, so the insertion
            // point passes through the words, their borders and the tail.
            std::string bytes(19, 'a');
            bytes.insert(at, inserted);
            EXPECT_EQ(text::is_valid_utf8(bytes), valid) << at;
            // Cut right after the insertion, the text ends with the inserted bytes. A lone C3 then
            // meets the end of the input instead of a letter, and must be refused there too.
            EXPECT_EQ(text::is_valid_utf8(bytes.substr(0, at + inserted.size())), valid) << at;
        }
    }
}

// Error messages of the database and the JSON readers, path log lines and the executor
// records' dumps all quote through this one function.
TEST(TextTest, DebugQuotedEscapesWhatIsNotPrintable) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain /a/b.c", R"("plain /a/b.c")"},
        {"say \"hi\" \\", R"("say \"hi\" \\")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("nul\0", 4), R"("nul\0")"},
        {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")"},
        {"next line \xC2\x85", R"("next line \u{85}")"},
        {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},
        {"na\xC3\xAFve \xE2\x9C\x93", "\"na\xC3\xAFve \xE2\x9C\x93\""},
        {"broken \xFF end", R"("broken \u{fffd} end")"},
        {"", R"("")"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::debug_quoted(in), out) << in;
}

// Header names, schemes and settings compare in ASCII only: UTF-8 bytes stay as they are.
TEST(TextTest, AsciiLowerFoldsOnlyAToZ) {
    // The characters @, [, ` and { stand directly outside the ranges A-Z and a-z, so a bound that
    // is off by one shows up here.
    EXPECT_EQ(text::ascii_lower("Content-Disposition: TRUE @[`{"), "content-disposition: true @[`{");
    EXPECT_EQ(text::ascii_lower("\xC3\x89T\xC3\xA9 \xFF"), "\xC3\x89t\xC3\xA9 \xFF");
    EXPECT_EQ(text::ascii_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_TRUE(text::ascii_iequals("Application/JSON", "application/json"));
    EXPECT_FALSE(text::ascii_iequals("json", "jsonx"));
    EXPECT_FALSE(text::ascii_iequals("\xC3\x89", "\xC3\xA9"));
    // These two differ only in bit 0x20 (5B and 7B), just as the two cases of a letter do. A
    // comparison that ignored that bit without a range check would call them equal.
    EXPECT_FALSE(text::ascii_iequals("[", "{"));
}

TEST(StripTerminalEscapes, KeepsPrintableTextAndLineFeeds) {
    const auto strip = [](std::string_view s) { return text::strip_terminal_escapes(s, text::Controls::Drop); };
    EXPECT_EQ(strip("\x1b[31mred\x1b[0m\n"), "red\n");
    EXPECT_EQ(strip("10%\r20%\r100%\n"), "10%20%100%\n");
    // Four kinds of sequence in one line: a title string ended by BEL, a character set choice that
    // takes one more byte after the parenthesis, a bracket sequence with its parameters, and a
    // two-byte escape. The tab and the first BEL go as plain controls.
    EXPECT_EQ(strip("a\tb\x07\x1b]0;title\x07" "c\x1b(Bd\x1b[2K\x1b" "7e"), "abcde");
    // C2 9B is U+009B, the single-character form of ESC [, so "1m" belongs to the sequence and
    // goes with it.
    EXPECT_EQ(strip("\xc2\x9b" "1mx\xc3\xa9"), "x\xc3\xa9");
    EXPECT_EQ(strip("trailing\x1b"), "trailing");
}

// Without dropping controls only the sequences go: a tab or a carriage return stays.
TEST(StripTerminalEscapes, KeepsControlsOutsideSequencesWhenAsked) {
    EXPECT_EQ(text::strip_terminal_escapes("\x1b[1m80\x1b[0m\t\r"), "80\t\r");
    // The title string may also end with ESC and a backslash instead of BEL.
    EXPECT_EQ(text::strip_terminal_escapes("\x1b]0;t\x1b\\a\x1b(Bb\xc2\x9b" "2Jc"), "abc");
}

TEST(TextTest, FoldCaseLowersEveryScriptAndMendsBrokenBytes) {
    struct Case {
        const char* text;
        const char* folded;
    };
    // The Greek row ends on U+03C3, not on the word-final form U+03C2: a letter is lowered without
    // regard to its place in the word. In the last row one broken byte becomes the three bytes of
    // U+FFFD, so the folded text can be longer than its source.
    const Case cases[] = {
        {"README.Md", "readme.md"},
        {"\xC3\x84RGER \xC3\x96L", "\xC3\xA4rger \xC3\xB6l"},                  // Latin-1
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},          // Greek
        {"\xD0\x9F\xD0\xA0\xD0\x90\xD0\x92", "\xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2"},  // Cyrillic
        {"\xC5\x81\xC3\x93" "D\xC5\xB9", "\xC5\x82\xC3\xB3" "d\xC5\xBA"},          // Latin Extended-A
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},          // no case
        {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                                             // broken byte
    };
    for (const auto& c : cases) EXPECT_EQ(text::fold_case(c.text), c.folded) << c.text;
    EXPECT_EQ(text::upper_code_point(U'\u00E9'), U'\u00C9');
    EXPECT_TRUE(text::is_alnum_code_point(U'\u0416'));
    EXPECT_FALSE(text::is_alnum_code_point(U'\u2014'));
}

TEST(PromptTest, BuildAndExtract) {
    const std::string sep(prompt::kPromptSeparator);
    EXPECT_EQ(sep.size(), 52u);
    // Absent and empty parts are skipped, and with no part left the separator is omitted too. A
    // part made of spaces counts as present, as a later check shows.
    EXPECT_EQ(prompt::build_full_prompt("go", {}), "go");
    EXPECT_EQ(prompt::build_full_prompt("go", {std::nullopt, std::string()}), "go");
    const std::string full = prompt::build_full_prompt("go", {std::string("A"), std::nullopt, std::string("B")});
    EXPECT_EQ(full, "A\n\nB\n\n" + sep + "\ngo");
    EXPECT_EQ(prompt::build_full_prompt("go", {std::string("  ")}), "  \n\n" + sep + "\ngo");
    EXPECT_EQ(prompt::extract_visible_prompt(full), "go");
    EXPECT_EQ(prompt::extract_visible_prompt("  plain"), "  plain");
    // White space is removed after the separator, but not at the end, and a text without a
    // separator comes back untouched.
    EXPECT_EQ(prompt::extract_visible_prompt("x" + sep + "  hi  "), "hi  ");
    EXPECT_EQ(prompt::extract_visible_prompt("x" + sep), "");
    // With two separators the result is what stands between them; the tail is not returned.
    EXPECT_EQ(prompt::extract_visible_prompt("a" + sep + "mid" + sep + "tail"), "mid");
}

std::string b64url(std::string_view bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    // Counts the bits not yet written. It never exceeds 12, so the high bits that acc loses while
    // shifting are no longer needed. "hi" is 68 69: it yields 26 (a) and 6 (G), and the 4 bits
    // left over are filled up with zeros to 36 (k), giving "aGk".
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

TEST(JwtTest, UserIdFromPayload) {
    const std::string payload = b64url(R"({"sub":"user-42","exp":1})");
    // Exactly three parts are needed, though the last may be empty; one dot fewer or more gives no
    // id. The payload must be an unpadded URL-safe encoding of a JSON object whose sub is a
    // string.
    EXPECT_EQ(jwt::extract_user_id_from_jwt("h." + payload + ".anything"), "user-42");
    EXPECT_EQ(jwt::extract_user_id_from_jwt("h." + payload + "."), "user-42");
    EXPECT_FALSE(jwt::extract_user_id_from_jwt("h." + payload));
    EXPECT_FALSE(jwt::extract_user_id_from_jwt("h." + payload + ".s.x"));
    EXPECT_FALSE(jwt::extract_user_id_from_jwt("h." + b64url(R"({"sub":7})") + ".s"));
    EXPECT_FALSE(jwt::extract_user_id_from_jwt("h." + b64url("[1]") + ".s"));
    EXPECT_FALSE(jwt::extract_user_id_from_jwt("h." + b64url("not json") + ".s"));
    EXPECT_FALSE(jwt::extract_user_id_from_jwt("h." + payload + "==.s"));
    EXPECT_FALSE(jwt::extract_user_id_from_jwt("h.a+b/.s"));
    EXPECT_FALSE(jwt::extract_user_id_from_jwt(""));
}

TEST(JwtTest, StrictBase64) {
    EXPECT_EQ(base64::decode_url("aGk"), "hi");
    // k is 36 (100100) and l is 37 (100101). Three characters carry 18 bits for two bytes, and the
    // 2 bits left over must be zero, so each byte string has one spelling.
    EXPECT_FALSE(base64::decode_url("aGl"));  // non-zero trailing bits
    EXPECT_FALSE(base64::decode_url("a"));
    EXPECT_EQ(base64::decode_url(""), "");
}

// Every length modulo 3 and every byte value, in both alphabets, against the
// test's own encoder above; the standard alphabet is padded, the URL-safe one not.
TEST(Base64Test, EncodesAndDecodesBothAlphabets) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 255, 256}) {
        // Takes the last n bytes, so short inputs hold high values: FD FE FF becomes "_f7_", or
        // "/f7/" in the standard alphabet. For n = 0 the position equals the size, which substr
        // allows.
        const std::string bytes = all.substr(256 - n);
        const std::string url = b64url(bytes);
        EXPECT_EQ(base64::encode_url(bytes), url) << n;
        EXPECT_EQ(base64::decode_url(url), bytes) << n;
        std::string standard = url;
        for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
        while (standard.size() % 4 != 0) standard += '=';
        EXPECT_EQ(base64::encode(bytes), standard) << n;
        EXPECT_EQ(base64::decode(standard), bytes) << n;
    }
    EXPECT_EQ(base64::encode("x-access-token:t"), "eC8cW0Kgs9JpgZ8lDS79fV==");
    EXPECT_EQ(base64::decode("aGk"), "hi");     // padding may be left out
    EXPECT_FALSE(base64::decode("aG-k"));        // the other alphabet
    EXPECT_FALSE(base64::decode_url("aGk="));   // no padding in tokens
    EXPECT_FALSE(base64::decode_url("a+b/"));
}

TEST(ApprovalsTest, FromCreate) {
    approvals::CreateApprovalRequest req{"Bash", approvals::Json{{"command", "ls"}}, "call-1"};
    const auto ep = Uuid::new_v4();
    const auto a = approvals::ApprovalRequest::from_create(req, ep);
    const auto b = approvals::ApprovalRequest::from_create(req, ep);
    EXPECT_EQ(a.timeout_at - a.created_at, std::chrono::seconds(3600));
    EXPECT_NE(a.id, b.id);
    const auto parsed = Uuid::parse(a.id);
    ASSERT_TRUE(parsed);
    // The text form is unchanged by a round trip, so the id is already in canonical form. Index 14
    // is the version digit: 8 digits, a hyphen, 4 digits and a hyphen come before it.
    EXPECT_EQ(parsed->to_string(), a.id);
    EXPECT_EQ(a.id[14], '4');
    EXPECT_EQ(a.tool_name, "Bash");
    EXPECT_EQ(a.tool_input, req.tool_input);
    EXPECT_EQ(a.tool_call_id, "call-1");
    EXPECT_EQ(a.execution_process_id, ep);
}

TEST(ApprovalsTest, StatusJson) {
    namespace json = orvanta::utils::json;
    using approvals::ApprovalStatus;
    const std::pair<ApprovalStatus, std::string> cases[] = {
        {ApprovalStatus::pending(), R"({"status":"pending"})"},
        {ApprovalStatus::approved(), R"({"status":"approved"})"},
        {ApprovalStatus::denied("no"), R"({"status":"denied","reason":"no"})"},
        {ApprovalStatus::denied(), R"({"status":"denied","reason":null})"},
        {ApprovalStatus::timed_out(), R"({"status":"timed_out"})"},
    };
    for (const auto& [status, text] : cases) {
        // Texts are compared, so key order counts: status comes before reason.
        EXPECT_EQ(json::to_compact(json::to_json(status)), text);
        EXPECT_EQ(json::from_text<ApprovalStatus>(text), status);
    }
    // Writing gives an explicit null for a missing reason, but reading also accepts the key left
    // out.
    EXPECT_EQ(json::from_text<ApprovalStatus>(R"({"status":"denied"})"), ApprovalStatus::denied());
    EXPECT_THROW(json::from_text<ApprovalStatus>(R"({"status":"maybe"})"), json::DecodeError);

    const auto ep = *Uuid::parse("3f2a9c01-1111-4222-8333-444455556666");
    const approvals::ApprovalResponse r{ep, ApprovalStatus::approved()};
    const std::string rt = json::to_compact(json::to_json(r));
    EXPECT_EQ(rt, R"({"execution_process_id":"3f2a9c01-1111-4222-8333-444455556666","status":{"status":"approved"}})");
    EXPECT_EQ(json::from_text<approvals::ApprovalResponse>(rt), r);
}

}  // namespace
