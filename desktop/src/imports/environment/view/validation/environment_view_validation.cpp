/*
 * Decides whether a view, a native context or a vault receipt is consistent, and answers false at
 * the first rule broken. EnvironmentView::valid() checks its own fields and the nested records,
 * then calls bound() to compare those records with the view and with each other. For a receipt,
 * bound() relies on confirms_receipt_keys() to account for each requested key. The native context
 * reuses the view's check for a replayed view, while the vault receipt is measured against the
 * intent it carries.
 */
#include "imports/environment/view/validation/environment_view_validation.hpp"

#include <algorithm>
#include <unordered_set>

#include "imports/environment/private/environment_private.hpp"
#include "imports/environment/validation/environment_validation.hpp"
#include "rfc3339/rfc3339.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::environment_view_validation {

using environment_view::EnvironmentState;
using environment_view::RequestStatus;
using environment_view::ResumeStatus;

namespace {

// A view without a proposal matches no record, so it cannot carry an inspection, configuration,
// request or receipt.
template <class R>
bool same_import(const R& record, const EnvironmentView& view) {
  return record.import_ref == view.import_ref && record.source_revision == view.source_revision &&
         view.proposal && record.proposal == *view.proposal;
}

template <class R>
bool same_baseline(const R& record, const EnvironmentView& view) {
  return view.baseline_sha && record.baseline_sha == *view.baseline_sha;
}

}  // namespace

// Accounts for each requested key as either committed or deferred. With keys A, B and C, saved A,
// reused B and the id of C deferred, the count is 2 + 1 = 3 and each pair is then checked.
bool confirms_receipt_keys(const EnvironmentReceipt& receipt, const EnvironmentRequest& request,
                           const EnvironmentView& view) {
  if (!receipt.deferred_requirement_ids)
    return true;
  const auto& deferred = *receipt.deferred_requirement_ids;
  // The set holds views into the receipt's strings, so it must not outlive them. A name found in
  // two lists counts once.
  std::unordered_set<std::string_view> committed;
  for (const auto* list : {&receipt.saved_keys, &receipt.reused_keys, &receipt.blank_config_keys})
    committed.insert(list->begin(), list->end());
  const std::size_t n = request.keys.size();
  // The equal lengths also make the indexing by i below stay in range for both lists.
  if (n != request.requirement_ids.size() || n != committed.size() + deferred.size())
    return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& id = request.requirement_ids[i];
    const std::string& key = request.keys[i];
    const bool is_committed = committed.contains(key);
    if (std::ranges::find(deferred, id) == deferred.end()) {
      if (!is_committed)
        return false;
      continue;
    }
    // A deferred requirement must have no committed key, and the configuration must list it under
    // the same id and key as optional.
    if (is_committed || !view.configuration)
      return false;
    const auto& requirements = view.configuration->requirements;
    if (!std::ranges::any_of(requirements, [&](const auto& r) {
          return r.requirement_ref == id && r.key == key && r.is_optional;
        }))
      return false;
  }
  return true;
}

// Later steps lean on earlier ones: a request needs the configuration and a receipt needs the
// request, so each may be dereferenced once its presence is tested.
bool bound(const EnvironmentView& view) {
  if (view.inspection && !same_import(*view.inspection, view))
    return false;
  if (view.configuration &&
      (!same_import(*view.configuration, view) || !same_baseline(*view.configuration, view) ||
       view.configuration->environment_revision != view.environment_revision))
    return false;
  if (view.request) {
    const auto& request = *view.request;
    if (!same_import(request, view) || !same_baseline(request, view) || !view.configuration ||
        request.configuration_ref != view.configuration->configuration_ref ||
        request.environment_revision != view.environment_revision)
      return false;
  }
  if (view.receipt) {
    const auto& receipt = *view.receipt;
    if (!same_import(receipt, view) || !same_baseline(receipt, view) || !view.request)
      return false;
    const auto& request = *view.request;
    // The request may have moved on since the save, so its revision may be higher; the proof,
    // selection and configuration must still be the same.
    if (receipt.request_ref != request.request_ref || receipt.request_revision > request.revision ||
        receipt.configuration_ref != request.configuration_ref ||
        receipt.environment_revision != view.environment_revision || !request.snapshot_proof_ref ||
        *request.snapshot_proof_ref != receipt.snapshot_proof_ref ||
        receipt.selection_digest != request.selection_digest ||
        !confirms_receipt_keys(receipt, request, view))
      return false;
  }
  // A configuration, request or receipt has already required a baseline above, so this adds the
  // rule for the inspection, the leads and can_review.
  if (!view.receipt && !view.baseline_sha &&
      (view.inspection || view.configuration || view.request || !view.leads.empty() ||
       view.can_review))
    return false;
  if (view.can_request && (!view.configuration || view.state != EnvironmentState::needs_values))
    return false;
  if (view.can_resume &&
      (!view.request || !view.receipt || view.request->status != RequestStatus::saved ||
       view.request->resume_status != ResumeStatus::ready))
    return false;
  if (view.can_reconcile && view.state != EnvironmentState::unconfirmed)
    return false;
  if (view.state != EnvironmentState::unconfirmed && view.pending_save_operation_id)
    return false;
  return view.state != EnvironmentState::configured ||
         (view.request && view.request->resume_status == ResumeStatus::completed);
}

}  // namespace caldermoss::imports::environment_view_validation

