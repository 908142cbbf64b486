#pragma once

// A file the Gemini API generated: which reference names it, and what its metadata says about
// whether it is the expected video and whether it can be downloaded yet.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "media/generation/contracts/contracts.hpp"

namespace caldermoss::media_generation::generated_file {

using contracts::MediaFailure;

struct Ready {};
struct Processing {};
using FileState = std::variant<Ready, Processing>;

// `expiry` takes the file's expiration time whenever the metadata carries a readable one, even
// when the file then turns out failed.
std::expected<FileState, MediaFailure> parse_metadata(const json::Value& metadata,
                                                      std::string_view expected_id,
                                                      std::optional<std::string>& expiry);

// The file id in a provider file name ("files/<id>"), an API file address, or its download
// address.
std::optional<std::string> generated_file_id(std::string_view base, std::string_view reference);

// RFC 3339 in UTC, with the fraction of a second only when there is one.
std::string format_instant(std::chrono::system_clock::time_point at);

}  // namespace caldermoss::media_generation::generated_file
