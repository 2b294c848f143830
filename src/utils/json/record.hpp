#pragma once

// Declaring records, enumerations and custom codecs, and turning them into and out of
// JSON. A record is declared once, next to its struct, by an ADL-found function:
//
//     struct ExecutorProfileId {
//         BaseCodingAgent executor;
//         std::optional<std::string> variant;
//     };
//     constexpr auto json_record(ExecutorProfileId*) {
//         namespace j = orvanta::utils::json;
//         return j::record<ExecutorProfileId>("ExecutorProfileId",
//             j::field("executor", &ExecutorProfileId::executor).alias("profile"),
//             j::field("variant", &ExecutorProfileId::variant).skip_if_none());
//     }
//
// Enumerations: `constexpr auto json_enum(E*) { return j::enumeration<E>("E", {{E::A, "a"}, ...}); }`.
// Anything else (tagged unions, merged records): `json_codec(T*)` returning a codec type
// with `static T decode(const Json&)` and `static Json encode(const T&)`.

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/datetime.hpp"
#include "utils/json/error.hpp"
#include "utils/json/reader.hpp"
#include "utils/json/writer.hpp"
#include "utils/uuid.hpp"

namespace orvanta::utils::json {


template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_pointer_like : std::false_type {};
template <class T, class D>
struct is_pointer_like<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct is_pointer_like<std::shared_ptr<T>> : std::true_type {};

/// Types whose none is JSON null: std::optional, std::unique_ptr, std::shared_ptr.
template <class T>
inline constexpr bool is_nullable_v = is_optional<T>::value || is_pointer_like<T>::value;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept MemberRecord = requires { T::json_record(); };
template <class T>
concept FreeRecord = requires { json_record(static_cast<T*>(nullptr)); };
/// A struct declared with json_record().
template <class T>
concept Record = MemberRecord<T> || FreeRecord<T>;
/// An enumeration declared with json_enum().
template <class T>
concept Enumeration = std::is_enum_v<T> && requires { json_enum(static_cast<T*>(nullptr)); };
/// A type with its own codec declared with json_codec().
template <class T>
concept CustomCodec = requires { json_codec(static_cast<T*>(nullptr)); };


namespace flags {
inline constexpr std::uint8_t kSkipIfNone = 1;   // key left out when the value is none
inline constexpr std::uint8_t kSkipIfEmpty = 2;  // key left out when value.empty()
inline constexpr std::uint8_t kDefaulted = 4;    // absent (or missing at an array's end): default kept
}  // namespace flags

/// One field of a record: its key, the member, and how it is read and written.
/// By default a std::optional (or pointer) field is optional (absent and null both
/// mean none; written as null) and every other field is required.
template <class Owner, class M, class C = void>
struct Field {
    using owner_type = Owner;
    using member_type = M;
    using codec_type = C;

    std::string_view key;
    M Owner::*member;
    std::array<std::string_view, 3> aliases{};
    std::size_t alias_count = 0;
    std::uint8_t flags = 0;

    /// A second spelling accepted on reading; both given is a duplicate of `key`.
    constexpr Field alias(std::string_view other) const {
        Field f = *this;
        f.aliases.at(f.alias_count++) = other;
        return f;
    }
    /// Leave the key out when writing a none value (instead of null).
    constexpr Field skip_if_none() const {
        static_assert(is_nullable_v<M>, "skip_if_none() needs an optional or pointer member");
        Field f = *this;
        f.flags |= flags::kSkipIfNone;
        return f;
    }
    /// Leave the key out when writing an empty value (text, list, map, Json).
    constexpr Field skip_if_empty() const {
        static_assert(requires(const M& m) { m.empty(); }, "skip_if_empty() needs a member with empty()");
        Field f = *this;
        f.flags |= flags::kSkipIfEmpty;
        return f;
    }
    /// When the key is absent, or an array form ends before this field, the member keeps
    /// the value it has in a default-constructed record.
    constexpr Field defaulted() const {
        Field f = *this;
        f.flags |= flags::kDefaulted;
        return f;
    }
    /// Reads and writes this field through Codec (see json_codec) instead of the member's type.
    template <class Codec>
    constexpr Field<Owner, M, Codec> with() const {
        return {key, member, aliases, alias_count, flags};
    }

