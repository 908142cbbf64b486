/*
 * Checks how update trust material is chosen, validated and searched. A configuration text goes
 * through from_text, which validates both environments and returns the requested one as a
 * CatalogTrust; key then looks up a signing key in it by id. The discovery key ring is loaded
 * separately and follows looser rules. An override file, named by an environment variable, can
 * replace parts of the built-in material, so tests that go through configured or keys depend on
 * that process-wide variable being unset or set on purpose.
 */
#include "updates/catalog/trust/catalog_trust.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"
#include "updates/discovery/check/discovery_check.hpp"

namespace caldermoss::updates::catalog_trust {
namespace {

using error::UpdateError;

// The override variable belongs to the whole process, so it is cleared on both sides of a test.
// Clearing it in TearDown also covers a test that stops early at a failed ASSERT, which would skip
// any cleanup written in its own body.
class UpdateTrust : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(std::string(kOverrideVariable).c_str()); }
  void TearDown() override { ::unsetenv(std::string(kOverrideVariable).c_str()); }
};

// Goes through text on purpose: tests edit a JSON value, and the dump sends it down the same
// parsing path as a real configuration. The flag picks the environment that is returned, not the
// one that is checked.
std::expected<CatalogTrust, UpdateError> load(const json::Value& config, bool production = true) {
  return from_text(config.dump(), built_in(), production);
}

// The default key text is the same for each entry, so lists built with it differ in their ids
// alone. Sixteen such entries load, which shows that ids have to be unique while key material may
// repeat.
json::Value key_entry(std::string id,
                      std::string pem = update_fixture::catalog_key().public_key_pem()) {
  json::Value key = json::Value::object();
  key["keyId"] = std::move(id);
  key["publicKeyPem"] = std::move(pem);
  return key;
}

TEST_F(UpdateTrust, BuiltInMaterialLoadsForBothEnvironments) {
  const auto production = configured(true);
  const auto staging = configured(false);
  ASSERT_TRUE(production);
  ASSERT_TRUE(staging);
  EXPECT_EQ(production->base, built_in().production_base);
  EXPECT_EQ(staging->base, built_in().staging_base);
  EXPECT_NE(production->base, staging->base);
  // Artifact paths start with a slash, so a base that ended in one would give a double slash when
  // the two are joined.
  EXPECT_FALSE(production->base.ends_with('/'));
  EXPECT_TRUE(production->production);
  ASSERT_EQ(production->trust.catalog_keys.size(), 1u);
  EXPECT_EQ(production->trust.catalog_keys[0].key_id, "catalog-production-20261027");
  EXPECT_EQ(staging->trust.catalog_keys[0].key_id, "catalog-staging-20261027");
  EXPECT_EQ(production->trust.updater_public_key->size(), 152u);
  EXPECT_TRUE(key(*production, "catalog-production-20261027"));

  const auto ring = discovery_check::keys(true);
  ASSERT_TRUE(ring);
  ASSERT_EQ(ring->size(), 1u);
  EXPECT_EQ((*ring)[0].key_id, "discovery-production-20261110");
  // Decoding is asserted separately because loading the ring is no proof that a key text in it can
  // be decoded.
  EXPECT_TRUE(decode_public_key((*ring)[0].public_key_pem));
  EXPECT_EQ(discovery_check::keys(false).value()[0].key_id, "discovery-staging-20261110");
  EXPECT_TRUE(reads_test_override());
}

