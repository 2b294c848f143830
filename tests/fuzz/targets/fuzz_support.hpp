#pragma once

// What every fuzz target shares. A target is one `LLVMFuzzerTestOneInput`: libFuzzer
// links it on its own, the mutation loop (fuzz_loop.cpp) links them all, each renamed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "utils/log.hpp"

namespace orvanta::fuzz {

inline std::string_view input(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// The parsers' warnings about malformed input are the expected outcome here.
inline void quiet() {
    static const bool done = [] {
        utils::init_logging(spdlog::level::off, false);
        return true;
    }();
    (void)done;
}

/// Runs `f`, taking the errors a parser is meant to raise on bad input as a pass.
template <class F>
void expected_errors(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

/// A property of the parser that the input broke: the run ends as a crash does.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

/// The first byte picks one of `n` ways in ("0" the first, "1" the second, ... so that
/// seeds stay readable); the rest is the input.
inline std::size_t pick(std::string_view& in, std::size_t n) {
    if (in.empty()) return 0;
    const auto way = static_cast<unsigned char>(in.front() - '0') % n;
    in.remove_prefix(1);
    return way;
}

}  // namespace orvanta::fuzz
