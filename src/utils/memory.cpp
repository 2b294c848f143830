#include "utils/memory.hpp"

#include <atomic>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "utils/blocking.hpp"
#include "utils/runtime.hpp"

namespace orvanta::utils::memory {
namespace {

std::atomic<unsigned long> g_round{0};
std::atomic<unsigned long> g_trims{0};

}  // namespace

void limit_heaps() {
#if defined(__GLIBC__)
    // Two heaps: threads that allocate at once rarely wait for each other, and what
    // a burst frees is found again by the next one instead of staying spread out.
    ::mallopt(M_ARENA_MAX, 2);
    // Fixed thresholds rather than glibc's adaptive ones, which rise after a large block
    // is freed (up to 32 MiB for mmap, twice that for trimming): then the free top of a
    // thread's heap, which no trim reaches, stayed resident (60 MB after a fan-out).
    // Blocks from 256 KiB are mapped on their own and unmapped when freed; a heap whose
    // free top passes 2 MiB is cut back as it is freed.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
#endif
}

void trim_when_quiet(std::chrono::milliseconds after) {
    const unsigned long round = g_round.fetch_add(1, std::memory_order_acq_rel) + 1;
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime::rt().executor(), after);
    timer->async_wait([timer, round](const boost::system::error_code& ec) {
        if (ec || g_round.load(std::memory_order_acquire) != round) return;
        // A trim walks every heap's free pages: not on an I/O thread.
        boost::asio::post(blocking_pool(), [] {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
            // Not beside AddressSanitizer, whose allocator owns the heap: glibc's trim
            // would walk arenas that other threads change under it.
            ::malloc_trim(0);
#endif
            g_trims.fetch_add(1, std::memory_order_relaxed);
        });
    });
}

unsigned long trims() { return g_trims.load(std::memory_order_relaxed); }

}  // namespace orvanta::utils::memory
