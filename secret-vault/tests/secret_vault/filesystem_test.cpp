/*
 * Tests the file layer under the vault: checks of owner, mode and type, capped reads, writes that
 * never replace or that replace atomically, publishing a directory, and the vault lock. Most tests
 * share a fixture that gives each one its own temporary root of mode 0700, build an entry with one
 * fault in it, and expect a particular error. As a rule, unsafe_path stands for the wrong kind of
 * entry or place and unsafe_permissions for a wrong owner or mode. The last test stands apart: it
 * moves a held data folder away and checks that the helpers follow the folder and not its path.
 */
#include "secret_vault/filesystem.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "test_support.hpp"
#include "test_support/held_data_folder.hpp"

namespace caldermoss::secret_vault::filesystem {
namespace {

using testing::mode_of;
using testing::put;
using testing::slurp;
using testing::TempDir;
namespace test_support = caldermoss::test_support;

std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s));
}

class VaultFilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means there is no temporary folder; a fatal failure in SetUp keeps the test
    // body from running.
    ASSERT_FALSE(root_.path().empty());
    ::chmod(root_.path().c_str(), 0700);
  }
  std::filesystem::path at(std::string_view name) const { return root_.path() / name; }
  TempDir root_;
};

TEST_F(VaultFilesystemTest, PrivateFileChecksRefuseEveryUnsafeEntry) {
  // The control: it must pass both checks at the end, so the refusals are not just a refusal of
  // everything.
  put(at("good"), "secret");
  struct Case {
    std::string label;
    // A function, so that each entry is created only when its case runs.
    std::function<std::filesystem::path()> make;
    VaultError expected;
  };
  const Case cases[] = {
      {"group readable",
       [&] {
         put(at("a"), "x", 0640);
         return at("a");
       },
       VaultError::unsafe_permissions},
      {"hard linked",
       [&] {
         put(at("b"), "x");
         // The second name raises the link count of the file to 2, while its mode and type stay as
         // they were.
         std::filesystem::create_hard_link(at("b"), at("b2"));
         return at("b");
       },
       VaultError::unsafe_path},
      {"symbolic link to a good file",
       [&] {
         // The target passes the checks by itself, so the refusal must come from the link.
         std::filesystem::create_symlink(at("good"), at("c"));
         return at("c");
       },
       VaultError::unsafe_path},
      {"directory",
       [&] {
         // The directory then gets mode 0600, the mode of a private file, which leaves its type as
         // the only fault.
         std::filesystem::create_directory(at("d"));
         ::chmod(at("d").c_str(), 0600);
         return at("d");
       },
       VaultError::unsafe_path},
      {"fifo",
       [&] {
         ::mkfifo(at("e").c_str(), 0600);
         return at("e");
       },
       VaultError::unsafe_path},
  };
  for (const auto& c : cases) {
    const auto path = c.make();
    auto validated = platform::validate_private_path(path, false);
    ASSERT_FALSE(validated) << c.label;
    EXPECT_EQ(validated.error(), c.expected) << c.label;
    if (c.label != "fifo") {  // opening a fifo read-write is fine; its type is then refused
      auto opened = platform::open_private_file(path, false);
      ASSERT_FALSE(opened) << c.label;
      EXPECT_EQ(opened.error(), c.expected) << c.label;
    }
  }
  EXPECT_TRUE(platform::validate_private_path(at("good"), false));
  EXPECT_TRUE(platform::open_private_file(at("good"), false));
}

TEST_F(VaultFilesystemTest, FileOfAnotherOwnerIsRefused) {
  // Only root may normally give a file to another user. The effective user is then 0, so an owner
  // of 4242 is certain to be a different one.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give a file away";
  put(at("theirs"), "x");
  ASSERT_EQ(::chown(at("theirs").c_str(), 4242, 4242), 0);
  EXPECT_EQ(platform::validate_private_path(at("theirs"), false).error(),
            VaultError::unsafe_permissions);
  EXPECT_EQ(read_private(at("theirs")).error(), VaultError::unsafe_permissions);
}

