// A bounded mutation loop over the input parsers: each target's seeds (its folder of
// tests/fuzz/corpus) are mutated for a given time and every input is fed to the
// parser. Errors the parser is meant to raise are caught; a crash, a sanitizer report
// or an escaping foreign exception ends the run, and the input is written beside the
// current directory as "crash-<target>" first.
//
//   orvanta_fuzz --corpus DIR [--seconds N] [--seed S] [TARGET...]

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

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "executors/agents/claude/claude_json.hpp"
#include "executors/agents/claude/json_line.hpp"
#include "executors/agents/claude/types.hpp"
#include "executors/agents/codex/jsonrpc.hpp"
#include "executors/agents/kivcli/messages.hpp"
#include "executors/agents/opencode/records.hpp"
#include "utils/diff.hpp"
#include "utils/json/query.hpp"
#include "utils/json/reader.hpp"
#include "utils/log.hpp"
#include "utils/rules_matcher.hpp"
#include "utils/uuid.hpp"
#include "utils/workflow_parser.hpp"

namespace fs = std::filesystem;
using namespace orvanta;

namespace {

// Swallows whatever derives from std::exception, since that is how a parser refuses bad input.
// Other thrown types pass through, meet no handler in main and end in std::terminate, whose abort
// raises the SIGABRT that on_signal answers.
template <class F>
void expected_errors(F f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

// Each reader has a guard of its own, so a line the first one refuses with an exception still
// reaches the others.
void agent_line(const std::string& in) {
    expected_errors([&] { (void)executors::claude::parse_json_line(in); });
    expected_errors([&] { (void)executors::claude::read_claude_json(in); });
    expected_errors([&] { (void)executors::claude::read_cli_message(in); });
    expected_errors([&] { (void)executors::codex::decode_message(in); });
    expected_errors([&] { (void)executors::kivcli::parse_kivcli_message(in); });
    expected_errors([&] { (void)executors::opencode::read_envelope(in); });
}

void record(const std::string& in) {
    expected_errors([&] {
        const auto v = utils::json::parse_strict(in);
        (void)v.dump();
    });
}

void plan(const std::string& in) {
    using utils::workflow::WorkflowParser;
    // Differs from the id in this target's chat-id token, so a step that already carries the
    // token's id can't pass the check below by accident.
    const auto id = *utils::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    expected_errors([&] { (void)WorkflowParser::parse(in, "f"); });
    expected_errors([&] {
        const auto p = WorkflowParser::parse_plan(in);
        // A few steps: each check reads the whole plan again.
        for (std::size_t i = 0; i < std::min<std::size_t>(p.steps.size(), 4); ++i) {
            // Each pass writes into the original text, not into the previous result, so the steps
            // are tested independently of one another.
            const auto marked = WorkflowParser::parse_plan(WorkflowParser::update_step_chat_id_at(in, i, id));
            if (marked.steps.at(i).chat_id != id) {
                std::cerr << "step " << i << " lost the chat id written to it\n";
                // An abort is not an exception, so expected_errors can't hide it: a failed round
                // trip ends the run as a crash.
                std::abort();
            }
        }
        if (!p.steps.empty()) {
            const auto& name = p.steps.front().name;
            (void)WorkflowParser::update_step_chat_id(in, name, id);
            (void)WorkflowParser::clear_step_chat_id(in, name, id);
        }
    });
    expected_errors([&] { (void)WorkflowParser::append_step(in, "New", std::string("d")); });
    expected_errors([&] { (void)WorkflowParser::delete_step(in, 0); });
}

void rule(const std::string& in) {
    namespace rm = utils::rules_matcher;
    // A text refused as a rule never gets to the glob matcher here, which the second call below
    // reaches whatever the text is.
    expected_errors([&] {
        const auto r = rm::parse_rule_text("fuzz.md", in);
        (void)rm::matches_any_glob(r.globs, {"src/a.ts", "a/b/c.md", "README"});
    });
    // The text as one glob, too.
    expected_errors([&] { (void)rm::matches_any_glob({in}, {"src/a.ts", "x"}); });
}

// Neither call is guarded, unlike in the other targets: an exception from one of them ends the
// run.
void query(const std::string& in) {
    (void)utils::json::percent_decode(in);
    (void)utils::json::parse_form_urlencoded(in);
}

void diff(const std::string& in) {
    expected_errors([&] {
        const auto hunks = utils::diff::extract_unified_diff_hunks(in);
        (void)utils::diff::concatenate_diff_hunks("a.txt", hunks);
    });
}

// The name is at once the command-line filter, the corpus folder and the tail of the crash file's
// name, so renaming a target means moving its folder too. The token list must not be empty,
// because mutate takes a random number modulo its size.
struct Target {
    const char* name;
    void (*run)(const std::string&);
    std::vector<std::string> tokens;  // pieces of the format the mutator inserts
};

const std::vector<Target>& targets() {
    static const std::vector<Target> all = {
        {"agent_line", agent_line, {"{", "}", "[", "]", "\"type\":", "\"assistant\"", "\"tool_use\"", "\"result\"",
                                     "\"control_request\"", ",", ":", "null", "1e999", "\"\\u0000\"", "\"id\":1"}},
        {"record", record, {"{", "}", "[", "]", "\"a\":", ",", "-0", "1e-400", "\"\\ud800\"", "true", "  "}},
        {"plan", plan, {"\n", "```\n", "## Workflow Steps\n", "### [ ] Step: A\n", "- [x] B\n", "<!--", "-->",
                        "<!-- chat-id: 11111111-2222-4333-8444-555555555555 -->\n", "<!-- agent: CODEX -->\n", "---\n"}},
        {"rule_glob", rule, {"---\n", "globs:\n", "  - ", "**/", "*", "?", "[", "]", "{", "}", ",", "\\", "/",
                             "alwaysApply: true\n", "description: d\n"}},
        {"query", query, {"%", "%2", "%zz", "&", "=", "+", "%C3%A9", "%FF", "%00"}},
        {"diff", diff, {"--- a/x\n", "+++ b/x\n", "@@ -1,2 +1,3 @@\n", "@@ -0,0 +1 @@\n", "+", "-", " ", "\\ No newline at end of file\n",
                        "diff --git a/x b/x\n"}},
    };
    return all;
}

// Global because neither a signal handler nor the sanitizer's death callback is handed the input.
// main sets both before it runs a target.
std::string current_target;
std::string current_input;

void write_crash() {
    const std::string file = "crash-" + current_target;
    std::ofstream out(file, std::ios::binary);
    out << current_input;
    std::fprintf(stderr, "fuzz: input of the failure written to %s (%zu bytes)\n", file.c_str(), current_input.size());
}

// After saving the input, puts the default action back and raises the signal again, so that the
// process still dies by it and the caller sees that. Without the reset the signal would come back
// here.
extern "C" void on_signal(int sig) {
    write_crash();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Files come in directory order, which the standard leaves unspecified, so one --seed can give
// different mutants where that order differs. Thanks to ec, a missing folder gives an empty range
// instead of an exception.
std::vector<std::string> read_seeds(const fs::path& dir) {
    std::vector<std::string> seeds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        seeds.push_back(ss.str());
    }
    // One empty input stands in for missing seeds, so the pool's size is never zero when it serves
    // as a modulus.
    if (seeds.empty()) seeds.emplace_back();
    return seeds;
}

// 262144 bytes. mutate trims to this, while seeds run as they stand are not trimmed.
constexpr std::size_t kMaxInput = 1u << 18;

// Applies one to six random edits to its own copy of the input, leaving the pool entry as it was.
// Chance enters only through rng, so the same generator state, pool and tokens give the same
// mutant.
std::string mutate(std::string s, const Target& t, const std::vector<std::string>& pool, std::mt19937_64& rng) {
    const int rounds = 1 + static_cast<int>(rng() % 6);
    for (int r = 0; r < rounds; ++r) {
        // May equal s.size(), which makes an insertion append.
        const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 8) {
            case 0:
                if (!s.empty()) s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 1: s.insert(pos, 1, static_cast<char>(rng() % 256)); break;
            case 2:
                // At the end there is nothing to erase, so the position steps back by one: "abc"
                // with pos 3 becomes "ab". A count past the end is clamped by erase.
                if (!s.empty()) s.erase(pos == s.size() ? pos - 1 : pos, 1 + rng() % 16);
                break;
            case 3: {
                if (s.empty()) break;
                const std::size_t from = rng() % s.size();
                // from is below s.size(), so the modulus is at least 1. With 10 bytes and from at
                // 7, len is 1 to 3.
                const std::size_t len = 1 + rng() % std::min<std::size_t>(64, s.size() - from);
                s.insert(pos, s.substr(from, len));
                break;
            }
            // Two of the eight cases, so a single token goes in twice as often as each other kind
            // of edit happens.
            case 4:
            case 5: s.insert(pos, t.tokens[rng() % t.tokens.size()]); break;
            case 6: {
                // A token many times over: deep nesting, long runs.
                const auto& tok = t.tokens[rng() % t.tokens.size()];
                std::string run;
                const std::size_t n = 1 + rng() % 4096;
                // The size test bounds long tokens: the 55-byte chat-id comment stops after 2384
                // copies, at 131120 bytes, even if n is 4096.
                for (std::size_t i = 0; i < n && run.size() < kMaxInput / 2; ++i) run += tok;
                s.insert(pos, run);
                break;
            }
            case 7: {
                const auto& other = pool[rng() % pool.size()];
                // Joins the head of s to the tail of a pool entry, which may be the one s came
                // from. An empty entry just cuts s at pos.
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
    double seconds = 2;
    std::uint64_t seed = 1;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last, without its value, fails these tests and is taken as a target
        // name.
        if (a == "--corpus" && i + 1 < argc) corpus = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
        else if (a == "--seed" && i + 1 < argc) seed = std::stoull(argv[++i]);
        else wanted.push_back(a);
    }
    if (corpus.empty()) {
        std::cerr << "usage: orvanta_fuzz --corpus DIR [--seconds N] [--seed S] [TARGET...]\n";
        return 2;
    }
    // The parsers' warnings about malformed input are the expected outcome here.
    utils::init_logging(spdlog::level::off, false);
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer report can end the process without one of the signals handled below, so the
    // input is also written from its death callback.
    __sanitizer_set_death_callback(write_crash);
#endif
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_signal);

    int ran = 0;
    for (const auto& t : targets()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), t.name) == wanted.end()) continue;
        current_target = t.name;
        std::vector<std::string> pool = read_seeds(corpus / t.name);
        const std::size_t seeds = pool.size();
        // A fresh generator for each target, so its mutants don't depend on which targets ran
        // before it.
        std::mt19937_64 rng(seed);
        std::uint64_t execs = 0;
        const auto start = std::chrono::steady_clock::now();
        // The time includes the seeds, but they all run even if it is already up. It is checked
        // only between inputs, so a slow one is not cut short.
        const auto until = start + std::chrono::duration<double>(seconds);
        // Seeds first, as they stand.
        for (std::size_t i = 0; i < seeds; ++i) {
            current_input = pool[i];
            t.run(current_input);
            ++execs;
        }
        while (std::chrono::steady_clock::now() < until) {
            current_input = mutate(pool[rng() % pool.size()], t, pool, rng);
            t.run(current_input);
            ++execs;
            // Without coverage feedback a few mutants are kept at random, so that
            // mutations stack up; the pool stays small.
            if (rng() % 32 == 0) {
                // Only slots past the seeds are overwritten. With 10 seeds the pool grows to 266
                // entries, then slots 10 to 265 are replaced at random.
                if (pool.size() < seeds + 256) pool.push_back(current_input);
                else pool[seeds + rng() % 256] = current_input;
            }
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("fuzz: %-10s %llu inputs in %.1f s from %zu seeds\n", t.name,
                    static_cast<unsigned long long>(execs), took, seeds);
        // A later target that dies by a signal would take buffered output with it.
        std::fflush(stdout);
        ++ran;
    }
    if (ran == 0) {
        std::cerr << "fuzz: no target matched\n";
        return 2;
    }
    return 0;
}
