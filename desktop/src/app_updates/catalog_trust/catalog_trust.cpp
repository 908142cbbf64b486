/*
 * Decides which catalog signing keys, update hosts and service identities the updater goes by, and
 * checks signatures against those keys. built_in gives the compiled-in material, current may
 * replace parts of it in builds that define the test override, and configured passes the result to
 * from_text, which parses and validates it into a CatalogTrust. A caller then picks a key by its
 * id with key and passes it to verify. Nothing is cached: each call to current builds the material
 * again.
 */
#include "app_updates/catalog_trust/catalog_trust.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app_updates/catalog_json/catalog_json.hpp"
#include "app_updates/catalog_validation/catalog_validation.hpp"
#include "json/strict_json.hpp"
#include "log/log.hpp"
#include "result/try.hpp"

namespace caldermoss::app_updates::catalog_trust {

namespace {

#include "built_in.inc"

// Counted for each environment on its own, so staging and production may hold 16 keys each.
constexpr std::size_t kMaxKeys = 16;
constexpr std::size_t kMaxPemBytes = 4096;
constexpr std::size_t kMaxUpdaterKeyBytes = 16384;

struct Config {
  std::uint8_t schema_version = 0;
  EnvironmentTrust staging;
  EnvironmentTrust production;
};

std::expected<Config, json::ReadError> read_config(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  Config out;
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY(environments, r.object("environments"));
  CALDERMOSS_TRY(staging, environments.value("staging"));
  CALDERMOSS_TRY_ASSIGN(out.staging, catalog_contracts::read_environment_trust(*staging));
  CALDERMOSS_TRY(production, environments.value("production"));
  CALDERMOSS_TRY_ASSIGN(out.production, catalog_contracts::read_environment_trust(*production));
  CALDERMOSS_CHECK(environments.finish());
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// Having no catalog keys or no updater key at all is valid, but an updater key that is present
// must not be empty. Failures found here are reported as trust_invalid; the services check returns
// its own error.
std::expected<void, UpdateError> validate(const EnvironmentTrust& trust) {
  if (trust.catalog_keys.size() > kMaxKeys)
    return std::unexpected(UpdateError::trust_invalid);
  std::set<std::string_view> ids;
  for (const auto& key : trust.catalog_keys) {
    // The tests run left to right, so the size limit is applied before the PEM text reaches the
    // decoder. Ids must be unique because key() stops at the first match and would never reach a
    // second key of the same id.
    if (!catalog_validation::identifier(key.key_id) || !ids.insert(key.key_id).second ||
        key.public_key_pem.size() > kMaxPemBytes || !decode_public_key(key.public_key_pem))
      return std::unexpected(UpdateError::trust_invalid);
  }
  if (trust.updater_public_key &&
      (trust.updater_public_key->empty() || trust.updater_public_key->size() > kMaxUpdaterKeyBytes))
    return std::unexpected(UpdateError::trust_invalid);
  return catalog_validation::services(trust.services);
}

// Staging and production must never report as the same project.
bool share_an_identity(const catalog_contracts::Services& a, const catalog_contracts::Services& b) {
  // A service missing on either side cannot clash. Origins are not compared, so two projects on
  // one host pass.
  if (a.sentry && b.sentry && a.sentry->project_id == b.sentry->project_id)
    return true;
  if (a.posthog && b.posthog && a.posthog->project_id == b.posthog->project_id)
    return true;
  // Sharing either id is enough: the same workspace with two different app ids still counts as one
  // identity.
  return a.featurebase && b.featurebase &&
         (a.featurebase->workspace_id == b.featurebase->workspace_id ||
          a.featurebase->app_id == b.featurebase->app_id);
}

[[maybe_unused]] std::expected<std::string, std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected("the file cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The members are filled by position and four of them are strings, so swapping two would still
// compile.
BuiltIn built_in() {
  return BuiltIn{std::string(kStagingBase), std::string(kProductionBase),
                 std::string(kTrustConfiguration), std::string(kDiscoveryKeyRing), std::nullopt};
}

bool reads_test_override() {
#ifdef CALDERMOSS_UPDATE_TEST_OVERRIDE
  return true;
#else
  return false;
#endif
}

std::expected<BuiltIn, std::string> with_override(BuiltIn base, std::string_view text) {
  // The override quotes a whole trust configuration as one JSON string, where each quote mark and
  // line break takes two bytes, so its limit is wider than the one from_text applies.
  json::ReadOptions options;
  options.max_bytes = 4 * kMaxConfigurationBytes;
  auto value = json::parse(text, options);
  if (!value)
    return std::unexpected("it is not JSON");
  auto reader = json::ObjectReader::over(*value);
  if (!reader)
    return std::unexpected("it is not an object");
  // `base` is a copy, and each slot points into it, so a failure further down leaves the caller's
  // material as it was. A member that is not given keeps its value from `base`.
  for (auto [name, slot] : {std::pair{"stagingBase", &base.staging_base},
                            std::pair{"productionBase", &base.production_base},
                            std::pair{"trustConfiguration", &base.trust_configuration},
                            std::pair{"discoveryKeyRing", &base.discovery_key_ring}}) {
    auto given = reader->optional_string(name);
    if (!given)
      return std::unexpected(std::string(name) + " is not text");
    if (*given)
      *slot = std::move(**given);
  }
  // Checked after the loop so that it covers replaced and kept hosts alike.
  if (!base.staging_base.starts_with("https://") || !base.production_base.starts_with("https://"))
    return std::unexpected("an update host is not https");
  auto ca = reader->optional_string("caFile");
  if (!ca)
    return std::unexpected("caFile is not text");
  if (*ca)
    base.extra_ca_file = std::filesystem::path(**ca);
  if (!reader->finish())
    return std::unexpected("it has an unknown member");
  return base;
}

BuiltIn current() {
#ifdef CALDERMOSS_UPDATE_TEST_OVERRIDE
  // getenv needs a terminated string, which the temporary std::string provides.
  if (const char* path = std::getenv(std::string(kOverrideVariable).c_str())) {
    auto text = read_file(path);
    // A file that cannot be read becomes the same kind of error as a bad override, so both end in
    // one warning and the built-in material.
    auto overridden = text ? with_override(built_in(), *text)
                           : std::expected<BuiltIn, std::string>(std::unexpect, text.error());
    if (overridden)
      return std::move(*overridden);
    log::warn("Ignoring the update trust override: {}.", overridden.error());
  }
#endif
  return built_in();
}

std::expected<CatalogTrust, UpdateError> from_text(std::string_view configuration,
                                                   const BuiltIn& built_in, bool production) {
  auto value = catalog_json::parse(configuration, kMaxConfigurationBytes);
  if (!value)
    return std::unexpected(UpdateError::trust_invalid);
  auto config = read_config(*value);
  if (!config || config->schema_version != 1)
    return std::unexpected(UpdateError::trust_invalid);
  // Both environments are checked whichever is asked for: a broken production key also stops a
  // staging build.
  CALDERMOSS_CHECK(validate(config->staging));
  CALDERMOSS_CHECK(validate(config->production));
  if (share_an_identity(config->staging.services, config->production.services))
    return std::unexpected(UpdateError::trust_invalid);
  return CatalogTrust{built_in.base(production),
                      production ? std::move(config->production) : std::move(config->staging),
                      production};
}

std::expected<CatalogTrust, UpdateError> configured(bool production) {
  const BuiltIn material = current();
  return from_text(material.trust_configuration, material, production);
}

// The three errors tell cases apart: `unavailable` when the environment has no keys,
// signature_invalid when keys exist but none has this id, and trust_invalid when the matching
// entry does not decode.
std::expected<VerifyingKey, UpdateError> key(const CatalogTrust& trust, std::string_view key_id) {
  if (trust.trust.catalog_keys.empty())
    return std::unexpected(UpdateError::unavailable);
  for (const auto& candidate : trust.trust.catalog_keys) {
    if (candidate.key_id != key_id)
      continue;
    auto decoded = decode_public_key(candidate.public_key_pem);
    if (!decoded)
      return std::unexpected(UpdateError::trust_invalid);
    return *decoded;
  }
  return std::unexpected(UpdateError::signature_invalid);
}

std::optional<VerifyingKey> decode_public_key(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio)
    return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> decoded(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!decoded || EVP_PKEY_get_base_id(decoded.get()) != EVP_PKEY_ED25519)
    return std::nullopt;
  VerifyingKey raw{};
  // Goes in as the room available and comes back as the bytes written, so the comparison
  // afterwards also catches a shorter key.
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(decoded.get(), raw.data(), &length) != 1 || length != raw.size())
    return std::nullopt;
  return raw;
}

bool verify(const VerifyingKey& key, std::string_view message, std::string_view signature) {
  // crypto_sign_verify_detached takes no signature length and reads crypto_sign_BYTES (64) bytes,
  // so a shorter one must be stopped first. sodium_init returns 1 when already initialised, hence
  // the test for a negative result.
  if (signature.size() != crypto_sign_BYTES || sodium_init() < 0)
    return false;
  // libsodium's verification is the strict one: it refuses a non-canonical S, small-order R and
  // keys, and checks without the cofactor.
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

outside_http::Settings http_settings() {
  return outside_http::Settings{current().extra_ca_file};
}

}  // namespace caldermoss::app_updates::catalog_trust
