/*
 * Holds, for each import, a stop source and at most one selection of environment files in memory,
 * and asks the vault to revoke staged operations. recover_staged() must succeed before token()
 * hands out a stop source; retain() then stores a selection that stage(), selected_value() and
 * selected_files() read until it is finished, cleared or revoked. Tokens and selections have a
 * mutex each, and where both are held the token mutex is taken first. Suspending an import stops
 * its source, drops its selection and then revokes in the vault. project_view() fits an outgoing
 * view to the selection still held.
 */
#include "imports/environment/native/environment_native.hpp"

#include <algorithm>

#include "imports/environment/sources/environment_sources.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::environment_native {
namespace {

using environment_sources::kUnconfirmed;
namespace et = environment_types;
namespace ev = environment_view;

// Every refusal in this unit gives this one text, so a caller cannot tell the causes apart.
std::unexpected<std::string> refused() {
  return std::unexpected(std::string(kUnconfirmed));
}

// Looser than the comparison in selected_value(): baseline and sidecar generation are left out.
// After a change of baseline alone, selected_files() can still list paths while selected_value()
// refuses to give a value.
bool same_source(const EnvironmentAuthority& held, const EnvironmentAuthority& given) {
  return held.project_id == given.project_id && held.source_revision == given.source_revision &&
         held.proposal == given.proposal && held.native_generation == given.native_generation;
}

bool backs_file(const Selection& selection, std::string_view file_ref) {
  return std::ranges::any_of(selection.files,
                             [&](const auto& f) { return f.proof.file_ref == file_ref; });
}

// The first requirement that takes its value from a file the held selection cannot give.
bool relies_on_missing_files(const EnvironmentConfiguration& configuration,
                             const Selection* selection) {
  for (const auto& r : configuration.requirements) {
    // Requirements in these states take nothing from a file now, so a missing file does not matter
    // to them.
    if (r.state == et::RequirementState::invalid || r.state == et::RequirementState::unavailable ||
        r.state == et::RequirementState::deferred)
      continue;
    if (r.classification != et::Classification::credential &&
        r.classification != et::Classification::ordinary &&
        r.classification != et::Classification::public_value)
      continue;
    if (!r.selected_file_ref)
      continue;
    // The null test comes first because the later terms follow the pointer. With no selection, any
    // requirement that reaches this point counts as missing its file; with one, both the snapshot
    // and the file itself must match.
    if (selection == nullptr || !configuration.snapshot_proof_ref ||
        *configuration.snapshot_proof_ref != selection->inspection.snapshot_proof_ref ||
        !backs_file(*selection, *r.selected_file_ref))
      return true;
  }
  return false;
}

// Leaves the view alone when it cannot be reviewed, can be resumed, is in another state or already
// has a blocker. An earlier blocker is thus never replaced by this one.
void add_blocker(EnvironmentView& view, std::string_view text) {
  using S = ev::EnvironmentState;
  const bool open_state = view.state == S::not_started || view.state == S::needs_review ||
                          view.state == S::needs_values || view.state == S::saving ||
                          view.state == S::unconfirmed;
  if (!view.can_review || view.can_resume || view.blocker || !open_state)
    return;
  view.blocker = types::SafeError{types::ErrorCode::source_changed, std::string(text),
                                  types::NextAction::review_environment, std::nullopt};
}

}  // namespace

NativeImportEnvironment::NativeImportEnvironment(secret_vault_handle::SecretVault vault)
    : vault_(std::move(vault)) {}

std::shared_ptr<NativeImportEnvironment> NativeImportEnvironment::create(
    secret_vault_handle::SecretVault vault) {
  return std::make_shared<NativeImportEnvironment>(std::move(vault));
}

std::expected<admission::InFlightCounter, std::string> NativeImportEnvironment::enter() {
  return admission_->register_operation(in_flight_);
}

