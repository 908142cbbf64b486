#pragma once

// Brings an import's source operation and the import service back into agreement after a lost
// reply, a crash or a restart: deliver the pending completion again, or the one the check journal
// kept, or ask the service to settle the open operation on the evidence at hand.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/copy/manager/source_recovery/workflow_state.hpp"
#include "imports/source/worker_http/source_worker_http.hpp"
#include "imports/types/import_result.hpp"

namespace caldermoss::imports::source_copy_manager::source_recovery {

inline constexpr std::string_view kCompletionOwnershipUnavailable =
    "Source completion ownership is unavailable.";
inline constexpr std::string_view kPlatformUnavailable =
    "Safe import operations are unavailable on this platform.";
inline constexpr std::string_view kNotVerified = "The import could not be verified.";
inline constexpr std::string_view kShutdownNotAcknowledged =
    "Source shutdown acknowledgment could not be confirmed.";

using Reply = types::ImportResult<WorkflowState>;

// The completion side of source actions: submitting a completion and recognising a stored one.
struct CompletionPort {
  // Sends the completion; the service's reply or one of the client's texts.
  std::function<std::expected<Reply, std::string>(const PendingCompletion&,
                                                  const source_worker_http::NativeImportHttp&)>
      submit;
  // The completion in a journal's bytes, when it is this operation's and still matches the reply.
  std::function<std::optional<PendingCompletion>(std::string_view bytes, const WorkflowState&,
                                                 const SourceOperation&)>
      stored;
  // Whether the completion states that its processes were confirmed stopped.
  std::function<bool(const PendingCompletion&)> shutdown_confirmed;
};

struct Outcome {
  std::optional<std::string> error;  // the command fails with this text
  std::optional<Reply> reply;        // the service's answer; neither: nothing to do

  bool nothing_to_do() const { return !error && !reply; }
};

struct ReconcileInputs {
  const source_worker_http::NativeImportHttp* client = nullptr;
  const CompletionPort* completions = nullptr;
  // The current boot identity; none when it cannot be read.
  std::function<std::optional<std::string>()> current_boot;
  // Whether the process list still shows work labelled for `label`: set, the answer decides; a
  // failed listing counts as work still running.
  std::function<std::expected<bool, SourceFault>(const std::filesystem::path& label)>
      labelled_work_gone;
};

Outcome reconcile_source(const NativeCopyImports& service, std::string_view import_ref,
                         const ReconcileInputs& inputs);

// This instance runs the open operation and none of its supervised processes is left.
bool observe_current_source_shutdown(const NativeCopyImports& service, CopyEntry& entry,
                                     const SourceOperation& operation);

// The process list shows no supervised read labelled with `label` or a path below it.
std::expected<bool, SourceFault> labelled_work_gone(const std::filesystem::path& label);

// The settlement body, members in name order.
json::Value settle_body(const WorkflowState& state, const SourceOperation& operation,
                        const std::optional<std::string>& current_boot, bool shutdown_confirmed);

}  // namespace caldermoss::imports::source_copy_manager::source_recovery
