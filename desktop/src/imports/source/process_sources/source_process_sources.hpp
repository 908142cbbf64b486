#pragma once

// Where native jobs of an imported project run: the owned copy itself, opened only after the
// directory on disk is proven to be that copy, and the record that admits a job to run in it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "file_access/directory.hpp"
#include "imports/source/copy/types/source_copy_types.hpp"
#include "json/strict_json.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_process_sources {

using file_access::SourceDirectory;
using source_copy_types::OwnedImportCopy;
using source_fault::InspectionControl;
using source_fault::SourceFault;

inline constexpr std::string_view kCopyMarkerName = "caldermoss-import-copy.json";
inline constexpr std::uint64_t kCopyMarkerLimit = 16384;
inline constexpr std::uint64_t kHeadLimit = 4096;
inline constexpr std::string_view kNoVariant =
    "data did not match any variant of untagged enum ProcessSource";

struct ProcessSource {
  OwnedImportCopy copy;

  // Whatever is wrong inside, the error is the one fixed message.
  static std::expected<ProcessSource, json::ReadError> from_json(const json::Value& value,
                                                                 std::string_view path = {});
};

// The copy's working directory by handle, once its identity, its .git, the marker's digest and
// the branch HEAD names all match the record. Changes nothing on disk.
std::expected<SourceDirectory, SourceFault> held_root(const ProcessSource& source,
                                                      const InspectionControl& control);

struct DirectSourceAdmission {
  std::string kind;
  std::string importRef;
  std::string copyOperationId;
  std::string sourceReceiptRef;
  std::string activationReceiptRef;
  std::uint64_t sourceRevision = 0;
  std::string baselineSha;

  bool operator==(const DirectSourceAdmission&) const = default;

  static std::expected<DirectSourceAdmission, json::ReadError> from_json(
      const json::Value& value, std::string_view path = {});
  bool valid() const;
  // Valid and naming this very copy.
  bool admits(const OwnedImportCopy& copy) const;
  json::Value to_json() const;
  std::expected<std::string, json::WriteError> write() const;
};

}  // namespace caldermoss::imports::source_process_sources
