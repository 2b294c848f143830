/*
 * Buffers a text stream as lines and turns it into patches for one growing entry at a time. The
 * first patch of an entry takes an index and adds it, later ones replace it there, and resetting
 * current_index_ is what makes the next text a new entry. Each chunk passes, in this order, the
 * idle check, the chunk rewriter, the line cutter, the lines rewriter, the boundary check and the
 * size cut; what remains is shown at once or held back by pace_. The owner fetches held text
 * through show_held and closes an entry early with conclude.
 */
#include "executors/logs/plain_text_processor.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "executors/logs/patch.hpp"
#include "utils/chunk_lines.hpp"

namespace orvanta::executors::logs {

namespace {

// Stops at zero, because an unsigned count would otherwise wrap to a huge one and set off the size
// cut.
void subtract(std::size_t& total, std::size_t n) { total = n > total ? 0 : total - n; }

std::size_t sum_sizes(const std::vector<std::string>& lines) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.size();
    return n;
}

}  // namespace

PlainTextLogProcessor::PlainTextLogProcessor(Options options) : opts_(std::move(options)) {
    // The default bound applies only when neither limit is chosen; with flush_idle alone an entry
    // has no size limit.
    if (!opts_.flush_bytes && !opts_.flush_idle) opts_.flush_bytes = kEntryFlushBytes;
    if (!opts_.now) opts_.now = Pacing::steady_now;
    last_chunk_time_ = opts_.now();
}

// An empty last string also counts as unfinished, since it has no line feed.
bool PlainTextLogProcessor::has_partial_line() const { return !lines_.empty() && (lines_.back().empty() || lines_.back().back() != '\n'); }

// Sends the whole text of the entry, not just what is new. The index is drawn only for the first
// patch and stays set, so a caller that is concluding the entry must reset it afterwards.
Json PlainTextLogProcessor::create_patch(const std::vector<std::string>& lines) {
    std::string text;
    text.reserve(sum_sizes(lines));
    for (const auto& l : lines) text += l;
    pace_.sent(text.size(), opts_.now());
    NormalizedEntry entry = opts_.entry_factory(std::move(text));
    if (current_index_) return ConversationPatch::replace(*current_index_, entry);
    current_index_ = opts_.index_provider.next_index();
    return ConversationPatch::add_normalized_entry(*current_index_, entry);
}

std::optional<Json> PlainTextLogProcessor::show_held(bool all) {
    if (!current_index_ || !pace_.unsent() || (!all && !pace_.due(opts_.now()))) return std::nullopt;
    return create_patch(lines_);
}

std::optional<PlainTextLogProcessor::Clock::time_point> PlainTextLogProcessor::held_due() const {
    if (!current_index_ || !pace_.unsent()) return std::nullopt;
    return pace_.due_at();
}

// Sends the buffered text even if it was all shown before, then clears the state so that the next
// chunk opens a new entry.
std::optional<Json> PlainTextLogProcessor::conclude() {
    std::optional<Json> out;
    if (buffered_bytes_ != 0) out = create_patch(lines_);
    lines_.clear();
    buffered_bytes_ = 0;
    current_index_.reset();
    return out;
}

// The count is clamped because a boundary verdict may name more lines than are buffered.
std::vector<std::string> PlainTextLogProcessor::take_lines(std::size_t n) {
    n = std::min(n, lines_.size());
    std::vector<std::string> taken(std::make_move_iterator(lines_.begin()),
                                   std::make_move_iterator(lines_.begin() + static_cast<std::ptrdiff_t>(n)));
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n));
    subtract(buffered_bytes_, sum_sizes(taken));
    return taken;
}

