#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/json/error.hpp"

namespace orvanta::executors::toml_document {

/// The JSON value equal to a TOML document: tables as objects in file order, date and
/// time values as their TOML text; empty or white-space-only text is an empty object.
/// Throws ExecutorError (TomlDeserialize) for text that is not TOML.
utils::json::Json to_json(std::string_view toml_text);

/// The TOML text of `doc` (an object). When `original` is given and reads as TOML, the
/// values that `doc` leaves unchanged keep their comments and formatting, kept keys keep
/// their place and new keys follow them. Throws ExecutorError (TomlSerialize) for what
/// TOML cannot hold (a null anywhere, integers past 64 bits, a non-object document).
std::string from_json(const utils::json::Json& doc, std::optional<std::string_view> original);

}  // namespace orvanta::executors::toml_document
