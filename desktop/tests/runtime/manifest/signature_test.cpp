#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/manifest/manifest.hpp"
#include "signed_sample.hpp"

namespace caldermoss::runtime::manifest {
namespace {

using namespace testing;

constexpr const char* kUntrusted = "RUNTIME_SIGNATURE_UNTRUSTED";
constexpr const char* kInvalid = "RUNTIME_SIGNATURE_INVALID";
constexpr const char* kTrustStore = "RUNTIME_TRUST_STORE_INVALID";

std::string dev_ring() {
  return ring_of(kDevKeyId, dev_key().public_key_pem());
}

// The code of verifying `document` (as a file would give it) with `rings`, "" when it verifies.
std::string verify(const json::Value& document, const std::vector<std::string>& rings) {
  auto parsed = contracts::parse_manifest_document(document.dump(2));
  EXPECT_TRUE(parsed);
  auto record = contracts::read_manifest_record(*parsed);
  EXPECT_TRUE(record);
  std::vector<std::string_view> views(rings.begin(), rings.end());
  auto result = verify_manifest_signature_with_key_rings(*record, *parsed, views);
  return result ? std::string() : std::string(result.error().code());
}

TEST(RuntimeManifestSignature, CoversTheCanonicalFormWithAnEmptyValue) {
  // Members sorted by their bytes ("B" < "a" < "é"), "/" and non-ASCII raw, control characters
  // escaped, the signature value emptied, one line feed at the end.
  auto document = json::parse(
      R"({"é":1,"a":[1,true,null,{"z":0,"y":18446744073709551615}],"B":"a/é\u0001\u001f\n\t\b\f\r\"\\",)"
      R"("signature":{"value":"c2ln","keyId":"k","algorithm":"ed25519"}})");
  ASSERT_TRUE(document);
  auto message = signed_message(*document);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message,
            "{\"B\":\"a/é\\u0001\\u001f\\n\\t\\b\\f\\r\\\"\\\\\","
            "\"a\":[1,true,null,{\"y\":18446744073709551615,\"z\":0}],"
            "\"signature\":{\"algorithm\":\"ed25519\",\"keyId\":\"k\",\"value\":\"\"},\"é\":1}\n");
}

TEST(RuntimeManifestSignature, ValuesCountAndFormattingDoesNot) {
  const auto signed_doc = signed_sample();
  EXPECT_EQ(verify(signed_doc, {dev_ring()}), "");

  // Members in another order and other indentation: the same values.
  auto reordered = json::Value(nlohmann::json(signed_doc));
  EXPECT_EQ(verify(reordered, {dev_ring()}), "");

  auto renamed = signed_doc;
  runtime_manifest_fixture::component(renamed, "data-science")["displayName"] = "Data science!";
  EXPECT_EQ(verify(renamed, {dev_ring()}), kInvalid);

  // The key id is covered too: the same key under another id in the ring does not verify.
  auto moved = signed_doc;
  moved["signature"]["keyId"] = "other";
  EXPECT_EQ(verify(moved, {dev_ring(), ring_of("other", dev_key().public_key_pem())}), kInvalid);
}

TEST(RuntimeManifestSignature, KeyIsChosenByExactIdInRingOrder) {
  const auto signed_doc = signed_sample();
  const auto pem = dev_key().public_key_pem();
  auto other = manifest_signing::SigningKey::from_seed({7});
  const auto other_ring = ring_of(kDevKeyId, other.public_key_pem());

  EXPECT_EQ(verify(signed_doc, {}), kUntrusted);
  EXPECT_EQ(verify(signed_doc, {ring_of("caldermoss-runtime-DEV-v1", pem)}), kUntrusted);
  EXPECT_EQ(verify(signed_doc, {ring_of("caldermoss-runtime-dev-v1 ", pem)}), kUntrusted);
  EXPECT_EQ(verify(signed_doc, {R"({"keys":[]})", dev_ring()}), "");
  // The first key with the id decides, even when a later one would verify.
  EXPECT_EQ(verify(signed_doc, {other_ring, dev_ring()}), kInvalid);
  EXPECT_EQ(verify(signed_doc, {dev_ring(), other_ring}), "");
}