std::vector<Json> PlainTextLogProcessor::process(std::string chunk) {
    std::vector<Json> out;
    if (chunk.empty()) return out;

    const auto now = opts_.now();
    // The gap runs from the previous non-empty chunk. With a limit of 2 s and a chunk at 10 s, one
    // at 12 s concludes the old text first, while one at 11.9 s continues it.
    if (opts_.flush_idle && buffered_bytes_ > 0 && now - last_chunk_time_ >= *opts_.flush_idle) {
        auto lines = take_lines(lines_.size());
        buffered_bytes_ = 0;
        if (!lines.empty()) {
            out.push_back(create_patch(lines));
            current_index_.reset();
        }
    }
    last_chunk_time_ = now;

    if (opts_.chunk_rewriter) {
        std::optional<std::string> partial;
        // The rewriter gets a copy for context only. The partial line is put before its result
        // below, so a result that repeated it would show it twice.
        if (has_partial_line()) partial = lines_.back();
        chunk = opts_.chunk_rewriter(partial, std::move(chunk));
        if (chunk.empty()) return out;
    }

    if (has_partial_line()) {
        std::string partial = std::move(lines_.back());
        lines_.pop_back();
        // The partial's bytes are taken off because they are counted again with the joined chunk.
        // With "ab" buffered and "c\nd" arriving, the lines become "abc\n" and "d", and the count
        // goes 2, 0, 5.
        subtract(buffered_bytes_, partial.size());
        chunk.insert(0, partial);
    }

    // The buffer holds lines with their line feeds, the last one perhaps unfinished,
    // as a rewriter or a boundary check sees them; none is ever cut short.
    utils::ChunkLines cutter(std::numeric_limits<std::size_t>::max() - 1, utils::ChunkLines::Texts::Bytes);
    // The line feed is put back because has_partial_line tells a finished line by it.
    for (auto& line : cutter.take(chunk)) lines_.push_back(std::move(line.text.append(1, '\n')));
    if (auto unfinished = cutter.rest()) lines_.push_back(std::move(unfinished->text));
    buffered_bytes_ += chunk.size();

    if (opts_.lines_rewriter) {
        opts_.lines_rewriter(lines_);
        // The rewriter may have changed anything, so the size is counted anew. If nothing is left
        // the index stays, and later text goes on in the same entry.
        buffered_bytes_ = sum_sizes(lines_);
        if (lines_.empty() || buffered_bytes_ == 0) return out;
    }

    if (opts_.boundary_check) {
        while (true) {
            // Asked again after each split, about the remaining lines only. Waiting also skips the
            // size cut and the growth patch below, but still returns the entries already
            // concluded.
            auto verdict = opts_.boundary_check(lines_);
            if (!verdict) break;
            if (std::holds_alternative<WaitForMore>(*verdict)) return out;
            const std::size_t n = std::get<SplitAfter>(*verdict).lines;
            // A split that takes no line would be asked about the same lines for ever.
            if (n == 0 || lines_.empty()) break;
            auto lines = take_lines(n);
            out.push_back(create_patch(lines));
            current_index_.reset();
        }
    }

    if (opts_.flush_bytes) {
        // Cut at the end of a line only: an unfinished line goes on in the next entry,
        // and one past the bound by itself stays whole until its line feed. A bound of
        // nothing keeps nothing: the unfinished line is an entry of its own too.
        const std::size_t limit = *opts_.flush_bytes;
        // With a bound of 10 and "aaaa\n", "bbbb\n", "cc" buffered, the first two lines make an
        // entry of 10 bytes and "cc" begins the next. With a bound of 0, each line becomes its own
        // entry.
        while (buffered_bytes_ >= limit && !lines_.empty()) {
            const std::size_t whole = lines_.size() - (limit > 0 && has_partial_line() ? 1 : 0);
            if (whole == 0) break;
            std::size_t n = 0;
            std::size_t bytes = 0;
            while (n < whole) {
                bytes += lines_[n].size();
                ++n;
                if (bytes >= limit) break;
            }
            auto lines = take_lines(n);
            out.push_back(create_patch(lines));
            current_index_.reset();
        }
    }

    if (buffered_bytes_ == 0) return out;
    // A new entry is shown without delay; a growing one only when its pace allows, and otherwise
    // show_held brings the text later.
    if (!current_index_) {
        out.push_back(create_patch(lines_));
    } else {
        pace_.grew(buffered_bytes_);
        if (pace_.due(now)) out.push_back(create_patch(lines_));
    }
    return out;
}

}  // namespace orvanta::executors::logs