// Each case applies one edit to a fresh copy of a configuration that loads, so the edit alone
// decides the result. An empty refused means the edited configuration must still load.
TEST_F(UpdateTrust, ConfigurationRules) {
  using Edit = std::function<void(json::Value&)>;
  // The explicit reference return type matters: without it the lambda would return a copy, the
  // edits would be lost and the refusal cases would load unchanged.
  auto staging = [](json::Value& c) -> json::Value& { return c["environments"]["staging"]; };
  auto production = [](json::Value& c) -> json::Value& { return c["environments"]["production"]; };
  // Captures by value because the returned Edit runs long after this call has ended and its id
  // parameter is gone.
  auto staging_key_id = [staging](std::string id) {
    return Edit([staging, id](json::Value& c) { staging(c)["catalogKeys"][0]["keyId"] = id; });
  };
  struct Case {
    const char* name;
    Edit edit;
    std::optional<UpdateError> refused;
  };
  const auto trust_invalid = UpdateError::trust_invalid;
  // Two error codes are in play: a malformed service origin or project id gives catalog_invalid,
  // while the other refusals here, including wrong shape, limits and sharing between environments,
  // give trust_invalid.
  const Case cases[] = {
      {"as given", [](json::Value&) {}, std::nullopt},
      {"no catalog keys", [&](json::Value& c) { staging(c)["catalogKeys"] = json::Value::array(); },
       std::nullopt},
      {"no updater key", [&](json::Value& c) { staging(c)["updaterPublicKey"] = nullptr; },
       std::nullopt},
      {"empty updater key", [&](json::Value& c) { staging(c)["updaterPublicKey"] = ""; },
       trust_invalid},
      {"longest updater key",
       [&](json::Value& c) { staging(c)["updaterPublicKey"] = std::string(16384, 'k'); },
       std::nullopt},
      {"updater key too long",
       [&](json::Value& c) { staging(c)["updaterPublicKey"] = std::string(16385, 'k'); },
       trust_invalid},
      {"one-letter key id", staging_key_id("k"), std::nullopt},
      {"mixed key id", staging_key_id("k9.key_id-2"), std::nullopt},
      {"128-character key id", staging_key_id(std::string(128, 'k')), std::nullopt},
      {"empty key id", staging_key_id(""), trust_invalid},
      {"key id with a leading hyphen", staging_key_id("-k"), trust_invalid},
      {"key id with a leading dot", staging_key_id(".k"), trust_invalid},
      {"key id with a space", staging_key_id("k k"), trust_invalid},
      {"129-character key id", staging_key_id(std::string(129, 'k')), trust_invalid},
      {"one id twice in an environment",
       [&](json::Value& c) { staging(c)["catalogKeys"].push_back(key_entry("catalog-test-1")); },
       trust_invalid},
      {"sixteen keys",
       [&](json::Value& c) {
         // The fixture starts with one staging key and this adds k2 to k16, fifteen more, which
         // lands exactly on the limit of sixteen.
         for (int i = 2; i <= 16; ++i)
           staging(c)["catalogKeys"].push_back(key_entry("k" + std::to_string(i)));
       },
       std::nullopt},
      {"seventeen keys",
       [&](json::Value& c) {
         // One round more than the case above: sixteen added to the fixture's one makes seventeen,
         // the first count refused.
         for (int i = 2; i <= 17; ++i)
           staging(c)["catalogKeys"].push_back(key_entry("k" + std::to_string(i)));
       },
       trust_invalid},
      {"undecodable key",
       [&](json::Value& c) { staging(c)["catalogKeys"][0]["publicKeyPem"] = "not a key"; },
       trust_invalid},
      {"oversized key text",
       [&](json::Value& c) {
         // The text still begins with a key that loads in other cases; the 4000 line feeds after
         // it are what changes.
         staging(c)["catalogKeys"][0]["publicKeyPem"] =
             update_fixture::catalog_key().public_key_pem() + std::string(4000, '\n');
       },
       trust_invalid},
      {"shared sentry project",
       [&](json::Value& c) {
         // Copies the production id into staging. The two environments may not share a project,
         // and the rule applies only when both have the service: the later case with a null sentry
         // in staging loads.
         staging(c)["services"]["sentry"]["projectId"] =
             production(c)["services"]["sentry"]["projectId"];
       },
       trust_invalid},
      {"shared posthog project",
       [&](json::Value& c) {
         staging(c)["services"]["posthog"]["projectId"] =
             production(c)["services"]["posthog"]["projectId"];
       },
       trust_invalid},
      {"shared feedback app",
       [&](json::Value& c) {
         staging(c)["services"]["featurebase"]["appId"] =
             production(c)["services"]["featurebase"]["appId"];
       },
       trust_invalid},
      {"shared project but staging has no sentry",
       [&](json::Value& c) { staging(c)["services"]["sentry"] = nullptr; }, std::nullopt},
      {"service origin with a path",
       [&](json::Value& c) { staging(c)["services"]["posthog"]["origin"] = "https://p.test/x"; },
       UpdateError::catalog_invalid},
      {"service project not an identifier",
       [&](json::Value& c) { production(c)["services"]["sentry"]["projectId"] = "a b"; },
       UpdateError::catalog_invalid},
      {"schema 2", [](json::Value& c) { c["schemaVersion"] = 2; }, trust_invalid},
      {"schema 256", [](json::Value& c) { c["schemaVersion"] = 256; }, trust_invalid},
      {"extra root member", [](json::Value& c) { c["note"] = 1; }, trust_invalid},
      {"extra environment", [](json::Value& c) { c["environments"]["beta"] = 1; }, trust_invalid},
      {"extra environment member", [&](json::Value& c) { staging(c)["x"] = 1; }, trust_invalid},
      {"extra key member", [&](json::Value& c) { staging(c)["catalogKeys"][0]["x"] = 1; },
       trust_invalid},
      {"missing services", [&](json::Value& c) { production(c).erase("services"); }, trust_invalid},
      {"missing updater key", [&](json::Value& c) { production(c).erase("updaterPublicKey"); },
       trust_invalid},
      {"missing key text",
       [&](json::Value& c) { production(c)["catalogKeys"][0].erase("publicKeyPem"); },
       trust_invalid},
      {"missing staging", [](json::Value& c) { c["environments"].erase("staging"); },
       trust_invalid},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that edits do not pile up from one case to the next.
    json::Value config = update_fixture::trust_configuration();
    c.edit(config);
    // A fault in staging disables production too: both are checked on every load.
    const auto loaded = load(config, true);
    if (c.refused) {
      EXPECT_EQ(loaded.error(), *c.refused) << c.name;
    } else {
      EXPECT_TRUE(loaded) << c.name;
    }
  }
  // One stray character after a valid document refuses the whole text, and as trust_invalid rather
  // than as a catalog error.
  EXPECT_EQ(from_text(update_fixture::trust_configuration().dump() + "x", built_in(), true).error(),
            UpdateError::trust_invalid);
}

