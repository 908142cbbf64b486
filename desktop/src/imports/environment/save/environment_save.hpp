#pragma once

// Saving the values the user reviewed for one environment request. The values never leave the
// application: they are staged in the vault first, then the agent service records the save
// intent, then the vault commits, and the agent service is told the outcome. Each step carries
// the authority fetched at the start, and the staged record is bound to it, so a save that stops
// part-way can only be settled by reconciling that same operation.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "async_runtime/runtime.hpp"
#include "imports/environment/actions/environment_actions.hpp"
#include "imports/environment/http/environment_http.hpp"
#include "imports/environment/input/environment_input.hpp"
#include "imports/environment/native/environment_native.hpp"
#include "imports/environment/private/environment_private.hpp"
#include "secret_vault/import_types.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::imports::environment_save {

using environment_http::EnvironmentHttp;
using environment_native::NativeImportEnvironment;
using environment_private::NativeCommitResult;
using environment_private::NativeEnvironmentContext;
using environment_private::NativeSaveIntent;
using environment_view::EnvironmentView;

using Answer = std::expected<types::ImportResult<EnvironmentView>, std::string>;

struct SaveServices {
  const EnvironmentHttp& http;
  NativeImportEnvironment& environment;
  project_secrets::service::ProjectSecretService& secrets;
  environment_actions::PolicySource policy;
  // Where the pick policy is computed; without one, on the calling thread.
  async_runtime::Runtime* pool = nullptr;
};

// Fetches the request's authority and runs the bound save. A save that fails once its values
// were staged suspends the import; a refusal before that leaves the import usable.
Answer save(environment_input::NativeSave save, const SaveServices& services);

// The save under an authority already fetched. `staged` tells whether the vault holds a stage of
// this save.
Answer save_bound(const NativeEnvironmentContext& context, environment_input::NativeSave save,
                  const SaveServices& services, bool* staged = nullptr);

// Tells the agent service how a save ended; answers the view it returns for `import_ref`.
Answer acknowledge(const EnvironmentHttp& http, std::string_view authority_ref,
                   const NativeCommitResult& result, std::string_view import_ref);

// The vault's commit of the staged values of `intent`, after the stage, the files it was read
// from and every kept value are checked again. A cancelled import commits nothing.
std::expected<secret_vault::ImportEnvironmentReceipt, std::string> commit_values(
    project_secrets::service::ProjectSecretService& secrets, const NativeSaveIntent& intent,
    const source_selection_policy::SourceSelectionPolicy& policy, std::stop_token stop);

}  // namespace caldermoss::imports::environment_save
