#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/line_splitter.hpp"

namespace orvanta::executors::logs {

/// Cuts a child's output into lines one chunk at a time, as the store's line streams
/// cut it (line feed and one carriage return before it removed), so that a reader can
/// tell which lines arrived together and show a growing entry once per chunk.
class ChunkLines {
public:
    /// The lines that `chunk` completes, in order.
    std::vector<std::string> take(std::string_view chunk) {
        std::vector<std::string> out;
        splitter_.append(chunk);
        while (auto line = splitter_.next()) out.push_back(without_cr(std::move(*line)));
        return out;
    }

    /// At the end of the output: its unfinished last line, when it holds any text.
    std::optional<std::string> rest() {
        auto line = splitter_.rest();
        if (!line) return std::nullopt;
        std::string text = without_cr(std::move(*line));
        if (text.empty()) return std::nullopt;
        return text;
    }

private:
    static std::string without_cr(utils::SplitLine line) {
        if (!line.text.empty() && line.text.back() == '\r' && !line.over_long()) line.text.pop_back();
        return std::move(line.text);
    }

    utils::LineSplitter splitter_;
};

}  // namespace orvanta::executors::logs
