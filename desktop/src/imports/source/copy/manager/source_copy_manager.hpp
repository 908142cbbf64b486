#pragma once

// The native half of every import in progress: one entry per import, holding what its native
// work keeps between steps (the review, the GitHub check, the running source process, the pending
// completion, the captured environment sources), the flags that say whether work runs and whether
// the entry may be forgotten, and the stop of its work. A clone shares everything.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "admission/admission.hpp"
#include "async_runtime/notifier.hpp"
#include "imports/source/copy/environment/source_copy_environment.hpp"
#include "imports/source/copy/manager/cancellations.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "imports/source/types/entry/source_entry_types.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::imports::source_copy_manager {

using source_fault::SourceFault;

// The identifying part of an inspection: whose import, which source revision, which inspection.
struct InspectionBinding {
  std::string import_ref;
  std::uint64_t source_revision = 0;
  std::string inspection_ref;
  bool github = false;  // a GitHub version inspection, matched against the GitHub check

  friend bool operator==(const InspectionBinding&, const InspectionBinding&) = default;
};

// Something an entry keeps that may own a supervised child.
class SupervisedHolding {
 public:
  virtual ~SupervisedHolding() = default;
  // No child of it is left.
  virtual bool process_idle() = 0;
  virtual std::expected<void, SourceFault> stop_process(std::chrono::nanoseconds grace) = 0;
};

// The entry's view of a source review.
class ReviewHolding : public SupervisedHolding {
 public:
  // The review carries its approval.
  virtual bool approved() const = 0;
  // The binding of the review's current inspection, if it holds one.
  virtual std::optional<InspectionBinding> inspection() const = 0;
  // One page of the entries the inspection `inspection_ref` found; no cursor asks for the first.
  // A holding that cannot page answers that nothing can be shown.
  virtual std::expected<source_entry_types::SourceReviewPage, SourceFault> page(
      std::string_view inspection_ref, const std::optional<std::string>& cursor);
};

// The entry's view of a GitHub repository check.
class GithubCheckHolding : public SupervisedHolding {
 public:
  virtual bool matches(const InspectionBinding& inspection) const = 0;
};

// A source completion kept until the import service has taken it.
struct PendingCompletion {
  std::string operation_id;
  std::string bytes;
};

// The environment files a copy noted for the environment step, which reads them once.
using EnvironmentSources =
    std::shared_ptr<const source_copy_environment::CapturedEnvironmentSources>;

template <class T>
struct Slot {
  std::mutex mutex;
  T value{};
};

// The stop of an import's native work. Each run of the import starts from a fresh source, so a
// stop asked of an earlier run does not end the next one; tokens handed out before stay stopped.
class EntryStop {
 public:
  void request_stop() {
    std::lock_guard lock(mutex_);
    source_.request_stop();
  }
  bool stop_requested() const {
    std::lock_guard lock(mutex_);
    return source_.stop_requested();
  }
  std::stop_token token() const {
    std::lock_guard lock(mutex_);
    return source_.get_token();
  }
  void renew() {
    std::lock_guard lock(mutex_);
    source_ = std::stop_source();
  }

 private:
  mutable std::mutex mutex_;
  std::stop_source source_;
};

struct CopyEntry {
  explicit CopyEntry(std::string key) : import_ref(std::move(key)) {}
  CopyEntry(const CopyEntry&) = delete;
  CopyEntry& operator=(const CopyEntry&) = delete;

  const std::string import_ref;
  EntryStop stop;
  // Notified whenever a claim on the entry is released.
  async_runtime::Notifier idle;
  // Lock order: source_process, review, github_check, environment_sources, completion.
  Slot<source_git_process::GitProcess> source_process;
  Slot<std::unique_ptr<ReviewHolding>> review;
  Slot<std::unique_ptr<GithubCheckHolding>> github_check;
  Slot<std::optional<EnvironmentSources>> environment_sources;
  Slot<std::optional<std::shared_ptr<const PendingCompletion>>> completion;
  Slot<std::optional<std::string>> source_operation;
  std::atomic<bool> discarded{false};
  std::atomic<bool> terminal{false};
  std::atomic<bool> claimed{false};
  std::atomic<bool> reconciliation_needed{false};
};

using EntryHandle = std::shared_ptr<CopyEntry>;

struct EntryMap {
  std::mutex mutex;
  std::map<std::string, EntryHandle, std::less<>> entries;
  bool broken = false;
};

inline constexpr std::string_view kSourceOwnershipUnavailable = "Source ownership is unavailable.";
inline constexpr std::string_view kSourceStillChecked =
    "The selected source is still being checked.";

class NativeCopyImports {
 public:
  NativeCopyImports(std::shared_ptr<source_registry::SourceSelections> selections,
                    std::optional<std::filesystem::path> root);

  // The entry of an import, created empty when absent.
  std::expected<EntryHandle, SourceFault> entry(std::string_view import_ref) const;
  // The private root, created owner-only and checked like every private directory.
  std::expected<std::filesystem::path, SourceFault> private_root() const;

  std::expected<bool, std::string> has_current_review(std::string_view import_ref) const;
  bool source_check_active(std::string_view import_ref) const;
  bool inspection_available(std::string_view import_ref, const InspectionBinding& shown) const;
  bool source_stop_requested(std::string_view import_ref) const;
  void note_source_reconciliation(std::string_view import_ref) const;
  bool source_reconciliation_needed(std::string_view import_ref) const;
  // Asks the import's native work to stop; never creates an entry.
  void stop(std::string_view import_ref) const;

  const std::optional<std::filesystem::path>& root() const { return root_; }
  const std::shared_ptr<EntryMap>& entries() const { return entries_; }
  const std::shared_ptr<source_registry::SourceSelections>& selections() const {
    return selections_;
  }
  // Requested once the service closes for good; shared by every clone.
  std::stop_token closed() const { return closed_.get_token(); }
  void close() const {
    std::stop_source shared = closed_;
    shared.request_stop();
  }
  const std::shared_ptr<CopyCancellations>& cancellations() const { return cancellations_; }
  const std::shared_ptr<admission::NativeAdmission>& admission() const { return admission_; }

 private:
  // Reads one flag of an existing entry; no entry reads as false.
  bool flag(std::string_view import_ref, std::atomic<bool> CopyEntry::*member) const;

  std::optional<std::filesystem::path> root_;
  std::shared_ptr<EntryMap> entries_ = std::make_shared<EntryMap>();
  std::shared_ptr<source_registry::SourceSelections> selections_;
  std::stop_source closed_;
  std::shared_ptr<CopyCancellations> cancellations_ = std::make_shared<CopyCancellations>();
  std::shared_ptr<admission::NativeAdmission> admission_ = admission::NativeAdmission::create();
};

}  // namespace caldermoss::imports::source_copy_manager