    constexpr bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member) {
    return {key, member};
}

template <class T, class... Fs>
struct RecordDecl {
    using type = T;
    std::string_view name;
    std::tuple<Fs...> fields;
    static constexpr std::size_t size = sizeof...(Fs);
};

/// The declaration of record T: its name for messages ("struct <name>") and its fields
/// in declaration order, which is also the order of keys written and of the array form.
template <class T, class... Fs>
constexpr RecordDecl<T, Fs...> record(std::string_view name, Fs... fields) {
    static_assert((std::is_base_of_v<typename Fs::owner_type, T> && ...), "field of another record");
    static_assert(std::is_default_constructible_v<T>, "records are read into a default-constructed value");
    return {name, std::tuple<Fs...>{fields...}};
}

template <class E, std::size_t N>
struct EnumDecl {
    std::string_view name;
    std::array<E, N> values;
    std::array<std::string_view, N> names;
};

/// The declaration of enumeration E with its exact spellings in declaration order.
template <class E, std::size_t N>
constexpr EnumDecl<E, N> enumeration(std::string_view name, const std::pair<E, std::string_view> (&list)[N]) {
    EnumDecl<E, N> decl{name, {}, {}};
    for (std::size_t i = 0; i < N; ++i) {
        decl.values[i] = list[i].first;
        decl.names[i] = list[i].second;
    }
    return decl;
}

template <Record T>
constexpr auto record_decl() {
    if constexpr (MemberRecord<T>) return T::json_record();
    else return json_record(static_cast<T*>(nullptr));
}
template <Record T>
inline constexpr auto kRecordDecl = record_decl<T>();

template <Enumeration E>
inline constexpr auto kEnumDecl = json_enum(static_cast<E*>(nullptr));

/// The spellings of E in declaration order.
template <Enumeration E>
constexpr std::span<const std::string_view> enum_names() {
    return kEnumDecl<E>.names;
}

/// The spelling of `value`; empty for a value that is not declared.
template <Enumeration E>
constexpr std::string_view enum_to_string(E value) {
    const auto& decl = kEnumDecl<E>;
    for (std::size_t i = 0; i < decl.values.size(); ++i)
        if (decl.values[i] == value) return decl.names[i];
    return {};
}

/// The value spelled exactly `text` (letter case counts), or none.
template <Enumeration E>
constexpr std::optional<E> enum_from_string(std::string_view text) {
    const auto& decl = kEnumDecl<E>;
    for (std::size_t i = 0; i < decl.values.size(); ++i)
        if (decl.names[i] == text) return decl.values[i];
    return std::nullopt;
}

/// Reads the kind key of a buffered tagged-union object and gives its index in `kinds`.
/// Fails as the readers do: the type error naming `expected` for a non-object,
/// "missing field `<key>`", read_tag_value()'s errors for the key's value.
std::size_t read_tag(const Json& object, std::string_view key, std::span<const std::string_view> kinds,
                     std::string_view expected);

/// A tag's value: one of `kinds` by name, or its index as a non-negative integer.
/// Fails with a type error for any other kind of value, and with the unknown-variant
/// error (or the invalid-value error for an index past the last kind) otherwise.
std::size_t read_tag_value(const Json& tag, std::span<const std::string_view> kinds);


template <class T, class Src>
T read_value(Src& s);

namespace detail {

template <class C, class T, class Src>
T read_with_codec(Src& s) {
    if constexpr (requires { { C::read(s) } -> std::convertible_to<T>; }) {
        return C::read(s);
    } else {
        return s.buffered([](const Json& value) -> T { return C::decode(value); });
    }
}

template <class F, class Src, class T>
void read_field(const F& f, Src& s, T& out) {
    using M = typename F::member_type;
    if constexpr (std::is_void_v<typename F::codec_type>) {
        out.*(f.member) = read_value<M>(s);
    } else {
        out.*(f.member) = read_with_codec<typename F::codec_type, M>(s);
    }
}

/// Calls fn(field) for the field at runtime index `i`.
template <class Tuple, class Fn, std::size_t... Is>
void visit_at(const Tuple& fields, std::size_t i, Fn&& fn, std::index_sequence<Is...>) {
    ((i == Is ? (fn(std::get<Is>(fields)), 0) : 0), ...);
}

template <class Decl>
std::string struct_expected(const Decl& decl) {
    return "struct " + std::string(decl.name);
}

struct KeyMatch {
    std::size_t index;
    std::string_view spelling;
};

template <class Tuple, std::size_t... Is>
constexpr KeyMatch match_key(const Tuple& fields, std::string_view key, std::index_sequence<Is...>) {
    KeyMatch m{sizeof...(Is), {}};
    auto try_one = [&](const auto& f, std::size_t index) {
        if (m.index != sizeof...(Is)) return;
        if (f.key == key) {
            m = {index, f.key};
            return;
        }
        for (std::size_t a = 0; a < f.alias_count; ++a)
            if (f.aliases[a] == key) {
                m = {index, f.aliases[a]};
                return;
            }
    };
    (try_one(std::get<Is>(fields), Is), ...);
    return m;
}

template <class T, class Src>
T read_record_object(Src& s) {
    constexpr const auto& decl = kRecordDecl<T>;
    constexpr std::size_t n = std::remove_cvref_t<decltype(decl)>::size;
    using Seq = std::make_index_sequence<n>;
    T out{};
    std::array<bool, n> seen{};
    s.begin_object();
    std::string_view key;
    while (s.next_key(key)) {
        const KeyMatch m = match_key(decl.fields, key, Seq{});
        if (m.index == n) {
            s.enter_value();
            s.skip();
            continue;
        }
        visit_at(decl.fields, m.index, [&](const auto& f) {
            if (seen[m.index]) s.record_error(ValueKind::Object, "duplicate field `" + std::string(f.key) + "`");
            seen[m.index] = true;
            s.enter_value();
            try {
                read_field(f, s, out);
            } catch (DecodeError& e) {
                e.prepend_key(m.spelling);
                s.locate(e);
                throw;
            }
        }, Seq{});
    }
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        auto check = [&](const auto& f, std::size_t i) {
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            if (seen[i] || f.has(flags::kDefaulted)) return;
            if constexpr (is_nullable_v<M>) {
                out.*(f.member) = M{};
            } else {
                s.record_error(ValueKind::Object, "missing field `" + std::string(f.key) + "`");
            }
        };
        (check(std::get<Is>(decl.fields), Is), ...);
    }(Seq{});
    s.end_object();
    return out;
}

template <class T, class Src>
T read_record_array(Src& s) {
    constexpr const auto& decl = kRecordDecl<T>;
    constexpr std::size_t n = std::remove_cvref_t<decltype(decl)>::size;
    T out{};
    s.begin_array();
    std::size_t count = 0;
    bool ended = false;
    auto one = [&](const auto& f) {
        if (!ended && s.next_element()) {
            try {
                read_field(f, s, out);
            } catch (DecodeError& e) {
                e.prepend_index(count);
                s.locate(e);
                throw;
            }
            ++count;
            return;
        }
        ended = true;
        if (!f.has(flags::kDefaulted))
            s.record_error(ValueKind::Array, "invalid length " + std::to_string(count) + ", expected " +
                                                 struct_expected(decl) + " with " + std::to_string(n) +
                                                 (n == 1 ? " element" : " elements"));
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, decl.fields);
    s.end_array();
    return out;
}

}  // namespace detail

