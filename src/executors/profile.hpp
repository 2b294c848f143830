#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "executors/agents/coding_agent.hpp"
#include "executors/profile_id.hpp"

namespace orvanta::executors {

/// The errors of the executor profiles; what() is the display text.
class ProfileError : public std::runtime_error {
public:
    enum class Kind {
        BuiltInExecutorDeletion,
        BuiltInConfigurationDeletion,
        Validation,
        Io,
        Json,
        NoAvailableExecutorProfile,
        /// Neither the named variant nor "DEFAULT" of the agent resolves.
        NoDefaultVariant,
    };

    static ProfileError built_in_executor_deletion(BaseCodingAgent agent);
    static ProfileError built_in_configuration_deletion(BaseCodingAgent agent, std::string_view variant);
    static ProfileError validation(std::string text);
    static ProfileError io(std::string text);
    static ProfileError json(std::string text);
    static ProfileError no_available_executor_profile();
    static ProfileError no_default_variant(BaseCodingAgent agent);

    Kind kind() const { return kind_; }

private:
    ProfileError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

/// The name every agent's profiles hold and lookups without a variant use.
inline constexpr std::string_view kDefaultVariant = "DEFAULT";

/// A variant name in canonical upper snake case ("my plan" -> "MY_PLAN", "default" -> "DEFAULT").
std::string canonical_variant_name(std::string_view name);

/// "CLAUDE_CODE" for an id without a variant, else "CODEX:5_1_HIGH".
std::string cache_key(const ExecutorProfileId& id);

/// One variant of an agent's profiles.
struct VariantConfig {
    std::optional<std::string> display_name;
    std::optional<bool> is_deleted;
    CodingAgent agent;

    bool deleted() const { return is_deleted.value_or(false); }
    bool operator==(const VariantConfig&) const = default;
};

/// The variants of one agent, by name.
struct ExecutorConfig {
    std::map<std::string, VariantConfig> configurations;

    /// The variant named exactly `name`, unless it is marked deleted.
    const VariantConfig* get_variant_config(std::string_view name) const;
    bool operator==(const ExecutorConfig&) const = default;
};

/// Every agent's profiles: the built-in ones merged with the user's `profiles.json`.
/// Agents are kept in the fixed agent order, which is the order of writing and of the
/// recommendation.
struct ExecutorConfigs {
    std::map<BaseCodingAgent, ExecutorConfig> executors;

    bool operator==(const ExecutorConfigs&) const = default;

    /// The built-in profiles as embedded, names as written.
    static ExecutorConfigs from_defaults();
    /// The built-in profiles merged with `profiles.json`; never fails (falls back to the built-ins).
    static ExecutorConfigs load();
    /// A copy of the process-wide profiles, loaded on first use.
    static ExecutorConfigs get_cached();
    /// Replaces the process-wide profiles with a fresh `load`.
    static void reload();

    /// Checks this (edited, full) configuration and writes its differences from the
    /// built-in profiles to `profiles.json`. The process-wide profiles are not touched.
    /// Throws ProfileError.
    void save_overrides() const;

    /// The settings of the id's variant ("DEFAULT" without one); nothing when the agent,
    /// the exact name or a non-deleted variant of it is missing.
    std::optional<CodingAgent> get_coding_agent(const ExecutorProfileId& id) const;
    /// As get_coding_agent, falling back to the agent's "DEFAULT"; throws ProfileError
    /// (NoDefaultVariant) when that does not resolve either.
    CodingAgent get_coding_agent_or_default(const ExecutorProfileId& id) const;
    /// The first agent, in agent order, whose "DEFAULT" settings report it available.
    /// Throws ProfileError (NoAvailableExecutorProfile).
    ExecutorProfileId get_recommended_executor_profile() const;

