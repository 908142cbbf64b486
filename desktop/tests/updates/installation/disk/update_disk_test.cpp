/*
 * Checks how much disk space an update needs and whether the file system beside the installation
 * has it. The fixture lays out an installation of known size, and a replaceable probe reports
 * whatever free space a case wants. The reservation adds the installed size, a fixed margin and
 * the unpacked size of the archive, so the cases sit exactly at that sum and one byte below it.
 */
#include "updates/installation/disk/update_disk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "bundle_writer.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::updates::update_disk {
namespace {

namespace fs = std::filesystem;
namespace tb = runtime::test_bundle;

constexpr std::uint64_t kMiB = 1u << 20;

// The span does not own its bytes, so the string must outlive it; a temporary lasts just until the
// end of the full expression.
std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

class UpdateDisk : public ::testing::Test {
 protected:
  // The two files hold 1000 and 234 bytes, giving the 1234 that the tests count on.
  UpdateDisk() {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "share/caldermoss");
    test_support::write_file(root_ / "bin/app", std::string(1000, 'a'));
    test_support::write_file(root_ / "share/caldermoss/data", std::string(234, 'd'));
  }

  // Reports a chosen amount of free space and also checks that the question concerns the parent of
  // the installation, not the installation itself.
  Installation with_space(std::uint64_t bytes) {
    Installation at{root_};
    at.probe = [this, bytes](const fs::path& dir) -> std::expected<std::uint64_t, UpdateError> {
      EXPECT_EQ(dir, root_.parent_path());
      return bytes;
    };
    return at;
  }

  test_support::TempDir dir_;
  fs::path root_ = dir_.path() / "install";
  std::stop_source cancelled_;
};

TEST_F(UpdateDisk, CountsRegularFilesOnly) {
  // Following the first link would count the application twice, and following the second would
  // walk the whole file system.
  fs::create_symlink("app", root_ / "bin/link");
  fs::create_symlink("/", root_ / "share/outside");
  EXPECT_EQ(installed_bytes(root_, cancelled_.get_token(), async_runtime::steady_clock()), 1234u);

  // A pipe is neither a file, a directory nor a link, and it fails the whole count instead of
  // being skipped.
  ASSERT_EQ(::mkfifo((root_ / "share/pipe").c_str(), 0600), 0);
  EXPECT_EQ(installed_bytes(root_, cancelled_.get_token(), async_runtime::steady_clock()),
            std::unexpected(UpdateError::stage_invalid));
}

TEST_F(UpdateDisk, ReservesTheInstallationTheMarginAndTheUnpackedArchive) {
  const std::string archive = tb::tar_bytes(
      {tb::directory("Caldermoss.app/"), tb::file("Caldermoss.app/app", std::string(5000, 'n'))},
      tb::Compression::gzip);
  // The archive adds the 5000 bytes its file unpacks to, not its compressed size. Exactly this
  // much space is enough.
  const std::uint64_t need = 1234 + kSafetyMargin + 5000;

  EXPECT_EQ(reserve_installation(with_space(need), bytes_of(archive), cancelled_.get_token()),
            need);
  EXPECT_EQ(reserve_installation(with_space(need - 1), bytes_of(archive), cancelled_.get_token()),
            std::unexpected(UpdateError::disk_insufficient));

  // A large installation on a small disk is refused before the archive is looked at: this one
  // is not even an archive.
  fs::resize_file(root_ / "bin/app", 50 * kMiB);
  // The installation now takes 50 MiB and 234 bytes, so the refusal relies on kSafetyMargin being
  // larger than what remains of the 100 MiB.
  EXPECT_EQ(reserve_installation(with_space(100 * kMiB), bytes_of(std::string("junk")),
                                 cancelled_.get_token()),
            std::unexpected(UpdateError::disk_insufficient));

  // A failing probe passes its own error on; it is not turned into a lack of space.
  Installation broken{root_};
  broken.probe = [](const fs::path&) -> std::expected<std::uint64_t, UpdateError> {
    return std::unexpected(UpdateError::storage_failed);
  };
  EXPECT_EQ(reserve_installation(broken, bytes_of(archive), cancelled_.get_token()),
            std::unexpected(UpdateError::storage_failed));

  // The installation has grown since need was computed, so without the stop this call would run
  // short of space. Getting cancelled shows that the stop is noticed first.
  cancelled_.request_stop();
  EXPECT_EQ(reserve_installation(with_space(need), bytes_of(archive), cancelled_.get_token()),
            std::unexpected(UpdateError::cancelled));
}

TEST_F(UpdateDisk, MeasuresTheFileSystemBesideTheInstallation) {
  // No probe is set, so the real file system is asked. The second path has no existing parent to
  // measure and is refused.
  const auto space = available_install_space(Installation{root_});
  ASSERT_TRUE(space.has_value());
  EXPECT_GT(*space, 0u);
  EXPECT_EQ(available_install_space(Installation{dir_.path() / "gone/install"}),
            std::unexpected(UpdateError::stage_invalid));
}

}  // namespace
}  // namespace caldermoss::updates::update_disk
