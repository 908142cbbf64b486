/*
 * Tests the two decisions made before the runtime store is cleared: keep_installed tells whether
 * the installed version has to stay because the bundle is not intact, and removal_paths lists what
 * may be deleted around a kept key. The first is taken through bundle and installed copy being
 * intact, missing or damaged. The second works on a store with two versions and their use
 * receipts, and its answers are compared as lists of paths.
 */
#include "runtime/maintenance/maintenance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "repair_fixture/repair_fixture.hpp"
#include "runtime/installer/candidates/candidates.hpp"
#include "runtime/manifest/manifest.hpp"
#include "runtime/ownership/runtime_ownership.hpp"
#include "runtime/requirements/requirements.hpp"
#include "runtime/store/store.hpp"
#include "shared/boot_identity/boot_identity.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::maintenance {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;
using runtime_ownership::ActiveOwner;
using runtime_ownership::RuntimeUseReceipt;

const fs::path kEmbeddedBundle = CALDERMOSS_EMBEDDED_BUNDLE;

// Directory listings come in no fixed order, so both sides are sorted before they are compared.
std::vector<fs::path> sorted(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(KeepInstalled, KeepsTheInstalledVersionOnlyWhenTheEmbeddedCopyIsNotIntact) {
  auto requirement = requirements::packaged_requirement();
  ASSERT_TRUE(requirement) << requirement.error().code();
  const std::string key = requirement->version_key();
  test_support::TempDir data;
  test_support::TempDir elsewhere;
  const fs::path no_bundle = elsewhere / "missing";
  // The key to keep, "-" for none, or the message.
  const auto answer = [&](const fs::path& bundle) -> std::string {
    auto kept = keep_installed(data.path(), bundle);
    return kept ? kept->value_or("-") : kept.error();
  };
  const std::string message =
      "Caldermoss couldn\u2019t verify a copy of its included tools. Install the full app again "
      "before resetting.";

  // An intact bundle is enough by itself: nothing is installed yet, and nothing needs keeping.
  EXPECT_EQ(answer(kEmbeddedBundle), "-");
  EXPECT_EQ(answer(no_bundle), message);

  // An installed copy extracted from the bundle, as setup leaves it.
  auto verified = manifest::read_verified_manifest_file(kEmbeddedBundle / "runtime.manifest.json",
                                                        requirement->app_version);
  ASSERT_TRUE(verified);
  auto store = candidates::checked_store(data.path());
  ASSERT_TRUE(store);
  // A default-constructed token belongs to no stop source, so it can't report a stop.
  const std::stop_token cancelled;
  ASSERT_TRUE(candidates::stage_verified(
      *store, *requirement, *verified, kEmbeddedBundle / verified->manifest.archive.file_name,
      cancelled, async_runtime::Deadline::never(),
      [](const fs::path&) -> candidates::Result<std::uint64_t> { return std::uint64_t{1} << 50; }));
  const fs::path version = store->versions_root() / key;
  // Staging leaves the copy under the staging root; moving it to the versions root makes it count
  // as installed.
  fs::rename(store->staging_root() / key, version);
  EXPECT_EQ(answer(no_bundle), key);

  // A bundle whose archive differs by one byte is not intact either.
  const fs::path copy = elsewhere / "bundle";
  fs::copy(kEmbeddedBundle, copy, fs::copy_options::recursive);
  const fs::path archive = copy / verified->manifest.archive.file_name;
  std::string bytes = test_support::read_file(archive);
  // Flipping the lowest bit, for example 0x40 to 0x41, keeps the file length, so a comparison of
  // sizes would not notice it.
  bytes.back() = static_cast<char>(bytes.back() ^ 1);
  test_support::write_file(archive, bytes);
  EXPECT_EQ(answer(copy), key);

  // Both copies damaged: nothing can be kept safely.
  for (const auto& entry : fs::recursive_directory_iterator(version)) {
    // is_regular_file follows links, hence the separate symlink test. The manifest is left alone
    // so that the damage lies in a file it describes.
    if (entry.is_regular_file() && !entry.is_symlink() &&
        entry.path().filename() != store::kManifestFileName) {
      std::string content = test_support::read_file(entry.path());
      // The extracted file may lack write permission, so the owner gets it before the file is
      // rewritten. One damaged file is enough, so the loop stops there.
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
      test_support::write_file(entry.path(), content + "x");
      break;
    }
  }
  EXPECT_EQ(answer(copy), message);
}

// A store with two installed versions, each with the receipt of nobody, and the rest of what
// setup keeps in the store root.
class RemovalPaths : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(store.ensure());
    for (const std::string& key : {first, second}) {
      // The directory has to exist before its receipt is recorded, because the receipt is filed
      // under the directory's identity.
      fs::create_directories(store.versions_root() / key / "bin");
      ASSERT_TRUE(
          runtime_ownership::record_unused_runtime(store, key, store.versions_root() / key));
    }
    test_support::write_file(store.active_receipt_path(), "{}");
    test_support::write_file(store.setup_status_path(), "{}");
    fs::create_directories(store.root() / "repair-journal");
  }

  // The receipt's file name comes from the directory's identity, not from the version key. Both
  // results are dereferenced unchecked, so call this only while the directory exists.
  fs::path receipt(const fs::path& directory) const {
    return *runtime_ownership::receipt_path(store.root(), *repair_journal::mac_identity(directory));
  }

  // A running process of this boot uses the directory, recorded under `key`.
  void use(const std::string& key, const fs::path& directory) {
    RuntimeUseReceipt r;
    r.key = key;
    r.directory = *repair_journal::mac_identity(directory);
    r.boot_id = boot_identity::current();
    r.owner = ActiveOwner{std::string(32, 'c')};
    ASSERT_TRUE(runtime_ownership::write_receipt(store.root(), r));
  }

  test_support::TempDir data;
  // Built from data.path(), so data has to be declared first.
  store::RuntimeStore store{data.path()};
  std::string first = "1.4.1-b1";
  std::string second = "1.4.2-b1";
};

