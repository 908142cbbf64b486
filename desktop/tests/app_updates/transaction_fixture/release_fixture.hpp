#pragma once

// A verified release whose three files of this build's target are the given bytes, signed with
// the test catalog key for a test update host.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "app_updates/catalog/catalog.hpp"
#include "app_updates/catalog_trust/catalog_trust.hpp"
#include "update_fixture/update_fixture.hpp"

namespace caldermoss::app_updates::release_fixture {

inline constexpr std::string_view kBase = "https://updates.example.test";

struct Files {
  std::string updater = std::string(1000, 'u');
  std::string manifest = std::string(200, 'm');
  std::string archive = std::string(5000, 'a');
  // The catalog's updater signature; a made-up one that signs nothing unless given.
  std::optional<std::string> updater_signature = std::nullopt;
};

// The trust the test catalogs verify against: both environments on kBase.
inline catalog_contracts::CatalogTrust trust() {
  namespace uf = update_fixture;
  catalog_trust::BuiltIn built_in{std::string(kBase), std::string(kBase),
                                  uf::canonical(uf::trust_configuration()),
                                  uf::canonical(uf::discovery_key_ring()), std::nullopt};
  return *catalog_trust::from_text(built_in.trust_configuration, built_in, true);
}

inline catalog::VerifiedRelease release(const Files& files = {}) {
  namespace uf = update_fixture;
  json::Value record = uf::release_record(kBase);
  json::Value& target = record["targets"]["linux-x86_64"];
  const auto set = [](json::Value& artifact, const std::string& bytes) {
    artifact["sha256"] = uf::sha256(bytes);
    artifact["size"] = bytes.size();
  };
  set(target["updater"], files.updater);
  set(target["runtime"]["manifest"], files.manifest);
  set(target["runtime"]["archive"], files.archive);
  if (files.updater_signature)
    target["updater"]["signature"] = *files.updater_signature;
  const std::string bytes = uf::catalog_file(record);
  auto verified = catalog::verify_catalog_authenticity(bytes, uf::catalog_reference(kBase, bytes),
                                                       trust(), catalog_contracts::kRunningTarget);
  if (!verified)
    throw std::runtime_error(std::string("test release does not verify: ") +
                             std::string(error::code(verified.error())));
  return std::move(*verified);
}

}  // namespace caldermoss::app_updates::release_fixture
