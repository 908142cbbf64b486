#pragma once

// The runtime an application update will activate: an installed version directory or a staged
// copy, proven against the update's runtime requirement.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "runtime/requirements/requirements.hpp"

namespace caldermoss::runtime::update_runtime {

// Why a setup run was started; the installer takes its repair path for `repair`, and an update
// stage is checked only outside a repair.
enum class SetupMode : std::uint8_t { startup = 0, retry = 1, repair = 2 };

enum class RuntimeCandidateKind : std::uint8_t { installed, staged };

inline constexpr auto kRuntimeCandidateKindNames =
    named_enum::name_table<RuntimeCandidateKind::staged>({"installed", "staged"});
constexpr const auto& enum_names(RuntimeCandidateKind) {
  return kRuntimeCandidateKindNames;
}

struct RuntimeCandidate {
  std::uint8_t schema_version = 1;
  RuntimeCandidateKind kind = RuntimeCandidateKind::installed;
  std::string key;  // the requirement's version key
  requirements::AppRuntimeRequirement requirement;

  friend bool operator==(const RuntimeCandidate&, const RuntimeCandidate&) = default;
};

json::Value to_json(const RuntimeCandidate& candidate);
// Strict: every member required, unknown members refused.
std::expected<RuntimeCandidate, json::ReadError> read_candidate(const json::Value& value,
                                                                std::string_view path = {});

// Which runtime an activation made active, as the update transaction records it.
struct RuntimeActivation {
  std::uint8_t schema_version = 1;
  requirements::AppRuntimeRequirement requirement;
  std::string active_key;
  std::optional<std::string> previous_key;
  // "recorded-repair" while retirements of the key are pending, else the replaced version's
  // backup directory name, if one is kept.
  std::optional<std::string> replacement_key;

  friend bool operator==(const RuntimeActivation&, const RuntimeActivation&) = default;
};

// The two optional keys are written as null when absent.
json::Value to_json(const RuntimeActivation& activation);
// Strict: every member required (the keys may be null), unknown members refused.
std::expected<RuntimeActivation, json::ReadError> read_activation(const json::Value& value,
                                                                  std::string_view path = {});

}  // namespace caldermoss::runtime::update_runtime
