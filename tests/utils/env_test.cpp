#include "utils/env.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "utils/assets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvanta::utils;
using orvanta::testing::TestEnv;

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
