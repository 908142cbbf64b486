/*
 * Checks that a signed updater archive is loaded from the stage, verified and installed over an
 * existing app, and that bad input is refused with the right error. A test signs a release, and
 * the fixture stages bytes for it and restores an update object, which both go to
 * VerifiedApp::load. The loaded image is then checked or moved into VerifiedApp::install, which
 * needs the same release and a matching update. One data directory and one install directory serve
 * a whole test, so repeated loads reuse the same stage.
 */
#include "updates/installation/installer/installer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "bundle_writer.hpp"
#include "owned_files/owned_files.hpp"
#include "release_fixture.hpp"
#include "test_support/test_support.hpp"
#include "update_fixture/update_fixture.hpp"
#include "updates/catalog/official/official.hpp"

namespace caldermoss::updates::installer {
namespace {

namespace fs = std::filesystem;
namespace rf = release_fixture;
namespace tb = runtime::test_bundle;
namespace uf = update_fixture;

// The 90000 bytes of 'n' differ from the "old" the fixture writes, so reading bin/app tells
// whether an install took place.
const std::string kArchive =
    tb::tar_bytes({tb::directory("Caldermoss.app/"), tb::directory("Caldermoss.app/bin/"),
                   tb::file("Caldermoss.app/bin/app", std::string(90000, 'n'), 0755)},
                  tb::Compression::gzip);

// The signature is a parameter so that a test can pair the right archive with a signature from
// another key.
VerifiedRelease signed_release(const std::string& signature) {
  rf::Files files;
  files.updater = kArchive;
  files.updater_signature = signature;
  return rf::release(files);
}

class Installer : public ::testing::Test {
 protected:
  // root_ is already set here, because members are initialised before the constructor body runs.
  Installer() {
    fs::create_directories(root_ / "bin");
    test_support::write_file(root_ / "bin/app", "old");
  }

  official::Host host() const { return {"1.3.0", root_}; }
  Update update_for(const VerifiedRelease& release) {
    auto update = official::restore(release, rf::trust(), host());
    EXPECT_TRUE(update) << (update ? "" : error::code(update.error()));
    return std::move(*update);
  }
  // Puts the given bytes in place as the updater artefact through the real partial-then-promote
  // path. Calls within a test open the same directory, and promote does not replace a finished
  // file, so the earlier one is unlinked first. On the first call there is nothing to unlink,
  // which is why that result is ignored.
  OwnedStage stage(const std::string& staged) {
    auto stage = OwnedStage::directory(data_.path(), std::string(64, 'a'), true);
    EXPECT_TRUE(stage);
    (void)stage->unlink(staging_paths::file_name(catalog::ArtifactKind::updater));
    auto partial = stage->create_partial(catalog::ArtifactKind::updater);
    EXPECT_TRUE(partial);
    EXPECT_TRUE(owned_files::write_all(partial->get(), staged));
    EXPECT_TRUE(stage->promote(catalog::ArtifactKind::updater, partial->get()));
    return std::move(*stage);
  }
  std::expected<VerifiedApp, UpdateError> load(const VerifiedRelease& release,
                                               const std::string& staged,
                                               LoadOptions options = {}) {
    return VerifiedApp::load(stage(staged), release, update_for(release), cancelled_.get_token(),
                             options);
  }

  test_support::TempDir data_;
  test_support::TempDir install_dir_;
  // Built from install_dir_, so it must stay declared after it.
  fs::path root_ = install_dir_.path() / "install";
  std::stop_source cancelled_;
};

TEST_F(Installer, LoadsVerifiesAndInstallsTheStagedArchive) {
  const auto release = signed_release(uf::minisign_signature(kArchive, uf::kReleaseVersion));
  auto app = load(release, kArchive);
  ASSERT_TRUE(app) << error::code(app.error());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(app->bytes().data()), app->bytes().size()),
            kArchive);
  // The image carries the binding of the release it was checked against.
  EXPECT_EQ(app->binding(), release.binding());