    /// Renames every variant to its canonical name; one already under that name wins.
    void canonicalize_variant_names();
    /// Each variant of `overrides` replaces (or adds) the same-named variant whole.
    void merge_overrides(const ExecutorConfigs& overrides);
};

namespace profile_detail {

/// Reads the value of the entry `key` at the cursor with `read`; a decode error in it
/// names the key and the place.
template <class Src, class Read>
auto read_entry(Src& s, std::string_view key, Read read) {
    s.enter_value();
    try {
        return read();
    } catch (utils::json::DecodeError& e) {
        e.prepend_key(key);
        s.locate(e);
        throw;
    }
}

template <class Src>
VariantConfig read_variant(Src& s) {
    using utils::json::ValueKind;
    if (s.kind() != ValueKind::Object) settings_detail::invalid_type(s, "struct VariantConfig");
    std::optional<std::string> display_name;
    std::optional<bool> is_deleted;
    bool seen_display = false, seen_deleted = false;
    std::optional<CodingAgent> agent;
    auto own = [&](std::string_view key, bool& seen, auto& out) {
        if (seen) s.record_error(ValueKind::Object, "duplicate field `" + std::string(key) + "`");
        seen = true;
        out = read_entry(s, key, [&] { return utils::json::read_value<std::remove_reference_t<decltype(out)>>(s); });
    };
    s.begin_object();
    std::string_view key;
    while (s.next_key(key)) {
        if (key == "display_name") {
            own("display_name", seen_display, display_name);
        } else if (key == "is_deleted") {
            own("is_deleted", seen_deleted, is_deleted);
        } else if (auto a = agent_from_key(key); a && !agent) {
            s.enter_value();
            agent.emplace(read_agent_settings(*a, s));
        } else {
            s.enter_value();
            s.skip();
        }
    }
    if (!agent) s.record_error(ValueKind::Object, "no variant of enum CodingAgent found in flattened data");
    s.end_object();
    return VariantConfig{std::move(display_name), is_deleted, std::move(*agent)};
}

template <class Src>
ExecutorConfig read_agent_config(Src& s) {
    if (s.kind() != utils::json::ValueKind::Object) settings_detail::invalid_type(s, "a map");
    ExecutorConfig out;
    s.begin_object();
    std::string_view key;
    while (s.next_key(key)) {
        std::string name(key);
        out.configurations.insert_or_assign(name, read_entry(s, name, [&] { return read_variant(s); }));
    }
    s.end_object();
    return out;
}

template <class Src>
std::map<BaseCodingAgent, ExecutorConfig> read_executors(Src& s) {
    if (s.kind() != utils::json::ValueKind::Object) settings_detail::invalid_type(s, "a map");
    std::map<BaseCodingAgent, ExecutorConfig> out;
    s.begin_object();
    std::string_view key;
    while (s.next_key(key)) {
        std::string name(key);
        const auto agent = agent_from_key(name);
        if (!agent) s.data_error(utils::json::unknown_variant_message(name, utils::json::enum_names<BaseCodingAgent>()));
        out.insert_or_assign(*agent, read_entry(s, name, [&] { return read_agent_config(s); }));
    }
    s.end_object();
    return out;
}

}  // namespace profile_detail

struct VariantConfigCodec {
    template <class Src>
    static VariantConfig read(Src& s) {
        return profile_detail::read_variant(s);
    }
    static Json encode(const VariantConfig& v);
};
inline VariantConfigCodec json_codec(VariantConfig*) { return {}; }

/// The profiles document {"executors": {agent key: {variant name: variant}}}.
struct ExecutorConfigsCodec {
    template <class Src>
    static ExecutorConfigs read(Src& s) {
        using utils::json::ValueKind;
        if (s.kind() != ValueKind::Object) settings_detail::invalid_type(s, "struct ExecutorConfigs");
        ExecutorConfigs out;
        bool seen = false;
        s.begin_object();
        std::string_view key;
        while (s.next_key(key)) {
            if (key != "executors") {
                s.enter_value();
                s.skip();
                continue;
            }
            if (seen) s.record_error(ValueKind::Object, "duplicate field `executors`");
            seen = true;
            s.enter_value();
            try {
                out.executors = profile_detail::read_executors(s);
            } catch (utils::json::DecodeError& e) {
                e.prepend_key("executors");
                s.locate(e);
                throw;
            }
        }
        if (!seen) s.record_error(ValueKind::Object, "missing field `executors`");
        s.end_object();
        return out;
    }
    static Json encode(const ExecutorConfigs& c);
};
inline ExecutorConfigsCodec json_codec(ExecutorConfigs*) { return {}; }

/// For the system-information record: each agent whose "DEFAULT" resolves, mapped to
/// the list of its capability texts ({"CODEX": ["SESSION_FORK"], "CURSOR": [], ...}).
Json capabilities_by_agent(const ExecutorConfigs& configs);

/// The profiles as `profiles.json` and the profile routes write them (two-space indent).
std::string to_pretty_text(const ExecutorConfigs& configs);

}  // namespace orvanta::executors
