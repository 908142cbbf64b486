/*
 * Reads, writes and judges the two small records of an analysis: environment findings and field
 * diagnostics. The read and write pairs are plugged into the field table of the whole analysis,
 * which calls them for each list element. Limits are not applied while reading; they sit in the
 * two valid() functions, which the analysis calls later.
 */
#include "imports/discovery/analysis_types/findings.hpp"

#include <algorithm>

#include "imports/discovery/support_types/record_reading.hpp"
#include "imports/discovery/text/discovery_text.hpp"
#include "secret_vault/environment_name.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::discovery_analysis_types::findings {
namespace {

namespace record = json::record;
using discovery_text::field_text;
using record::nullable;
using record::required;
using record::Text;

// The classification and requiredAtUse may be null, which leaves the optional empty. A
// classification outside the name table is refused while reading.
constexpr auto kFinding = record::fields<EnvironmentFinding>(
    discovery_support_types::record::kRecord, required<Text>("key", &EnvironmentFinding::key),
    required<Text>("purpose", &EnvironmentFinding::purpose),
    nullable<record::Name<Classification, "not one of the accepted names">>(
        "classification", &EnvironmentFinding::classification),
    nullable<record::Bool>("requiredAtUse", &EnvironmentFinding::required_at_use),
    required<record::Texts>("requiredFor", &EnvironmentFinding::required_for));

constexpr auto kDiagnostic =
    record::fields<FindingDiagnostic>(discovery_support_types::record::kRecord,
                                      required<Text>("fieldName", &FindingDiagnostic::field_name),
                                      required<Text>("message", &FindingDiagnostic::message));

// The classification and required_at_use are not looked at, since reading has already limited them
// to an accepted name, a bool or nothing. An empty required_for passes.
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

bool valid(const std::vector<EnvironmentFinding>& findings) {
  // The size is compared first, so a list of 501 is refused without judging its entries. Keys are
  // not compared with each other.
  return findings.size() <= 500 && std::all_of(findings.begin(), findings.end(), &finding_valid);
}

bool FindingDiagnostic::valid() const {
  return one_line(field_name, 120) && one_line(message, 500);
}

std::expected<EnvironmentFinding, json::ReadError> read_environment_finding(
    const json::Value& value, std::string_view path) {
  // The path is passed on so that an error inside a list element can be reported at its place in
  // the outer record.
  return record::read_at(kFinding, value, path);
}

void write_environment_finding(const EnvironmentFinding& finding, json::Value& out) {
  record::write(kFinding, finding, out);
}

std::expected<FindingDiagnostic, json::ReadError> read_finding_diagnostic(const json::Value& value,
                                                                          std::string_view path) {
  return record::read_at(kDiagnostic, value, path);
}

void write_finding_diagnostic(const FindingDiagnostic& diagnostic, json::Value& out) {
  record::write(kDiagnostic, diagnostic, out);
}

}  // namespace caldermoss::imports::discovery_analysis_types::findings
