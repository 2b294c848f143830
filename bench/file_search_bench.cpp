// Project file search on a generated repository of 100,000 files with 100
// commits, each figure beside the git pipeline that gives the same answer:
// a query from the built index against the plain `git ls-files | grep -iF QUERY`
// (the tracked files: what a user would type), and the index build (history statistics and walk) against
// `git ls-files -co --exclude-standard` plus a `git log` of 100 commits.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "services/files/file_search.hpp"
#include "services/git.hpp"
#include "support/temp_env.hpp"
#include "utils/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = orvanta::services::files;
using orvanta::services::GitService;

constexpr int kFiles = 100'000;
constexpr int kCommits = 100;
constexpr const char* kQuery = "file_4242";

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

/// The repository, made once per run: 100 folders of 10 sub-folders of files, a
/// .gitignore with an ignored build folder, and 100 commits that each change a
/// few files.
struct Repo {
    orvanta::testing::TempDir dir;
    fs::path root = dir.path() / "repo";

    Repo() {
        fs::create_directories(root);
        const std::string git = "git -C " + quoted(root) + " -c user.name=bench -c user.email=bench@example.com ";
        shell(git + "init -q -b main");
        {
            std::ofstream(root / ".gitignore") << "*.log\nbuild/\n";
        }
        for (int i = 0; i < kFiles; ++i) {
            const fs::path folder = root / ("src/pkg" + std::to_string(i % 100)) / ("mod" + std::to_string(i % 1000));
            if (i < 1000) fs::create_directories(folder);
            std::ofstream(folder / ("file_" + std::to_string(i) + ".txt")) << i;
        }
        fs::create_directories(root / "build");
        for (int i = 0; i < 500; ++i) std::ofstream(root / "build" / ("out" + std::to_string(i) + ".o")) << i;
        shell(git + "add -A");
        shell(git + "commit -q -m base");
        for (int c = 1; c < kCommits; ++c) {
            for (int k = 0; k < 3; ++k) {
                const int i = (c * 997 + k * 31) % kFiles;
                const fs::path file = root / ("src/pkg" + std::to_string(i % 100)) / ("mod" + std::to_string(i % 1000)) /
                                      ("file_" + std::to_string(i) + ".txt");
                std::ofstream(file, std::ios::app) << c;
            }
            shell(git + "commit -q -am c" + std::to_string(c));
        }
    }

    static Repo& get() {
        static Repo repo;
        return repo;
    }
};

void add_statistics(benchmark::internal::Benchmark* b) {
    b->Repetitions(7)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

void BM_IndexQuery(benchmark::State& state) {
    auto& repo = Repo::get();
    static const auto index =
        files::build_file_index(repo.root, GitService::collect_recent_file_stats(repo.root, 100));
    std::size_t hits = 0;
    for (auto _ : state) {
        auto results = files::search_index(index, kQuery, files::SearchMode::TaskForm);
        hits = results.size();
        benchmark::DoNotOptimize(results);
    }
    state.counters["entries"] = static_cast<double>(index.entries.size());
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_IndexQuery)->Apply(add_statistics);

void BM_GitLsFilesGrep(benchmark::State& state) {
    auto& repo = Repo::get();
    const std::string command = "cd " + quoted(repo.root) +
                                " && git ls-files | grep -iF " + kQuery + " > /dev/null";
    for (auto _ : state) shell(command);
}
BENCHMARK(BM_GitLsFilesGrep)->Apply(add_statistics);

void BM_IndexBuild(benchmark::State& state) {
    auto& repo = Repo::get();
    for (auto _ : state) {
        // The statistics are computed afresh: a ranker caches them per HEAD.
        auto stats = std::async(std::launch::async,
                                [&] { return GitService::collect_recent_file_stats(repo.root, 100); });
        auto index = files::build_file_index(repo.root, {});
        benchmark::DoNotOptimize(stats.get());
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BM_IndexBuild)->Apply(add_statistics);

void BM_GitLsFilesAndLog(benchmark::State& state) {
    auto& repo = Repo::get();
    const std::string command = "cd " + quoted(repo.root) +
                                " && git ls-files -co --exclude-standard > /dev/null"
                                " && git log -n 100 --name-only --format=%H > /dev/null";
    for (auto _ : state) shell(command);
}
BENCHMARK(BM_GitLsFilesAndLog)->Apply(add_statistics);

}  // namespace

namespace {

// The two halves of the build, to see where its time goes.
void BM_IndexBuildStats(benchmark::State& state) {
    auto& repo = Repo::get();
    for (auto _ : state) benchmark::DoNotOptimize(GitService::collect_recent_file_stats(repo.root, 100));
}
BENCHMARK(BM_IndexBuildStats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_IndexBuildWalk(benchmark::State& state) {
    auto& repo = Repo::get();
    for (auto _ : state) benchmark::DoNotOptimize(files::build_file_index(repo.root, {}));
}
BENCHMARK(BM_IndexBuildWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

namespace {

// From a checkout in a watched repository to the rebuilt index that answers for the
// new branch: the watcher's debounce and one build of a small repository.
void BM_CheckoutToRebuild(benchmark::State& state) {
    orvanta::testing::TempDir dir;
    const fs::path root = dir.path() / "small";
    fs::create_directories(root);
    const std::string git = "git -C " + quoted(root) + " -c user.name=bench -c user.email=bench@example.com ";
    shell(git + "init -q -b main");
    std::ofstream(root / "base.txt") << "b";
    shell(git + "add -A && " + git + "commit -q -m base");
    shell(git + "checkout -q -b feature");
    std::ofstream(root / "only_on_feature.txt") << "f";
    shell(git + "add -A && " + git + "commit -q -m feature");
    shell(git + "checkout -q main");

    auto cache = files::FileSearchCache::create(orvanta::utils::runtime::rt().executor());
    cache->setup_watcher(root.string());
    cache->enqueue(root.string());
    const auto built = [&](std::size_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (cache->builds_completed() < n) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no rebuild after a checkout");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    built(1);
    bool on_feature = false;
    for (auto _ : state) {
        const std::size_t before = cache->builds_completed();
        const auto start = std::chrono::steady_clock::now();
        shell(git + "checkout -q " + (on_feature ? "main" : "feature"));
        on_feature = !on_feature;
        built(before + 1);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Whatever the checkout still stirs settles before the next one.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    cache->shutdown();
}
BENCHMARK(BM_CheckoutToRebuild)
    ->Repetitions(7)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
