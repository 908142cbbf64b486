/*
 * Turns the compiled-in trust texts, or a test override laid over them, into the trust of one
 * environment, and supplies the Ed25519 key decoding and verification that go with it.
 * configured() takes the texts from current() and hands them to from_text(), which parses the
 * configuration, validates both environments and returns the chosen one. key() then picks a
 * catalog key out of that trust by id and decodes it into the raw form verify() takes. No state is
 * kept between calls, so in a build that reads the override, configured() and http_settings() each
 * read it afresh.
 */
#include "updates/catalog/trust/catalog_trust.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "log/log.hpp"
#include "result/try.hpp"
#include "updates/catalog/json/catalog_json.hpp"
#include "updates/catalog/validation/catalog_validation.hpp"

namespace caldermoss::updates::catalog_trust {

namespace {

#include "built_in.inc"

constexpr std::size_t kMaxKeys = 16;
// Besides bounding the parser's work, this keeps the PEM length well inside the int that
// decode_public_key() casts it to.
constexpr std::size_t kMaxPemBytes = 4096;
constexpr std::size_t kMaxUpdaterKeyBytes = 16384;

namespace record = json::record;

using Trust = record::Calls<catalog_contracts::read_environment_trust>;

// from_text() unpacks this by position and both members have the same type, so swapping them here
// would silently swap the two environments.
struct Environments {
  EnvironmentTrust staging;
  EnvironmentTrust production;
};

constexpr record::Options kShape{.array_form = false, .located = true};

constexpr auto kEnvironments =
    record::fields<Environments>(kShape, record::required<Trust>("staging", &Environments::staging),
                                 record::required<Trust>("production", &Environments::production));

struct Config {
  std::uint8_t schema_version = 0;
  Environments environments;
};

constexpr auto kConfig = record::fields<Config>(
    kShape, record::required<record::Int<std::uint8_t>>("schemaVersion", &Config::schema_version),
    record::required<record::Of<kEnvironments>>("environments", &Config::environments));

// The hosts an override may replace, and then the rest of the override.
struct Hosts {
  std::optional<std::string> staging_base;
  std::optional<std::string> production_base;
  std::optional<std::string> trust_configuration;
  std::optional<std::string> discovery_key_ring;
};
struct Override : Hosts {
  std::optional<std::string> ca_file;
};

// Unknown members are ignored here because `caFile` is not in this list: refusing them would turn
// down a valid override on the first of the two reads.
constexpr auto kHosts = record::fields<Hosts>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::optional<record::Text>("stagingBase", &Hosts::staging_base),
    record::optional<record::Text>("productionBase", &Hosts::production_base),
    record::optional<record::Text>("trustConfiguration", &Hosts::trust_configuration),
    record::optional<record::Text>("discoveryKeyRing", &Hosts::discovery_key_ring));
constexpr auto kOverride =
    record::extend<Override>(kHosts, record::optional<record::Text>("caFile", &Override::ca_file));

// An environment without catalog keys passes; key() answers for that case later. A key id may
// occur once only, which the failed insert into `ids` detects.
std::expected<void, UpdateError> validate(const EnvironmentTrust& trust) {
  if (trust.catalog_keys.size() > kMaxKeys)
    return std::unexpected(UpdateError::trust_invalid);
  std::set<std::string_view> ids;
  for (const auto& key : trust.catalog_keys) {
    // The size test stands before the decoding, so a text over the limit never reaches the PEM
    // parser.
    if (!catalog_validation::identifier(key.key_id) || !ids.insert(key.key_id).second ||
        key.public_key_pem.size() > kMaxPemBytes || !decode_public_key(key.public_key_pem))
      return std::unexpected(UpdateError::trust_invalid);
  }
  // A missing updater key is allowed, but one that is present and empty is a fault.
  if (trust.updater_public_key &&
      (trust.updater_public_key->empty() || trust.updater_public_key->size() > kMaxUpdaterKeyBytes))
    return std::unexpected(UpdateError::trust_invalid);
  return catalog_validation::services(trust.services);
}

// Staging and production must never report as the same project.
bool share_an_identity(const catalog_contracts::Services& a, const catalog_contracts::Services& b) {
  // Services are compared only when both environments have them, so one configured on a single
  // side cannot clash.
  if (a.sentry && b.sentry && a.sentry->project_id == b.sentry->project_id)
    return true;
  if (a.posthog && b.posthog && a.posthog->project_id == b.posthog->project_id)
    return true;
  // One shared id is enough here: the same workspace with two different apps still counts as the
  // same identity.
  return a.featurebase && b.featurebase &&
         (a.featurebase->workspace_id == b.featurebase->workspace_id ||
          a.featurebase->app_id == b.featurebase->app_id);
}

// Only current() calls this, and only in builds with the test override; the attribute keeps other
// builds from warning about an unused function.
[[maybe_unused]] std::expected<std::string, std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected("the file cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The initialisers go by position into four strings in a row, so their order must follow the
// members of BuiltIn.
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

// `base` is a copy, so a failure halfway drops it and the caller's own values stay whole. A member
// the text leaves out keeps its base value: an override with only `stagingBase` still has the
// built-in production host and key ring.
std::expected<BuiltIn, std::string> with_override(BuiltIn base, std::string_view text) {
  json::ReadOptions options;
  // The override carries whole JSON documents as escaped strings, so it gets four times the room
  // of one configuration: 4 * 65536 = 262144 bytes.
  options.max_bytes = 4 * kMaxConfigurationBytes;
  auto value = json::parse(text, options);
  if (!value)
    return std::unexpected("it is not JSON");
  if (!value->is_object())
    return std::unexpected("it is not an object");
  // The hosts are checked before the rest of the override is looked at.
  auto hosts = record::read(kHosts, *value);
  if (!hosts)
    return std::unexpected(hosts.error().path + " is not text");
  // Each pair points from a member just read to the field it replaces. The texts are moved out of
  // `hosts`, which is not used again; the second read below starts from `value`.
  for (auto [given, slot] : {std::pair{&hosts->staging_base, &base.staging_base},
                             std::pair{&hosts->production_base, &base.production_base},
                             std::pair{&hosts->trust_configuration, &base.trust_configuration},
                             std::pair{&hosts->discovery_key_ring, &base.discovery_key_ring}}) {
    if (*given)
      *slot = std::move(**given);
  }
  // This looks at the merged result, so a host kept from `base` must pass as well as one the
  // override gave.
  if (!base.staging_base.starts_with("https://") || !base.production_base.starts_with("https://"))
    return std::unexpected("an update host is not https");
  // The second read adds `caFile` and refuses unknown members. Since it comes last, an override
  // with both a plain http host and an unknown member is reported for the host.
  record::Options whole = kOverride.options;
  whole.unknown = json::UnknownMembers::reject;
  auto full = record::read(kOverride, *value, whole);
  if (!full) {
    if (full.error().kind == json::ReadErrorKind::unknown_member)
      return std::unexpected("it has an unknown member");
    return std::unexpected(full.error().path + " is not text");
  }
  if (full->ca_file)
    base.extra_ca_file = std::filesystem::path(*full->ca_file);
  return base;
}

BuiltIn current() {
#ifdef CALDERMOSS_UPDATE_TEST_OVERRIDE
  // The name is copied into a std::string because getenv needs a terminated string, which a
  // string_view does not promise.
  if (const char* path = std::getenv(std::string(kOverrideVariable).c_str())) {
    auto text = read_file(path);
    auto overridden = text ? with_override(built_in(), *text)
                           : std::expected<BuiltIn, std::string>(std::unexpect, text.error());
    if (overridden)
      return std::move(*overridden);
    // Control falls through to the built-in values, so a broken override is dropped whole rather
    // than used in part.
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
  auto config = record::read(kConfig, *value);
  if (!config || config->schema_version != 1)
    return std::unexpected(UpdateError::trust_invalid);
  auto& [staging, production_trust] = config->environments;
  CALDERMOSS_CHECK(validate(staging));
  CALDERMOSS_CHECK(validate(production_trust));
  if (share_an_identity(staging.services, production_trust.services))
    return std::unexpected(UpdateError::trust_invalid);
  // Only the chosen environment is moved out of `config`. The host comes from `built_in`, not from
  // the configuration text.
  return CatalogTrust{built_in.base(production),
                      production ? std::move(production_trust) : std::move(staging), production};
}

std::expected<CatalogTrust, UpdateError> configured(bool production) {
  // One snapshot serves both arguments below, so the configuration and the host cannot come from
  // two different reads of the override.
  const BuiltIn material = current();
  return from_text(material.trust_configuration, material, production);
}

std::expected<VerifyingKey, UpdateError> key(const CatalogTrust& trust, std::string_view key_id) {
  if (trust.trust.catalog_keys.empty())
    return std::unexpected(UpdateError::unavailable);
  for (const auto& candidate : trust.trust.catalog_keys) {
    if (candidate.key_id != key_id)
      continue;
    // Trust made by from_text() has had this key decoded once already, so the failure below
    // concerns trust put together in another way.
    auto decoded = decode_public_key(candidate.public_key_pem);
    if (!decoded)
      return std::unexpected(UpdateError::trust_invalid);
    return *decoded;
  }
  return std::unexpected(UpdateError::signature_invalid);
}

std::optional<VerifyingKey> decode_public_key(std::string_view pem) {
  // The BIO reads the caller's bytes in place, without a copy, so `pem` must stay alive until the
  // key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio)
    return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> decoded(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // Other key types, RSA for one, parse without error above and are turned away here.
  if (!decoded || EVP_PKEY_get_base_id(decoded.get()) != EVP_PKEY_ED25519)
    return std::nullopt;
  VerifyingKey raw{};
  // `length` goes in as the room in `raw` and comes back as the bytes written, which must again be
  // 32.
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(decoded.get(), raw.data(), &length) != 1 || length != raw.size())
    return std::nullopt;
  return raw;
}

bool verify(const VerifyingKey& key, std::string_view message, std::string_view signature) {
  // libsodium gets a bare pointer and reads 64 bytes from it, so the length has to be tested
  // first. sodium_init() gives 0 the first time and 1 when already done; only a negative result is
  // a failure.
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

}  // namespace caldermoss::updates::catalog_trust
