#pragma once

// The workflow commands' native side answered by the copy service: its predicates, stops,
// terminal states, the source steps, the settling of interrupted source checks and the check of a
// copy on disk. What the copy service does not run yet (the environment step) is answered by
// `rest`.

#include <functional>
#include <memory>
#include <optional>

#include "async_runtime/runtime.hpp"
#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "imports/source/steps/run_task/source_run_task.hpp"
#include "imports/workflow_commands/native.hpp"

namespace caldermoss::imports::workflow_commands::native_copies {

// What re-verifying a copy on disk needs: the import runtime of the moment, for its Git runs,
// and the pool its blocking job runs on. Without either the check cannot start.
struct CopyVerification {
  std::function<
      std::expected<source_import_runtime::NativeImportRuntime, source_fault::SourceFault>()>
      runtime;
  std::shared_ptr<async_runtime::Runtime> pool;
};

class CopyServiceImports final : public NativeImports {
 public:
  // `runtime` runs what outlives a command, such as the retirement of a finished copy's scratch;
  // without one that work is not done. Without `runs` the source steps are `rest`'s to answer.
  CopyServiceImports(source_copy_manager::NativeCopyImports copies,
                     std::shared_ptr<NativeImports> rest,
                     std::shared_ptr<async_runtime::Runtime> runtime = nullptr,
                     std::optional<source_run_task::RunServices> runs = std::nullopt,
                     CopyVerification verification = {});

  void reconcile_terminal(const contract::WorkflowReply& reply, bool has_copy) override;
  bool is_checking(std::string_view import_ref) const override;
  bool source_check_active(std::string_view import_ref) const override;
  bool source_reconciliation_needed(std::string_view import_ref) const override;
  void note_source_reconciliation(std::string_view import_ref) override;
  bool inspection_available(std::string_view import_ref,
                            const json::Value& inspection) const override;
  bool source_stop_requested(std::string_view import_ref) const override;
  std::expected<bool, std::string> has_current_review(std::string_view import_ref) const override;
  std::expected<void, std::string> project_environment_sources(
      json::Value& environment, const std::optional<std::string>& generation) override;
  void stop(std::string_view import_ref) override;
  SourceRunOutcome run_source(const action::WorkflowAction& action,
                              const exchange::Snapshot& snapshot) override;
  ReconcileOutcome reconcile_source(std::string_view import_ref,
                                    const exchange::Snapshot& snapshot) override;
  std::expected<void, std::variant<Busy, source_fault::SourceFault>> verify_copy(
      const action::WorkflowAction& action, const json::Value& copy) override;
  void after_activation(const action::WorkflowAction& action,
                        const contract::WorkflowReply& reply) override;
  EnvironmentOutcome project_environment(const json::Value& environment) override;
  std::expected<void, std::string> suspend_import(std::string_view import_ref) override;

 private:
  source_copy_manager::NativeCopyImports copies_;
  std::shared_ptr<NativeImports> rest_;
  std::shared_ptr<async_runtime::Runtime> runtime_;
  std::optional<source_run_task::RunServices> runs_;
  CopyVerification verification_;
};

}  // namespace caldermoss::imports::workflow_commands::native_copies
