#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace {

namespace j = orvanta::utils::json;
using orvanta::utils::DateTime;
using orvanta::utils::Uuid;

enum class Status { Todo, InProgress, Done };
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
constexpr auto json_record(Task*) {
    return j::record<Task>("Task", j::field("id", &Task::id), j::field("project_id", &Task::project_id),
                           j::field("title", &Task::title), j::field("description", &Task::description),
                           j::field("status", &Task::status),
                           j::field("actions_required_count", &Task::actions_required_count),
                           j::field("auto_start_next_step", &Task::auto_start_next_step),
                           j::field("image_ids", &Task::image_ids), j::field("created_at", &Task::created_at),
                           j::field("updated_at", &Task::updated_at));
}

std::string sample_text() {
    Task t;
    t.id = Uuid::new_v4();
    t.project_id = Uuid::new_v4();
    t.title = "Refactor the session store";
    t.description = std::string(400, 'x');
    t.status = Status::InProgress;
    t.image_ids = std::vector<Uuid>{Uuid::new_v4(), Uuid::new_v4()};
    t.created_at = DateTime::now();
    t.updated_at = DateTime::now();
    j::Json value = j::to_json(t);
    value["unknown"] = j::Json::parse(R"({"nested":[1,2,3,{"deep":"value"}]})");
    return j::to_compact(value);
}

void BM_DecodeTaskFromText(benchmark::State& state) {
    const std::string text = sample_text();
    for (auto _ : state) benchmark::DoNotOptimize(j::from_text<Task>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTaskFromText);

void BM_DecodeTaskThroughDom(benchmark::State& state) {
    const std::string text = sample_text();
    for (auto _ : state) benchmark::DoNotOptimize(j::from_json<Task>(j::parse_strict(text)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTaskThroughDom);

void BM_EncodeTaskCompact(benchmark::State& state) {
    const Task t = j::from_text<Task>(sample_text());
    for (auto _ : state) benchmark::DoNotOptimize(j::to_compact(j::to_json(t)));
}
BENCHMARK(BM_EncodeTaskCompact);

}  // namespace
