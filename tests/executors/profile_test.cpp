/*
 * Checks agent profiles from the built-in set to the user's profiles.json and back. Loading starts
 * from the built-ins, lays the user's variants over them and makes variant names canonical; saving
 * validates the document and writes just what differs from the built-ins. Lookups then give an
 * agent's settings, from which availability, the recommended agent and the capabilities are found.
 * Tests that touch files create an AgentEnv first, since it supplies the home and data directories
 * they use. Those that go through the cached profiles call reload() after changing the file,
 * because get_cached() returns what was last loaded.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "executors/profile.hpp"
#include "support.hpp"
#include "utils/json/record.hpp"
#include "utils/json/writer.hpp"

namespace orvanta::executors {
namespace {

namespace fs = std::filesystem;
namespace json = utils::json;
using testing::AgentEnv;

// Without a variant the id stands for the agent's DEFAULT.
ExecutorProfileId id(BaseCodingAgent a, std::optional<std::string> v = std::nullopt) { return {a, std::move(v)}; }

fs::path profiles_file(const AgentEnv& env) { return env.data_dir() / "profiles.json"; }

// Takes the text as it is, so that tests can also plant files that do not parse.
void write_profiles(const AgentEnv& env, const std::string& text) { orvanta::testing::write_file(profiles_file(env), text); }

TEST(VariantNames, Canonical) {
    // Blanks and hyphens become underscores, and a break is put where lower case meets upper and
    // where a letter meets a digit: "myVariant2" gives MY_VARIANT_2. A run of capitals stays
    // together up to the word that follows, as in HTTP_SERVER. Outer underscores go, so "-" ends
    // up empty. A dot is kept, so "Sonnet 4.5" becomes SONNET_4.5 and does not meet the built-in
    // SONNET_4_5.
    const std::pair<const char*, const char*> cases[] = {
        {"Sonnet 4.5", "SONNET_4.5"}, {"5.1-High", "5.1_HIGH"}, {"myVariant2", "MY_VARIANT_2"}, {"GPT5", "GPT_5"},
        {"__plan", "PLAN"},          {"Default", "DEFAULT"},   {"default", "DEFAULT"},          {"-", ""},
        {"HTTPServer", "HTTP_SERVER"}, {"my plan", "MY_PLAN"}, {"5_1_HIGH", "5_1_HIGH"},       {"SONNET_4_5", "SONNET_4_5"},
        {"éclair fort", "ÉCLAIR_FORT"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(canonical_variant_name(in), out) << in;
}

TEST(ExecutorProfiles, BuiltInsMatchTheAssetAndHoldTenVariants) {
    const auto defaults = ExecutorConfigs::from_defaults();
    std::size_t variants = 0;
    for (const auto& [agent, config] : defaults.executors) {
        variants += config.configurations.size();
        ASSERT_TRUE(config.configurations.count("DEFAULT")) << agent_key(agent);
        EXPECT_EQ(config.configurations.at("DEFAULT").display_name, "Default");
        // The settings inside a variant name an agent of their own, which has to agree with the
        // key they are filed under.
        EXPECT_EQ(config.configurations.at("DEFAULT").agent.base_coding_agent(), agent);
    }
    // Eight agents with a DEFAULT each, plus Claude's SONNET_4_5 and Codex's 5_1_HIGH, make ten.
    EXPECT_EQ(variants, 10u);
    // OPENCODE has no built-in variant, and later tests use it as the agent that only a user file
    // can supply.
    EXPECT_FALSE(defaults.executors.count(BaseCodingAgent::Opencode));
    EXPECT_EQ(defaults.executors.at(BaseCodingAgent::ClaudeCode).configurations.at("SONNET_4_5").display_name, "Sonnet 4.5");

    auto high = defaults.get_coding_agent(id(BaseCodingAgent::Codex, "5_1_HIGH")).value();
    EXPECT_EQ(high.get_if<Codex>()->model_reasoning_effort, ReasoningEffort::High);
    EXPECT_EQ(high.get_if<Codex>()->sandbox, SandboxMode::DangerFullAccess);
    // The plain Codex profile sets no reasoning effort, so High above comes from the variant
    // itself.
    EXPECT_FALSE(defaults.get_coding_agent(id(BaseCodingAgent::Codex)).value().get_if<Codex>()->model_reasoning_effort);
    EXPECT_FALSE(defaults.get_coding_agent(id(BaseCodingAgent::Opencode, "X")));

    // The embedded text is the shipped asset.
    const fs::path asset = fs::path(ORVANTA_SOURCE_DIR) / "assets" / "profiles" / "default_profiles.json";
    EXPECT_EQ(json::from_text<ExecutorConfigs>(orvanta::testing::read_file(asset)), defaults);
}

// The shipped set is the documented one byte for byte, and no built-in variant
// replaces its agent's own command: a user who overrides nothing runs the
// executor's pinned command, and a saved profile records no copy of it.
TEST(ExecutorProfiles, BuiltInTextIsTheDocumentedSet) {
    const fs::path asset = fs::path(ORVANTA_SOURCE_DIR) / "assets" / "profiles" / "default_profiles.json";
    const auto text = orvanta::testing::read_file(asset);
    // Any edit that changes the asset's length, even in blanks, needs this number changed too.
    EXPECT_EQ(text.size(), 1746u);
    EXPECT_EQ(text.find("base_command_override"), std::string::npos);

    const auto qwen = ExecutorConfigs::from_defaults().get_coding_agent(id(BaseCodingAgent::QwenCode)).value();
    // Stops the test here if the settings are of another agent, because the lines below
    // dereference the pointer unchecked.
    ASSERT_NE(qwen.get_if<QwenCode>(), nullptr);
    EXPECT_EQ(qwen.get_if<QwenCode>()->yolo, true);
    EXPECT_FALSE(qwen.get_if<QwenCode>()->base_command_override);
    // An unset command is left out of the written form altogether, unlike append_prompt, which is
    // written as null.
    EXPECT_EQ(to_pretty_text(ExecutorConfigs::from_defaults()).find("base_command_override"), std::string::npos);
}

TEST(ExecutorProfiles, WrittenFormOfBuiltIns) {
    const auto text = to_pretty_text(ExecutorConfigs::from_defaults());
    // The ten spaces place this at the fifth level, under executors, agent, variant and settings.
    // The match is therefore the inner CLAUDE_CODE key that holds the settings, not the outer
    // agent key.
    EXPECT_NE(text.find("\"CLAUDE_CODE\": {\n          \"append_prompt\": null,\n          \"model\": \"claude-opus-4-5\""),
              std::string::npos)
        << text;
    EXPECT_EQ(json::from_text<ExecutorConfigs>(text), ExecutorConfigs::from_defaults());
}

TEST(ExecutorProfiles, LoadWithoutUserFileGivesBuiltIns) {
    AgentEnv env;
    auto defaults = ExecutorConfigs::from_defaults();
    // load() makes variant names canonical, so the expected value gets the same treatment before
    // the comparison.
    defaults.canonicalize_variant_names();
    EXPECT_EQ(ExecutorConfigs::load(), defaults);
}

struct LoadCase {
    const char* name;
    const char* file;
    bool used;  // whether the file changes the result
};

TEST(ExecutorProfiles, UserFileIsMergedOrIgnoredWhole) {
    // One bad spot discards the whole file, and load() answers with the built-ins instead of
    // throwing. Agent keys are not normalised the way variant names are, so "claude_code" is an
    // error here. A variant also needs a member named after an agent that holds its settings.
    const LoadCase cases[] = {
        {"lower-case agent key", R"({"executors":{"claude_code":{"DEFAULT":{"CLAUDE_CODE":{}}}}})", false},
        {"not json", "{", false},
        {"missing executors", R"({"profiles":{}})", false},
        {"variant without settings", R"({"executors":{"AMP":{"X":{"display_name":"x"}}}})", false},
        {"bad settings", R"({"executors":{"AMP":{"X":{"AMP":{"dangerously_allow_all":"yes"}}}}})", false},
        {"adds opencode", R"({"executors":{"OPENCODE":{"DEFAULT":{"OPENCODE":{"model":"m"}}}}})", true},
    };
    // These are not made canonical, which does no harm, as the built-in names already have that
    // form.
    auto defaults = ExecutorConfigs::from_defaults();
    for (const auto& c : cases) {
        AgentEnv env;
        write_profiles(env, c.file);
        EXPECT_EQ(ExecutorConfigs::load() != defaults, c.used) << c.name;
    }
}

TEST(ExecutorProfiles, OverridesReplaceVariantsWholeAndCanonicalise) {
    AgentEnv env;
    // The three agents cover three situations: an override beside a new variant, a lower-case name
    // that lands on a built-in one, and an agent with no built-ins.
    write_profiles(env, R"({"executors":{
        "CLAUDE_CODE":{"DEFAULT":{"CLAUDE_CODE":{"model":"m"}},"my plan":{"display_name":"Mine","CLAUDE_CODE":{"plan":true}}},
        "AMP":{"default":{"AMP":{}}},
        "OPENCODE":{"DEFAULT":{"OPENCODE":{"agent":"build"}}}}})");
    const auto c = ExecutorConfigs::load();
    const auto claude = c.get_coding_agent(id(BaseCodingAgent::ClaudeCode)).value();
    EXPECT_EQ(claude.get_if<ClaudeCode>()->model, "m");
    // Nothing is taken from the built-in variant the override replaced.
    EXPECT_FALSE(claude.get_if<ClaudeCode>()->dangerously_skip_permissions);
    // Built-in variants the file does not name stay.
    EXPECT_TRUE(c.get_coding_agent(id(BaseCodingAgent::ClaudeCode, "SONNET_4_5")));
    EXPECT_TRUE(c.get_coding_agent(id(BaseCodingAgent::ClaudeCode, "MY_PLAN")));
    // Lookup compares names exactly and does not canonicalise what it is asked for, so the
    // spelling used in the file no longer finds the variant. The next check of "my plan" through
    // get_coding_agent_or_default gives the agent's DEFAULT without any error.
    EXPECT_FALSE(c.get_coding_agent(id(BaseCodingAgent::ClaudeCode, "my plan")));
    EXPECT_FALSE(c.get_coding_agent(id(BaseCodingAgent::ClaudeCode, "my_plan")));
    EXPECT_EQ(c.get_coding_agent_or_default(id(BaseCodingAgent::ClaudeCode, "my plan")), claude);
    // "default" alone becomes DEFAULT and replaces the built-in one.
    EXPECT_FALSE(c.get_coding_agent(id(BaseCodingAgent::Amp)).value().get_if<Amp>()->dangerously_allow_all);
    // With nothing built in to replace, the agent comes wholly from the file.
    EXPECT_EQ(c.get_coding_agent(id(BaseCodingAgent::Opencode)).value().get_if<Opencode>()->agent, "build");
}

// Both names become DEFAULT and only one can stay. The variant that already had the canonical name
// wins, so the value left is true and not the false of its twin.
TEST(ExecutorProfiles, DefaultWinsOverLowerCaseTwin) {
    ExecutorConfigs c = json::from_text<ExecutorConfigs>(
        R"({"executors":{"AMP":{"default":{"AMP":{"dangerously_allow_all":false}},"DEFAULT":{"AMP":{"dangerously_allow_all":true}}}}})");
    c.canonicalize_variant_names();
    ASSERT_EQ(c.executors.at(BaseCodingAgent::Amp).configurations.size(), 1u);
    EXPECT_EQ(c.executors.at(BaseCodingAgent::Amp).configurations.at("DEFAULT").agent.get_if<Amp>()->dangerously_allow_all,
              true);
}

// The fallback needs a DEFAULT to fall back on. With no user file OPENCODE has none, so the lookup
// throws with a kind the caller can test.
TEST(ExecutorProfiles, NoDefaultIsAnErrorForTheCaller) {
    AgentEnv env;
    const auto c = ExecutorConfigs::load();
    try {
        (void)c.get_coding_agent_or_default(id(BaseCodingAgent::Opencode));
        FAIL();
    } catch (const ProfileError& e) {
        EXPECT_EQ(e.kind(), ProfileError::Kind::NoDefaultVariant);
    }
}

TEST(ExecutorProfiles, SavingTheCachedProfilesWritesNoOverrides) {
    AgentEnv env;
    // The cache may still hold the profiles of an earlier test, so it is read again now that this
    // test's directories are in place.
    ExecutorConfigs::reload();
    ExecutorConfigs::get_cached().save_overrides();
    // With no differences the file is still written, holding an empty executors object.
    EXPECT_EQ(orvanta::testing::read_file(profiles_file(env)), "{\n  \"executors\": {}\n}");
}

TEST(ExecutorProfiles, SavingWritesOnlyDifferences) {
    AgentEnv env;
    auto c = ExecutorConfigs::from_defaults();
    // A reference into the document, so the edit below changes c itself.
    auto& sonnet = c.executors.at(BaseCodingAgent::ClaudeCode).configurations.at("SONNET_4_5");
    std::get<ClaudeCode>(sonnet.agent.settings()).model = "claude-sonnet-4-6";
    c.executors.at(BaseCodingAgent::Gemini).configurations.at("DEFAULT").is_deleted = false;
    // A mark is how a built-in variant is removed; the entry itself stays in the document, and the
    // save records it as a difference.
    c.executors.at(BaseCodingAgent::Codex).configurations.at("5_1_HIGH").is_deleted = true;
    c.save_overrides();
    const auto written = json::from_text<ExecutorConfigs>(orvanta::testing::read_file(profiles_file(env)));
    // Three edits in three agents give three entries. Of Claude's two built-in variants only the
    // edited one is written, as the untouched DEFAULT equals the built-in.
    ASSERT_EQ(written.executors.size(), 3u);
    EXPECT_EQ(written.executors.at(BaseCodingAgent::ClaudeCode).configurations.size(), 1u);
    EXPECT_TRUE(written.executors.at(BaseCodingAgent::ClaudeCode).configurations.count("SONNET_4_5"));
    // "is_deleted": false differs from an absent mark.
    EXPECT_TRUE(written.executors.at(BaseCodingAgent::Gemini).configurations.count("DEFAULT"));

    // Reads back the file just saved, so the checks below cover the mark's way through saving and
    // loading.
    ExecutorConfigs::reload();
    const auto cached = ExecutorConfigs::get_cached();
    // The agent is still there, but its deleted variant can no longer be looked up by either
    // method. Asking with a fallback gives the agent's DEFAULT instead.
    EXPECT_FALSE(cached.executors.at(BaseCodingAgent::Codex).get_variant_config("5_1_HIGH"));
    EXPECT_FALSE(cached.get_coding_agent(id(BaseCodingAgent::Codex, "5_1_HIGH")));
    EXPECT_EQ(cached.get_coding_agent_or_default(id(BaseCodingAgent::Codex, "5_1_HIGH")),
              cached.get_coding_agent(id(BaseCodingAgent::Codex)).value());

    // Leaving a built-in variant out of the document does not remove it.
    auto without = ExecutorConfigs::from_defaults();
    // Loading starts from the built-ins, so an absent variant comes back; erasing it leaves no
    // mark in the file to say that it is gone.
    without.executors.at(BaseCodingAgent::ClaudeCode).configurations.erase("SONNET_4_5");
    without.save_overrides();
    ExecutorConfigs::reload();
    EXPECT_TRUE(ExecutorConfigs::get_cached().get_coding_agent(id(BaseCodingAgent::ClaudeCode, "SONNET_4_5")));
}

struct SaveFailure {
    const char* name;
    const char* doc;
    ProfileError::Kind kind;
    const char* message;
};

TEST(ExecutorProfiles, SaveChecks) {
    AgentEnv env;
    // Gives each case its own copy of the built-ins with one change, so the faults do not add up.
    auto edited = [&](auto change) {
        auto c = ExecutorConfigs::from_defaults();
        change(c);
        return c;
    };
    // A built-in agent cannot be erased nor its DEFAULT marked deleted, although other built-in
    // variants may be. Each agent in the document needs a DEFAULT, and that variant's settings
    // must belong to the agent it is filed under. The texts are what() in full, including the
    // "Validation error: " prefix.
    const std::pair<ExecutorConfigs, std::pair<ProfileError::Kind, const char*>> cases[] = {
        {edited([](auto& c) { c.executors.erase(BaseCodingAgent::Codex); }),
         {ProfileError::Kind::BuiltInExecutorDeletion, "Built-in executor 'CODEX' cannot be deleted"}},
        {edited([](auto& c) { c.executors.at(BaseCodingAgent::ClaudeCode).configurations.at("DEFAULT").is_deleted = true; }),
         {ProfileError::Kind::BuiltInConfigurationDeletion, "Built-in configuration 'CLAUDE_CODE:DEFAULT' cannot be deleted"}},
        {edited([](auto& c) {
             // Indexing creates the OPENCODE entry, which then holds PLAN alone and so lacks a
             // DEFAULT.
             c.executors[BaseCodingAgent::Opencode].configurations.insert_or_assign(
                 "PLAN", VariantConfig{std::nullopt, std::nullopt, CodingAgent(Opencode{})});
         }),
         {ProfileError::Kind::Validation, "Validation error: Executor 'OPENCODE' is missing required 'DEFAULT' configuration"}},
        {edited([](auto& c) {
             c.executors.at(BaseCodingAgent::ClaudeCode).configurations.insert_or_assign(
                 "DEFAULT", VariantConfig{std::nullopt, std::nullopt, CodingAgent(Codex{})});
         }),
         {ProfileError::Kind::Validation,
          "Validation error: Executor key 'CLAUDE_CODE' does not match the agent variant 'CODEX'"}},
    };
    for (const auto& [doc, expected] : cases) {
        try {
            doc.save_overrides();
            // Records the failure without leaving the loop, so the remaining documents are still
            // tried.
            ADD_FAILURE() << "expected " << expected.second;
        } catch (const ProfileError& e) {
            EXPECT_EQ(e.kind(), expected.first);
            EXPECT_STREQ(e.what(), expected.second);
        }
        // This holds only while no save has succeeded in this directory, which is why the accepted
        // document comes after the loop.
        EXPECT_FALSE(fs::exists(profiles_file(env))) << "a failed check writes nothing";
    }
    // Another agent's settings in a variant other than DEFAULT are accepted.
    edited([](auto& c) {
        c.executors.at(BaseCodingAgent::ClaudeCode).configurations.insert_or_assign(
            "ODD", VariantConfig{std::nullopt, std::nullopt, CodingAgent(Codex{})});
    }).save_overrides();
    EXPECT_TRUE(fs::exists(profiles_file(env)));
}

TEST(ExecutorProfiles, AnUnreadableFileIsKeptAsideBeforeASave) {
    AgentEnv env;
    // The words after the object make the text invalid, and they are something a user would not
    // want to lose.
    write_profiles(env, R"({"executors":{"claude_code":{}}} my notes)");
    // The unreadable file is ignored, so the cache holds the plain built-ins and the save that
    // follows has no overrides to write.
    ExecutorConfigs::reload();
    ExecutorConfigs::get_cached().save_overrides();
    int kept = 0;
    for (const auto& e : fs::directory_iterator(env.data_dir())) {
        const auto name = e.path().filename().string();
        // What follows the prefix is not checked, so only the count and the content matter. The
        // copy must hold the old text byte for byte, notes included.
        if (name.starts_with("profiles.json.invalid-")) {
            ++kept;
            EXPECT_EQ(orvanta::testing::read_file(e.path()), R"({"executors":{"claude_code":{}}} my notes)");
        }
        // No temporary file may stay behind once the save is done.
        EXPECT_FALSE(name.find(".tmp-") != std::string::npos) << name;
    }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(orvanta::testing::read_file(profiles_file(env)), "{\n  \"executors\": {}\n}");
    // A valid file is simply replaced.
    ExecutorConfigs::get_cached().save_overrides();
    kept = 0;
    for (const auto& e : fs::directory_iterator(env.data_dir()))
        kept += e.path().filename().string().starts_with("profiles.json.invalid-");
    // Still the one copy from the first save: the file was valid by the second, so nothing was put
    // aside.
    EXPECT_EQ(kept, 1);
}

TEST(ExecutorProfiles, RecommendationFollowsTheAgentOrder) {
    AgentEnv env;
    const auto c = ExecutorConfigs::from_defaults();
    // The home directory holds no agent's files yet, so there is nothing to recommend, and that is
    // an error rather than a default choice.
    try {
        (void)c.get_recommended_executor_profile();
        FAIL();
    } catch (const ProfileError& e) {
        EXPECT_STREQ(e.what(), "No available executor profile");
    }
    // Codex and Gemini installed: Gemini comes first in the agent order.
    orvanta::testing::write_file(env.home() / ".codex" / "version.json", "{}");
    orvanta::testing::write_file(env.home() / ".gemini" / "installation_id", "x");
    EXPECT_EQ(c.get_recommended_executor_profile(), id(BaseCodingAgent::Gemini));
    // Claude Code comes before Gemini in the order, so its file changes the answer although the
    // other two files are still there. The recommended id names no variant.
    orvanta::testing::write_file(env.home() / ".claude.json", "{}");
    EXPECT_EQ(c.get_recommended_executor_profile(), id(BaseCodingAgent::ClaudeCode));
}

TEST(ExecutorProfiles, Availability) {
    AgentEnv env;
    const auto c = ExecutorConfigs::from_defaults();
    // Looks the files up anew on each call, so one agent can be asked before and after its file
    // appears.
    auto info = [&](BaseCodingAgent a) { return c.get_coding_agent(id(a)).value().get_availability_info(); };
    EXPECT_EQ(info(BaseCodingAgent::Codex).kind, AvailabilityInfo::Kind::NotFound);
    orvanta::testing::write_file(env.home() / ".codex" / "auth.json", "{}");
    EXPECT_EQ(info(BaseCodingAgent::Codex).kind, AvailabilityInfo::Kind::LoginDetected);
    // A detected login also carries a time, which has to be set to something above zero.
    EXPECT_GT(info(BaseCodingAgent::Codex).last_auth_timestamp, 0);
    orvanta::testing::write_file(env.home() / ".config" / "amp" / "settings.json", "{}");
    // These files show that the agent was installed but not that anyone signed in, so the weaker
    // kind is expected.
    EXPECT_EQ(info(BaseCodingAgent::Amp).kind, AvailabilityInfo::Kind::InstallationFound);
    orvanta::testing::write_file(env.home() / ".copilot" / "config.json", "{}");
    EXPECT_EQ(info(BaseCodingAgent::Copilot).kind, AvailabilityInfo::Kind::InstallationFound);
    // Files left by other agents do not make this one available.
    EXPECT_EQ(info(BaseCodingAgent::KivCli).kind, AvailabilityInfo::Kind::NotFound);
}

TEST(ExecutorProfiles, AVariantWithItsOwnCommandIsAvailableWhenTheCommandIsThere) {
    AgentEnv env;
    const fs::path program = env.home() / "bin" / "my-claude";
    orvanta::testing::write_file(program, "#!/bin/sh\n");
    // The file needs its execute permission to stand for a program that can be run.
    fs::permissions(program, fs::perms::owner_all);
    auto c = ExecutorConfigs::from_defaults();
    // Adds a Claude variant that sets nothing but its command, so any difference in availability
    // comes from that command.
    auto add = [&](const std::string& name, std::string command) {
        ClaudeCode settings;
        settings.base_command_override = std::move(command);
        c.executors[BaseCodingAgent::ClaudeCode].configurations.insert_or_assign(
            name, VariantConfig{std::nullopt, std::nullopt, CodingAgent(std::move(settings))});
    };
    // Only the first word has to name the program, so the argument after it does no harm. In
    // SHELL_TEXT the first word is the assignment FOO=1, and the path behind it is not considered.
    add("OWN", program.string() + " --verbose");
    add("MISSING", (env.home() / "bin" / "not-there").string());
    add("SHELL_TEXT", "FOO=1 " + program.string());
    add("FETCHED", "npx -y @anthropic-ai/claude-code@2.0.0");
    // Claude's own files do not exist yet, so every variant whose command is not accepted as an
    // installed program comes out as NotFound.
    const std::pair<const char*, AvailabilityInfo::Kind> cases[] = {
        {"OWN", AvailabilityInfo::Kind::InstallationFound},
        // Otherwise the agent's own files decide, as for a variant without a command.
        {"MISSING", AvailabilityInfo::Kind::NotFound},
        {"SHELL_TEXT", AvailabilityInfo::Kind::NotFound},
        {"FETCHED", AvailabilityInfo::Kind::NotFound},
        {"DEFAULT", AvailabilityInfo::Kind::NotFound},
    };
    for (const auto& [variant, kind] : cases) {
        EXPECT_EQ(c.get_coding_agent(id(BaseCodingAgent::ClaudeCode, variant)).value().get_availability_info().kind, kind)
            << variant;
    }
    // Once the agent's own file exists, the same MISSING variant is available, which shows that a
    // command that cannot be found does not rule the agent out.
    orvanta::testing::write_file(env.home() / ".claude.json", "{}");
    EXPECT_EQ(c.get_coding_agent(id(BaseCodingAgent::ClaudeCode, "MISSING")).value().get_availability_info().kind,
              AvailabilityInfo::Kind::LoginDetected);
}

TEST(ExecutorProfiles, CapabilitiesOfAgentsWithADefault) {
    auto c = ExecutorConfigs::from_defaults();
    // An agent whose DEFAULT is missing is left out.
    c.executors[BaseCodingAgent::Opencode].configurations.insert_or_assign(
        "OTHER", VariantConfig{std::nullopt, std::nullopt, CodingAgent(Opencode{})});
    // The result is keyed by agent. One with no capabilities, such as CURSOR, keeps an empty list,
    // so an absent key means that the agent has no DEFAULT.
    const Json caps = capabilities_by_agent(c);
    EXPECT_EQ(json::to_compact(caps["CODEX"]), R"(["SESSION_FORK"])");
    EXPECT_EQ(json::to_compact(caps["CURSOR"]), "[]");
    EXPECT_FALSE(caps.contains("OPENCODE"));
    // The eight built-in agents; OPENCODE would be the ninth, but it has only OTHER here.
    EXPECT_EQ(caps.size(), 8u);
}

TEST(ExecutorProfiles, CacheKey) {
    // The variant follows the agent key after a colon, and without a variant the colon is left out
    // too.
    EXPECT_EQ(cache_key(id(BaseCodingAgent::Codex, "5_1_HIGH")), "CODEX:5_1_HIGH");
    EXPECT_EQ(cache_key(id(BaseCodingAgent::ClaudeCode)), "CLAUDE_CODE");
}

}  // namespace
}  // namespace orvanta::executors
