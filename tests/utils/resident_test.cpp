#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/resident.hpp"

namespace orvanta::testing {
namespace {

// Resident KiB of this program's own mappings, and of those holding private pages.
struct OwnPages {
    std::size_t rss = 0;
    std::size_t anonymous = 0;
};

OwnPages own_pages() {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool ours = false;
    OwnPages out;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (line.find('-') < space && line.find(':') > space) {
            const auto slash = line.find('/');
            ours = slash != std::string::npos && line.substr(slash) == exe;
        } else if (ours && line.rfind("Rss:", 0) == 0) {
            out.rss += std::strtoull(line.c_str() + 4, nullptr, 10);
        } else if (ours && line.rfind("Anonymous:", 0) == 0) {
            out.anonymous += std::strtoull(line.c_str() + 10, nullptr, 10);
        }
    }
    return out;
}

TEST(Resident, LetsGoOfCleanProgramPagesAndTheProgramRunsOn) {
#if defined(__linux__)
    const auto before = own_pages();
    const std::size_t released = utils::resident::release_program_pages();
    const auto after = own_pages();
    EXPECT_GT(released, 0u);
    EXPECT_LT(after.rss, before.rss);
    // Relocated data and variables keep their private pages: nothing is lost.
    EXPECT_GE(after.anonymous, before.anonymous);
    EXPECT_GE(after.rss, after.anonymous);

    // The code let go of runs again (mapped back on use), and gives the same answers.
    std::string text = "resident";
    for (int i = 0; i < 3; ++i) text += std::to_string(i);
    EXPECT_EQ(text, "resident012");
    EXPECT_GE(own_pages().anonymous, before.anonymous);
#else
    EXPECT_EQ(utils::resident::release_program_pages(), 0u);
#endif
}

}  // namespace
}  // namespace orvanta::testing
