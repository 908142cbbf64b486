/*
 * Loads one fixture key, signs manifest documents with it and builds key ring text around a public
 * key, so a test can pair a signature with a matching or a foreign ring.
 */
#pragma once

// Sample manifests signed with the development key of the test fixtures.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/manifest/key_ring.hpp"
#include "runtime/manifest/signing/manifest_signing.hpp"
#include "runtime_manifest_fixture/runtime_manifest_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::manifest::testing {

inline const manifest_signing::SigningKey& dev_key() {
  static const auto key = [] {
    auto loaded = manifest_signing::SigningKey::from_pem(
        test_support::read_file(std::filesystem::path(CALDERMOSS_SOURCE_DIR) /
                                "testing/fixtures/runtime/dev-runtime-signing.key.pem"));
    // A throw here leaves the static unset, so the next call tries to load the key again.
    if (!loaded)
      throw std::runtime_error(loaded.error().message);
    return std::move(*loaded);
  }();
  return key;
}

// `document` signed with the development key under `key_id`.
inline json::Value signed_document(json::Value document, std::string_view key_id = kDevKeyId) {
  auto out = manifest_signing::sign_manifest(std::move(document), key_id, dev_key());
  EXPECT_TRUE(out);
  // A signing failure is recorded by the line above, and the caller gets a null document.
  return out ? std::move(*out) : json::Value();
}

inline json::Value signed_sample() {
  return signed_document(runtime_manifest_fixture::sample_manifest());
}

// The ring text holding `pem` under `key_id`.
inline std::string ring_of(std::string_view key_id, std::string_view pem) {
  // The nested braces yield an object whose "keys" member is an array with one key object.
  nlohmann::json ring = {{"keys", {{{"keyId", key_id}, {"publicKeyPem", pem}}}}};
  return ring.dump(2) + "\n";
}

}  // namespace caldermoss::runtime::manifest::testing
