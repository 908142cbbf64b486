#include "data_folder/data_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "test_support/test_support.hpp"

namespace caldermoss::data_folder {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

unique_fd::UniqueFd open_dir(const fs::path& path) {
  return unique_fd::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Where the folder a descriptor names is, told by its device and inode against a path's.
bool is_at(int fd, const fs::path& path) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Nothing held: every path is opened as it is spelled, a last part that is a link refused, and
// what is missing made owner-only on asking.
TEST(DataFolderNotHeld, OpensByPath) {
  const TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const auto made = open_folder(root / "a/b", true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(is_at(made->get(), root / "a/b"));
  EXPECT_EQ(fs::status(root / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root / "a/b").permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_EQ(open_folder(root / "missing").error(), ENOENT);
  fs::create_directory_symlink(root / "a", root / "link");
  EXPECT_EQ(open_folder(root / "link").error(), ENOTDIR);

  const auto entry = open_entry(root / "a/b/file.json");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "file.json");
  EXPECT_TRUE(is_at(entry->folder.get(), root / "a/b"));
  EXPECT_EQ(open_entry("/").error(), EINVAL);
  EXPECT_EQ(open_entry(root / "a/b/").value().name, "b") << "a trailing separator names the same";
  EXPECT_EQ(below(root / "a"), std::nullopt);
}

// The folder held moved aside and another put at its path: every folder asked for below the path
// is the held one's, made there when asked, never again at the path, and a link inside it is not
// followed; once held again, the folder now at the path is the one.
TEST(DataFolderHeld, EveryFolderBelowItsPathIsOpenedInTheFolderHeld) {
  const TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path data = root / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  hold(data, open_dir(data));
  ASSERT_EQ(::rename(data.c_str(), (root / "aside").c_str()), 0);

  EXPECT_EQ(open_folder(data / "store").error(), ENOENT);
  const mode_t umask_before = ::umask(0277);
  const auto made = open_folder(data / "store/records", true);
  ::umask(umask_before);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(fs::status(root / "aside/store").permissions() & fs::perms::all, fs::perms::owner_all)
      << "made owner-only whatever the umask";
  EXPECT_TRUE(is_at(made->get(), root / "aside/store/records"));
  EXPECT_FALSE(fs::exists(data)) << "the folder was made again at its path";

  const auto self = open_folder(data);
  ASSERT_TRUE(self);
  EXPECT_TRUE(is_at(self->get(), root / "aside"));
  const auto itself = open_entry(data / "");
  ASSERT_TRUE(itself);
  EXPECT_EQ(itself->name, ".") << "the held folder's own entry is never its old path's";
  EXPECT_TRUE(is_at(itself->folder.get(), root / "aside"));
  EXPECT_EQ(data_folder::status(data / "store").value().st_ino,
            data_folder::status(root / "aside/store").value().st_ino);
  EXPECT_EQ(data_folder::status(data / "store/nothing").error(), ENOENT);
  EXPECT_EQ(known_path(data / "store/./records"), data / "store/records");
  const auto entry = open_entry(data / "store/preferences.json");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "preferences.json");
  EXPECT_TRUE(is_at(entry->folder.get(), root / "aside/store"));

  fs::create_directory(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "aside/store/link");
  EXPECT_EQ(open_folder(data / "store/link/deeper", true).error(), ENOTDIR);
  EXPECT_FALSE(fs::exists(root / "elsewhere/deeper"));

  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  EXPECT_TRUE(is_at(open_folder(data / "store")->get(), root / "aside/store"))
      << "opened by path, not in the folder held";
  hold(data, open_dir(data));
  EXPECT_EQ(open_folder(data / "store").error(), ENOENT);
  const auto now = open_folder(data / "store", true);
  ASSERT_TRUE(now);
  EXPECT_TRUE(is_at(now->get(), data / "store"));
}

}  // namespace
}  // namespace caldermoss::data_folder
