#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "utils/json/query.hpp"
#include "utils/uuid.hpp"

namespace orvanta::utils::json {

/// Parameters captured by a route pattern, in pattern order: name and raw
/// (still percent-encoded) segment text.
using PathParam = std::pair<std::string, std::string>;

/// A path parameter that does not convert. status() is 400 for a bad value and 500
/// for a handler whose parameters do not match its pattern; what() is the detail.
class PathError : public std::runtime_error {
public:
    PathError(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

namespace detail {
/// Percent-decodes one captured segment; PathError "Invalid UTF-8 in `name`".
std::string decode_segment(const PathParam& param);
[[noreturn]] void throw_path_count(std::size_t expected, std::size_t got);

template <class T>
constexpr bool is_path_scalar_v =
    std::is_same_v<T, Uuid> || std::is_same_v<T, std::string> || (std::is_integral_v<T> && !std::is_same_v<T, bool>);

/// Converts one decoded value; `index` is its position in a tuple, or -1 for a single value.
template <class T>
T path_value(const std::string& name, const std::string& value, int index) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_same_v<T, Uuid>) {
        std::string reason;
        if (auto id = Uuid::parse(value, reason)) return *id;
        throw PathError(400, "Cannot parse `" + name + "` with value `" + value + "`: UUID parsing failed: " + reason);
    } else {
        T out{};
        std::string reason;
        if (parse_decimal(value, out, reason)) return out;
        const std::string type(integer_type_name<T>());
        if (index < 0) throw PathError(400, "Cannot parse `" + value + "` to a `" + type + "`");
        throw PathError(400, "Cannot parse value at index " + std::to_string(index) + " with value `" + value +
                                 "` to a `" + type + "`");
    }
}

template <class T>
struct is_tuple : std::false_type {};
template <class... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};
}  // namespace detail

/// Decodes the captured parameters into T: a Uuid, a std::string, an integer, or a
/// std::tuple of them in pattern order. Details are the texts that follow "Invalid URL: ".
template <class T>
T decode_path(std::span<const PathParam> params) {
    if constexpr (detail::is_tuple<T>::value) {
        constexpr std::size_t n = std::tuple_size_v<T>;
        if (params.size() != n) detail::throw_path_count(n, params.size());
        return [&]<std::size_t... Is>(std::index_sequence<Is...>) {
            return T{detail::path_value<std::tuple_element_t<Is, T>>(
                params[Is].first, detail::decode_segment(params[Is]), static_cast<int>(Is))...};
        }(std::make_index_sequence<n>{});
    } else {
        static_assert(detail::is_path_scalar_v<T>, "path parameters are Uuid, std::string or integers");
        if (params.size() != 1) detail::throw_path_count(1, params.size());
        return detail::path_value<T>(params[0].first, detail::decode_segment(params[0]), -1);
    }
}

}  // namespace orvanta::utils::json
