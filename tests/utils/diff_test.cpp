/*
 * Checks the making, joining and splitting of unified diffs. Hunk creation is tested on fixed
 * texts, on random texts whose edit script is compared with a longest common subsequence, and on a
 * large input. Joining puts file headers before cleaned hunks, and extraction takes hunks back out
 * of diff text that may lack ranges or headers. The last test sends a diff record through JSON and
 * back.
 */
#include "utils/diff.hpp"

#include <random>

#include <gtest/gtest.h>

namespace {

using namespace orvanta::utils::diff;

TEST(UnifiedDiffTest, HunkCases) {
    struct Case {
        const char* name;
        std::string old_text, new_text, hunk;
    };
    // One hunk covers the whole text, unchanged lines included, and its header counts the lines on
    // each side. Inserting b between a and c gives -1,2 +1,3. Empty text counts as one empty line,
    // so its range is 1,1 and not 0,0.
    const Case cases[] = {
        {"replace one line", "a\nb\n", "a\nc\n", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
        {"missing final line feed is not shown", "x", "x\n", "@@ -1,1 +1,1 @@\n x\n"},
        {"empty old text is one empty line", "", "abc", "@@ -1,1 +1,1 @@\n-\n+abc\n"},
        {"equal texts", "p\nq\n", "p\nq\n", "@@ -1,2 +1,2 @@\n p\n q\n"},
        {"removals before additions in a replaced run", "a\nb\nc\nd\n", "a\nx\ny\nd\n",
         "@@ -1,4 +1,4 @@\n a\n-b\n-c\n+x\n+y\n d\n"},
        {"insert in the middle", "a\nc\n", "a\nb\nc\n", "@@ -1,2 +1,3 @@\n a\n+b\n c\n"},
        {"delete at the start", "a\nb\n", "b\n", "@@ -1,2 +1,1 @@\n-a\n b\n"},
        {"carriage returns stay in the line", "a\r\n", "b\r\n", "@@ -1,1 +1,1 @@\n-a\r\n+b\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(create_unified_diff_hunk(c.old_text, c.new_text), c.hunk);
    }
}

TEST(UnifiedDiffTest, FileHeader) {
    EXPECT_EQ(create_unified_diff("docs/notes.md", "a\n", "b\n"),
              "--- a/docs/notes.md\n+++ b/docs/notes.md\n@@ -1,1 +1,1 @@\n-a\n+b\n");
}

// Applying the hunk's body to the old lines must give the new lines, and the edit
// script must be as short as the longest common subsequence allows.
TEST(UnifiedDiffTest, RandomEditsAreMinimalAndConsistent) {
    // The fixed seed makes each run produce the same texts, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> a, b;
        const int na = static_cast<int>(rng() % 30), nb = static_cast<int>(rng() % 30);
        // With just four different lines, repeats are frequent and many alignments compete, which
        // puts the minimality check under strain.
        for (int i = 0; i < na; ++i) a.push_back(std::string(1, static_cast<char>('a' + rng() % 4)) + "\n");
        for (int i = 0; i < nb; ++i) b.push_back(std::string(1, static_cast<char>('a' + rng() % 4)) + "\n");
        std::string old_text, new_text;
        for (auto& l : a) old_text += l;
        for (auto& l : b) new_text += l;
        // The expected lines must follow the rule that an empty text is one empty line, or the
        // rebuilt lists would not match.
        if (old_text.empty()) a = {"\n"};
        if (new_text.empty()) b = {"\n"};
        const std::string hunk = create_unified_diff_hunk(old_text, new_text);

        std::vector<std::string> rebuilt_old, rebuilt_new;
        std::size_t changes = 0;
        // The first line is the @@ header, and the body starts after its line feed.
        std::size_t pos = hunk.find('\n') + 1;
        while (pos < hunk.size()) {
            const std::size_t nl = hunk.find('\n', pos);
            // The sign is skipped and the line feed kept: for "-a\n" at pos 0, nl is 2 and
            // substr(1, 2) gives "a\n", the form held in a and b.
            const std::string line = hunk.substr(pos + 1, nl - pos);
            const char sign = hunk[pos];
            // A context line has a space as its sign and goes into both lists, a removal into the
            // old one and an addition into the new one.
            if (sign != '+') rebuilt_old.push_back(line);
            if (sign != '-') rebuilt_new.push_back(line);
            if (sign != ' ') ++changes;
            pos = nl + 1;
        }
        ASSERT_EQ(rebuilt_old, a);
        ASSERT_EQ(rebuilt_new, b);
        // lcs[i][j] is the length of the longest common subsequence of a from i on and b from j
        // on. The extra row and column of zeros stand for an exhausted side.
        std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
        // Both loops run backwards because a cell needs its neighbours at i + 1 and j + 1. Testing
        // before the decrement lets the unsigned index reach 0 and stop without wrapping.
        for (std::size_t i = a.size(); i-- > 0;)
            for (std::size_t j = b.size(); j-- > 0;)
                lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
        // Lines outside the common subsequence must each be removed or added. For x,y against x,z
        // the length is 1, so 2 + 2 - 2 = 2 changes.
        ASSERT_EQ(changes, a.size() + b.size() - 2 * static_cast<std::size_t>(lcs[0][0]));
    }
}

TEST(UnifiedDiffTest, LargeFilesDiffQuickly) {
    std::string old_text, new_text;
    for (int i = 0; i < 20000; ++i) {
        old_text += "line " + std::to_string(i) + "\n";
        // Every hundredth line differs, which makes 200 of 20000.
        new_text += (i % 100 == 0 ? "changed " : "line ") + std::to_string(i) + "\n";
    }
    const std::string hunk = create_unified_diff_hunk(old_text, new_text);
    EXPECT_EQ(hunk.substr(0, hunk.find('\n')), "@@ -1,20000 +1,20000 @@");
    std::size_t added = 0;
    // The hunk has no file header, so a plus after a line feed marks an added line and there is no
    // +++ line to miscount.
    for (std::size_t p = hunk.find("\n+"); p != std::string::npos; p = hunk.find("\n+", p + 1)) ++added;
    EXPECT_EQ(added, 200u);
}

TEST(ConcatenateDiffHunksTest, Cases) {
    const std::string header = "--- a/f.txt\n+++ b/f.txt\n";
    EXPECT_EQ(concatenate_diff_hunks("f.txt", {}), header);
    // The backslash note about a missing final line feed is dropped from the joined text.
    EXPECT_EQ(concatenate_diff_hunks("f.txt", {"@@ -1,1 +1,1 @@\n-a\n+b\n\\ No newline at end of file\n"}),
              header + "@@ -1,1 +1,1 @@\n-a\n+b\n");
    // A bare @@ without ranges is left out while its body stays, a missing last line feed is
    // added, and carriage returns before line feeds are removed. Text after the ranges is kept.
    EXPECT_EQ(concatenate_diff_hunks("f.txt", {"@@\n-a\n+b", "@@ -3,1 +3,1 @@ fn main()\r\n c\r\n"}),
              header + "-a\n+b\n@@ -3,1 +3,1 @@ fn main()\n c\n");
}

TEST(ExtractUnifiedDiffHunksTest, TwoHunksWithRangesAreKept) {
    const std::string h1 = "@@ -1,2 +1,2 @@\n a\n-b\n+c\n";
    const std::string h2 = "@@ -10,1 +10,2 @@\n x\n+y\n";
    EXPECT_EQ(extract_unified_diff_hunks("--- a/f\n+++ b/f\n" + h1 + h2), (std::vector<std::string>{h1, h2}));
}

TEST(ExtractUnifiedDiffHunksTest, Cases) {
    struct Case {
        const char* name;
        std::string diff;
        std::vector<std::string> hunks;
    };
    // Existing ranges are kept as written, even when the hunk is cut short, and missing ones are
    // counted from the body. In the last case no @@ line is present, so the --- and +++ lines
    // count as a removal and an addition: two old lines, one new.
    const Case cases[] = {
        {"header without ranges gets counts", "@@\n-a\n+b\n", {"@@ -1,1 +1,1 @@\n-a\n+b\n"}},
        {"no headers: one counted hunk", "-a\n+b\n", {"@@ -1,1 +1,1 @@\n-a\n+b\n"}},
        {"plain text only", "hello\nworld\n", {}},
        {"an empty line closes the hunk", "@@ -1,1 +1,1 @@\n-a\n\n+b\n@@ -5,1 +5,1 @@\n c\n",
         {"@@ -1,1 +1,1 @@\n-a\n", "@@ -5,1 +5,1 @@\n c\n"}},
        {"header alone is dropped", "@@ -1,1 +1,1 @@\n", {}},
        {"backslash note closes the hunk", "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n",
         {"@@ -1 +1 @@\n-a\n"}},
        {"file headers without hunk headers are counted", "--- a/x\n+++ b/x\n-a\n",
         {"@@ -1,2 +1,1 @@\n--- a/x\n+++ b/x\n-a\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_unified_diff_hunks(c.diff), c.hunks);
    }
}

TEST(DiffRecordTest, JsonForm) {
    namespace json = orvanta::utils::json;
    Diff d;
    d.change = DiffChangeKind::PermissionChange;
    d.new_path = "a.sh";
    d.content_omitted = true;
    d.additions = 3;
    const std::string text = json::to_compact(json::to_json(d));
    // Fields without a value are written as null and not left out, and the text is compared whole,
    // so key order matters too.
    EXPECT_EQ(text,
              R"({"change":"permissionChange","oldPath":null,"newPath":"a.sh","oldContent":null,"newContent":null,)"
              R"("contentOmitted":true,"additions":3,"deletions":null})");
    EXPECT_EQ(json::from_text<Diff>(text), d);
}

}  // namespace
