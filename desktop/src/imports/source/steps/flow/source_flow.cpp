/*
 * Carries one selection attempt from the lease to a receipt. After the broker's preparation, the
 * attempt ends with a replayed receipt, reuses the pick held for the same operation, or makes a
 * new pick and registers it. Both kinds of pick go through the same commit step, which marks the
 * lease before calling the broker and settles it only on a clear acceptance or refusal. An
 * exchange that fails or a reply that does not match returns a message and leaves the lease
 * unsettled.
 */
#include "imports/source/steps/flow/source_flow.hpp"

#include <vector>

#include "imports/types/operation.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::source_flow {
namespace {

using source_registry::Candidate;
using source_registry::SelectionError;
using source_registry::SourceLease;
using source_types::SourceMode;

// The index names the variant alternative outright, 2 for a message and 1 for a SafeError, so no
// conversion decides which one is built.
ChooseOutcome message(std::string_view text) {
  return ChooseOutcome(std::in_place_index<2>, std::string(text));
}

ChooseOutcome refusal(SelectionError error) {
  return ChooseOutcome(std::in_place_index<1>, source_registry::result(error));
}

ChooseOutcome failure(types::SafeError error) {
  return ChooseOutcome(std::in_place_index<1>, std::move(error));
}

// "https://github.com/acme/widget/" gives "acme/widget".
std::string github_label(std::string_view locator) {
  // A trailing slash would otherwise add an empty last piece and leave a slash at the end of the
  // label.
  while (!locator.empty() && locator.back() == '/')
    locator.remove_suffix(1);
  std::vector<std::string_view> pieces;
  for (std::size_t begin = 0;;) {
    const std::size_t slash = locator.find('/', begin);
    pieces.push_back(locator.substr(
        begin, slash == std::string_view::npos ? std::string_view::npos : slash - begin));
    if (slash == std::string_view::npos)
      break;
    begin = slash + 1;
  }
  std::string label;
  for (std::size_t i = 3; i < pieces.size(); ++i) {
    if (!label.empty() || i > 3)
      label.push_back('/');
    label += pieces[i];
  }
  // The limit counts UTF-16 units, not bytes. A label that is too long is replaced, not cut, and
  // the selection goes on.
  if (source_types::utf16_units(label) > source_types::kLabelMax)
    return "GitHub repository";
  return label;
}

// Steps 8 to 15: commit the held or new candidate and settle the lease.
ChooseOutcome commit(SelectionBroker& broker, SourceLease& lease, const SelectionRequest& request,
                     const source_types::StoredSource& stored, const Candidate& held) {
  const std::string& import_ref = request.input.import_ref;
  // A pick carries the source revision it is meant to create: with a stored source_revision of 4,
  // only a pick made for 5 goes on.
  if (held.selection.selection_revision != stored.source_revision + 1) {
    // A pick made for another revision can never be committed; the next attempt asks again.
    if (auto dropped = lease.forget_pick(); !dropped)
      return refusal(dropped.error());
    return message(kSourceChanged);
  }
  // Marked before the request leaves, so a commit is not sent unless the lease has recorded it.
  if (auto marked = lease.submitting(); !marked)
    return refusal(marked.error());

  const CommitInput input{import_ref,
                          request.input.expected_revision,
                          request.input.operation_id,
                          stored.source_revision,
                          held.selection,
                          held.generation,
                          request.github_locator};
  auto committed = broker.commit(input);
  // Without a valid reply the commit may or may not have taken effect, so the lease is not settled
  // either way.
  if (!committed)
    return message(committed.error());
  if (!committed->valid())
    return message(kUnconfirmed);
  // A refusal is a definite answer, so the lease is settled with false before the error is shown.
  if (const types::SafeError* refused = committed->error()) {
    if (auto settled = lease.confirmed(import_ref, false); !settled)
      return refusal(settled.error());
    return failure(*refused);
  }
  const SelectionReceipt& receipt = *committed->result();
  // The receipt must belong to exactly this commit: with an expected import revision of 7 it has
  // to say 8, and its source revision must equal the one the pick was made for.
  if (receipt.import_ref != import_ref || receipt.revision != request.input.expected_revision + 1 ||
      receipt.selection.selection_ref != held.selection.selection_ref ||
      receipt.source_revision != held.selection.selection_revision) {
    return message(kUnconfirmed);
  }
  if (auto settled = lease.confirmed(import_ref, true); !settled)
    return refusal(settled.error());
  return Chosen{receipt};
}

}  // namespace

