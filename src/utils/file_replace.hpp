#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace orvanta::utils::files {

/// Whether a replacement waits for the disk before it returns.
enum class Sync { Now, Later };

/// The outcome of `replace_in_folder`: `error` is 0 on success, else the errno of the
/// step named by `step` ("create", "set the mode of", "write", "flush", "close",
/// "replace"), with `temp_name` the temporary file that step worked on.
struct Replaced {
    int error = 0;
    const char* step = "";
    std::string temp_name;
    /// The status of the written file, taken before the rename.
    struct stat written {};
};

/// Replaces the entry `name` of the folder `dir_fd` with a file that `fill` writes
/// into the descriptor it is given (false, with errno set, when it fails). The file
/// is made under a fresh name in the same folder, never over an existing entry, gets
/// `mode` exactly (the umask does not apply), is flushed with the folder when `sync`
/// is `Sync::Now`, and is renamed over `name` within the folder, so a reader never
/// sees half a file and two writers never share a temporary file. On failure the
/// temporary file is removed and the old entry stays. Blocking.
Replaced replace_in_folder(int dir_fd, const std::string& name, unsigned mode, Sync sync,
                           const std::function<bool(int)>& fill);

/// Writes all of `bytes` to `fd`; false with errno set when a write fails.
bool write_all(int fd, std::string_view bytes);

}  // namespace orvanta::utils::files
