/*
 * Drives copy approval from a source directory on disk to a receipt. A test fills the directory,
 * takes a review of it, builds an ApproveInput tied to that review's inspection, and hands both to
 * approve_copy. Success shows in two places, the returned receipt and the manifest kept on the
 * review, so the tests compare both; refusals are told apart by fault kind. Several tests alter
 * the directory after the review to see that approval looks at the disk again. The GitHub tests
 * assemble their review by hand in a fixture and then go through the same call.
 */
#include <gtest/gtest.h>

#include <string>

#include "digest/digest.hpp"
#include "imports/source/review/manifest/source_review_manifest.hpp"
#include "review_fixture.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::review_fixture {
namespace {

using source_review_input::ApproveInput;
using source_review_input::ContentChoice;
using source_review_manifest::approve_copy;
using source_review_manifest::Committed;
using source_review_manifest::Working;

class ApprovalTest : public ReviewTest {
 protected:
  // The review must hold an inspection, since its ref is copied into the input. The base branch is
  // left unset here, so a test that needs one sets pr_base on the result.
  ApproveInput input(const CopyReview& review, ContentChoice choice,
                     std::vector<std::string> entries = {}) {
    ApproveInput in;
    in.import_ref = std::string(kImportRef);
    // The receipt of the first test is expected to carry revision 5, one above this value.
    in.expected_revision = 4;
    in.source_revision = 2;
    in.operation_id = "7c6b5a49-3827-4165-9f8e-7d6c5b4a3928";
    in.inspection_ref = review.inspection()->common().inspection_ref;
    in.boundary_confirmed = true;
    in.content_choice = choice;
    in.entry_refs = std::move(entries);
    return in;
  }
  // The path must match exactly. A missing path records a failure without ending the test and
  // yields an empty ref, because a helper that returns a value cannot use the ASSERT macros.
  std::string ref_of(const CopyReview& review, std::string_view path) {
    for (const auto& e : review.entries()) {
      if (e.path == path)
        return e.entry_ref;
    }
    ADD_FAILURE() << path;
    return {};
  }
};

// Selecting nothing is a valid approval, not an error: it yields a receipt with zero totals and a
// manifest that exists but has no files.
TEST_F(ApprovalTest, AnEmptyFolderSelectionPinsTheEmptyManifest) {
  fs::create_directory(source_);
  put("a.txt", "a");
  auto review = reviewed();
  auto receipt = approve_copy(review, input(review, ContentChoice::selected_files), control());
  ASSERT_TRUE(receipt) << receipt.error().user_text();
  // With no files the digest is that of the two characters [], so it is the same for any folder.
  EXPECT_EQ(receipt->manifest.digest, digest::sha256_hex("[]").value());
  EXPECT_EQ(receipt->selected, (source_review_types::SourceTotals{0, 0, 0}));
  EXPECT_EQ(receipt->revision, 5u);
  EXPECT_EQ(receipt->inspection_ref, review.inspection()->common().inspection_ref);
  EXPECT_FALSE(receipt->pr_base);
  EXPECT_TRUE(receipt->valid());
  ASSERT_TRUE(review.reviewed_manifest());
  EXPECT_TRUE(review.reviewed_manifest()->files.empty());
  EXPECT_TRUE(review.approved_entries().empty());

  // The receipt has to come back from its JSON form equal in every field that its comparison
  // covers.
  auto text = types::write_json<source_review_types::SourceReviewReceiptForm>(*receipt);
  ASSERT_TRUE(text);
  auto back = types::read_json<source_review_types::SourceReviewReceiptForm>(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, *receipt);

  // The approval belongs to the inspection it was made on.
  ASSERT_TRUE(review.refresh(control()));
  // The refresh makes a new inspection and drops the manifest approved on the old one.
  EXPECT_FALSE(review.reviewed_manifest());
  auto stale = input(review, ContentChoice::selected_files);
  // The helper has just filled in the new ref; putting the old one back makes it the one outdated
  // part of the input.
  stale.inspection_ref = receipt->inspection_ref;
  EXPECT_EQ(approve_copy(review, stale, control()).error().kind(), Kind::SourceChanged);
}

TEST_F(ApprovalTest, AFolderApprovalListsTheSelectedFilesAndRefusesWhatItCannotCopy) {
  fs::create_directory(source_);
  put("a.txt", "alpha");
  put("tool.sh", "#!/bin/sh\n");
  fs::permissions(source_ / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  put(".env", "TOKEN=abc\n");
  auto review = reviewed();
  const auto a = ref_of(review, "a.txt");
  const auto tool = ref_of(review, "tool.sh");

  // Each case spoils one thing: the two content choices that need a repository, a sensitive file,
  // a ref that no entry has, and the same ref given twice. The duplicate is refused rather than
  // merged into one.
  struct Case {
    ApproveInput in;
    Kind fault;
  } refused[] = {
      {input(review, ContentChoice::committed), Kind::EvidenceIncomplete},
      {input(review, ContentChoice::selected_changes), Kind::EvidenceIncomplete},
      {input(review, ContentChoice::selected_files, {ref_of(review, ".env")}), Kind::UnsafePath},
      {input(review, ContentChoice::selected_files, {"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"}),
       Kind::EvidenceIncomplete},
      {input(review, ContentChoice::selected_files, {a, a}), Kind::EvidenceIncomplete},
  };
  for (const auto& c : refused) {
    auto receipt = approve_copy(review, c.in, control());
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().kind(), c.fault);
  }
  // None of the refused attempts may leave a manifest behind.
  EXPECT_FALSE(review.reviewed_manifest());

  auto receipt =
      approve_copy(review, input(review, ContentChoice::selected_files, {a, tool}), control());
  ASSERT_TRUE(receipt) << receipt.error().user_text();
  EXPECT_EQ(receipt->selected.entries, 2u);
  // The text "alpha" is 5 bytes and the script line with its newline is 10.
  EXPECT_EQ(receipt->selected.bytes, 5u + 10u);
  const auto& files = review.reviewed_manifest()->files;
  ASSERT_EQ(files.size(), 2u);
  const auto& script = std::get<Working>(files.at("tool.sh").origin);
  // The test added just the owner's execute bit, yet the expected mode is 0100755: it is Git's
  // form for an executable file, not a copy of the permission bits.
  EXPECT_EQ(script.mode, 0100755u);
  EXPECT_TRUE(files.at("tool.sh").executable);
  EXPECT_EQ(review.approved_entries(), (std::set<std::string>{a, tool}));

  // A selected file changed since the review is caught before anything is approved.
  put("a.txt", "omega");
  // The new text "omega" is 5 bytes long like "alpha", so comparing sizes would not reveal the
  // edit. The content itself has to be checked.
  auto changed = approve_copy(review, input(review, ContentChoice::selected_files, {a}), control());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), Kind::SourceChanged);
}

