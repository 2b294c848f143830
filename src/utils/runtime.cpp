#include "utils/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace orvanta::utils::runtime {
namespace {

thread_local ThreadRole t_role = ThreadRole::Plain;
thread_local bool t_global_worker = false;

std::mutex g_build_mu;
std::atomic<GlobalRuntime*> g_runtime{nullptr};

}  // namespace

ThreadRole current_role() { return t_role; }

RuntimeThreadScope::RuntimeThreadScope(ThreadRole role) : previous_(t_role), previous_global_(t_global_worker) {
    t_role = role;
}

RuntimeThreadScope::~RuntimeThreadScope() {
    t_role = previous_;
    t_global_worker = previous_global_;
}

bool GlobalRuntime::on_worker_thread() { return t_global_worker; }

GlobalRuntime::GlobalRuntime() : work_(ctx_.get_executor()) {
    // Network, timers and pipes only: blocking work has pools of its own. More
    // threads than this only take turns on the same strands and wake each other.
    const std::size_t n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    threads_.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                RuntimeThreadScope scope(ThreadRole::MultiThread);
                t_global_worker = true;
                ctx_.run();
            });
        }
    } catch (...) {
        // Leave nothing running behind a failed build.
        work_.reset();
        ctx_.stop();
        for (auto& t : threads_) t.join();
        throw;
    }
}

GlobalRuntime& rt() {
    if (auto* r = g_runtime.load(std::memory_order_acquire)) return *r;
    std::lock_guard lock(g_build_mu);
    if (auto* r = g_runtime.load(std::memory_order_relaxed)) return *r;
    try {
        // Lives for the rest of the process; never destroyed, so its threads never
        // outlive the objects they use.
        auto* built = new GlobalRuntime();
        g_runtime.store(built, std::memory_order_release);
        return *built;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot build the global runtime: ") + e.what());
    }
}

EventLoops::EventLoops(std::size_t count) {
    count = std::max<std::size_t>(count, 1);
    loops_.reserve(count);
    threads_.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            // One thread runs it: its scheduler keeps what that thread posts to itself
            // in a queue of its own.
            loops_.push_back(std::make_unique<boost::asio::io_context>(1));
            threads_.emplace_back([loop = loops_.back().get()] {
                RuntimeThreadScope scope(ThreadRole::SingleThread);
                auto work = boost::asio::make_work_guard(*loop);
                loop->run();
            });
        }
    } catch (const std::exception& e) {
        stop();
        throw std::runtime_error(std::string("cannot start an event loop: ") + e.what());
    }
}

EventLoops::~EventLoops() { stop(); }

void EventLoops::stop() {
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

boost::asio::any_io_executor EventLoops::next() {
    const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[i]->get_executor();
}

EventLoops& connection_loops() {
    // Two: they keep up with a fan-out to a hundred viewers, which more loops only
    // spread over more threads to wake.
    static EventLoops* loops = new EventLoops(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
    return *loops;
}

namespace detail {

CompensatingWorker::CompensatingWorker() : done_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([done = done_] {
        RuntimeThreadScope scope(ThreadRole::MultiThread);
        t_global_worker = true;
        auto& ctx = rt().context();
        while (!done->load(std::memory_order_acquire)) ctx.run_one_for(std::chrono::milliseconds(20));
    });
}

CompensatingWorker::~CompensatingWorker() {
    done_->store(true, std::memory_order_release);
    thread_.join();
}

}  // namespace detail

}  // namespace orvanta::utils::runtime
