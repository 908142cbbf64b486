/*
 * Checks when a project copy on disk is accepted as the one a ProcessSource describes, and which
 * JSON source records are accepted. The fixture builds a small copy with `.git`, HEAD and a
 * marker, then records directory identities, marker digest and branch. Tests change the disk or
 * the record and let held_root compare the two. The last two tests work on parsed records alone
 * and need no folder.
 */
#include "imports/source/process_sources/source_process_sources.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "test_support/churn.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::source_process_sources {
namespace {

namespace fs = std::filesystem;
using file_access::StageIdentity;
using Kind = SourceFault::Kind;

// The digest in the record is taken over exactly these bytes, so a change of spacing or member
// order would count as another marker.
const std::string kMarker = R"({"kind":"project_import_copy","version":1})";

// A default stop_token has no stop state, so no stop can ever be requested through it and a
// failure in these tests does not come from cancellation.
InspectionControl control() {
  return InspectionControl::create(std::stop_token{}, {}).value();
}

// Takes the identity from the opened directory. value() throws if opening fails, so a broken setup
// ends the test instead of recording something empty.
StageIdentity identity_of(const fs::path& path) {
  return StageIdentity::capture(
      SourceDirectory::open_matching(path, file_access::identities_equal).value());
}

class HeldRootTest : public ::testing::Test {
 protected:
  // Also called by hand in the refusal test, so it must set again whatever a case may have
  // changed, on disk and in source_.
  void SetUp() override {
    // The temporary directory may itself be reached through a link, and a copy recorded through a
    // link is refused, so the path is resolved first.
    base_ = fs::canonical(dir_.path());
    root_ = base_ / "demo";
    fs::create_directories(root_ / ".git");
    // The line feed belongs to the expected content: a HEAD without it is refused below.
    test_support::write_file(root_ / ".git/HEAD", "ref: refs/heads/main\n");
    test_support::write_file(root_ / ".git" / std::string(kCopyMarkerName), kMarker);
    source_.copy.workspace = {root_, identity_of(root_)};
    source_.copy.gitDirectoryIdentity = identity_of(root_ / ".git");
    source_.copy.markerDigest = digest::sha256_hex(kMarker).value();
    source_.copy.managedBranch = "main";
  }

