/*
 * Exercises OwnedStage, the handle on a private staging directory, against a real temporary file
 * system. The tests open or create the stage, then change modes, links or names behind its back
 * and expect stage_invalid. Artefacts go from create_partial through a write on the descriptor to
 * promote, and the calls that take a descriptor check that the name still denotes that open file.
 * Files are removed first and the directory last, since remove_if_empty refuses a stage that still
 * holds something.
 */
#include "updates/installation/staging/paths/staging_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support/test_support.hpp"

namespace caldermoss::updates::staging_paths {
namespace {

namespace fs = std::filesystem;

// A valid id: 64 lower-case hexadecimal digits. The refused ids below each break one part of that
// form.
const std::string kId(64, 'a');

// Uses lstat so that a link is reported as itself and not as its target. The mask 07777 keeps the
// set-id and sticky bits, so a comparison with 0700 also proves those are clear.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets mode 0600 explicitly, because the mode a new file gets depends on the umask and the stage
// refuses files that others may read.
void write_private(const fs::path& path, const std::string& text) {
  test_support::write_file(path, text);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

class StageTest : public ::testing::Test {
 protected:
  // Without create, the stage has to exist already.
  OwnedStage open(bool create = false) {
    auto stage = OwnedStage::directory(data_.path(), kId, create);
    EXPECT_TRUE(stage) << (stage ? "" : error::code(stage.error()));
    return std::move(*stage);
  }
  fs::path stage_path() const { return data_.path() / "app-updates" / "staging" / kId; }

  test_support::TempDir data_;
};

TEST_F(StageTest, CreatesEveryLevelPrivate) {
  OwnedStage stage = open(true);
  // canonical resolves links in the temporary path, so the comparison also holds where that
  // directory is itself reached through a link.
  EXPECT_EQ(stage.path(), fs::canonical(stage_path()));
  for (const fs::path& level :
       {data_.path() / "app-updates", data_.path() / "app-updates" / "staging", stage_path()})
    EXPECT_EQ(mode_of(level), 0700u) << level;
  EXPECT_TRUE(stage.validate());
  // Opening again without create finds the same directory.
  EXPECT_TRUE(OwnedStage::directory(data_.path(), kId, false));
}

TEST_F(StageTest, RefusesBadArgumentsBeforeCreatingAnything) {
  // Each row breaks one rule: an absolute path, no ".." component, exactly 64 characters,
  // lower-case hexadecimal only. For example, 63 times 'a' plus "g" has the right length but a
  // wrong digit.
  const struct {
    fs::path data;
    std::string id;
    bool create;
  } cases[] = {
      {"relative/data", kId, true},
      {data_.path() / "x" / "..", kId, true},
      {data_.path(), std::string(63, 'a'), true},
      {data_.path(), std::string(65, 'a'), true},
      {data_.path(), std::string(63, 'a') + "A", true},
      {data_.path(), std::string(63, 'a') + "g", true},
      {data_.path(), kId, false},  // missing and not to be created
  };
  // Makes "x/.." resolve to the valid data directory, so that row is refused for its form and not
  // for a missing path.
  fs::create_directory(data_.path() / "x");
  for (const auto& c : cases) {
    auto stage = OwnedStage::directory(c.data, c.id, c.create);
    ASSERT_FALSE(stage) << c.data << " " << c.id;
    EXPECT_EQ(stage.error(), UpdateError::stage_invalid) << c.data << " " << c.id;
  }
  // Checked after all rows: no refusal left even the first level behind.
  EXPECT_FALSE(fs::exists(data_.path() / "app-updates"));

  // A data directory others may write to.
  fs::permissions(data_.path(), fs::perms::group_write, fs::perm_options::add);
  auto stage = OwnedStage::directory(data_.path(), kId, true);
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error(), UpdateError::stage_invalid);
  EXPECT_FALSE(fs::exists(data_.path() / "app-updates"));
}

TEST_F(StageTest, RefusesLevelsThatAreNotPrivateDirectories) {
  // Only the directories are needed, so the returned handle is dropped.
  open(true);
  // Group and others gain read and search but no write, and that is already too much.
  fs::permissions(stage_path(), fs::perms(0755));
  auto loose = OwnedStage::directory(data_.path(), kId, false);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error(), UpdateError::stage_invalid);

