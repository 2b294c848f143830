#pragma once

#include <filesystem>
#include <string_view>

namespace orvanta::executors::files {

/// Replaces the file at `path` with `bytes` through a temporary file in the same folder
/// that is flushed and renamed over it (the folder is flushed too), so a failed write
/// never leaves half a file. A link at `path` is kept: its target is replaced. A new
/// file gets `new_mode`; an existing one keeps its permission bits unless `force_mode`.
/// The folder must exist. Throws std::system_error.
///
/// With `Flush::Later` nothing is flushed: the rename still replaces the file whole,
/// but until flush_file() runs a crash may lose the new text. For callers that must
/// not wait for the disk right now.
enum class Flush { Now, Later };
void write_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned new_mode = 0644,
                      bool force_mode = false, Flush flush = Flush::Now);

/// Flushes the file at `path` (through a link, its target) and its folder to the disk.
/// Throws std::system_error.
void flush_file(const std::filesystem::path& path);

/// Copies the file at `path` next to it under a name that says why
/// ("<name>.<reason>-<seconds>[-n]") and gives that name. Throws std::system_error.
std::filesystem::path keep_aside(const std::filesystem::path& path, std::string_view reason);

/// Writes `bytes` beside `path` under a fresh name of the same form, with `mode`, never
/// over an existing file, and gives that name. Throws std::system_error.
std::filesystem::path keep_bytes_aside(const std::filesystem::path& path, std::string_view reason,
                                       std::string_view bytes, unsigned mode);

/// Renames whatever is at `path` (a file, a folder) to a fresh name of the same form
/// beside it, never over an existing entry, and gives that name. Throws std::system_error.
std::filesystem::path move_aside(const std::filesystem::path& path, std::string_view reason);

}  // namespace orvanta::executors::files