// The three failures are kept apart: an id that is not in a filled list is signature_invalid, a
// listed key that cannot be decoded is trust_invalid, and an empty list is unavailable.
TEST_F(UpdateTrust, KeysAreFoundByExactIdInDocumentOrder) {
  CatalogTrust trust = load(update_fixture::trust_configuration()).value();
  const auto first = update_fixture::catalog_key();
  const auto second = update_fixture::stranger_key();
  // Set directly after loading, because from_text would refuse both the repeated id and the
  // undecodable key. Of the two k1 entries the first must win, and the broken k2 must not get in
  // the way of finding k1.
  trust.trust.catalog_keys = {
      {"k1", first.public_key_pem()}, {"k2", "broken"}, {"k1", second.public_key_pem()}};
  const auto found = key(trust, "k1");
  ASSERT_TRUE(found);
  // The comparison holds only if decoding gave a value, so a failed decode cannot pass as a match.
  EXPECT_EQ(*found, decode_public_key(first.public_key_pem()));
  EXPECT_EQ(key(trust, "K1").error(), UpdateError::signature_invalid);
  EXPECT_EQ(key(trust, "k2").error(), UpdateError::trust_invalid);
  trust.trust.catalog_keys.clear();
  EXPECT_EQ(key(trust, "k1").error(), UpdateError::unavailable);
}