  // "staging" as a link to a private directory.
  fs::permissions(stage_path(), fs::perms(0700));
  const auto staging = data_.path() / "app-updates" / "staging";
  // The moved tree keeps its private modes, so the link itself is the only thing left to object
  // to.
  fs::rename(staging, data_.path() / "elsewhere");
  fs::create_directory_symlink(data_.path() / "elsewhere", staging);
  auto linked = OwnedStage::directory(data_.path(), kId, false);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), UpdateError::stage_invalid);
}

TEST_F(StageTest, ADirectoryReplacedBehindTheHandleIsNoLongerTheStage) {
  OwnedStage stage = open(true);
  // The open handle follows the directory to its new name, while the old path is about to denote
  // another one.
  fs::rename(stage_path(), data_.path() / "old-stage");
  fs::create_directory(stage_path());
  // The replacement has the right path and mode, so only its identity tells it from the stage that
  // was opened.
  fs::permissions(stage_path(), fs::perms(0700));
  EXPECT_EQ(stage.validate().error(), UpdateError::stage_invalid);
  EXPECT_EQ(stage.create_partial(ArtifactKind::updater).error(), UpdateError::stage_invalid);
  // The refusal came before anything was written into the replacement.
  EXPECT_FALSE(fs::exists(stage_path() / "updater.bin.part"));
}

TEST_F(StageTest, OpensOnlyPrivateSinglyLinkedFiles) {
  OwnedStage stage = open(true);
  write_private(stage_path() / "updater.bin", "ok");
  ASSERT_TRUE(stage.open_file("updater.bin", false));

  write_private(stage_path() / "linked", "x");
  // The second link lies outside the stage, so the content could be changed through a name the
  // stage does not control.
  fs::create_hard_link(stage_path() / "linked", data_.path() / "second-link");
  write_private(stage_path() / "shared", "x");
  fs::permissions(stage_path() / "shared", fs::perms(0644));
  // The target is itself acceptable, so the refusal is about the link.
  fs::create_symlink(stage_path() / "updater.bin", stage_path() / "symlink");
  for (const char* name : {"linked", "shared", "symlink", "missing", "../staging", ""}) {
    auto file = stage.open_file(name, false);
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error(), UpdateError::stage_invalid) << name;
  }
  // The length 13 covers "updater.bin" (11), the NUL and the "x". Without it the string would end
  // at the NUL and be the valid name opened above.
  EXPECT_EQ(stage.open_file(std::string("updater.bin\0x", 13), false).error(),
            UpdateError::stage_invalid);

  // Absence is a success with an empty value here, while a file that exists but is not private
  // stays an error.
  auto absent = stage.open_optional("runtime.tar.gz");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(stage.open_optional("shared").error(), UpdateError::stage_invalid);
  auto present = stage.open_optional("updater.bin");
  ASSERT_TRUE(present && *present);
}

TEST_F(StageTest, APartialFileBecomesTheArtefactOnlyOnce) {
  OwnedStage stage = open(true);
  {
    // The inner block ends the life of the handle before the file is read back by name.
    auto partial = stage.create_partial(ArtifactKind::runtime_manifest);
    ASSERT_TRUE(partial);
    EXPECT_EQ(mode_of(stage_path() / "runtime.manifest.json.part"), 0600u);
    ASSERT_EQ(::write(partial->get(), "{}", 2), 2);
    ASSERT_TRUE(stage.promote(ArtifactKind::runtime_manifest, partial->get()));
  }
  EXPECT_EQ(test_support::read_file(stage_path() / "runtime.manifest.json"), "{}");
  EXPECT_FALSE(fs::exists(stage_path() / "runtime.manifest.json.part"));
  EXPECT_EQ(*stage.artifact_path(ArtifactKind::runtime_manifest),
            stage.path() / "runtime.manifest.json");

  // A second copy never replaces the promoted one; both stay.
  auto again = stage.create_partial(ArtifactKind::runtime_manifest);
  ASSERT_TRUE(again);
  ASSERT_EQ(::write(again->get(), "[]", 2), 2);
  // The target name is taken, so promote fails and leaves both files as they were.
  EXPECT_EQ(stage.promote(ArtifactKind::runtime_manifest, again->get()).error(),
            UpdateError::stage_invalid);
  EXPECT_EQ(test_support::read_file(stage_path() / "runtime.manifest.json"), "{}");
  EXPECT_EQ(test_support::read_file(stage_path() / "runtime.manifest.json.part"), "[]");

  // A partial file left behind blocks a new one until it is removed.
  EXPECT_EQ(stage.create_partial(ArtifactKind::runtime_manifest).error(),
            UpdateError::stage_invalid);
  // Needs the descriptor as well as the kind, so that only the file that was opened is removed.
  ASSERT_TRUE(stage.remove_partial(ArtifactKind::runtime_manifest, again->get()));
  EXPECT_TRUE(stage.create_partial(ArtifactKind::runtime_manifest));
}