/// Reads one value of type T from a reader (TextReader, DomReader or QueryReader).
template <class T, class Src>
T read_value(Src& s) {
    if constexpr (std::is_same_v<T, Json>) {
        return s.read_json();
    } else if constexpr (std::is_same_v<T, bool>) {
        return s.read_bool();
    } else if constexpr (std::is_integral_v<T>) {
        return s.template read_integer<T>();
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(s.read_double());
    } else if constexpr (std::is_same_v<T, std::string>) {
        return s.read_string("a string");
    } else if constexpr (std::is_same_v<T, Uuid>) {
        const std::string_view text = s.read_string_view("a UUID string");
        std::string reason;
        if (auto id = Uuid::parse(text, reason)) return *id;
        s.data_error("UUID parsing failed: " + reason);
    } else if constexpr (std::is_same_v<T, DateTime>) {
        const std::string_view text = s.read_string_view("an RFC 3339 date and time string");
        std::string reason;
        if (auto t = DateTime::parse_rfc3339(text, reason)) return *t;
        s.data_error(std::move(reason));
    } else if constexpr (is_nullable_v<T>) {
        if (s.is_null()) {
            s.read_null();
            return T{};
        }
        if constexpr (is_optional<T>::value) {
            return T(read_value<typename T::value_type>(s));
        } else if constexpr (std::is_same_v<T, std::shared_ptr<typename T::element_type>>) {
            return std::make_shared<typename T::element_type>(read_value<typename T::element_type>(s));
        } else {
            return T(new typename T::element_type(read_value<typename T::element_type>(s)));
        }
    } else if constexpr (is_vector<T>::value) {
        if (s.kind() != ValueKind::Array) s.invalid_type("a sequence");
        T out;
        s.begin_array();
        std::size_t i = 0;
        while (s.next_element()) {
            try {
                out.push_back(read_value<typename T::value_type>(s));
            } catch (DecodeError& e) {
                e.prepend_index(i);
                s.locate(e);
                throw;
            }
            ++i;
        }
        s.end_array();
        return out;
    } else if constexpr (is_string_map<T>::value) {
        if (s.kind() != ValueKind::Object) s.invalid_type("a map");
        T out;
        s.begin_object();
        std::string_view key;
        while (s.next_key(key)) {
            std::string k(key);
            if (out.count(k)) s.record_error(ValueKind::Object, "duplicate field `" + k + "`");
            s.enter_value();
            try {
                out.emplace(k, read_value<typename T::mapped_type>(s));
            } catch (DecodeError& e) {
                e.prepend_key(k);
                s.locate(e);
                throw;
            }
        }
        s.end_object();
        return out;
    } else if constexpr (CustomCodec<T>) {
        return detail::read_with_codec<decltype(json_codec(static_cast<T*>(nullptr))), T>(s);
    } else if constexpr (Enumeration<T>) {
        const auto& decl = kEnumDecl<T>;
        if (s.kind() == ValueKind::Object) {
            // {"Name": null}: the value named by the object's one key, its value nothing.
            s.begin_object();
            std::string_view key;
            const auto one_key = [&] {
                s.data_error("invalid length, expected a map with a single key naming enum " + std::string(decl.name));
            };
            if (!s.next_key(key)) one_key();
            const auto v = enum_from_string<T>(key);
            if (!v) s.data_error(unknown_variant_message(key, decl.names));
            s.enter_value();
            if (!s.is_null()) s.invalid_type("unit variant");
            s.read_null();
            if (s.next_key(key)) one_key();
            s.end_object();
            return *v;
        }
        if (s.kind() != ValueKind::String) s.invalid_type("enum " + std::string(decl.name));
        const std::string_view text = s.read_string_view();
        if (auto v = enum_from_string<T>(text)) return *v;
        s.data_error(unknown_variant_message(text, decl.names));
    } else if constexpr (Record<T>) {
        switch (s.kind()) {
        case ValueKind::Object:
            return detail::read_record_object<T>(s);
        case ValueKind::Array:
            return detail::read_record_array<T>(s);
        default:
            s.invalid_type(detail::struct_expected(kRecordDecl<T>));
        }
    } else {
        static_assert(sizeof(T) == 0, "no JSON form: declare json_record, json_enum or json_codec for this type");
    }
}


