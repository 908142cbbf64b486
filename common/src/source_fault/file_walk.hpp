#pragma once

// How the file helpers see an import's control: its full check, its own flag and its ceilings.

#include <expected>

#include "file_access/faults.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::source_fault {

inline file_access::WalkControl::Hooks walk_hooks(const InspectionControl& control) {
  file_access::WalkControl::Hooks hooks;
  hooks.control = &control;
  hooks.check = [](const void* c) -> std::expected<void, file_fault::Fault> {
    return static_cast<const InspectionControl*>(c)->check();
  };
  // Only the control's own flag: checked between steps where the outer flag and the deadline
  // wait for the next full check.
  hooks.own_cancelled = [](const void* c) {
    return static_cast<const InspectionControl*>(c)->cancel_token().stop_requested();
  };
  hooks.max_entries = control.limits().max_entries;
  hooks.max_depth = control.limits().max_depth;
  return hooks;
}

}  // namespace caldermoss::source_fault
