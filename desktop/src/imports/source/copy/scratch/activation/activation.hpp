#pragma once

// Once an import is activated, what is left of its copy's operation directory beside the project
// is no longer needed. The retirement is tried once per finish, in the background, and only while
// nothing else of the import runs; a scratch that cannot be proven ours stays where it is.

#include <memory>

#include "async_runtime/runtime.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/workflow_commands/action/action.hpp"
#include "imports/workflow_commands/contract/contract.hpp"

namespace caldermoss::imports::source_copy_scratch::activation {

inline constexpr std::string_view kRetained =
    "Retained import scratch because ownership or cleanup could not be confirmed.";

// After the import service answered `action`: when it is a finish that the reply shows activated,
// with the copy it made, claims the import and retires the copy's scratch on `runtime`. Returns at
// once and never fails; a retirement that does not succeed leaves one line on standard error.
void after_activation(const source_copy_manager::NativeCopyImports& service,
                      async_runtime::Runtime& runtime,
                      const workflow_commands::action::WorkflowAction& action,
                      const workflow_commands::contract::WorkflowReply& reply);

}  // namespace caldermoss::imports::source_copy_scratch::activation
