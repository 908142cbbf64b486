// The original environment files a copy noted: handed once to the inspection that reads them,
// reopened only from the very folder that was reviewed, and shown by the view without being used.

#include "imports/source/copy/originals/source_copy_originals.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_copy_originals {
namespace {

namespace fs = std::filesystem;
using Candidates = environment_view::EnvironmentFileCandidates;
using source_copy_environment::CapturedEnvironmentSources;
using source_inventory::EntryKind;
using source_inventory::NativeEntry;

constexpr const char* kImport = "5d1f7a2e-3b4c-4d5e-8f60-718293a4b5c6";
constexpr const char* kGeneration = "0b1c2d3e-4b5a-4c6d-8e7f-000000000009";

// Sets just the path and kind. Identity and digest keep their defaults, as the captures in these
// tests are made without them.
NativeEntry entry(std::string path, EntryKind kind = EntryKind::file) {
  NativeEntry e;
  e.path = std::move(path);
  e.kind = kind;
  return e;
}

class OriginalsTest : public ::testing::Test {
 protected:
  OriginalsTest()
      : selections_(std::make_shared<source_registry::SourceSelections>(
            [] { return std::optional<std::string>(kGeneration); })),
        copies_(selections_, data_.path() / "copy") {}

  // The canonical path matters because tests compare folder_ with the paths of reopened
  // directories, which would differ if the temporary folder were reached through a link. One test
  // calls this again by hand to rebuild the folder between cases.
  void SetUp() override {
    folder_ = fs::canonical(data_.path()) / "widget";
    fs::create_directories(folder_ / "config");
    test_support::write_file(folder_ / ".env", "A=1\n");
    test_support::write_file(folder_ / "config" / ".env.local", "B=2\n");
    test_support::write_file(folder_ / "a.txt", "a\n");
  }

  // What a copy of the folder notes from these review entries.
  void copied(const std::vector<NativeEntry>& entries, std::uint64_t revision = 1) {
    auto root =
        file_access::SourceDirectory::open_matching(folder_, file_access::identities_equal).value();
    auto e = copies_.entry(kImport).value();
    e->environment_sources.value = std::make_shared<const CapturedEnvironmentSources>(
        source_copy_environment::capture(root, entries, revision, kGeneration));
  }

  // The defaults match those of copied(), so a test that passes nothing asks for the capture just
  // stored, and a test that passes one value differs in that value alone.
  environment_private::EnvironmentAuthority authority(std::uint64_t revision = 1,
                                                      std::string generation = kGeneration) {
    environment_private::EnvironmentAuthority a;
    a.import_ref = kImport;
    a.source_revision = revision;
    a.native_generation = std::move(generation);
    return a;
  }

  Candidates shown(std::uint64_t revision = 1,
                   std::optional<std::string> generation = std::string(kGeneration)) {
    environment_view::EnvironmentView view;
    view.import_ref = kImport;
    view.source_revision = revision;
    // The view starts out claiming the files are present, so an answer of unavailable or limited
    // must have been written by the projection.
    view.environment_file_candidates = Candidates::present;
    EXPECT_TRUE(project_environment_sources(copies_, view, generation).has_value());
    return view.environment_file_candidates.value();
  }

  test_support::TempDir data_;
  std::shared_ptr<source_registry::SourceSelections> selections_;
  source_copy_manager::NativeCopyImports copies_;
  fs::path folder_;
};

TEST_F(OriginalsTest, TheNotedFilesAreReopenedOnceFromTheReviewedFolder) {
  // Two of the five entries qualify: a.txt has an ordinary name, .env.link is a symlink, and the
  // last lies under node_modules. Neither of those last two exists on disk, so the choice rests on
  // the entry's path and kind.
  copied({entry("a.txt"), entry("config/.env.local"), entry(".env"),
          // A link named like an environment file is not one of the project's files.
          entry(".env.link", EntryKind::symlink), entry("node_modules/pkg/.env")});
  EXPECT_EQ(shown(), Candidates::present);

  auto opened = environment_sources(copies_, authority());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->root, folder_);
  ASSERT_EQ(opened->files.size(), 2u);
  // The result does not follow the order of the entries, where config/.env.local came before .env.
  // Each file is paired with the opened directory that directly contains it, not with the root.
  EXPECT_EQ(opened->files[0].first, folder_ / ".env");
  EXPECT_EQ(opened->files[0].second.path(), folder_);
  EXPECT_EQ(opened->files[1].first, folder_ / "config" / ".env.local");
  EXPECT_EQ(opened->files[1].second.path(), folder_ / "config");

  // Used up: a second inspection has nothing to read, the view promises nothing and the entry,
  // holding nothing else, is forgotten.
  EXPECT_EQ(environment_sources(copies_, authority()).error(),
            EnvironmentFileError::originals_unchecked);
  EXPECT_EQ(shown(), Candidates::unavailable);
  EXPECT_FALSE(source_copy_lifecycle::existing_entry(copies_, kImport).has_value());
}

