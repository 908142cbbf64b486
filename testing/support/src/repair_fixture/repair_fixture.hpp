#pragma once

// A runtime store in a temporary directory with one version activated, for tests that replace
// that version through the repair journal.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/contracts/manifest.hpp"
#include "runtime/repair_journal/identity/identity.hpp"
#include "runtime/store/store.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::repair_fixture {

// A well-formed boot identity that is not this machine's: records stamped with it are from
// before a reboot.
inline constexpr std::string_view kOtherBoot = "2f1c7a4e-9b3d-4c8e-a1f2-3d4e5f6a7b8c";

class ActiveStore {
 public:
  ActiveStore();

  const std::filesystem::path& data_directory() const { return dir_.path(); }
  const runtime::store::RuntimeStore& store() const { return store_; }
  runtime::store::ReplacementJournal& journal() { return *journal_; }
  const std::string& key() const { return key_; }
  std::filesystem::path live() const;
  std::filesystem::path journal_directory() const;
  runtime::repair_journal::DirectoryIdentity live_identity() const;

  // A fresh copy of the active version in staging.
  std::filesystem::path stage();
  // Replaces the active version by a fresh copy through `journal` (the store's own by default).
  void repair();
  void repair(runtime::store::ReplacementJournal& journal);

 private:
  test_support::TempDir dir_;
  runtime::store::RuntimeStore store_;
  runtime::contracts::RuntimeBundleManifest manifest_;
  std::string key_;
  std::unique_ptr<runtime::store::ReplacementJournal> journal_;
  int copies_ = 0;
};

// Whether directories on this machine report a creation time; retirement keeps everything where
// they do not.
bool creation_times_reported();

}  // namespace caldermoss::repair_fixture
