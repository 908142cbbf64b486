#pragma once

// Which snapshot of the user's saved memories went into a voice session's instructions, read
// from the session metadata the agent service sends. A profile that says nothing about memories
// gives no state; one that claims a snapshot in a form that cannot be trusted is an error, so a
// conversation never starts with a wrong memory state.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::voice_sessions::voice_memory_context {

inline constexpr std::string_view kUnavailableText =
    "Caldermoss voice memory context is unavailable.";

// Epoch and revision stay exact in the page's number type.
inline constexpr std::uint64_t kMaxExactInteger = 9007199254740991;

struct VoiceMemoryState {
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  std::uint64_t memory_count = 0;

  bool operator==(const VoiceMemoryState&) const = default;

  // Nothing when the metadata says nothing usable; kUnavailableText when it claims a snapshot
  // that breaks a rule.
  static std::expected<std::optional<VoiceMemoryState>, std::string> from_metadata(
      const json::Value& metadata);
};

// {"epoch","revision","memoryCount"}
json::Value to_json(const VoiceMemoryState& state);

}  // namespace caldermoss::voice_sessions::voice_memory_context
