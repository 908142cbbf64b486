#pragma once

// Whether a project's values reach its previews through an import environment of their own
// (then this side adds none) or whether this side reads them from the vault for each launch.
// Asked anew for every start and refresh.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "previews/requests/requests.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::previews::import_environment {

inline constexpr std::string_view kNeedsConfirmationText =
    "Project Preview environment admission needs confirmation.";

// Revisions travel through JavaScript numbers on the agent service's side.
inline constexpr std::uint64_t kMaxSecretRevision = (std::uint64_t{1} << 53) - 1;

struct NativeImport {
  std::string project_id;
  std::string receipt_ref;
  std::optional<std::uint64_t> secret_revision;
};
struct Legacy {
  std::string project_id;
};
using EnvironmentAdmission = std::variant<NativeImport, Legacy>;

// Tagged by `kind`; a member of another name, given twice or missing is refused.
std::expected<EnvironmentAdmission, json::ReadError> read_admission(const json::Value& v);

// True for an import environment, false for the vault's values; the confirmation text for an
// admission of another project, a receipt that is no UUID or a revision out of range.
std::expected<bool, std::string> validate_admission(const EnvironmentAdmission& admission,
                                                    std::string_view project_id);

// Asks the agent service and checks its answer.
std::expected<bool, std::string> native_delivery(const sidecar::SidecarSupervisor& supervisor,
                                                 std::string_view project_id,
                                                 const requests::Limit& limit = {});

}  // namespace caldermoss::previews::import_environment
