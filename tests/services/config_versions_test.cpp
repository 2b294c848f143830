/*
 * Checks that Config::from turns older, current and broken config texts into a v16 record. An
 * older text climbs one version at a time and each step logs a line, so the lines that Capture
 * collects show the route: three for v13 text, two for v14, one for v15 and none for current text.
 * A text that cannot be read ends in the defaults, with the failure logged from the v14 step. The
 * fixture installs the capture before each test, and convert() checks the fallback flag and the
 * final version.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "services/config/config.hpp"
#include "support/temp_env.hpp"
#include "utils/json/writer.hpp"
#include "utils/log.hpp"

namespace {

namespace json = orvanta::utils::json;
namespace cfg = orvanta::services::config;
namespace v14 = orvanta::services::config::versions::v14;
using cfg::Config;

// Keeps log lines in memory. One mutex guards both writing and reading, and lines() hands out a
// copy, so a caller can walk it while more lines arrive.
class Capture : public orvanta::utils::LogForwarder {
public:
    void forward(spdlog::level::level_enum level, std::string_view target, std::string_view message) override {
        // rfind with position 0 matches at the start alone, so this is a prefix test. Lines from
        // other parts of the program are dropped, which lets tests compare the whole list.
        if (target.rfind("services::config", 0) != 0 && target.rfind("services::services::config", 0) != 0) return;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(spdlog::level::to_string_view(level).data()) + " " + std::string(target) + ": " +
                         std::string(message));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ConfigUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        env_.apply();
        orvanta::utils::set_log_forwarder(capture_);
    }
    // Detaches the capture, so that lines logged after the test do not reach it.
    void TearDown() override { orvanta::utils::set_log_forwarder(nullptr); }

    // The flag starts as the opposite of what is expected, so a Config::from that leaves it
    // untouched fails the check. With expect_defaults false it starts as true and must come back
    // false.
    Config convert(const std::string& text, bool expect_defaults = false) {
        bool used_defaults = !expect_defaults;
        Config c = Config::from(text, used_defaults);
        EXPECT_EQ(used_defaults, expect_defaults);
        EXPECT_EQ(c.config_version, "v16");
        return c;
    }
    std::vector<std::string> lines() { return capture_->lines(); }

    orvanta::testing::TestEnv env_;
    // New for each test, but lines from several convert() calls within one test add up.
    std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

const std::string kUp14 = "info services::services::config::versions::v14: Config upgraded to v14";
const std::string kUp15 = "info services::services::config::versions::v15: Config upgraded to v15";
const std::string kUp16 = "info services::services::config::versions::v16: Config upgraded to v16";

// Differs from the current form in places that the climb must handle: an earlier sound name, cloud
// tokens without addresses, no auto_commit_enabled, and an anonymous_id that v13 does not carry
// over.
const char* const kV13 = R"({
  "config_version": "v13",
  "theme": "LIGHT",
  "executor_profile": {"executor": "GEMINI", "variant": "FLASH"},
  "disclaimer_acknowledged": true,
  "onboarding_acknowledged": true,
  "github_login_acknowledged": true,
  "telemetry_acknowledged": true,
  "notifications": {"sound_enabled": true, "push_enabled": false, "sound_file": "ROOSTER"},
  "editor": {"editor_type": "CURSOR", "custom_command": null},
  "github": {"pat": "ghp_x", "oauth_token": null, "username": "me", "primary_email": "me@example.test", "default_pr_base": "develop"},
  "analytics_enabled": false,
  "workspace_dir": "/work",
  "last_app_version": "0.0.80",
  "show_release_notes": false,
  "language": "JA",
  "default_projects_location": "/projects",
  "remote_backend": null,
  "cloud": {"access_token": "tok", "refresh_token": "ref"},
  "task_specs_root_folder": "tasks",
  "auto_push_enabled": true,
  "auto_archive_after": "never",
  "anonymous_id": "kept-only-from-v15"
})";

TEST_F(ConfigUpgrade, V13ClimbsEveryStep) {
    const Config c = convert(kV13);
    EXPECT_EQ(c.theme, cfg::ThemeMode::Light);
    EXPECT_EQ(c.executor_profile.variant, std::optional<std::string>("FLASH"));
    EXPECT_EQ(c.notifications.sound_file, cfg::SoundFile::Tone);
    EXPECT_FALSE(c.notifications.push_enabled);
    EXPECT_EQ(c.github.pat, std::optional<std::string>("ghp_x"));
    EXPECT_EQ(c.github.default_pr_base, std::optional<std::string>("develop"));
    // The v13 text has no cloud addresses, so the step to v14 fills in its defaults and keeps the
    // token.
    EXPECT_EQ(c.cloud.auth_url, v14::default_auth_url());
    EXPECT_EQ(c.cloud.api_url, v14::default_api_url());
    EXPECT_EQ(c.cloud.access_token, std::optional<std::string>("tok"));
    EXPECT_EQ(c.language, cfg::UiLanguage::Ja);
    EXPECT_EQ(c.task_specs_root_folder, "tasks");
    EXPECT_EQ(c.auto_archive_after, cfg::AutoArchiveAfter::Never);
    EXPECT_TRUE(c.auto_commit_enabled);
    EXPECT_EQ(c.reviewer_profile, std::nullopt);
    EXPECT_NE(c.anonymous_id, "kept-only-from-v15");
    EXPECT_EQ(c.anonymous_id.size(), 36u);
    EXPECT_EQ(lines(), (std::vector<std::string>{kUp14, kUp15, kUp16}));
}

// Versions before v13, and even an empty label, go through the v13 reader, which ignores unknown
// keys. The LIGHT theme proves that the values were read, as the default is SYSTEM.
TEST_F(ConfigUpgrade, OlderLabelsReadAsV13) {
    for (const char* label : {"v12", "v2", ""}) {
        auto text = json::parse_strict(kV13);
        text["config_version"] = label;
        text["an_older_key"] = 1;
        EXPECT_EQ(convert(json::to_pretty(text)).theme, cfg::ThemeMode::Light) << label;
    }
}

const char* const kV14 = R"({
  "config_version": "v14", "theme": "DARK", "executor_profile": {"executor": "CODEX"},
  "disclaimer_acknowledged": true, "onboarding_acknowledged": false, "github_login_acknowledged": false,
  "telemetry_acknowledged": true,
  "notifications": {"sound_enabled": false, "push_enabled": true, "sound_file": "ABSTRACT_SOUND5"},
  "editor": {"editor_type": "CUSTOM", "custom_command": "vim -g"},
  "github": {"pat": null, "oauth_token": "gho_y", "username": null, "primary_email": null, "default_pr_base": "main"},
  "analytics_enabled": null, "workspace_dir": null, "last_app_version": null, "show_release_notes": true,
  "cloud": {"auth_url": "https://auth.dev.test", "api_url": "https://api.test", "dev_access_token": "d"},
  "reviewer_profile": {"executor": "AMP"}, "preferred_backend_port": 4000, "dev_mode": true
})";

TEST_F(ConfigUpgrade, V14GetsTheCurrentSoundsAndAnId) {
    const Config c = convert(kV14);
    EXPECT_EQ(c.notifications.sound_file, cfg::SoundFile::Chime);
    EXPECT_EQ(c.cloud.auth_url, "https://auth.dev.test");
    // The address contains "dev.", so the dev token is the active one.
    EXPECT_EQ(c.cloud.get_access_token(), std::optional<std::string_view>("d"));
    EXPECT_EQ(c.reviewer_profile->executor, orvanta::executors::BaseCodingAgent::Amp);
    EXPECT_EQ(c.preferred_backend_port, std::optional<std::uint16_t>(4000));
    EXPECT_EQ(c.dev_mode, std::optional<bool>(true));
    EXPECT_EQ(c.editor.custom_command, std::optional<std::string>("vim -g"));
    EXPECT_EQ(c.anonymous_id.size(), 36u);
    EXPECT_EQ(lines(), (std::vector<std::string>{kUp15, kUp16}));
}

// A v14 label does not stop the text from being read as v13 when the required cloud is missing.
// All three steps then run, and the port 4000 is lost on the way.
TEST_F(ConfigUpgrade, V14WithoutCloudIsReadAsV13) {
    auto text = json::parse_strict(kV14);
    text.erase("cloud");
    const Config c = convert(json::to_compact(text));
    EXPECT_EQ(c.cloud, cfg::CloudConfig{});
    EXPECT_EQ(c.preferred_backend_port, std::nullopt);  // v13 does not know it
    EXPECT_EQ(lines(), (std::vector<std::string>{kUp14, kUp15, kUp16}));
}

TEST_F(ConfigUpgrade, SoundTranslation) {
    // Eight earlier names map to seven current ones, since ABSTRACT_SOUND2 and COW_MOOING both
    // become Bells.
    const std::pair<const char*, cfg::SoundFile> table[] = {
        {"ABSTRACT_SOUND1", cfg::SoundFile::Announcement}, {"ABSTRACT_SOUND2", cfg::SoundFile::Bells},
        {"ABSTRACT_SOUND3", cfg::SoundFile::Doorbell},     {"ABSTRACT_SOUND4", cfg::SoundFile::Harp},
        {"ABSTRACT_SOUND5", cfg::SoundFile::Chime},        {"COW_MOOING", cfg::SoundFile::Bells},
        {"PHONE_VIBRATION", cfg::SoundFile::Drop},         {"ROOSTER", cfg::SoundFile::Tone},
    };
    for (const auto& [earlier, current] : table) {
        auto text = json::parse_strict(kV14);
        text["notifications"]["sound_file"] = earlier;
        EXPECT_EQ(convert(json::to_compact(text)).notifications.sound_file, current) << earlier;
    }
}

// Sets values that differ from the defaults, such as DARK and auto_commit_enabled false, so that a
// test can tell a kept file from a fallback.
std::string current_file() {
    Config c = Config::defaults();
    c.theme = cfg::ThemeMode::Dark;
    c.github.pat = "ghp_keep";
    c.anonymous_id = "9ef5f14a-3fc0-4b1c-8d0e-6f708192a3b4";
    c.auto_commit_enabled = false;
    return json::to_pretty(json::to_json(c));
}

// The file says false for auto_commit_enabled, but v15 has no such setting, so the step to v16
// sets the default of true. A missing id does not fail the read; one is drawn.
TEST_F(ConfigUpgrade, V15KeepsItsIdAndIgnoresAutoCommit) {
    auto text = json::parse_strict(current_file());
    text["config_version"] = "v15";
    Config c = convert(json::to_pretty(text));
    EXPECT_EQ(c.anonymous_id, "9ef5f14a-3fc0-4b1c-8d0e-6f708192a3b4");
    EXPECT_TRUE(c.auto_commit_enabled);
    EXPECT_EQ(c.github.pat, std::optional<std::string>("ghp_keep"));
    EXPECT_EQ(lines(), (std::vector<std::string>{kUp16}));

    text.erase("anonymous_id");
    c = convert(json::to_pretty(text));
    EXPECT_EQ(c.anonymous_id.size(), 36u);
}

TEST_F(ConfigUpgrade, CurrentFileIsReturnedAsRead) {
    const Config c = convert(current_file());
    EXPECT_FALSE(c.auto_commit_enabled);
    EXPECT_EQ(c.anonymous_id, "9ef5f14a-3fc0-4b1c-8d0e-6f708192a3b4");

    // Absent keys that are not required do not cause a fallback: language takes its default and no
    // line is logged.
    auto text = json::parse_strict(current_file());
    text.erase("language");
    text.erase("workspace_dir");
    EXPECT_EQ(convert(json::to_compact(text)).language, cfg::UiLanguage::Browser);
    EXPECT_TRUE(lines().empty());
}

// One missing required key costs the whole file, token and id included. The text then goes to the
// older readers, which know just the earlier sound names, so the log complains about CHIME and not
// about the theme. The defaults made at v14 climb the last two steps.
TEST_F(ConfigUpgrade, CurrentFileWithABadValueEndsInTheDefaults) {
    auto text = json::parse_strict(current_file());
    text.erase("theme");
    const Config c = convert(json::to_pretty(text), true);
    EXPECT_EQ(c.github.pat, std::nullopt);
    EXPECT_NE(c.anonymous_id, "9ef5f14a-3fc0-4b1c-8d0e-6f708192a3b4");
    EXPECT_EQ(c.notifications.sound_file, cfg::SoundFile::Chime);
    EXPECT_TRUE(c.auto_commit_enabled);
    const auto l = lines();
    // ASSERT stops the test here, because the lines below index up to l[4].
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0].rfind("error services::services::config::versions::v14: ❌ Failed to parse config: unknown variant `CHIME`, "
                         "expected one of `ABSTRACT_SOUND1`",
                         0),
              0u)
        << l[0];
    EXPECT_EQ(l[1].rfind("error services::services::config::versions::v14:    at line ", 0), 0u) << l[1];
    EXPECT_EQ(l[2].rfind("warning services::services::config::versions::v14: Config migration failed: unknown variant `CHIME`", 0),
              0u)
        << l[2];
    EXPECT_NE(l[2].find(", using default"), std::string::npos);
    EXPECT_EQ(l[3], kUp15);
    EXPECT_EQ(l[4], kUp16);
}

// The label must match exactly: V16 and a v16 with a leading space are not taken as current. Text
// after the closing brace and a repeated key are refused as well. SYSTEM differs from the DARK and
// LIGHT of the sample files, so it shows that nothing was kept.
TEST_F(ConfigUpgrade, UnknownTextsEndInTheDefaults) {
    auto later = json::parse_strict(current_file());
    later["config_version"] = "v17";
    auto upper = json::parse_strict(current_file());
    upper["config_version"] = "V16";
    auto spaced = json::parse_strict(current_file());
    spaced["config_version"] = " v16";
    for (const std::string& text :
         {std::string(), std::string("not json"), std::string("42"), std::string(kV13) + " x",
          std::string(R"({"config_version":"v13","config_version":"v13"})"), json::to_pretty(later),
          json::to_pretty(upper), json::to_pretty(spaced)}) {
        const Config c = convert(text, true);
        EXPECT_EQ(c.theme, cfg::ThemeMode::System) << text;
    }
}

// A type error normally quotes the string it found. In the log that string is replaced by dots,
// since a value in the wrong place may be a token.
TEST_F(ConfigUpgrade, AMisplacedTokenIsNotLogged) {
    auto text = json::parse_strict(kV13);
    text["github"] = "ghp_misplaced_secret";
    convert(json::to_pretty(text), true);
    for (const auto& line : lines()) EXPECT_EQ(line.find("ghp_misplaced_secret"), std::string::npos) << line;
    EXPECT_NE(lines()[0].find("invalid type: string \"...\", expected struct GitHubConfig"), std::string::npos)
        << lines()[0];
}

TEST_F(ConfigUpgrade, TheFallbackEqualsTheCurrentDefaults) {
    Config fallback = convert("{}", true);
    Config defaults = Config::defaults();
    // Both records drew their own id, so it is copied over before the comparison.
    fallback.anonymous_id = defaults.anonymous_id;
    EXPECT_EQ(fallback, defaults);

    const auto l = lines();
    ASSERT_GE(l.size(), 2u);
    // The missing field is noticed at the closing brace of {}, which is column 2.
    EXPECT_EQ(l[0], "error services::services::config::versions::v14: ❌ Failed to parse config: missing field `config_version` "
                    "at line 1 column 2");
    EXPECT_EQ(l[1], "error services::services::config::versions::v14:    at line 1, column 2");
}

}  // namespace
