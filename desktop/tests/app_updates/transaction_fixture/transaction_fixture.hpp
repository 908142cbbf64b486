/*
 * Layers small builders with defaulted arguments: the runtime goes into the binding, the binding
 * gives the catalog reference and the predecessor, and the record joins them and adds what its
 * stage calls for. Digest-like members are one repeated character, which keeps them easy to tell
 * apart when a comparison fails. References are derived from the binding and not written out, so
 * the two agree unless a test changes one of them.
 */
#pragma once

// A valid transaction record for every stage, built from one release, so that a test changes
// exactly the member it is about.

#include <string>

#include "app_updates/transaction_state/transaction_state.hpp"

namespace caldermoss::app_updates::transaction_fixture {

using catalog::ReleaseBinding;
using catalog_contracts::Environment;
using transaction_state::EnvironmentOrigins;
using transaction_state::Predecessor;
using transaction_state::TransactionRecord;
using transaction_state::TransactionStage;

// The two origins differ, so a reference built for the wrong environment has a different URL.
inline const EnvironmentOrigins kOrigins{"https://updates-staging.example.test",
                                         "https://updates.example.test"};

// The default length is that of a SHA-256 digest in hex. The character is not checked, so the
// caller has to pass a hex digit for the result to read as one.
inline std::string hex(char c, std::size_t n = 64) {
  return std::string(n, c);
}

inline runtime_setup::requirements::RequiredRuntime runtime(const std::string& version = "1.4.2") {
  return {"linux-x64", version, "b1", hex('d'), hex('e'), 100, 200};
}

inline ReleaseBinding binding(const std::string& app_version = "1.5.0",
                              Environment environment = Environment::staging,
                              std::uint64_t generation = 7, char catalog = 'c') {
  return ReleaseBinding{environment,
                        "stable",
                        generation,
                        hex(catalog),
                        app_version,
                        hex('5', 40),
                        catalog_contracts::kRunningTarget,
                        hex('f'),
                        runtime()};
}

// The origin is picked by the binding's environment, and generation and digest are copied from it.
// After changing any of these in a binding, build the reference again or the two disagree.
inline catalog_contracts::CatalogReference reference(const ReleaseBinding& b,
                                                     const EnvironmentOrigins& origins = kOrigins) {
  return {1, b.generation,
          transaction_predecessor::catalog_url(origins.of(b.environment), b.generation),
          b.catalog_sha256};
}

// Older than the default binding in each respect: app version 1.4.0 against 1.5.0 and generation 6
// against 7, with a catalog digest of its own. Its reference uses the default origins.
inline Predecessor predecessor(const std::string& app_version = "1.4.0", char id = 'b') {
  ReleaseBinding b = binding(app_version, Environment::staging, 6, '6');
  return Predecessor{hex(id), b, reference(b), std::nullopt};
}

// A record of `stage` that passes every rule.
inline TransactionRecord record(TransactionStage stage, const ReleaseBinding& b = binding(),
                                const EnvironmentOrigins& origins = kOrigins) {
  TransactionRecord r;
  r.id = hex('a');
  r.revision = 1;
  r.binding = b;
  r.reference = reference(b, origins);
  r.stage = stage;
  // The requirement is taken from the record after its binding is set, so the candidate and
  // activation below share one requirement and one key.
  const auto required = r.requirement();
  const std::string key = transaction_state::runtime_key(required);
  // A staging record has no candidate yet, and the failed one is built without one; the other
  // stages carry a staged candidate.
  if (stage != TransactionStage::staging && stage != TransactionStage::failed)
    r.candidate = runtime_setup::update_runtime::RuntimeCandidate{
        1, runtime_setup::update_runtime::RuntimeCandidateKind::staged, key, required};
  if (stage == TransactionStage::installing)
    r.settlement = runtime_setup::update_transaction::OwnerSettlement{4242, 3, 1};
  // Healthy keeps the activation that activated has and adds the retired flag below, so those two
  // stages differ only in that flag and the stage itself.
  if (stage == TransactionStage::activated || stage == TransactionStage::healthy)
    r.activation = runtime_setup::update_runtime::RuntimeActivation{1, required, key, "1.4.1-b1",
                                                                    std::nullopt};
  if (stage == TransactionStage::healthy)
    r.retired = true;
  if (stage == TransactionStage::failed)
    r.failure_code = "UPDATE_CANCELLED";
  return r;
}

}  // namespace caldermoss::app_updates::transaction_fixture
