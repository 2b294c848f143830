/*
 * Checks a temporary directory whose life is tied to its object: where it is created, its mode,
 * and its removal on scope exit. Each test applies a TestEnv first, since the parent directory
 * follows the environment.
 */
#include "utils/temp_dir.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <system_error>

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using orvanta::testing::TestEnv;
using orvanta::utils::PrivateTempDir;

TEST(PrivateTempDirTest, IsOwnerOnlyFreshAndGoesWithItsContents) {
    TestEnv env;
    env.apply();
    fs::path first_path;
    {
        const PrivateTempDir first("orvanta-probe");
        const PrivateTempDir second("orvanta-probe");
        // Copied out, as the object is gone by the time its removal is checked.
        first_path = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_EQ(first.path().parent_path(), env.tmp());
        EXPECT_TRUE(first.path().filename().string().starts_with("orvanta-probe-"));
        struct stat st {};
        // lstat does not follow links, so a symlink to a directory would fail the next check.
        ASSERT_EQ(::lstat(first.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Whatever the umask lets through, nobody but the owner may enter.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        fs::create_directories(first.path() / "a" / "b");
        std::ofstream(first.path() / "a" / "b" / "file") << "x";
    }
    EXPECT_FALSE(fs::exists(first_path));
}

TEST(PrivateTempDirTest, AMissingTemporaryDirectoryIsAnError) {
    TestEnv env;
    env.apply();
    ::setenv("TMPDIR", (env.root() / "missing").c_str(), 1);
    // The optional delays construction until emplace, inside EXPECT_THROW.
    std::optional<PrivateTempDir> dir;
    EXPECT_THROW(dir.emplace("orvanta-probe"), std::system_error);
    EXPECT_FALSE(fs::exists(env.root() / "missing"));
}

}  // namespace
