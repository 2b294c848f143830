/*
 * Feeds PlainTextLogProcessor text chunks and compares the patches returned by process with
 * expected lists of operation, entry index and text. An "add" opens an entry at a new index, and a
 * "replace" sends the whole text of a growing entry again. Time comes from a clock value the test
 * moves by hand, so idle gaps and re-send intervals pass without sleeping. The cases vary the size
 * bound, the idle gap, the boundary callback and the rewriters, and end with two processors
 * drawing on one index provider.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "executors/logs/plain_text_processor.hpp"
#include "executors/logs/patch.hpp"

namespace orvanta::executors::logs {
namespace {

using namespace std::chrono_literals;
using Clock = PlainTextLogProcessor::Clock;

// The defaulted equality lets EXPECT_EQ compare whole vectors, so the number and order of patches
// are checked along with their contents.
struct Op {
    std::string op;
    std::uint64_t index;
    std::string text;
    bool operator==(const Op&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print an Op when a
// comparison fails, as in "add@0:abc".
std::ostream& operator<<(std::ostream& os, const Op& o) { return os << o.op << "@" << o.index << ":" << o.text; }

std::vector<Op> ops(const std::vector<Json>& patches) {
    std::vector<Op> out;
    for (const auto& p : patches) {
        // The optional is dereferenced below without a check, so every patch passed in must carry
        // a normalized entry. The operation name is read from the patch's first element.
        const auto e = extract_normalized_entry_from_patch(p);
        out.push_back({p[0]["op"].get<std::string>(), e->first, e->second.content});
    }
    return out;
}

// A processor whose clock the test moves.
struct Fixture {
    Clock::time_point now = Clock::now();
    EntryIndexProvider provider;

    // Sets the entry factory, index provider and clock over whatever the caller put there; the
    // other options pass through. The clock callback captures this, so the fixture must outlive
    // the processor and stay at the same address.
    PlainTextLogProcessor make(PlainTextLogProcessor::Options o = {}) {
        o.entry_factory = [](std::string t) { return make_entry(ErrorMessage{}, std::move(t)); };
        o.index_provider = provider;
        o.now = [this] { return now; };
        return PlainTextLogProcessor(std::move(o));
    }
};

TEST(PlainTextLogProcessor, GrowingEntryIsAddedThenReplaced) {
    Fixture f;
    auto p = f.make();
    EXPECT_EQ(ops(p.process("abc")), (std::vector<Op>{{"add", 0, "abc"}}));
    // Not three times as long yet: sent again once its interval has passed.
    EXPECT_TRUE(p.process("def").empty());
    f.now += 1s;
    // The replacement holds the full text, including the "def" that was held back, and not just
    // the newline that arrived now.
    EXPECT_EQ(ops(p.process("\n")), (std::vector<Op>{{"replace", 0, "abcdef\n"}}));
    EXPECT_TRUE(p.process("").empty());
}

TEST(PlainTextLogProcessor, SizeFlushConcludesWholeLines) {
    Fixture f;
    PlainTextLogProcessor::Options o;
    o.flush_bytes = 8192;
    auto p = f.make(std::move(o));
    // With its newline, each of the first two lines is 5000 bytes. One line stays under the 8192
    // bound and two make 10000, which passes it, so they conclude together as entry 0. The
    // 100-byte line then opens entry 1.
    const std::string a(4999, 'a'), b(4999, 'b'), c(99, 'c');
    EXPECT_EQ(ops(p.process(a + "\n" + b + "\n" + c + "\n")),
              (std::vector<Op>{{"add", 0, a + "\n" + b + "\n"}, {"add", 1, c + "\n"}}));
}

TEST(PlainTextLogProcessor, ZeroFlushBytesMakesEveryLineAnEntry) {
    Fixture f;
    PlainTextLogProcessor::Options o;
    o.flush_bytes = 0;
    auto p = f.make(std::move(o));
    EXPECT_EQ(ops(p.process("x\ny\n")), (std::vector<Op>{{"add", 0, "x\n"}, {"add", 1, "y\n"}}));
    EXPECT_EQ(ops(p.process("z")), (std::vector<Op>{{"add", 2, "z"}}));
}

// A bound of nothing keeps nothing back: an unfinished line is an entry at once, and
// what follows it starts the next one.
TEST(PlainTextLogProcessor, ZeroFlushBytesConcludesAnUnfinishedLine) {
    Fixture f;
    PlainTextLogProcessor::Options o;
    o.flush_bytes = 0;
    auto p = f.make(std::move(o));
    EXPECT_EQ(ops(p.process("par")), (std::vector<Op>{{"add", 0, "par"}}));
    // The chunk's first part completes the line begun by "par", yet it gets index 1 and does not
    // replace entry 0, because that entry was already concluded.
    EXPECT_EQ(ops(p.process("tial\nnext")), (std::vector<Op>{{"add", 1, "tial\n"}, {"add", 2, "next"}}));
    // Nothing was left to grow: a later chunk replaces no entry.
    f.now += 1s;
    EXPECT_EQ(ops(p.process("\n")), (std::vector<Op>{{"add", 3, "\n"}}));
}

TEST(PlainTextLogProcessor, IdleGapConcludesTheBufferedEntry) {
    Fixture f;
    PlainTextLogProcessor::Options o;
    o.flush_idle = 2s;
    auto p = f.make(std::move(o));
    EXPECT_EQ(ops(p.process("one\n")), (std::vector<Op>{{"add", 0, "one\n"}}));
    f.now += 1s;
    EXPECT_EQ(ops(p.process("two\n")), (std::vector<Op>{{"replace", 0, "one\ntwo\n"}}));
    // The earlier 1s gap was below flush_idle, so "two" joined entry 0. This 3s gap exceeds it:
    // the next call first sends entry 0 a last time in full, then opens entry 1 with the new
    // chunk.
    f.now += 3s;
    EXPECT_EQ(ops(p.process("three\n")),
              (std::vector<Op>{{"replace", 0, "one\ntwo\n"}, {"add", 1, "three\n"}}));
}

TEST(PlainTextLogProcessor, BoundaryVerdicts) {
    Fixture f;
    PlainTextLogProcessor::Options o;
    int calls = 0;
    o.boundary_check = [&calls](const std::vector<std::string>& lines) -> std::optional<BoundaryVerdict> {
        ++calls;
        // This check must precede the comparisons, which read lines[0]. The lines keep their
        // trailing newline, so the strings compared against need one too.
        if (lines.empty()) return std::nullopt;
        if (lines[0] == "split\n") return SplitAfter{10};
        if (lines[0] == "wait\n") return WaitForMore{};
        // For "one\nwait\n" this concludes one line. "wait\n" is then at the front, and its
        // verdict holds the rest back.
        if (lines[0] == "one\n") return SplitAfter{1};
        if (lines[0] == "zero\n") return SplitAfter{0};
        return std::nullopt;
    };
    auto p = f.make(std::move(o));
    // A count above the buffered lines concludes all of them.
    EXPECT_EQ(ops(p.process("split\na\n")), (std::vector<Op>{{"add", 0, "split\na\n"}}));
    // A wait after a split in the same call returns only the split.
    EXPECT_EQ(ops(p.process("one\nwait\n")), (std::vector<Op>{{"add", 1, "one\n"}}));
    // A split that takes no line is not asked about again for ever.
    Fixture g;
    PlainTextLogProcessor::Options z;
    z.boundary_check = [](const std::vector<std::string>&) -> std::optional<BoundaryVerdict> { return SplitAfter{0}; };
    auto q = g.make(std::move(z));
    // Although the verdict concludes no line, the text is not lost: it is still shown as entry 0.
    EXPECT_EQ(ops(q.process("x\n")), (std::vector<Op>{{"add", 0, "x\n"}}));
}

TEST(PlainTextLogProcessor, RewritersThatLeaveNothing) {
    Fixture f;
    PlainTextLogProcessor::Options o;
    o.flush_idle = 2s;
    o.chunk_rewriter = [](const std::optional<std::string>& partial, std::string chunk) {
        // An empty result stands for a dropped chunk.
        return chunk == "drop" ? std::string() : (partial ? chunk : chunk);
    };
    auto p = f.make(std::move(o));
    EXPECT_EQ(ops(p.process("par")), (std::vector<Op>{{"add", 0, "par"}}));
    EXPECT_TRUE(p.process("drop").empty());
    // The clock has not moved since "par" was sent. The text is sent again at once because it grew
    // from 3 bytes to 9, three times as long. The dropped chunk left no trace between the two
    // halves.
    EXPECT_EQ(ops(p.process("tial\nx")), (std::vector<Op>{{"replace", 0, "partial\nx"}}));
    f.now += 3s;
    // The idle flush still happens in a call whose chunk is dropped.
    EXPECT_EQ(ops(p.process("drop")), (std::vector<Op>{{"replace", 0, "partial\nx"}}));

    Fixture g;
    PlainTextLogProcessor::Options r;
    r.lines_rewriter = [](std::vector<std::string>& lines) { lines.clear(); };
    auto q = g.make(std::move(r));
    EXPECT_TRUE(q.process("gone\n").empty());
}

TEST(PlainTextLogProcessor, SharedProviderNeverRepeatsAnIndex) {
    Fixture f;
    PlainTextLogProcessor::Options o1, o2;
    o1.flush_bytes = 0;
    o2.flush_bytes = 0;
    auto a = f.make(std::move(o1));
    auto b = f.make(std::move(o2));
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 10; ++i) {
        // The insert reports false for an index already in the set, so a repeat fails here,
        // whichever processor drew it.
        for (const auto& op : ops(a.process("a\n"))) EXPECT_TRUE(seen.insert(op.index).second);
        for (const auto& op : ops(b.process("b\n"))) EXPECT_TRUE(seen.insert(op.index).second);
    }
    // Ten rounds of one line from each of two processors give 20 entries. This also fails if a
    // call returned nothing, which the loops alone would not notice.
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace orvanta::executors::logs
