/*
 * Compares checkouts on disk with the files Git recorded for them. The fixture commits a small
 * real repository, once for each object format, and takes the expected listing from ls-tree. Tests
 * then alter the disk or tighten the limits and hand that same listing to verify_files and
 * verify_tracked_files, which can name the same damage with different kinds. The last test
 * compares two listings in memory and needs no repository.
 */
#include "imports/source/copy/verification/source_copy_verification.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "git_fixture/git_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_copy_verification {
namespace {

namespace fs = std::filesystem;
using source_fault::InspectionLimits;
using source_fault::SourceLimit;
using Kind = SourceFault::Kind;

InspectionControl control(InspectionLimits limits = {}) {
  return InspectionControl::create(std::stop_token{}, limits).value();
}

// What Git committed: `git ls-tree -r` of HEAD.
FileListing committed(const fs::path& repository) {
  FileListing listing;
  std::istringstream lines(git_fixture::git(repository, {"ls-tree", "-r", "HEAD"}));
  std::string mode, type, id, path;
  while (lines >> mode >> type >> id && std::getline(lines >> std::ws, path))
    listing[path] = TreeFile{id, static_cast<std::uint32_t>(std::stoul(mode, nullptr, 8)), 0};
  return listing;
}

SourceDirectory open_dir(const fs::path& path) {
  return SourceDirectory::open_matching(path, file_access::identities_equal).value();
}

// The parameter is true for a SHA-256 repository and false for SHA-1.
class VerificationTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    repo_ = fs::canonical(dir_.path()) / "repo";
    fs::create_directories(repo_);
    git_fixture::git(repo_, {"init", "-q", "--initial-branch=main",
                             GetParam() ? "--object-format=sha256" : "--object-format=sha1"});
    test_support::write_file(repo_ / "a.txt", "a\n");
    fs::create_directories(repo_ / "bin");
    test_support::write_file(repo_ / "bin/run", "#!/bin/sh\n");
    // The permissions must be set before the add, since Git records the executable bit then and
    // gives the file mode 100755.
    fs::permissions(repo_ / "bin/run", fs::perms::owner_all);
    fs::create_symlink("a.txt", repo_ / "link");
    git_fixture::git(repo_, {"add", "--all"});
    git_fixture::git(repo_, {"commit", "-q", "-m", "files"});
    listing_ = committed(repo_);
    // The files are a.txt, bin/run and link. With -r, ls-tree goes into bin and does not list the
    // directory itself.
    ASSERT_EQ(listing_.size(), 3u);
  }

  test_support::TempDir dir_;
  fs::path repo_;
  FileListing listing_;
};

TEST_P(VerificationTest, ACheckoutHoldsItsCommittedFiles) {
  auto tree = open_dir(repo_);
  EXPECT_TRUE(verify_files(tree, listing_, GetParam(), control()));
  EXPECT_TRUE(verify_tracked_files(tree, listing_, GetParam(), control()));
  // Hashing the same bytes with the other algorithm gives other ids, so the wrong format flag must
  // fail on an intact checkout.
  EXPECT_FALSE(verify_files(tree, listing_, !GetParam(), control()));
}