namespace {

// Every staged operation of one import, or of all when none is named.
auto revocation(std::optional<std::string> import_ref) {
  return [import_ref = std::move(import_ref)](secret_vault::Vault& v) {
    return v.revoke_import_environments(import_ref ? std::optional<std::string_view>(*import_ref)
                                                   : std::nullopt);
  };
}

// A vault error, a worker that is gone and a reply that never came all read the same.
std::expected<void, std::string> revoked(std::expected<void, secret_vault::VaultError> outcome) {
  if (!outcome)
    return refused();
  return {};
}

}  // namespace

std::expected<void, std::string> NativeImportEnvironment::recover_staged() {
  // Cleared first, so token() refuses while recovery runs and goes on refusing if it fails. It is
  // set again only after the vault has revoked everything left staged; the release store pairs
  // with the acquire load in token().
  ready_.store(false, std::memory_order_release);
  if (!vault_.available())
    return refused();
  CALDERMOSS_CHECK(revoked(vault_.execute(revocation(std::nullopt))));
  ready_.store(true, std::memory_order_release);
  return {};
}

std::expected<void, std::string> NativeImportEnvironment::suspend_import(
    std::string_view import_ref) {
  {
    std::lock_guard lock(tokens_mutex_);
    // No limit on imports here: a suspension must always take.
    auto [it, inserted] = tokens_.try_emplace(std::string(import_ref), nullptr);
    // The map entry starts as null so that a stop source is built only for a new import. It is
    // filled under the same lock, so no other thread can see the null.
    if (inserted)
      it->second = std::make_shared<std::stop_source>();
    // The stopped source stays in the map, and token() refuses this import from here on, even if
    // it had no token before.
    it->second->request_stop();
  }
  // The stop must come before the clearing. A retain() that holds this import's stop token tests
  // it under the selection mutex, so it either stored its selection early enough to be erased here
  // or sees the stop and refuses.
  CALDERMOSS_CHECK(clear(import_ref));
  return revoke_import(import_ref);
}

// Touches only the vault; the token and the held selection of the import stay as they are.
std::expected<void, std::string> NativeImportEnvironment::revoke_import(
    std::string_view import_ref) {
  if (!vault_.available())
    return refused();
  return revoked(vault_.execute(revocation(std::string(import_ref))));
}

std::expected<void, std::string> NativeImportEnvironment::revoke_all(
    const async_runtime::Deadline& deadline, std::stop_token stop) {
  // Raised before the selections are cleared. retain() reads it under the selection mutex, so no
  // selection can be added once the clearing below is done.
  closing_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(tokens_mutex_);
    for (auto& [import_ref, source] : tokens_)
      source->request_stop();
  }
  {
    std::lock_guard lock(selections_mutex_);
    selections_.clear();
  }
  // Tested only after the stops and the clearing, so the state in memory is gone even when the
  // vault cannot be reached.
  if (!vault_.available())
    return refused();
  // The gate is closed by now at exit and before an update: this revocation goes past it.
  return revoked(
      vault_.enqueue_for_shutdown(revocation(std::nullopt)).wait(deadline, std::move(stop)));
}

std::expected<ImportStop, std::string> NativeImportEnvironment::token(
    const EnvironmentAuthority& authority) {
  if (!ready_.load(std::memory_order_acquire) || closing_.load(std::memory_order_acquire))
    return refused();
  std::lock_guard tokens(tokens_mutex_);
  // The limit concerns new imports only; an import already in the map gets its source back however
  // full the map is.
  if (tokens_.size() >= kMaxImports && !tokens_.contains(authority.import_ref)) {
    // Needed because the sweep looks into the selections. This is the one place that holds both
    // mutexes, and code that takes them in the reverse order could deadlock with it.
    std::lock_guard selections(selections_mutex_);
    std::erase_if(tokens_, [&](const auto& entry) {
      // An entry may go only if it is not stopped, nobody else shares its source and no selection
      // is held. Dropping a stopped one would let a suspended import return with a fresh source,
      // and dropping a shared one would leave its holder out of reach of a later suspension.
      return !entry.second->stop_requested() && entry.second.use_count() == 1 &&
             !selections_.contains(entry.first);
    });
    // Suspended imports keep their places, so the sweep may free nothing, and then the new import
    // is refused.
    if (tokens_.size() >= kMaxImports)
      return refused();
  }
  auto [it, inserted] = tokens_.try_emplace(authority.import_ref, nullptr);
  if (inserted)
    it->second = std::make_shared<std::stop_source>();
  if (it->second->stop_requested())
    return refused();
  return it->second;
}

