#pragma once

// The head of a request that changes an import's discovery state: the import, the revisions the
// caller has seen, and this operation's identifier.

#include <cstdint>
#include <string>

#include "json/strict_json.hpp"

namespace caldermoss::imports::discovery_types {

struct DiscoveryMutation {
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::uint64_t source_revision = 0;
  std::string operation_id;

  bool valid() const;
  friend bool operator==(const DiscoveryMutation&, const DiscoveryMutation&) = default;
};

// A JSON object of the four members with its keys in sorted order.
json::Value write_discovery_mutation(const DiscoveryMutation& mutation);

}  // namespace caldermoss::imports::discovery_types
