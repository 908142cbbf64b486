#pragma once

// Another process holding the vault lock, as a second application instance would.

#include <sys/stat.h>

#include <filesystem>

#include "test_support/test_support.hpp"

namespace caldermoss::testing {

class LockHolder : public test_support::OtherProcessLock {
 public:
  // Creates `root` (0700) and holds root/"secret-vault.lock" until destroyed.
  explicit LockHolder(const std::filesystem::path& root)
      : OtherProcessLock((prepare(root), root / "secret-vault.lock")) {}

 private:
  static void prepare(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0700);
  }
};

}  // namespace caldermoss::testing
