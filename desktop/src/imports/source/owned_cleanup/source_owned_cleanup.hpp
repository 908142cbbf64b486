#pragma once

// Finishing a copy that did not end normally: stop what the import runs, let the import service
// settle its side, make sure nothing still works in the copy's operation directory, remove the
// copy when the service allows it, and report the outcome.

#include <expected>
#include <functional>
#include <string_view>

#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/copy/worker/grant/grant.hpp"
#include "imports/source/worker_http/source_worker_http.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_owned_cleanup {

using source_copy_worker::CopyGrant;
using source_copy_worker::CopyPlanFields;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::string_view kOwnershipPending =
    "Confirm pending environment or process ownership before removing the copy.";
inline constexpr std::string_view kMobileQaLabel = "caldermoss-mobile-qa:";

// The owned copy's own operations that removal needs. The copy's data path provides them.
struct OwnedCopyAccess {
  // Whether the copy recorded its completion (complete.json).
  std::function<std::expected<bool, SourceFault>(const CopyPlanFields&, const InspectionControl&)>
      completed;
  // Removes the copy: its tree or promoted project directory, then the operation directory.
  std::function<std::expected<void, SourceFault>(const CopyPlanFields&, const InspectionControl&)>
      discard;
};

// Asks the import service to settle its side of the copy; false unless it confirms.
bool sidecar_stopped(const CopyGrant& grant, const source_worker_http::NativeImportHttp& client);

// No process still works in the operation directory, as the process list shows.
std::expected<bool, SourceFault> copy_processes_stopped(const CopyPlanFields& plan,
                                                        const InspectionControl& control);
// The same judgement on a listing already taken.
bool listing_shows_work_in(std::string_view listing, std::string_view operation_path);

// Removes the copy. True: nothing of it remains. False: it was kept (a completed copy without
// force, or a project that is already registered).
std::expected<bool, SourceFault> discard_copy(const CopyPlanFields& plan,
                                              const InspectionControl& control, bool force,
                                              const OwnedCopyAccess& access);

// Reports and settles a failed copy. Never fails; whatever it cannot do it leaves as it is.
void finish_copy_failure(const CopyGrant& grant, const source_copy_manager::EntryHandle& entry,
                         const source_worker_http::NativeImportHttp& client, SourceFault fault,
                         const OwnedCopyAccess& access);

}  // namespace caldermoss::imports::source_owned_cleanup