TEST_P(VerificationTest, AnyDifferenceInBytesModeOrKindIsAMismatch) {
  // The two functions agree when something wrong stands at the path. They part when a.txt is gone
  // or bin is reached through a link: verify_files reports a mismatch, verify_tracked_files a
  // changed source.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    Kind files;    // verify_files
    Kind tracked;  // verify_tracked_files
  } cases[] = {
      {"line ends converted",
       [](const fs::path& r) { test_support::write_file(r / "a.txt", "a\r\n"); },
       Kind::GitAttributesMismatch, Kind::GitAttributesMismatch},
      {"executable bit lost",
       [](const fs::path& r) {
         fs::permissions(r / "bin/run", fs::perms::owner_read | fs::perms::owner_write);
       },
       Kind::GitAttributesMismatch, Kind::GitAttributesMismatch},
      {"link replaced by its target's copy",
       [](const fs::path& r) {
         // Reading through the old link would have given these same bytes. Git stored the link's
         // target text, a.txt, under a link mode, so a regular file must not pass for it.
         fs::remove(r / "link");
         test_support::write_file(r / "link", "a\n");
       },
       Kind::GitAttributesMismatch, Kind::GitAttributesMismatch},
      {"file missing", [](const fs::path& r) { fs::remove(r / "a.txt"); },
       Kind::GitAttributesMismatch, Kind::SourceChanged},
      {"directory in place of a file",
       [](const fs::path& r) {
         fs::remove(r / "a.txt");
         fs::create_directory(r / "a.txt");
       },
       Kind::GitAttributesMismatch, Kind::GitAttributesMismatch},
      {"directory on the way is a link",
       [](const fs::path& r) {
         // Following the link would still find bin/run with the right bytes and mode, so this row
         // fails unless the walk refuses links on the way.
         fs::rename(r / "bin", r / "real-bin");
         fs::create_directory_symlink("real-bin", r / "bin");
       },
       Kind::GitAttributesMismatch, Kind::SourceChanged},
  };
  for (const auto& c : cases) {
    // Each row damages the checkout, so the repository is built again and listing_ read afresh
    // before the next one.
    fs::remove_all(repo_);
    SetUp();
    c.change(repo_);
    auto tree = open_dir(repo_);
    auto files = verify_files(tree, listing_, GetParam(), control());
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error().kind(), c.files) << c.name;
    auto tracked = verify_tracked_files(tree, listing_, GetParam(), control());
    ASSERT_FALSE(tracked) << c.name;
    EXPECT_EQ(tracked.error().kind(), c.tracked) << c.name;
  }
}

TEST_P(VerificationTest, LimitsAndCancellationStopTheWalk) {
  auto tree = open_dir(repo_);
  InspectionLimits few;
  // Three files against a limit of two: the error gives the limit, 2, and the count that passed
  // it, 3.
  few.max_entries = 2;
  EXPECT_EQ(verify_tracked_files(tree, listing_, GetParam(), control(few)).error(),
            SourceFault::bound_exceeded(SourceLimit::Entries, 2, 3));
  InspectionLimits small;
  // a.txt has 2 bytes and bin/run 10, so the total passes 4 although neither the entry count nor a
  // file limit has been lowered.
  small.max_total_bytes = 4;
  EXPECT_EQ(verify_tracked_files(tree, listing_, GetParam(), control(small)).error().bound(),
            SourceLimit::TotalBytes);
  InspectionLimits tiny;
  tiny.max_file_bytes = 1;
  EXPECT_EQ(verify_files(tree, listing_, GetParam(), control(tiny)).error().bound(),
            SourceLimit::FileBytes);
  std::stop_source flag;
  auto stopped = InspectionControl::create(flag.get_token(), {}).value();
  // The stop comes after the control was made and before the walk, so the walk itself has to look
  // at the token.
  flag.request_stop();
  EXPECT_EQ(verify_files(tree, listing_, GetParam(), stopped).error().kind(), Kind::Cancelled);
}

INSTANTIATE_TEST_SUITE_P(ObjectFormats, VerificationTest, ::testing::Bool(),
                         [](const auto& format) { return format.param ? "sha256" : "sha1"; });

TEST(GitFilesMatchTest, AnswersWhetherTwoListingsAgree) {
  // Id, mode and path decide a match and the size does not: the first row changes sizes from 1 to
  // 9 and still agrees. That matters for listings from committed, whose sizes are all 0.
  const FileListing base = {{"a", {"1", 0100644, 1}}, {"b", {"2", 0100755, 1}}};
  const struct {
    const char* name;
    FileListing other;
    bool match;
  } cases[] = {
      {"same, sizes aside", {{"a", {"1", 0100644, 9}}, {"b", {"2", 0100755, 9}}}, true},
      {"one fewer", {{"a", {"1", 0100644, 1}}}, false},
      {"other id", {{"a", {"1", 0100644, 1}}, {"b", {"3", 0100755, 1}}}, false},
      {"other mode", {{"a", {"1", 0100644, 1}}, {"b", {"2", 0100644, 1}}}, false},
      {"other path", {{"a", {"1", 0100644, 1}}, {"c", {"2", 0100755, 1}}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(git_files_match(base, c.other, control()).value(), c.match) << c.name;
}

}  // namespace
}  // namespace caldermoss::imports::source_copy_verification
