#pragma once

// The application-wide registry of the folders and repositories picked for imports. One lease per
// import operation keeps two commands from driving the same source choice at once; the lease
// holds the pick (its selection and the open handle of the picked folder) so later steps reuse
// the very directory the user chose. The registry also admits native import actions through its
// own gate, and carries the native generation: made once per run, it ties a selection to the run
// in which its folder was opened.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "admission/admission.hpp"
#include "file_access/directory.hpp"
#include "imports/source/types/source_types.hpp"
#include "imports/types/safe_error.hpp"
#include "imports/types/status_view.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_registry {

using file_access::SourceDirectory;
using source_fault::SourceFault;
using source_types::PendingSelection;
using source_types::SelectionRequest;
using source_types::StoredSource;

enum class SelectionError : std::uint8_t {
  unavailable,       // "Native source selection is unavailable."
  in_progress,       // "This source selection is already in progress."
  request_conflict,  // "This source operation identifies a different request."
  too_many,          // "Too many source selections are retained. ..."
  unsupported_name,  // "Choose a folder or repository with a supported name."
};

std::string_view message(SelectionError error);
// The import failure shown for it: its code, its message, next action choose_source.
types::SafeError result(SelectionError error);

inline constexpr std::string_view kActionRefused =
    "Finish restart preparation before starting another import action.";
inline constexpr std::string_view kOwnershipUnavailable = "Source ownership is unavailable.";
inline constexpr std::size_t kMaxEntries = 64;
inline constexpr std::chrono::seconds kEntryLifetime{1800};

// A pick registered for one operation. Copies share the folder handle.
struct Candidate {
  PendingSelection selection;
  std::optional<std::string> generation;  // only with a folder
  std::shared_ptr<const SourceDirectory> handle;
};

// A front-end workflow action, as far as admission reads it.
struct WorkflowAction {
  std::string import_ref;
  std::string operation_id;
  std::uint64_t expected_revision = 0;
  std::string action;  // "finish", "start_copy", ...
};

namespace detail {
struct State;
}

// Held by the command that drives one operation; dropping it lets the registry settle the entry.
class SourceLease {
 public:
  SourceLease(SourceLease&&) noexcept;
  SourceLease& operator=(SourceLease&&) noexcept;
  SourceLease(const SourceLease&) = delete;
  SourceLease& operator=(const SourceLease&) = delete;
  ~SourceLease();

  const std::string& operation_id() const { return operation_id_; }

  // The pick an earlier attempt of this operation left, if any.
  std::expected<std::optional<Candidate>, SelectionError> candidate() const;
  // Replaces the operation's pick; a folder is tied to the current generation.
  std::expected<Candidate, SelectionError> register_pick(PendingSelection selection,
                                                         std::optional<SourceDirectory> folder);
  // Lets go of a pick that is no longer current, so the next attempt asks again.
  std::expected<void, SelectionError> forget_pick();
  // The selection went to the agent service; its answer is still to come.
  std::expected<void, SelectionError> submitting();
  // The agent service's answer. An accepted, newest selection supersedes the import's older ones.
  std::expected<void, SelectionError> confirmed(std::string_view import_ref, bool accepted);

 private:
  friend class SourceSelections;
  SourceLease(std::string operation_id, std::shared_ptr<detail::State> state,
              std::shared_ptr<admission::NativeAdmission> admission);
  void release();

  std::string operation_id_;
  std::shared_ptr<detail::State> state_;
  std::shared_ptr<admission::NativeAdmission> admission_;
};

// The answer of begin_native_action for an action that needs no lease.
struct NoLeaseNeeded {};
using NativeAction = std::variant<NoLeaseNeeded, SourceLease>;

class SourceSelections {
 public:
  using GenerationSource = std::function<std::optional<std::string>()>;

  // A fresh generation from the system's random source, an open gate, the steady clock.
  SourceSelections();
  // For tests: the generation (none: the random source failed) and the clock of entry expiry,
  // which must outlive the selections.
  explicit SourceSelections(GenerationSource generation,
                            const async_runtime::Clock& clock = async_runtime::steady_clock());

  std::expected<SourceLease, SelectionError> acquire(const SelectionRequest& request);
  // Only finishing, inspecting, copying, approving, confirming a boundary and authorizing
  // publication need a lease; the import's newest live selection is taken when it has one.
  std::expected<NativeAction, std::string> begin_native_action(const WorkflowAction& action);
  // True when no lease is held.
  std::expected<bool, std::string> update_idle() const;
  std::expected<std::string, SourceFault> current_generation() const;
  // The folder handle registered for this stored source's selection in this run, or nullptr.
  std::expected<std::shared_ptr<const SourceDirectory>, SourceFault> current_handle(
      const StoredSource& stored, std::string_view selection_ref) const;
  // A fresh, re-verified handle of the stored local selection's folder.
  std::expected<SourceDirectory, SourceFault> resolve_current(const StoredSource& stored) const;
  // Whether the stored selection can be used now; a fault's text when that cannot be told.
  std::expected<bool, std::string> available(const StoredSource& stored) const;
  // An activated or cancelled import lets go of its picks.
  void reconcile_terminal(std::string_view import_ref, types::Status status);
  void reconcile_terminal(const types::StatusView& status) {
    reconcile_terminal(status.import_ref, status.status);
  }

  // The gate that restart preparation closes.
  const std::shared_ptr<admission::NativeAdmission>& admission() const { return admission_; }

 private:
  std::expected<SourceLease, SelectionError> acquire_admitted(
      std::string_view import_ref, std::string_view operation_id, std::uint64_t revision,
      const std::optional<std::string>& github_locator);

  std::shared_ptr<detail::State> state_;
  std::shared_ptr<admission::NativeAdmission> admission_;
};

}  // namespace caldermoss::imports::source_registry
