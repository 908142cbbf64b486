#pragma once

// One native operation per import at a time. An operation proves it holds the import by owning a
// Busy; dropping it releases the import, wakes whoever waits for it and forgets the entry when
// nothing worth keeping is left.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/types/status_view.hpp"

namespace caldermoss::imports::source_copy_lifecycle {

using source_copy_manager::EntryHandle;
using source_copy_manager::NativeCopyImports;
using source_fault::SourceFault;

inline constexpr std::string_view kOwnershipUnavailable = "Import ownership is unavailable.";
inline constexpr std::string_view kStillSettling =
    "The current native import operation is still settling.";
inline constexpr std::string_view kOperationEnded = "This native import operation has ended.";

class Busy {
 public:
  Busy(Busy&& other) noexcept;
  Busy& operator=(Busy&& other) noexcept;
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy();

  const NativeCopyImports& service() const { return service_; }
  const EntryHandle& entry() const { return entry_; }
  // Releases now instead of at destruction.
  void release();

 private:
  friend std::expected<Busy, std::string> claim(const NativeCopyImports&, EntryHandle);
  Busy(NativeCopyImports service, EntryHandle entry)
      : service_(std::move(service)), entry_(std::move(entry)) {}

  NativeCopyImports service_;
  EntryHandle entry_;
};

// Claims `entry`, which must still be the import's current entry.
std::expected<Busy, std::string> claim(const NativeCopyImports& service, EntryHandle entry);

std::optional<EntryHandle> existing_entry(const NativeCopyImports& service,
                                          std::string_view import_ref);

// Clears the claim when asked, then forgets the entry if it is idle and holds nothing.
void retire_idle(const NativeCopyImports& service, const EntryHandle& entry, bool clear_claim);

// Whether nothing of the pipeline runs, for the update gate.
std::expected<bool, std::string> update_idle(const NativeCopyImports& service);

// Applies the import service's view of one import.
void reconcile_terminal(const NativeCopyImports& service, const types::StatusView& view,
                        bool force);

void stop_all(const NativeCopyImports& service);

struct ShutdownTiming {
  std::chrono::nanoseconds claims = std::chrono::seconds(12);
  std::chrono::nanoseconds recheck = std::chrono::milliseconds(25);
  std::chrono::nanoseconds grace = std::chrono::seconds(10);
};

// Closes the service, stops everything and records interrupted source checks as settled. True
// only when every entry was stopped and recorded.
bool shutdown(const NativeCopyImports& service, const ShutdownTiming& timing = {});

std::expected<void, SourceFault> record_source_shutdown(const NativeCopyImports& service,
                                                        const EntryHandle& entry);

}  // namespace caldermoss::imports::source_copy_lifecycle
