// Cutting a child's output into lines with a bound on a line's length: lines across
// chunks, over-long lines cut while they are read, and an endless line that never
// holds more than the bound.

#include "utils/chunk_lines.hpp"
#include "utils/log_msg.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "utils/msg_store.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvanta::utils;

struct Seen {
    std::string text;
    std::size_t size;
    bool operator==(const Seen&) const = default;
};

// A pipe's bytes, cut as they come.
std::vector<Seen> split(std::size_t limit, const std::vector<std::string>& chunks) {
    ChunkLines s(limit, ChunkLines::Texts::Bytes);
    std::vector<Seen> out;
    for (const auto& c : chunks) {
        for (auto& line : s.take(c)) out.push_back({line.text, line.size});
    }
    if (auto rest = s.rest()) out.push_back({rest->text, rest->size});
    EXPECT_FALSE(s.rest());
    EXPECT_EQ(s.buffered(), 0u);
    return out;
}

TEST(ChunkLinesTest, CutsLinesAndOverLongOnes) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<Seen> lines;
    };
    const Case cases[] = {
        {"lines across chunks", {"ab", "c\nd", "\n\ne"}, {{"abc", 3}, {"d", 1}, {"", 0}, {"e", 1}}},
        {"no bytes, no line", {"", ""}, {}},
        {"at the limit a line is whole", {"abcd\n"}, {{"abcd", 4}}},
        {"one past it keeps limit + 1 bytes", {"abcde\nz\n"}, {{"abcde", 5}, {"z", 1}}},
        {"the rest of a long line is dropped to its line feed", {"abc", "defgh", "ij\nok\n"}, {{"abcde", 10}, {"ok", 2}}},
        {"a long last line without a line feed", {"0123456789", "0123"}, {{"01234", 14}}},
        {"carriage returns are the reader's", {"a\r\n"}, {{"a\r", 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(split(4, c.chunks), c.lines);
    }
}

TEST(ChunkLinesTest, AnEndlessLineHoldsNoMoreThanTheLimit) {
    for (const auto texts : {ChunkLines::Texts::Bytes, ChunkLines::Texts::StoreOutput}) {
        ChunkLines s(1000, texts);
        const std::string chunk(4096, 'x');
        for (int i = 0; i < 10'000; ++i) {  // 40 MB without a line feed
            ASSERT_TRUE(s.take(chunk).empty());
            ASSERT_LE(s.buffered(), 1001u);
        }
        auto lines = s.take("\n{\"after\":1}\n");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].size, 40'960'000u);
        EXPECT_EQ(lines[0].text, std::string(1001, 'x'));
        EXPECT_TRUE(lines[0].over_long(1000));
        EXPECT_EQ(lines[1].text, "{\"after\":1}");
        EXPECT_FALSE(lines[1].over_long(1000));
        EXPECT_EQ(s.buffered(), 0u);
    }
}

// The store's line stream cuts at the agents' bound: the line comes out one byte past
// it, which every line parser refuses, and the next line is whole.
TEST(ChunkLinesTest, StoreLinesAreCutAtTheBound) {
    asio::io_context ctx;
    msg_store::MsgStore store;
    const std::string mib(1u << 20, 'y');
    for (int i = 0; i < 65; ++i) store.push(log_msg::Stdout{mib});
    store.push(log_msg::Stdout{"\r\nnext\r\n"});
    store.push_finished();
    auto lines = store.stdout_lines_stream();
    auto read = [&]() -> asio::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> sizes;
        std::string last;
        while (auto item = co_await lines.next()) {
            sizes.push_back(item->value().size());
            last = item->value();
        }
        EXPECT_EQ(last, "next");
        co_return sizes;
    };
    EXPECT_EQ(orvanta::testing::run_async(ctx, read()), (std::vector<std::size_t>{kMaxLineBytes + 1, 4}));
}

}  // namespace

namespace {

std::vector<std::vector<std::string>> chunk_lines(const std::vector<std::string>& chunks, std::size_t limit = 1000) {
    ChunkLines cut(limit);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : chunks) {
        std::vector<std::string> lines;
        for (auto& l : cut.take(c)) lines.push_back(l.text);
        out.push_back(std::move(lines));
    }
    if (auto rest = cut.rest()) out.push_back({rest->text});
    return out;
}

using Lines = std::vector<std::vector<std::string>>;

// The one cutter of the store's line streams and of the normalisers: the lines each
// chunk completes, without their line feed and one carriage return before it; a
// notice of the server's is a line of its own.
TEST(ChunkLinesTest, GivesTheLinesEachChunkCompletes) {
    EXPECT_EQ(chunk_lines({"a\r\nb", "c\n\r\n", "d"}), (Lines{{"a"}, {"bc", ""}, {}, {"d"}}));
    EXPECT_EQ(chunk_lines({"x\r"}), (Lines{{}, {"x"}}));
    EXPECT_EQ(chunk_lines({"\r"}), (Lines{{}}));
    const std::string notice = log_msg::notice_message({log_msg::Notice::Kind::Error, "t", "lost\nlines"}).text;
    EXPECT_EQ(chunk_lines({"half", notice, " more\n"}), (Lines{{}, {"half", notice}, {" more"}}));
    // An over-long line keeps what it has, carriage return included.
    ChunkLines cut(3);
    const auto lines = cut.take("abcde\r\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].over_long(3));
    EXPECT_EQ(lines[0].size, 6u);
}

}  // namespace