TEST_F(RemovalPaths, WithNobodyRunningTheWholeStoreGoesButWhatIsKept) {
  auto all = removal_paths(data.path(), std::nullopt);
  ASSERT_TRUE(all) << all.error().code();
  // With nothing to keep, the answer is the root itself and not a list of its contents.
  EXPECT_EQ(*all, std::vector<fs::path>{store.root()});

  const fs::path kept = store.versions_root() / second;
  auto paths = removal_paths(data.path(), second);
  ASSERT_TRUE(paths) << paths.error().code();
  std::vector<fs::path> expected;
  // The versions root is left out because it holds the kept version; the other version is added by
  // its own path below. The kept version's receipt stays with it.
  for (const auto& entry : fs::directory_iterator(store.root()))
    if (entry.path() != store.versions_root() && entry.path() != receipt(kept))
      expected.push_back(entry.path());
  expected.push_back(store.versions_root() / first);
  EXPECT_EQ(sorted(*paths), sorted(expected));
  // The expected list comes from a directory listing, so this states outright that the removed
  // version's receipt is in the answer.
  EXPECT_NE(std::find(paths->begin(), paths->end(), receipt(store.versions_root() / first)),
            paths->end());

  // Names are compared exactly: another letter case protects nothing and names no directory.
  EXPECT_EQ(removal_paths(data.path(), "1.4.2-B1").error(), codes::io_failed);
  // A malformed key gets another error than a well-formed key without a directory.
  EXPECT_EQ(removal_paths(data.path(), ".hidden").error(), codes::active_receipt_invalid);
  // A kept version that is not there is an error, so the caller gets no list that would clear the
  // rest.
  fs::remove_all(store.versions_root());
  EXPECT_EQ(removal_paths(data.path(), second).error(), codes::io_failed);
}

TEST_F(RemovalPaths, WhileAVersionRunsOnlySettledVersionsGoWithTheirReceipts) {
  // The receipt must name the current boot to count as in use, which use() can't provide without a
  // boot identity.
  if (!boot_identity::current())
    GTEST_SKIP() << "this machine reports no boot identity";
  const fs::path in_use = store.versions_root() / first;
  const fs::path idle = store.versions_root() / second;
  use(first, in_use);

  auto paths = removal_paths(data.path(), std::nullopt);
  ASSERT_TRUE(paths) << paths.error().code();
  // Compared unsorted: the version directory comes first, then its receipt. The other files in the
  // store root stay while a version runs.
  EXPECT_EQ(*paths, (std::vector<fs::path>{idle, receipt(idle)}));
  // The kept version stays whatever its users.
  paths = removal_paths(data.path(), second);
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());

  // A repair backup of the idle version's key still runs: its key stays too.
  const fs::path backup = store.root() / "repair-journal" / second / "slot" / "runtime";
  fs::create_directories(backup);
  // The installed copy of this key still has a receipt without an owner; only the backup is in
  // use, and that is enough to hold the whole key back.
  use(second, backup);
  paths = removal_paths(data.path(), std::nullopt);
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());

  // Without versions there is nothing a running process could lose.
  fs::remove_all(store.versions_root());
  // The status files and receipts are still in the root, yet they are not offered for removal
  // while the use receipts stand.
  paths = removal_paths(data.path(), std::nullopt);
  ASSERT_TRUE(paths);
  EXPECT_TRUE(paths->empty());
}

TEST_F(RemovalPaths, AReceiptUnderAnotherNameRefusesEveryAnswer) {
  const fs::path r = receipt(store.versions_root() / first);
  // The content still describes the first version's directory, but the file name now stands for
  // another identity.
  fs::rename(r, *runtime_ownership::receipt_path(store.root(), {1, 2, std::nullopt}));
  EXPECT_EQ(removal_paths(data.path(), std::nullopt).error(), codes::use_receipt_invalid);
  // Keeping the second version makes no difference, although the misplaced receipt belongs to the
  // first: one contradictory receipt stops the whole answer.
  EXPECT_EQ(removal_paths(data.path(), second).error(), codes::use_receipt_invalid);
}

}  // namespace
}  // namespace caldermoss::runtime::maintenance
