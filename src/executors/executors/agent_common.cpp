#include "executors/executors/agent_common.hpp"

#include "executors/error.hpp"
#include "utils/log.hpp"

#include <boost/asio/this_coro.hpp>

namespace orvanta::executors::agent_detail {

boost::asio::awaitable<SpawnedProcess> executor_not_built(BaseCodingAgent agent) {
    (void)co_await boost::asio::this_coro::executor;
    throw ExecutorError::unknown_executor_type(std::string(agent_key(agent)) +
                                               " cannot be started: its executor is not part of this build");
}

void normaliser_not_built(BaseCodingAgent agent) {
    utils::logger("executors")->warn("No log normaliser for {} in this build; its log stays raw", agent_key(agent));
}

}  // namespace orvanta::executors::agent_detail
