// Rule files: the front matter, and the globs it names matched against paths. The
// text as a glob of its own, too.

#include "fuzz_support.hpp"
#include "utils/rules_matcher.hpp"

using namespace orvanta;
namespace rm = utils::rules_matcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    const std::string in(fuzz::input(data, size));
    fuzz::expected_errors([&] {
        const auto r = rm::parse_rule_text("fuzz.md", in);
        (void)rm::matches_any_glob(r.globs, {"src/a.ts", "a/b/c.md", "README", ".hidden/x", "a b/ü.txt"});
    });
    fuzz::expected_errors([&] { (void)rm::matches_any_glob({in}, {"src/a.ts", "x", ""}); });
    return 0;
}
