// A bounded mutation loop over the fuzz targets, for builds without libFuzzer (GCC):
// each target's seeds (its folder of the corpus) are mutated for a given time, with
// the tokens of its dictionary, and every input is fed to the target. A crash, a
// sanitizer report or an escaping exception ends the run, and the input is written
// to the current directory as "crash-<target>" first.
//
//   orvanta_fuzz --corpus DIR [--dict DIR] [--seconds N] [--seed S] [TARGET...]

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace fs = std::filesystem;

// The targets, each its own LLVMFuzzerTestOneInput renamed at compile time.
#define ORVANTA_FUZZ_TARGET(name) extern "C" int orvanta_fuzz_##name(const std::uint8_t*, std::size_t);
#include "fuzz_targets.inc"
#undef ORVANTA_FUZZ_TARGET

namespace {

// The name serves three times: as the command line argument, as the seed folder and as the stem of
// the dictionary file.
struct Target {
    const char* name;
    int (*run)(const std::uint8_t*, std::size_t);
};

// Includes the target list a second time, now with the macro giving table rows, so the
// declarations above and this table cannot drift apart.
const std::vector<Target>& targets() {
#define ORVANTA_FUZZ_TARGET(name) {#name, orvanta_fuzz_##name},
    static const std::vector<Target> all = {
#include "fuzz_targets.inc"
    };
#undef ORVANTA_FUZZ_TARGET
    return all;
}

// Gives -1 for a character that is no hex digit; the dictionary reader tests the sign before it
// uses the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A libFuzzer dictionary: one "quoted token" a line (a name= before it allowed),
// with \\, \" and \xNN escapes; "#" starts a comment line.
std::vector<std::string> read_dictionary(const fs::path& file) {
    std::vector<std::string> tokens;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // From the first quote to the last, so a name= in front is skipped and escaped quotes
        // inside stay part of the token. For example, kw="a\x41\"" gives the three characters aA".
        const auto open = line.find('"');
        const auto close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
        std::string token;
        for (std::size_t i = open + 1; i < close; ++i) {
            // A backslash right before the closing quote has nothing to escape and is kept as it
            // is.
            if (line[i] != '\\' || i + 1 >= close) {
                token.push_back(line[i]);
                continue;
            }
            const char e = line[++i];
            // Both digits must lie before the closing quote. Otherwise the escape falls to the
            // plain branch, and \x4 gives the text x4.
            if (e == 'x' && i + 2 < close && hex_digit(line[i + 1]) >= 0 && hex_digit(line[i + 2]) >= 0) {
                token.push_back(static_cast<char>(hex_digit(line[i + 1]) * 16 + hex_digit(line[i + 2])));
                i += 2;
            } else {
                token.push_back(e);
            }
        }
        if (!token.empty()) tokens.push_back(std::move(token));
    }
    return tokens;
}

// Globals, because the signal handler and the sanitizer callback get no argument that could carry
// them. They must be set before the target is called.
std::string current_target;
std::string current_input;

void write_crash() {
    const std::string file = "crash-" + current_target;
    std::ofstream out(file, std::ios::binary);
    out << current_input;
    std::fprintf(stderr, "fuzz: input of the failure written to %s (%zu bytes)\n", file.c_str(), current_input.size());
}

// The default action is restored before the signal is raised again, so the process still ends by
// that signal and its exit status shows it.
extern "C" void on_signal(int sig) {
    write_crash();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::vector<std::string> read_seeds(const fs::path& dir) {
    std::vector<std::string> seeds;
    std::error_code ec;
    // With the error code a missing folder gives an empty range instead of an exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        seeds.push_back(ss.str());
    }
    // The pool must never be empty, since indexes into it are taken modulo its size. One empty
    // input stands in for missing seeds.
    if (seeds.empty()) seeds.emplace_back();
    return seeds;
}

// 262144 bytes, enforced after each round of mutate.
constexpr std::size_t kMaxInput = 1u << 18;

