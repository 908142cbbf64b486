#pragma once

// The grant of one copy, as the import service hands it out, and the exchanges that open with
// its identity: every request about the copy starts from {nativeGeneration, nonce, operationRef}.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "imports/source/types/source_types.hpp"
#include "imports/source/worker_http/source_worker_http.hpp"
#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"
#include "source_fault/inspection.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_copy_worker {

using source_fault::SourceFault;

// What the copy service reads of a copy plan. The whole plan travels on unchanged in `raw` for
// the copy's data path, which owns its full reading.
struct CopyPlanFields {
  std::shared_ptr<const json::Value> raw;
  std::string operation_id;
  std::string import_ref;
  std::uint64_t source_revision = 0;
  std::filesystem::path project_path;
  std::filesystem::path operation_path;
  std::string phase;

  bool valid() const;
  // The project already stands registered: what it holds is no longer the copy's to remove.
  bool registered() const { return phase == "registered"; }
};

struct CopyGrant {
  std::string operation_ref;
  std::string native_generation;
  std::string nonce;
  CopyPlanFields plan;
  source_types::StoredSource source;
  std::shared_ptr<const json::Value> review;      // none: absent or null
  std::shared_ptr<const json::Value> inspection;  // none: absent or null
  std::optional<std::string> review_ref;
  bool cancelled = false;
  bool stop_requested = false;
  bool recovery = false;
  bool cleanup_allowed = false;
  bool discard = false;

  bool valid() const;
  // {nativeGeneration, nonce, operationRef}: the identity every copy exchange starts from.
  json::Value body() const;
  // The copy-git exchange; `request`'s members are added to the body, replacing same names.
  std::expected<void, SourceFault> history(const source_worker_http::NativeImportHttp& client,
                                           const json::Value& request) const;
};

// 64 digits or lower-case letters a to f.
bool valid_nonce(std::string_view nonce);

// The members of `object` in ascending byte order of their names.
json::Value sorted_members(const json::Value& object);

// The copy-git failure codes as the faults the copy reports.
SourceFault history_fault(types::ErrorCode code);

// The limits of cleanup work, with a cancel flag nothing sets.
std::expected<source_fault::InspectionControl, SourceFault> cleanup_control();

struct CopyGrantForm {
  using type = source_copy_worker::CopyGrant;
  static std::expected<source_copy_worker::CopyGrant, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
  static void write(const source_copy_worker::CopyGrant& record, json::Value& out);
};
}  // namespace caldermoss::imports::source_copy_worker
