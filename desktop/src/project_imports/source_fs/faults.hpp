#pragma once

// The fault family of the file layer and the few control questions it asks, in one place.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "project_imports/source_fault/inspection.hpp"
#include "project_imports/source_fault/source_fault.hpp"

namespace caldermoss::project_imports::source_fs {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_fault::SourceLimit;

namespace faults {

using K = SourceFault::Kind;
inline SourceFault unsafe_path() {
  return K::UnsafePath;
}
inline SourceFault source_changed() {
  return K::SourceChanged;
}
inline SourceFault access_denied() {
  return K::AccessDenied;
}
inline SourceFault cancelled() {
  return K::Cancelled;
}
inline SourceFault evidence_incomplete() {
  return K::EvidenceIncomplete;
}
inline SourceFault limit_exceeded() {
  return K::LimitExceeded;
}
inline SourceFault dependency_unavailable() {
  return K::DependencyUnavailable;
}
inline SourceFault policy_unavailable() {
  return K::PolicyUnavailable;
}
inline SourceFault shutdown_unconfirmed() {
  return K::ShutdownUnconfirmed;
}

enum class Bound { file_bytes, entries };
inline SourceFault bound(Bound b, std::uint64_t max, std::uint64_t observed) {
  return SourceFault::bound_exceeded(
      b == Bound::file_bytes ? SourceLimit::FileBytes : SourceLimit::Entries, max, observed);
}

// Only the control's own token: checked between steps where the outer token and the deadline
// wait for the next full check.
inline bool own_cancelled(const InspectionControl& c) {
  return c.cancel_token().stop_requested();
}
inline std::uint64_t entry_limit(const InspectionControl& c) {
  return c.limits().max_entries;
}
inline std::uint64_t depth_limit(const InspectionControl& c) {
  return c.limits().max_depth;
}

// A relative path of checked components separated by "/": not empty, no leading "/", no empty,
// "." or ".." segment. The import's full portability rules sit on top of this where they apply.
std::expected<void, SourceFault> portable(std::string_view relative);

}  // namespace faults
}  // namespace caldermoss::project_imports::source_fs
