/*
 * Checks what a review reports about a source: its inspection, its entries and the pages that list
 * them. The usual path is to arrange files, create a review in one of three local modes, refresh
 * it, and then read the inspection and ask for pages by its ref. Refresh is the turning point,
 * since it replaces the inspection and makes older refs and cursors useless. Entries are compared
 * against both the commit and the index, and boundary confirmation and the commit-only fallback
 * are followed through their own sequences. The closing test needs no directory at all and feeds
 * hand-made entries to the bulk selection check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "digest/digest.hpp"
#include "review_fixture.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::review_fixture {
namespace {

using source_entry_types::ChangeEvidence;
using source_entry_types::ChangeKind;
using source_review_types::SourceInspection;

// No stored value means no change and stays empty. A stored value must parse; what is compared is
// the kind of change in it, not the rest of the evidence.
std::optional<ChangeKind> change(const std::optional<std::string>& stored) {
  if (!stored)
    return std::nullopt;
  auto evidence = ChangeEvidence::from_compact(*stored);
  EXPECT_TRUE(evidence) << *stored;
  return evidence->change;
}

// The result points into the given vector and is null when no path matches, so it must not outlive
// that vector.
const source_entry_types::ReviewEntry* find(
    const std::vector<source_entry_types::ReviewEntry>& entries, std::string_view path) {
  for (const auto& e : entries) {
    if (e.path == path)
      return &e;
  }
  return nullptr;
}

// Puts 100 files in each directory: 7 gives src/d0/file7.txt and 999 gives src/d9/file999.txt.
std::string fmt_path(int i) {
  return "src/d" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt";
}

// The inspection survives its own JSON form and passes its rules.
void expect_round_trip(const SourceInspection& inspection) {
  EXPECT_TRUE(inspection.valid());
  auto text = types::write_json<source_review_types::SourceInspectionForm>(inspection);
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(text);
  auto back = types::read_json<source_review_types::SourceInspectionForm>(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, inspection);
}

// Totals cover the whole repository, while the page lists just what differs from the commit: 4
// entries out of 1001.
TEST_F(ReviewTest, ALocalRepositoryListsOnlyItsEditedAndUntrackedFiles) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 1000; ++i)
    files[fmt_path(i)] = "content " + std::to_string(i) + "\n";
  git_fixture::make_repository(source_, files);
  for (int i : {7, 500, 999})
    put(fmt_path(i), "edited\n");
  put("notes/new.txt", "untracked\n");

  auto review = reviewed();
  ASSERT_TRUE(review.inspection());
  const auto* ready = review.inspection()->ready();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->identity.kind, source_review_types::SourceKind::local_git);
  EXPECT_EQ(ready->identity.captured_sha, std::string(text::trim(git({"rev-parse", "HEAD"}))));
  EXPECT_EQ(ready->identity.selected_ref, "refs/heads/main");
  EXPECT_EQ(ready->boundary.kind, source_review_types::BoundaryKind::repository_root);
  // Three edits that were not staged and one untracked file.
  EXPECT_EQ(ready->changes, (source_review_types::SourceChanges{0, 3, 1}));
  // The 1000 committed files plus the untracked one; the three edited files are already among the
  // 1000.
  EXPECT_EQ(ready->totals.entries, 1001u);
  EXPECT_GT(ready->totals.history_bytes, 0u);
  expect_round_trip(*review.inspection());

  auto page = review.page(ready->inspection_ref, std::nullopt);
  ASSERT_TRUE(page) << page.error().user_text();
  EXPECT_TRUE(page->valid());
  EXPECT_FALSE(page->next_cursor);
  // Collected in a set, so the order of the page plays no part in this comparison.
  std::set<std::string> listed;
  for (const auto& e : page->entries)
    listed.insert(e.path);
  EXPECT_EQ(listed,
            (std::set<std::string>{fmt_path(7), fmt_path(500), fmt_path(999), "notes/new.txt"}));
  EXPECT_EQ(change(find(page->entries, fmt_path(7))->worktree_change), ChangeKind::modified);
  EXPECT_TRUE(find(page->entries, "notes/new.txt")->untracked);
}

TEST_F(ReviewTest, AFolderOf201FilesPagesAs200Then1AndCursorsDieWithTheInspection) {
  fs::create_directory(source_);
  // Numbers start at 1000 so that names have equal length and sort as text in numeric order, f1000
  // to f1200. The 201st file, f1200, is then the one left for the second page.
  for (int i = 0; i < 201; ++i)
    put("f" + std::to_string(1000 + i), "x");
  auto review = reviewed();
  const auto* ready = review.inspection()->ready();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->identity.kind, source_review_types::SourceKind::local_folder);
  // Copied, because the refresh further down replaces the inspection that ready points into.
  const std::string first_ref = ready->inspection_ref;

  auto first = review.page(first_ref, std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->entries.size(), 200u);
  ASSERT_TRUE(first->next_cursor);
  EXPECT_TRUE(first->valid());
  auto second = review.page(first_ref, first->next_cursor);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->entries.size(), 1u);
  EXPECT_FALSE(second->next_cursor);
  EXPECT_EQ(second->entries[0].path, "f1200");
  auto written = types::write_json<source_entry_types::SourceReviewPageForm>(*second);
  ASSERT_TRUE(written);
  auto back = types::read_json<source_entry_types::SourceReviewPageForm>(*written);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->valid());
  EXPECT_EQ(back->entries[0].entry_ref, second->entries[0].entry_ref);
  // Cursors are not used up.
  auto again = review.page(first_ref, first->next_cursor);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries[0].entry_ref, second->entries[0].entry_ref);

  ASSERT_TRUE(review.refresh(control()));
  const std::string new_ref = review.inspection()->common().inspection_ref;
  EXPECT_NE(new_ref, first_ref);
  // The two refusals differ. A current ref with a cursor from the old inspection lacks evidence,
  // while the old ref itself means that the source has moved on.
  EXPECT_EQ(review.page(new_ref, first->next_cursor).error().kind(), Kind::EvidenceIncomplete);
  EXPECT_EQ(review.page(first_ref, std::nullopt).error().kind(), Kind::SourceChanged);
}

// Asking for the first page again hands out a new cursor each time, and the review keeps a limited
// number of them. The folder needs 201 files, or there would be no second page and no cursor.
TEST_F(ReviewTest, OnlyTheNewestThousandCursorsStayCurrent) {
  fs::create_directory(source_);
  for (int i = 0; i < 201; ++i)
    put("f" + std::to_string(i), "x");
  auto review = reviewed();
  const std::string ref = review.inspection()->common().inspection_ref;
  std::string oldest;
  std::string newest;
  // The loop runs one time more than the limit, so exactly the first cursor is pushed out.
  for (std::size_t i = 0; i <= source_copy_review::kMaxCursors; ++i) {
    auto page = review.page(ref, std::nullopt);
    ASSERT_TRUE(page);
    (i == 0 ? oldest : newest) = *page->next_cursor;
  }
  EXPECT_EQ(review.page(ref, oldest).error().kind(), Kind::EvidenceIncomplete);
  EXPECT_TRUE(review.page(ref, newest));
}

TEST_F(ReviewTest, AFailedRefreshLeavesNothingToPageOrApprove) {
  fs::create_directory(source_);
  put("a.txt", "a");
  auto review = reviewed();
  const std::string ref = review.inspection()->common().inspection_ref;
  // The folder is replaced by another of the same name.
  fs::rename(source_, base_ / "moved");
  fs::create_directory(source_);
  put("a.txt", "a");

  EXPECT_FALSE(review.refresh(control()));
  EXPECT_FALSE(review.inspection());
  EXPECT_TRUE(review.entries().empty());
  // The ref was valid a moment ago, but with no inspection left the answer is missing evidence,
  // not the SourceChanged that an outdated ref gets while a newer inspection exists.
  EXPECT_EQ(review.page(ref, std::nullopt).error().kind(), Kind::EvidenceIncomplete);
}

TEST_F(ReviewTest, ASourceWithoutASelectionIsNotInspected) {
  fs::create_directory(source_);
  auto source = stored_source();
  // The review is built by hand here because the selection has to be removed before construction.
  // Creating it still succeeds; the refresh is what refuses.
  source.selection.reset();
  auto directory = file_access::SourceDirectory::open_matching(
      source_, file_access::owned_directory::same_inode);
  ASSERT_TRUE(directory);
  auto review = CopyReview::new_local(std::move(source), std::move(*directory), runtime_, scratch_,
                                      LocalMode::full, std::nullopt, control());
  ASSERT_TRUE(review);
  EXPECT_EQ(review->refresh(control()).error().kind(), Kind::SourceChanged);
  EXPECT_FALSE(review->inspection());
}

// Choosing a subfolder does not silently widen the review to the repository. The first refresh
// succeeds but stops at a proposal, and there is a ready inspection only after that proposal is
// confirmed by its ref.
TEST_F(ReviewTest, AFolderInsideARepositoryWaitsForItsRootToBeConfirmed) {
  git_fixture::make_repository(source_, {{"app/main.c", "int x;\n"}, {"README", "r\n"}});
  auto review = make(LocalMode::full, source_ / "app");
  ASSERT_TRUE(review) << review.error().user_text();
  ASSERT_TRUE(review->refresh(control()));
  const auto* waiting = review->inspection()->boundary_confirmation();
  ASSERT_NE(waiting, nullptr);
  EXPECT_FALSE(waiting->boundary.confirmed);
  EXPECT_EQ(waiting->boundary.selected_label, "app");
  EXPECT_EQ(waiting->boundary.root_label, "source");
  ASSERT_TRUE(waiting->boundary.proposed_boundary_ref);
  expect_round_trip(*review->inspection());
  // Copied, since confirming replaces the inspection that holds it.
  const std::string proposal = *waiting->boundary.proposed_boundary_ref;

  // A well-formed ref that was not proposed is refused and leaves the real proposal open, as the
  // next step shows.
  EXPECT_EQ(review->confirm("6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", control()).error().kind(),
            Kind::EvidenceIncomplete);
  ASSERT_TRUE(review->confirm(proposal, control()));
  const auto* ready = review->inspection()->ready();
  ASSERT_NE(ready, nullptr);
  EXPECT_TRUE(ready->boundary.confirmed);
  EXPECT_EQ(ready->boundary.selected_label, "source");  // the stored selection's label
  // A proposal can be confirmed once; after that nothing is waiting.
  EXPECT_EQ(review->confirm(proposal, control()).error().kind(), Kind::EvidenceIncomplete);
}

// The working tree is left out altogether in this mode. The edit and the untracked file count as
// no changes, there is no inventory, and the page is empty, but the committed sensitive file is
// still counted.
TEST_F(ReviewTest, CommittedOnlyReviewsTheCommitAndRefusesAPlainFolder) {
  git_fixture::make_repository(source_, {{"a", "1\n"}, {".env", "TOKEN=abc\n"}});
  put("a", "edited\n");
  put("b", "untracked\n");
  auto review = reviewed(LocalMode::committed_only);
  const auto* ready = review.inspection()->ready();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->committed_only, true);
  EXPECT_EQ(ready->changes, source_review_types::SourceChanges{});
  EXPECT_FALSE(review.inventory());
  EXPECT_EQ(ready->constraints.sensitive_entries, 1u);
  expect_round_trip(*review.inspection());
  auto page = review.page(ready->inspection_ref, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->entries.empty());
  EXPECT_FALSE(page->next_cursor);
  const auto choice = review.default_choice();
  EXPECT_EQ(choice.choice, source_review_input::ContentChoice::committed);
  EXPECT_TRUE(choice.entry_refs.empty());

  // Without its Git directory the source is a plain folder with no commit to review. Creating the
  // review still works, and the refresh fails.
  fs::remove_all(source_ / ".git");
  auto folder = make(LocalMode::committed_only);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->refresh(control()).error().kind(), Kind::EvidenceIncomplete);
}

TEST_F(ReviewTest, WorkingTreeChangesAreTakenAgainstTheCommitAndTheIndex) {
  git_fixture::make_repository(source_, {{"same", "v1\n"}, {"gone", "g\n"}, {"both", "b1\n"}});
  // The link gets a commit of its own, so that replacing it later is a change of type against the
  // commit.
  fs::create_symlink("same", source_ / "link");
  git({"add", "link"});
  git({"commit", "-q", "-m", "link"});
  // Staged then put back: the working file equals the commit again.
  put("same", "v2\n");
  git({"add", "same"});
  // Commit v1, index v2, working file v1: the entry stays listed but reports neither a staged nor
  // a worktree change.
  put("same", "v1\n");
  fs::remove(source_ / "gone");
  put("added", "a1\n");
  git({"add", "added"});
  put("added", "a2\n");
  put("both", "b2\n");
  git({"add", "both"});
  // Commit b1, index b2 and working file b3 all differ, so both kinds of change are reported.
  put("both", "b3\n");
  fs::remove(source_ / "link");
  put("link", "now a file\n");

  auto review = reviewed();
  const auto& entries = review.entries();
  // Staged compares the index with the commit, worktree the file with the index. For "added", the
  // index holds a1 with nothing committed, and a2 on disk then modifies it.
  struct Case {
    const char* path;
    std::optional<ChangeKind> staged;
    std::optional<ChangeKind> worktree;
  } cases[] = {
      {"same", std::nullopt, std::nullopt},
      {"gone", std::nullopt, ChangeKind::deleted},
      {"added", ChangeKind::added, ChangeKind::modified},
      {"both", ChangeKind::modified, ChangeKind::modified},
      {"link", std::nullopt, ChangeKind::type_changed},
  };
  for (const auto& c : cases) {
    const auto* e = find(entries, c.path);
    ASSERT_NE(e, nullptr) << c.path;
    EXPECT_EQ(change(e->staged_change), c.staged) << c.path;
    EXPECT_EQ(change(e->worktree_change), c.worktree) << c.path;
    EXPECT_TRUE(source_entry_types::valid(*e)) << c.path;
  }
  // Each changed entry once; one with both changes counts as unstaged.
  EXPECT_EQ(review.inspection()->ready()->changes, (source_review_types::SourceChanges{0, 4, 0}));
  expect_round_trip(*review.inspection());
}

// Going over the total does not fail the refresh; the inspection stays valid and names the limit
// instead.
TEST_F(ReviewTest, AFolderOverTheTotalLimitNamesTheLimit) {
  fs::create_directory(source_);
  put("a", std::string(6, 'a'));
  put("b", std::string(5, 'b'));
  // The files hold 6 + 5 = 11 bytes. A limit of 10 is exceeded and gets reported, while 11 is met
  // exactly and leaves the field empty.
  for (std::uint64_t limit : {10u, 11u}) {
    InspectionLimits limits;
    limits.max_total_bytes = limit;
    auto review = make();
    ASSERT_TRUE(review);
    ASSERT_TRUE(review->refresh(control(limits)));
    const auto* ready = review->inspection()->ready();
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->folder_copy_byte_limit,
              limit == 10 ? std::optional<std::uint64_t>(10) : std::nullopt);
    EXPECT_TRUE(review->inspection()->valid()) << limit;
  }
}

TEST_F(ReviewTest, TheFallbackBoundaryIsOfferedOnlyAfterAWorkingTreeFailure) {
  git_fixture::make_repository(source_, {{"a", "1\n"}});
  // Two untracked names that one file system of another user would take for one file.
  put("Notes", "1\n");
  // This needs a file system that keeps the two names apart; on one that ignores case the second
  // write would land in the first file and nothing would clash.
  put("notes", "2\n");
  auto review = make();
  ASSERT_TRUE(review);
  auto refreshed = review->refresh(control());
  ASSERT_FALSE(refreshed);
  ASSERT_TRUE(review->commit_only_fallback()) << refreshed.error().user_text();
  auto boundary = review->commit_only_boundary(refreshed.error());
  ASSERT_TRUE(boundary);
  EXPECT_TRUE(boundary->confirmed);
  EXPECT_EQ(boundary->kind, source_review_types::BoundaryKind::repository_root);
  EXPECT_TRUE(boundary->valid());
  // A cancelled refresh says nothing about the working tree, so no fallback is offered for it even
  // on this review.
  EXPECT_FALSE(review->commit_only_boundary(SourceFault(Kind::Cancelled)));

  fs::remove(source_ / "Notes");
  auto fixed = make();
  ASSERT_TRUE(fixed);
  auto again = fixed->refresh(control());
  ASSERT_TRUE(again) << again.error().user_text();
  // This fault kind alone is not enough: the refresh of this review succeeded, so there is no
  // failure to fall back from.
  EXPECT_FALSE(fixed->commit_only_boundary(SourceFault(Kind::UnsafePath)));
}

}  // namespace
}  // namespace caldermoss::imports::review_fixture

namespace caldermoss::imports::review_fixture {
namespace {

class FilesOnlyTest : public ReviewTest {
 protected:
  // Passes on the fault of either step. The review is kept just when the refresh succeeds, so
  // after a failure review_ still has whatever it held before.
  std::expected<void, SourceFault> files_only() {
    auto review = make(LocalMode::files_only);
    if (!review)
      return std::unexpected(review.error());
    auto refreshed = review->refresh(control());
    if (refreshed)
      review_.emplace(std::move(*review));
    return refreshed;
  }
  std::optional<CopyReview> review_;
};

TEST_F(FilesOnlyTest, ARepositoryWithoutACommitIsReviewedAsFilesWithItsIgnoreRules) {
  git_fixture::make_repository(source_);
  put(".gitignore", "*.log\n");
  put("src/main.c", "int x;\n");
  put("debug.log", "noise\n");
  // Staged but not committed: the repository has an index and still no commit, which is why the
  // full mode below reports an unborn head.
  git({"add", "src/main.c"});

  auto full = make();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->refresh(control()).error().kind(), Kind::GitHeadUnborn);

  auto reviewed = files_only();
  ASSERT_TRUE(reviewed) << reviewed.error().user_text();
  const auto* ready = review_->inspection()->ready();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->identity.kind, source_review_types::SourceKind::local_folder);
  EXPECT_TRUE(review_->inspection()->valid());
  std::set<std::string> paths;
  for (const auto& e : review_->entries())
    paths.insert(e.path);
  // The ignored file is left out and nothing of the repository's own directory is listed.
  EXPECT_EQ(paths, (std::set<std::string>{".gitignore", "src/main.c"}));
  // A second look starts from a fresh scratch repository.
  auto again = review_->refresh(control());
  EXPECT_TRUE(again) << again.error().user_text();
  // The folder was only read.
  EXPECT_TRUE(git({"status", "--porcelain"}).find("A  src/main.c") != std::string::npos);
}

TEST_F(FilesOnlyTest, WhatCannotBeTakenAsFilesOnly) {
  // Each case builds its own layout in an emptied folder and names the fault expected. The first
  // three are incomplete as plain files, the next two have Git metadata that is not supported, and
  // the last points to a Git directory elsewhere.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Kind fault;
  } cases[] = {
      {"packed refs",
       [&] {
         git_fixture::make_repository(source_);
         // A header line with no refs below it is already enough for the refusal.
         put(".git/packed-refs", "# pack-refs with: peeled\n");
         fs::remove(source_ / ".git/index");
       },
       Kind::FilesOnlyIncomplete},
      {"a detached head",
       [&] {
         git_fixture::make_repository(source_);
         // Forty hex digits in place of a symbolic ref make this a detached head.
         put(".git/HEAD", std::string(40, 'a') + "\n");
       },
       Kind::FilesOnlyIncomplete},
      {"an index entry missing from the folder",
       [&] {
         git_fixture::make_repository(source_);
         put("gone.txt", "g");
         git({"add", "gone.txt"});
         // The index now names a file that the folder no longer has, so a copy of the files alone
         // would lose it.
         fs::remove(source_ / "gone.txt");
       },
       Kind::FilesOnlyIncomplete},
      {"an index Git cannot read",
       [&] {
         git_fixture::make_repository(source_);
         put(".git/index", "not an index");
       },
       Kind::UnsupportedGitMetadata},
      {"a bare repository",
       [&] {
         // The three names objects, HEAD and config at the top of the folder are what mark it as a
         // bare repository. The check after the loop leaves out config and is accepted.
         fs::create_directories(source_ / "objects");
         put("HEAD", "ref: refs/heads/main\n");
         put("config", "[core]\n");
       },
       Kind::UnsupportedGitMetadata},
      {"a linked worktree", [&] { put(".git", "gitdir: /elsewhere\n"); },
       Kind::ExternalGitMetadata},
  };
  for (const auto& c : cases) {
    // The leftovers of the previous case are cleared first, or they could cause the fault in place
    // of the new layout.
    fs::remove_all(source_);
    fs::create_directories(source_);
    c.arrange();
    auto result = files_only();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), c.fault) << c.what << ": " << result.error().user_text();
  }
  // Only two of the three bare-repository names: an ordinary folder.
  fs::remove_all(source_);
  fs::create_directories(source_ / "objects");
  put("HEAD", "x");
  EXPECT_TRUE(files_only());
}

}  // namespace
}  // namespace caldermoss::imports::review_fixture

namespace caldermoss::imports::review_fixture {
namespace {

using source_inventory::NativeEntry;

// The entries share one ref, which does no harm here because the faults compared name paths and
// sizes, not refs.
NativeEntry native(std::string path, std::optional<std::uint64_t> bytes, bool selectable = true) {
  NativeEntry e;
  e.entry_ref = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  e.path = std::move(path);
  e.bytes = bytes;
  e.selectable = selectable;
  return e;
}

// Entries are walked in the given order with a running total, and the first problem met is the one
// reported, even when a later entry has one as well.
TEST(BulkSelectionTest, TheFirstFaultInInventoryOrderIsTheOneMet) {
  InspectionLimits limits;
  limits.max_total_bytes = 10;
  limits.max_file_bytes = 4;
  const auto c = control(limits);
  using source_copy_review::review_entries::bulk_selection_issue;

  NativeEntry oversized = native("big.bin", std::nullopt, false);
  // An oversized file has no ordinary byte count; its size is held in this field, and that is what
  // the fault quotes.
  oversized.oversized_bytes = 99;
  NativeEntry ignored_oversized = oversized;
  ignored_oversized.ignored = true;
  // One byte is within both limits, which leaves the unavailable LFS content as the sole problem.
  NativeEntry lfs = native("model.bin", 1);
  lfs.lfs = source_inventory::ContentState::unavailable;
  NativeEntry device = native("dev", std::nullopt, false);
  device.exclusion = source_inventory::Exclusion::unsupported;

  // In the first case 4 + 6 = 10 just meets the total. In the second 6 + 5 = 11 passes it at "b",
  // before the oversized file is reached. Plain byte counts of 6 are not held against the file
  // limit of 4; that fault comes from the oversized mark.
  struct Case {
    const char* what;
    std::vector<NativeEntry> entries;
    std::optional<SourceFault> fault;
  } cases[] = {
      {"nothing", {native("a", 4), native("b", 6)}, std::nullopt},
      {"total before a later oversized file",
       {native("a", 6), native("b", 5), oversized},
       SourceFault::bound_exceeded(source_fault::SourceLimit::TotalBytes, 10, 11)},
      {"oversized", {native("a", 1), oversized}, SourceFault::file_too_large("big.bin", 4, 99)},
      {"an ignored oversized file is no issue", {ignored_oversized}, std::nullopt},
      {"lfs", {lfs}, SourceFault(Kind::LfsUnavailable)},
      {"unsupported", {device}, SourceFault::files_only_incomplete("dev")},
  };
  // The whole fault is compared, so the path and the numbers in it must match as well as the kind.
  for (const auto& k : cases)
    EXPECT_EQ(bulk_selection_issue(k.entries, c), k.fault) << k.what;
}

}  // namespace
}  // namespace caldermoss::imports::review_fixture
