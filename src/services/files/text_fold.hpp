#pragma once

#include <string>
#include <string_view>

namespace orvanta::services::files {

/// `text` lower-cased letter by letter over all of Unicode (ASCII without a table
/// look-up); bytes that are not UTF-8 become U+FFFD first.
std::string fold_case(std::string_view text);

}  // namespace orvanta::services::files
