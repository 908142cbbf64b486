/*
 * Checks that a Git LFS installation is accepted just when it matches its lock in layout, bytes,
 * ownership and permissions. The fixture builds a correct tree; tests then make one departure at a
 * time and ask installed_directory() again. The lock reader is tested on text alone, and the
 * helper through a file descriptor, where its printed path and exit status count. Two tests skip
 * themselves when the user or the file system cannot produce the condition they need.
 */
#include "imports/process/git/lfs/process_git_lfs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_git_lfs {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

const fs::path kFixture = fs::path(CALDERMOSS_SOURCE_DIR) / "testing/fixtures/git-lfs";

// A default stop token has no stop state, so these inspections cannot be cancelled and run under
// the default limits.
InspectionControl control() {
  return *InspectionControl::create(std::stop_token{}, source_fault::InspectionLimits{});
}

// A root holding managed-tools/git-lfs/3.8.0/linux-x64 exactly as the test lock pins it.
struct Tree {
  explicit Tree(const std::string& root_name = "root") {
    // Canonical from the start, since the verified path is compared with one built from this root.
    root = fs::canonical(temp.path()) / root_name;
    installed = root / "managed-tools/git-lfs/3.8.0/linux-x64";
    fs::create_directories(installed);
    // create_directories follows the umask: with 002 these would be 0775, and a group-writable
    // directory is one of the failures tested below. The modes are therefore set outright.
    for (auto p = installed; p != temp.path(); p = p.parent_path())
      ::chmod(p.c_str(), 0755);
    write_file(installed / "git-lfs", read_file(kFixture / "git-lfs"));
    ::chmod((installed / "git-lfs").c_str(), 0755);
    write_file(installed / "LICENSE.md", read_file(kFixture / "LICENSE.md"));
    ::chmod((installed / "LICENSE.md").c_str(), 0644);
  }
  // Drops the reason for a failure, so a test using it shows that a tree is refused but not why.
  bool verifies() const { return installed_directory(root, control()).has_value(); }

  TempDir temp;
  fs::path root;
  fs::path installed;
};

TEST(GitLfsLayout, TheFixtureTreeVerifiesAsItsInstalledDirectory) {
  // Checked first so that an unreadable lock reports its own error instead of looking like a bad
  // tree.
  ASSERT_TRUE(built_in_lock().has_value()) << built_in_lock().error();
  Tree tree;
  auto verified = installed_directory(tree.root, control());
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(*verified, tree.installed);
}

TEST(GitLfsLayout, EveryDepartureFromThePinnedLayoutFails) {
  struct Case {
    const char* what;
    // Applied to a tree that would otherwise verify, so a refusal can be put down to this one
    // change.
    std::function<void(const Tree&)> change;
  };
  const Case cases[] = {
      {"group-writable git-lfs directory",
       [](const Tree& t) { ::chmod((t.root / "managed-tools/git-lfs").c_str(), 0775); }},
      {"other-writable root", [](const Tree& t) { ::chmod(t.root.c_str(), 0757); }},
      {"executable one byte longer",
       [](const Tree& t) {
         write_file(t.installed / "git-lfs", read_file(kFixture / "git-lfs") + "\n");
       }},
      {"executable of the same size, other bytes",
       [](const Tree& t) {
         auto bytes = read_file(kFixture / "git-lfs");
         // Replacing the last byte keeps the size, which leaves the contents as the thing to
         // compare.
         bytes.back() = ' ';
         write_file(t.installed / "git-lfs", bytes);
       }},
      {"executable without the owner-execute bit",
       [](const Tree& t) { ::chmod((t.installed / "git-lfs").c_str(), 0644); }},
      {"group-writable executable",
       [](const Tree& t) { ::chmod((t.installed / "git-lfs").c_str(), 0775); }},
      {"group-writable licence",
       [](const Tree& t) { ::chmod((t.installed / "LICENSE.md").c_str(), 0664); }},
      {"a third file", [](const Tree& t) { write_file(t.installed / "README", "x"); }},
      {"licence missing", [](const Tree& t) { fs::remove(t.installed / "LICENSE.md"); }},
      {"executable as a link to a pinned copy",
       [](const Tree& t) {
         // The moved file keeps its bytes and mode, so following the link would find a perfect
         // executable. The link itself has to be refused.
         fs::rename(t.installed / "git-lfs", t.root / "git-lfs");
         fs::create_symlink(t.root / "git-lfs", t.installed / "git-lfs");
       }},
      {"version directory as a link",
       [](const Tree& t) {
         const auto version = t.root / "managed-tools/git-lfs/3.8.0";
         fs::rename(version, t.root / "elsewhere");
         fs::create_directory_symlink(t.root / "elsewhere", version);
       }},
      {"other version",
       [](const Tree& t) {
         // The contents are still right; just the directory name no longer agrees with the version
         // in the lock.
         fs::rename(t.root / "managed-tools/git-lfs/3.8.0", t.root / "managed-tools/git-lfs/3.8.1");
       }},
  };
  for (const auto& c : cases) {
    Tree tree;
    c.change(tree);
    EXPECT_FALSE(tree.verifies()) << c.what;
  }
}

