#pragma once

// The failure family of file and source work: what went wrong (the kind) and, for the kinds that
// carry them, the path and the counts. Texts for the user and the wire forms belong to the feature
// that shows or sends a fault; this is only the value.

#include <cstdint>
#include <optional>
#include <string>

namespace caldermoss::file_fault {

// The kind of quantity a BoundExceeded fault names.
enum class SourceLimit : std::uint8_t {
  FileBytes,
  TotalBytes,
  FolderScanBytes,
  Entries,
  Depth,
  HistoryBytes,
  OutputBytes,
  ElapsedMillis,
};

class Fault {
 public:
  // Declaration order is the fault's index; do not reorder.
  enum class Kind : std::uint8_t {
    AuthRequired,
    GithubAccessDenied,
    GithubUnavailable,
    GithubTimeout,
    GithubRateLimited,
    GitAttributesMismatch,
    GitHeadUnborn,
    UnsafePath,
    DestinationOverlapsSource,
    CopyDestinationConflict,
    CopyDestinationUnavailable,
    LfsUnavailable,
    FilesOnlyIncomplete,      // path
    SourceFileTooLarge,       // path, max, observed
    SelectedChangesTooLarge,  // max, observed
    LfsSupportUnavailable,
    SubmoduleUnavailable,
    SourceChanged,
    LimitExceeded,
    BoundExceeded,  // bound, max, observed
    CopyDeadlineExceeded,
    CopyCommandTimedOut,
    CopyOutputLimitExceeded,
    CopyHistoryLimitExceeded,
    CopyHistoryDepthExceeded,
    CopyGitUnavailable,
    CopyGitAccessDenied,
    CopyGitRevisionUnavailable,
    CopyGitNetworkFailed,
    CopyGitStorageFailed,
    CopyGitConnectionUntrusted,
    CopyGitFailed,
    Cancelled,
    AccessDenied,
    DependencyUnavailable,
    PolicyUnavailable,
    EvidenceIncomplete,
    ShutdownUnconfirmed,
    UnsupportedGitMetadata,
    ExternalGitMetadata,
    SensitiveTrackedFile,
  };
  static constexpr std::size_t kKindCount = 41;

  // A fault without fields. Given a kind that has fields, those are empty (no path, zero counts).
  constexpr Fault(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit on purpose

  // Field-exact constructors: the path is kept as given.
  static Fault files_only_incomplete_at(std::optional<std::string> path) {
    Fault f(Kind::FilesOnlyIncomplete);
    f.path_ = std::move(path);
    return f;
  }
  static Fault source_file_too_large(std::optional<std::string> path, std::uint64_t max,
                                     std::uint64_t observed) {
    Fault f(Kind::SourceFileTooLarge);
    f.path_ = std::move(path);
    f.max_ = max;
    f.observed_ = observed;
    return f;
  }
  static Fault selected_changes_too_large(std::uint64_t max, std::uint64_t observed) {
    Fault f(Kind::SelectedChangesTooLarge);
    f.max_ = max;
    f.observed_ = observed;
    return f;
  }
  static Fault bound_exceeded(SourceLimit bound, std::uint64_t max, std::uint64_t observed) {
    Fault f(Kind::BoundExceeded);
    f.bound_ = bound;
    f.max_ = max;
    f.observed_ = observed;
    return f;
  }

  Kind kind() const { return kind_; }
  const std::optional<std::string>& path() const { return path_; }
  std::uint64_t max() const { return max_; }
  std::uint64_t observed() const { return observed_; }
  SourceLimit bound() const { return bound_; }

  friend bool operator==(const Fault&, const Fault&) = default;

 private:
  Kind kind_;
  std::optional<std::string> path_;
  std::uint64_t max_ = 0;
  std::uint64_t observed_ = 0;
  SourceLimit bound_ = SourceLimit::FileBytes;
};

}  // namespace caldermoss::file_fault
