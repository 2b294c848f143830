#include "utils/blocking.hpp"

#include <algorithm>
#include <thread>

namespace orvanta::utils {

boost::asio::thread_pool& blocking_pool() {
    // Blocking work mostly waits on disks and child processes, so allow more
    // threads than cores. Never destroyed, as the global runtime: loops that are
    // never stopped go on handing work over while exit tears the program down.
    static auto* pool = new boost::asio::thread_pool(std::max(8u, std::thread::hardware_concurrency() * 2));
    return *pool;
}

}  // namespace orvanta::utils
