#pragma once

// The reader and the byte form of every signed update document. A signed text must be its own
// canonical form, so no document can be reformatted and still verify, and the reader leaves no
// room for two texts that mean the same value: integers only (no fraction, exponent or minus
// zero), no member twice, a bounded depth and size.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "runtime/update/error/error.hpp"

namespace caldermoss::updates::catalog_json {

using error::UpdateError;

// Arrays and objects nest at most this deep.
inline constexpr std::size_t kMaxDepth = 127;

// One JSON value of 1 to `max_bytes` bytes, objects' members sorted by the bytes of their
// names. Any refusal is "UPDATE_CATALOG_INVALID".
std::expected<json::Value, UpdateError> parse(std::string_view bytes, std::size_t max_bytes);

// Compact, members sorted by name at every level, strings escaped minimally, one line feed at
// the end.
std::expected<std::string, UpdateError> canonical(const json::Value& value);

// Whether `bytes` is exactly the canonical form of `value` (the value read from it).
bool is_canonical(std::string_view bytes, const json::Value& value);

}  // namespace caldermoss::updates::catalog_json