namespace caldermoss::imports::environment_view {

namespace ev = environment_validation;

bool EnvironmentView::valid() const {
  if (!safe_text::uuid(import_ref) || !ev::revision(revision) ||
      source_revision > ev::kMaxRevision || environment_revision > ev::kMaxRevision)
    return false;
  if ((baseline_sha && !ev::baseline(*baseline_sha)) || (proposal && !proposal->valid()))
    return false;
  if (leads.size() > 500 || !std::ranges::all_of(leads, [](const auto& l) { return l.valid(); }))
    return false;
  if ((inspection && !inspection->valid()) || (configuration && !configuration->valid()) ||
      (request && !request->valid()) || (receipt && !receipt->valid()))
    return false;
  if (blocker && !blocker->valid())
    return false;
  // A present id must be a UUID; with no id, can_reconcile must be false. bound() adds that both
  // need the unconfirmed state.
  if (pending_save_operation_id ? !safe_text::uuid(*pending_save_operation_id) : can_reconcile)
    return false;
  // The update must describe this import at this very revision, be ready for review and have no
  // stop requested. An absent stop flag counts as false, and an absent decision is accepted.
  if (workflow_update) {
    const auto& status = workflow_update->status;
    const auto& decision = workflow_update->environment_decision;
    if (!status.valid() || status.import_ref != import_ref || status.revision != revision ||
        status.status != types::Status::review_ready || status.stop_requested.value_or(false) ||
        (decision && *decision != "deferred" && *decision != "configured"))
      return false;
  }
  return environment_view_validation::bound(*this);
}

}  // namespace caldermoss::imports::environment_view

namespace caldermoss::imports::environment_private {

namespace ev = environment_validation;

bool NativeEnvironmentContext::valid() const {
  if (!authority.valid() || (save_intent && !save_intent->valid()))
    return false;
  // A replayed view excludes an unissued operation id but may stand beside a save intent.
  if (replay_view) {
    if (!replay_view->valid())
      return false;
    return !unissued_operation_id && replay_view->import_ref == authority.import_ref;
  }
  if (!unissued_operation_id)
    return true;
  // An unissued id and a save intent exclude each other.
  return safe_text::uuid(*unissued_operation_id) && !save_intent;
}

// The vault revision may stay equal to the prior one but not fall: from 7, both 7 and 8 pass and 6
// fails.
bool NativeVaultReceipt::valid() const {
  if (!intent.valid() || !safe_text::uuid(receipt_ref) ||
      prior_vault_revision != intent.authority.expected_vault_revision ||
      vault_revision < prior_vault_revision || vault_revision > ev::kMaxRevision)
    return false;
  // The empty test must come first, since back() on an empty string is undefined. A time with a
  // numeric offset such as +00:00 is refused even though RFC 3339 permits it.
  if (committed_at.empty() || committed_at.back() != 'Z' || !rfc3339::parse(committed_at))
    return false;
  if (!ev::keys(saved_keys) || !ev::keys(reused_keys) || !ev::keys(blank_config_keys) ||
      !ev::unique({saved_keys, reused_keys, blank_config_keys}))
    return false;
  // Holds pointers into intent.keys, leaving out the deferred keys, which must not appear in any
  // of the three lists.
  std::vector<const NativeEnvironmentKey*> kept;
  for (const auto& k : intent.keys) {
    if (!intent.deferred(k))
      kept.push_back(&k);
  }
  const auto find = [&kept](std::string_view name) -> const NativeEnvironmentKey* {
    const auto it = std::ranges::find_if(kept, [name](const auto* k) { return k->key == name; });
    return it == kept.end() ? nullptr : *it;
  };
  const auto listed = [](const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
  };
  // The names are distinct across the lists, so equal counts plus a match for each name place
  // every kept key in exactly one list.
  if (saved_keys.size() + reused_keys.size() + blank_config_keys.size() != kept.size())
    return false;
  for (const auto* list : {&saved_keys, &reused_keys, &blank_config_keys}) {
    if (!std::ranges::all_of(*list, [&find](const std::string& n) { return find(n) != nullptr; }))
      return false;
  }
  // Reused: what the intent keeps and the commit did not store blank.
  std::size_t reusable = 0;
  // If the intent reuses A, B and C and the commit stored C blank, reusable is 2 and reused_keys
  // must be A and B in some order. A deferred name is not counted either.
  for (const auto& name : intent.reuse_keys) {
    if (find(name) != nullptr && !listed(blank_config_keys, name))
      ++reusable;
  }
  if (reused_keys.size() != reusable ||
      !std::ranges::all_of(reused_keys, [&](const std::string& n) {
        return listed(intent.reuse_keys, n) && !listed(blank_config_keys, n);
      }))
    return false;
  // find() cannot return null here because the loop over the three lists has already matched each
  // name. Both the key itself and its classification must permit a blank.
  return std::ranges::all_of(blank_config_keys, [&find](const std::string& n) {
    const auto* k = find(n);
    return k->allow_blank && environment_types::blank_allowed(k->classification);
  });
}

}  // namespace caldermoss::imports::environment_private
