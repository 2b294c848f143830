#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::utils {

/// Longest line of a child's output that is kept whole (64 MiB).
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

/// One line as `ChunkLines` gives it: the text without its line feed, and the length
/// the line had. A line longer than the limit keeps only its first `limit + 1` bytes,
/// so that every reader that checks the limit refuses it.
struct SplitLine {
    std::string text;
    std::size_t size = 0;

    bool over_long(std::size_t limit = kMaxLineBytes) const { return size > limit; }
};

/// Cuts a stream of chunks into lines at "\n" as they come: the one cutter of the
/// store's line streams, of the normalisers that read output a chunk at a time (which
/// can tell from it which lines arrived together) and of the protocol peers' pipes. A
/// line's bytes past `limit + 1` are dropped as they come, up to its line feed, so an
/// endless line holds no more memory than the limit; every byte is scanned once.
class ChunkLines {
public:
    /// What the chunks are.
    enum class Texts {
        /// A store's output: a line loses one carriage return before its line feed (an
        /// over-long line, whose end is gone, keeps what it has), and a notice of the
        /// server's (`log_msg::Notice`) is a line of its own: the unfinished line before
        /// it ends there.
        StoreOutput,
        /// A child's pipe read as it comes: lines as written, carriage returns are the
        /// reader's; a pipe carries no notices.
        Bytes,
    };

    explicit ChunkLines(std::size_t limit = kMaxLineBytes, Texts texts = Texts::StoreOutput)
        : limit_(limit), texts_(texts) {}

    /// The lines that `chunk` completes, in order.
    std::vector<SplitLine> take(std::string_view chunk);

    /// At the end of the stream: its unfinished last line, when it holds any text.
    std::optional<SplitLine> rest();

    std::size_t limit() const { return limit_; }
    /// Bytes held: the unfinished line.
    std::size_t buffered() const { return partial_.size(); }

private:
    SplitLine finish_line(SplitLine line) const;

    std::size_t limit_;
    Texts texts_;
    std::string partial_;
    std::size_t partial_size_ = 0;
};

}  // namespace orvanta::utils
