/*
 * Tests commit identifiers and parses record text, keeping no state between calls.
 */
#include "imports/discovery/support_types/record_reading.hpp"

#include "digest/digest.hpp"

namespace caldermoss::imports::discovery_support_types::record {

bool commit_sha(std::string_view text) {
  // A 41-digit text is refused on its length, before its digits are looked at.
  return (text.size() == 40 || text.size() == 64) && digest::is_lower_hex(text);
}

Read<json::Value> parse_strict(std::string_view text) {
  json::ReadOptions options;
  options.duplicate_members = json::DuplicateMembers::reject;
  return json::parse(text, options);
}

}  // namespace caldermoss::imports::discovery_support_types::record
