/*
 * Builds the configuration of an update run from a chain of lookups on the application, each of
 * which can end it with an error. The environment comes first, because whether it is production
 * decides which trust and which discovery keys are asked for.
 */
#include "updates/worker/update_worker.hpp"

#include "product/operations/service/operations.hpp"
#include "result/try.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/discovery/check/discovery_check.hpp"

namespace caldermoss::updates::update_worker {

std::optional<Environment> environment_named(std::string_view name) {
  return catalog_contracts::environment_from_string(name);
}

std::optional<Environment> environment(const platform::App& app) {
  auto operations = app.state<product_operations::ProductOperations>();
  if (!operations)
    return std::nullopt;
  return environment_named((*operations)->environment());
}

std::expected<Configuration, UpdateError> configuration(const platform::App& app) {
  const auto running = environment(app);
  if (!running)
    return std::unexpected(UpdateError::unavailable);
  const bool production = *running == Environment::production;
  CALDERMOSS_TRY(trust, catalog_trust::configured(production));
  CALDERMOSS_TRY(has_keys, discovery_check::configured(production));
  // A key lookup that fails passes its own error on above; one that succeeds but finds no keys
  // ends here as unavailable.
  if (!has_keys)
    return std::unexpected(UpdateError::unavailable);
  auto directory = app.path().app_data_dir();
  if (!directory)
    return std::unexpected(UpdateError::storage_failed);
  return Configuration{std::move(*directory), std::move(trust)};
}

}  // namespace caldermoss::updates::update_worker