TEST(RuntimeManifestSignature, UnusableKeyRingsAreATrustStoreFault) {
  const auto signed_doc = signed_sample();
  const auto pem = dev_key().public_key_pem();
  const std::string id(kDevKeyId);
  const std::vector<std::string> bad_rings = {
      "not json",
      R"({"keys":[]} x)",
      R"({"keys":[],"comment":""})",
      R"({"keys":[],"keys":[]})",
      R"({"keys":[{"keyId":"x"}]})",
      R"({"keys":[{"keyId":"x","publicKeyPem":"p","note":1}]})",
      R"({"keys":{}})",
  };
  for (const auto& bad : bad_rings) {
    // Any unusable ring in the list fails, even one after the ring holding the key.
    EXPECT_EQ(verify(signed_doc, {dev_ring(), bad}), kTrustStore) << bad;
  }

  // An X25519 key has the right length but is not a signing key.
  const std::string x25519 =
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEAhSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\n"
      "-----END PUBLIC KEY-----\n";
  const std::vector<std::string> bad_pems = {
      "", "garbage", x25519,
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n",
      // 32 bytes that are no usable point
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAAgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
      "-----END PUBLIC KEY-----\n",
      "-----BEGIN CERTIFICATE-----\n" + pem.substr(27)};
  for (const auto& bad : bad_pems)
    EXPECT_EQ(verify(signed_doc, {ring_of(id, bad)}), kTrustStore) << bad;
}

TEST(RuntimeManifestSignature, OnlyCanonicalPaddedBase64OfSixtyFourBytes) {
  const auto signed_doc = signed_sample();
  const std::string value = signed_doc["signature"]["value"];
  ASSERT_EQ(value.size(), 88u);
  ASSERT_EQ(value.substr(86), "==");
  // The character before the padding carries two bits of the last byte and four unused ones.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string trailing_bits = value;
  trailing_bits[85] = alphabet[alphabet.find(value[85]) | 1];
  const std::string b64_63(84, 'A');  // 63 bytes
  const std::string cases[] = {
      value.substr(0, 86),                     // no padding
      value.substr(0, 87),                     // half the padding
      value + "=",                             // extra padding
      trailing_bits,                           // non-zero trailing bits
      b64_63,                                  // 63 bytes
      value.substr(0, 86) + "AAA=",            // 65 bytes
      " " + value,                             // whitespace
      std::string(value).replace(10, 1, "-"),  // URL-safe alphabet
      "",
  };
  for (const auto& bad : cases) {
    auto changed = signed_doc;
    changed["signature"]["value"] = bad;
    EXPECT_EQ(verify(changed, {dev_ring()}), kInvalid) << bad;
  }
}

TEST(RuntimeKeyRing, ReleaseRingHoldsOnlyTheReleaseKey) {
  auto ring = json::parse(release_key_ring());
  ASSERT_TRUE(ring);
  ASSERT_EQ((*ring)["keys"].size(), 1u);
  EXPECT_EQ((*ring)["keys"][0]["keyId"], kReleaseKeyId);
  EXPECT_NE((*ring)["keys"][0]["publicKeyPem"], dev_key().public_key_pem());
  EXPECT_EQ(release_key_ring().size(), 221u);

  // A bundle signed with the development key is not trusted by the release ring alone.
  const std::string release(release_key_ring());
  EXPECT_EQ(verify(signed_sample(), {release}), kUntrusted);
  EXPECT_EQ(verify(signed_document(runtime_manifest_fixture::sample_manifest(), kReleaseKeyId),
                   {release}),
            kInvalid);
}

TEST(RuntimeKeyRing, DevelopmentKeyIsTrustedOnlyWhereTheBuildSaysSo) {
  // This test build trusts the fixture's key, through the release ring's list as well.
  ASSERT_TRUE(trusts_dev_key());
  for (const auto& rings : {release_key_rings(), installed_key_rings()}) {
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[0], release_key_ring());
    std::vector<std::string> texts(rings.begin(), rings.end());
    EXPECT_EQ(verify(signed_sample(), texts), "");
  }
  // Release builds are configured without it.
  auto presets = nlohmann::json::parse(
      test_support::read_file(std::filesystem::path(CALDERMOSS_SOURCE_DIR) / "CMakePresets.json"));
  for (const auto& preset : presets["configurePresets"]) {
    if (preset["name"] == "release") {
      EXPECT_EQ(preset["cacheVariables"]["CALDERMOSS_DEV_RUNTIME_KEYS"], "OFF");
    }
  }
}

}  // namespace
}  // namespace caldermoss::runtime::manifest
