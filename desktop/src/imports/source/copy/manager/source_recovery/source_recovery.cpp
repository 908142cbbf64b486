/*
 * Settles a source operation that the import service still lists as open. reconcile_source claims
 * the import and tries three routes in turn: a completion kept in memory, one stored in the check
 * journal, and last, evidence that the operation's process is gone. The journal record is retired
 * only after the service has accepted the outcome. The entry's reconciliation flag is cleared then
 * too, or when the service lists no open operation. An empty outcome means there was nothing to do
 * here, a text is a local failure, and a reply passes on the service's answer.
 */
#include "imports/source/copy/manager/source_recovery/source_recovery.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "file_access/directory.hpp"
#include "imports/source/check_journal/source_check_journal.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "source_fault/inspection.hpp"
#include "source_git_process/source_git_process.hpp"
#include "source_sensitive_process/source_sensitive_process.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_copy_manager::source_recovery {

namespace http = source_worker_http;
namespace lifecycle = source_copy_lifecycle;
using source_check_journal::CheckJournal;
using K = SourceFault::Kind;

namespace {

Outcome fail(std::string text) {
  return {std::move(text), std::nullopt};
}
Outcome answered(Reply reply) {
  return {std::nullopt, std::move(reply)};
}

// Hands back the checked path through `root` besides the opened directory, because the label
// search needs the path. `root` stays untouched when the private root itself is refused.
std::expected<file_access::SourceDirectory, SourceFault> open_root(const NativeCopyImports& service,
                                                                   std::filesystem::path& root) {
  auto path = service.private_root();
  if (!path)
    return std::unexpected(path.error());
  root = *path;
  return file_access::SourceDirectory::open_place(root);
}

std::string fault_text(const SourceFault& fault) {
  return fault.kind() == K::PolicyUnavailable ? std::string(kPlatformUnavailable)
                                              : fault.user_text();
}

// Gives the lifecycle the view the service just returned, with has_copy as its force flag. A reply
// without a result changes nothing.
void finished(const NativeCopyImports& service, const Reply& reply) {
  if (const auto* state = reply.result())
    lifecycle::reconcile_terminal(service, state->view, state->has_copy);
}

}  // namespace

// Unknown values are written as null instead of being left out, so the body has the same keys
// whatever is known about the owner and the boot.
json::Value settle_body(const WorkflowState& state, const SourceOperation& operation,
                        const std::optional<std::string>& current_boot, bool shutdown_confirmed) {
  json::Value body = json::Value::object();
  body["currentBoot"] = current_boot ? json::Value(*current_boot) : json::Value();
  body["expectedRevision"] = state.source.revision;
  body["importRef"] = state.source.import_ref;
  body["operationId"] = operation.operation_id;
  if (operation.owner)
    source_check_journal::write_owner(*operation.owner, body["owner"]);
  else
    body["owner"] = nullptr;
  body["shutdownConfirmed"] = shutdown_confirmed;
  return body;
}

// Confirms the shutdown from this process's own slots. That only counts if the entry ran this very
// operation and the operation's owner has the current generation. Each lock is tried, not waited
// for: a held slot may mean running work, so the answer is no. For the same reason the order in
// which the slots are taken here cannot deadlock.
bool observe_current_source_shutdown(const NativeCopyImports& service, CopyEntry& slot,
                                     const SourceOperation& operation) {
  auto generation = service.selections() ? service.selections()->current_generation()
                                         : std::expected<std::string, SourceFault>(
                                               std::unexpected(SourceFault(K::PolicyUnavailable)));
  if (!generation)
    return false;
  std::unique_lock op(slot.source_operation.mutex, std::try_to_lock);
  if (!op.owns_lock() || !slot.source_operation.value ||
      *slot.source_operation.value != operation.operation_id || !operation.owner ||
      operation.owner->generation != *generation) {
    return false;
  }
  std::unique_lock check(slot.github_check.mutex, std::try_to_lock);
  if (!check.owns_lock())
    return false;
  std::unique_lock review(slot.review.mutex, std::try_to_lock);
  if (!review.owns_lock())
    return false;
  // An empty slot owns no child and counts as idle.
  return (!slot.github_check.value || slot.github_check.value->process_idle()) &&
         (!slot.review.value || slot.review.value->process_idle());
}

