#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/line_splitter.hpp"
#include "utils/msg_store.hpp"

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

/// Reads `store`'s standard output in turn with its standard error and gives
/// `read_lines` the lines each chunk completes, then the unfinished last line.
template <class ReadLines>
boost::asio::awaitable<void> read_output_lines_by_chunk(const utils::msg_store::MsgStore& store, ReadLines& read_lines) {
    auto chunks = store.stdout_chunked_stream(utils::msg_store::ReadOrder::InTurn);
    ChunkLines cut;
    while (auto item = co_await chunks.next()) {
        if (!item->ok()) break;
        read_lines(cut.take(item->value()));
    }
    if (auto rest = cut.rest()) {
        std::vector<std::string> last;
        last.push_back(std::move(*rest));
        read_lines(std::move(last));
    }
}

}  // namespace orvanta::executors::logs