std::expected<void, std::string> NativeImportEnvironment::retain(Selection selection,
                                                                 std::stop_token stop) {
  std::lock_guard lock(selections_mutex_);
  // Must be tested with the lock held; tested earlier, a suspension could clear the map in between
  // and this selection would be stored after it.
  if (stop.stop_requested() || closing_.load(std::memory_order_acquire))
    return refused();
  // Copied out first, because the selection that holds this text is moved into the map below.
  const std::string import_ref = selection.authority.import_ref;
  // At the limit, an import that already holds a selection may still replace it; only a further
  // import is refused.
  if (selections_.size() >= kMaxImports && !selections_.contains(import_ref))
    return refused();
  selections_.insert_or_assign(import_ref, std::move(selection));
  return {};
}

// Holding nothing is a success too, so the call can be repeated.
std::expected<void, std::string> NativeImportEnvironment::clear(std::string_view import_ref) {
  std::lock_guard lock(selections_mutex_);
  if (auto it = selections_.find(import_ref); it != selections_.end())
    selections_.erase(it);
  return {};
}

// Erases only the selection the caller means. If a newer one has taken its place, the references
// differ and it stays.
std::expected<void, std::string> NativeImportEnvironment::drop_inspection(
    std::string_view import_ref, std::string_view selection_ref) {
  std::lock_guard lock(selections_mutex_);
  if (auto it = selections_.find(import_ref);
      it != selections_.end() && it->second.inspection.selection_ref == selection_ref)
    selections_.erase(it);
  return {};
}

std::expected<environment_stage::Staged, std::string> NativeImportEnvironment::stage(
    EnvironmentAuthority authority, const EnvironmentView& view, environment_input::NativeSave save,
    std::stop_token stop) {
  // Held throughout: the values are read from the held selection.
  std::lock_guard lock(selections_mutex_);
  const auto it = selections_.find(authority.import_ref);
  // Null when nothing is held; the staging code receives that as it is. The pointer is good only
  // while the lock above is held.
  const Selection* held = it == selections_.end() ? nullptr : &it->second;
  return environment_stage::stage(std::move(authority), view, std::move(save), std::move(stop),
                                  held);
}

bool NativeImportEnvironment::holds(std::string_view import_ref) {
  std::lock_guard lock(selections_mutex_);
  return selections_.contains(import_ref);
}

std::expected<std::pair<environment_selection::FileProof, secret::SecretString>, std::string>
NativeImportEnvironment::selected_value(const EnvironmentAuthority& authority,
                                        std::string_view file_ref, std::string_view key) {
  std::lock_guard lock(selections_mutex_);
  const auto it = selections_.find(authority.import_ref);
  if (it == selections_.end())
    return refused();
  const Selection& held = it->second;
  const EnvironmentAuthority& a = held.authority;
  // A value is given out only when the whole source matches, sidecar generation and baseline
  // included. The import and environment revisions are not compared.
  if (a.project_id != authority.project_id || a.source_revision != authority.source_revision ||
      a.baseline_sha != authority.baseline_sha || a.proposal != authority.proposal ||
      a.sidecar_generation != authority.sidecar_generation ||
      a.native_generation != authority.native_generation)
    return refused();
  // An invalid row for the key refuses it whichever file the row belongs to, even if the file
  // asked for has an entry for it.
  if (std::ranges::any_of(held.inspection.keys, [&](const auto& k) {
        return k.key == key && k.state == et::RequirementState::invalid;
      }))
    return refused();
  for (const auto& file : held.files) {
    if (file.proof.file_ref != file_ref)
      continue;
    for (const auto& entry : file.entries) {
      // The first entry with the key wins. The value is cloned because the selection keeps its
      // own, and the lock ends with the return.
      if (entry.key == key)
        return std::pair(file.proof, entry.value.clone());
    }
    // The file was found but lacks the key, so the search ends here and does not fall back to
    // another file.
    return refused();
  }
  return refused();
}