// Searches the command lines of all processes for the label that supervised reads carry. A listing
// that fails is an error and never "gone", because missing output would look just like a system
// without such a process.
std::expected<bool, SourceFault> labelled_work_gone(const std::filesystem::path& label) {
  auto control = source_fault::InspectionControl::create(
      std::stop_token{},
      source_fault::InspectionLimits::with_times(std::chrono::seconds(5), std::chrono::seconds(2)));
  if (!control)
    return std::unexpected(control.error());
  source_git_process::Command ps("/bin/ps");
  // The `=` after `command` suppresses the header line, and the cleared environment keeps the
  // caller's settings out of the listing.
  ps.args({"-axo", "command="}).env_clear().env("PATH", "/usr/bin:/bin").current_dir("/");
  // The listing's own label is not below `label`, so it never counts itself.
  auto supervised = source_git_process::supervise_read(std::move(ps), "/");
  if (!supervised)
    return std::unexpected(supervised.error());
  source_git_process::GitProcess slot;
  auto run = source_sensitive_process::run_sensitive_inner(
      slot, std::move(supervised->command), {4194304, 65536, std::chrono::seconds(2)}, *control,
      std::nullopt);
  supervised->watch.reset();
  if (!run)
    return std::unexpected(run.error());
  if (run->status != 0 || !text::is_valid_utf8(run->out()))
    return std::unexpected(SourceFault(K::ShutdownUnconfirmed));
  std::string needle(source_git_process::kReadLabel);
  needle += label.string();
  const std::string_view out = run->out();
  // For the label /p/root, both /p/root and /p/root/a count as running work. /p/root2 is passed
  // over and the search goes on one character further, so a real match later in the listing is
  // still found.
  for (std::size_t at = out.find(needle); at != std::string_view::npos;
       at = out.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    // The label itself or a path below it; a sibling that only shares the prefix does not count.
    if (end == out.size() || out[end] == '/' || out[end] == ' ' || out[end] == '\n')
      return false;
  }
  return true;
}

