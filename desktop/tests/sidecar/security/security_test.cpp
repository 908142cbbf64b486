/*
 * Checks how the sidecar executable is located, how its SHA-256 digest is compared, and that the
 * two steps combined accept the bundled binary. The first two tests build small files in a
 * temporary directory, with "abc" as content because its digest is known. The last test uses the
 * real build output instead.
 */
#include "sidecar/security/security.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/test_support.hpp"
#include "text/ascii.hpp"

namespace caldermoss::sidecar::security {
namespace {

using test_support::TempDir;
using test_support::write_file;

// SHA-256 of "abc".
constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(SidecarLocation, PrefersTheExecutablesDirectoryAndSkipsDirectories) {
  TempDir dir;
  SidecarLocations l;
  l.executable_dir = dir / "app";
  l.resource_dir = dir / "resources";
  l.source_dir = dir / "src";
  std::filesystem::create_directories(dir / "app" / "binaries");
  std::filesystem::create_directories(dir / "resources");
  write_file(dir / "app" / "binaries" / "caldermoss-sidecar", "abc");
  write_file(dir / "resources" / "caldermoss-sidecar", "abc");
  EXPECT_EQ(*find_sidecar_binary_path(l), dir / "app" / "binaries" / "caldermoss-sidecar");

  // A directory of that name is not an executable.
  std::filesystem::create_directories(dir / "app" / "caldermoss-sidecar");
  EXPECT_EQ(*find_sidecar_binary_path(l), dir / "app" / "binaries" / "caldermoss-sidecar");
  // An unrelated file stays in binaries after the sidecar there is removed, so the search must
  // match on the file name before it moves on to the resource directory.
  write_file(dir / "app" / "binaries" / "x", "");
  std::filesystem::remove(dir / "app" / "binaries" / "caldermoss-sidecar");
  EXPECT_EQ(*find_sidecar_binary_path(l), dir / "resources" / "caldermoss-sidecar");

  std::filesystem::remove(dir / "resources" / "caldermoss-sidecar");
  auto missing = find_sidecar_binary_path(l);
  ASSERT_FALSE(missing);
  // With no candidate left, the error names the source-tree path, whose file name carries the
  // target triple, although src was never created.
  EXPECT_EQ(
      missing.error().text(),
      "sidecar binary not found at " +
          (dir / "src" / "binaries" / "caldermoss-sidecar-x86_64-unknown-linux-gnu").string());
}

TEST(SidecarChecksum, ComparesTheExactLowerCaseDigest) {
  TempDir dir;
  write_file(dir / "exe", "abc");
  EXPECT_TRUE(verify_sidecar_checksum(dir / "exe", kAbc));
  // The digest is compared as text: the same bytes in upper case, or with one trailing space,
  // count as a mismatch.
  const std::string upper = text::ascii_upper(kAbc);
  EXPECT_EQ(verify_sidecar_checksum(dir / "exe", upper).error().text(),
            "sidecar checksum mismatch");
  EXPECT_EQ(verify_sidecar_checksum(dir / "exe", std::string(kAbc) + " ").error().kind,
            SidecarSecurityError::Kind::checksum_mismatch);
  // A blank digest fails without reading: even a missing file reports it.
  EXPECT_EQ(verify_sidecar_checksum(dir / "missing", " \t").error().text(),
            "sidecar checksum is unavailable");
  EXPECT_EQ(verify_sidecar_checksum(dir / "missing", kAbc).error().kind,
            SidecarSecurityError::Kind::io);
}

TEST(SidecarChecksum, TheBuiltInDigestIsThatOfTheBundledAgentService) {
  SidecarLocations l;
  l.executable_dir = std::filesystem::path(CALDERMOSS_BIN_DIR);
  // Keeps a source-tree copy from satisfying the lookup in place of the one in the build
  // directory.
  l.source_dir = "/nonexistent";
  auto verified = verify_sidecar_binary(l);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_GE(verified->fd(), 0);
  // A SHA-256 digest is 32 bytes, hence 64 hex characters.
  EXPECT_EQ(built_in_sidecar_digest().size(), 64u);
}

}  // namespace
}  // namespace caldermoss::sidecar::security
