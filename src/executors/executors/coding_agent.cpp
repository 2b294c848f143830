/*
 * Forwards each operation on a CodingAgent to the settings record held in its variant, and answers
 * a few questions from the agent's kind alone. Plain calls go through std::visit, while the two
 * spawning coroutines switch on the variant index and await the chosen record's coroutine. The
 * enum values and the order of the alternatives must agree, which the assertions check at three
 * points.
 */
#include "executors/executors/coding_agent.hpp"

namespace orvanta::executors {

// These stop the build if the enum value of a checked agent no longer equals its position in the
// variant. Agents between the checked ones are not tested individually, so insert a new one at the
// same place in both lists.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(BaseCodingAgent::ClaudeCode),
                                                        CodingAgent::Variant>, ClaudeCode>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(BaseCodingAgent::Opencode),
                                                        CodingAgent::Variant>, Opencode>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(BaseCodingAgent::KivCli),
                                                        CodingAgent::Variant>, KivCli>);

// Codex lists two spellings because they are different files on a case-sensitive file system. An
// agent without a case gets an empty list.
std::vector<std::string_view> auto_read_files(BaseCodingAgent agent) {
    switch (agent) {
    case BaseCodingAgent::ClaudeCode: return {"CLAUDE.md", ".claude/CLAUDE.md", "CLAUDE.local.md"};
    case BaseCodingAgent::Gemini: return {"GEMINI.md"};
    case BaseCodingAgent::Codex: return {"AGENTS.md", "AGENTS.MD"};
    default: return {};
    }
}

// SessionFork is the default, so a newly added agent reports it unless it is listed with the
// exceptions.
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

// Moving the service inside the visitor is sound because std::visit calls it once, for the
// alternative currently held.
void CodingAgent::attach_approval_service(std::shared_ptr<ExecutorApprovalService> service) {
    std::visit([&](auto& s) { s.attach_approval_service(std::move(service)); }, v_);
}

// The coroutine reads v_ through this, so the agent must stay alive until the awaitable finishes.
// The switch covers indexes 0 to 8, with 8 as the default. A tenth alternative needs its own case,
// since std::get<8> throws when another alternative is held.
boost::asio::awaitable<SpawnedProcess> CodingAgent::spawn(std::filesystem::path current_dir, std::string prompt,
                                                          ExecutionEnv env) const {
    // Each case is awaited here, so the settings record outlives its agent's spawn.
    switch (v_.index()) {
    case 0: co_return co_await std::get<0>(v_).spawn(std::move(current_dir), std::move(prompt), std::move(env));
    case 1: co_return co_await std::get<1>(v_).spawn(std::move(current_dir), std::move(prompt), std::move(env));
    case 2: co_return co_await std::get<2>(v_).spawn(std::move(current_dir), std::move(prompt), std::move(env));
    case 3: co_return co_await std::get<3>(v_).spawn(std::move(current_dir), std::move(prompt), std::move(env));
    case 4: co_return co_await std::get<4>(v_).spawn(std::move(current_dir), std::move(prompt), std::move(env));
    case 5: co_return co_await std::get<5>(v_).spawn(std::move(current_dir), std::move(prompt), std::move(env));
    case 6: co_return co_await std::get<6>(v_).spawn(std::move(current_dir), std::move(prompt), std::move(env));
    case 7: co_return co_await std::get<7>(v_).spawn(std::move(current_dir), std::move(prompt), std::move(env));
    default: co_return co_await std::get<8>(v_).spawn(std::move(current_dir), std::move(prompt), std::move(env));
    }
}

boost::asio::awaitable<SpawnedProcess> CodingAgent::spawn_follow_up(std::filesystem::path current_dir,
                                                                    std::string prompt, std::string session_id,
                                                                    ExecutionEnv env) const {
    // An ordinary lambda, not a coroutine: it only creates the agent's awaitable, which the switch
    // then awaits. Its reference captures name this coroutine's parameters, which stay in the
    // frame until the await ends. Only one case runs, so each argument is moved from once.
    auto call = [&](const auto& s) {
        return s.spawn_follow_up(std::move(current_dir), std::move(prompt), std::move(session_id), std::move(env));
    };
    switch (v_.index()) {
    case 0: co_return co_await call(std::get<0>(v_));
    case 1: co_return co_await call(std::get<1>(v_));
    case 2: co_return co_await call(std::get<2>(v_));
    case 3: co_return co_await call(std::get<3>(v_));
    case 4: co_return co_await call(std::get<4>(v_));
    case 5: co_return co_await call(std::get<5>(v_));
    case 6: co_return co_await call(std::get<6>(v_));
    case 7: co_return co_await call(std::get<7>(v_));
    default: co_return co_await call(std::get<8>(v_));
    }
}

void CodingAgent::normalize_logs(std::shared_ptr<utils::msg_store::MsgStore> store,
                                 const std::filesystem::path& worktree) const {
    // Gemini and Qwen Code share one converter; the agents' own files decide that.
    std::visit([&](const auto& s) { s.normalize_logs(store, worktree); }, v_);
}

std::optional<std::filesystem::path> CodingAgent::default_mcp_config_path() const {
    return std::visit([](const auto& s) { return s.default_mcp_config_path(); }, v_);
}

AvailabilityInfo CodingAgent::get_availability_info() const {
    return std::visit([](const auto& s) { return s.get_availability_info(); }, v_);
}

// Encodes just the record, without saying which agent it belongs to; encode adds that.
Json settings_to_json(const CodingAgent& agent) {
    return std::visit([](const auto& s) { return utils::json::to_json(s); }, agent.settings());
}

// Produces an object with a single member, whose key is the agent's to_string() name and whose
// value is its settings. The key is what tells a reader which record type the value has.
Json CodingAgentCodec::encode(const CodingAgent& agent) {
    Json out = Json::object();
    out[std::string(agent.to_string())] = settings_to_json(agent);
    return out;
}

}  // namespace orvanta::executors