  test_support::TempDir dir_;
  fs::path base_;
  fs::path root_;
  ProcessSource source_;
};

TEST_F(HeldRootTest, OpensTheCopyThatMatchesItsRecord) {
  auto root = held_root(source_, control());
  ASSERT_TRUE(root) << root.error().user_text();
  EXPECT_EQ(root->path(), root_);
  // A trailing slash still names the same directory, so the record's path need not match character
  // for character.
  source_.copy.workspace.path = root_.string() + "/";
  EXPECT_TRUE(held_root(source_, control()));
}

// A case edits the folder or the record and names the fault it must give. Where `.git` is a file,
// a link or shares another directory, the kind is UnsafePath; where the copy no longer fits its
// record, it is SourceChanged.
TEST_F(HeldRootTest, RefusesAnythingThatIsNotTheRecordedCopy) {
  const struct {
    const char* name;
    std::function<void(const fs::path&, ProcessSource&)> change;
    Kind expected;
  } cases[] = {
      {"replaced by another directory",
       [](const fs::path& root, ProcessSource&) {
         // The new folder has the recorded path and a `.git`, but it is another directory. The old
         // one stays beside it under base_ and goes with the cleanup.
         fs::rename(root, root.parent_path() / "moved");
         fs::create_directories(root / ".git");
       },
       Kind::SourceChanged},
      {"recorded through a link",
       [](const fs::path& root, ProcessSource& s) {
         // The link leads to the recorded directory itself, so its identity would match; going
         // through a link is what is refused.
         fs::create_directory_symlink(root, root.parent_path() / "link");
         s.copy.workspace.path = root.parent_path() / "link";
       },
       Kind::SourceChanged},
      {"no .git", [](const fs::path& root, ProcessSource&) { fs::remove_all(root / ".git"); },
       Kind::SourceChanged},
      {".git is a file",
       [](const fs::path& root, ProcessSource&) {
         // A `.git` file with a gitdir line is how Git points to a repository kept elsewhere,
         // which would take the work out of the copy.
         fs::remove_all(root / ".git");
         test_support::write_file(root / ".git", "gitdir: /elsewhere\n");
       },
       Kind::UnsafePath},
      {".git is a link",
       [](const fs::path& root, ProcessSource&) {
         // The link target is the original `.git`, moved, with its contents unchanged. Only the
         // link makes this differ from the accepted copy.
         fs::rename(root / ".git", root.parent_path() / "real-git");
         fs::create_directory_symlink(root.parent_path() / "real-git", root / ".git");
       },
       Kind::UnsafePath},
      {"commondir present",
       [](const fs::path& root, ProcessSource&) {
         // Git reads commondir to find a shared repository directory. The file is empty here, so
         // its presence alone is enough for the refusal.
         test_support::write_file(root / ".git/commondir", "");
       },
       Kind::UnsafePath},
      {"marker changed by a byte",
       [](const fs::path& root, ProcessSource&) {
         // Version 1 becomes 2, so the marker keeps its length and remains readable JSON; the
         // recorded digest no longer fits.
         fs::remove(root / ".git" / std::string(kCopyMarkerName));
         test_support::write_file(root / ".git" / std::string(kCopyMarkerName),
                                  R"({"kind":"project_import_copy","version":2})");
       },
       Kind::SourceChanged},
      {"HEAD without its line feed",
       [](const fs::path& root, ProcessSource&) {
         fs::remove(root / ".git/HEAD");
         test_support::write_file(root / ".git/HEAD", "ref: refs/heads/main");
       },
       Kind::SourceChanged},
      {"HEAD on another branch",
       [](const fs::path&, ProcessSource& s) { s.copy.managedBranch = "develop"; },
       Kind::SourceChanged},
  };
  for (const auto& c : cases) {
    // Rebuilds the folder and the record for each case. In the first case it runs over the folder
    // that the fixture's own SetUp has just made.
    SetUp();
    c.change(root_, source_);
    auto root = held_root(source_, control());
    ASSERT_FALSE(root) << c.name;
    EXPECT_EQ(root.error().kind(), c.expected) << c.name;
    // Clears away links and moved directories too. base_ must exist again afterwards, because the
    // next SetUp resolves it with fs::canonical, which fails on a missing path.
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
}

// The user works in the copy: files come and go in the project and Git's lock files in `.git`,
// and the copy is still the recorded one.
TEST_F(HeldRootTest, EntriesTheUserMakesInTheCopyLeaveItHeld) {
  for (const fs::path& where : {root_, root_ / ".git"}) {
    test_support::EntriesComeAndGo user({where / "index.lock"});
    int refused = 0;
    // Whether a check meets a change halfway is a matter of timing, hence the many rounds. A round
    // counts as refused if the copy does not open or if it opens and then fails revalidation.
    for (int i = 0; i < 2000; ++i) {
      auto root = held_root(source_, control());
      refused += root && root->revalidate() ? 0 : 1;
    }
    EXPECT_EQ(refused, 0) << where << " after " << user.changes() << " changes";
  }
}

TEST_F(HeldRootTest, AnOversizedMarkerFailsInTheRead) {
  fs::remove(root_ / ".git" / std::string(kCopyMarkerName));
  // One byte over the limit. The digest recorded below is that of this very content, so a digest
  // mismatch cannot be the reason for the failure.
  const std::string big(kCopyMarkerLimit + 1, ' ');
  test_support::write_file(root_ / ".git" / std::string(kCopyMarkerName), big);
  source_.copy.markerDigest = digest::sha256_hex(big).value();
  EXPECT_FALSE(held_root(source_, control()));
}

TEST(ProcessSourceTest, AnythingButAnOwnedCopyIsNoVariant) {
  auto read = ProcessSource::from_json(nlohmann::ordered_json::parse(R"({"kind":"direct"})"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, kNoVariant);
}

TEST(DirectSourceAdmissionTest, ValidityAndWhatItAdmits) {
  const auto value = nlohmann::ordered_json::parse(R"({"kind":"direct",
      "importRef":"1b4e28ba-2fa1-41d2-883f-0016d3cca427",
      "copyOperationId":"6fa459ea-ee8a-4ca4-894e-db77e160355e",
      "sourceReceiptRef":"9b2d3c1e-5a7f-4e21-9c3d-2f1e0a9b8c7d",
      "activationReceiptRef":"550e8400-e29b-41d4-a716-446655440000",
      "sourceRevision":3,"baselineSha":")" + std::string(40, 'a') +
                                                   R"("})");
  auto admission = DirectSourceAdmission::from_json(value);
  ASSERT_TRUE(admission);
  EXPECT_TRUE(admission->valid());
  // The text must come back with the same members in the same order, since ordered_json dumps them
  // as they were parsed.
  EXPECT_EQ(admission->write().value(), value.dump());

  const struct {
    const char* name;
    std::function<void(DirectSourceAdmission&)> edit;
    bool valid;
  } cases[] = {
      {"copy kind", [](DirectSourceAdmission& a) { a.kind = "owned_import_copy"; }, false},
      {"revision 0", [](DirectSourceAdmission& a) { a.sourceRevision = 0; }, false},
      {"upper-case baseline",
       [](DirectSourceAdmission& a) { a.baselineSha = std::string(40, 'A'); }, false},
      {"upper-case activation receipt",
       [](DirectSourceAdmission& a) {
         a.activationReceiptRef = "550E8400-E29B-41D4-A716-446655440000";
       },
       true},
  };
  for (const auto& c : cases) {
    // Edits a copy, so each case differs from the valid record in one field. Letter case is judged
    // per field: capitals spoil the baseline but not the activation receipt.
    auto changed = *admission;
    c.edit(changed);
    EXPECT_EQ(changed.valid(), c.valid) << c.name;
  }

  // Sets the five values that both records have. The activation receipt is not among them, so
  // admits() passes here without one in the copy.
  OwnedImportCopy copy;
  copy.importRef = admission->importRef;
  copy.copyOperationId = admission->copyOperationId;
  copy.sourceReceiptRef = admission->sourceReceiptRef;
  copy.sourceRevision = admission->sourceRevision;
  copy.baselineSha = admission->baselineSha;
  EXPECT_TRUE(admission->admits(copy));
  // The other four fields still agree, so one differing field is enough to refuse the copy.
  copy.baselineSha = std::string(40, 'b');
  EXPECT_FALSE(admission->admits(copy));

  auto extra = value;
  extra["note"] = "x";
  EXPECT_FALSE(DirectSourceAdmission::from_json(extra));
}

}  // namespace
}  // namespace caldermoss::imports::source_process_sources
