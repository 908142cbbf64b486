/*
 * Keeps one in-memory entry per operation id, in a state block shared by the registry and the
 * leases it hands out, with one mutex guarding it. Acquiring passes the admission gate, drops
 * expired entries, then creates or reuses the entry and marks it active, which keeps a second
 * command out. The lease records the pick, the submission and the answer on that entry, finding it
 * by id at each step instead of holding a pointer. Releasing clears the active mark and erases the
 * entry unless something in it still matters.
 */
#include "imports/source/selection/registry/source_registry.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <mutex>

#include "imports/types/operation.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_registry {
namespace detail {

// Import, revision and locator are fixed at creation and identify the request; the flags decide
// whether the entry may expire, be erased or be taken for a workflow action.
struct Entry {
  std::string import_ref;
  std::string operation_id;
  // Orders the selections of one import: the higher number is the newer choice.
  std::uint64_t revision = 0;
  std::optional<std::string> github_locator;
  std::optional<Candidate> candidate;
  // Set at creation and not renewed by a later acquire, so the lifetime runs from the first
  // request.
  async_runtime::TimePoint created;
  // True while a lease holds the entry; neither expiry nor remove_settled erases it then.
  bool active = false;
  // Set when the selection is sent, cleared by confirmed. Until then the entry outlives its lease
  // and the expiry time, unless it is superseded, because an answer is still due.
  bool submitting = false;
  bool confirmed = false;
  // Once set it stays set, and the entry goes as soon as no lease holds it.
  bool superseded = false;
};

struct State {
  std::mutex mutex;
  bool unusable = false;  // a failure unwound through a locked section
  std::optional<std::string> generation;
  std::map<std::string, Entry> entries;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
};

}  // namespace detail
namespace {

using detail::Entry;
using detail::State;
using Kind = SourceFault::Kind;

// The registry's lock. A failure that unwinds through it leaves the registry unusable for good.
class Locked {
 public:
  // The count is taken on entry because a lease may be released during unwinding. With one
  // exception already in flight the count is 1 here and 1 at the end, so the registry stays
  // usable; a new failure inside would make it 2.
  explicit Locked(State& state)
      : lock_(state.mutex), state_(state), exceptions_(std::uncaught_exceptions()) {}
  // The body runs before the members are destroyed, so the flag is written with the mutex still
  // held.
  ~Locked() {
    if (std::uncaught_exceptions() > exceptions_)
      state_.unusable = true;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  bool usable() const { return !state_.unusable; }
  State& state() const { return state_; }
  State* operator->() const { return &state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  State& state_;
  int exceptions_;
};

std::unexpected<SelectionError> refuse(SelectionError e) {
  return std::unexpected(e);
}

// Names are compared exactly; an action outside this list goes ahead without a lease and without
// passing the gate.
bool needs_lease(std::string_view action) {
  constexpr std::array<std::string_view, 6> kActions = {
      "finish",         "inspect",          "start_copy",
      "approve_source", "confirm_boundary", "authorize_publication"};
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

// The caller holds the lock. A superseded entry with a live lease is left, because that lease
// still looks it up by id; its release erases it.
void remove_settled(State& state) {
  std::erase_if(state.entries,
                [](const auto& item) { return item.second.superseded && !item.second.active; });
}

}  // namespace

std::string_view message(SelectionError error) {
  switch (error) {
    case SelectionError::unavailable:
      return "Native source selection is unavailable.";
    case SelectionError::in_progress:
      return "This source selection is already in progress.";
    case SelectionError::request_conflict:
      return "This source operation identifies a different request.";
    case SelectionError::too_many:
      return "Too many source selections are retained. Cancel an unused import before choosing "
             "another.";
    case SelectionError::unsupported_name:
      return "Choose a folder or repository with a supported name.";
  }
  return "Native source selection is unavailable.";
}

types::SafeError result(SelectionError error) {
  using types::ErrorCode;
  ErrorCode code = ErrorCode::dependency_unavailable;
  switch (error) {
    case SelectionError::unavailable:
      code = ErrorCode::dependency_unavailable;
      break;
    case SelectionError::in_progress:
      code = ErrorCode::ownership_conflict;
      break;
    case SelectionError::request_conflict:
      code = ErrorCode::request_conflict;
      break;
    case SelectionError::too_many:
      code = ErrorCode::limit_exceeded;
      break;
    case SelectionError::unsupported_name:
      code = ErrorCode::invalid_input;
      break;
  }
  return types::SafeError{code, std::string(message(error)), types::NextAction::choose_source,
                          std::nullopt};
}

// ---- SourceLease ----

SourceLease::SourceLease(std::string operation_id, std::shared_ptr<State> state,
                         std::shared_ptr<admission::NativeAdmission> admission)
    : operation_id_(std::move(operation_id)),
      state_(std::move(state)),
      admission_(std::move(admission)) {}

// A moved-from shared pointer is null, so the emptied lease releases nothing and the entry is
// settled once.
SourceLease::SourceLease(SourceLease&& other) noexcept
    : operation_id_(std::move(other.operation_id_)),
      state_(std::move(other.state_)),
      admission_(std::move(other.admission_)) {}

SourceLease& SourceLease::operator=(SourceLease&& other) noexcept {
  if (this != &other) {
    // The entry held so far must be released first; overwriting the members would leave it active
    // and its operation refused as in progress.
    release();
    operation_id_ = std::move(other.operation_id_);
    state_ = std::move(other.state_);
    admission_ = std::move(other.admission_);
  }
  return *this;
}

SourceLease::~SourceLease() {
  release();
}

void SourceLease::release() {
  if (!state_)
    return;
  // Moving the pointer out makes a second release a no-op. The local is declared before the lock
  // and so destroyed after it, which keeps the mutex alive until it is unlocked, even if the
  // registry is already gone.
  const std::shared_ptr<State> state = std::move(state_);
  Locked locked(*state);
  if (!locked.usable())
    return;
  const auto at = locked->entries.find(operation_id_);
  if (at == locked->entries.end())
    return;
  Entry& entry = at->second;
  entry.active = false;
  // Kept only while it still has something to offer: a pick, an answer to wait for, a confirmed
  // selection.
  if (entry.superseded || (!entry.candidate && !entry.submitting && !entry.confirmed))
    locked->entries.erase(at);
}

// Like the other lease methods that reach the state, this needs a lease that has not been moved
// from. No pick yet is an empty optional; a vanished entry is an error.
std::expected<std::optional<Candidate>, SelectionError> SourceLease::candidate() const {
  Locked locked(*state_);
  if (!locked.usable())
    return refuse(SelectionError::unavailable);
  const auto at = locked->entries.find(operation_id_);
  if (at == locked->entries.end())
    return refuse(SelectionError::unavailable);
  return at->second.candidate;
}

std::expected<Candidate, SelectionError> SourceLease::register_pick(
    PendingSelection selection, std::optional<SourceDirectory> folder) {
  Candidate candidate{std::move(selection), std::nullopt, nullptr};
  // The open folder moves into shared ownership once, so the stored pick and the returned copy use
  // the same handle.
  if (folder)
    candidate.handle = std::make_shared<const SourceDirectory>(std::move(*folder));
  Locked locked(*state_);
  if (!locked.usable())
    return refuse(SelectionError::unavailable);
  const auto at = locked->entries.find(operation_id_);
  if (at == locked->entries.end())
    return refuse(SelectionError::unavailable);
  // Without a folder the pick keeps no generation, and current_handle will not return it.
  if (candidate.handle)
    candidate.generation = locked->generation;
  at->second.candidate = candidate;
  return candidate;
}

// The entry itself stays while the lease lives; if nothing is being submitted or confirmed, the
// release then erases it.
std::expected<void, SelectionError> SourceLease::forget_pick() {
  Locked locked(*state_);
  if (!locked.usable())
    return refuse(SelectionError::unavailable);
  const auto at = locked->entries.find(operation_id_);
  if (at == locked->entries.end())
    return refuse(SelectionError::unavailable);
  at->second.candidate.reset();
  return {};
}

std::expected<void, SelectionError> SourceLease::submitting() {
  Locked locked(*state_);
  if (!locked.usable())
    return refuse(SelectionError::unavailable);
  const auto at = locked->entries.find(operation_id_);
  if (at == locked->entries.end())
    return refuse(SelectionError::unavailable);
  at->second.submitting = true;
  return {};
}

// Settles which selection of an import stands, whatever order the answers arrive in.
std::expected<void, SelectionError> SourceLease::confirmed(std::string_view import_ref,
                                                           bool accepted) {
  Locked locked(*state_);
  if (!locked.usable())
    return refuse(SelectionError::unavailable);
  auto& entries = locked->entries;
  const auto at = entries.find(operation_id_);
  if (at == entries.end())
    return refuse(SelectionError::unavailable);
  Entry& entry = at->second;
  if (entry.import_ref != import_ref)
    return refuse(SelectionError::request_conflict);

  // Covers a late answer. If revision 5 is already confirmed when the answer for revision 3
  // arrives, 3 is marked superseded even if it was accepted. In the other order, accepting 5
  // supersedes 3 in the loop below.
  const bool newer = std::any_of(entries.begin(), entries.end(), [&](const auto& item) {
    const Entry& other = item.second;
    return other.import_ref == entry.import_ref && other.confirmed && !other.superseded &&
           other.revision > entry.revision;
  });
  entry.submitting = false;
  entry.superseded = entry.superseded || newer;
  // A refused or late answer leaves the older entries alone. The pick is kept, so a refused
  // operation can be retried with it.
  if (!accepted || entry.superseded) {
    entry.confirmed = false;
  } else {
    // An accepted answer without a pick confirms nothing here, yet still supersedes the older
    // entries.
    entry.confirmed = entry.candidate.has_value();
    for (auto& [_, other] : entries) {
      if (other.import_ref == entry.import_ref && other.revision < entry.revision) {
        other.confirmed = false;
        other.superseded = true;
      }
    }
  }
  // The entry of the calling lease is still active, so this sweep passes over it even when it was
  // just superseded.
  remove_settled(locked.state());
  return {};
}

// ---- SourceSelections ----

SourceSelections::SourceSelections()
    : SourceSelections([] {
        auto made = types::prepare_operation();
        return made ? std::optional<std::string>(*made) : std::nullopt;
      }) {}

SourceSelections::SourceSelections(GenerationSource generation, const async_runtime::Clock& clock)
    : state_(std::make_shared<State>()), admission_(admission::NativeAdmission::create()) {
  // Asked once per registry. If it yields nothing, acquire refuses every request as unavailable.
  state_->generation = generation();
  state_->clock = &clock;
}

std::expected<SourceLease, SelectionError> SourceSelections::acquire(
    const SelectionRequest& request) {
  // The guard lives until the return, so the entry is already marked active when the gate is let
  // go.
  auto guard = admission_->enter();
  if (!guard)
    return refuse(SelectionError::unavailable);
  return acquire_admitted(request.input.import_ref, request.input.operation_id,
                          request.input.expected_revision, request.github_locator);
}

std::expected<SourceLease, SelectionError> SourceSelections::acquire_admitted(
    std::string_view import_ref, std::string_view operation_id, std::uint64_t revision,
    const std::optional<std::string>& github_locator) {
  Locked locked(*state_);
  if (!locked.usable() || !locked->generation)
    return refuse(SelectionError::unavailable);
  auto& entries = locked->entries;
  const auto now = locked->clock->now();
  // Expiry happens here, on the next acquire, not on a timer. An idle entry made at second 0 is
  // kept at 1799 and dropped at 1800. Sweeping before the lookup and the size check keeps stale
  // entries from blocking a new request.
  std::erase_if(entries, [&](const auto& item) {
    const Entry& e = item.second;
    return !e.active && !e.submitting && !e.confirmed && now - e.created >= kEntryLifetime;
  });

  const std::string key(operation_id);
  if (const auto at = entries.find(key); at != entries.end()) {
    Entry& entry = at->second;
    // An operation id stands for one exact request; reusing it with another import, revision or
    // locator is a conflict, even while the entry is idle.
    if (entry.import_ref != import_ref || entry.revision != revision ||
        entry.github_locator != github_locator) {
      return refuse(SelectionError::request_conflict);
    }
    if (entry.active)
      return refuse(SelectionError::in_progress);
    // A retry takes over the existing entry with its pick, and does not count against the limit.
    entry.active = true;
  } else {
    // With 64 entries left after the sweep, a new operation id is refused; known ones still get
    // through.
    if (entries.size() >= kMaxEntries)
      return refuse(SelectionError::too_many);
    Entry entry;
    entry.import_ref = std::string(import_ref);
    entry.operation_id = key;
    entry.revision = revision;
    entry.github_locator = github_locator;
    entry.created = now;
    entry.active = true;
    entries.emplace(key, std::move(entry));
  }
  return SourceLease(key, state_, admission_);
}

std::expected<NativeAction, std::string> SourceSelections::begin_native_action(
    const WorkflowAction& action) {
  if (!needs_lease(action.action))
    return NativeAction(NoLeaseNeeded{});
  auto guard = admission_->enter();
  if (!guard)
    return std::unexpected(guard.error());
  {
    Locked locked(*state_);
    if (!locked.usable())
      return std::unexpected(std::string(kActionRefused));
    // The import's newest live selection, not whichever the map happens to hold first.
    Entry* found = nullptr;
    // On equal revisions the first in map order, the smaller operation id, is kept.
    for (auto& [_, entry] : locked->entries) {
      if (entry.import_ref == action.import_ref && !entry.superseded &&
          (found == nullptr || entry.revision > found->revision)) {
        found = &entry;
      }
    }
    if (found != nullptr) {
      // When the newest selection is busy the action is refused; an older idle one is not taken
      // instead.
      if (found->active)
        return std::unexpected(std::string(kActionRefused));
      found->active = true;
      // The lease carries the operation id of the selection found, which may differ from the one
      // in the action.
      return NativeAction(SourceLease(found->operation_id, state_, admission_));
    }
  }
  // acquire enters the gate and locks the registry again. The block above has already dropped the
  // lock, since one thread cannot lock a std::mutex twice.
  guard->release();
  auto leased = acquire(SelectionRequest{
      {action.import_ref, action.operation_id, action.expected_revision}, std::nullopt});
  if (!leased)
    return std::unexpected(std::string(kActionRefused));
  return NativeAction(std::move(*leased));
}

std::expected<bool, std::string> SourceSelections::update_idle() const {
  Locked locked(*state_);
  if (!locked.usable())
    return std::unexpected(std::string(kOwnershipUnavailable));
  // Only held leases count: a selection still waiting for its answer without a lease is idle.
  return std::none_of(locked->entries.begin(), locked->entries.end(),
                      [](const auto& item) { return item.second.active; });
}

std::expected<std::string, SourceFault> SourceSelections::current_generation() const {
  Locked locked(*state_);
  if (!locked.usable())
    return std::unexpected(SourceFault(Kind::PolicyUnavailable));
  if (!locked->generation)
    return std::unexpected(SourceFault(Kind::DependencyUnavailable));
  return *locked->generation;
}

std::expected<std::shared_ptr<const SourceDirectory>, SourceFault> SourceSelections::current_handle(
    const StoredSource& stored, std::string_view selection_ref) const {
  Locked locked(*state_);
  if (!locked.usable())
    return std::unexpected(SourceFault(Kind::PolicyUnavailable));
  for (const auto& [_, entry] : locked->entries) {
    if (entry.superseded || !entry.candidate || entry.import_ref != stored.import_ref)
      continue;
    const Candidate& c = *entry.candidate;
    // The generation must match too, so a selection stored by an earlier run finds no folder here
    // even if its reference is the same.
    if (c.selection.selection_ref == selection_ref && c.generation == stored.native_generation &&
        c.handle) {
      return c.handle;
    }
  }
  // A null handle means no match; the error side is kept for an unusable registry.
  return std::shared_ptr<const SourceDirectory>();
}

// Faults are tested from the record outwards: an invalid record, then no selection, then a
// repository, which has no local folder, then a folder not registered in this run.
std::expected<SourceDirectory, SourceFault> SourceSelections::resolve_current(
    const StoredSource& stored) const {
  if (!stored.valid())
    return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
  if (!stored.selection)
    return std::unexpected(SourceFault(Kind::SourceChanged));
  if (stored.selection->mode == source_types::SourceMode::github)
    return std::unexpected(SourceFault(Kind::DependencyUnavailable));
  CALDERMOSS_TRY(handle, current_handle(stored, stored.selection->selection_ref));
  if (!handle)
    return std::unexpected(SourceFault(Kind::SourceChanged));
  // The registry lock is already dropped here, so the folder check holds up no other command; the
  // shared handle keeps the folder open meanwhile.
  return handle->current_picked();
}

std::expected<bool, std::string> SourceSelections::available(const StoredSource& stored) const {
  if (!stored.selection)
    return false;
  // A repository selection needs no handle, so the registry is not consulted.
  if (stored.selection->mode == source_types::SourceMode::github)
    return true;
  auto handle = current_handle(stored, stored.selection->selection_ref);
  if (!handle)
    return std::unexpected(handle.error().user_text());
  if (!*handle)
    return false;
  // A folder that fails its check is reported as unavailable, not as an error.
  return (*handle)->current_picked().has_value();
}

void SourceSelections::reconcile_terminal(std::string_view import_ref, types::Status status) {
  if (status != types::Status::activated && status != types::Status::cancelled)
    return;
  Locked locked(*state_);
  if (!locked.usable())
    return;
  // Cancelling retires every entry of the import; activation retires those with a pick and leaves
  // one that has not picked yet. Entries under a lease are only marked, and go when it is
  // released.
  const bool every_entry = status == types::Status::cancelled;
  for (auto& [_, entry] : locked->entries) {
    if (entry.import_ref == import_ref && (every_entry || entry.candidate))
      entry.superseded = true;
  }
  remove_settled(locked.state());
}

}  // namespace caldermoss::imports::source_registry
