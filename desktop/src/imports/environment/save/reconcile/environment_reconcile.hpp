#pragma once

// Settling a save that stopped after the agent service knew of it but before it heard the
// outcome. The vault is asked what became of the operation and the agent service is told, with
// the acknowledgement a save uses. Nothing is ever committed here: a staged operation is aborted,
// a committed one is reported with its receipt, and an operation whose values were never issued
// is fenced so it can no longer be.

#include <expected>
#include <string>

#include "imports/environment/http/environment_http.hpp"
#include "imports/environment/input/environment_input.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::imports::environment_reconcile {

struct ReconcileServices {
  const environment_http::EnvironmentHttp& http;
  environment_native::NativeImportEnvironment& environment;
  project_secrets::service::ProjectSecretService& secrets;
};

// The view the agent service answers the outcome with, its refusal, or the text of the first
// failed check. Nothing is suspended on failure.
std::expected<types::ImportResult<environment_view::EnvironmentView>, std::string> reconcile(
    const environment_input::ReconcileInput& input, const ReconcileServices& services);

}  // namespace caldermoss::imports::environment_reconcile
