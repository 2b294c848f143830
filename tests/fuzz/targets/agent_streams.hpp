#pragma once

// An agent's output as its normaliser meets it, for the targets of each agent. The
// first byte says where the input's lines go: "0" all to standard output, "1" all to
// standard error, "2" every other line to standard error. Inside a line the three
// bytes \x01 N C stand for C written (N+1)*512 times, so that a small input can hold
// the long lines and deep nesting agents print. Half the lines are stored before the
// normaliser starts (the replay of a finished process), the rest while it runs.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_support.hpp"
#include "utils/log_msg.hpp"
#include "utils/msg_store.hpp"

namespace orvanta::fuzz {

inline constexpr char kRepeat = '\x01';
inline constexpr std::size_t kRepeatUnit = 512;
// Past this a line's expansions are dropped: enough for every bound the readers have
// below the line limit, small enough to keep a run quick.
inline constexpr std::size_t kMaxExpandedLine = std::size_t{1} << 20;

inline std::string expand(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != kRepeat || i + 2 >= line.size()) {
            out.push_back(line[i]);
            continue;
        }
        const std::size_t times = (static_cast<unsigned char>(line[i + 1]) + std::size_t{1}) * kRepeatUnit;
        if (out.size() + times <= kMaxExpandedLine) out.append(times, line[i + 2]);
        i += 2;
    }
    return out;
}

/// The input's lines, expanded.
inline std::vector<std::string> lines_of(std::string_view in) {
    std::vector<std::string> out;
    while (!in.empty()) {
        const auto nl = in.find('\n');
        out.push_back(expand(in.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        in.remove_prefix(nl + 1);
    }
    return out;
}

/// Feeds the input to the normaliser `start(executor, store)` starts, through a store
/// as a running process fills it, and runs it to the store's end.
template <class Start>
void normalise_streams(std::string_view in, Start start) {
    const std::size_t how = pick(in, 3);
    const std::vector<std::string> lines = lines_of(in);
    auto store = std::make_shared<utils::msg_store::MsgStore>();
    auto push = [&](std::size_t i) {
        const bool to_stderr = how == 1 || (how == 2 && i % 2 == 1);
        std::string text = lines[i] + '\n';
        if (to_stderr) store->push(utils::log_msg::LogMsg(utils::log_msg::Stderr{std::move(text)}));
        else store->push(utils::log_msg::LogMsg(utils::log_msg::Stdout{std::move(text)}));
    };
    const std::size_t half = lines.size() / 2;
    for (std::size_t i = 0; i < half; ++i) push(i);
    boost::asio::io_context io;
    start(io.get_executor(), store);
    io.poll();
    for (std::size_t i = half; i < lines.size(); ++i) push(i);
    store->push_finished();
    io.restart();
    io.run();
}

/// Each line of the input, expanded, to `f`.
template <class F>
void each_line(std::string_view in, F&& f) {
    for (const auto& line : lines_of(in)) f(std::string_view(line));
}

}  // namespace orvanta::fuzz
