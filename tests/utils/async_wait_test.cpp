/*
 * Checks waits that suspend on a shared list and end either by cancellation or by a completion
 * from outside. The suspend helper adds a wait to the list in State under its mutex, and its
 * handler writes the result into an Outcome once the io_context runs it. A test therefore first
 * emits a signal or completes an operation, then polls or runs the context, and only then looks at
 * the Outcome.
 */
#include "utils/async_wait.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace orvanta::utils::async_wait {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The mutex guards the list: both adding a wait and taking the waits out happen with it held.
struct State {
    std::mutex mu;
    WaitList<error_code, std::string> waiting;
};

// An empty ec means the handler has not run, which differs from a present ec that holds success.
struct Outcome {
    std::optional<error_code> ec;
    std::string value;
};

// Suspends one wait on `state` whose cancellation slot is `signal`'s. A suspended wait
// keeps `io` busy, so the tests poll it instead of running it to its end.
void suspend(asio::io_context& io, const std::shared_ptr<State>& state, asio::cancellation_signal& signal,
             Outcome& out) {
    // Binding to the context's executor defers the handler until the context is polled or run. The
    // handler keeps a reference to out, so the Outcome must outlive the wait.
    auto handler = asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(io, [&out](error_code ec, std::string v) {
        out.ec = ec;
        out.value = std::move(v);
    }));
    std::lock_guard lock(state->mu);
    add_cancellable_wait(state, std::move(handler), std::string("aborted"));
}

TEST(AsyncWait, CancellationEndsOnlyTheWaitItNames) {
    asio::io_context io;
    auto state = std::make_shared<State>();
    asio::cancellation_signal first_signal;
    asio::cancellation_signal second_signal;
    Outcome first;
    Outcome second;
    suspend(io, state, first_signal, first);
    suspend(io, state, second_signal, second);

    first_signal.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(first.ec.has_value());
    EXPECT_EQ(*first.ec, asio::error::operation_aborted);
    EXPECT_EQ(first.value, "aborted");
    EXPECT_FALSE(second.ec.has_value());

    // The one left completes normally, and cancelling it afterwards changes nothing.
    std::vector<WaitList<error_code, std::string>::Op> wake;
    {
        std::lock_guard lock(state->mu);
        // The waits are moved out under the lock and completed after it is released, so no handler
        // work happens while the mutex is held.
        wake = state->waiting.take_all();
        EXPECT_TRUE(state->waiting.empty());
    }
    ASSERT_EQ(wake.size(), 1u);
    wake[0]->complete({}, "value");
    io.poll();
    second_signal.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(second.ec.has_value());
    EXPECT_FALSE(*second.ec);
    EXPECT_EQ(second.value, "value");
}

TEST(AsyncWait, CancellationTypesThatDoNotEndAWaitAreIgnored) {
    asio::io_context io;
    auto state = std::make_shared<State>();
    asio::cancellation_signal signal;
    Outcome out;
    suspend(io, state, signal, out);
    signal.emit(asio::cancellation_type::none);
    io.poll();
    EXPECT_FALSE(out.ec.has_value());
    // Cancellation types are bit flags, and none has no bit set. The same wait that ignored none
    // must still be pending here, so that partial can end it.
    signal.emit(asio::cancellation_type::partial);
    io.poll();
    ASSERT_TRUE(out.ec.has_value());
    EXPECT_EQ(*out.ec, asio::error::operation_aborted);
}

TEST(AsyncWait, CancellationAfterTheStateIsGoneDoesNothing) {
    asio::io_context io;
    auto state = std::make_shared<State>();
    asio::cancellation_signal signal;
    Outcome out;
    suspend(io, state, signal, out);
    state.reset();  // drops the suspended wait with it
    signal.emit(asio::cancellation_type::terminal);
    // A suspended wait counts as work, so run returns here only because dropping the state
    // released it.
    io.run();
    EXPECT_FALSE(out.ec.has_value());
}

TEST(AsyncWait, CompletionNeverRunsInline) {
    asio::io_context io;
    bool ran = false;
    complete_now(asio::bind_executor(io, [&ran](error_code) { ran = true; }), error_code{});
    EXPECT_FALSE(ran);
    io.run();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orvanta::utils::async_wait
