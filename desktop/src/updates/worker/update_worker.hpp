#pragma once

// What an update run starts from: the application data directory and the trust of the
// environment this build belongs to. Built on demand from the built-in material; nothing is
// cached.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "framework/app.hpp"
#include "runtime/update/error/error.hpp"
#include "updates/catalog/contracts/catalog_contracts.hpp"

namespace caldermoss::updates::update_worker {

using catalog_contracts::CatalogTrust;
using catalog_contracts::Environment;
using error::UpdateError;

struct Configuration {
  std::filesystem::path directory;  // the application data directory
  CatalogTrust trust;
};

// Exactly "production" or "staging"; anything else means updates are not configured.
std::optional<Environment> environment_named(std::string_view name);
// The environment product operations hold; none without product operations.
std::optional<Environment> environment(const platform::App& app);

// No environment or no discovery key: "UPDATE_UNAVAILABLE"; trust errors as they come; no data
// directory: "UPDATE_STORAGE_FAILED".
std::expected<Configuration, UpdateError> configuration(const platform::App& app);

}  // namespace caldermoss::updates::update_worker
