#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace orvanta::services::terminal {

/// The last `max_size` bytes a terminal printed, oldest first, as raw bytes:
/// the history may begin inside a multi-byte character or an escape sequence.
/// Not synchronised; its owner locks it.
class OutputBuffer {
public:
    explicit OutputBuffer(std::size_t max_size) : max_size_(max_size) {}

    /// Appends `bytes`, dropping the oldest bytes beyond `max_size`.
    void write(std::string_view bytes);
    /// A copy of every held byte, oldest first.
    std::string read_all() const;
    std::size_t size() const { return buffer_.size(); }

private:
    std::size_t max_size_;
    std::deque<char> buffer_;
};

}  // namespace orvanta::services::terminal
