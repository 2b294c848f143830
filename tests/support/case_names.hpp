#pragma once

// Names for the cases of a parameterised test, made of words instead of the
// bytes of the case's struct.

#include <cctype>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::testing {

/// The letters and digits of `text`, every other run of characters one `_`, cut
/// at a word boundary once it passes `limit` characters.
inline std::string name_words(std::string_view text, std::size_t limit = 72) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out += c;
        } else if (!out.empty() && out.back() != '_') {
            if (out.size() >= limit) break;
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

/// A name generator for INSTANTIATE_TEST_SUITE_P over `ValuesIn(cases)`: each
/// case is named by the words of `describe(case)`; a name that repeats gets a
/// count, so that every case keeps a name of its own.
template <class Range, class Describe>
auto named_cases(const Range& cases, Describe describe) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const auto& c : cases) {
        std::string base = name_words(describe(c));
        if (base.empty()) base = "empty";
        std::string name = base;
        for (int n = 2; taken.count(name) != 0; ++n) name = base + "_" + std::to_string(n);
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return [names = std::move(names)](const auto& info) { return names.at(info.index); };
}

}  // namespace orvanta::testing
