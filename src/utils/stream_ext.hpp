#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "utils/msg_store.hpp"

namespace orvanta::utils::stream_ext {

/// The largest text a shaped message carries.
inline constexpr std::size_t WINDOW_LIMIT = 102400;
/// The largest the collection buffer may grow between flushes.
inline constexpr std::size_t COLLECT_LIMIT = 204800;
/// Bytes kept from the start and the end of an oversized buffer, around the marker.
inline constexpr std::size_t kCutHead = 51193;
inline constexpr std::size_t kCutTail = 51194;
inline constexpr std::string_view kCutMarker = " [truncated] ";

/// Which stream the buffered text belongs to.
enum class TextKind { None, Stdout, Stderr };

/// Joins consecutive Stdout (or Stderr) pieces into one message per 10 ms window and
/// kind, cuts runaway output, passes other messages and errors through in order.
/// The returned stream owns `source`; it reads it on a strand of the executor that
/// first awaits it. Dropping the stream drops buffered text.
msg_store::LogStream debounce_logs(msg_store::LogStream source);

/// Turns the buffer into one message of `kind` (cut to WINDOW_LIMIT around a marker,
/// invalid UTF-8 replaced); nothing for an empty, uncut buffer or kind None. Always
/// leaves the buffer empty (capacity kept) and the flag clear.
std::optional<msg_store::LogMsg> flush_buf(std::string& buf, TextKind kind, bool& truncated_in_window);

/// Removes bytes from the middle of `buf` so that it is at most `limit` bytes long.
void shrink_middle(std::string& buf, std::size_t limit);

}  // namespace orvanta::utils::stream_ext
