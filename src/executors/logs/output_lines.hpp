#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/chunk_lines.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::executors::logs {

/// Reads `chunks` (a store's standard output, read in turn with its standard error)
/// and gives `read_lines` the lines each chunk completes (possibly none), then the
/// unfinished last line, so that a reader acts once per chunk.
template <class ReadLines>
boost::asio::awaitable<void> read_output_lines_by_chunk(utils::msg_store::TextStream& chunks, ReadLines& read_lines) {
    utils::ChunkLines cut;
    std::vector<std::string> lines;
    auto hand_over = [&](std::vector<utils::SplitLine> split) {
        lines.clear();
        for (auto& line : split) lines.push_back(std::move(line.text));
        read_lines(lines);
    };
    while (auto item = co_await chunks.next()) {
        if (!item->ok()) break;
        hand_over(cut.take(item->value()));
    }
    if (auto rest = cut.rest()) {
        std::vector<utils::SplitLine> last;
        last.push_back(std::move(*rest));
        hand_over(std::move(last));
    }
}

}  // namespace orvanta::executors::logs
