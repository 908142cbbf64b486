/*
 * Runs OwnedCopy through its life on real temporary folders: create lays out an operation
 * directory with a staging tree and owner.json, complete stores a record, promote moves the tree
 * to the project path and discard takes the result away again. The order counts, as promote is
 * refused until complete has succeeded. The steps share one plan that names the paths, and the
 * tests disturb those paths between calls. They then check both the fault kind returned and what
 * is left on disk, so a refusal that still moved or deleted something fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "copy_fixture.hpp"
#include "imports/source/copy/scratch/source_copy_scratch.hpp"
#include "imports/source/copy/source_copy.hpp"
#include "test_support/churn.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_copy {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Kind = SourceFault::Kind;

// Each test gets its own temporary folder and one plan. Create refuses occupied paths, so a test
// that makes several copies from the plan must discard or remove the earlier one first.
class OwnedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary path is resolved first because create refuses a plan root reached through a
    // link; a link anywhere above the folder could otherwise fail tests that have nothing to do
    // with links.
    projects_ = fs::canonical(dir_.path()) / "projects";
    fs::create_directories(projects_);
    plan_ = make_plan(projects_);
  }

  OwnedCopy created() {
    auto copy = OwnedCopy::create(plan_);
    EXPECT_TRUE(copy) << copy.error().user_text();
    return std::move(*copy);
  }

  // A created copy whose tree holds a (stand-in) repository and whose completion is recorded.
  OwnedCopy completed_copy() {
    OwnedCopy copy = created();
    fs::create_directories(plan_.stagingPath / ".git");
    test_support::write_file(plan_.stagingPath / "a.txt", "a\n");
    fs::create_directories(plan_.stagingPath / "src");
    test_support::write_file(plan_.stagingPath / "src" / "main.c", "int main;\n");
    // Recorded only once the files are in place: after promotion, discard goes by this record, and
    // an entry missing from it would be left behind in the project.
    auto recorded = source_copy_scratch::record_tree(*copy.scratch(), *copy.tree(), control());
    EXPECT_TRUE(recorded) << recorded.error().user_text();
    auto done = copy.complete(plan_, make_record(copy, plan_));
    EXPECT_TRUE(done) << done.error().user_text();
    return copy;
  }

  fs::path owner() const { return plan_.operationPath / "owner.json"; }

  test_support::TempDir dir_;
  fs::path projects_;
  CopyPlan plan_;
};

TEST_F(OwnedCopyTest, CreateLaysOutAPrivateOperationDirectoryWithItsOwner) {
  OwnedCopy copy = created();
  // The permissions are compared for equality, so an extra group or other bit fails as surely as a
  // missing owner bit.
  EXPECT_EQ(fs::status(plan_.operationPath).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(plan_.stagingPath).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(owner()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // An ordered_json keeps the members in file order, where plain json would sort them by name. The
  // comparison below therefore holds the order as well as the set of names.
  const auto marker = nlohmann::ordered_json::parse(test_support::read_file(owner()));
  std::vector<std::string> names;
  for (const auto& [name, value] : marker.items())
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"version", "importRef", "operationId", "projectId",
                                             "markerNonce", "rootIdentity", "operationIdentity",
                                             "treeIdentity"}));
  // The file id is stored as a decimal string, not as a JSON number, hence the to_string on the
  // inode.
  EXPECT_EQ(marker["treeIdentity"]["fileId"], std::to_string(copy.tree()->identity().inode));
  // The first handle is still alive here, so opening the same copy a second time must work beside
  // it.
  auto opened = OwnedCopy::open(plan_, control());
  ASSERT_TRUE(opened) << opened.error().user_text();
}

TEST_F(OwnedCopyTest, CreateRefusesAnyExistingProjectEntryAndAnExistingOperationDirectory) {
  const struct {
    const char* name;
    void (*make)(const fs::path&);
  } occupied[] = {
      {"file", [](const fs::path& p) { test_support::write_file(p, "x"); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/target", p); }},
  };
  // The dangling link is the subtle case: fs::exists follows links and would report the path as
  // free, so create has to look at the entry itself.
  for (const auto& c : occupied) {
    c.make(plan_.projectPath);
    auto copy = OwnedCopy::create(plan_);
    ASSERT_FALSE(copy) << c.name;
    EXPECT_EQ(copy.error().kind(), Kind::UnsafePath) << c.name;
    EXPECT_FALSE(fs::exists(plan_.operationPath)) << c.name;
    // Removes the entry, and for the link only the link. The next case needs a free path, and so
    // does the check after the loop, where only the operation directory may cause the refusal.
    fs::remove(plan_.projectPath);
  }

  fs::create_directory(plan_.operationPath);
  test_support::write_file(plan_.operationPath / "keep", "mine");
  auto again = OwnedCopy::create(plan_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::UnsafePath);
  EXPECT_EQ(test_support::read_file(plan_.operationPath / "keep"), "mine");
  EXPECT_FALSE(fs::exists(plan_.stagingPath));
}

TEST_F(OwnedCopyTest, APlanRootReachedThroughALinkIsRefused) {
  fs::create_directory_symlink(projects_, projects_.parent_path() / "linked");
  plan_ = make_plan(projects_.parent_path() / "linked");
  auto copy = OwnedCopy::create(plan_);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind(), Kind::UnsafePath);
  // Looks in the real folder rather than through the link, so a directory made by way of the link
  // would be found here too.
  EXPECT_FALSE(fs::exists(projects_ / (".caldermoss-copy-" + kOperation + ".pending")));
}

TEST_F(OwnedCopyTest, OpenChecksTheOwnerRecord) {
  // The returned handle is dropped at once, yet owner.json is read afterwards: the copy on disk
  // outlives its handle and goes only through discard.
  created();
  const std::string original = test_support::read_file(owner());
  // Two kinds of fault are told apart. A record that reads well but names something else, such as
  // version 2 or another nonce, gives SourceChanged; one that is not accepted as a record, such as
  // version 256 or an extra member, gives EvidenceIncomplete.
  const struct {
    const char* name;
    void (*edit)(nlohmann::ordered_json&);
    Kind expected;
  } cases[] = {
      {"version 2", [](nlohmann::ordered_json& m) { m["version"] = 2; }, Kind::SourceChanged},
      {"version 256", [](nlohmann::ordered_json& m) { m["version"] = 256; },
       Kind::EvidenceIncomplete},
      {"extra member", [](nlohmann::ordered_json& m) { m["extra"] = true; },
       Kind::EvidenceIncomplete},
      {"other nonce",
       [](nlohmann::ordered_json& m) { m["markerNonce"] = "7c9e6679-7425-40de-944b-e07fc1f90ae7"; },
       Kind::SourceChanged},
      {"other operation directory",
       [](nlohmann::ordered_json& m) { m["operationIdentity"]["fileId"] = "1"; },
       Kind::SourceChanged},
  };
  for (const auto& c : cases) {
    // Parsed anew from the original text for each case, so that one edit does not carry over into
    // the next.
    auto marker = nlohmann::ordered_json::parse(original);
    c.edit(marker);
    fs::remove(owner());
    test_support::write_file(owner(), marker.dump());
    auto opened = OwnedCopy::open(plan_, control());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind(), c.expected) << c.name;
  }
}

TEST_F(OwnedCopyTest, AReplacedOperationDirectoryIsNoLongerTheCopy) {
  OwnedCopy copy = created();
  const fs::path aside = projects_ / "aside";
  // The renamed directory keeps its identity while a new one takes over its path, with the same
  // tree name and an identical owner.json. Only the file identity can tell them apart, which a
  // check by path or by content would miss.
  fs::rename(plan_.operationPath, aside);
  fs::create_directory(plan_.operationPath);
  fs::create_directory(plan_.operationPath / "tree");
  fs::copy_file(aside / "owner.json", owner());
  EXPECT_EQ(copy.check().error().kind(), Kind::SourceChanged);
  EXPECT_EQ(copy.tree().error().kind(), Kind::SourceChanged);
  EXPECT_EQ(copy.scratch().error().kind(), Kind::SourceChanged);
  EXPECT_EQ(copy.discard(plan_, control()).error().kind(), Kind::SourceChanged);
  EXPECT_EQ(OwnedCopy::open(plan_, control()).error().kind(), Kind::SourceChanged);
  // The refused discard must not have deleted the replacement, which the copy did not make.
  EXPECT_TRUE(fs::exists(owner()));
}

TEST_F(OwnedCopyTest, PromotionMovesTheTreeOnceAndRepeatsAsAConfirmation) {
  OwnedCopy copy = created();
  EXPECT_FALSE(copy.completed(control()).value());
  EXPECT_EQ(copy.promote(plan_, control()).error().kind(), Kind::EvidenceIncomplete);

  fs::create_directories(plan_.stagingPath / ".git");
  auto record = make_record(copy, plan_);
  auto wrong = record;
  wrong.workspace.identity.volumeUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // A refused record leaves nothing behind that blocks the right one, as the next complete
  // succeeds.
  EXPECT_EQ(copy.complete(plan_, wrong).error().kind(), Kind::EvidenceIncomplete);
  ASSERT_TRUE(copy.complete(plan_, record));
  // Completion is written once: even the same record is refused the second time, and the file
  // keeps its first content. Promotion differs, since repeating it below succeeds.
  EXPECT_EQ(copy.complete(plan_, record).error().kind(), Kind::UnsafePath);
  EXPECT_EQ(test_support::read_file(plan_.operationPath / "complete.json"), record.write().value());

  auto first = copy.promote(plan_, control());
  ASSERT_TRUE(first) << first.error().user_text();
  EXPECT_FALSE(fs::exists(plan_.stagingPath));
  EXPECT_TRUE(fs::is_directory(plan_.projectPath / ".git"));
  // The staging tree is already gone, so this call has nothing to move and must answer with the
  // stored record.
  auto second = copy.promote(plan_, control());
  ASSERT_TRUE(second) << second.error().user_text();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, record);
  EXPECT_EQ(copy.captured_tree(plan_)->path(), plan_.projectPath);
}

// The Projects folder is the user's: another import, an editor or a sync client makes and removes
// entries in it while a copy is made, completed and promoted, and none of that fails the copy.
TEST_F(OwnedCopyTest, OthersWritingInTheProjectsFolderLeaveTheCopyWhole) {
  test_support::EntriesComeAndGo others(
      {projects_ / "autosave-1", projects_ / "autosave-2", projects_ / ".sync-lock"});
  // Failures are counted instead of asserted, so that all 40 rounds run and the message can set
  // the count against the number of outside changes.
  int failed = 0;
  for (int round = 0; round < 40; ++round) {
    auto copy = OwnedCopy::create(plan_);
    if (!copy) {
      ++failed;
      continue;
    }
    fs::create_directories(plan_.stagingPath / ".git");
    // The && chain runs the steps in their required order and stops at the first that fails, so a
    // round counts as one failure at most.
    const bool whole = OwnedCopy::open(plan_, control()) && copy->tree() && copy->scratch() &&
                       copy->complete(plan_, make_record(*copy, plan_)) &&
                       copy->promote(plan_, control()) && copy->captured_tree(plan_) &&
                       copy->check();
    failed += whole ? 0 : 1;
    // Both paths have to go, because the next round's create refuses if either still exists.
    fs::remove_all(plan_.projectPath);
    fs::remove_all(plan_.operationPath);
  }
  EXPECT_EQ(failed, 0) << others.changes() << " changes";
}

TEST_F(OwnedCopyTest, PromotionNeverTakesAnOccupiedProjectPath) {
  OwnedCopy copy = completed_copy();
  // The path was free when the copy was created and is taken only after completion, so promote has
  // to check it again and leave the tree in staging.
  fs::create_directory(plan_.projectPath);
  test_support::write_file(plan_.projectPath / "theirs", "x");
  EXPECT_EQ(copy.promote(plan_, control()).error().kind(), Kind::SourceChanged);
  EXPECT_TRUE(fs::exists(plan_.stagingPath / "a.txt"));
  EXPECT_EQ(test_support::read_file(plan_.projectPath / "theirs"), "x");
  EXPECT_EQ(copy.discard(plan_, control()).error().kind(), Kind::SourceChanged);
  EXPECT_TRUE(fs::exists(plan_.projectPath / "theirs"));
}

TEST_F(OwnedCopyTest, DiscardRemovesWhatTheCopyMadeAndNothingElse) {
  {
    OwnedCopy copy = created();
    // Before promotion, discard takes the whole operation directory, including a file like this
    // one that no record mentions.
    test_support::write_file(plan_.stagingPath / "partial", "x");
    ASSERT_TRUE(copy.discard(plan_, control()));
    EXPECT_FALSE(fs::exists(plan_.operationPath));
  }
  test_support::write_file(projects_ / "neighbour", "stays");
  OwnedCopy copy = completed_copy();
  ASSERT_TRUE(copy.promote(plan_, control()));
  auto discarded = copy.discard(plan_, control());
  ASSERT_TRUE(discarded) << discarded.error().user_text();
  EXPECT_FALSE(fs::exists(plan_.projectPath));
  EXPECT_FALSE(fs::exists(plan_.operationPath));
  EXPECT_EQ(test_support::read_file(projects_ / "neighbour"), "stays");
}

TEST_F(OwnedCopyTest, DiscardOfAPromotedCopyTakesOnlyWhatItWroteAndNobodyChanged) {
  const fs::path outside = projects_.parent_path() / "outside";
  fs::create_directory(outside);
  test_support::write_file(outside / "main.c", "theirs\n");
  struct Case {
    const char* name;
    void (*change)(const fs::path& project, const fs::path& operation, const fs::path& outside);
    std::vector<std::string> left;  // in the project afterwards; empty: the project is gone
  };
  // Each case lists what must survive. With src/new.c added, the copy's a.txt, .git and src/main.c
  // go, but src/ stays because it still holds the new file. Without the record, discard cannot
  // tell what the copy wrote and leaves the whole project, though the operation directory still
  // goes.
  const Case cases[] = {
      {"nothing changed", [](const fs::path&, const fs::path&, const fs::path&) {}, {}},
      {"a file added beside the copy's",
       [](const fs::path& p, const fs::path&, const fs::path&) {
         test_support::write_file(p / "src" / "new.c", "mine\n");
       },
       {"src/", "src/new.c"}},
      {"a file added in the repository",
       [](const fs::path& p, const fs::path&, const fs::path&) {
         test_support::write_file(p / ".git" / "notes", "mine\n");
       },
       {".git/", ".git/notes"}},
      {"a copied file written in place",
       [](const fs::path& p, const fs::path&, const fs::path&) {
         std::ofstream(p / "a.txt", std::ios::app) << "more\n";
       },
       {"a.txt"}},
      {"a copied file given other permissions",
       [](const fs::path& p, const fs::path&, const fs::path&) {
         ::chmod((p / "a.txt").c_str(), 0640);
       },
       {"a.txt"}},
      {"a copied folder swapped for a link out of the project",
       [](const fs::path& p, const fs::path&, const fs::path& out) {
         fs::remove_all(p / "src");
         fs::create_directory_symlink(out, p / "src");
       },
       {"src"}},
      {"no record of what the copy wrote",
       [](const fs::path&, const fs::path& op, const fs::path&) {
         fs::remove(op / "tree-entries.json");
       },
       {".git/", "a.txt", "src/", "src/main.c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedCopy copy = completed_copy();
    ASSERT_TRUE(copy.promote(plan_, control()));
    c.change(plan_.projectPath, plan_.operationPath, outside);
    ::testing::internal::CaptureStderr();
    auto discarded = copy.discard(plan_, control());
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(discarded) << discarded.error().user_text();
    EXPECT_FALSE(fs::exists(plan_.operationPath));
    std::vector<std::string> left;
    if (fs::exists(plan_.projectPath)) {
      // The iterator does not enter linked directories, and a link gets no trailing slash. The
      // swapped folder is thus listed as "src", without the main.c that lies behind it.
      for (const auto& entry : fs::recursive_directory_iterator(plan_.projectPath))
        left.push_back(entry.path().lexically_relative(plan_.projectPath).string() +
                       (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
    }
    // Directory iteration has no fixed order, so the list is sorted to match the expected ones,
    // which are written in sorted order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    // The notice must appear exactly when something was kept; an empty list demands silence on
    // stderr.
    EXPECT_EQ(said, c.left.empty() ? "" : std::string(kKeptAfterDiscard) + "\n");
    EXPECT_EQ(test_support::read_file(outside / "main.c"), "theirs\n");
    fs::remove_all(plan_.projectPath);
  }
}

TEST_F(OwnedCopyTest, DiscardDoesNotFollowALinkInTheCopy) {
  const fs::path outside = projects_.parent_path() / "outside";
  fs::create_directory(outside);
  test_support::write_file(outside / "precious", "keep");
  OwnedCopy copy = created();
  fs::create_directory_symlink(outside, plan_.stagingPath / "out");
  // Relative links resolve from the directory that holds them: up from tree, the operation
  // directory and projects, this reaches the same outside folder as the absolute link above.
  fs::create_directory_symlink("../../../outside", plan_.stagingPath / "up");
  fs::create_directory_symlink("/etc", plan_.stagingPath / "etc");
  ASSERT_TRUE(copy.discard(plan_, control()));
  EXPECT_EQ(test_support::read_file(outside / "precious"), "keep");
  EXPECT_TRUE(fs::exists("/etc/passwd") || fs::exists("/etc/hostname"));
  EXPECT_FALSE(fs::exists(plan_.operationPath));
}

}  // namespace
}  // namespace caldermoss::imports::source_copy
