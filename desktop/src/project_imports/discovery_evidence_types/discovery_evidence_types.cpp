/*
 * Checks, reads and writes the reference that ties a record to a revision and digest of its source
 * evidence; reading does not check the values, so `valid` has to follow.
 */
#include "project_imports/discovery_evidence_types/discovery_evidence_types.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "project_imports/discovery_support_types/record_reading.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::project_imports::discovery_evidence_types {

// Revision 0 is refused by the default minimum of 1. The digest's length is tested apart from its
// digits, because `is_lower_hex` sets no length of 64 itself.
bool SourceEvidence::valid() const {
  return safe_text::uuid(ref) && discovery_support_types::record::safe_integer(revision) &&
         digest.size() == 64 && digest::is_lower_hex(digest);
}

std::expected<SourceEvidence, json::ReadError> read_source_evidence(const json::Value& value,
                                                                    std::string_view path) {
  CALDERMOSS_TRY(r, discovery_support_types::record::object(value, path));
  SourceEvidence e;
  CALDERMOSS_TRY_ASSIGN(e.ref, r.string("ref"));
  CALDERMOSS_TRY_ASSIGN(e.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(e.digest, r.string("digest"));
  CALDERMOSS_CHECK(r.finish());
  return e;
}

void write_source_evidence(const SourceEvidence& e, json::Value& out) {
  out = json::Value::object();
  out["ref"] = e.ref;
  out["revision"] = e.revision;
  out["digest"] = e.digest;
}

}  // namespace caldermoss::project_imports::discovery_evidence_types
