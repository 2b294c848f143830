/*
 * Collects stream bytes into an unfinished line and queues it at each line feed, for next() and
 * rest() to hand out in order.
 */
#include "utils/line_splitter.hpp"

#include <algorithm>

namespace orvanta::utils {

void LineSplitter::append(std::string_view bytes) {
    const std::size_t keep = limit_ + 1;
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        // Counts dropped bytes too: with limit 4, a ten-byte line keeps five bytes but reports
        // size 10.
        partial_size_ += piece.size();
        if (partial_.size() < keep) partial_.append(piece.substr(0, std::min(piece.size(), keep - partial_.size())));
        if (nl == std::string_view::npos) return;
        buffered_ += partial_.size();
        complete_.push_back(SplitLine{std::move(partial_), partial_size_});
        // A moved-from string has unspecified content, so it is cleared before reuse.
        partial_.clear();
        partial_size_ = 0;
        bytes.remove_prefix(nl + 1);
    }
}

std::optional<SplitLine> LineSplitter::next() {
    if (complete_.empty()) return std::nullopt;
    SplitLine line = std::move(complete_.front());
    complete_.pop_front();
    buffered_ -= line.text.size();
    return line;
}

std::optional<SplitLine> LineSplitter::rest() {
    // Call repeatedly at the end, since queued lines come out before the unfinished one.
    if (auto line = next()) return line;
    if (partial_size_ == 0) return std::nullopt;
    SplitLine line{std::move(partial_), partial_size_};
    partial_.clear();
    partial_size_ = 0;
    return line;
}

}  // namespace orvanta::utils
