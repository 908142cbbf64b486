#pragma once

// The installed release an update transaction replaces, and where the runtime files it needs
// for a repair are kept when they are not in its own stage.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/update/error/error.hpp"
#include "updates/catalog/catalog.hpp"
#include "updates/catalog/contracts/catalog_contracts.hpp"

namespace caldermoss::updates::transaction_predecessor {

using catalog::ReleaseBinding;
using catalog_contracts::CatalogReference;
using catalog_contracts::Environment;
using error::UpdateError;
using runtime::requirements::AppRuntimeRequirement;
using runtime::requirements::RequiredRuntime;

// The update-download origin of each environment, as this build is configured: catalog
// references are only believed when they point there.
struct EnvironmentOrigins {
  std::string staging;
  std::string production;
  const std::string& of(Environment environment) const {
    return environment == Environment::production ? production : staging;
  }
};

// Where the catalog of `generation` lives below `origin`.
std::string catalog_url(std::string_view origin, std::uint64_t generation);

// The runtime requirement an application of `binding` carries, for `runtime`.
AppRuntimeRequirement binding_requirement(const ReleaseBinding& binding,
                                          const RequiredRuntime& runtime);

struct RepairLocator {
  std::string id;  // the transaction whose stage holds the runtime pair
  RequiredRuntime runtime;
  friend bool operator==(const RepairLocator&, const RepairLocator&) = default;
};

struct Predecessor {
  std::string id;
  ReleaseBinding binding;
  CatalogReference reference;
  std::optional<RepairLocator> repair_only;

  // Checked against the transaction that holds it (its id and binding). A version that does not
  // read is UPDATE_VERSION_REJECTED, anything else UPDATE_TRANSACTION_INVALID.
  std::expected<void, UpdateError> validate(std::string_view holder_id,
                                            const ReleaseBinding& holder,
                                            const EnvironmentOrigins& origins) const;
  friend bool operator==(const Predecessor&, const Predecessor&) = default;
};

// Members in declaration order, "repairOnly" left out when absent. Reading refuses any other
// member.
json::Value to_json(const Predecessor& predecessor);
std::expected<Predecessor, json::ReadError> read_predecessor(const json::Value& value,
                                                             std::string_view path = {});

}  // namespace caldermoss::updates::transaction_predecessor
