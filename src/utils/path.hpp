#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvanta::utils::path {

/// "~" and "~/..." with the user's home directory in place of "~"; any other
/// path (also "~user/...", or without a known home) unchanged.
std::filesystem::path expand_tilde(std::string_view path);

/// `path` relative to `base` when it lies inside it (after the macOS "/private/var"
/// and "/private/tmp" aliases, and else after resolving both on disk); "." for the
/// base itself; otherwise `path` unchanged.
std::string make_path_relative(std::string_view path, std::string_view base);

/// Whether a file is shown as binary, decided from its name alone (known text names,
/// known text extensions, then the media type of the extension).
bool is_binary_file(const std::filesystem::path& path);

/// The media type for a file extension (without the dot, any letter case);
/// "application/octet-stream" when the table has none.
std::string_view guess_media_type(std::string_view extension);

/// The system temporary directory: TMPDIR when set and not empty, else "/tmp". Every
/// folder of ours there (the port file's, the worktrees') is found through this one.
std::filesystem::path system_temp_dir();

/// Whether `path` is `folder` or lies beneath it, compared whole component by whole
/// component as written ("/a/bc" is not within "/a/b"); a trailing separator of
/// `folder` counts for nothing. No disk access: resolve both first where links matter.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& folder);

/// Makes `dir`, a folder of ours in the shared temporary directory, safe to use:
/// created owner-only with its parents when missing (a failure is given in
/// `creation_error` and nothing else is done), made owner-only when it is looser. An
/// entry that is a link, not a folder, or owned by another user is refused with
/// std::system_error.
void ensure_private_folder(const std::filesystem::path& dir, std::error_code& creation_error);

/// system_temp_dir() / "orvanta", made safe by ensure_private_folder(). A creation
/// failure is written to standard error and the path is still returned; an entry that
/// cannot be ours is refused with std::system_error.
std::filesystem::path get_orvanta_temp_dir();

}  // namespace orvanta::utils::path