// Tells whether the held files can still serve a requirement outside the current request, which is
// the reason to keep the selection after that request is finished. Without a configuration, a
// request and a matching snapshot the answer is no.
bool has_unconsumed_file_peer(const Selection& selection, const EnvironmentView& view) {
  using R = et::RequirementState;
  using C = et::Classification;
  if (!view.configuration || !view.request || !view.configuration->snapshot_proof_ref ||
      *view.configuration->snapshot_proof_ref != selection.inspection.snapshot_proof_ref)
    return false;
  const auto& requested = view.request->keys;
  // Requirement key -> whether a missing value may stay blank.
  std::map<std::string_view, bool> open;
  for (const auto& r : view.configuration->requirements) {
    if (std::ranges::find(requested, r.key) != requested.end())
      continue;
    if (r.state == R::saved || r.state == R::invalid || r.state == R::unavailable ||
        r.state == R::deferred || r.state == R::configured_blank)
      continue;
    if (r.classification != C::credential && r.classification != C::ordinary &&
        r.classification != C::public_value)
      continue;
    // A credential never counts as allowed to be blank, whatever its flag says. The map's keys are
    // views into the configuration, which outlives it.
    open.emplace(r.key, r.classification != C::credential && r.allow_blank);
  }
  const auto& files = view.configuration->files;
  return std::ranges::any_of(selection.inspection.keys, [&](const et::EnvironmentKey& k) {
    const auto it = open.find(k.key);
    if (it == open.end() ||
        std::ranges::find(files, k.file_ref, &et::EnvironmentFile::file_ref) == files.end())
      return false;
    // A missing key counts only where blank is allowed. An ordinary requirement with allow_blank
    // and a missing row gives true, while a credential with the same row gives false; a found or
    // conflicting row counts for both.
    return k.state == R::found || k.state == R::conflict || (k.state == R::missing && it->second);
  });
}

