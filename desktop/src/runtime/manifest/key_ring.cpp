#include "runtime/manifest/key_ring.hpp"

#include <string_view>

namespace caldermoss::runtime::manifest {

namespace {

// Placeholder release key: no private half of it was kept, so nothing verifies against it until
// the real release key replaces it.
constexpr std::string_view kReleaseKeyRing = R"({
  "keys": [
    {
      "keyId": "caldermoss-runtime-release-v1",
      "publicKeyPem": "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAU39S89SWVOiDJ7VuvK3VqSoW6O8cnUhL1rH7hFEDWCo=\n-----END PUBLIC KEY-----\n"
    }
  ]
}
)";

#if CALDERMOSS_DEV_RUNTIME_KEYS
#include "dev_key_ring.inc"
#endif

std::vector<std::string_view> built_in_rings() {
  std::vector<std::string_view> rings{kReleaseKeyRing};
#if CALDERMOSS_DEV_RUNTIME_KEYS
  rings.push_back(kDevKeyRing);
#endif
  return rings;
}

}  // namespace

std::string_view release_key_ring() {
  return kReleaseKeyRing;
}

bool trusts_dev_key() {
#if CALDERMOSS_DEV_RUNTIME_KEYS
  return true;
#else
  return false;
#endif
}

std::vector<std::string_view> release_key_rings() {
  return built_in_rings();
}
std::vector<std::string_view> installed_key_rings() {
  return built_in_rings();
}

}  // namespace caldermoss::runtime::manifest
