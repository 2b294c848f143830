#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/uuid.hpp"

namespace orvanta::utils::text {

/// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// The bytes as text, each maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

/// Decodes the code point at `pos` and advances `pos` past it; an invalid sequence
/// yields U+FFFD and advances past its maximal invalid subpart (at least one byte).
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

/// U+FFFD, what next_code_point() returns for a broken sequence.
inline constexpr char32_t kReplacement = 0xFFFD;

/// Text in double quotes for log lines and error messages: \" \\ \t \r \n \0 escaped,
/// other characters that are not printable (controls, invisible format and separator
/// marks, private use) as \u{hex}, each byte of a broken UTF-8 sequence as \u{fffd}.
std::string debug_quoted(std::string_view text);

/// `text` with every occurrence of `what` (not empty) replaced by `with`, left to right.
std::string replace_all(std::string text, std::string_view what, std::string_view with);

/// What strip_terminal_escapes() does with the control characters outside a sequence.
enum class Controls { Keep, Drop };

/// `text` without the terminal's escape sequences: CSI ("ESC [" up to its final
/// byte), OSC and the other string controls (up to BEL or "ESC \"), two-byte escapes
/// and character-set selections ("ESC ( B"), and the C1 forms (U+0080 to U+009F) of
/// them all; an ESC at the very end goes too. With `Controls::Drop` the other control
/// characters go as well, line feeds aside.
std::string strip_terminal_escapes(std::string_view text, Controls controls = Controls::Keep);

/// `text` with A-Z turned into a-z and every other byte as it is: for keywords, header
/// names, schemes and settings, never for what a locale would fold.
std::string ascii_lower(std::string_view text);

/// Whether the two texts are the same when A-Z is taken for a-z.
bool ascii_iequals(std::string_view a, std::string_view b);

/// `text` lower-cased letter by letter over all of Unicode (ASCII without a table
/// look-up); bytes that are not UTF-8 become U+FFFD first. For names a person types
/// and compares: file names, extensions, search text.
std::string fold_case(std::string_view text);
/// One code point in Unicode lower case, and in upper case; itself when it has none.
char32_t lower_code_point(char32_t cp);
char32_t upper_code_point(char32_t cp);
/// Whether the code point is a Unicode letter or digit.
bool is_alnum_code_point(char32_t cp);

/// The value of a hexadecimal digit (either case), or -1.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

/// Whether `cp` has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

/// `text` without leading (resp. trailing, both) Unicode white space.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

/// Each non-ASCII character replaced by its nearest ASCII form; one with none becomes "[?]".
std::string to_ascii(std::string_view text);

/// Branch-safe slug of a task title: ASCII, lower case, runs of other characters
/// turned into "-", at most 32 characters, no "-" at either end; "task" when empty.
std::string git_branch_id(std::string_view title);

/// The first 4 of the 32 lower-case hexadecimal digits of `id`.
std::string short_uuid(const Uuid& id);

/// The worktree folder of a branch: the rest after a leading "kiv/", else the name unchanged.
std::string_view branch_to_folder_name(std::string_view branch);

}  // namespace orvanta::utils::text
