#pragma once

// What the workflow commands ask of the native copy pipeline and of the environment step. One
// managed service answers for both; until the pipeline is connected, StandaloneNativeImports
// answers as an application with no native import work in hand.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "imports/types/safe_error.hpp"
#include "imports/workflow_commands/action/action.hpp"
#include "imports/workflow_commands/contract/contract.hpp"
#include "imports/workflow_commands/exchange/exchange.hpp"
#include "json/strict_json.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::workflow_commands {

inline constexpr std::string_view kNativeWorkUnavailable =
    "Native import work is unavailable. Restart Caldermoss and try again.";

// The native half of "inspect", "approve_source" or "confirm_boundary".
struct SourceRun {
  contract::WorkflowReply reply;
  bool reread = false;  // show the workflow read afresh, not this reply
};
using SourceRunOutcome = std::variant<SourceRun, types::SafeError, std::string>;

// Settling an interrupted source check: nothing to settle, or the settled reply.
struct NothingToSettle {};
using ReconcileOutcome =
    std::variant<NothingToSettle, contract::WorkflowReply, types::SafeError, std::string>;

// The environment step corrected with the native state.
using EnvironmentOutcome = std::variant<json::Value, types::SafeError, std::string>;

class NativeImports {
 public:
  virtual ~NativeImports() = default;

  // Copies.
  virtual void reconcile_terminal(const contract::WorkflowReply& reply, bool has_copy) = 0;
  virtual bool is_checking(std::string_view import_ref) const = 0;
  virtual bool source_check_active(std::string_view import_ref) const = 0;
  virtual bool source_reconciliation_needed(std::string_view import_ref) const = 0;
  virtual void note_source_reconciliation(std::string_view import_ref) = 0;
  virtual bool inspection_available(std::string_view import_ref,
                                    const json::Value& inspection) const = 0;
  virtual bool source_stop_requested(std::string_view import_ref) const = 0;
  virtual std::expected<bool, std::string> has_current_review(
      std::string_view import_ref) const = 0;
  // May say that original environment files are no longer at hand.
  virtual std::expected<void, std::string> project_environment_sources(
      json::Value& environment, const std::optional<std::string>& generation) = 0;
  virtual void stop(std::string_view import_ref) = 0;
  virtual SourceRunOutcome run_source(const action::WorkflowAction& action,
                                      const exchange::Snapshot& snapshot) = 0;
  virtual ReconcileOutcome reconcile_source(std::string_view import_ref,
                                            const exchange::Snapshot& snapshot) = 0;
  // Re-verifies the copy on disk under the import's claim. A busy import is `busy`; a fault of
  // the check is returned as it is.
  struct Busy {};
  virtual std::expected<void, std::variant<Busy, source_fault::SourceFault>> verify_copy(
      const action::WorkflowAction& action, const json::Value& copy) = 0;
  virtual void after_activation(const action::WorkflowAction& action,
                                const contract::WorkflowReply& reply) = 0;

  // Environment.
  virtual EnvironmentOutcome project_environment(const json::Value& environment) = 0;
  virtual std::expected<void, std::string> suspend_import(std::string_view import_ref) = 0;
};

class StandaloneNativeImports final : public NativeImports {
 public:
  void reconcile_terminal(const contract::WorkflowReply&, bool) override {}
  bool is_checking(std::string_view) const override { return false; }
  bool source_check_active(std::string_view) const override { return false; }
  bool source_reconciliation_needed(std::string_view) const override { return false; }
  void note_source_reconciliation(std::string_view) override {}
  bool inspection_available(std::string_view, const json::Value&) const override { return false; }
  bool source_stop_requested(std::string_view) const override { return false; }
  std::expected<bool, std::string> has_current_review(std::string_view) const override {
    return false;
  }
  std::expected<void, std::string> project_environment_sources(
      json::Value&, const std::optional<std::string>&) override {
    return {};
  }
  void stop(std::string_view) override {}
  SourceRunOutcome run_source(const action::WorkflowAction&, const exchange::Snapshot&) override {
    return std::string(kNativeWorkUnavailable);
  }
  ReconcileOutcome reconcile_source(std::string_view, const exchange::Snapshot&) override {
    return NothingToSettle{};
  }
  std::expected<void, std::variant<Busy, source_fault::SourceFault>> verify_copy(
      const action::WorkflowAction&, const json::Value&) override {
    return std::unexpected(
        source_fault::SourceFault(source_fault::SourceFault::Kind::DependencyUnavailable));
  }
  void after_activation(const action::WorkflowAction&, const contract::WorkflowReply&) override {}
  EnvironmentOutcome project_environment(const json::Value& environment) override {
    return environment;
  }
  std::expected<void, std::string> suspend_import(std::string_view) override { return {}; }
};

}  // namespace caldermoss::imports::workflow_commands
