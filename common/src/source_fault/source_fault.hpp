#pragma once

// The one failure family of the native source steps (reading a source folder, inspecting a
// repository, running Git or another supervised child, copying, cleaning up), with the fixed user
// text of every fault and the JSON form in which faults cross process and file boundaries.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file_fault/file_fault.hpp"

namespace caldermoss::source_fault {

using file_fault::SourceLimit;

inline constexpr std::array<std::string_view, 8> kSourceLimitNames = {
    "file_bytes", "total_bytes",   "folder_scan_bytes", "entries",
    "depth",      "history_bytes", "output_bytes",      "elapsed_millis"};

std::string_view json_name(SourceLimit limit);
std::optional<SourceLimit> source_limit_from_name(std::string_view name);

// The file layer's fault with the import's texts. It adds no data, so it converts both ways
// without loss.
class SourceFault : public file_fault::Fault {
 public:
  using Fault::Kind;
  using Fault::kKindCount;

  constexpr SourceFault(Kind kind) noexcept : Fault(kind) {}        // NOLINT: implicit on purpose
  SourceFault(const Fault& fault) : Fault(fault) {}                 // NOLINT: implicit on purpose
  SourceFault(Fault&& fault) noexcept : Fault(std::move(fault)) {}  // NOLINT: implicit on purpose

  // The fault constructors for file paths: the path is kept only when it may be shown to the user
  // (see diagnostic_path), so callers can pass any relative path they met.
  static SourceFault files_only_incomplete(std::string_view path);
  static SourceFault file_too_large(std::string_view path, std::uint64_t max,
                                    std::uint64_t observed);

  // Field-exact constructors, for readers and for paths already judged.
  static SourceFault files_only_incomplete_at(std::optional<std::string> path) {
    return Fault::files_only_incomplete_at(std::move(path));
  }
  static SourceFault source_file_too_large(std::optional<std::string> path, std::uint64_t max,
                                           std::uint64_t observed) {
    return Fault::source_file_too_large(std::move(path), max, observed);
  }
  static SourceFault selected_changes_too_large(std::uint64_t max, std::uint64_t observed) {
    return Fault::selected_changes_too_large(max, observed);
  }
  static SourceFault bound_exceeded(SourceLimit bound, std::uint64_t max, std::uint64_t observed) {
    return Fault::bound_exceeded(bound, max, observed);
  }

  // The fixed English text shown to the user.
  std::string user_text() const;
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

}  // namespace caldermoss::source_fault