TEST(GitLfsLayout, AColonAnywhereInThePathFails) {
  // The tree is otherwise correct. On a search path, tools:1 would split into two entries.
  Tree tree("tools:1");
  EXPECT_FALSE(tree.verifies());
}

// The root is taken in its canonical form, and that is the form printed.
TEST(GitLfsLayout, ALinkedRootAnswersTheCanonicalDirectory) {
  Tree tree;
  // The link sits beside the real root. The answer must start with the root's own path, not with
  // the link's.
  const auto link = tree.temp.path() / "link";
  fs::create_directory_symlink(tree.root, link);
  auto verified = installed_directory(link, control());
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(*verified, tree.installed);
}

// Owned by another user, even when nothing else is wrong, the chain is not ours to trust.
TEST(GitLfsLayout, AnotherOwnerAnywhereInTheChainFails) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "changing an owner needs root";
  for (const char* entry : {"managed-tools", "managed-tools/git-lfs/3.8.0/linux-x64/git-lfs",
                            "managed-tools/git-lfs/3.8.0/linux-x64/LICENSE.md"}) {
    Tree tree;
    // Changes one entry and leaves the rest with the running user, so the files need checking as
    // well as the directories above them.
    ASSERT_EQ(::lchown((tree.root / entry).c_str(), 4242, 4242), 0);
    EXPECT_FALSE(tree.verifies()) << entry;
  }
}

// A POSIX access list as the kernel keeps it: version 2, then (tag, permissions, id) entries.
std::string access_list(std::uint16_t user_permissions) {
  std::string bytes;
  // Both writers put the low byte first whatever the host's order: 4243 is 0x1093, so as an id it
  // becomes 93 10 00 00.
  const auto u16 = [&](std::uint16_t v) {
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  };
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  u32(2);
  // Entries that name no particular user or group carry this id.
  const std::uint32_t undefined = 0xffffffff;
  // The comma operator runs left to right, which gives tag, permissions, id. The kernel also
  // expects the entries sorted as they are here. With the 4-byte version and five entries of 8
  // bytes, the list is 44 bytes.
  u16(0x01), u16(7), u32(undefined);                     // owner rwx
  u16(0x02), u16(user_permissions), u32(4243);           // a named user
  u16(0x04), u16(5), u32(undefined);                     // owning group r-x
  // The mask caps what the named user and the owning group really get, so it includes the user's
  // permissions and keeps r-x for the group. For 2 it is 2 | 5 = 7; for 4 it stays 5.
  u16(0x10), u16(user_permissions | 5), u32(undefined);  // mask
  u16(0x20), u16(5), u32(undefined);                     // others r-x
  return bytes;
}

