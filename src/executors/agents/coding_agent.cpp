#include "executors/agents/coding_agent.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "utils/process.hpp"

namespace orvanta::executors {

static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(BaseCodingAgent::ClaudeCode),
                                                        CodingAgent::Variant>, ClaudeCode>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(BaseCodingAgent::Opencode),
                                                        CodingAgent::Variant>, Opencode>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(BaseCodingAgent::KivCli),
                                                        CodingAgent::Variant>, KivCli>);

std::vector<std::string_view> auto_read_files(BaseCodingAgent agent) {
    switch (agent) {
    case BaseCodingAgent::ClaudeCode: return {"CLAUDE.md", ".claude/CLAUDE.md", "CLAUDE.local.md"};
    case BaseCodingAgent::Gemini: return {"GEMINI.md"};
    case BaseCodingAgent::Codex: return {"AGENTS.md", "AGENTS.MD"};
    default: return {};
    }
}

std::vector<BaseAgentCapability> CodingAgent::capabilities() const {
    switch (base_coding_agent()) {
    case BaseCodingAgent::Opencode:
    case BaseCodingAgent::Cursor:
    case BaseCodingAgent::Copilot:
        return {};
    default:
        return {BaseAgentCapability::SessionFork};
    }
}

namespace {

template <class S>
concept Spawns = requires(const S& s, std::filesystem::path p, std::string t, ExecutionEnv e) {
    s.spawn(p, t, e);
    s.spawn_follow_up(p, t, t, e);
};
template <class S>
concept Normalises = requires(const S& s, std::shared_ptr<utils::msg_store::MsgStore> store,
                              const std::filesystem::path& p) { s.normalize_logs(store, p); };
template <class S>
concept TakesApprovals = requires(S& s, std::shared_ptr<ExecutorApprovalService> a) {
    s.attach_approval_service(a);
};

// Every agent spawns its own turns and converts its own log.
template <class... S>
constexpr bool all_run(std::variant<S...>*) {
    return ((Spawns<S> && Normalises<S>) && ...);
}
static_assert(all_run(static_cast<CodingAgent::Variant*>(nullptr)));

}  // namespace

bool takes_approvals(BaseCodingAgent agent) {
    // The cases stand in the order of BaseCodingAgent.
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool, sizeof...(I)>{TakesApprovals<std::variant_alternative_t<I, CodingAgent::Variant>>...};
    }(std::make_index_sequence<std::variant_size_v<CodingAgent::Variant>>{});
    return table.at(static_cast<std::size_t>(agent));
}

void CodingAgent::attach_approval_service(std::shared_ptr<ExecutorApprovalService> service) {
    auto attach = [&](auto& s) {
        if constexpr (TakesApprovals<std::decay_t<decltype(s)>>) {
            s.attach_approval_service(std::move(service));
        } else if (service) {
            throw std::logic_error(std::string(to_string()) + " takes no approval service");
        }
    };
    std::visit(attach, v_);
}

boost::asio::awaitable<SpawnedProcess> CodingAgent::spawn(std::filesystem::path current_dir, std::string prompt,
                                                          ExecutionEnv env) const {
    // The settings record lives in this agent, which outlives the awaited spawn.
    auto call = [&](const auto& s) -> boost::asio::awaitable<SpawnedProcess> {
        return s.spawn(std::move(current_dir), std::move(prompt), std::move(env));
    };
    auto op = std::visit(call, v_);
    co_return co_await std::move(op);
}

boost::asio::awaitable<SpawnedProcess> CodingAgent::spawn_follow_up(std::filesystem::path current_dir,
                                                                    std::string prompt, std::string session_id,
                                                                    ExecutionEnv env) const {
    auto call = [&](const auto& s) -> boost::asio::awaitable<SpawnedProcess> {
        return s.spawn_follow_up(std::move(current_dir), std::move(prompt), std::move(session_id),
                                 std::move(env));
    };
    auto op = std::visit(call, v_);
    co_return co_await std::move(op);
}

void CodingAgent::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store,
                                 const std::filesystem::path& worktree) const {
    auto normalise = [&](const auto& s) {
        s.normalize_logs(store, worktree);
    };
    std::visit(normalise, v_);
}

std::optional<std::filesystem::path> CodingAgent::default_mcp_config_path() const {
    return std::visit([](const auto& s) { return s.default_mcp_config_path(); }, v_);
}

namespace {

/// The program a base-command override starts: its first shell word, when that is a
/// plain word (no quoting, no variable assignment, no shell syntax) found on the search
/// path or at the path it names. Nothing when it cannot be told without a shell, and
/// nothing for the package runner: a command that fetches the agent's package says
/// nothing of whether the agent is set up, which its own files tell.
std::optional<std::filesystem::path> override_program(const CmdOverrides& overrides) {
    if (!overrides.base_command_override) return std::nullopt;
    const std::string_view text = *overrides.base_command_override;
    const auto begin = text.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) return std::nullopt;
    const auto end = text.find_first_of(" \t\n", begin);
    const std::string word(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (word.find_first_of("'\"\\$`=;&|<>()*?[]{}~#") != std::string::npos) return std::nullopt;
    if (std::filesystem::path(word).filename() == "npx") return std::nullopt;
    return utils::process::find_in_path(word);
}

}  // namespace

AvailabilityInfo CodingAgent::get_availability_info() const {
    return std::visit(
        [](const auto& s) {
            // A profile that starts its own command runs wherever that command is, whatever
            // the agent's usual files say.
            if (override_program(s)) return AvailabilityInfo::installation_found();
            return s.get_availability_info();
        },
        v_);
}

Json settings_to_json(const CodingAgent& agent) {
    return std::visit([](const auto& s) { return utils::json::to_json(s); }, agent.settings());
}

Json CodingAgentCodec::encode(const CodingAgent& agent) {
    Json out = Json::object();
    out[std::string(agent.to_string())] = settings_to_json(agent);
    return out;
}

}  // namespace orvanta::executors
