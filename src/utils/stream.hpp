#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace orvanta::utils::stream {

/// The error of a stream item; `message` is its display text.
struct StreamError {
    std::string message;
    bool operator==(const StreamError&) const = default;
};

/// A stream item: a value or an error.
template <class T>
class Item {
public:
    Item(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Item(StreamError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const StreamError& error() const { return std::get<1>(v_); }

    bool operator==(const Item&) const = default;

private:
    std::variant<T, StreamError> v_;
};

/// An owned, pull-based asynchronous stream. `next` gives the next item, or
/// nothing once the stream has ended (and from then on). One caller at a time;
/// the stream must stay alive while a `next` is awaited.
template <class T>
class Stream {
public:
    /// What `try_next` found: the next item or the end (an empty inner answer), or
    /// nothing when only waiting would tell.
    using Ready = std::optional<std::optional<T>>;

    class Source {
    public:
        virtual ~Source() = default;
        /// Next item, or nothing at the end.
        virtual boost::asio::awaitable<std::optional<T>> next() = 0;
        /// The next item or the end when it is at hand without waiting; nothing when
        /// `next` would have to wait. A source that cannot tell says nothing.
        virtual Ready try_next() { return std::nullopt; }
    };

    /// An empty stream.
    Stream() = default;
    explicit Stream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

    /// A stream whose items come from repeated calls of `f`, a callable returning
    /// awaitable<optional<T>>; the stream ends at the first empty answer.
    template <class F>
    static Stream from_fn(F f) {
        return Stream(std::make_unique<FnSource<F>>(std::move(f)));
    }

    /// A stream of the given values, in order; every one of them is ready at once.
    static Stream from_values(std::vector<T> values) {
        return Stream(std::make_unique<ValuesSource>(std::move(values)));
    }

    boost::asio::awaitable<std::optional<T>> next() {
        if (!source_) co_return std::nullopt;
        auto item = co_await source_->next();
        // Release what the source holds (subscriptions, pipes) as soon as it ends.
        if (!item) source_.reset();
        co_return item;
    }

    /// The next item or the end when the source has it at hand; nothing when `next`
    /// would have to wait (the stream is then as it was). Lets a reader skip arming a
    /// wait for items that are already there.
    Ready try_next() {
        if (!source_) return Ready(std::in_place);
        Ready ready = source_->try_next();
        if (ready && !*ready) source_.reset();
        return ready;
    }

    /// Whether the stream has not ended yet.
    bool active() const { return static_cast<bool>(source_); }

private:
    template <class F>
    class FnSource final : public Source {
    public:
        explicit FnSource(F f) : f_(std::move(f)) {}
        boost::asio::awaitable<std::optional<T>> next() override { return f_(); }

    private:
        F f_;
    };

    class ValuesSource final : public Source {
    public:
        explicit ValuesSource(std::vector<T> values) : values_(std::move(values)) {}
        boost::asio::awaitable<std::optional<T>> next() override { co_return *try_next(); }
        Ready try_next() override {
            if (i_ >= values_.size()) return Ready(std::in_place);
            return Ready(std::move(values_[i_++]));
        }

    private:
        std::vector<T> values_;
        std::size_t i_ = 0;
    };

    std::unique_ptr<Source> source_;
};

}  // namespace orvanta::utils::stream