std::expected<PendingSelection, SelectionError> candidate(
    const SelectionRequest& request, std::uint64_t selection_revision,
    const std::optional<std::filesystem::path>& folder) {
  std::string label;
  if (folder) {
    // A path such as "/" has no filename, and a filename on disk may hold bytes that are not
    // UTF-8; neither can serve as a label.
    label = folder->filename().native();
    if (label.empty() || !text::is_valid_utf8(label))
      return std::unexpected(SelectionError::unsupported_name);
  } else {
    label = github_label(request.github_locator.value_or(""));
  }
  auto ref = types::prepare_operation();
  if (!ref)
    return std::unexpected(SelectionError::unavailable);
  // The mode follows the locator while the label follows the folder, so callers must pass a folder
  // exactly when the request has no locator, as choose does.
  PendingSelection selection{request.github_locator ? SourceMode::github : SourceMode::local,
                             std::move(*ref), selection_revision, std::move(label), false};
  if (!selection.valid())
    return std::unexpected(SelectionError::unsupported_name);
  return selection;
}

ChooseOutcome choose(SelectionBroker& broker, source_registry::SourceSelections& selections,
                     const SelectionRequest& request, const FolderPicker& picker) {
  const std::string& import_ref = request.input.import_ref;
  // The lease is a local of this function, so it is held until the attempt returns, also while the
  // dialog is open.
  auto lease = selections.acquire(request);
  if (!lease)
    return refusal(lease.error());

  auto prepared = broker.prepare(request);
  if (!prepared)
    return message(prepared.error());
  if (const types::SafeError* refused = prepared->error())
    return failure(*refused);
  if (!prepared->valid() || prepared->result()->source.import_ref != import_ref)
    return message(kUnconfirmed);
  const SourcePreflight& preflight = *prepared->result();
  const source_types::StoredSource& stored = preflight.source;

  if (preflight.replay) {
    // The agent service already committed this operation: its receipt stands.
    const SelectionReceipt& replay = *preflight.replay;
    const bool github = replay.selection.mode == SourceMode::github;
    // A replay counts only if it fits the request: the same kind of source, and an import revision
    // one above the expected one.
    if (github != request.github_locator.has_value() ||
        replay.revision != request.input.expected_revision + 1) {
      return message(kUnconfirmed);
    }
    // The lease is settled only while the replayed selection is still the stored one. If another
    // has taken its place, the receipt is returned without touching the lease.
    if (stored.selection && stored.selection->selection_ref == replay.selection.selection_ref) {
      if (auto settled = lease->confirmed(import_ref, true); !settled)
        return refusal(settled.error());
    }
    return Chosen{replay};
  }

  // Checked before the dialog opens, so the user is not asked for a folder that could not be
  // committed.
  if (stored.revision != request.input.expected_revision || !stored.can_select)
    return message(kChangedBeforeSelection);

  auto held = lease->candidate();
  if (!held)
    return refusal(held.error());
  // Only a pick of this very operation is reused; another operation's is never committed here.
  if (*held && lease->operation_id() == request.input.operation_id) {
    // The pick of an earlier attempt of this operation, used without asking again.
    if ((*held)->handle) {
      // A held pick without a handle has no folder to check again and goes straight to the commit.
      if (auto fresh = (*held)->handle->current_picked(); !fresh) {
        // The folder is not the one picked any more: dropped, so the dialog opens next time.
        if (auto dropped = lease->forget_pick(); !dropped)
          return refusal(dropped.error());
        return failure(source_selection_policy::selection_failure(fresh.error()));
      }
    }
    return commit(broker, *lease, request, stored, **held);
  }

  std::optional<file_access::SourceDirectory> folder;
  std::optional<std::filesystem::path> folder_path;
  // Closing the dialog is a success without a receipt, and nothing is registered for it.
  if (!request.github_locator) {
    PickOutcome picked = picker();
    if (std::holds_alternative<NoFolder>(picked))
      return Chosen{std::nullopt};
    if (auto* text = std::get_if<std::string>(&picked))
      return message(*text);
    if (auto* refused = std::get_if<types::SafeError>(&picked))
      return failure(std::move(*refused));
    folder.emplace(std::move(std::get<PickedFolder>(picked).folder));
    folder_path = folder->path();
  }
  // The same sum that commit compares with, so a pick registered here passes its revision check.
  auto selection = candidate(request, stored.source_revision + 1, folder_path);
  if (!selection)
    return refusal(selection.error());
  auto registered = lease->register_pick(std::move(*selection), std::move(folder));
  if (!registered)
    return refusal(registered.error());
  return commit(broker, *lease, request, stored, *registered);
}

}  // namespace caldermoss::imports::source_flow
