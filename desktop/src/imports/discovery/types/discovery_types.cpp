/*
 * Checks the head of a change request and writes it as JSON. The writer does not call valid(), so
 * a caller that needs the check makes it first.
 */
#include "imports/discovery/types/discovery_types.hpp"

#include <nlohmann/json.hpp>

#include "imports/discovery/support_types/record_reading.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::discovery_types {

bool DiscoveryMutation::valid() const {
  using discovery_support_types::record::safe_integer;
  // The expected revision must be at least 1, while a source revision of 0 is accepted; both stop
  // at 2^53 - 1.
  return safe_text::uuid(import_ref) && safe_text::uuid(operation_id) &&
         safe_integer(expected_revision) && safe_integer(source_revision, 0);
}

json::Value write_discovery_mutation(const DiscoveryMutation& m) {
  // Keys in sorted order, as the request bodies built from it are written.
  json::Value out = json::Value::object();
  out["expectedRevision"] = m.expected_revision;
  out["importRef"] = m.import_ref;
  out["operationId"] = m.operation_id;
  out["sourceRevision"] = m.source_revision;
  return out;
}

}  // namespace caldermoss::imports::discovery_types
