#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/line_splitter.hpp"

namespace orvanta::utils {

/// Cuts a stream of output chunks into lines as they come: the one cutter of the
/// store's line streams and of the normalisers that read output a chunk at a time,
/// which can tell from it which lines arrived together. A line loses its line feed and
/// one carriage return before it (an over-long line, whose end is gone, keeps what it
/// has). A notice of the server's (`log_msg::Notice`) is a line of its own: the
/// unfinished line before it ends there.
class ChunkLines {
public:
    explicit ChunkLines(std::size_t limit = kMaxLineBytes) : splitter_(limit) {}

    /// The lines that `chunk` completes, in order.
    std::vector<SplitLine> take(std::string_view chunk);

    /// At the end of the stream: its unfinished last line, when it holds any text.
    std::optional<SplitLine> rest();

private:
    LineSplitter splitter_;
};

}  // namespace orvanta::utils
