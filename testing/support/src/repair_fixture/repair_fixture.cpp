/*
 * Puts one version live in a new store by running the sequence that later replaces it: stage a
 * tree, read the active receipt, activate. The constructor's repair is the first activation; later
 * ones stage again under the same key and pass on the receipt read just before. A failed step
 * throws, so a test stops at its setup instead of at a later check.
 */
#include "repair_fixture/repair_fixture.hpp"

#include <stdexcept>

#include "runtime/repair_journal/replacement/replacement.hpp"
#include "runtime_tree_fixture/runtime_tree_fixture.hpp"

namespace caldermoss::repair_fixture {

namespace fs = std::filesystem;
using runtime::store::RuntimeStore;

// Members initialize in their declared order: the store needs the directory's path and the key
// needs the manifest, which gives "1.4.2-build-20260101" here.
ActiveStore::ActiveStore()
    : store_(dir_.path()),
      manifest_(runtime_tree_fixture::launch_manifest()),
      key_(manifest_.bundle_version + "-" + manifest_.build.id),
      journal_(runtime::repair_journal::make_repair_journal()) {
  if (!store_.ensure())
    throw std::runtime_error("store not created");
  repair();
}

fs::path ActiveStore::live() const {
  return store_.versions_root() / key_;
}

fs::path ActiveStore::journal_directory() const {
  return store_.root() / "repair-journal" / key_;
}

runtime::repair_journal::DirectoryIdentity ActiveStore::live_identity() const {
  auto identity = runtime::repair_journal::mac_identity(live());
  if (!identity)
    throw std::runtime_error("live version missing");
  return *identity;
}

fs::path ActiveStore::stage() {
  const fs::path staged = store_.staging_root() / key_;
  fs::create_directories(staged / "bin");
  // The counter rises before use: the constructor's copy holds "copy 1", the next "copy 2", so the
  // live tree shows which one it is.
  test_support::write_file(staged / "bin" / "tool", "copy " + std::to_string(++copies_) + "\n");
  test_support::write_file(staged / std::string(runtime::store::kManifestFileName), "{}");
  return staged;
}

void ActiveStore::repair() {
  repair(*journal_);
}

void ActiveStore::repair(runtime::store::ReplacementJournal& journal) {
  const fs::path staged = stage();
  auto active = store_.read_active_receipt();
  if (!active)
    throw std::runtime_error("active receipt unreadable");
  auto activated = store_.activate(
      manifest_, staged, staged / std::string(runtime::store::kManifestFileName), *active, journal);
  if (!activated)
    throw std::runtime_error("activation failed: " + std::string(activated.error().code()));
}

bool creation_times_reported() {
  test_support::TempDir dir;
  auto identity = runtime::repair_journal::mac_identity(dir.path());
  // An identity that cannot be read also counts as no.
  return identity && identity->created.has_value();
}

}  // namespace caldermoss::repair_fixture
