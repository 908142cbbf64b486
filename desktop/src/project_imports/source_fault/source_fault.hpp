#pragma once

// The one failure family of the native source steps (reading a source folder, inspecting a
// repository, running Git or another supervised child, copying, cleaning up), with the fixed user
// text of every fault and the JSON form in which faults cross process and file boundaries.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace caldermoss::project_imports::source_fault {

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

inline constexpr std::array<std::string_view, 8> kSourceLimitNames = {
    "file_bytes", "total_bytes",   "folder_scan_bytes", "entries",
    "depth",      "history_bytes", "output_bytes",      "elapsed_millis"};

std::string_view json_name(SourceLimit limit);
std::optional<SourceLimit> source_limit_from_name(std::string_view name);

class SourceFault {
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
  constexpr SourceFault(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit on purpose

  // The fault constructors for file paths: the path is kept only when it may be shown to the user
  // (see diagnostic_path), so callers can pass any relative path they met.
  static SourceFault files_only_incomplete(std::string_view path);
  static SourceFault file_too_large(std::string_view path, std::uint64_t max,
                                    std::uint64_t observed);

  // Field-exact constructors, for readers and for paths already judged.
  static SourceFault files_only_incomplete_at(std::optional<std::string> path);
  static SourceFault source_file_too_large(std::optional<std::string> path, std::uint64_t max,
                                           std::uint64_t observed);
  static SourceFault selected_changes_too_large(std::uint64_t max, std::uint64_t observed);
  static SourceFault bound_exceeded(SourceLimit bound, std::uint64_t max, std::uint64_t observed);

  Kind kind() const { return kind_; }
  const std::optional<std::string>& path() const { return path_; }
  std::uint64_t max() const { return max_; }
  std::uint64_t observed() const { return observed_; }
  SourceLimit bound() const { return bound_; }

  // The fixed English text shown to the user.
  std::string user_text() const;

  friend bool operator==(const SourceFault&, const SourceFault&) = default;

 private:
  Kind kind_;
  std::optional<std::string> path_;
  std::uint64_t max_ = 0;
  std::uint64_t observed_ = 0;
  SourceLimit bound_ = SourceLimit::FileBytes;
};

// "auth_required", "source_file_too_large", ...
std::string_view json_name(SourceFault::Kind kind);
// The 41 names and the two legacy names that read as policy_unavailable.
std::optional<SourceFault::Kind> fault_kind_from_name(std::string_view name);

// 1023 bytes, 1.0 KiB, 256.0 MiB, 2.0 GiB.
std::string format_size(std::uint64_t bytes);

// The path itself when it may appear in a user text: safe text of at most 128 characters, a
// portable relative path, and not the name of a secret-bearing file. Otherwise nothing.
std::optional<std::string> diagnostic_path(std::string_view path);

}  // namespace caldermoss::project_imports::source_fault
