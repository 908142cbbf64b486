#pragma once

// The environment actions of an import, each one command's work between the page, the agent
// service, the files and the vault. Values never leave the application: the agent service sees
// files, key names, states and comparisons only.

#include <expected>
#include <string>

#include "framework/plugins.hpp"
#include "project_imports/environment_http/environment_http.hpp"
#include "project_imports/environment_input/environment_input.hpp"
#include "project_imports/environment_native/environment_native.hpp"
#include "project_imports/environment_sources/environment_sources.hpp"
#include "project_imports/source_copy_environment/source_copy_environment.hpp"
#include "project_imports/source_selection_policy/source_selection_policy.hpp"
#include "project_secrets/service/service.hpp"

namespace caldermoss::project_imports::environment_actions {

using environment_http::EnvironmentHttp;
using environment_native::NativeImportEnvironment;
using environment_view::EnvironmentView;

inline constexpr std::string_view kValuesUnconfirmed =
    "Environment values could not be confirmed. Review the request or reconcile the saved "
    "operation.";

// Where an inspection takes its pick policy from: the running application's, or a test's.
using PolicySource = std::function<
    std::expected<source_selection_policy::SourceSelectionPolicy, source_fault::SourceFault>()>;

// The original files a copy of this run noted for the authority's import.
using OriginalsSource = std::function<std::expected<source_copy_environment::EnvironmentSourceFiles,
                                                    environment_sources::EnvironmentFileError>(
    const environment_private::EnvironmentAuthority&)>;

struct InspectServices {
  const EnvironmentHttp& http;
  NativeImportEnvironment& environment;
  project_secrets::service::ProjectSecretService& secrets;
  platform::Dialogs& dialogs;
  PolicySource policy;
  // Without one, the originals cannot be checked.
  OriginalsSource originals = {};
};

// Reads the chosen (or the project's own) environment files, compares their values with the
// project's stored ones, holds the selection and tells the agent service what was found.
std::expected<types::ImportResult<EnvironmentView>, std::string> inspect(
    const environment_input::InspectInput& input, const InspectServices& services);

// Sets each key's comparison from the project's stored values, in the vault, at the authority's
// expected vault revision.
std::expected<void, std::string> compare_values(
    project_secrets::service::ProjectSecretService& secrets,
    const environment_private::EnvironmentAuthority& authority,
    environment_selection::Selection& selection);

// Writes the stage to the vault; an import cancelled meanwhile writes nothing.
std::expected<void, std::string> stage_values(
    project_secrets::service::ProjectSecretService& secrets, environment_stage::Staged staged,
    const environment_native::CancelFlag& flag);

}  // namespace caldermoss::project_imports::environment_actions