// One review is approved several times with different choices. The working tree differs from the
// commit by an edit and a deletion, which lets the test tell whether a file came from the commit
// or from the disk.
TEST_F(ApprovalTest, ARepositoryApprovalTakesTheCommitAndTheSelectedChanges) {
  git_fixture::make_repository(source_,
                               {{"keep", "k\n"}, {"drop", "d\n"}, {".env", "TOKEN=abc\n"}});
  put("keep", "edited\n");
  fs::remove(source_ / "drop");
  auto review = reviewed();

  auto committed = approve_copy(review, input(review, ContentChoice::committed), control());
  ASSERT_TRUE(committed) << committed.error().user_text();
  // The two files are keep and drop. The deletion of drop in the working tree does not matter to a
  // committed approval, and keep is taken as committed although its working copy was edited.
  const auto& files = review.reviewed_manifest()->files;
  EXPECT_EQ(files.size(), 2u);  // the sensitive file stays out
  EXPECT_TRUE(std::holds_alternative<Committed>(files.at("keep").origin));
  EXPECT_GT(committed->selected.history_bytes, 0u);
  // Choosing plain files is for folders; a repository offers its commit or selected changes.
  EXPECT_EQ(
      approve_copy(review, input(review, ContentChoice::selected_files), control()).error().kind(),
      Kind::EvidenceIncomplete);

  // A deleted path has an entry of its own, so it can be selected like an edited one.
  auto changes = approve_copy(review,
                              input(review, ContentChoice::selected_changes,
                                    {ref_of(review, "keep"), ref_of(review, "drop")}),
                              control());
  ASSERT_TRUE(changes) << changes.error().user_text();
  // The manifest is read again because the second approval replaced the one that the earlier
  // reference was taken from.
  const auto& approved = review.reviewed_manifest()->files;
  // Two changes were selected but one file is listed: a deletion has no content to copy. The 7
  // bytes below are therefore those of "edited" and its newline alone.
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Working>(approved.at("keep").origin));
  EXPECT_EQ(changes->selected.bytes, 7u);
  EXPECT_NE(changes->manifest.digest, committed->manifest.digest);

  // A new commit since the review: the working files no longer sit on the reviewed commit.
  git({"add", "-A"});
  git({"commit", "-q", "-m", "moved on"});
  EXPECT_EQ(
      approve_copy(review, input(review, ContentChoice::selected_changes, {ref_of(review, "keep")}),
                   control())
          .error()
          .kind(),
      Kind::SourceChanged);

  // The same repository with another Git directory is another source.
  fs::rename(source_ / ".git", base_ / "old-git");
  // The old directory is renamed, not deleted, so it keeps its inode and the copy must get another
  // one. The contents are the same, which leaves identity on disk as the difference.
  fs::copy(base_ / "old-git", source_ / ".git", fs::copy_options::recursive);
  EXPECT_EQ(approve_copy(review, input(review, ContentChoice::committed), control()).error().kind(),
            Kind::SourceChanged);
}

}  // namespace
}  // namespace caldermoss::imports::review_fixture

