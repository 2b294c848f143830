/*
 * Runs the git program and libgit2 inside a folder that one test owns. SetUp moves the environment
 * and libgit2's search paths into that folder, and TearDown puts the variables back and deletes
 * it. The helpers are layered: init_repo commits through commit_all, which calls git, which checks
 * the exit code that run reports. Variables must be changed through set_env and unset_env, since
 * these record what TearDown restores. The environment and libgit2's options belong to the whole
 * process, so such tests cannot run side by side in threads.
 */
#pragma once
// Temporary repositories for the git and worktree tests: each test gets its own
// HOME, XDG folders, TMPDIR and git configuration, and real git repositories.

#include <git2.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/git/libgit2.hpp"
#include "services/git/process.hpp"

namespace orvanta::test {

namespace fs = std::filesystem;

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class GitFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the string has to be a modifiable one.
        std::string templ = (fs::temp_directory_path() / "orvanta-git-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        // Resolves links in the temporary path, so paths built from root_ match the resolved ones
        // git prints.
        root_ = fs::canonical(templ);
        for (const char* d : {"home", "config", "data", "cache", "state", "tmp"}) fs::create_directories(root_ / d);
        write(root_ / "gitconfig",
              "[user]\n\tname = Test User\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n"
              "[protocol \"file\"]\n\tallow = always\n[advice]\n\tdetachedHead = false\n");
        set_env("HOME", (root_ / "home").string());
        set_env("XDG_CONFIG_HOME", (root_ / "config").string());
        set_env("XDG_DATA_HOME", (root_ / "data").string());
        set_env("XDG_CACHE_HOME", (root_ / "cache").string());
        set_env("XDG_STATE_HOME", (root_ / "state").string());
        set_env("TMPDIR", (root_ / "tmp").string());
        set_env("GIT_CONFIG_NOSYSTEM", "1");
        set_env("GIT_CONFIG_GLOBAL", (root_ / "gitconfig").string());
        // Inherited values would win over the -C folder or over the identity in gitconfig, for
        // example when the tests are started from a git hook.
        for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                              "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"})
            unset_env(v);
        // libgit2 keeps its own search paths; point them at this test's folders.
        services::git::ensure_libgit2();
        fs::create_directories(root_ / "home" / "libgit2-global");
        // libgit2 looks for a file called .gitconfig in its global search path, hence the copy
        // under that name.
        fs::copy_file(root_ / "gitconfig", root_ / "home" / "libgit2-global" / ".gitconfig");
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL,
                         (root_ / "home" / "libgit2-global").c_str());
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (root_ / "config").c_str());
        // SetUp does not create this folder, so no system configuration is found in it.
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (root_ / "nosystem").c_str());
    }

    void TearDown() override {
        for (auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ec;
        // The error_code overload keeps a failed deletion from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    void set_env(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset_env(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

    // Leaves the exit code to the caller, so a test can also use it for commands that are meant to
    // fail.
    static CommandResult run(const fs::path& dir, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env = {}) {
        services::git::ProcessSpec spec;
        spec.program = services::git::find_executable("git").value();
        // -C has to stand before the subcommand to make git work in dir.
        spec.args = {"-C", dir.string()};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.env = env;
        spec.timeout = std::chrono::seconds(120);
        auto r = services::git::run_process(spec);
        // A process without an exit code is reported as -1, so it cannot pass for success.
        return CommandResult{r.exit_code.value_or(-1), r.stdout_bytes, r.stderr_bytes};
    }

    /// Runs git and fails the test unless it succeeds; returns its output.
    static std::string git(const fs::path& dir, const std::vector<std::string>& args) {
        auto r = run(dir, args);
        // EXPECT records the failure and goes on, so the output is returned even then.
        EXPECT_EQ(r.exit_code, 0) << "git " << join(args) << " failed: " << r.err;
        return r.out;
    }

    static std::string trimmed(const std::string& s) { return services::git::trim(s); }

    static std::string join(const std::vector<std::string>& args) {
        std::string out;
        for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
        return out;
    }

    static void write(const fs::path& p, const std::string& content) {
        if (p.has_parent_path()) fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }

    // A file that is missing reads as an empty string, so comparing with non-empty text also
    // proves that the file exists.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    /// A repository on main with one commit holding README.md.
    fs::path init_repo(const std::string& name = "repo") {
        fs::path dir = root_ / name;
        fs::create_directories(dir);
        git(dir, {"init", "-q", "-b", "main"});
        write(dir / "README.md", "# repo\n");
        commit_all(dir, "initial");
        return dir;
    }

    fs::path init_bare(const std::string& name = "remote.git") {
        fs::path dir = root_ / name;
        fs::create_directories(dir);
        git(dir, {"init", "-q", "--bare", "-b", "main"});
        return dir;
    }

    /// Stages everything and commits; returns the new HEAD id.
    static std::string commit_all(const fs::path& dir, const std::string& message) {
        git(dir, {"add", "-A"});
        // --allow-empty lets the commit succeed when nothing has changed.
        git(dir, {"commit", "-q", "--allow-empty", "-m", message});
        return head(dir);
    }

    static std::string commit_file(const fs::path& dir, const std::string& file, const std::string& content,
                                   const std::string& message) {
        write(dir / file, content);
        return commit_all(dir, message);
    }

    static std::string head(const fs::path& dir) { return trimmed(git(dir, {"rev-parse", "HEAD"})); }

    fs::path root_;

private:
    void remember(const std::string& name) {
        // Only the first value is kept: if a test sets HOME again after SetUp, TearDown still
        // restores the one from before the test.
        if (saved_env_.count(name)) return;
        const char* v = ::getenv(name.c_str());
        saved_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    // An empty optional marks a variable that was not set before, which TearDown unsets again.
    std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace orvanta::test
