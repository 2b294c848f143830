#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"

namespace orvanta::executors {

/// The user's change to an agent's command line, kept in every agent's settings record.
/// Both keys are shell text on purpose: they replace or extend what the agent starts.
struct CmdOverrides {
    std::optional<std::string> base_command_override;
    std::optional<std::vector<std::string>> additional_params;

    bool operator==(const CmdOverrides&) const = default;
};

/// The two override keys as record fields. Settings records derive from CmdOverrides
/// and list these at the place where the overrides stand in their written form.
constexpr auto base_command_override_field() {
    return utils::json::field("base_command_override", &CmdOverrides::base_command_override).skip_if_none();
}
constexpr auto additional_params_field() {
    return utils::json::field("additional_params", &CmdOverrides::additional_params).skip_if_none();
}

/// `word` as exactly one POSIX shell word (`utils::shell::quote_word`). Throws the
/// spawn error for a word holding a NUL character, which no command line can carry.
std::string shell_word(std::string_view word);

/// An agent's command line: a base command plus parameters, turned into one text that
/// the user's shell runs. The base and the override parameters are shell text; every
/// parameter the agent's code adds is a value and reaches the agent as one argument.
class CommandBuilder {
public:
    struct Param {
        std::string text;
        bool shell_text = false;  ///< written as it is (overrides) instead of as one word
        bool operator==(const Param&) const = default;
    };

    /// A builder with that base (shell text) and no parameter list.
    explicit CommandBuilder(std::string base) : base_(std::move(base)) {}

    /// Replaces the parameter list with `items`, in order.
    CommandBuilder params(std::vector<std::string> items) &&;
    CommandBuilder params(std::initializer_list<std::string_view> items) &&;
    /// Appends `items`, in order; creates the list when there is none.
    CommandBuilder extend_params(std::vector<std::string> items) &&;
    CommandBuilder extend_params(std::initializer_list<std::string_view> items) &&;

    /// The command text of a first run: base, then parameters, joined by single spaces.
    std::string build_initial() const;
    /// The first-run text followed by each follow-up argument as one shell word.
    std::string build_follow_up(const std::vector<std::string>& args) const;

    const std::string& base() const { return base_; }
    const std::optional<std::vector<Param>>& param_list() const { return params_; }

private:
    friend CommandBuilder apply_overrides(CommandBuilder builder, const CmdOverrides& overrides);

    std::string base_;
    std::optional<std::vector<Param>> params_;
};

/// The builder with a set `base_command_override` as its whole base and a set
/// `additional_params` appended (as shell text) after every parameter the agent set.
CommandBuilder apply_overrides(CommandBuilder builder, const CmdOverrides& overrides);

}  // namespace orvanta::executors