Outcome reconcile_source(const NativeCopyImports& service, std::string_view import_ref,
                         const ReconcileInputs& in) {
  auto found = service.entry(import_ref);
  if (!found)
    return fail(fault_text(found.error()));
  EntryHandle entry = *found;
  if (entry->claimed.load(std::memory_order_acquire))
    return {};
  // Another operation may take the import between the test above and this claim; that ends in a
  // text, not in the empty outcome. The claim is then held until whichever return ends the
  // function.
  auto busy = lifecycle::claim(service, entry);
  if (!busy)
    return fail(std::move(busy.error()));
  const http::NativeImportHttp& client = *in.client;
  const CompletionPort& port = *in.completions;

  std::shared_ptr<const PendingCompletion> pending;
  {
    // Only the shared pointer is copied under the lock, so the completion slot is not held while
    // the request runs.
    std::lock_guard lock(entry->completion.mutex);
    if (entry->completion.value)
      pending = *entry->completion.value;
  }
  if (pending) {
    auto submitted = port.submit(PendingCompletion(*pending), client);
    if (!submitted)
      return fail(std::move(submitted.error()));
    if (!submitted->is_success())
      return answered(std::move(*submitted));
    // An accepted completion ends the matter only if it also confirms the shutdown. Otherwise the
    // state is fetched and the evidence is gathered below.
    if (port.shutdown_confirmed(*pending)) {
      finished(service, *submitted);
      std::filesystem::path root;
      auto dir = open_root(service, root);
      if (!dir)
        return fail(fault_text(dir.error()));
      // The record goes before the flag: if it cannot be retired, the flag stays as it was.
      if (auto retired = CheckJournal::retire_completed(*dir, pending->operation_id); !retired)
        return fail(fault_text(retired.error()));
      entry->reconciliation_needed.store(false, std::memory_order_release);
      return answered(std::move(*submitted));
    }
  }

  auto read =
      client.post<WorkflowStateForm>(http::kWorkflowGet, http::workflow_get_body(import_ref));
  if (!read)
    return fail(std::move(read.error()));
  if (!read->is_success())
    return answered(std::move(*read));
  const WorkflowState state = *read->result();
  if (!state.source_operation) {
    entry->reconciliation_needed.store(false, std::memory_order_release);
    return {};
  }
  const SourceOperation& operation = *state.source_operation;

  std::filesystem::path root;
  auto dir = open_root(service, root);
  if (!dir)
    return fail(fault_text(dir.error()));
  std::optional<CheckJournal> journal;
  // A journal that cannot be read is treated like a missing one. The stored completion, the
  // journal's own evidence and the label search are then skipped, but the service is still asked
  // to settle.
  if (auto j = CheckJournal::read(std::move(*dir), state.source.import_ref, operation); j && *j)
    journal = std::move(**j);

  // The first directory was moved into the journal read, so the root is opened and checked again
  // here. No text means the record was retired or there was no journal.
  auto retire = [&]() -> std::optional<std::string> {
    if (!journal)
      return std::nullopt;
    std::filesystem::path again;
    auto reopened = open_root(service, again);
    if (!reopened)
      return std::string(kNotVerified);
    if (auto retired = CheckJournal::retire_completed(*reopened, journal->operation_id()); !retired)
      return fault_text(retired.error());
    return std::nullopt;
  };

  if (journal) {
    if (auto bytes = journal->completion(); bytes && *bytes) {
      // Bytes that the port does not accept for this state and operation are passed over, and the
      // shutdown evidence decides instead.
      if (auto stored = port.stored(**bytes, state, operation)) {
        auto submitted = port.submit(*stored, client);
        if (!submitted)
          return fail(std::move(submitted.error()));
        if (!submitted->is_success())
          return answered(std::move(*submitted));
        finished(service, *submitted);
        entry->reconciliation_needed.store(false, std::memory_order_release);
        if (auto failed = retire())
          return fail(std::move(*failed));
        return answered(std::move(*submitted));
      }
    }
  }

  const auto current_boot = in.current_boot ? in.current_boot() : boot_identity::current();
  bool confirmed = false;
  if (journal) {
    // Either record is enough: the process never started, or its shutdown was noted. A failed read
    // proves nothing.
    auto never = journal->never_started();
    auto recorded = journal->shutdown_recorded();
    confirmed = (never && *never) || (recorded && *recorded);
  }
  if (!confirmed) {
    const std::optional<std::string> observed =
        operation.owner ? std::optional<std::string>(operation.owner->boot)
                        : operation.legacy_observed_boot;
    // No process outlives a reboot. An operation seen under boot A is over when the current boot
    // is B, while A and A leave the question open, as does a boot that is unknown on either side.
    confirmed = current_boot && observed && *current_boot != *observed;
  }
  if (!confirmed)
    confirmed = observe_current_source_shutdown(service, *entry, operation);
  // Work left by an earlier run of this boot is over once nothing labelled for the service's
  // private root is running any more; without this it could never settle.
  if (!confirmed && journal) {
    auto gone = in.labelled_work_gone ? in.labelled_work_gone(root) : labelled_work_gone(root);
    // An error from the listing leaves the shutdown unconfirmed.
    confirmed = gone && *gone;
  }

  // The request goes out even without confirmation and then says so. In that case the caller just
  // gets the service's answer, and the flag and the journal record stay as they are.
  auto settled = client.post<WorkflowStateForm>(
      http::kSourceSettle, settle_body(state, operation, current_boot, confirmed));
  if (!settled)
    return fail(std::move(settled.error()));
  if (!settled->is_success() || !confirmed)
    return answered(std::move(*settled));
  const WorkflowState& after = *settled->result();
  // The reply must show that this operation was the one closed: same import and source revision,
  // its id as the completed one, and no operation open. If it names another completion, the
  // journal record is kept.
  if (after.source.import_ref != state.source.import_ref ||
      after.source.source_revision != state.source.source_revision ||
      after.source_completion_id != operation.operation_id || after.source_operation) {
    return fail(std::string(kShutdownNotAcknowledged));
  }
  finished(service, *settled);
  entry->reconciliation_needed.store(false, std::memory_order_release);
  if (auto failed = retire())
    return fail(std::move(*failed));
  return answered(std::move(*settled));
}

}  // namespace caldermoss::imports::source_copy_manager::source_recovery
