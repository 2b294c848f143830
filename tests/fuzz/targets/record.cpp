// The strict JSON reader: free values into memory, and records decoded field by field
// from the text (the executor profiles and actions, the richest records there are).
// A record that decodes must read back equal from the text it writes.

#include "executors/actions.hpp"
#include "executors/profile.hpp"
#include "fuzz_support.hpp"
#include "utils/json/reader.hpp"
#include "utils/json/record.hpp"

using namespace orvanta;
namespace json = utils::json;

namespace {

template <class T>
void round_trip(std::string_view text) {
    std::optional<T> first;
    fuzz::expected_errors([&] { first.emplace(json::from_text<T>(text)); });
    if (!first) return;
    const std::string written = json::to_json_text(*first);
    T again;
    try {
        again = json::from_text<T>(written);
    } catch (const std::exception&) {
        fuzz::broken("a decoded record does not read back from its own text");
    }
    if (json::to_json_text(again) != written) fuzz::broken("a record reads back different from its own text");
    // The same value from memory goes through the same field rules.
    T from_memory = json::from_json<T>(json::parse_strict(written));
    if (json::to_json_text(from_memory) != written) fuzz::broken("a record reads differently from memory");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet();
    std::string_view in = fuzz::input(data, size);
    switch (fuzz::pick(in, 3)) {
        case 0:
            fuzz::expected_errors([&] {
                const json::Json v = json::parse_strict(in);
                if (json::parse_strict(v.dump()) != v) fuzz::broken("a value reads back different from its dump");
            });
            break;
        case 1: round_trip<executors::ExecutorConfigs>(in); break;
        case 2: round_trip<executors::ExecutorAction>(in); break;
    }
    return 0;
}
