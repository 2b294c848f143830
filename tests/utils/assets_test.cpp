/*
 * Checks the embedded asset tables through their name lists and lookups, comparing stored bytes
 * only where the format or the script's wording matters. The sound and script lists are compared
 * whole, so adding, removing or renaming such an asset means changing the expected list here too.
 */
#include "utils/embedded_assets.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using namespace orvanta::utils::assets;

TEST(EmbeddedAssetsTest, SoundsAreStoredSortedAndAreWaveFiles) {
    const std::vector<std::string_view> want = {"announcement.wav", "bells.wav", "chime.wav", "doorbell.wav",
                                                "drop.wav",         "harp.wav",  "piano.wav", "tone.wav"};
    EXPECT_EQ(SoundAssets::names(), want);
    for (auto name : want) {
        SCOPED_TRACE(name);
        const auto bytes = SoundAssets::get(name);
        ASSERT_TRUE(bytes);
        // This stops the test before the substr calls below, which would throw if they started
        // past the end of a short file.
        ASSERT_GT(bytes->size(), 44u);
        EXPECT_EQ(bytes->substr(0, 4), "RIFF");
        EXPECT_EQ(bytes->substr(8, 4), "WAVE");
    }
}

TEST(EmbeddedAssetsTest, LookupIsExact) {
    EXPECT_TRUE(SoundAssets::get("drop.wav"));
    EXPECT_FALSE(SoundAssets::get("Drop.wav"));
    EXPECT_FALSE(SoundAssets::get("drop"));
    // A folder prefix is not stripped from the requested name, with either separator.
    EXPECT_FALSE(SoundAssets::get("sounds/drop.wav"));
    EXPECT_FALSE(SoundAssets::get("sounds\\drop.wav"));
    EXPECT_FALSE(WorkflowAssets::get("workflows\\fix-bug.md"));
    EXPECT_FALSE(SoundAssets::get(""));
}

TEST(EmbeddedAssetsTest, ToastScript) {
    EXPECT_EQ(ScriptAssets::names(), std::vector<std::string_view>{"toast-notification.ps1"});
    const auto script = ScriptAssets::get("toast-notification.ps1");
    ASSERT_TRUE(script);
    for (const char* needle : {"[string]$Title", "[string]$Message", "$AppName = \"Orvanta\"", "ToastText02",
                               "CreateToastNotifier($AppName)"}) {
        EXPECT_NE(script->find(needle), std::string_view::npos) << needle;
    }
    // The bytes are followed by a NUL, so text assets can be handed on as C strings.
    EXPECT_EQ(script->data()[script->size()], '\0');
}

TEST(EmbeddedAssetsTest, BackslashesReadAsSlashes) {
    static const unsigned char kData[] = {'x', 0};
    // The numbers are the name's length and the data's length: "a/b.md" has 6 characters, and the
    // data counts 1 byte because the trailing zero is left out, hence the result "x".
    const EmbeddedFile files[] = {{"a/b.md", 6, kData, 1}, {"c.md", 4, kData, 1}};
    EXPECT_EQ(find_embedded(files, "a\\b.md"), "x");
    EXPECT_EQ(find_embedded(files, "c.md"), "x");
    // Matching the tail of "a/b.md" is not enough; the whole stored name must match.
    EXPECT_FALSE(find_embedded(files, "b.md"));
}

TEST(EmbeddedAssetsTest, WorkflowNamesAreSorted) {
    const auto names = WorkflowAssets::names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
