// Linked against the trust module as a release build compiles it: the test override must not
// reach it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"

namespace caldermoss::updates::catalog_trust {
namespace {

TEST(ReleaseTrust, IgnoresTheTestOverride) {
  test_support::TempDir dir;
  update_fixture::write_override(dir / "update.json", "https://127.0.0.1:4431", dir / "ca.pem");
  ::setenv(std::string(kOverrideVariable).c_str(), (dir / "update.json").c_str(), 1);

  EXPECT_FALSE(reads_test_override());
  const auto trust = configured(true);
  ASSERT_TRUE(trust);
  EXPECT_EQ(trust->base, built_in().production_base);
  EXPECT_EQ(trust->trust.catalog_keys.at(0).key_id, "catalog-production-20261027");
  EXPECT_FALSE(http_settings().extra_ca_file);
  ::unsetenv(std::string(kOverrideVariable).c_str());
}

}  // namespace
}  // namespace caldermoss::updates::catalog_trust
