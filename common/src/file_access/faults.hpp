#pragma once

// The faults the file helpers return, and the checks a long walk makes between its steps.

#include <cstdint>
#include <expected>
#include <string_view>

#include "file_fault/file_fault.hpp"

namespace caldermoss::file_access {

using file_fault::Fault;
using file_fault::SourceLimit;

// What a walk over a tree needs from whoever may stop it: a full check between steps, a cheap
// look at the caller's own cancellation inside tight loops, and how many entries and levels it may
// visit. A caller's control type offers it through a `walk_hooks(control)` found next to that type,
// so any such control can be passed where a WalkControl is taken. It refers to the control: it
// lives no longer than the call it is passed to.
class WalkControl {
 public:
  struct Hooks {
    const void* control = nullptr;
    std::expected<void, Fault> (*check)(const void* control) = nullptr;
    bool (*own_cancelled)(const void* control) = nullptr;
    std::uint64_t max_entries = 0;
    std::uint64_t max_depth = 0;
  };

  template <class Control>
  requires requires(const Control& control) {
    { walk_hooks(control) } -> std::same_as<Hooks>;
  }
  WalkControl(const Control& control)  // NOLINT: implicit on purpose
      : hooks_(walk_hooks(control)) {}
  explicit WalkControl(const Hooks& hooks) : hooks_(hooks) {}

  std::expected<void, Fault> check() const { return hooks_.check(hooks_.control); }
  bool own_cancelled() const { return hooks_.own_cancelled(hooks_.control); }
  std::uint64_t max_entries() const { return hooks_.max_entries; }
  std::uint64_t max_depth() const { return hooks_.max_depth; }

 private:
  Hooks hooks_;
};

namespace faults {

using K = Fault::Kind;
inline Fault unsafe_path() {
  return K::UnsafePath;
}
inline Fault source_changed() {
  return K::SourceChanged;
}
inline Fault access_denied() {
  return K::AccessDenied;
}
inline Fault cancelled() {
  return K::Cancelled;
}
inline Fault evidence_incomplete() {
  return K::EvidenceIncomplete;
}
inline Fault limit_exceeded() {
  return K::LimitExceeded;
}
inline Fault dependency_unavailable() {
  return K::DependencyUnavailable;
}
inline Fault policy_unavailable() {
  return K::PolicyUnavailable;
}
inline Fault shutdown_unconfirmed() {
  return K::ShutdownUnconfirmed;
}

enum class Bound { file_bytes, entries };
inline Fault bound(Bound b, std::uint64_t max, std::uint64_t observed) {
  return Fault::bound_exceeded(
      b == Bound::file_bytes ? SourceLimit::FileBytes : SourceLimit::Entries, max, observed);
}

// A relative path of checked components separated by "/": not empty, no leading "/", no empty,
// "." or ".." segment. Stricter portability rules sit on top of this where a feature needs them.
std::expected<void, Fault> portable(std::string_view relative);

}  // namespace faults
}  // namespace caldermoss::file_access
