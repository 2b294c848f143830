#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "executors/logs/entry.hpp"
#include "executors/logs/entry_index.hpp"

namespace orvanta::executors::logs {

/// The size past which a growing entry of plain text, error output or streamed text
/// is concluded and its text goes on in a new entry: a growing entry is sent whole
/// again each time it grows, so its size bounds what each growth costs.
inline constexpr std::size_t kEntryFlushBytes = 8192;

/// The first `lines` buffered lines form a finished message.
struct SplitAfter {
    std::size_t lines = 1;
};
/// The buffered text is an unfinished message: emit nothing more for this chunk.
struct WaitForMore {};
using BoundaryVerdict = std::variant<SplitAfter, WaitForMore>;

/// Turns a plain-text stream, chunk by chunk, into conversation entries: the growing
/// entry is added at once and replaced as it grows, and concluded at a boundary, past
/// a size or after a quiet gap; the text after it starts a new entry.
class PlainTextLogProcessor {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::function<NormalizedEntry(std::string)> entry_factory;
        /// Conclude once this many bytes are buffered; 8192 when neither this nor
        /// `flush_idle` is given.
        std::optional<std::size_t> flush_bytes;
        /// Conclude the buffered entry when a chunk comes after at least this long a gap.
        std::optional<Clock::duration> flush_idle;
        /// Rewrites each chunk, given the buffered partial line (if any).
        std::function<std::string(const std::optional<std::string>&, std::string)> chunk_rewriter;
        /// May change, drop or add buffered lines after each chunk.
        std::function<void(std::vector<std::string>&)> lines_rewriter;
        std::function<std::optional<BoundaryVerdict>(const std::vector<std::string>&)> boundary_check;
        EntryIndexProvider index_provider;
        /// The monotonic clock (tests put their own here).
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    explicit PlainTextLogProcessor(Options options);

    /// The patches for one chunk, in the order in which they are to be pushed.
    std::vector<Json> process(std::string chunk);

private:
    Json create_patch(const std::vector<std::string>& lines);
    /// Takes the first `n` lines out of the buffer (all, when fewer are buffered).
    std::vector<std::string> take_lines(std::size_t n);
    bool has_partial_line() const;

    Options opts_;
    std::vector<std::string> lines_;
    std::size_t buffered_bytes_ = 0;
    std::optional<std::uint64_t> current_index_;
    Clock::time_point last_chunk_time_;
};

}  // namespace orvanta::executors::logs
