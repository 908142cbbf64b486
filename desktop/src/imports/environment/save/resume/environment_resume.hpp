#pragma once

// Confirming a committed save so the agent service resumes the import's environment request: the
// commit the agent service names must exist in the vault for exactly the save it recorded. A
// resume the agent service already settled is replayed from its reply, without the vault.

#include <expected>
#include <string>

#include "imports/environment/http/environment_http.hpp"
#include "imports/environment/input/environment_input.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::imports::environment_resume {

struct ResumeServices {
  const environment_http::EnvironmentHttp& http;
  environment_native::NativeImportEnvironment& environment;
  project_secrets::service::ProjectSecretService& secrets;
};

// The settled view, the agent service's refusal, or the text of the first failed check.
std::expected<types::ImportResult<environment_view::EnvironmentView>, std::string> resume(
    const environment_input::ResumeInput& input, const ResumeServices& services);

}  // namespace caldermoss::imports::environment_resume