  // The image no longer depends on the stage: changing the staged file does not reach it.
  (void)stage(std::string(kArchive.size(), 'x'));
  ASSERT_TRUE(VerifiedApp::install(std::move(*app), release, update_for(release)));
  EXPECT_EQ(test_support::read_file(root_ / "bin/app"), std::string(90000, 'n'));
}

TEST_F(Installer, RefusesAStagedArchiveThatIsNotTheSignedOne) {
  const auto release = signed_release(uf::minisign_signature(kArchive, uf::kReleaseVersion));
  std::string changed = kArchive;
  // Flipping the lowest bit always changes the byte and keeps the length, so the size alone cannot
  // reveal the change.
  changed[kArchive.size() / 2] = static_cast<char>(changed[kArchive.size() / 2] ^ 1);
  const struct {
    const char* name;
    std::string staged;
  } cases[] = {
      {"one byte changed", changed},
      {"one byte longer", kArchive + "x"},
      {"one byte shorter", kArchive.substr(1)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(load(release, c.staged), std::unexpected(UpdateError::artifact_invalid)) << c.name;

  // Signed by a key the trust does not name: the digest matches, the signature does not.
  const auto stranger =
      signed_release(uf::minisign_signature(kArchive, uf::kReleaseVersion, uf::stranger_key()));
  EXPECT_EQ(load(stranger, kArchive), std::unexpected(UpdateError::signature_invalid));
}

TEST_F(Installer, StopsOnSpaceTimeAndCancel) {
  const auto release = signed_release(uf::minisign_signature(kArchive, uf::kReleaseVersion));
  // Builds options that report a fixed amount of free space, whatever path is asked about.
  const auto space = [](std::uint64_t bytes) {
    LoadOptions options;
    options.free_space = [bytes](const fs::path&) -> std::expected<std::uint64_t, UpdateError> {
      return bytes;
    };
    return options;
  };
  // The bound is inclusive: archive size plus kSpaceMargin is enough, and one byte less is
  // refused.
  EXPECT_TRUE(load(release, kArchive, space(kArchive.size() + kSpaceMargin)));
  EXPECT_EQ(load(release, kArchive, space(kArchive.size() + kSpaceMargin - 1)),
            std::unexpected(UpdateError::disk_insufficient));

  LoadOptions late;
  // A clock reading in Unix seconds that lies past the release's expiry.
  late.unix_now = []() -> std::expected<std::uint64_t, UpdateError> { return 1'900'000'000; };
  EXPECT_EQ(load(release, kArchive, late), std::unexpected(UpdateError::expired));

  // A stop request cannot be withdrawn, so this case has to come last.
  cancelled_.request_stop();
  EXPECT_EQ(load(release, kArchive), std::unexpected(UpdateError::cancelled));
}

TEST_F(Installer, RestoreRefusesWhatTheRunningVersionOrTheTrustRules) {
  const auto release = signed_release(uf::minisign_signature(kArchive, uf::kReleaseVersion));
  // The same release restores for host(), which runs 1.3.0, but not for a host that runs 1.4.0.
  EXPECT_EQ(official::restore(release, rf::trust(), {"1.4.0", root_}),
            std::unexpected(UpdateError::version_rejected));
  auto keyless = rf::trust();
  // Changes a local copy of the trust, so later calls to rf::trust() still carry the key.
  keyless.trust.updater_public_key.reset();
  EXPECT_EQ(official::restore(release, keyless, host()), std::unexpected(UpdateError::unavailable));

  // An update object of another release does not describe this image.
  auto app = load(release, kArchive);
  ASSERT_TRUE(app);
  // Built from the default fixture files instead of kArchive, so its update object belongs to
  // different content.
  const auto other = rf::release();
  // This check leaves the image in place, so it comes before the install that moves it away.
  EXPECT_EQ(app->validate_metadata(release, update_for(other)),
            std::unexpected(UpdateError::requirement_mismatch));
  EXPECT_EQ(VerifiedApp::install(std::move(*app), release, update_for(other)),
            std::unexpected(UpdateError::requirement_mismatch));
  // The refused install left the old program untouched.
  EXPECT_EQ(test_support::read_file(root_ / "bin/app"), "old");
}

}  // namespace
}  // namespace caldermoss::updates::installer
