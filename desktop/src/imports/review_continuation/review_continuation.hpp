#pragma once

// What follows the user's review of an imported project, as the agent service reports it. The
// desktop only reads, checks and passes it on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "imports/types/safe_error.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::review_continuation {

enum class FollowUpDecision : std::uint8_t { continue_, pause, decline };
inline constexpr auto kFollowUpDecisionNames =
    named_enum::name_table<FollowUpDecision::decline>({"continue", "pause", "decline"});
constexpr const auto& enum_names(FollowUpDecision) {
  return kFollowUpDecisionNames;
}

enum class PmHandoffStatus : std::uint8_t { pending, started, completed, blocked };
inline constexpr auto kPmHandoffStatusNames = named_enum::name_table<PmHandoffStatus::blocked>(
    {"pending", "started", "completed", "blocked"});
constexpr const auto& enum_names(PmHandoffStatus) {
  return kPmHandoffStatusNames;
}

struct ReviewContinuation {
  std::string status;  // its words are checked by valid(), not by the reader
  FollowUpDecision decision = FollowUpDecision::pause;
  std::optional<std::string> task_id;
  std::optional<std::string> run_id;
  std::optional<types::SafeError> blocker;
  bool decision_mutable = false;
  bool decision_recorded = false;
  std::optional<PmHandoffStatus> pm_handoff_status;

  bool valid() const;
  friend bool operator==(const ReviewContinuation&, const ReviewContinuation&) = default;
};

// Every member must be present; the four nullable ones as a value or null.
std::expected<ReviewContinuation, json::ReadError> read_continuation(const json::Value& value,
                                                                     std::string_view path = {});
void write_continuation(const ReviewContinuation& continuation, json::Value& out);

}  // namespace caldermoss::imports::review_continuation
