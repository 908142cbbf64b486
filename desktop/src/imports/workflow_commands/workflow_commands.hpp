#pragma once

// The import wizard's two commands: read an import's workflow, and change it (a fresh import
// from a chosen folder, or one workflow action on an existing import). Every step ends in an
// envelope success, an envelope failure or a command error; a success shows the workflow view
// corrected with what only this application knows.

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "imports/source/steps/flow/source_flow.hpp"
#include "imports/types/import_result.hpp"
#include "imports/workflow_commands/action/action.hpp"
#include "imports/workflow_commands/contract/contract.hpp"
#include "imports/workflow_commands/exchange/exchange.hpp"
#include "imports/workflow_commands/native.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::imports::workflow_commands {

using source_registry::SourceSelections;

inline constexpr std::string_view kChooseSourceFirst =
    "Check the selected source and confirm where to copy it.";
inline constexpr std::string_view kRecheckVersion =
    "Check the selected version again before importing.";

// An envelope (success with a view, or failure) or a command error.
using ViewStep = std::expected<types::ImportResult<contract::WorkflowView>, std::string>;

// The view of `reply` corrected with the native state; also lets ended imports go.
ViewStep project_view(contract::WorkflowReply reply, SourceSelections& selections,
                      NativeImports& native);
// The import's workflow as the agent service holds it now, through project_view.
ViewStep get(std::string_view import_ref, const exchange::Snapshot& snapshot,
             SourceSelections& selections, NativeImports& native);
// One action on an import the agent service keeps; `pick` opens the folder dialog.
ViewStep update_saved_workflow(action::WorkflowAction action, const exchange::Snapshot& snapshot,
                               SourceSelections& selections, NativeImports& native,
                               const source_flow::FolderPicker& pick);

// The command reply of a step: {"ok":true,"result":view} or {"ok":false,"error":...}.
json::Value envelope_json(const types::ImportResult<contract::WorkflowView>& envelope);

std::expected<json::Value, std::string> get_project_import_workflow(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    SourceSelections& selections, NativeImports& native);
std::expected<json::Value, std::string> update_project_import_workflow(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    SourceSelections& selections, NativeImports& native, platform::App app);

}  // namespace caldermoss::imports::workflow_commands
