/*
 * Reads, writes and judges the reference to one revision of a source document. The analysis code
 * uses it for the proposal's own reference and for the references that go with the preview drafts.
 */
#include "imports/discovery/evidence_types/discovery_evidence_types.hpp"

#include "digest/digest.hpp"
#include "imports/discovery/support_types/record_reading.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::discovery_evidence_types {
namespace {

namespace record = json::record;

constexpr auto kSourceEvidence = record::fields<SourceEvidence>(
    discovery_support_types::record::kRecord,
    record::required<record::Text>("ref", &SourceEvidence::ref),
    record::required<record::U64>("revision", &SourceEvidence::revision),
    record::required<record::Text>("digest", &SourceEvidence::digest));

}  // namespace

bool SourceEvidence::valid() const {
  // The length is tested apart from the digits, so a shortened digest fails even if its characters
  // are right, and upper-case digits fail at any length. Only the form is judged: the digest is
  // not compared with any content here.
  return safe_text::uuid(ref) && discovery_support_types::record::safe_integer(revision) &&
         digest.size() == 64 && digest::is_lower_hex(digest);
}

std::expected<SourceEvidence, json::ReadError> read_source_evidence(const json::Value& value,
                                                                    std::string_view path) {
  return json::record::read_at(kSourceEvidence, value, path);
}

void write_source_evidence(const SourceEvidence& evidence, json::Value& out) {
  json::record::write(kSourceEvidence, evidence, out);
}

}  // namespace caldermoss::imports::discovery_evidence_types
