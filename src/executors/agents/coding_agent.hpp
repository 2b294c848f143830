#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "executors/agents/amp.hpp"
#include "executors/agents/claude.hpp"
#include "executors/agents/codex.hpp"
#include "executors/agents/copilot.hpp"
#include "executors/agents/cursor.hpp"
#include "executors/agents/gemini.hpp"
#include "executors/agents/kivcli.hpp"
#include "executors/agents/opencode.hpp"
#include "executors/agents/qwen.hpp"

namespace orvanta::executors {

/// What an agent can do beyond a plain turn.
enum class BaseAgentCapability { SessionFork };

constexpr auto json_enum(BaseAgentCapability*) {
    return utils::json::enumeration<BaseAgentCapability>("BaseAgentCapability",
                                                         {{BaseAgentCapability::SessionFork, "SESSION_FORK"}});
}

/// Project files the agent reads by itself at start, in the agent's order.
std::vector<std::string_view> auto_read_files(BaseCodingAgent agent);

/// Whether the agent asks the user before it uses a tool, so that its runs need the
/// approval service: decided by its settings record having `attach_approval_service`.
bool takes_approvals(BaseCodingAgent agent);

/// One agent's configuration: its key and its settings record. The cases stand in the
/// order of BaseCodingAgent, so the case index is the agent's index.
class CodingAgent {
public:
    using Variant = std::variant<ClaudeCode, Amp, Gemini, Codex, Opencode, Cursor, QwenCode, Copilot, KivCli>;

    template <class T>
        requires std::is_constructible_v<Variant, T&&>
    CodingAgent(T&& settings) : v_(std::forward<T>(settings)) {}

    BaseCodingAgent base_coding_agent() const { return static_cast<BaseCodingAgent>(v_.index()); }
    const Variant& settings() const { return v_; }
    Variant& settings() { return v_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }

    /// The agent key.
    std::string_view to_string() const { return agent_key(base_coding_agent()); }

    std::vector<BaseAgentCapability> capabilities() const;

    /// Whether the agent asks before it uses a tool (`takes_approvals`).
    bool takes_approvals() const { return executors::takes_approvals(base_coding_agent()); }
    /// Gives the agent the service it asks through, for its next spawn. Throws
    /// std::logic_error when a service is given to an agent that does not take one:
    /// it would never be asked.
    void attach_approval_service(std::shared_ptr<ExecutorApprovalService> service);

    boost::asio::awaitable<SpawnedProcess> spawn(std::filesystem::path current_dir, std::string prompt,
                                                 ExecutionEnv env) const;
    boost::asio::awaitable<SpawnedProcess> spawn_follow_up(std::filesystem::path current_dir, std::string prompt,
                                                           std::string session_id, ExecutionEnv env) const;
    void normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store, const std::filesystem::path& worktree) const;
    std::optional<std::filesystem::path> default_mcp_config_path() const;
    AvailabilityInfo get_availability_info() const;

    bool operator==(const CodingAgent&) const = default;

private:
    Variant v_;
};

namespace coding_agent_detail {

template <class Src>
CodingAgent read_settings_of(BaseCodingAgent agent, Src& s) {
    using settings_detail::read_settings;
    switch (agent) {
    case BaseCodingAgent::ClaudeCode: return read_settings<ClaudeCode>(s);
    case BaseCodingAgent::Amp: return read_settings<Amp>(s);
    case BaseCodingAgent::Gemini: return read_settings<Gemini>(s);
    case BaseCodingAgent::Codex: return read_settings<Codex>(s);
    case BaseCodingAgent::Opencode: return read_settings<Opencode>(s);
    case BaseCodingAgent::Cursor: return read_settings<Cursor>(s);
    case BaseCodingAgent::QwenCode: return read_settings<QwenCode>(s);
    case BaseCodingAgent::Copilot: return read_settings<Copilot>(s);
    case BaseCodingAgent::KivCli: return read_settings<KivCli>(s);
    }
    s.data_error("unknown agent");
}

}  // namespace coding_agent_detail

/// Reads the settings object that stands under `agent`'s key, by that agent's reader.
template <class Src>
CodingAgent read_agent_settings(BaseCodingAgent agent, Src& s) {
    try {
        return coding_agent_detail::read_settings_of(agent, s);
    } catch (utils::json::DecodeError& e) {
        e.prepend_key(agent_key(agent));
        s.locate(e);
        throw;
    }
}

/// The settings object alone (the value under the agent key).
Json settings_to_json(const CodingAgent& agent);

/// The one-member object {agent key: settings}.
struct CodingAgentCodec {
    template <class Src>
    static CodingAgent read(Src& s) {
        using utils::json::ValueKind;
        const auto names = utils::json::enum_names<BaseCodingAgent>();
        if (s.kind() == ValueKind::String) {
            const std::string text = s.read_string("enum CodingAgent");
            if (agent_from_key(text)) s.data_error("invalid type: unit variant, expected newtype variant");
            s.data_error(utils::json::unknown_variant_message(text, names));
        }
        if (s.kind() != ValueKind::Object) settings_detail::invalid_type(s, "enum CodingAgent");
        s.begin_object();
        std::string_view key;
        if (!s.next_key(key)) s.data_error("invalid value: map, expected map with a single key");
        const std::string name(key);
        const auto agent = agent_from_key(name);
        if (!agent) s.data_error(utils::json::unknown_variant_message(name, names));
        s.enter_value();
        CodingAgent out = read_agent_settings(*agent, s);
        if (s.next_key(key)) s.data_error("invalid value: map, expected map with a single key");
        s.end_object();
        return out;
    }
    static Json encode(const CodingAgent& agent);
};
inline CodingAgentCodec json_codec(CodingAgent*) { return {}; }

}  // namespace orvanta::executors
