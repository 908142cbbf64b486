#pragma once

// A crash-safe journal of one source check, kept in the copy service's private root. Each stage
// is its own file, written once under a temporary name and moved into place without replacing,
// so a restart can tell a check that never started from one that was stopped cleanly or one
// whose outcome still has to reach the import service.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "file_access/directory.hpp"
#include "json/strict_json.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_check_journal {

using file_access::SourceDirectory;
using source_fault::SourceFault;

// The application instance that runs a source operation.
struct SourceOwner {
  std::string generation;  // the native generation of the source selections
  std::string boot;        // the kernel's boot identity

  friend bool operator==(const SourceOwner&, const SourceOwner&) = default;
};

// The import service's open source operation, as its workflow shows it.
struct SourceOperation {
  std::string operation_id;
  std::optional<SourceOwner> owner;
  std::optional<std::string> legacy_observed_boot;

  bool valid() const;
  friend bool operator==(const SourceOperation&, const SourceOperation&) = default;
};

void write_owner(const SourceOwner& owner, json::Value& out);

inline constexpr std::string_view kPrepared = "prepared";
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kSettled = "settled";

inline constexpr std::uint64_t kRecordMaxBytes = 4096;
inline constexpr std::uint64_t kCompletionMaxBytes = 4194304;

// "source-check-<id>-<stage>.json", the id in its lower-case form so that an id echoed back in
// another letter case still names the same files.
std::string stage_file_name(std::string_view operation_id, std::string_view stage);

class CheckJournal {
 public:
  static std::expected<CheckJournal, SourceFault> create(SourceDirectory directory,
                                                         std::string import_ref,
                                                         std::string operation_id,
                                                         SourceOwner owner);
  // Nothing when the operation has no owner, fails its checks or has no journal here.
  static std::expected<std::optional<CheckJournal>, SourceFault> read(
      SourceDirectory directory, std::string_view import_ref, const SourceOperation& operation);
  // Removes every file of the operation's journal, temporaries included.
  static std::expected<void, SourceFault> retire_completed(const SourceDirectory& directory,
                                                           std::string_view operation_id);

  // Records a stage once; an existing stage is left as it is.
  std::expected<void, SourceFault> mark(std::string_view stage, std::string_view content);
  // Writes a stage that must not exist yet.
  std::expected<void, SourceFault> publish(std::string_view stage, std::string_view content);

  std::expected<bool, SourceFault> never_started() const;
  std::expected<bool, SourceFault> shutdown_recorded() const;
  std::expected<std::optional<std::string>, SourceFault> completion() const;

  const std::string& import_ref() const { return import_ref_; }
  const std::string& operation_id() const { return operation_id_; }
  const SourceOwner& owner() const { return owner_; }

  // The record as stored: compact JSON, members in this order.
  std::expected<std::string, json::WriteError> record_json() const;

 private:
  CheckJournal(std::string import_ref, std::string operation_id, SourceOwner owner,
               std::optional<SourceDirectory> directory)
      : import_ref_(std::move(import_ref)),
        operation_id_(std::move(operation_id)),
        owner_(std::move(owner)),
        directory_(std::move(directory)) {}

  std::string import_ref_;
  std::string operation_id_;
  SourceOwner owner_;
  std::optional<SourceDirectory> directory_;
};

}  // namespace caldermoss::imports::source_check_journal