std::expected<void, std::string> NativeImportEnvironment::finish_selection(
    const EnvironmentAuthority& authority, const EnvironmentView& view) {
  std::lock_guard lock(selections_mutex_);
  const auto it = selections_.find(authority.import_ref);
  if (it == selections_.end())
    return {};
  const EnvironmentAuthority& held = it->second.authority;
  // A call for another source, or one that is older than the selection, does nothing and still
  // succeeds. If the selection was held at import revision 7, a late call with revision 6 leaves
  // it in place.
  if (held.project_id != authority.project_id ||
      held.source_revision != authority.source_revision || held.proposal != authority.proposal ||
      held.baseline_sha != authority.baseline_sha ||
      held.native_generation != authority.native_generation ||
      authority.import_revision < held.import_revision ||
      authority.environment_revision < held.environment_revision)
    return {};
  if (!has_unconsumed_file_peer(it->second, view))
    selections_.erase(it);
  return {};
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string>
NativeImportEnvironment::selected_files(const EnvironmentAuthority& authority,
                                        const EnvironmentConfiguration* configuration,
                                        const std::vector<std::string>* file_refs) {
  std::lock_guard lock(selections_mutex_);
  // A null list and an empty one mean the same: no particular files were asked for, so all of the
  // chosen ones are returned.
  const bool asked = file_refs != nullptr && !file_refs->empty();
  const auto it = selections_.find(authority.import_ref);
  if (it == selections_.end() || !same_source(it->second.authority, authority)) {
    // Without a matching selection, a request for named files fails, while a general one just gets
    // an empty list.
    if (asked)
      return refused();
    return std::vector<std::pair<std::string, std::string>>{};
  }
  const Selection& held = it->second;
  std::vector<et::EnvironmentFile> chosen = held.inspection.files;
  // The configuration's files replace those of the inspection only when both come from the same
  // snapshot; otherwise the inspection's files stand.
  if (configuration != nullptr && configuration->snapshot_proof_ref &&
      *configuration->snapshot_proof_ref == held.inspection.snapshot_proof_ref)
    chosen = configuration->files;
  // Sets the order of the general listing, with ties kept as they were. A list of named files is
  // answered in the order it was asked.
  std::ranges::stable_sort(chosen, {}, &et::EnvironmentFile::precedence);
  auto path_of = [&](std::string_view file_ref) -> const std::string* {
    for (const auto& f : held.files) {
      if (f.proof.file_ref == file_ref)
        return &f.proof.path;
    }
    return nullptr;
  };
  std::vector<std::pair<std::string, std::string>> out;
  if (!asked) {
    // A chosen file whose path is not held is passed over here, whereas the named lookup below
    // refuses the whole list for it.
    for (const auto& file : chosen) {
      if (const auto* path = path_of(file.file_ref))
        out.emplace_back(*path, file.label);
    }
    return out;
  }
  for (const auto& wanted : *file_refs) {
    const auto file = std::ranges::find(chosen, wanted, &et::EnvironmentFile::file_ref);
    const auto* path = path_of(wanted);
    if (file == chosen.end() || path == nullptr)
      return refused();
    out.emplace_back(*path, file->label);
  }
  return out;
}

std::expected<types::ImportResult<EnvironmentView>, std::string>
NativeImportEnvironment::project_view(types::ImportResult<EnvironmentView> result) {
  if (!result.is_success())
    return result;
  // A reference into the result, so the changes below are made in what is returned.
  EnvironmentView& view = std::get<0>(result.outcome);
  {
    std::lock_guard lock(selections_mutex_);
    const Selection* matching = nullptr;
    // The view must carry both a proposal and a baseline before they are compared, since the
    // comparison reads them from optionals.
    if (auto it = selections_.find(view.import_ref);
        it != selections_.end() && view.proposal && view.baseline_sha) {
      const EnvironmentAuthority& a = it->second.authority;
      if (a.source_revision == view.source_revision && a.proposal == *view.proposal &&
          a.baseline_sha == *view.baseline_sha)
        matching = &it->second;
    }
    // A selection of the same source may still come from another inspection, so both its
    // references must match what the view shows.
    const bool backed =
        matching != nullptr && view.inspection &&
        view.inspection->selection_ref == matching->inspection.selection_ref &&
        view.inspection->snapshot_proof_ref == matching->inspection.snapshot_proof_ref;
    if (backed) {
      if (view.configuration && relies_on_missing_files(*view.configuration, matching))
        add_blocker(view, kReviewSelectedText);
    } else {
      // Noted before the reset below, which would otherwise hide that an inspection was taken
      // away. The view must not show an inspection whose files are no longer held.
      const bool removed = view.inspection.has_value();
      view.inspection.reset();
      // The selection may still match by source here, so requirements whose snapshot and file it
      // covers do not count as missing.
      const bool relies =
          view.configuration && relies_on_missing_files(*view.configuration, matching);
      if (removed || relies)
        add_blocker(view, kChooseAgainText);
    }
  }
  // Checked after the edits, so a view that they left inconsistent is refused and not returned.
  if (!view.valid())
    return refused();
  return result;
}

}  // namespace caldermoss::imports::environment_native
