#include "utils/blocking.hpp"

#include <algorithm>
#include <thread>

namespace orvanta::utils {

boost::asio::thread_pool& blocking_pool() {
    // Blocking work mostly waits on disks and child processes, so allow more
    // threads than cores.
    static boost::asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency() * 2));
    return pool;
}

}  // namespace orvanta::utils
