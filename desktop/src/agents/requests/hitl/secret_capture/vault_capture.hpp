#pragma once

// The vault's side of a capture: what it holds for one request of a project, and the one save
// that stores the entered values and the receipt together.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "secret_vault/types.hpp"
#include "vault/project_secrets/service/service.hpp"
#include "vault/project_secrets/validation/validation.hpp"

namespace caldermoss::agent_requests::hitl::secret_capture {

using project_secrets::service::ProjectSecretService;
using project_secrets::validation::ProjectSecretInput;
using secret_vault::CaptureReceipt;

struct CaptureState {
  std::int64_t revision = 0;
  bool saved = false;  // a receipt for the request at the current revision
};

std::expected<CaptureState, std::string> capture_state(const ProjectSecretService& service,
                                                       const std::string& project_id,
                                                       const std::string& request_id);

// The receipt, nothing when the vault holds none; the revision-conflict text when the project's
// secrets changed after it. Takes no write lock.
std::expected<std::optional<CaptureReceipt>, std::string> capture_receipt(
    const ProjectSecretService& service, const std::string& project_id,
    const std::string& request_id);

// Validates, then under the service's write lock stores the entered values at a new revision
// (when there are any) and the receipt of every entered and reused key, all or nothing.
std::expected<CaptureReceipt, std::string> save_capture(
    ProjectSecretService& service, const std::string& project_id, const std::string& request_id,
    std::vector<ProjectSecretInput> secrets, std::vector<std::string> reuse_keys,
    const std::vector<std::string>& requested_keys, std::int64_t expected_revision);

}  // namespace caldermoss::agent_requests::hitl::secret_capture