void feed(const Target& t, const std::string& in) {
    (void)t.run(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
}

// Works on its own copy, so the pool entry stays unchanged. Applies one to six random edits;
// `tokens` and `pool` must not be empty, as their sizes are used as divisors.
std::string mutate(std::string s, const std::vector<std::string>& tokens, const std::vector<std::string>& pool,
                   std::mt19937_64& rng) {
    const int rounds = 1 + static_cast<int>(rng() % 6);
    for (int r = 0; r < rounds; ++r) {
        // May equal the size, which makes an insertion an append.
        const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 8) {
            case 0:
                if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 1: s.insert(pos, 1, static_cast<char>(rng() % 256)); break;
            case 2:
                // Erasing at the very end would remove nothing, so the position steps back by one.
                // A count past the end is cut by erase.
                if (!s.empty()) s.erase(pos == s.size() ? pos - 1 : pos, 1 + rng() % 16);
                break;
            case 3: {
                if (s.empty()) break;
                const std::size_t from = rng() % s.size();
                const std::size_t len = 1 + rng() % std::min<std::size_t>(64, s.size() - from);
                s.insert(pos, s.substr(from, len));
                break;
            }
            case 4:
            case 5: s.insert(pos, tokens[rng() % tokens.size()]); break;
            case 6: {
                // A token many times over: deep nesting, long runs.
                const auto& tok = tokens[rng() % tokens.size()];
                std::string run;
                const std::size_t n = 1 + rng() % 4096;
                // Stops at n copies or once half the maximum is reached. A 40-byte token gets at
                // most 3277 copies, 131080 bytes; a one-byte token at most 4096.
                for (std::size_t i = 0; i < n && run.size() < kMaxInput / 2; ++i) run += tok;
                s.insert(pos, run);
                break;
            }
            case 7: {
                const auto& other = pool[rng() % pool.size()];
                // Splices the head of this input to a random tail of another; an empty one adds
                // nothing.
                s = s.substr(0, pos) + other.substr(other.empty() ? 0 : rng() % other.size());
                break;
            }
        }
        if (s.size() > kMaxInput) s.resize(kMaxInput);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path corpus;
    fs::path dict;
    double seconds = 2;
    std::uint64_t seed = 1;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option in last place, without its value, fails these tests and ends up in `wanted` as
        // a target name.
        if (a == "--corpus" && i + 1 < argc) corpus = argv[++i];
        else if (a == "--dict" && i + 1 < argc) dict = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
        else if (a == "--seed" && i + 1 < argc) seed = std::stoull(argv[++i]);
        else wanted.push_back(a);
    }
    if (corpus.empty()) {
        std::cerr << "usage: orvanta_fuzz --corpus DIR [--dict DIR] [--seconds N] [--seed S] [TARGET...]\n";
        return 2;
    }
    // By default the sibling of the corpus folder: tests/fuzz/corpus gives tests/fuzz/dict. This
    // works on the path text alone and does not follow links.
    if (dict.empty()) dict = (corpus / "..").lexically_normal() / "dict";
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(write_crash);
#endif
    // An exception that escapes a target ends in std::terminate and abort, so SIGABRT covers that
    // case too.
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_signal);

    int ran = 0;
    for (const auto& t : targets()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), t.name) == wanted.end()) continue;
        current_target = t.name;
        std::vector<std::string> pool = read_seeds(corpus / t.name);
        // Entries below this index are the original seeds and are never overwritten.
        const std::size_t seeds = pool.size();
        std::vector<std::string> tokens = read_dictionary(dict / (std::string(t.name) + ".dict"));
        // Also needed for a missing dictionary, because mutate cannot work with no tokens.
        if (tokens.empty()) tokens = {"\n", "{", "}", "\"", "\\", "%", "\r\n"};
        // Started anew for each target, so its random sequence does not depend on which targets
        // ran before. The clock decides how far the sequence gets.
        std::mt19937_64 rng(seed);
        std::uint64_t execs = 0;
        const auto start = std::chrono::steady_clock::now();
        // The time is per target, and it is checked between inputs only, so a slow input can
        // overrun it.
        const auto until = start + std::chrono::duration<double>(seconds);
        // Seeds first, as they stand.
        for (std::size_t i = 0; i < seeds; ++i) {
            current_input = pool[i];
            feed(t, current_input);
            ++execs;
        }
        while (std::chrono::steady_clock::now() < until) {
            current_input = mutate(pool[rng() % pool.size()], tokens, pool, rng);
            feed(t, current_input);
            ++execs;
            // Without coverage feedback a few mutants are kept at random, so that
            // mutations stack up; the pool stays small.
            if (rng() % 32 == 0) {
                // With 10 seeds the pool grows to 266 entries; from then on a kept mutant replaces
                // one of the entries 10 to 265.
                if (pool.size() < seeds + 256) pool.push_back(current_input);
                else pool[seeds + rng() % 256] = current_input;
            }
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("fuzz: %-12s %llu inputs in %.1f s from %zu seeds\n", t.name,
                    static_cast<unsigned long long>(execs), took, seeds);
        std::fflush(stdout);
        ++ran;
    }
    if (ran == 0) {
        std::cerr << "fuzz: no target matched\n";
        return 2;
    }
    return 0;
}
