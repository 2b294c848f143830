#include "services/terminal/output_buffer.hpp"

namespace orvanta::services::terminal {

void OutputBuffer::write(std::string_view bytes) {
    if (max_size_ == 0) return;
    // Only the slice's own tail can survive a slice longer than the buffer.
    if (bytes.size() >= max_size_) {
        buffer_.assign(bytes.end() - static_cast<std::ptrdiff_t>(max_size_), bytes.end());
        return;
    }
    const std::size_t keep = max_size_ - bytes.size();
    if (buffer_.size() > keep) buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_.size() - keep));
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::string OutputBuffer::read_all() const { return std::string(buffer_.begin(), buffer_.end()); }

}  // namespace orvanta::services::terminal
