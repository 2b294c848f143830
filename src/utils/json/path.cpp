/*
 * Turns a captured route segment into checked UTF-8 text and raises the argument-count error for
 * path decoding.
 */
#include "utils/json/path.hpp"

#include "utils/json/writer.hpp"

namespace orvanta::utils::json::detail {

std::string decode_segment(const PathParam& param) {
    std::string value = percent_decode(param.second);
    // The check follows decoding because an escape such as "%FF" yields a byte the raw segment did
    // not contain.
    if (!is_valid_utf8(value)) throw PathError(400, "Invalid UTF-8 in `" + param.first + "`");
    return value;
}

void throw_path_count(std::size_t expected, std::size_t got) {
    throw PathError(500, "Wrong number of path arguments for `Path`. Expected " + std::to_string(expected) +
                             " but got " + std::to_string(got));
}

}  // namespace orvanta::utils::json::detail
