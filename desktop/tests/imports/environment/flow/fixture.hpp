#pragma once

// An authority for environment work on one import, to change one thing at a time.

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "imports/environment/private/environment_private.hpp"

namespace caldermoss::imports::environment_flow_fixture {

inline std::string ref(unsigned n) {
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n);
}

inline environment_private::EnvironmentAuthority authority() {
  environment_private::EnvironmentAuthority a;
  a.authority_ref = ref(800);
  a.import_ref = ref(1);
  a.project_id = ref(801);
  a.import_revision = 7;
  a.source_revision = 4;
  a.baseline_sha = std::string(40, 'a');
  a.proposal = {ref(900), 2, std::string(64, 'a')};
  a.expected_vault_revision = 0;
  a.sidecar_generation = ref(802);
  a.native_generation = ref(803);
  return a;
}

// The same authority once a configuration of the import and a request of it exist.
inline environment_private::EnvironmentAuthority requested_authority(std::uint64_t vault_revision) {
  auto a = authority();
  a.configuration_ref = ref(300);
  a.environment_revision = 5;
  a.request_ref = ref(500);
  a.request_revision = 2;
  a.expected_vault_revision = vault_revision;
  return a;
}

}  // namespace caldermoss::imports::environment_flow_fixture
