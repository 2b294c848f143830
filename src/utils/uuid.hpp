#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvanta::utils {

/// A 128-bit identifier; row ids are random (version 4) values of this type.
class Uuid {
public:
    /// The nil UUID (all zero bytes).
    constexpr Uuid() = default;

    /// A new random version-4 UUID from the operating system's random source.
    static Uuid new_v4();

    static constexpr Uuid nil() { return Uuid{}; }

    /// Reads any standard text form: hyphenated (36 characters), 32 hex digits,
    /// hyphenated in braces, or hyphenated after "urn:uuid:"; hex digits of either case.
    static std::optional<Uuid> parse(std::string_view text);

    /// As parse(), and on failure puts the reason (the text that follows
    /// "UUID parsing failed: " in decoding errors) into `reason`.
    static std::optional<Uuid> parse(std::string_view text, std::string& reason);

    /// The 16 bytes as stored in the database, in text order.
    static Uuid from_bytes(std::span<const std::uint8_t, 16> bytes);
    /// As from_bytes() for a blob of unchecked size; none unless it holds exactly 16 bytes.
    static std::optional<Uuid> from_blob(std::span<const std::uint8_t> bytes);

    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    /// Hyphenated lower-case text of 36 characters.
    std::string to_string() const;
    /// Appends the same 36 characters to `out`.
    void append_to(std::string& out) const;

    bool is_nil() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace orvanta::utils

template <>
struct std::hash<orvanta::utils::Uuid> {
    std::size_t operator()(const orvanta::utils::Uuid& id) const noexcept;
};

template <>
struct fmt::formatter<orvanta::utils::Uuid> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const orvanta::utils::Uuid& id, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
    }
};
