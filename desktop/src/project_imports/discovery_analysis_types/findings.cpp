/*
 * Checks, reads and writes the environment findings and the diagnostics that an accepted analysis
 * holds. The readers take strings of any length and lists of any size; the limits are applied by
 * the `valid` functions, so a record that was read without error can still be refused there.
 * Reader and writer of each record use the same member names and have to change together.
 */
#include "project_imports/discovery_analysis_types/findings.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "project_imports/discovery_support_types/record_reading.hpp"
#include "project_imports/discovery_text/discovery_text.hpp"
#include "secret_vault/environment_name.hpp"
#include "text/text.hpp"

namespace caldermoss::project_imports::discovery_analysis_types::findings {
namespace {

namespace record = discovery_support_types::record;
using discovery_text::field_text;

// `classification` and `required_at_use` are not looked at, so a finding that leaves both
// undecided is still valid. An empty `required_for` passes too.
bool finding_valid(const EnvironmentFinding& f) {
  return secret_vault::is_environment_name(f.key) && field_text(f.purpose, 500) &&
         f.required_for.size() <= 20 &&
         std::all_of(f.required_for.begin(), f.required_for.end(),
                     [](const std::string& use) { return field_text(use, 120); });
}

// A diagnostic is one line: no control character at all, tabs and line breaks included.
bool one_line(std::string_view text, std::uint64_t max_bytes) {
  return discovery_text::content(text, max_bytes, true) && !text::contains_control(text);
}

}  // namespace

// One bad finding refuses the whole list; an empty list passes, and so does a key that occurs
// twice.
bool valid(const std::vector<EnvironmentFinding>& findings) {
  return findings.size() <= 500 && std::all_of(findings.begin(), findings.end(), &finding_valid);
}

bool FindingDiagnostic::valid() const {
  return one_line(field_name, 120) && one_line(message, 500);
}

std::expected<EnvironmentFinding, json::ReadError> read_environment_finding(
    const json::Value& value, std::string_view path) {
  CALDERMOSS_TRY(r, record::object(value, path));
  EnvironmentFinding f;
  CALDERMOSS_TRY_ASSIGN(f.key, r.string("key"));
  CALDERMOSS_TRY_ASSIGN(f.purpose, r.string("purpose"));
  // Null reads as no value, while a missing member is an error; the same holds for `requiredAtUse`
  // below.
  CALDERMOSS_TRY_ASSIGN(
      f.classification,
      record::nullable<Classification>(r, "classification", &types::read_enum<Classification>));
  CALDERMOSS_TRY_ASSIGN(
      f.required_at_use,
      record::nullable<bool>(r, "requiredAtUse", [](const json::Value& v, std::string_view p) {
        return json::as_bool(v, p);
      }));
  CALDERMOSS_TRY_ASSIGN(f.required_for, record::strings(r, "requiredFor"));
  CALDERMOSS_CHECK(r.finish());
  return f;
}

void write_environment_finding(const EnvironmentFinding& f, json::Value& out) {
  out = json::Value::object();
  out["key"] = f.key;
  out["purpose"] = f.purpose;
  // Written as null when unset, because the reader needs the member to be there.
  out["classification"] = f.classification
                              ? json::Value(std::string(named_enum::to_string(*f.classification)))
                              : json::Value(nullptr);
  // The condition asks whether there is a value, not what it is: a stored false is written as
  // false, and only an unset one as null.
  out["requiredAtUse"] = f.required_at_use ? json::Value(*f.required_at_use) : json::Value(nullptr);
  out["requiredFor"] = record::string_array(f.required_for);
}

std::expected<FindingDiagnostic, json::ReadError> read_finding_diagnostic(const json::Value& value,
                                                                          std::string_view path) {
  CALDERMOSS_TRY(r, record::object(value, path));
  FindingDiagnostic d;
  CALDERMOSS_TRY_ASSIGN(d.field_name, r.string("fieldName"));
  CALDERMOSS_TRY_ASSIGN(d.message, r.string("message"));
  CALDERMOSS_CHECK(r.finish());
  return d;
}

void write_finding_diagnostic(const FindingDiagnostic& d, json::Value& out) {
  out = json::Value::object();
  out["fieldName"] = d.field_name;
  out["message"] = d.message;
}

}  // namespace caldermoss::project_imports::discovery_analysis_types::findings
