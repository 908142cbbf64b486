#pragma once

// The environment values a project needs, as the agent service works them out, checked strictly
// and completed with the one fact only this side knows: which keys an environment import stored
// intentionally blank in the vault. No secret value is read or returned.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/handle/handle.hpp"
#include "vault/project_secrets/validation/validation.hpp"

namespace caldermoss::project_secrets::requirements {

using validation::kInvalidProjectIdText;
inline constexpr std::string_view kNotConfirmedText =
    "Project environment requirements could not be confirmed.";
inline constexpr std::string_view kMetadataNotConfirmedText =
    "Project environment metadata could not be confirmed.";

inline constexpr std::size_t kMaxRequirements = 500;
inline constexpr std::size_t kMaxRequiredFor = 20;
inline constexpr std::size_t kMaxPreviewNames = 100;
inline constexpr std::size_t kMaxLabelBytes = 120;

enum class Classification { credential, ordinary, public_, file, global_auth };

struct Requirement {
  std::string key;
  std::optional<Classification> classification;  // null allowed
  std::vector<std::string> required_for;
  std::vector<std::string> preview_names;
  bool deferred = false;
  bool configured_blank = false;
  std::optional<bool> name_conflict;  // omitted on output when absent
};

struct Requirements {
  std::string project_id;
  std::vector<Requirement> requirements;

  // The record belongs to `requested` and its keys are exact, unique, flagged for case clashes
  // and within the limits.
  bool valid(std::string_view requested) const;
};

// Unknown, repeated and missing members fail.
std::expected<Requirements, json::ReadError> read_requirements(const json::Value& value);
json::Value to_json(const Requirements& record);

// 1 to 255 bytes, an ASCII letter or digit first, then ASCII letters, digits, "-", ".", ":", "_".
bool valid_project_id(std::string_view id);

// The command body.
std::expected<json::Value, std::string> get_project_environment_requirements(
    const sidecar::SidecarSupervisor& supervisor, const secret_vault_handle::SecretVault& vault,
    std::string project_id);

}  // namespace caldermoss::project_secrets::requirements
