/*
 * Declares the findings and diagnostics that make up two lists of an analysis, with their JSON
 * functions and validity checks. The read functions build a struct from JSON, and valid() then
 * judges it: for findings the whole list at once, for a diagnostic one at a time.
 */
#pragma once

// What an analysis found about single things of the project: the environment values it needs and
// diagnostics about named fields.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::discovery_analysis_types::findings {

// The order matters: the name table below is matched by position, so a new value needs its name at
// the same place, and the table's template argument must remain the last value.
enum class Classification : std::uint8_t { credential, ordinary, public_value, file, global_auth };
// The third name differs from its enumerator because public is a C++ keyword: public_value is
// written "public".
inline constexpr auto kClassificationNames = named_enum::name_table<Classification::global_auth>(
    {"credential", "ordinary", "public", "file", "global_auth"});
// The argument's value is unused; its type alone selects this table among the overloads.
constexpr const auto& enum_names(Classification) {
  return kClassificationNames;
}

struct EnvironmentFinding {
  std::string key;
  std::string purpose;
  // Empty when the JSON holds null.
  std::optional<Classification> classification;
  std::optional<bool> required_at_use;
  std::vector<std::string> required_for;

  friend bool operator==(const EnvironmentFinding&, const EnvironmentFinding&) = default;
};

// Every finding of the list acceptable: at most 500, named by environment names.
bool valid(const std::vector<EnvironmentFinding>& findings);

struct FindingDiagnostic {
  std::string field_name;
  std::string message;

  bool valid() const;
  friend bool operator==(const FindingDiagnostic&, const FindingDiagnostic&) = default;
};

std::expected<EnvironmentFinding, json::ReadError> read_environment_finding(
    const json::Value& value, std::string_view path);
void write_environment_finding(const EnvironmentFinding& finding, json::Value& out);
std::expected<FindingDiagnostic, json::ReadError> read_finding_diagnostic(const json::Value& value,
                                                                          std::string_view path);
void write_finding_diagnostic(const FindingDiagnostic& diagnostic, json::Value& out);

}  // namespace caldermoss::imports::discovery_analysis_types::findings