template <class T>
Json write_value(const T& v);

template <Record T>
void write_fields(const T& record, Json& object);

namespace detail {
template <class F, class T>
void write_field(const F& f, const T& record, Json& object) {
    using M = typename F::member_type;
    const M& m = record.*(f.member);
    if constexpr (is_nullable_v<M>) {
        if (f.has(flags::kSkipIfNone) && !m) return;
    }
    if constexpr (requires { m.empty(); }) {
        if (f.has(flags::kSkipIfEmpty) && m.empty()) return;
    }
    if constexpr (std::is_void_v<typename F::codec_type>) {
        object[std::string(f.key)] = write_value(m);
    } else {
        object[std::string(f.key)] = F::codec_type::encode(m);
    }
}
}  // namespace detail

/// The JSON form of one value.
template <class T>
Json write_value(const T& v) {
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
        return Json(v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return Json(std::string(v));
    } else if constexpr (std::is_same_v<T, Uuid>) {
        return Json(v.to_string());
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return Json(v.to_rfc3339());
    } else if constexpr (is_nullable_v<T>) {
        if (!v) return Json(nullptr);
        return write_value(*v);
    } else if constexpr (is_vector<T>::value) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(write_value(e));
        return out;
    } else if constexpr (is_string_map<T>::value) {
        Json out = Json::object();
        for (const auto& [k, e] : v) out[k] = write_value(e);
        return out;
    } else if constexpr (CustomCodec<T>) {
        return decltype(json_codec(static_cast<T*>(nullptr)))::encode(v);
    } else if constexpr (Enumeration<T>) {
        return Json(std::string(enum_to_string(v)));
    } else if constexpr (Record<T>) {
        Json out = Json::object();
        write_fields(v, out);
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON form: declare json_record, json_enum or json_codec for this type");
    }
}

/// Appends the record's keys, in declaration order, to an existing object (after a
/// tagged union's kind key, or into a merged record).
template <Record T>
void write_fields(const T& record, Json& object) {
    std::apply([&](const auto&... f) { (detail::write_field(f, record, object), ...); }, kRecordDecl<T>.fields);
}


