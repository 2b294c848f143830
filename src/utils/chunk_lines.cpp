#include "utils/chunk_lines.hpp"

#include "utils/log_msg.hpp"

namespace orvanta::utils {

namespace {

SplitLine without_cr(SplitLine line) {
    if (!line.text.empty() && line.text.back() == '\r' && !line.over_long()) line.text.pop_back();
    return line;
}

}  // namespace

std::vector<SplitLine> ChunkLines::take(std::string_view chunk) {
    std::vector<SplitLine> out;
    if (log_msg::is_notice(chunk)) {
        if (auto before = rest()) out.push_back(std::move(*before));
        out.push_back(SplitLine{std::string(chunk), chunk.size()});
        return out;
    }
    splitter_.append(chunk);
    while (auto line = splitter_.next()) out.push_back(without_cr(std::move(*line)));
    return out;
}

std::optional<SplitLine> ChunkLines::rest() {
    auto line = splitter_.rest();
    if (!line) return std::nullopt;
    SplitLine last = without_cr(std::move(*line));
    if (last.text.empty()) return std::nullopt;
    return last;
}

}  // namespace orvanta::utils