TEST_F(StageTest, ANameThatNoLongerDenotesTheOpenFileIsRefused) {
  OwnedStage stage = open(true);
  auto partial = stage.create_partial(ArtifactKind::updater);
  ASSERT_TRUE(partial);
  // The descriptor keeps the old inode alive, so the file written next under this name cannot be
  // given the same inode number.
  fs::remove(stage_path() / "updater.bin.part");
  write_private(stage_path() / "updater.bin.part", "swapped");
  EXPECT_EQ(stage.check_name("updater.bin.part", partial->get()).error(),
            UpdateError::stage_invalid);
  EXPECT_EQ(stage.promote(ArtifactKind::updater, partial->get()).error(),
            UpdateError::stage_invalid);
  EXPECT_EQ(stage.remove_partial(ArtifactKind::updater, partial->get()).error(),
            UpdateError::stage_invalid);
  // Neither operation touched the foreign file: it was not promoted and not deleted.
  EXPECT_FALSE(fs::exists(stage_path() / "updater.bin"));
  EXPECT_TRUE(fs::exists(stage_path() / "updater.bin.part"));
}

TEST_F(StageTest, RemovesItselfOnlyWhenEmpty) {
  OwnedStage stage = open(true);
  // Nothing is there yet, and removing nothing counts as success.
  EXPECT_TRUE(stage.remove_catalog_partial());
  write_private(stage_path() / "catalog.json.part", "x");
  ASSERT_TRUE(stage.remove_catalog_partial());
  EXPECT_FALSE(fs::exists(stage_path() / "catalog.json.part"));

  write_private(stage_path() / "catalog.json", "{}");
  EXPECT_EQ(stage.remove_if_empty().error(), UpdateError::stage_invalid);
  // Every listing starts from the beginning, however often the handle was listed before.
  EXPECT_EQ(stage.remove_if_empty().error(), UpdateError::stage_invalid);
  EXPECT_TRUE(fs::exists(stage_path() / "catalog.json"));
  {
    // remove_catalog takes the open descriptor of the catalog, so it has to be opened first.
    auto catalog = stage.open_file("catalog.json", false);
    ASSERT_TRUE(catalog);
    ASSERT_TRUE(stage.remove_catalog(catalog->get()));
  }
  ASSERT_TRUE(stage.remove_if_empty());
  EXPECT_FALSE(fs::exists(stage_path()));
  // Only the stage's own level goes, and the shared parent stays for other stages.
  EXPECT_TRUE(fs::is_directory(data_.path() / "app-updates" / "staging"));
}

TEST_F(StageTest, RetainedRuntimeArtefactsNeedBothFiles) {
  OwnedStage stage = open(true);
  write_private(stage_path() / "runtime.manifest.json", "{}");
  // A manifest without its archive is an error, not a half-filled pair.
  EXPECT_EQ(stage.retained_runtime_artifacts().error(), UpdateError::stage_invalid);
  write_private(stage_path() / "runtime.tar.gz", "gz");
  auto paths = stage.retained_runtime_artifacts();
  ASSERT_TRUE(paths);
  // The order of the pair is fixed: manifest first, archive second.
  EXPECT_EQ(paths->first, stage.path() / "runtime.manifest.json");
  EXPECT_EQ(paths->second, stage.path() / "runtime.tar.gz");
}

}  // namespace
}  // namespace caldermoss::updates::staging_paths
