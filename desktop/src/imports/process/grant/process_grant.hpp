#pragma once

// The authority under which one imported command runs: the claim reply's grant, its checks, and
// the two records made from it (the guard binding of its directories and claim records, and the
// authority kept beside a launched run). Nothing of a command is prepared before `valid()`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/process/types/process_types.hpp"
#include "imports/source/guard/guard_records.hpp"
#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::imports::process_grant {

using process_types::ProcessCommon;
using process_types::WorkSourceAdmission;
using source_guard::GuardBinding;

inline constexpr std::string_view kGrantKind = "project_import_work_process";
inline constexpr std::string_view kKindRequired = "Process kind is required";
inline constexpr std::string_view kKindUnsupported = "Unsupported process kind";
inline constexpr std::uint64_t kMetadataRevisionLimit = 9007199254740992ULL;  // 2^53

// The project secret keys the user approved for this command.
struct WorkProjectEnvironment {
  std::string projectId;
  std::optional<std::uint64_t> metadataRevision;
  std::vector<std::string> approvedKeys;

  bool operator==(const WorkProjectEnvironment&) const = default;
  bool valid() const;
  static std::expected<WorkProjectEnvironment, json::ReadError> from_json(
      const json::Value& value, std::string_view path = {});
  json::Value to_json() const;
};

struct WorkProcessAuthority {
  WorkSourceAdmission sourceAdmission;
  WorkProjectEnvironment projectEnvironment;
};

// Valid and naming the grant's own copy (its kind and activation receipt are not compared).
bool matches_source(const WorkSourceAdmission& admission,
                    const process_types::ProcessSource& source);

struct ProcessGrant {
  ProcessCommon common;
  WorkProcessAuthority authority;

  // The claim reply's result. The reply was parsed already, so a repeated member has its last
  // value here.
  static std::expected<ProcessGrant, json::ReadError> from_json(const json::Value& value,
                                                                std::string_view path = {});
  bool valid() const;
};

GuardBinding guard_binding(const ProcessGrant& grant);
// {"sourceAdmission": ..., "projectEnvironment": ...}: the authority of a launched run.
json::Value metadata_binding(const ProcessGrant& grant);

struct ProcessGrantForm {
  using type = process_grant::ProcessGrant;
  static std::expected<process_grant::ProcessGrant, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
};

}  // namespace caldermoss::imports::process_grant
