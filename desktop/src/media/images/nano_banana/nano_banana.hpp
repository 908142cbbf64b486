#pragma once

// The body of a Gemini interaction for image work, built from the request and its Gemini
// options. Inputs staged in the Files API are named by their file URIs.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "media/images/contracts/contracts.hpp"

namespace caldermoss::image_generation::nano_banana {

inline constexpr std::string_view kApiRevision = "2026-05-20";

struct StagedUris {
  std::map<std::uint64_t, std::string> references;  // by staged index
  std::optional<std::string> video;
  std::map<std::size_t, std::string> media;  // by position in mediaReferences
};

std::expected<json::Value, contracts::ImageFailure> interaction_body(
    const contracts::NativeImageRequest& request, const StagedUris& staged);

}  // namespace caldermoss::image_generation::nano_banana
