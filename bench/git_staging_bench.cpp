// The worktree's change listing and the commit after a run, on a generated
// repository of 20,000 tracked files with a few changed and a few new ones, each
// beside git's own commands for the same answer: "read-tree" + "add -A" into a
// private index and "diff --cached -M --name-status" for the listing, "git add -A"
// and "git commit" for the commit.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/git.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 20'000;
// Tracked files touched per round; change() writes as many new files beside them, so one round
// leaves 40 paths for git to find.
constexpr int kChanged = 20;

// Throws on any non-zero status, and since callers chain with &&, one failed git step stops the
// chain and ends the bench instead of passing as a fast run.
void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// One repository shared by the benches, so each sees the worktree and HEAD that earlier ones left.
// Member order matters: root is built from dir, and git from root.
struct Repo {
    orvanta::testing::TempDir dir;
    fs::path root = dir.path() / "repo";
    std::string git = "git -C " + quoted(root) + " ";
    // Stays at the first commit while the commit benches move HEAD on; both listings compare
    // against it.
    std::string base;
    int round = 0;

    Repo() {
        fs::create_directories(root);
        shell(git + "init -q -b main");
        // Stored in the repository because the later commits through the git prefix pass no
        // identity of their own.
        shell(git + "config user.name bench && " + git + "config user.email bench@example.com");
        for (int i = 0; i < kFiles; ++i) {
            const fs::path folder = root / ("src/pkg" + std::to_string(i % 100)) / ("mod" + std::to_string(i % 400));
            // 400 is a multiple of 100, so i % 400 fixes both folder levels: the first 400 files
            // create all the folders, and file 400 lands in pkg0/mod0 again.
            if (i < 400) fs::create_directories(folder);
            std::ofstream(folder / ("file_" + std::to_string(i) + ".txt")) << "line " << i << "\n";
        }
        shell(git + "add -A && " + git + "commit -q -m base");
        base = head();
        // Leaves the first round uncommitted, so the listings have something to report.
        change();
    }

    // The trailing newline is stripped because the hash is spliced into a shell command, where it
    // would end the line before the redirection.
    std::string head() const {
        std::string out;
        FILE* p = ::popen((git + "rev-parse HEAD").c_str(), "r");
        char buf[64];
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        if (p) ::pclose(p);
        while (!out.empty() && (out.back() == '\n')) out.pop_back();
        return out;
    }

    /// A few tracked files changed and a few new ones, different each round.
    void change() {
        ++round;
        for (int k = 0; k < kChanged; ++k) {
            // Round 1 touches files 997, 1028 and so on up to 1586. The path below must match the
            // constructor's layout, since opening a file does not create missing folders.
            const int i = (round * 997 + k * 31) % kFiles;
            const fs::path file = root / ("src/pkg" + std::to_string(i % 100)) / ("mod" + std::to_string(i % 400)) /
                                  ("file_" + std::to_string(i) + ".txt");
            std::ofstream(file, std::ios::app) << "round " << round << "\n";
            std::ofstream(root / ("new_" + std::to_string(round) + "_" + std::to_string(k) + ".txt")) << k << "\n";
        }
    }

    // Built on the first call, which the benches make before their timed sections.
    static Repo& get() {
        static Repo repo;
        return repo;
    }
};

void add_statistics(benchmark::internal::Benchmark* b) {
    // Fifteen repetitions of a single iteration give fifteen separate samples for the statistics.
    b->Repetitions(15)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
}

// Only f counts towards the reported time, so callers keep preparation and cleanup outside it.
template <class F>
void timed(benchmark::State& state, F f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void BM_Listing(benchmark::State& state) {
    auto& repo = Repo::get();
    const orvanta::services::GitCli cli;
    std::size_t entries = 0;
    for (auto _ : state) timed(state, [&] { entries = cli.diff_status(repo.root, repo.base, std::nullopt).size(); });
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_Listing)->Apply(add_statistics);

void BM_GitPrivateIndexListing(benchmark::State& state) {
    auto& repo = Repo::get();
    // Beside the repository, not in it, so "add -A" does not pick it up as a new file.
    const fs::path index = repo.dir.path() / "git-index";
    const std::string env = "GIT_INDEX_FILE=" + quoted(index) + " ";
    for (auto _ : state) {
        timed(state, [&] {
            shell(env + repo.git + "read-tree HEAD && " + env + repo.git + "add -A && " + env + repo.git +
                  "diff --cached -M --name-status -z " + repo.base + " > /dev/null");
        });
        // Removed untimed, so the next iteration fills its index from nothing again.
        fs::remove(index);
    }
}
BENCHMARK(BM_GitPrivateIndexListing)->Apply(add_statistics);

void BM_CommitAfterRun(benchmark::State& state) {
    auto& repo = Repo::get();
    const orvanta::services::GitService service;
    for (auto _ : state) {
        // Needed before every commit: with a clean worktree the timed part throws.
        repo.change();
        // What the run's end asks before it commits: whether anything changed, and
        // which repositories of their own to leave out.
        timed(state, [&] {
            if (!service.has_changes(repo.root)) throw std::runtime_error("no changes");
            benchmark::DoNotOptimize(service.nested_repositories(repo.root));
            if (!service.commit(repo.root, "after the run")) throw std::runtime_error("nothing committed");
        });
    }
}
BENCHMARK(BM_CommitAfterRun)->Apply(add_statistics);

void BM_GitAddAndCommit(benchmark::State& state) {
    auto& repo = Repo::get();
    for (auto _ : state) {
        // Fresh edits each time, because "git commit" exits non-zero when there is nothing to
        // commit and shell() would throw.
        repo.change();
        timed(state, [&] { shell(repo.git + "add -A && " + repo.git + "commit -q -m 'after the run'"); });
    }
}
BENCHMARK(BM_GitAddAndCommit)->Apply(add_statistics);

}  // namespace
