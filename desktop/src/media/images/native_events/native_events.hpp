#pragma once

// The agent service's image lines: a new attempt waiting to be claimed, a cancel, and a question
// about the image keys' readiness.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"

namespace caldermoss::image_generation::native_events {

inline constexpr std::string_view kRequestedType = "image.generation.requested";
inline constexpr std::string_view kCancelRequestedType = "image.generation.cancel_requested";
inline constexpr std::string_view kReadinessRequestedType = "image.generation.readiness_requested";

struct Requested {
  std::string attempt_id;
  bool operator==(const Requested&) const = default;
};
struct CancelRequested {
  std::string attempt_id;
  bool operator==(const CancelRequested&) const = default;
};
struct ReadinessRequested {
  bool operator==(const ReadinessRequested&) const = default;
};
using ImageGenerationNativeEvent = std::variant<Requested, CancelRequested, ReadinessRequested>;

// Nothing for a line of another type, or without a valid attempt id where one is needed.
std::optional<ImageGenerationNativeEvent> parse_native_event(const json::Value& line);

}  // namespace caldermoss::image_generation::native_events