template <class T>
void append_text(std::string& out, const T& v);

namespace detail {

template <class C, class T>
void append_with_codec(std::string& out, const T& v) {
    if constexpr (requires { C::append_text(out, v); }) {
        C::append_text(out, v);
    } else {
        append_compact(out, C::encode(v));
    }
}

template <class F, class T>
void append_field(const F& f, const T& record, std::string& out, bool& first) {
    using M = typename F::member_type;
    const M& m = record.*(f.member);
    if constexpr (is_nullable_v<M>) {
        if (f.has(flags::kSkipIfNone) && !m) return;
    }
    if constexpr (requires { m.empty(); }) {
        if (f.has(flags::kSkipIfEmpty) && m.empty()) return;
    }
    // Keys are declared identifiers: nothing in them needs escaping.
    out.append(first ? "\"" : ",\"");
    first = false;
    out.append(f.key);
    out.append("\":");
    if constexpr (std::is_void_v<typename F::codec_type>) {
        append_text(out, m);
    } else {
        append_with_codec<typename F::codec_type>(out, m);
    }
}

}  // namespace detail

/// Appends the record's keys and values, in declaration order, inside an object
/// being written: `first` says whether a key has been written before them.
template <Record T>
void append_fields(std::string& out, const T& record, bool& first) {
    std::apply([&](const auto&... f) { (detail::append_field(f, record, out, first), ...); },
               kRecordDecl<T>.fields);
}

/// Appends the compact text of one value: the bytes `to_compact(to_json(v))` gives,
/// without building the document in between (a board's list is thousands of records).
template <class T>
void append_text(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, Json>) {
        append_compact(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        char buf[24];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        out.append(buf, static_cast<std::size_t>(end - buf));
    } else if constexpr (std::is_floating_point_v<T>) {
        const double d = static_cast<double>(v);
        out += std::isfinite(d) ? format_double(d) : "null";
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        append_string(out, v);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        out.push_back('"');
        v.append_to(out);
        out.push_back('"');
    } else if constexpr (std::is_same_v<T, DateTime>) {
        out.push_back('"');
        v.append_rfc3339(out);
        out.push_back('"');
    } else if constexpr (is_nullable_v<T>) {
        if (!v) {
            out += "null";
            return;
        }
        append_text(out, *v);
    } else if constexpr (is_vector<T>::value) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out.push_back(',');
            const std::size_t start = out.size();
            append_text(out, e);
            if (first && v.size() > 16) {
                // Room for the rest at the first element's size: a list of thousands
                // would otherwise be copied a dozen times while it grows.
                const std::size_t each = out.size() - start + 1;
                out.reserve(out.size() + each * (v.size() - 1) + each / 2 + 16);
            }
            first = false;
        }
        out.push_back(']');
    } else if constexpr (is_string_map<T>::value) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, e] : v) {
            if (!first) out.push_back(',');
            first = false;
            append_string(out, k);
            out.push_back(':');
            append_text(out, e);
        }
        out.push_back('}');
    } else if constexpr (CustomCodec<T>) {
        detail::append_with_codec<decltype(json_codec(static_cast<T*>(nullptr)))>(out, v);
    } else if constexpr (Enumeration<T>) {
        append_string(out, enum_to_string(v));
    } else if constexpr (Record<T>) {
        out.push_back('{');
        bool first = true;
        append_fields(out, v, first);
        out.push_back('}');
    } else {
        static_assert(sizeof(T) == 0, "no JSON form: declare json_record, json_enum or json_codec for this type");
    }
}

/// The compact text of one value, written straight from it.
template <class T>
std::string to_json_text(const T& value) {
    std::string out;
    append_text(out, value);
    return out;
}


/// Strict reading of JSON text into T, without an intermediate document: keys given
/// twice are refused, only white space may follow, nesting is limited, and every
/// error carries its path and position.
template <class T>
T from_text(std::string_view text) {
    TextReader r(text);
    try {
        T value = read_value<T>(r);
        r.finish();
        return value;
    } catch (DecodeError& e) {
        r.locate(e);
        throw;
    }
}

/// The same rules for a value in memory; errors carry a path but no position.
template <class T>
T from_json(const Json& value) {
    DomReader r(value);
    return read_value<T>(r);
}

template <class T>
Json to_json(const T& value) {
    return write_value(value);
}

}  // namespace orvanta::utils::json
