/*
 * Turns a folder dialog into an authorized folder, an empty pick or a failure for the selection
 * flow. The application picker looks up the dialogs and the runtime manager once, then gives the
 * generic picker a callback that works out the native locations and policy again at each pick.
 */
#include "framework/app.hpp"
#include "framework/plugins.hpp"
#include "imports/source/steps/flow/source_flow.hpp"
#include "runtime/manager/manager.hpp"

namespace caldermoss::imports::source_flow {

FolderPicker dialog_picker(std::shared_ptr<platform::Dialogs> dialogs, PolicySource policy) {
  return [dialogs = std::move(dialogs), policy = std::move(policy)]() -> PickOutcome {
    platform::DialogRequest request;
    request.kind = platform::DialogRequest::Kind::pick_folder;
    request.title = "Choose a project folder";
    const platform::DialogAnswer answer = dialogs->show(std::move(request));
    // An answer without paths counts as a closed dialog, and the policy is not built for it.
    if (answer.cancelled || answer.paths.empty())
      return NoFolder{};
    // The policy is made afresh for every pick: what is private may have changed meanwhile.
    auto built = policy();
    if (!built)
      return source_selection_policy::selection_failure(built.error());
    auto folder = built->authorize(answer.paths.front());
    if (!folder)
      return source_selection_policy::selection_failure(folder.error());
    return PickedFolder{std::move(*folder)};
  };
}

FolderPicker app_picker(const platform::App& app) {
  auto dialogs = app.state<platform::Dialogs>();
  // The missing service is reported when the picker is called, so the flow handles it like any
  // other failed pick.
  if (!dialogs) {
    return []() -> PickOutcome {
      return source_selection_policy::selection_failure(
          source_fault::SourceFault(source_fault::SourceFault::Kind::DependencyUnavailable));
    };
  }
  auto setup = app.state<runtime::manager::RuntimeSetupManager>();
  // The manager is optional: without one, native_locations gets a null pointer.
  std::shared_ptr<runtime::manager::RuntimeSetupManager> runtime = setup ? *setup : nullptr;
  return dialog_picker(*dialogs, [resolver = app.path(), runtime] {
    return source_selection_policy::native_policy(
        source_selection_policy::native_locations(resolver, runtime.get()));
  });
}

}  // namespace caldermoss::imports::source_flow
