/*
 * Pins the JSON form of the current config record: the exact text of the defaults, which keys may
 * be absent or null, which spellings and shapes are refused, and the form in which the record is
 * an array. Many tests start from the small accepted object of required_only(), change a part of
 * it and read the result. The ConfigRecord tests apply a temporary environment first, because the
 * defaults depend on HOME. The last test turns to the cloud section, whose address decides which
 * of two token pairs its methods work on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "services/config/config.hpp"
#include "support/case_names.hpp"
#include "support/temp_env.hpp"
#include "utils/json/writer.hpp"

namespace {

namespace json = orvanta::utils::json;
namespace cfg = orvanta::services::config;
namespace v14 = orvanta::services::config::versions::v14;
using cfg::Config;

// Put in place of the random id from Config::defaults(), so that the output can be compared as
// fixed text.
constexpr const char* kAnonymousId = "8de4e03f-2ebf-4a0b-9c9d-5e6f708192a3";

// Spelled out by hand, so that a change in key order or indentation fails the test. Four of the
// record's 25 keys, remote_backend, reviewer_profile, preferred_backend_port and dev_mode, are not
// here because the writer omits them when unset. An empty home drops the default_projects_location
// line as well.
std::string default_pretty(const std::string& home) {
    return std::string("{\n") +
           "  \"config_version\": \"v16\",\n"
           "  \"theme\": \"SYSTEM\",\n"
           "  \"executor_profile\": {\n"
           "    \"executor\": \"CLAUDE_CODE\"\n"
           "  },\n"
           "  \"disclaimer_acknowledged\": false,\n"
           "  \"onboarding_acknowledged\": false,\n"
           "  \"telemetry_acknowledged\": false,\n"
           "  \"notifications\": {\n"
           "    \"sound_enabled\": true,\n"
           "    \"push_enabled\": true,\n"
           "    \"sound_file\": \"CHIME\"\n"
           "  },\n"
           "  \"editor\": {\n"
           "    \"editor_type\": \"VS_CODE\",\n"
           "    \"custom_command\": null\n"
           "  },\n"
           "  \"github\": {\n"
           "    \"pat\": null,\n"
           "    \"oauth_token\": null,\n"
           "    \"username\": null,\n"
           "    \"primary_email\": null,\n"
           "    \"default_pr_base\": \"main\"\n"
           "  },\n"
           "  \"analytics_enabled\": null,\n"
           "  \"workspace_dir\": null,\n"
           "  \"last_app_version\": null,\n"
           "  \"show_release_notes\": false,\n"
           "  \"language\": \"BROWSER\",\n" +
           (home.empty() ? "" : "  \"default_projects_location\": \"" + home + "/OrvantaProjects\",\n") +
           "  \"cloud\": {\n"
           "    \"auth_url\": " + json::to_compact(json::Json(v14::default_auth_url())) + ",\n"
           "    \"api_url\": " + json::to_compact(json::Json(v14::default_api_url())) + ",\n"
           "    \"enabled\": false\n"
           "  },\n"
           "  \"task_specs_root_folder\": \".orvanta/tasks\",\n"
           "  \"auto_commit_enabled\": true,\n"
           "  \"auto_push_enabled\": false,\n"
           "  \"auto_archive_after\": \"days7\",\n"
           "  \"anonymous_id\": \"" + kAnonymousId + "\"\n"
           "}";
}

class ConfigRecord : public ::testing::Test {
protected:
    // A test body may change or unset HOME: the next test gets a new fixture, which applies the
    // environment again.
    void SetUp() override { env_.apply(); }
    orvanta::testing::TestEnv env_;
};

// With a home, 25 fields less the four unset ones give 21 keys. Without HOME there are 20, because
// default_projects_location has nothing to be built from and is omitted, not written as null.
TEST_F(ConfigRecord, DefaultPrettyLayout) {
    Config c = Config::defaults();
    c.anonymous_id = kAnonymousId;
    const auto value = json::to_json(c);
    EXPECT_EQ(value.size(), 21u);
    EXPECT_EQ(json::to_pretty(value), default_pretty(env_.home().string()));
    EXPECT_EQ(json::from_text<Config>(json::to_pretty(value)), c);

    ::unsetenv("HOME");
    Config no_home = Config::defaults();
    no_home.anonymous_id = kAnonymousId;
    EXPECT_EQ(json::to_json(no_home).size(), 20u);
    EXPECT_EQ(json::to_pretty(json::to_json(no_home)), default_pretty(""));
}

TEST_F(ConfigRecord, DefaultsDrawNewIdsAndReadHome) {
    const Config a = Config::defaults();
    const Config b = Config::defaults();
    EXPECT_NE(a.anonymous_id, b.anonymous_id);
    EXPECT_EQ(a.anonymous_id.size(), 36u);
    ::setenv("HOME", "/home/someone/", 1);
    // The folder name is appended to HOME as plain text, so a HOME that ends in a slash gives a
    // double slash.
    EXPECT_EQ(Config::defaults().default_projects_location, std::optional<std::string>("/home/someone//OrvantaProjects"));
}

// Holds the eleven keys without which a read fails. github may be empty because its five members
// are optional, while cloud needs both addresses but not enabled or a token.
std::string required_only() {
    return R"({"config_version":"v16","theme":"DARK","executor_profile":{"executor":"AMP"},)"
           R"("disclaimer_acknowledged":true,"onboarding_acknowledged":true,"telemetry_acknowledged":false,)"
           R"("notifications":{"sound_enabled":false,"push_enabled":true,"sound_file":"BELLS"},)"
           R"("editor":{"editor_type":"ZED"},"github":{},"show_release_notes":false,)"
           R"("cloud":{"auth_url":"https://auth.test","api_url":"https://api.test"}})";
}

// Absent keys with a plain type take a default, such as BROWSER for language; optional ones stay
// unset. Unset can differ from Config::defaults(): default_projects_location is empty here
// although HOME is set, and default_pr_base is empty where the defaults give main.
TEST_F(ConfigRecord, ElevenRequiredKeysRead) {
    const Config c = json::from_text<Config>(required_only());
    EXPECT_EQ(c.theme, cfg::ThemeMode::Dark);
    EXPECT_EQ(c.language, cfg::UiLanguage::Browser);
    EXPECT_EQ(c.task_specs_root_folder, ".orvanta/tasks");
    EXPECT_TRUE(c.auto_commit_enabled);
    EXPECT_FALSE(c.auto_push_enabled);
    EXPECT_EQ(c.auto_archive_after, cfg::AutoArchiveAfter::Days7);
    EXPECT_EQ(c.analytics_enabled, std::nullopt);
    EXPECT_EQ(c.default_projects_location, std::nullopt);
    EXPECT_EQ(c.github.default_pr_base, std::nullopt);
    // An absent id is drawn during the read, so two reads of the same text differ.
    EXPECT_NE(c.anonymous_id, json::from_text<Config>(required_only()).anonymous_id);
}

// One change to the required_only() object and its expected outcome. value must not be null, since
// it is dereferenced to see whether it is empty; message may be.
struct ConfigCase {
    const char* key;
    const char* value;    // JSON put under key; empty removes it
    const char* message;  // empty: reads
};

// Shown with the case in the test's output.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.key << " = " << (*c.value ? c.value : "(absent)"); }

class ConfigReadCases : public ::testing::TestWithParam<ConfigCase> {};

// Each case touches one key and leaves the rest valid, so a refusal comes from that key. For
// example, 70000 is above 65535, the largest u16, and fails, while 0 and 65535 read. An array for
// cloud reads with six of its seven elements but not with five, so just the last may be left off.
TEST_P(ConfigReadCases, FollowTheRules) {
    const auto& c = GetParam();
    auto input = json::parse_strict(required_only());
    if (std::string(c.value).empty()) input.erase(c.key);
    else input[c.key] = json::parse_strict(c.value);
    // The null check comes first, because building a std::string from a null pointer is undefined.
    if (c.message && std::string(c.message).empty()) {
        const Config read = json::from_json<Config>(input);
        // Writing and reading again gives the same record.
        EXPECT_EQ(json::from_json<Config>(json::to_json(read)), read);
        return;
    }
    // Used instead of EXPECT_THROW so that the message can be compared. FAIL() records the failure
    // and returns from the test, so a read that wrongly succeeds is not taken for a refusal.
    try {
        json::from_json<Config>(input);
        FAIL() << c.key << " " << c.value;
    } catch (const json::DecodeError& e) {
        if (c.message) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// A null message: the read fails, in the reader's own words.
const ConfigCase kConfigCases[] = {
    ConfigCase{"config_version", "", "missing field `config_version`"},
    ConfigCase{"cloud", "", "missing field `cloud`"},
    ConfigCase{"preferred_backend_port", "70000", "invalid value: integer `70000`, expected u16"},
    ConfigCase{"preferred_backend_port", "0", ""}, ConfigCase{"preferred_backend_port", "65535", ""},
    ConfigCase{"language", "null", "invalid type: null, expected enum UiLanguage"},
    ConfigCase{"language", R"("JA")", ""}, ConfigCase{"github_login_acknowledged", "true", ""},
    ConfigCase{"theme", R"({"DARK":null})", ""},
    ConfigCase{"theme", R"("dark")", "unknown variant `dark`, expected one of `LIGHT`, `DARK`, `SYSTEM`"},
    ConfigCase{"auto_archive_after", R"("Days7")",
               "unknown variant `Days7`, expected one of `hours96`, `days7`, `days30`, `never`"},
    ConfigCase{"editor", R"({"editor_type":"INTELLI_J_I_D_E_A"})", ""},
    ConfigCase{"editor", R"({"editor_type":"INTELLI_J"})",
               "unknown variant `INTELLI_J`, expected one of `VS_CODE`, `CURSOR`, `WINDSURF`, "
               "`INTELLI_J_I_D_E_A`, `PY_CHARM`, `PHP_STORM`, `GO_LAND`, `RIDER`, `C_LION`, `RUST_ROVER`, "
               "`WEB_STORM`, `RUBY_MINE`, `DATA_GRIP`, `DATA_SPELL`, `ZED`, `XCODE`, `CUSTOM`"},
    ConfigCase{"editor", R"({"editor_type":"vs_code"})", nullptr},
    ConfigCase{"editor", R"({"custom_command":"x"})", "missing field `editor_type`"},
    ConfigCase{"notifications", R"({"sound_enabled":true,"sound_file":"CHIME"})", "missing field `push_enabled`"},
    ConfigCase{"notifications", R"({})", "missing field `sound_enabled`"},
    ConfigCase{"notifications", R"({"sound_enabled":true,"push_enabled":true,"sound_file":"BELL"})", nullptr},
    ConfigCase{"notifications", R"({"sound_enabled":true,"push_enabled":true,"sound_file":"ROOSTER"})", nullptr},
    ConfigCase{"editor", R"(["CURSOR"])", "invalid length 1, expected struct EditorConfig with 2 elements"},
    ConfigCase{"github", R"(["a","b"])", "invalid length 2, expected struct GitHubConfig with 5 elements"},
    ConfigCase{"notifications", R"([true])", "invalid length 1, expected struct NotificationConfig with 3 elements"},
    ConfigCase{"remote_backend", R"(["u"])", "invalid length 1, expected struct RemoteBackendConfig with 2 elements"},
    ConfigCase{"cloud", R"(["a","b",null,null,null])", "invalid length 5, expected struct CloudConfig with 7 elements"},
    ConfigCase{"cloud", R"(["a","b",null,null,null,null])", ""},
    ConfigCase{"cloud", R"({"api_url":"b"})", "missing field `auth_url`"},
    ConfigCase{"cloud", R"({})", "missing field `auth_url`"},
    ConfigCase{"cloud", R"({"auth_url":"a","api_url":"b","enabled":null})",
               "invalid type: null, expected a boolean"},
    ConfigCase{"editor", R"("VS_CODE")", "invalid type: string \"VS_CODE\", expected struct EditorConfig"},
    ConfigCase{"github", R"(5)", "invalid type: integer `5`, expected struct GitHubConfig"},
    ConfigCase{"dev_mode", "false", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigReadCases, ::testing::ValuesIn(kConfigCases),
                         orvanta::testing::named_cases(kConfigCases, [](const ConfigCase& c) {
                             const bool reads = c.message && *c.message == '\0';
                             return std::string(c.key) + " " + (*c.value ? c.value : "absent") + (reads ? " reads" : " fails");
                         }));

TEST_F(ConfigRecord, UnknownSpellingsFail) {
    // Cases whose message is left as the reader's own: only that they fail matters.
    for (const char* text : {R"({"editor_type":"vs_code"})"}) {
        EXPECT_THROW(json::from_text<cfg::EditorConfig>(text), json::DecodeError);
    }
    // Names must match whole, so BELL does not pass for BELLS. ROOSTER is accepted in earlier
    // config versions but is not in the current set.
    EXPECT_THROW(json::from_text<cfg::SoundFile>(R"("BELL")"), json::DecodeError);
    EXPECT_THROW(json::from_text<cfg::SoundFile>(R"("ROOSTER")"), json::DecodeError);
    EXPECT_EQ(json::from_text<cfg::SoundFile>(R"("BELLS")"), cfg::SoundFile::Bells);
    // A variant may also come as an object with the variant as its one key and null as the value.
    // It is written back as the plain string.
    EXPECT_EQ(json::to_compact(json::to_json(json::from_text<cfg::ThemeMode>(R"({"DARK":null})"))), R"("DARK")");
    EXPECT_THROW(json::from_text<cfg::ThemeMode>(R"({"DARK":1})"), json::DecodeError);
    EXPECT_THROW(json::from_text<cfg::ThemeMode>(R"({"DARK":null,"LIGHT":null})"), json::DecodeError);
}

// Unset members are written in one of two ways, depending on the field. analytics_enabled and the
// members of github and editor appear as null; dev_mode, reviewer_profile, preferred_backend_port
// and the members of remote_backend are left out.
TEST_F(ConfigRecord, OmissionsAndNulls) {
    auto input = json::parse_strict(required_only());
    input["analytics_enabled"] = nullptr;
    input["dev_mode"] = false;
    input["remote_backend"] = json::parse_strict(R"({"url":"https://remote"})");
    input["an_old_key"] = json::parse_strict(R"({"x":[1]})");
    const Config c = json::from_json<Config>(input);
    const auto out = json::to_json(c);
    EXPECT_TRUE(out["analytics_enabled"].is_null());
    EXPECT_EQ(out["dev_mode"], json::Json(false));
    EXPECT_EQ(json::to_compact(out["remote_backend"]), R"({"url":"https://remote"})");
    EXPECT_FALSE(out.contains("an_old_key"));
    EXPECT_FALSE(out.contains("reviewer_profile"));
    EXPECT_FALSE(out.contains("preferred_backend_port"));
    EXPECT_EQ(json::to_compact(out["github"]),
              R"({"pat":null,"oauth_token":null,"username":null,"primary_email":null,"default_pr_base":null})");
    EXPECT_EQ(json::to_compact(out["editor"]), R"({"editor_type":"ZED","custom_command":null})");
    EXPECT_EQ(json::to_compact(json::to_json(cfg::RemoteBackendConfig{})), "{}");

    // Tells unset from false: the false read above was written, but after reset() the key is gone.
    Config none_dev = c;
    none_dev.dev_mode.reset();
    EXPECT_FALSE(json::to_json(none_dev).contains("dev_mode"));

    EXPECT_THROW(json::from_text<Config>(R"({"config_version":"v16","config_version":"v16"})"), json::DecodeError);
    // An empty object is reported by the first required field of the record, not by a list of all
    // eleven.
    try {
        json::from_text<Config>("{}");
        FAIL();
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(), "missing field `config_version`");
    }
}

TEST_F(ConfigRecord, ArrayForm) {
    Config c = json::from_text<Config>(required_only());
    c.dev_mode = true;
    const auto object = json::to_json(c);
    json::Json array = json::Json::array();
    // This is the record's field order and must hold all 25 names, because an array value is known
    // by its position alone. The writer omits four of them here, and each gets a null; skipping
    // one would shift the later values.
    for (const char* key :
         {"config_version", "theme", "executor_profile", "disclaimer_acknowledged", "onboarding_acknowledged",
          "telemetry_acknowledged", "notifications", "editor", "github", "analytics_enabled", "workspace_dir",
          "last_app_version", "show_release_notes", "language", "default_projects_location", "remote_backend", "cloud",
          "task_specs_root_folder", "auto_commit_enabled", "auto_push_enabled", "auto_archive_after",
          "reviewer_profile", "preferred_backend_port", "dev_mode", "anonymous_id"}) {
        array.push_back(object.contains(key) ? object[key] : json::Json(nullptr));
    }
    EXPECT_EQ(json::from_json<Config>(array), c);

    // Leaves 24 elements. The id at the end may be missing and is then drawn anew, while dev_mode,
    // now last, is still read.
    json::Json no_id = array;
    no_id.erase(no_id.size() - 1);
    const Config fresh = json::from_json<Config>(no_id);
    EXPECT_NE(fresh.anonymous_id, c.anonymous_id);
    EXPECT_EQ(fresh.dev_mode, std::optional<bool>(true));

    // With 23 elements dev_mode is gone too. Its key may be absent from an object, but its place
    // in an array may not.
    json::Json short_array = no_id;
    short_array.erase(short_array.size() - 1);
    try {
        json::from_json<Config>(short_array);
        FAIL();
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.message(), "invalid length 23, expected struct Config with 25 elements");
    }
    json::Json long_array = array;
    long_array.push_back(1);
    EXPECT_THROW(json::from_text<Config>(json::to_compact(long_array)), json::DecodeError);
}

// The pair in use follows auth_url as it stands at each call. is_dev() looks for "dev." in lower
// case, at any place in the address: a path of dev.auth matches, while DEV.example and a bare
// "dev" without the dot do not.
TEST(CloudConfig, ActivePairFollowsTheAuthAddress) {
    cfg::CloudConfig c;
    c.auth_url = "https://auth.example";
    EXPECT_FALSE(c.is_dev());
    EXPECT_EQ(c.get_access_token(), std::nullopt);
    EXPECT_EQ(json::to_compact(json::to_json(c)), R"({"auth_url":"https://auth.example","api_url":)" +
                                                      json::to_compact(json::Json(c.api_url)) + R"(,"enabled":false})");
    // Fills the plain pair, as the address is not a dev one yet. The second set_tokens() below
    // runs under a dev address and must leave prod-a in place.
    c.set_tokens("prod-a", "prod-r");
    c.auth_url = "https://example.com/dev.auth";
    EXPECT_TRUE(c.is_dev());
    c.set_tokens("dev-a", "dev-r");
    EXPECT_EQ(c.access_token, std::optional<std::string>("prod-a"));
    EXPECT_EQ(c.get_access_token(), std::optional<std::string_view>("dev-a"));
    c.auth_url = "https://DEV.example";
    EXPECT_FALSE(c.is_dev());
    EXPECT_EQ(c.get_access_token(), std::optional<std::string_view>("prod-a"));
    // Clears the active pair, which is the plain one at this point, so dev-r stays.
    c.clear_tokens();
    EXPECT_EQ(c.get_refresh_token(), std::nullopt);
    EXPECT_EQ(c.dev_refresh_token, std::optional<std::string>("dev-r"));
    c.auth_url = "dev.";
    EXPECT_TRUE(c.is_dev());
    c.auth_url = "dev";
    EXPECT_FALSE(c.is_dev());

    // An empty token is still a token: it is returned and written as an empty string, where an
    // unset one would be omitted.
    c.set_tokens("", "");
    EXPECT_EQ(c.get_access_token(), std::optional<std::string_view>(""));
    EXPECT_EQ(json::to_json(c)["access_token"], json::Json(""));

    const auto read = json::from_text<cfg::CloudConfig>(R"({"auth_url":"a","api_url":"b","access_token":null})");
    EXPECT_FALSE(read.enabled);
    EXPECT_EQ(json::to_compact(json::to_json(read)), R"({"auth_url":"a","api_url":"b","enabled":false})");
}

}  // namespace
