// Unified diffs: the hunks taken out of one and put back together as a diff of one
// file; and diffs made of two texts (split at the first NUL), whose hunks must be found.

#include "fuzz_support.hpp"
#include "utils/diff.hpp"

using namespace orvanta;
namespace diff = utils::diff;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    std::string_view in = fuzz::input(data, size);
    if (fuzz::pick(in, 2) == 0) {
        fuzz::expected_errors([&] {
            const auto hunks = diff::extract_unified_diff_hunks(in);
            (void)diff::concatenate_diff_hunks("a.txt", hunks);
        });
        return 0;
    }
    const auto nul = in.find('\0');
    const std::string_view before = in.substr(0, nul);
    const std::string_view after = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    const std::string made = diff::create_unified_diff("a.txt", before, after);
    if (before != after && diff::extract_unified_diff_hunks(made).empty()) {
        fuzz::broken("a diff of two different texts has no hunk");
    }
    return 0;
}
