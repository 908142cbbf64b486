#pragma once

// The updater's update object for a verified release of the trust's environment, rebuilt from the
// signed catalog alone: the updater is handed a release document made from it and never fetches
// anything itself.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/update/error/error.hpp"
#include "updater/updater.hpp"
#include "updates/catalog/catalog.hpp"

namespace caldermoss::updates::official {

using catalog::VerifiedRelease;
using error::UpdateError;
using platform::updater::Update;

// What the updater replaces: the running version and the installation it runs from.
struct Host {
  std::string running_version;
  std::filesystem::path installation_root;
};

Host running_host();

// No updater key in the trust: UPDATE_UNAVAILABLE. Not newer than the running version:
// UPDATE_VERSION_REJECTED. An update that does not say exactly what the release says:
// UPDATE_REQUIREMENT_MISMATCH.
std::expected<Update, UpdateError> restore(const VerifiedRelease& release,
                                           const catalog_contracts::CatalogTrust& trust,
                                           const Host& host);

}  // namespace caldermoss::updates::official
