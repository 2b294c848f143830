#include "utils/env.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "utils/assets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvanta::utils;
using orvanta::testing::TestEnv;

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EnvSpawnTest, LooksUpPathAndPassesTheEnvironmentAsSet) {
    TestEnv env;
    env.apply();
    const fs::path bin = env.root() / "bin";
    const fs::path out = env.root() / "out.txt";
    orvanta::testing::write_file(bin / "tool", "#!/bin/sh\nprintf '%s' \"$ORVANTA_MARK\" > \"$1\"\n");
    fs::permissions(bin / "tool", fs::perms::owner_all);
    orvanta::testing::write_file(bin / "plain", "not a program\n");
    const auto saved_path = env::get("PATH");
    env::set("PATH", "/nonexistent:" + bin.string() + ":/usr/bin:/bin");
    env::set("ORVANTA_MARK", "seen");

    std::string tool = "tool";
    std::string target = out.string();
    char* argv[] = {tool.data(), target.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(env::spawnp(&pid, "tool", nullptr, nullptr, argv), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(orvanta::testing::read_file(out), "seen");

    // The answers execvp would give: a file that may not run, nothing at all.
    EXPECT_EQ(env::spawnp(&pid, "plain", nullptr, nullptr, argv), EACCES);
    EXPECT_EQ(env::spawnp(&pid, "no-such-tool", nullptr, nullptr, argv), ENOENT);
    env::unset("ORVANTA_MARK");
    if (saved_path) env::set("PATH", *saved_path);
}

// Readers of the environment take the lock that writers hold: while PATH grows and
// variables come and go, none of them reads a freed environment.
TEST(EnvSpawnTest, ReadersAndWritersOfTheEnvironmentDoNotRace) {
    TestEnv env;
    env.apply();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i) {
            env::set("ORVANTA_GROW_" + std::to_string(i % 300), std::string(64, 'x'));
            if (i % 300 == 299)
                for (int k = 0; k < 300; ++k) env::unset("ORVANTA_GROW_" + std::to_string(k));
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                EXPECT_EQ(home_dir(), env.home());
                (void)cache_dir();
                (void)assets::asset_dir();
            }
        });
    }
    writer.join();
    for (auto& r : readers) r.join();
    for (int k = 0; k < 300; ++k) env::unset("ORVANTA_GROW_" + std::to_string(k));
}

}  // namespace
