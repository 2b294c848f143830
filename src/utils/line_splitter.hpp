#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::utils {

/// Longest line of a child's output that is kept whole (64 MiB).
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

/// One line as a `LineSplitter` gives it: the text without its line feed, and the
/// length the line had. A line longer than the limit keeps only its first
/// `limit + 1` bytes, so that every reader that checks the limit refuses it.
struct SplitLine {
    std::string text;
    std::size_t size = 0;

    bool over_long(std::size_t limit = kMaxLineBytes) const { return size > limit; }
};

/// Cuts a byte stream into lines at "\n" as it is read. A line's bytes past
/// `limit + 1` are dropped as they come, up to its line feed, so an endless line holds
/// no more memory than the limit; every byte is scanned once.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t limit = kMaxLineBytes) : limit_(limit) {}

    /// Adds the next bytes of the stream.
    void append(std::string_view bytes);
    /// The next complete line, or none until more bytes come.
    std::optional<SplitLine> next();
    /// At the end of the stream: the line that no line feed ended, if it has any bytes
    /// (after the complete lines, which `next` gives first).
    std::optional<SplitLine> rest();

    std::size_t limit() const { return limit_; }
    /// Bytes held: complete lines not yet taken and the unfinished line.
    std::size_t buffered() const { return buffered_ + partial_.size(); }

private:
    std::size_t limit_;
    std::deque<SplitLine> complete_;
    std::size_t buffered_ = 0;
    std::string partial_;
    std::size_t partial_size_ = 0;
};

}  // namespace orvanta::utils