namespace caldermoss::imports::review_fixture {
namespace {

// A review of an acquired checkout, as the GitHub preparation leaves it.
class GithubReviewTest : public ApprovalTest {
 protected:
  // The ref, the GitHub facts and the boundary are set before refresh, because refresh builds the
  // inspection from them. It also stores the commit in head_, which the tests read afterwards.
  // Errors use EXPECT, since ASSERT cannot return from a function with a result.
  CopyReview github_review(std::optional<std::string> base_branch) {
    git_fixture::make_repository(source_, {{"README.md", "hello\n"}, {"src/a.c", "int a;\n"}});
    head_ = std::string(text::trim(git({"rev-parse", "HEAD"})));
    // Written after the commit, so it would show up as a third entry if the working tree were
    // listed.
    put("stray.txt", "not part of the commit\n");
    auto review =
        CopyReview::open_checkout(stored_source("hello"), source_, runtime_, scratch_, control());
    EXPECT_TRUE(review) << review.error().user_text();
    review->set_selected_ref(head_);
    source_copy_review::ReviewGithub github;
    github.repository = {"github.com", "1296269", "octo-cat", "hello-world", "main"};
    github.ref_options = {
        {source_review_types::SourceRefOption::Kind::branch, "refs/heads/main", head_}};
    github.selected_ref = "refs/heads/main";
    github.push_permission = true;
    github.base_branch = base_branch;
    // The observed commit is given exactly when a base branch is, and an approval later reports it
    // as pr_base_sha.
    if (base_branch)
      github.observed_base_sha = head_;
    review->set_github(std::move(github));
    auto boundary = source_boundary::discover(source_, control());
    EXPECT_TRUE(boundary) << boundary.error().user_text();
    review->set_boundary(std::move(*boundary));
    auto refreshed = review->refresh(control());
    EXPECT_TRUE(refreshed) << refreshed.error().user_text();
    return std::move(*review);
  }
  std::string head_;
};

TEST_F(GithubReviewTest, TheCommitIsReviewedAndApprovedWithItsBaseBranch) {
  auto review = github_review("main");
  const auto* ready = review.inspection()->ready();
  ASSERT_NE(ready, nullptr);
  EXPECT_TRUE(review.inspection()->valid());
  EXPECT_EQ(ready->identity.kind, source_review_types::SourceKind::github);
  ASSERT_TRUE(ready->identity.access);
  EXPECT_EQ(ready->identity.access->read, source_review_types::RepositoryAccess::Read::allowed);
  EXPECT_EQ(ready->identity.access->push, source_review_types::RepositoryAccess::Push::allowed);
  EXPECT_EQ(ready->identity.selected_ref, "refs/heads/main");
  // The root is labelled with the repository's name, not with the name of the local checkout
  // directory.
  EXPECT_EQ(ready->boundary.root_label, "hello-world");
  EXPECT_EQ(ready->changes, source_review_types::SourceChanges{});
  auto page = review.page(ready->inspection_ref, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->entries.size(), 2u);  // the whole commit, and nothing of the working tree

  // This review has a base branch, so an approval that names none is refused.
  auto no_base = input(review, ContentChoice::committed);
  EXPECT_EQ(approve_copy(review, no_base, control()).error().kind(), Kind::EvidenceIncomplete);
  auto wrong_choice = input(review, ContentChoice::selected_changes);
  // The base is right here, which leaves the content choice as the reason for the refusal.
  wrong_choice.pr_base = "main";
  EXPECT_EQ(approve_copy(review, wrong_choice, control()).error().kind(), Kind::EvidenceIncomplete);

  auto approved = input(review, ContentChoice::committed);
  approved.pr_base = "main";
  auto receipt = approve_copy(review, approved, control());
  ASSERT_TRUE(receipt) << receipt.error().user_text();
  EXPECT_EQ(receipt->pr_base, "main");
  EXPECT_EQ(receipt->pr_base_sha, head_);
  EXPECT_EQ(receipt->selected.entries, 2u);
  EXPECT_TRUE(receipt->valid());
}

// The reverse of the test above: a review without a base branch refuses an approval that names
// one, and its receipt carries neither branch nor commit.
TEST_F(GithubReviewTest, WithoutABaseBranchNoneMayBeNamed) {
  auto review = github_review(std::nullopt);
  auto named = input(review, ContentChoice::committed);
  named.pr_base = "main";
  EXPECT_EQ(approve_copy(review, named, control()).error().kind(), Kind::EvidenceIncomplete);
  auto receipt = approve_copy(review, input(review, ContentChoice::committed), control());
  ASSERT_TRUE(receipt) << receipt.error().user_text();
  EXPECT_FALSE(receipt->pr_base);
  EXPECT_FALSE(receipt->pr_base_sha);
}

TEST_F(ApprovalTest, TheHeldRootMustBeTheReviewedDirectory) {
  fs::create_directory(source_);
  put("a.txt", "a");
  auto review = reviewed();
  ASSERT_TRUE(source_review_manifest::held_root(review));
  // The reviewed directory lives on under another name, so the new one at the same path has a
  // different inode. A check by path alone would accept it.
  fs::rename(source_, base_ / "elsewhere");
  fs::create_directory(source_);
  auto replaced = source_review_manifest::held_root(review);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), Kind::SourceChanged);
  // An empty selection is otherwise valid for a folder, so the refusal can come from nothing but
  // the replaced root.
  EXPECT_EQ(
      approve_copy(review, input(review, ContentChoice::selected_files), control()).error().kind(),
      Kind::SourceChanged);
}

}  // namespace
}  // namespace caldermoss::imports::review_fixture

