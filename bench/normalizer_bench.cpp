// Normalising a long Claude Code stream-JSON log into conversation patches, beside
// `jq -c .` on the same text (jq only parses and prints).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "claude_log_sample.hpp"
#include "executors/agents/claude/normalizer.hpp"
#include "executors/logs/entry_index.hpp"
#include "utils/json/writer.hpp"
#include "utils/msg_store.hpp"

namespace {

namespace claude = orvanta::executors::claude;
namespace logs = orvanta::executors::logs;
using orvanta::utils::msg_store::MsgStore;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTargetBytes = 50'000'000;
constexpr std::size_t kChunkBytes = 8192;

const std::string& transcript() {
    static const std::string text = orvanta::bench::make_sample_claude_log(kTargetBytes);
    return text;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Read, normalise and write every patch as compact text: the work of the intake
// without the store. Returns the number of patches.
std::size_t normalize_all(const std::vector<std::string_view>& lines) {
    claude::ClaudeLogProcessor processor;
    logs::EntryIndexProvider provider;
    std::size_t patches = 0;
    std::size_t bytes_out = 0;
    for (auto line : lines) {
        // Each patch comes written as its text already.
        for (auto& patch : processor.normalize_line(claude::read_claude_json(line), "/work/repo", provider)) {
            bytes_out += patch.to_ws_message_unchecked().size();
            ++patches;
        }
    }
    for (auto& patch : processor.show_held(true)) {
        bytes_out += patch.to_ws_message_unchecked().size();
        ++patches;
    }
    benchmark::DoNotOptimize(bytes_out);
    return patches;
}

// The intake's whole work, from output chunks to patches in a store. The store and
// the intake (which holds a reference to it) are handed back so that the caller can
// free them outside the timed part.
struct IntakeRun {
    std::shared_ptr<MsgStore> store;
    std::optional<claude::ClaudeLogIntake> intake;
};

void run_intake(const std::string& text, IntakeRun& run) {
    run.store = std::make_shared<MsgStore>();
    run.intake.emplace(run.store, "/work/repo", logs::EntryIndexProvider{}, claude::ClaudeLogMode::ClaudeCode);
    for (std::size_t at = 0; at < text.size(); at += kChunkBytes)
        run.intake->on_stdout(std::string_view(text).substr(at, kChunkBytes));
    run.intake->finish();
}

void BM_NormalizeTranscript(benchmark::State& state) {
    const std::string& text = transcript();
    const auto lines = orvanta::bench::split_sample_lines(text);
    std::size_t patches = 0;
    for (auto _ : state) patches += normalize_all(lines);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["patches_per_s"] = benchmark::Counter(static_cast<double>(patches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NormalizeTranscript)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Line cutting, reading, normalising and pushing into a message store; freeing the
// store's history afterwards is not part of the intake's work.
void BM_IntakeIntoStore(benchmark::State& state) {
    const std::string& text = transcript();
    std::size_t patches = 0;
    for (auto _ : state) {
        IntakeRun run;
        run_intake(text, run);
        state.PauseTiming();
        patches += run.store->get_history().size();
        run.intake.reset();
        run.store.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["patches_per_s"] = benchmark::Counter(static_cast<double>(patches), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IntakeIntoStore)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

bool have_jq() { return std::system("command -v jq >/dev/null 2>&1") == 0; }

// Each repetition times, one right after the other on the same 50 MB file, `jq -c .`,
// the normaliser and the whole intake, and reports each beside jq's time. The
// repetition's own time is the normaliser's.
void BM_NormalizerBesideJq(benchmark::State& state) {
    if (!have_jq()) {
        state.SkipWithError("jq not found: install Debian's jq to compare the normaliser with `jq -c .`");
        return;
    }
    const std::string& text = transcript();
    const auto lines = orvanta::bench::split_sample_lines(text);
    const auto path = std::filesystem::temp_directory_path() / fmt::format("orvanta-normalizer-bench-{}.jsonl", ::getpid());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    const std::string cmd = fmt::format("jq -c . '{}' > /dev/null", path.string());
    double jq_s = 0, normalize_s = 0, intake_s = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("jq failed");
            break;
        }
        const double jq = seconds_since(start);

        start = Clock::now();
        benchmark::DoNotOptimize(normalize_all(lines));
        const double normalize = seconds_since(start);

        IntakeRun run;
        start = Clock::now();
        run_intake(text, run);
        const double intake = seconds_since(start);
        run.intake.reset();
        run.store.reset();

        state.SetIterationTime(normalize);
        jq_s += jq;
        normalize_s += normalize;
        intake_s += intake;
    }
    std::filesystem::remove(path);
    const auto n = static_cast<double>(state.iterations());
    if (n == 0 || normalize_s == 0 || intake_s == 0) return;
    state.counters["jq_ms"] = 1000 * jq_s / n;
    state.counters["normalize_ms"] = 1000 * normalize_s / n;
    state.counters["intake_ms"] = 1000 * intake_s / n;
    state.counters["normalize_x_jq"] = jq_s / normalize_s;
    state.counters["intake_x_jq"] = jq_s / intake_s;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizerBesideJq)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of);

}  // namespace