TEST_F(VaultFilesystemTest, ReadPrivateIsCappedAtFourMebibytes) {
  // Tests both sides of the limit: exactly kReadPrivateCap bytes are read whole, and one byte more
  // is refused instead of being cut short.
  put(at("exact"), std::string(kReadPrivateCap, 'k'));
  put(at("over"), std::string(kReadPrivateCap + 1, 'k'));
  auto exact = read_private(at("exact"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kReadPrivateCap);
  EXPECT_EQ(read_private(at("over")).error(), VaultError::unsupported_format);
  // An absent file is reported as storage_io, which keeps it apart from one that is too large.
  EXPECT_EQ(read_private(at("missing")).error(), VaultError::storage_io);
}

TEST_F(VaultFilesystemTest, WritePrivateNewNeverReplaces) {
  ASSERT_TRUE(write_private_new(at("f"), bytes_of("first")));
  EXPECT_EQ(mode_of(at("f")), 0600u);
  // An existing name gives in_use, and the first content must still be there afterwards.
  EXPECT_EQ(write_private_new(at("f"), bytes_of("second")).error(), VaultError::in_use);
  EXPECT_EQ(slurp(at("f")), "first");
}

TEST_F(VaultFilesystemTest, WritePrivateAtomicReplacesOnlyPrivateTargets) {
  ASSERT_TRUE(write_private_atomic(at("state.json"), bytes_of("one")));
  EXPECT_EQ(mode_of(at("state.json")), 0600u);
  // The second write finds a target that the first one left at 0600, so it may replace it.
  ASSERT_TRUE(write_private_atomic(at("state.json"), bytes_of("two")));
  EXPECT_EQ(slurp(at("state.json")), "two");

  put(at("open.json"), "old", 0644);
  // A target with mode 0644 is refused instead of being replaced or tightened; both its content
  // and its mode must stay.
  EXPECT_EQ(write_private_atomic(at("open.json"), bytes_of("new")).error(),
            VaultError::unsafe_permissions);
  EXPECT_EQ(slurp(at("open.json")), "old");
  EXPECT_EQ(mode_of(at("open.json")), 0644u);

  std::filesystem::create_directory(at("public"));
  ::chmod(at("public").c_str(), 0755);
  // The folder is judged as well as the target: others can read a 0755 parent, so nothing may be
  // created in it, not even a temporary file.
  EXPECT_EQ(write_private_atomic(at("public") / "x", bytes_of("new")).error(),
            VaultError::unsafe_permissions);
  EXPECT_TRUE(std::filesystem::is_empty(at("public")));
  // This path has no parent component, so it names no folder that could be checked.
  EXPECT_EQ(write_private_atomic("relative-without-parent", bytes_of("x")).error(),
            VaultError::unsafe_path);

  // Neither the successful nor the refused writes may leave a temporary file in the root. The
  // iterator does not descend, which is why the public folder was checked above.
  for (const auto& e : std::filesystem::directory_iterator(root_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(kAtomicWritePrefix)) << e.path();
}

TEST_F(VaultFilesystemTest, VaultEntriesMustAllBePrivateFiles) {
  std::filesystem::create_directory(at("v"));
  ::chmod(at("v").c_str(), 0700);
  // An empty folder is valid; there is simply no entry to object to.
  EXPECT_TRUE(validate_vault_entries(at("v")));
  put(at("v") / "a", "x");
  EXPECT_TRUE(validate_vault_entries(at("v")));
  // Names starting with a dot count too, so a leftover temporary file with a loose mode is not
  // passed over.
  put(at("v") / ".hidden-temp", "x", 0644);
  EXPECT_EQ(validate_vault_entries(at("v")).error(), VaultError::unsafe_permissions);
  std::filesystem::remove(at("v") / ".hidden-temp");
  // A subdirectory is refused even with private permissions, because entries must be files.
  std::filesystem::create_directory(at("v") / "sub");
  ::chmod((at("v") / "sub").c_str(), 0700);
  EXPECT_EQ(validate_vault_entries(at("v")).error(), VaultError::unsafe_path);
  ::chmod(at("v").c_str(), 0750);
  // The subdirectory is still there and would give unsafe_path. Getting unsafe_permissions shows
  // that the folder itself is judged before its entries.
  EXPECT_EQ(validate_vault_entries(at("v")).error(), VaultError::unsafe_permissions);
}

TEST_F(VaultFilesystemTest, PublishDirectoryNeverReplacesAnExistingOne) {
  std::filesystem::create_directory(at("staged"));
  std::filesystem::create_directory(at("existing"));  // empty: a plain rename would replace it
  EXPECT_EQ(publish_directory(at("staged"), at("existing")).error(), VaultError::in_use);
  // A refused publish leaves the staged folder in place, so it can still be published under
  // another name below.
  EXPECT_TRUE(std::filesystem::exists(at("staged")));
  ASSERT_TRUE(publish_directory(at("staged"), at("final")));
  EXPECT_TRUE(std::filesystem::is_directory(at("final")));
  EXPECT_FALSE(std::filesystem::exists(at("staged")));
}

TEST_F(VaultFilesystemTest, LockIsExclusiveAndReusesItsFile) {
  // Declared outside the block, because it is compared after the first lock has been released.
  struct stat before {};
  {
    auto first = VaultLock::acquire(root_.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(mode_of(at("secret-vault.lock")), 0600u);
    ASSERT_EQ(::stat(at("secret-vault.lock").c_str(), &before), 0);
    // Both requests come from the same process. A classic fcntl record lock would grant the second
    // one, so the lock must also exclude other holders within the process.
    auto second = VaultLock::acquire(root_.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), VaultError::in_use);
  }
  // The first lock ended with its block, so the folder can be locked again.
  auto again = VaultLock::acquire(root_.path());
  ASSERT_TRUE(again);
  struct stat after {};
  ASSERT_EQ(::stat(at("secret-vault.lock").c_str(), &after), 0);
  // The same inode means that the lock file was kept. If it were deleted and made anew, one
  // process could hold the old file while another locked the new one.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(VaultFilesystemTest, LockRootIsTheResolvedDirectory) {
  std::filesystem::create_directory(at("real"));
  std::filesystem::create_directory(at("sibling"));
  std::filesystem::create_directory_symlink(at("real"), at("alias"));
  std::filesystem::create_directory_symlink(root_.path(), at("via"));

  // A link as the last component is refused, even though it leads to a valid directory.
  auto through_alias = VaultLock::acquire(at("alias"));
  ASSERT_FALSE(through_alias);
  EXPECT_EQ(through_alias.error(), VaultError::unsafe_path);

  // A link higher up in the path is followed, and the lock remembers the resolved directory. That
  // is why assert_root accepts both spellings of "real" and refuses its sibling.
  auto lock = VaultLock::acquire(at("via") / "real");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->root(), std::filesystem::canonical(at("real")));
  EXPECT_TRUE(lock->assert_root(at("via") / "real"));
  EXPECT_TRUE(lock->assert_root(at("real")));
  EXPECT_EQ(lock->assert_root(at("sibling")).error(), VaultError::unsafe_path);
  // The same directory reached another way is the same lock.
  EXPECT_EQ(VaultLock::acquire(at("real")).error(), VaultError::in_use);
}

// The data folder the copy holds is moved aside, and then another folder is put at its path, one
// whose files the checks would refuse: each helper handed a path of the data folder acts in the
// folder held, and what is at the path is neither written nor taken for it.
TEST(HeldDataFolder, EachHelperActsInTheFolderHeldWhereverItIs) {
  const TempDir tmp;
  // Resolved first, because the lock's root is later compared with data, and the temporary path
  // could itself contain a link.
  const auto base = std::filesystem::canonical(tmp.path());
  const auto data = base / "data";
  // Fills a folder so that the two can be told apart: the held one has files of mode 0600 that say
  // "held", the other has 0644 files that say "another". A helper that looked at the wrong one
  // would fail its check or read the wrong text.
  const auto fill = [](const std::filesystem::path& dir, bool another) {
    const std::string tag = another ? "another" : "held";
    const mode_t mode = another ? 0644 : 0600;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "vault").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "staged").c_str(), 0700), 0);
    put(dir / "vault/key", tag, mode);
    put(dir / "state.json", "state of " + tag, mode);
  };
  for (const auto how : test_support::kTakenAway) {
    SCOPED_TRACE(test_support::to_string(how));
    // Each way gets its own name, since the folders moved aside in earlier rounds are still there.
    const auto aside = base / ("aside " + std::string(test_support::to_string(how)));
    test_support::hold_and_take_away(data, aside, how, fill);
    // Taken before the helpers run, to be compared at the end of the round.
    const auto at_the_path = test_support::tree_of(data);

    EXPECT_TRUE(platform::validate_private_path(data / "state.json", false));
    EXPECT_TRUE(platform::validate_private_path(data / "vault", true));
    EXPECT_TRUE(validate_vault_entries(data / "vault"));
    const auto read = read_private(data / "state.json");
    EXPECT_EQ(read ? read->reveal() : "(not read)", "state of held");
    // The true asks for the file to be created; it must appear in the folder moved aside, with
    // mode 0600.
    EXPECT_TRUE(platform::open_private_file(data / "opened", true));
    EXPECT_EQ(mode_of(aside / "opened"), 0600u);
    EXPECT_TRUE(write_private_new(data / "new", bytes_of("new")));
    EXPECT_EQ(slurp(aside / "new"), "new");
    EXPECT_TRUE(write_private_atomic(data / "state.json", bytes_of("replaced")));
    EXPECT_EQ(slurp(aside / "state.json"), "replaced");
    EXPECT_TRUE(platform::create_private_directory(data / "made"));
    EXPECT_EQ(mode_of(aside / "made"), 0700u);
    // Both paths are given below data, yet the rename must happen within the held folder.
    EXPECT_TRUE(publish_directory(data / "staged", data / "published"));
    EXPECT_TRUE(std::filesystem::is_directory(aside / "published"));
    EXPECT_TRUE(platform::sync_directory(data));
    // A failed lock is recorded in the else branch instead of being dereferenced, so the checks
    // after it still run.
    if (auto lock = VaultLock::acquire(data); lock) {
      EXPECT_EQ(mode_of(aside / kLockFileName), 0600u);
      // The root keeps the path it was asked for, although the folder now lies at aside.
      EXPECT_EQ(lock->root(), data);
      EXPECT_TRUE(lock->assert_root(data));
      EXPECT_EQ(VaultLock::acquire(data).error(), VaultError::in_use);
      EXPECT_EQ(lock->assert_root(data / "vault").error(), VaultError::unsafe_path);
    } else {
      ADD_FAILURE() << "no lock: " << message(lock.error());
    }

    EXPECT_EQ(test_support::tree_of(data), at_the_path) << "what is at the path was written";
    // Something may exist at the path only if the round put another folder there. In the other
    // rounds this shows that no helper created the path anew.
    EXPECT_EQ(std::filesystem::exists(data), how == test_support::TakenAway::another_at_its_path);
    // Clears the path, because the next round makes the data folder there again and mkdir fails on
    // an existing one. Removing a path that does not exist is no error.
    std::filesystem::remove_all(data);
  }
}

}  // namespace
}  // namespace caldermoss::secret_vault::filesystem
