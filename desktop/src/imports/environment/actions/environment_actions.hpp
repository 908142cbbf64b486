#pragma once

// The environment actions of an import, each one command's work between the page, the agent
// service, the files and the vault. Values never leave the application: the agent service sees
// files, key names, states and comparisons only.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>

#include "async_runtime/runtime.hpp"
#include "framework/plugins.hpp"
#include "imports/environment/actions/environment_picker.hpp"
#include "imports/environment/http/environment_http.hpp"
#include "imports/environment/input/environment_input.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "imports/environment/sources/environment_sources.hpp"
#include "imports/source/copy/environment/source_copy_environment.hpp"
#include "imports/source/selection/policy/source_selection_policy.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::imports::environment_actions {

using environment_http::EnvironmentHttp;
using environment_native::NativeImportEnvironment;
using environment_view::EnvironmentView;

inline constexpr std::string_view kValuesUnconfirmed = environment_sources::kValuesUnconfirmed;

// Where an inspection takes its pick policy from: the running application's, or a test's.
using PolicySource = std::function<
    std::expected<source_selection_policy::SourceSelectionPolicy, source_fault::SourceFault>()>;

// Runs `work` (file reading, the pick policy) on the blocking pool and waits for it; nothing when
// the task failed or never ran. Without a pool it runs here.
template <class F>
std::optional<std::invoke_result_t<F&>> on_pool(const std::shared_ptr<async_runtime::Runtime>& pool,
                                                F&& work) {
  if (!pool)
    return work();
  // The task borrows the caller's state, so the caller waits for it however it ends.
  auto joined = pool->spawn([&work] { return work(); }).join();
  if (!joined)
    return std::nullopt;
  return std::move(*joined);
}

// The file chooser as a command's task sees it: its one answer, or a text.
using Chooser = std::function<environment_picker::Picked()>;
// The original files a copy of this run noted for the authority's import.
using OriginalsSource = std::function<std::expected<source_copy_environment::EnvironmentSourceFiles,
                                                    environment_sources::EnvironmentFileError>(
    const environment_private::EnvironmentAuthority&)>;

struct InspectServices {
  const EnvironmentHttp& http;
  NativeImportEnvironment& environment;
  project_secrets::service::ProjectSecretService& secrets;
  Chooser choose;
  PolicySource policy;
  // Where files are read; without one they are read on the calling thread.
  std::shared_ptr<async_runtime::Runtime> pool;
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
    std::stop_token stop);

}  // namespace caldermoss::imports::environment_actions
