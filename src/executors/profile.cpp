/*
 * Turns stored profile text into the set of agent variants the rest of the program looks up, and
 * turns edits back into a file. Loading parses the embedded defaults, brings names to canonical
 * form and lays the user's variants over them; a mutex-guarded slot holds the result for the
 * process. Saving goes the other way: it compares an edited set with the defaults, checks what a
 * later load would rebuild, then writes just the differences. Saving leaves the slot alone, so
 * reload must follow before get_cached shows the change.
 */
#include "executors/profile.hpp"

#include <clocale>
#include <cwctype>
#include <fstream>
#include <locale.h>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <wctype.h>

#include "executors/file_write.hpp"
#include "utils/assets.hpp"
#include "utils/embedded_assets.hpp"
#include "utils/json/writer.hpp"
#include "utils/file_read.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace orvanta::utils::assets::detail {
std::span<const EmbeddedFile> ProfileAssets_files();
}  // namespace orvanta::utils::assets::detail

namespace orvanta::executors {
namespace {

namespace fs = std::filesystem;
namespace json = utils::json;

auto log() { return utils::logger("executors::profile"); }

// Case conversion of variant names

using utils::text::lower_code_point;
using utils::text::upper_code_point;

// A code point counts as upper or lower case only if its two mappings differ, so digits,
// punctuation and letters without case are neither, and split_words sees no case boundary at them.
bool is_upper(char32_t c) { return upper_code_point(c) == c && lower_code_point(c) != c; }
bool is_lower(char32_t c) { return lower_code_point(c) == c && upper_code_point(c) != c; }
bool is_letter(char32_t c) { return is_upper(c) || is_lower(c); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_separator(char32_t c) { return c == '_' || c == '-' || c == ' '; }

// Breaks a name at separators, which are dropped, and at boundaries inside a run: lower to upper,
// letter to digit, digit to letter, and before the last capital of a run when a lower-case letter
// follows. "gpt5Mini" gives gpt, 5, Mini; "HTTPServer" gives HTTP, Server, because S is followed
// by e.
std::vector<std::u32string> split_words(std::string_view text) {
    std::u32string chars;
    for (std::size_t pos = 0; pos < text.size();) chars.push_back(utils::text::next_code_point(text, pos));
    std::vector<std::u32string> words;
    std::u32string cur;
    // Empty words are never stored, so leading, trailing and doubled separators vanish. The clear
    // puts the moved-from string back into a known empty state before it is used again.
    auto flush = [&] {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (is_separator(c)) {
            flush();
            continue;
        }
        if (!cur.empty()) {
            const char32_t prev = cur.back();
            // One code point of lookahead keeps an acronym together: in "HTTPS" no capital is
            // followed by a lower-case letter, so the word stays whole.
            const bool next_lower = i + 1 < chars.size() && is_lower(chars[i + 1]);
            const bool boundary = (is_lower(prev) && is_upper(c)) || (is_letter(prev) && is_digit(c)) ||
                                  (is_digit(prev) && is_letter(c)) || (is_upper(prev) && is_upper(c) && next_lower);
            if (boundary) flush();
        }
        cur.push_back(c);
    }
    flush();
    return words;
}

std::string join_words(const std::vector<std::u32string>& words, bool upper) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out.push_back('_');
        for (char32_t c : words[i]) utils::text::append_utf8(out, upper ? upper_code_point(c) : lower_code_point(c));
    }
    return out;
}

// Files

std::string quoted(const fs::path& p) { return utils::text::debug_quoted(p.string()); }

// Folds every std::system_error into "no text", so callers can't tell a missing file from one that
// fails to read.
std::optional<std::string> read_text_file(const fs::path& p) {
    try {
        return utils::files::read_regular_file(p);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// A profiles.json that does not read would be lost by the next save: keep it aside first.
void keep_unreadable_profiles(const fs::path& path) {
    std::error_code ec;
    // With the error code overload a failed check yields false as well, so it is treated like a
    // missing file and nothing is set aside.
    if (!fs::exists(path, ec)) return;
    auto text = read_text_file(path);
    if (text && utils::text::is_valid_utf8(*text)) {
        try {
            (void)json::from_text<ExecutorConfigs>(*text);
            return;
        } catch (const json::DecodeError&) {
        }
    }
    // Reached when the file exists but does not read, is not UTF-8 or does not decode. If setting
    // it aside fails, the exception ends the save before the old file is replaced.
    try {
        const fs::path aside = files::keep_aside(path, "invalid");
        log()->warn("profiles.json could not be read; kept a copy at {} before replacing it", quoted(aside));
    } catch (const std::system_error& e) {
        throw ProfileError::io(std::string("cannot keep a copy of the unreadable profiles.json: ") + e.what());
    }
}

// Yields an empty view when no such file is embedded, which leaves the failure to the parse in
// from_defaults.
std::string_view embedded_defaults() {
    auto text = utils::assets::find_embedded(utils::assets::detail::ProfileAssets_files(), "default_profiles.json");
    return text ? *text : std::string_view{};
}

// Process-wide cache

std::shared_mutex& cache_mutex() {
    static std::shared_mutex mu;
    return mu;
}

// Touch the slot only while holding cache_mutex: shared to read, exclusive to fill or replace.
// Empty means nothing has been loaded yet.
std::optional<ExecutorConfigs>& cache_slot() {
    static std::optional<ExecutorConfigs> slot;
    return slot;
}

}  // namespace

ProfileError ProfileError::built_in_executor_deletion(BaseCodingAgent agent) {
    return {Kind::BuiltInExecutorDeletion, "Built-in executor '" + std::string(agent_key(agent)) + "' cannot be deleted"};
}

ProfileError ProfileError::built_in_configuration_deletion(BaseCodingAgent agent, std::string_view variant) {
    return {Kind::BuiltInConfigurationDeletion, "Built-in configuration '" + std::string(agent_key(agent)) + ":" +
                                                    std::string(variant) + "' cannot be deleted"};
}

// Adds its own prefix, so callers pass just the reason; io and json take the display text as it
// is.
ProfileError ProfileError::validation(std::string text) { return {Kind::Validation, "Validation error: " + text}; }
ProfileError ProfileError::io(std::string text) { return {Kind::Io, text}; }
ProfileError ProfileError::json(std::string text) { return {Kind::Json, text}; }
ProfileError ProfileError::no_available_executor_profile() {
    return {Kind::NoAvailableExecutorProfile, "No available executor profile"};
}
ProfileError ProfileError::no_default_variant(BaseCodingAgent agent) {
    return {Kind::NoDefaultVariant, "No default variant found for " + std::string(agent_key(agent))};
}

// Names

std::string canonical_variant_name(std::string_view name) {
    // The name is split twice: first to lower case, then that result to upper case. "myPlan"
    // becomes "my_plan", then "MY_PLAN". A name made only of separators ends up empty.
    if (utils::text::ascii_iequals(name, "default")) return std::string(kDefaultVariant);
    const std::string lower = join_words(split_words(name), false);
    return join_words(split_words(lower), true);
}

// An empty variant name still adds the colon, so "CODEX:" and "CODEX" stay distinct keys.
std::string cache_key(const ExecutorProfileId& id) {
    std::string out(agent_key(id.executor));
    if (id.variant) out += ":" + *id.variant;
    return out;
}

// Records

const VariantConfig* ExecutorConfig::get_variant_config(std::string_view name) const {
    auto it = configurations.find(std::string(name));
    if (it == configurations.end() || it->second.deleted()) return nullptr;
    return &it->second;
}

Json VariantConfigCodec::encode(const VariantConfig& v) {
    Json out = Json::object();
    if (v.display_name) out["display_name"] = *v.display_name;
    // An explicit false is written too, because unset and false compare as different in
    // VariantConfig and the difference decides what save_overrides stores.
    if (v.is_deleted) out["is_deleted"] = *v.is_deleted;
    // The agent's name serves as the key of its settings, beside the other fields; read_variant
    // finds the settings again by recognising an agent key.
    out[std::string(v.agent.to_string())] = settings_to_json(v.agent);
    return out;
}

Json ExecutorConfigsCodec::encode(const ExecutorConfigs& c) {
    Json executors = Json::object();
    for (const auto& [agent, config] : c.executors) {
        Json variants = Json::object();
        for (const auto& [name, variant] : config.configurations) variants[name] = VariantConfigCodec::encode(variant);
        executors[std::string(agent_key(agent))] = std::move(variants);
    }
    Json out = Json::object();
    out["executors"] = std::move(executors);
    return out;
}

Json capabilities_by_agent(const ExecutorConfigs& configs) {
    Json out = Json::object();
    for (const auto& [agent, _] : configs.executors) {
        // Agents whose default variant is missing or deleted get no entry at all, rather than an
        // empty list.
        auto settings = configs.get_coding_agent(ExecutorProfileId{agent, std::nullopt});
        if (!settings) continue;
        out[std::string(agent_key(agent))] = json::to_json(settings->capabilities());
    }
    return out;
}

std::string to_pretty_text(const ExecutorConfigs& configs) { return json::to_pretty(ExecutorConfigsCodec::encode(configs)); }

// Canonical names and merging

void ExecutorConfigs::canonicalize_variant_names() {
    for (auto& [agent, config] : executors) {
        // The names are copied first because extract and insert change the map during the
        // renaming.
        std::vector<std::string> names;
        for (const auto& [name, _] : config.configurations) names.push_back(name);
        for (const auto& name : names) {
            std::string canonical = canonical_variant_name(name);
            if (canonical == name) continue;
            auto node = config.configurations.extract(name);
            // If the canonical name is taken, the extracted node is dropped with its variant. With
            // no "MY_PLAN" present, "My-Plan" comes before "my_plan" in map order, so it takes the
            // name and "my_plan" is discarded.
            if (!config.configurations.count(canonical)) {
                node.key() = std::move(canonical);
                config.configurations.insert(std::move(node));
            }
        }
    }
}

void ExecutorConfigs::merge_overrides(const ExecutorConfigs& overrides) {
    for (const auto& [agent, config] : overrides.executors) {
        // Indexing creates the agent when the target lacks it, so an agent known only to the
        // overrides is added. Variants the overrides don't name stay as they were.
        auto& target = executors[agent];
        for (const auto& [name, variant] : config.configurations) target.configurations.insert_or_assign(name, variant);
    }
}

// Loading

ExecutorConfigs ExecutorConfigs::from_defaults() {
    try {
        return json::from_text<ExecutorConfigs>(embedded_defaults());
    } catch (const json::DecodeError& e) {
        log()->error("Failed to parse embedded default_profiles.json: {}", e.what());
        // A std::logic_error, not a ProfileError: the text is part of the program, so no user file
        // can cause or cure this. load and save_overrides both let it through.
        throw std::logic_error("Default profiles v3 JSON is invalid");
    }
}

ExecutorConfigs ExecutorConfigs::load() {
    ExecutorConfigs defaults = from_defaults();
    defaults.canonicalize_variant_names();
    fs::path path;
    try {
        path = utils::assets::profiles_path();
    } catch (const utils::DirectoryError& e) {
        log()->warn("No application data directory ({}); using default profiles only", e.what());
        return defaults;
    }
    auto text = read_text_file(path);
    if (!text || !utils::text::is_valid_utf8(*text)) {
        log()->info("No user profiles.json found, using defaults only");
        return defaults;
    }
    ExecutorConfigs overrides;
    try {
        overrides = json::from_text<ExecutorConfigs>(*text);
    } catch (const json::DecodeError& e) {
        log()->warn("Failed to parse user profiles.json: {}, using defaults only", e.what());
        return defaults;
    }
    log()->info("Loaded user profile overrides from profiles.json");
    // Both sides need canonical names before the merge; otherwise a user's "my-plan" would sit
    // beside a built-in "MY_PLAN" instead of replacing it.
    overrides.canonicalize_variant_names();
    defaults.merge_overrides(overrides);
    return defaults;
}

ExecutorConfigs ExecutorConfigs::get_cached() {
    {
        // The shared lock lives in its own block so that it is released before the exclusive one
        // is requested; a shared_mutex can't be upgraded, and asking while still holding it would
        // deadlock.
        std::shared_lock lock(cache_mutex());
        if (cache_slot()) return *cache_slot();
    }
    std::unique_lock lock(cache_mutex());
    // Checked again because another thread may have filled the slot between the two locks. If load
    // throws, the slot stays empty and the next call tries again.
    if (!cache_slot()) cache_slot() = load();
    return *cache_slot();
}

void ExecutorConfigs::reload() {
    // Loading happens before the lock is taken, so readers keep getting the old profiles while the
    // file is read. Copies handed out earlier don't change.
    ExecutorConfigs fresh = load();
    std::unique_lock lock(cache_mutex());
    cache_slot() = std::move(fresh);
}

// Saving

void ExecutorConfigs::save_overrides() const {
    fs::path path;
    try {
        path = utils::assets::profiles_path();
    } catch (const utils::DirectoryError& e) {
        throw ProfileError::io(e.what());
    }
    // Checked on the names as given: canonicalising would strip the underscores.
    for (const auto& [agent, config] : executors) {
        for (const auto& [name, variant] : config.configurations) {
            // One leading underscore passes: "_draft" is accepted and later becomes "DRAFT".
            if (name.starts_with("__")) {
                throw ProfileError::validation("Configuration name '" + name + "' is reserved (starts with '__')");
            }
        }
    }
    ExecutorConfigs defaults = from_defaults();
    defaults.canonicalize_variant_names();
    ExecutorConfigs given = *this;
    given.canonicalize_variant_names();
    const std::string def(kDefaultVariant);

    // Each built-in agent must still be present with a default variant not marked deleted. An
    // unset is_deleted does not equal true, so it passes.
    for (const auto& [agent, _] : defaults.executors) {
        auto it = given.executors.find(agent);
        if (it == given.executors.end()) throw ProfileError::built_in_executor_deletion(agent);
        auto d = it->second.configurations.find(def);
        if (d == it->second.configurations.end() || d->second.is_deleted == true)
            throw ProfileError::built_in_configuration_deletion(agent, def);
    }

    // Collects what differs from the built-ins. A built-in variant merely absent here leaves no
    // entry, so the next load brings it back; hiding one takes is_deleted set to true, which makes
    // it differ and so be written.
    ExecutorConfigs overrides;
    for (const auto& [agent, config] : given.executors) {
        auto built_in = defaults.executors.find(agent);
        if (built_in == defaults.executors.end()) {
            // An agent without built-in profiles has nothing to compare with and is stored whole.
            overrides.executors.emplace(agent, config);
            continue;
        }
        ExecutorConfig changed;
        for (const auto& [name, variant] : config.configurations) {
            auto b = built_in->second.configurations.find(name);
            if (b != built_in->second.configurations.end() && b->second == variant) continue;
            changed.configurations.insert_or_assign(name, variant);
        }
        if (!changed.configurations.empty()) overrides.executors.emplace(agent, std::move(changed));
    }

    // Repeats the merge that load will do, so the checks below apply to the profiles as they will
    // be read back, not just to the edited input.
    ExecutorConfigs merged = defaults;
    merged.merge_overrides(overrides);
    for (const auto& [agent, config] : merged.executors) {
        const std::string key(agent_key(agent));
        auto d = config.configurations.find(def);
        if (d == config.configurations.end())
            throw ProfileError::validation("Executor '" + key + "' is missing required '" + def + "' configuration");
        if (d->second.deleted())
            throw ProfileError::validation("Executor '" + key + "' cannot have '" + def +
                                           "' configuration marked as deleted");
        // The default settings must belong to the agent they are filed under; Claude Code settings
        // under "CODEX" are refused.
        if (d->second.agent.base_coding_agent() != agent)
            throw ProfileError::validation("Executor key '" + key + "' does not match the agent variant '" +
                                           std::string(d->second.agent.to_string()) + "'");
    }

    std::string text;
    // Encoding comes before any file is touched, so a failure here leaves the stored profiles as
    // they were.
    try {
        text = to_pretty_text(overrides);
    } catch (const std::exception& e) {
        throw ProfileError::json(e.what());
    }
    keep_unreadable_profiles(path);
    try {
        files::write_atomically(path, text);
    } catch (const std::system_error& e) {
        throw ProfileError::io(e.what());
    }
    log()->info("Saved profile overrides to {}", quoted(path));
}

// Lookups

std::optional<CodingAgent> ExecutorConfigs::get_coding_agent(const ExecutorProfileId& id) const {
    auto it = executors.find(id.executor);
    if (it == executors.end() || it->second.configurations.empty()) return std::nullopt;
    // The lookup is exact and does not canonicalise: "my plan" won't find "MY_PLAN". An empty
    // variant name is looked up as such and does not mean the default.
    const VariantConfig* v = it->second.get_variant_config(id.variant ? *id.variant : std::string(kDefaultVariant));
    if (!v) return std::nullopt;
    return v->agent;
}

CodingAgent ExecutorConfigs::get_coding_agent_or_default(const ExecutorProfileId& id) const {
    // A missing or deleted variant falls back silently, so the caller may get settings other than
    // those it named.
    if (auto a = get_coding_agent(id)) return std::move(*a);
    if (auto a = get_coding_agent(ExecutorProfileId{id.executor, std::string(kDefaultVariant)})) return std::move(*a);
    throw ProfileError::no_default_variant(id.executor);
}

ExecutorProfileId ExecutorConfigs::get_recommended_executor_profile() const {
    for (const auto& [agent, _] : executors) {
        auto settings = get_coding_agent(ExecutorProfileId{agent, std::nullopt});
        if (!settings) continue;
        // Agents are asked one at a time and the search stops at the first that is available, so
        // later ones are not queried.
        if (settings->get_availability_info().is_available()) {
            log()->info("Detected available executor: {}", agent_key(agent));
            return ExecutorProfileId{agent, std::nullopt};
        }
    }
    throw ProfileError::no_available_executor_profile();
}

}  // namespace orvanta::executors
