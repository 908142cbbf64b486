#pragma once

// A FUSE file system of the row's own: a folder shown at another place by bindfs, as a user's
// sshfs, bindfs or encrypted-folder mount shows one, optionally reporting modes of its choosing
// whatever is asked, as an exFAT or NTFS disk does. The daemon ends with the test's process
// however it ends, and its mount is let go with it (FUSE's auto_unmount).
//
//   auto disk = test_support::FuseMount::bind(backing, box.root() / "data");
//   if (!disk) GTEST_SKIP() << disk.error();

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process/process.hpp"

namespace caldermoss::test_support {

class FuseMount {
 public:
  // `backing` shown at `at` (an empty folder) with bindfs's own `options` ("--perms=0700",
  // "--chmod-ignore"), once the mount is in place; or why not, naming the premise for the row to
  // skip with (bindfs missing, FUSE refused to this user or in this container).
  static std::expected<std::unique_ptr<FuseMount>, std::string> bind(
      const std::filesystem::path& backing, const std::filesystem::path& at,
      const std::vector<std::string>& options = {});
  // Unmounts, then ends the daemon.
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  const std::filesystem::path& path() const { return at_; }

 private:
  FuseMount(std::filesystem::path at, process::Child daemon)
      : at_(std::move(at)), daemon_(std::move(daemon)) {}
  std::filesystem::path at_;
  process::Child daemon_;
};

}  // namespace caldermoss::test_support