namespace caldermoss::imports::review_fixture {
namespace {

TEST_F(ApprovalTest, TheDefaultChoiceOfAFolderIsEverySelectableFile) {
  fs::create_directory(source_);
  put("a.txt", "a");
  put("b/c.txt", "c");
  put("d.txt", "d");
  put(".env", "TOKEN=abc\n");
  auto review = reviewed();
  const auto choice = review.default_choice();
  EXPECT_EQ(choice.choice, ContentChoice::selected_files);
  // Refs are compared as a list, so order counts too. The nested file goes by its full path, and
  // the sensitive file is left out.
  EXPECT_EQ(choice.entry_refs,
            (std::vector<std::string>{ref_of(review, "a.txt"), ref_of(review, "b/c.txt"),
                                      ref_of(review, "d.txt")}));
  // The default choice is always one the approval takes.
  EXPECT_TRUE(approve_copy(review, input(review, choice.choice, choice.entry_refs), control()));
}

TEST_F(ApprovalTest, ASelectedLinkIsCopiedAsALinkAndItsTargetChecked) {
  fs::create_directory(source_);
  put("docs/readme.txt", "r");
  fs::create_symlink("docs/readme.txt", source_ / "readme");
  auto review = reviewed();
  auto receipt = approve_copy(review,
                              input(review, ContentChoice::selected_files,
                                    {ref_of(review, "readme"), ref_of(review, "docs/readme.txt")}),
                              control());
  ASSERT_TRUE(receipt) << receipt.error().user_text();
  const auto& link = review.reviewed_manifest()->files.at("readme");
  // 0120000 is Git's mode for a symbolic link.
  EXPECT_EQ(std::get<Working>(link.origin).mode, 0120000u);
  // A link's content is its target text, here 15 bytes, not the single byte of the file it points
  // to. The digest below is taken over the same text.
  EXPECT_EQ(link.size, std::string("docs/readme.txt").size());
  EXPECT_EQ(std::get<Working>(link.origin).digest, digest::sha256_hex("docs/readme.txt").value());
}

}  // namespace
}  // namespace caldermoss::imports::review_fixture