TEST_F(UpdateTrust, DiscoveryRingLimitsOnlyTheEnvironmentInUse) {
  json::Value ring = update_fixture::discovery_key_ring();
  // Adds d2 to d17, sixteen keys, to the one already in staging. That is one over the limit of
  // sixteen for this environment.
  for (int i = 2; i <= 17; ++i) {
    json::Value key = json::Value::object();
    key["keyId"] = "d" + std::to_string(i);
    key["publicKeyPem"] = "not tested while loading";
    ring["staging"].push_back(key);
  }
  EXPECT_EQ(discovery_check::keys_from_text(ring.dump(), false).error(),
            UpdateError::trust_invalid);
  // Unlike the catalog configuration, a staging list that is too long leaves production usable,
  // with its single key.
  EXPECT_EQ(discovery_check::keys_from_text(ring.dump(), true).value().size(), 1u);

  // Faults of shape are not limited to the environment in use: removing staging refuses the ring
  // even though production is asked for.
  for (const auto& edit : std::initializer_list<std::function<void(json::Value&)>>{
           [](json::Value& r) { r["schemaVersion"] = 2; },
           [](json::Value& r) { r["extra"] = true; },
           [](json::Value& r) { r["production"][0]["comment"] = "x"; },
           [](json::Value& r) { r.erase("staging"); },
       }) {
    json::Value broken = update_fixture::discovery_key_ring();
    edit(broken);
    EXPECT_EQ(discovery_check::keys_from_text(broken.dump(), true).error(),
              UpdateError::trust_invalid)
        << broken.dump();
  }
  // A ring without keys for the environment is valid and gives an empty list, not an error.
  json::Value empty = update_fixture::discovery_key_ring();
  empty["production"] = json::Value::array();
  EXPECT_TRUE(discovery_check::keys_from_text(empty.dump(), true).value().empty());
}

// One file feeds three readers: configured takes the base and catalog keys from it, http_settings
// the extra CA file, and discovery_check::keys the discovery ring.
TEST_F(UpdateTrust, TestBuildsReadTheOverrideFile) {
  test_support::TempDir dir;
  update_fixture::write_override(dir / "update.json", "https://127.0.0.1:4431", dir / "ca.pem");
  ::setenv(std::string(kOverrideVariable).c_str(), (dir / "update.json").c_str(), 1);

  const auto trust = configured(true);
  ASSERT_TRUE(trust);
  EXPECT_EQ(trust->base, "https://127.0.0.1:4431");
  EXPECT_EQ(trust->trust.catalog_keys.at(0).key_id, update_fixture::kCatalogKeyId);
  EXPECT_EQ(http_settings().extra_ca_file, dir / "ca.pem");
  EXPECT_EQ(discovery_check::keys(true).value().at(0).key_id, update_fixture::kDiscoveryKeyId);

  // An override that does not read is ignored, never half applied.
  test_support::write_file(dir / "update.json", R"({"productionBase":"http://plain.test"})");
  // The variable still points at the same path, so this second call must see the rewritten file; a
  // result cached from the first call would fail here. The plain http base makes the file
  // unusable, and the built-in one is used instead.
  EXPECT_EQ(configured(true).value().base, built_in().production_base);
}

// Needs no fixture, since the override text is handed straight to with_override. A refusal is a
// readable message naming the first rule that failed.
TEST(TrustOverride, NamesWhatKeepsItFromApplying) {
  struct Case {
    const char* text;
    const char* refusal;
  };
  const Case cases[] = {
      {"[]", "it is not an object"},
      {R"({"stagingBase":7})", "stagingBase is not text"},
      {R"({"discoveryKeyRing":true,"stagingBase":"https://a.test"})",
       "discoveryKeyRing is not text"},
      // The hosts are judged before the other members are looked at.
      {R"({"productionBase":"http://b.test","caFile":1,"x":1})", "an update host is not https"},
      {R"({"caFile":1})", "caFile is not text"},
      {R"({"stagingBase":"https://a.test","note":"x"})", "it has an unknown member"},
  };
  for (const auto& c : cases) {
    auto applied = with_override(built_in(), c.text);
    ASSERT_FALSE(applied) << c.text;
    EXPECT_EQ(applied.error(), c.refusal) << c.text;
  }
  // A null member counts as not given, so trustConfiguration keeps its built-in text, just like
  // productionBase, which is left out altogether.
  auto applied = with_override(
      built_in(),
      R"({"stagingBase":"https://a.test","caFile":"/ca.pem","trustConfiguration":null})");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->staging_base, "https://a.test");
  EXPECT_EQ(applied->production_base, built_in().production_base);
  EXPECT_EQ(applied->trust_configuration, built_in().trust_configuration);
  EXPECT_EQ(applied->extra_ca_file, std::filesystem::path("/ca.pem"));
}

}  // namespace
}  // namespace caldermoss::updates::catalog_trust
