#include "executors/command.hpp"

#include <system_error>

#include "executors/error.hpp"
#include "utils/shell.hpp"

namespace orvanta::executors {
namespace {

std::vector<CommandBuilder::Param> values_of(std::vector<std::string> items) {
    std::vector<CommandBuilder::Param> out;
    out.reserve(items.size());
    for (auto& item : items) out.push_back({std::move(item), false});
    return out;
}

std::vector<std::string> owned(std::initializer_list<std::string_view> items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (auto item : items) out.emplace_back(item);
    return out;
}

void append_word(std::string& line, std::string_view word) {
    line.push_back(' ');
    line += word;
}

}  // namespace

std::string shell_word(std::string_view word) {
    auto quoted = utils::shell::quote_word(word);
    if (!quoted) {
        throw ExecutorError::spawn_error(std::make_error_code(std::errc::invalid_argument),
                                         "a NUL character cannot be passed to an agent");
    }
    return std::move(*quoted);
}

CommandBuilder CommandBuilder::params(std::vector<std::string> items) && {
    params_ = values_of(std::move(items));
    return std::move(*this);
}

CommandBuilder CommandBuilder::params(std::initializer_list<std::string_view> items) && {
    return std::move(*this).params(owned(items));
}

CommandBuilder CommandBuilder::extend_params(std::vector<std::string> items) && {
    auto more = values_of(std::move(items));
    if (!params_) params_.emplace();
    params_->insert(params_->end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return std::move(*this);
}

CommandBuilder CommandBuilder::extend_params(std::initializer_list<std::string_view> items) && {
    return std::move(*this).extend_params(owned(items));
}

std::string CommandBuilder::build_initial() const {
    std::string line = base_;
    if (params_) {
        for (const auto& p : *params_) append_word(line, p.shell_text ? p.text : shell_word(p.text));
    }
    return line;
}

std::string CommandBuilder::build_follow_up(const std::vector<std::string>& args) const {
    std::string line = build_initial();
    for (const auto& a : args) append_word(line, shell_word(a));
    return line;
}

CommandBuilder apply_overrides(CommandBuilder builder, const CmdOverrides& overrides) {
    if (overrides.base_command_override) builder.base_ = *overrides.base_command_override;
    if (overrides.additional_params) {
        if (!builder.params_) builder.params_.emplace();
        for (const auto& p : *overrides.additional_params) builder.params_->push_back({p, true});
    }
    return builder;
}

}  // namespace orvanta::executors
