// Picked programs on a real filesystem: the file rule, the pinned digest and the check before use.

#include "agents/mcp/executable/executable.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "digest/digest.hpp"
#include "test_support/test_support.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::mcp_connections::executable {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Programs : public ::testing::Test {
 protected:
  fs::path program(const std::string& name, const std::string& content = "#!/bin/true\n",
                   fs::perms perms = fs::perms::owner_all) {
    const fs::path path = dir.path() / name;
    fs::create_directories(path.parent_path());
    test_support::write_file(path, content);
    fs::permissions(path, perms);
    return path;
  }
  test_support::TempDir dir;
};

// New content in the same file, as an update in place would leave it.
void overwrite(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST_F(Programs, APickedFileIsPinnedAtItsResolvedPath) {
  const fs::path real = program("real/mcp-server", "server bytes");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  auto record = capture_executable(dir.path() / "linked" / "mcp-server");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->path, fs::canonical(real).native());
  EXPECT_EQ(record->label, "mcp-server");
  EXPECT_EQ(record->digest, *digest::sha256_hex("server bytes"));
  EXPECT_TRUE(valid_reference(record->reference));
  EXPECT_EQ(verify_stored(*record), record->path);

  // Every pick draws its own reference for the same file.
  auto again = capture_executable(real);
  ASSERT_TRUE(again);
  EXPECT_NE(again->reference, record->reference);
  EXPECT_EQ(again->digest, record->digest);

  auto empty = capture_executable(program("empty-server", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->digest, *digest::sha256_hex(""));
}

TEST_F(Programs, OnlyRegularExecutableFilesPass) {
  const fs::path target = program("server");
  fs::create_symlink(target, dir.path() / "link-to-server");
  fs::create_directory(dir.path() / "folder");
  const fs::path readable =
      program("readable", "x", fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& path :
       {dir.path() / "link-to-server", dir.path() / "folder", readable, dir.path() / "missing"}) {
    auto captured = capture_executable(path);
    ASSERT_FALSE(captured) << path;
    EXPECT_EQ(captured.error(), "Choose an existing executable file.") << path;
  }
  // The name is judged before anything else, also when the file would not pass.
  EXPECT_EQ(capture_executable(dir.path() / "bash").error(),
            "Choose an installed MCP server executable. Direct shells and package-install "
            "launchers are not supported.");
  const fs::path controls = program(std::string("server\x01name"));
  EXPECT_EQ(capture_executable(controls).error(), "Choose a supported executable filename.");
  EXPECT_EQ(capture_executable(program(std::string(161, 's'))).error(),
            "Choose a supported executable filename.");
}

TEST_F(Programs, AStoredProgramMustStillBeTheSameFile) {
  const fs::path path = program("server", "version 1");
  auto record = capture_executable(path);
  ASSERT_TRUE(record);

  overwrite(path, "version 2");
  EXPECT_EQ(verify_stored(*record).error(),
            "The selected executable changed. Choose it again and review the settings.");

  // An identical copy behind a link is no longer the picked file.
  const fs::path copy = program("copy", "version 1");
  fs::remove(path);
  fs::create_symlink(copy, path);
  EXPECT_EQ(verify_stored(*record).error(), "Choose an existing executable file.");
}

TEST_F(Programs, AFileSwappedInAfterTheCheckIsRefusedWithoutWaiting) {
  const fs::path path = program("server");
  auto checked = validate_executable(path);
  ASSERT_TRUE(checked);

  // Another executable file under the same name is not the file the check saw (the first one
  // is kept aside, so its inode cannot be handed to the newcomer).
  fs::rename(path, dir.path() / "server.old");
  program("server");
  EXPECT_EQ(executable_digest(*checked).error(), "Choose an existing executable file.");

  // A FIFO would hold a plain open until someone writes to it.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0700), 0);
  auto digest = std::async(std::launch::async, [&] { return executable_digest(*checked); });
  if (digest.wait_for(10s) != std::future_status::ready) {
    // Let the stuck open go, so the test ends with its failure instead of hanging.
    unique_fd::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
    ADD_FAILURE() << "the check waited on a FIFO";
    return;
  }
  EXPECT_EQ(digest.get().error(), "Choose an existing executable file.");
}

}  // namespace
}  // namespace caldermoss::mcp_connections::executable
