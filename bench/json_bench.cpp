/*
 * Times the JSON record kit on two inputs: one small task record and about 1 MB of Claude log
 * lines. The task benchmarks build their text before the timed loop, then decode it directly,
 * decode it through a tree, or encode it. The log benchmarks share one lazily built text and,
 * apart from the writing one, hand a per-line reader to a common loop, so their byte rates compare
 * directly.
 */
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "claude_log_sample.hpp"
#include "executors/agents/claude/claude_json.hpp"
#include "utils/json/record.hpp"

namespace {

namespace j = orvanta::utils::json;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;

enum class Status { Todo, InProgress, Done };
// The pointer parameter is unnamed and never read; it only carries the type, so that overload
// resolution picks this description for Status. A new enumerator needs its pair here as well.
constexpr auto json_enum(Status*) {
    return j::enumeration<Status>("TaskStatus", {{Status::Todo, "todo"}, {Status::InProgress, "inprogress"}, {Status::Done, "done"}});
}

struct Task {
    Uuid id;
    Uuid project_id;
    std::string title;
    std::optional<std::string> description;
    Status status = Status::Todo;
    std::int32_t actions_required_count = 0;
    bool auto_start_next_step = false;
    std::optional<std::vector<Uuid>> image_ids;
    DateTime created_at;
    DateTime updated_at;
};
// Pairs each key with a member pointer, so a member added to Task stays out of the JSON until it
// is listed here too.
constexpr auto json_record(Task*) {
    return j::record<Task>("Task", j::field("id", &Task::id), j::field("project_id", &Task::project_id),
                           j::field("title", &Task::title), j::field("description", &Task::description),
                           j::field("status", &Task::status),
                           j::field("actions_required_count", &Task::actions_required_count),
                           j::field("auto_start_next_step", &Task::auto_start_next_step),
                           j::field("image_ids", &Task::image_ids), j::field("created_at", &Task::created_at),
                           j::field("updated_at", &Task::updated_at));
}

// A task as the API writes it, its description text in several scripts with quotes,
// line breaks and a tab.
std::string sample_task_text() {
    Task t;
    t.id = Uuid::new_v4();
    t.project_id = Uuid::new_v4();
    t.title = "Refactor the session store → «shared»";
    t.description = orvanta::bench::sample_words(3, 60) + "\n\t- " + orvanta::bench::sample_words(9, 20);
    t.status = Status::InProgress;
    t.image_ids = std::vector<Uuid>{Uuid::new_v4(), Uuid::new_v4()};
    t.created_at = DateTime::now();
    t.updated_at = DateTime::now();
    j::Json value = j::to_json(t);
    // Added to the tree after encoding, since Task has no such field: the decoders also meet a
    // nested value that matches no member.
    value["unknown"] = j::Json::parse(R"({"nested":[1,2,3,{"deep":"value"}]})");
    return j::to_compact(value);
}

void BM_DecodeTaskFromText(benchmark::State& state) {
    const std::string text = sample_task_text();
    for (auto _ : state) benchmark::DoNotOptimize(j::from_text<Task>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTaskFromText);

void BM_DecodeTaskThroughDom(benchmark::State& state) {
    const std::string text = sample_task_text();
    // Builds the whole tree first and then the record from it, so the gap to BM_DecodeTaskFromText
    // is the price of the intermediate tree.
    for (auto _ : state) benchmark::DoNotOptimize(j::from_json<Task>(j::parse_strict(text)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTaskThroughDom);

void BM_EncodeTaskCompact(benchmark::State& state) {
    // Decoded once outside the loop; only building the tree and writing it out are timed.
    const Task t = j::from_text<Task>(sample_task_text());
    for (auto _ : state) benchmark::DoNotOptimize(j::to_compact(j::to_json(t)));
}
BENCHMARK(BM_EncodeTaskCompact);

// About 1 MB of Claude stream-JSON lines, read line by line in several ways.
const std::string& claude_log() {
    // Built on the first call and kept until exit, so every log benchmark reads the same bytes and
    // the lines cut from it stay valid.
    static const std::string text = orvanta::bench::make_sample_claude_log(1'000'000);
    return text;
}

// Takes the reader as a template parameter, so the call can be inlined and adds little to the
// figure. One iteration is a pass over the whole log, hence the full text size per iteration: 20
// iterations of 1 MB count as 20 MB.
template <class F>
void over_claude_lines(benchmark::State& state, F&& read_line) {
    const std::string& text = claude_log();
    const auto lines = orvanta::bench::split_sample_lines(text);
    for (auto _ : state)
        for (auto line : lines) read_line(line);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Syntax only: the floor of any reader of the record kit.
void BM_ClaudeLogSkip(benchmark::State& state) {
    over_claude_lines(state, [](std::string_view line) {
        j::TextReader r(line);
        r.skip();
        r.finish();
    });
}
BENCHMARK(BM_ClaudeLogSkip)->Unit(benchmark::kMillisecond);

void BM_ClaudeLogParseStrict(benchmark::State& state) {
    over_claude_lines(state, [](std::string_view line) { benchmark::DoNotOptimize(j::parse_strict(line)); });
}
BENCHMARK(BM_ClaudeLogParseStrict)->Unit(benchmark::kMillisecond);

// The library's own parser on the same lines, as a yardstick for parse_strict above.
void BM_ClaudeLogNlohmannParse(benchmark::State& state) {
    over_claude_lines(state, [](std::string_view line) { benchmark::DoNotOptimize(j::Json::parse(line)); });
}
BENCHMARK(BM_ClaudeLogNlohmannParse)->Unit(benchmark::kMillisecond);

// Each line into its Claude record, as the log intake reads it.
void BM_ClaudeLogReadRecords(benchmark::State& state) {
    over_claude_lines(state, [](std::string_view line) {
        benchmark::DoNotOptimize(orvanta::executors::claude::read_claude_json(line));
    });
}
BENCHMARK(BM_ClaudeLogReadRecords)->Unit(benchmark::kMillisecond);

void BM_ClaudeLogWriteCompact(benchmark::State& state) {
    const std::string& text = claude_log();
    std::vector<j::Json> values;
    // Parsing happens once, ahead of the loop, so the time is the writing alone.
    for (auto line : orvanta::bench::split_sample_lines(text)) values.push_back(j::parse_strict(line));
    for (auto _ : state)
        for (const auto& v : values) benchmark::DoNotOptimize(j::to_compact(v));
    // Counts the bytes of the source text, not of the output written, which keeps the rate on the
    // same base as the reading benchmarks.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClaudeLogWriteCompact)->Unit(benchmark::kMillisecond);

}  // namespace
