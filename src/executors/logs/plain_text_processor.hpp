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
#include "executors/logs/pacing.hpp"

namespace orvanta::executors::logs {

/// The size past which a growing entry of plain text or error output is concluded at
/// the end of a line and its text goes on in a new entry.
inline constexpr std::size_t kEntryFlushBytes = 8192;

/// The first `lines` buffered lines form a finished message.
struct SplitAfter {
    std::size_t lines = 1;
};
/// The buffered text is an unfinished message: emit nothing more for this chunk.
struct WaitForMore {};
using BoundaryVerdict = std::variant<SplitAfter, WaitForMore>;

/// Turns a plain-text stream, chunk by chunk, into conversation entries: the growing
/// entry is added at once, replaced as it grows at the pace of `EntryPace`, and
/// concluded with its final text at a boundary, at the end of the line that takes it
/// past a size, or after a quiet gap; the text after it starts a new entry. Lines are
/// never cut.
class PlainTextLogProcessor {
public:
    using Clock = Pacing::Clock;

    struct Options {
        std::function<NormalizedEntry(std::string)> entry_factory;
        /// Conclude once this many bytes of whole lines are buffered; 8192 when neither
        /// this nor `flush_idle` is given.
        std::optional<std::size_t> flush_bytes;
        /// Conclude the buffered entry when a chunk comes after at least this long a gap.
        std::optional<Clock::duration> flush_idle;
        /// Rewrites each chunk, given the buffered partial line (if any).
        std::function<std::string(const std::optional<std::string>&, std::string)> chunk_rewriter;
        /// May change, drop or add buffered lines after each chunk.
        std::function<void(std::vector<std::string>&)> lines_rewriter;
        std::function<std::optional<BoundaryVerdict>(const std::vector<std::string>&)> boundary_check;
        EntryIndexProvider index_provider;
        /// The clock, as the normaliser's `Pacing` tells it.
        Pacing::Now now = Pacing::steady_now;
    };

    explicit PlainTextLogProcessor(Options options);

    /// The patches for one chunk, in the order in which they are to be pushed.
    std::vector<Json> process(std::string chunk);

    /// The replace that shows the growing entry's held-back text, when it is due (or
    /// at all, with `all`: at the end of the stream).
    std::optional<Json> show_held(bool all);
    /// When held-back text falls due, if any is held.
    std::optional<Clock::time_point> held_due() const;
    /// Concludes the growing entry: the patch of its final text, if it has any text.
    std::optional<Json> conclude();

private:
    Json create_patch(const std::vector<std::string>& lines);
    /// Takes the first `n` lines out of the buffer (all, when fewer are buffered).
    std::vector<std::string> take_lines(std::size_t n);
    bool has_partial_line() const;

    Options opts_;
    std::vector<std::string> lines_;
    std::size_t buffered_bytes_ = 0;
    std::optional<std::uint64_t> current_index_;
    EntryPace pace_;
    Clock::time_point last_chunk_time_;
};

}  // namespace orvanta::executors::logs