TEST_F(OriginalsTest, ACaptureOfAnotherRevisionOrGenerationIsLeftInPlace) {
  copied({entry(".env")});
  // Each case changes one of the two values and keeps the other, so a match on revision alone or
  // on generation alone is shown not to be enough.
  const struct {
    const char* what;
    std::uint64_t revision;
    std::string generation;
  } cases[] = {
      {"another source revision", 2, kGeneration},
      {"another generation", 1, "0b1c2d3e-4b5a-4c6d-8e7f-00000000000a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(environment_sources(copies_, authority(c.revision, c.generation)).error(),
              EnvironmentFileError::originals_unchecked)
        << c.what;
    EXPECT_EQ(shown(c.revision, c.generation), Candidates::unavailable) << c.what;
  }
  // Without a current generation there is nothing to match the capture against, so the view does
  // not offer it.
  EXPECT_EQ(shown(1, std::nullopt), Candidates::unavailable);
  // Still there for the step it belongs to.
  EXPECT_TRUE(environment_sources(copies_, authority()).has_value());
}

TEST_F(OriginalsTest, CountsOfFiles) {
  // The limit is 16 files: 16 can be opened, while 17 is refused as a whole instead of being cut
  // down to the first 16.
  const struct {
    std::size_t files;
    Candidates view;
    std::optional<EnvironmentFileError> error;
  } cases[] = {
      {0, Candidates::unavailable, EnvironmentFileError::originals_unchecked},
      {16, Candidates::present, std::nullopt},
      {17, Candidates::limited, EnvironmentFileError::too_many_originals},
      // The capture stops one past the limit.
      {30, Candidates::limited, EnvironmentFileError::too_many_originals},
  };
  for (const auto& c : cases) {
    std::vector<NativeEntry> entries;
    // Files of earlier cases, and the .env from SetUp, stay on disk but are not in this list, so
    // they do not count. With 0 files the capture exists but is empty, and reads the same as
    // having none.
    for (std::size_t i = 0; i < c.files; ++i) {
      const std::string name = ".env." + std::to_string(i);
      test_support::write_file(folder_ / name, "A=1\n");
      entries.push_back(entry(name));
    }
    copied(entries);
    EXPECT_EQ(shown(), c.view) << c.files;
    auto opened = environment_sources(copies_, authority());
    if (c.error) {
      ASSERT_FALSE(opened.has_value()) << c.files;
      EXPECT_EQ(opened.error(), *c.error) << c.files;
      // A capture that cannot be read is not used up.
      EXPECT_EQ(shown(), c.view) << c.files;
    } else {
      ASSERT_TRUE(opened.has_value()) << c.files;
      EXPECT_EQ(opened->files.size(), c.files);
    }
  }
}

TEST_F(OriginalsTest, AFolderReplacedAfterTheCopyIsNotRead) {
  // Both changes leave the noted paths resolving to files with the expected names, so a check by
  // path alone would accept them.
  const struct {
    const char* what;
    void (*change)(const fs::path& folder);
  } cases[] = {
      {"folder replaced",
       [](const fs::path& folder) {
         // Renaming keeps the reviewed folder alive under another name, so the new one at the old
         // path has a different identity even though its .env holds the same text.
         fs::rename(folder, folder.parent_path() / "old");
         fs::create_directories(folder / "config");
         test_support::write_file(folder / ".env", "A=1\n");
       }},
      {"directory turned into a link",
       [](const fs::path& folder) {
         // The directory is the very one reviewed, now reached through a link. The .env beside it
         // is untouched, yet the whole request fails: no partial list is returned.
         fs::rename(folder / "config", folder.parent_path() / "elsewhere");
         fs::create_directory_symlink(folder.parent_path() / "elsewhere", folder / "config");
       }},
  };
  for (const auto& c : cases) {
    // Clears what the previous case moved aside, since the renames need their destination names
    // free. On the first pass these paths do not exist, which remove_all accepts.
    fs::remove_all(folder_.parent_path() / "old");
    fs::remove_all(folder_.parent_path() / "elsewhere");
    fs::remove_all(folder_);
    SetUp();
    copied({entry(".env"), entry("config/.env.local")});
    c.change(folder_);
    // The view does not reopen anything.
    EXPECT_EQ(shown(), Candidates::present) << c.what;
    EXPECT_EQ(environment_sources(copies_, authority()).error(),
              EnvironmentFileError::originals_unchecked)
        << c.what;
    // A failed reopening uses the capture up, unlike a refusal for too many files, after which the
    // view stays as it was.
    EXPECT_EQ(shown(), Candidates::unavailable) << c.what;
  }
}

}  // namespace
}  // namespace caldermoss::imports::source_copy_originals