TEST(GitLfsLayout, AccessEntriesFailOnlyWhenTheyGrantWriting) {
  struct Case {
    std::uint16_t permissions;
    bool verifies;
  };
  // The write bit is 2. It is absent from 0, 4 and 5 and present in 6 (4 + 2) and 2, so an extra
  // entry alone is no reason to fail.
  for (const auto& c :
       {Case{0, true}, Case{4, true}, Case{5, true}, Case{6, false}, Case{2, false}}) {
    Tree tree;
    const auto list = access_list(c.permissions);
    if (::setxattr(tree.installed.c_str(), "system.posix_acl_access", list.data(), list.size(),
                   0) != 0) {
      GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
    }
    EXPECT_EQ(tree.verifies(), c.verifies) << c.permissions;
    // Asks the permission check directly on the same directory, so a wrong answer can be told
    // apart from some other failure of the whole verification.
    const int fd = ::open(tree.installed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(is_read_only(fd), c.verifies) << c.permissions;
    ::close(fd);
  }
}

TEST(GitLfsLock, ReadsOnlyTheMembersItNeedsAndRefusesBrokenOnes) {
  // The members extra, url and member are unknown to the lock and must be skipped without an
  // error.
  const std::string good =
      R"({"version":"3.8.0","extra":1,"license":{"installedName":"LICENSE.md","sha256":"ab",)"
      R"("bytes":2,"url":null},"targets":{"linux-x64":{"executableName":"git-lfs",)"
      R"("executableBytes":5,"executableSha256":"cd","member":"x"}}})";
  auto lock = read_lock(good);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_EQ(lock->version, "3.8.0");
  EXPECT_EQ(lock->license.bytes, 2u);
  EXPECT_EQ(lock->targets.at("linux-x64").executableSha256, "cd");

  struct Case {
    std::string text;
    const char* named;
  };
  // Covers a missing member, a repeated one, a negative size and values of the wrong type. Each is
  // paired with text the error must contain: the member's name, or the struct's when the whole
  // value has the wrong type.
  const Case broken[] = {
      {R"({"license":{"installedName":"L","sha256":"a","bytes":1},"targets":{}})", "version"},
      {R"({"version":"1","version":"2","license":{"installedName":"L","sha256":"a","bytes":1},)"
       R"("targets":{}})",
       "version"},
      {R"({"version":"1","license":{"installedName":"L","sha256":"a","bytes":-1},"targets":{}})",
       "bytes"},
      {R"({"version":"1","license":"MIT","targets":{}})", "struct License"},
      {R"({"version":"1","license":{"installedName":"L","sha256":"a","bytes":1},)"
       R"("targets":{"linux-x64":{"executableName":"g","executableBytes":1}}})",
       "executableSha256"},
      {R"({"version":"1","license":{"installedName":"L","sha256":"a","bytes":1},)"
       R"("targets":{"linux-x64":[]}})",
       "struct Target"},
  };
  for (const auto& c : broken) {
    auto read = read_lock(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().find(c.named), std::string::npos) << read.error();
  }
}

TEST(GitLfsLayout, ALockWithoutThisPlatformVerifiesNothing) {
  Tree tree;
  // Works on a copy and removes just the running platform. The tree stays correct, so the refusal
  // comes from the lock.
  Lock lock = *built_in_lock();
  lock.targets.erase(std::string(kPlatform));
  EXPECT_FALSE(installed_directory(lock, tree.root, control()).has_value());
}

// Sends the helper's output to a file and hands back its text, with the exit status in the second
// argument. The descriptor is closed before the file is read.
std::string helper_output(std::string_view directory, int& status) {
  TempDir out;
  const int fd = ::open((out.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  status = verify_helper(directory, fd);
  ::close(fd);
  return read_file(out.path() / "stdout");
}

TEST(GitLfsHelper, PrintsTheQuotedPathAloneOrNothing) {
  // The directory name holds both characters that need escaping: back\slash "q" must be printed as
  // back\\slash \"q\".
  Tree tree("back\\slash \"q\"");
  int status = -1;
  const auto printed = helper_output(tree.root.string(), status);
  EXPECT_EQ(status, 0);
  std::string expected = tree.installed.string();
  std::string quoted = "\"";
  for (char c : expected) {
    if (c == '\\' || c == '"')
      quoted.push_back('\\');
    quoted.push_back(c);
  }
  // The comparison is exact, so even a newline after the closing quote would fail.
  EXPECT_EQ(printed, quoted + "\"");

  // On failure nothing may be printed, so a caller reading the output cannot mistake part of a
  // message for a path.
  for (const std::string& bad :
       {std::string("relative/dir"), std::string(""), (tree.root / "missing").string()}) {
    EXPECT_EQ(helper_output(bad, status), "") << bad;
    EXPECT_EQ(status, 1) << bad;
  }
}

}  // namespace
}  // namespace caldermoss::imports::process_git_lfs
