/*
 * Cuts chunked text into lines and carries the unfinished one from call to call. take appends to
 * it until a line feed arrives, and rest hands out what is left. Both reset the text together with
 * its full length, which counts dropped bytes too.
 */
#include "utils/chunk_lines.hpp"

#include <algorithm>
#include <utility>

#include "utils/log_msg.hpp"

namespace orvanta::utils {

SplitLine ChunkLines::finish_line(SplitLine line) const {
    if (texts_ == Texts::StoreOutput && !line.text.empty() && line.text.back() == '\r' && !line.over_long(limit_)) {
        line.text.pop_back();
    }
    return line;
}

std::vector<SplitLine> ChunkLines::take(std::string_view chunk) {
    std::vector<SplitLine> out;
    if (texts_ == Texts::StoreOutput && log_msg::is_notice(chunk)) {
        if (auto before = rest()) out.push_back(std::move(*before));
        out.push_back(SplitLine{std::string(chunk), chunk.size()});
        return out;
    }
    // With a limit of 4, "abcdef" is kept as "abcde" with size 6, so the text alone already
    // exceeds the limit.
    const std::size_t keep = limit_ + 1;
    while (!chunk.empty()) {
        const std::size_t nl = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, nl);
        partial_size_ += piece.size();
        if (partial_.size() < keep) partial_.append(piece.substr(0, std::min(piece.size(), keep - partial_.size())));
        if (nl == std::string_view::npos) break;
        out.push_back(finish_line(SplitLine{std::move(partial_), partial_size_}));
        partial_.clear();
        partial_size_ = 0;
        chunk.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<SplitLine> ChunkLines::rest() {
    if (partial_size_ == 0) return std::nullopt;
    SplitLine last = finish_line(SplitLine{std::move(partial_), partial_size_});
    partial_.clear();
    partial_size_ = 0;
    // A lone carriage return in store output is empty once finish_line has trimmed it.
    if (last.text.empty()) return std::nullopt;
    return last;
}

}  // namespace orvanta::utils
