/*
 * Builds small source trees in a temporary directory, takes an inventory of each, and checks what
 * is listed, what is left out and why, and which trees are refused outright. The flags choose the
 * mode: a review marks many problems on the entry and goes on, while files-only and verification
 * runs turn some of the same problems into faults. Later checks reopen the root and compare it
 * with the recorded entries to detect changes. Blob ids are compared with those of the installed
 * git, and the review digest with JSON written out by hand.
 */
#include "imports/source/files/inventory/source_inventory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "file_access/path.hpp"
#include "process/process.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace inventory = caldermoss::imports::source_inventory;
namespace source_fault = caldermoss::source_fault;
namespace file_access = caldermoss::file_access;
using inventory::ContentState;
using inventory::EntryKind;
using inventory::Exclusion;
using inventory::InventoryFlags;
using inventory::InventoryHints;
using inventory::NativeInventory;
using Kind = source_fault::SourceFault::Kind;
namespace fs = std::filesystem;

namespace {

constexpr InventoryFlags kPlainReview{.allow_oversized = true, .plain_folder = true};
constexpr InventoryFlags kFilesOnly{.files_only = true};
constexpr InventoryFlags kVerification{.verification = true};

// The default stop token can never be triggered, so faults in these tests come from the tree or
// the limits and not from cancellation.
source_fault::InspectionControl control(source_fault::InspectionLimits limits = {}) {
  return source_fault::InspectionControl::create(std::stop_token{}, limits).value();
}

// Gets the expected blob id from git itself, so the inventory's hashing is not checked against its
// own code. It needs git on the PATH.
std::string git_hash_object(const fs::path& file) {
  caldermoss::process::LaunchOptions options;
  options.executable = caldermoss::process::find_program("git", std::getenv("PATH")).value();
  // --no-filters hashes the bytes as they are on disk. Line-ending or other conversion would give
  // a different id.
  options.argv = {"git", "hash-object", "--no-filters", file.string()};
  // HOME points at the file's own directory, so the git settings in the developer's home are not
  // picked up.
  options.environment = {"HOME=" + file.parent_path().string(), "PATH=/usr/bin:/bin"};
  options.out = caldermoss::process::Stdio::pipe();
  auto run = caldermoss::process::run(std::move(options));
  if (!run || !run->status.success())
    return {};
  // A SHA-1 id is 40 hex digits. Cutting there drops the newline git prints after it.
  return run->stdout_text.substr(0, 40);
}

class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary path is resolved first, so no symlink remains in the part above the root. The
    // source sits one level down, which leaves room beside it for files that must not be
    // inventoried.
    root_ = file_access::canonicalize(temp_.path()).value() / "source";
    fs::create_directory(root_);
  }
  // Creates missing parent directories, and replaces the text if the file is already there, which
  // is how tests make a change.
  void put(const std::string& relative, const std::string& text = "x") {
    fs::create_directories((root_ / relative).parent_path());
    caldermoss::test_support::write_file(root_ / relative, text);
  }
  // Opens the root afresh on each call, so a verification works from a new handle and not from the
  // one used by the walk.
  file_access::SourceDirectory open() const {
    return file_access::SourceDirectory::open_matching(root_, file_access::identities_equal)
        .value();
  }
  std::expected<NativeInventory, source_fault::SourceFault> take(
      const InventoryFlags& flags = kPlainReview, const InventoryHints& hints = {},
      source_fault::InspectionLimits limits = {}) {
    return NativeInventory::inspect(open(), hints, flags, control(limits));
  }
  // For runs that must fail. If one succeeds, the expectation records the failure and Cancelled is
  // returned merely to have a value; no test here expects that kind, so the caller's comparison
  // fails too.
  Kind fault_of(const InventoryFlags& flags, const InventoryHints& hints = {},
                source_fault::InspectionLimits limits = {}) {
    auto taken = take(flags, hints, limits);
    EXPECT_FALSE(taken);
    return taken ? Kind::Cancelled : taken.error().kind();
  }
  // The map points into inv.entries. The pointers stay good after the map is gone, but not after
  // the inventory is destroyed or reassigned.
  static std::map<std::string, const inventory::NativeEntry*> by_path(const NativeInventory& inv) {
    std::map<std::string, const inventory::NativeEntry*> out;
    for (const auto& e : inv.entries)
      out[e.path] = &e;
    return out;
  }

  caldermoss::test_support::TempDir temp_;
  fs::path root_;
};

TEST_F(InventoryTest, EmptySourceHasOnlyItsRoot) {
  auto inv = take();
  ASSERT_TRUE(inv);
  EXPECT_TRUE(inv->entries.empty());
  // The root is listed as a directory with an empty path, so the directory list has one element
  // even when there are no entries.
  ASSERT_EQ(inv->directories.size(), 1u);
  EXPECT_EQ(inv->directories[0].path, "");
  EXPECT_TRUE(inv->verify_selected(open(), {}, control()));
}

TEST_F(InventoryTest, ReadsFilesIntoVerifiableEntries) {
  put("src/main.c", "int main(void) { return 0; }\n");
  put("run.sh", "#!/bin/sh\n");
  fs::permissions(root_ / "run.sh", fs::perms::owner_all);
  fs::create_directories(root_ / ".git/objects");
  put(".git/config", "[core]\n");
  auto inv = take();
  ASSERT_TRUE(inv);
  auto entries = by_path(*inv);
  ASSERT_EQ(entries.size(), 2u);  // the root's .git is never listed
  const auto& main = *entries.at("src/main.c");
  EXPECT_EQ(main.kind, EntryKind::file);
  EXPECT_TRUE(main.selectable);
  EXPECT_TRUE(main.untracked);
  // The text is 28 characters plus the newline.
  EXPECT_EQ(main.bytes, 29u);
  EXPECT_FALSE(main.executable);
  EXPECT_EQ(main.blob_id, git_hash_object(root_ / "src/main.c"));
  EXPECT_EQ(main.content_sha256,
            caldermoss::digest::sha256_hex("int main(void) { return 0; }\n").value());
  EXPECT_TRUE(entries.at("run.sh")->executable);
  // 29 bytes of main.c and 10 of run.sh; the text in .git/config adds nothing.
  EXPECT_EQ(inv->selected_bytes, 29u + 10u);
  // The root and src. The .git directory is absent here just as its files are absent from the
  // entries.
  EXPECT_EQ(inv->directories.size(), 2u);

  // Selected entries are checked again down to their content.
  EXPECT_TRUE(inv->verify_selected(open(), {main.entry_ref}, control()));
  // The new text is also 29 bytes long, so a comparison of sizes alone would miss the change.
  put("src/main.c", "int main(void) { return 1; }\n");
  auto changed = inv->verify_selected(open(), {main.entry_ref}, control());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), Kind::SourceChanged);
}

// Names that differ only in letter case would collide on a file system that ignores case, so the
// whole inventory is refused instead of one entry being marked. Creating both files needs a file
// system that tells them apart.
TEST_F(InventoryTest, TwoSpellingsOfOneNameAreRefused) {
  put("README.md");
  put("readme.MD");
  EXPECT_EQ(fault_of(kPlainReview), Kind::UnsafePath);
  fs::remove(root_ / "readme.MD");
  put("docs/a");
  put("docs/b");
  EXPECT_TRUE(take());
}

TEST_F(InventoryTest, SensitiveFilesAreLeftOutByTheirClassAndContent) {
  put(".env", "API_KEY=abc\n");
  // Example environment files are judged by content: a ${...} placeholder and a port number pass,
  // while the literal API key in web/ does not. The two .npmrc files are separated in the same
  // way, by the auth token.
  put("config/.env.example", "API_KEY=${API_KEY}\nPORT=3000\n");
  put("web/.env.example", "API_KEY=live-value-123\n");
  put(".npmrc", "registry=https://npm.example.com/\n");
  put("pkg/.npmrc", "//npm.example.com/:_authToken=npm_real_token_value\n");
  // The upper-case extension shows that the match on key files ignores case.
  put("keys/server.PEM", "-----BEGIN-----\n");
  put(".ssh/id_ed25519", "key");
  // Five MiB of "#" assigns no value at all, yet the file is expected to be sensitive, so a large
  // example file does not get the benefit of the doubt.
  put("big/.env.example", std::string(5 * 1024 * 1024, '#'));
  put("src/app.js", "ok");
  auto inv = take();
  ASSERT_TRUE(inv);
  auto entries = by_path(*inv);
  struct Expect {
    std::string path;
    bool sensitive;
  };
  for (const Expect& e : std::vector<Expect>{{".env", true},
                                             {"config/.env.example", false},
                                             {"web/.env.example", true},
                                             {".npmrc", false},
                                             {"pkg/.npmrc", true},
                                             {"keys/server.PEM", true},
                                             {".ssh/id_ed25519", true},
                                             {"big/.env.example", true},
                                             {"src/app.js", false}}) {
    ASSERT_TRUE(entries.contains(e.path)) << e.path;
    const auto& entry = *entries.at(e.path);
    EXPECT_EQ(entry.sensitive, e.sensitive) << e.path;
    EXPECT_EQ(entry.selectable, !e.sensitive) << e.path;
    // A sensitive file stays visible in the list, but without its size or hash, so nothing derived
    // from its content is passed on.
    if (e.sensitive) {
      EXPECT_EQ(entry.exclusion, Exclusion::sensitive) << e.path;
      EXPECT_FALSE(entry.bytes) << e.path;
      EXPECT_FALSE(entry.content_sha256) << e.path;
    }
  }
}

// Tracked files are listed wherever they are, ignored ones mostly vanish, and environment files
// are shown even when ignored so that a reviewer knows they exist.
TEST_F(InventoryTest, HintsDecideWhatIsListed) {
  put("build/out.o");
  put("build/keep.c", "tracked");
  put("build/.env.example", "PORT=1\n");
  put("notes.txt");
  put(".env.example", "PORT=1\n");
  put(".env", "A=1\n");
  put("node_modules/left/index.js");
  put("node_modules/pinned/index.js", "tracked");
  put("lib/app.js");
  InventoryHints hints;
  // lib/gone.js is never created: a tracked path with nothing on disk has to show up as a deleted
  // entry.
  hints.tracked = {"build/keep.c", "node_modules/pinned/index.js", "lib/app.js", "lib/gone.js"};
  // The trailing slash names a directory, and everything untracked below build/ goes with it,
  // including its .env.example.
  hints.ignored = {"build/", "notes.txt", ".env.example", ".env"};
  auto inv = take(InventoryFlags{.git_worktree = true, .allow_oversized = true}, hints);
  ASSERT_TRUE(inv);
  auto entries = by_path(*inv);
  // The map is sorted by path, so this list is too, whatever order the walk used. Left out are
  // notes.txt, build/out.o, build/.env.example and node_modules/left/index.js; the last is in
  // neither hint list and is dropped for being under node_modules.
  std::vector<std::string> listed;
  for (const auto& [path, _] : entries)
    listed.push_back(path);
  // The ignored build/ holds no eligible environment directory, so only its tracked file shows.
  EXPECT_EQ(listed, (std::vector<std::string>{".env", ".env.example", "build/keep.c", "lib/app.js",
                                              "lib/gone.js", "node_modules/pinned/index.js"}));
  // Being tracked wins over the ignored directory around it.
  EXPECT_FALSE(entries.at("build/keep.c")->ignored);
  EXPECT_EQ(entries.at(".env.example")->exclusion, Exclusion::ignored);
  EXPECT_FALSE(entries.at(".env.example")->selectable);
  EXPECT_TRUE(entries.at(".env")->ignored);
  // Both reasons apply to .env, and sensitive is the one reported, while the ignored flag stays
  // set. The .env.example above has only the ignored reason.
  EXPECT_EQ(entries.at(".env")->exclusion, Exclusion::sensitive);
  EXPECT_EQ(entries.at("lib/gone.js")->kind, EntryKind::deleted);
  EXPECT_FALSE(entries.at("lib/gone.js")->identity);

  std::vector<std::string> directories;
  for (const auto& d : inv->directories)
    directories.push_back(d.path);
  // Directories are compared in the inventory's own order. node_modules/left is missing, since
  // nothing in it is listed.
  EXPECT_EQ(directories,
            (std::vector<std::string>{"", "build", "lib", "node_modules", "node_modules/pinned"}));

  // A missing tracked file is checked again as absent: a directory in its place still is, a
  // file coming back is a change.
  const auto& gone = *entries.at("lib/gone.js");
  fs::create_directory(root_ / "lib/gone.js");
  EXPECT_TRUE(gone.verify(open(), false, control()));
  fs::remove(root_ / "lib/gone.js");
  put("lib/gone.js");
  auto back = gone.verify(open(), false, control());
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind(), Kind::SourceChanged);
}

TEST_F(InventoryTest, ModesTreatNestedRepositoriesOddFilesAndLfsPointersApart) {
  // The upper-case name shows that a nested repository is recognised whatever the case of its
  // .git. A review tolerates it, and a files-only run refuses the source.
  fs::create_directories(root_ / "vendor/lib/.GIT");
  put("vendor/lib/a.c");
  ASSERT_TRUE(take());
  EXPECT_EQ(fault_of(kFilesOnly), Kind::SubmoduleUnavailable);
  // Each part removes what it made, so the next fault has one possible cause and entries.at(0) is
  // the item under test.
  fs::remove_all(root_ / "vendor");

  // A named pipe is neither a regular file, a directory nor a link, so there is no content to
  // copy.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  auto inv = take();
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->entries.at(0).exclusion, Exclusion::unsupported);
  auto refused = take(kFilesOnly);
  ASSERT_FALSE(refused);
  // The whole fault is compared, not just its kind, so the path it names is checked too.
  EXPECT_EQ(refused.error(), source_fault::SourceFault::files_only_incomplete("pipe"));
  fs::remove(root_ / "pipe");

  // This is the text Git LFS leaves in place of a file whose real content was not fetched. Copying
  // it would yield the pointer and not the image, so a review marks it unavailable.
  put("assets/logo.png", "version https://git-lfs.github.com/spec/v1\noid sha256:" +
                             std::string(64, 'a') + "\nsize 10\n");
  inv = take();
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->entries.at(0).lfs, ContentState::unavailable);
  EXPECT_EQ(inv->entries.at(0).exclusion, Exclusion::unavailable);
  EXPECT_EQ(fault_of(kFilesOnly), Kind::LfsUnavailable);
}

TEST_F(InventoryTest, OversizedFilesAreMarkedInAReviewAndFailAVerification) {
  source_fault::InspectionLimits limits;
  // The limit is inclusive: 8 bytes are read and hashed, 9 are too many.
  limits.max_file_bytes = 8;
  put("exact.txt", std::string(8, 'a'));
  auto inv = take(kPlainReview, {}, limits);
  ASSERT_TRUE(inv);
  EXPECT_TRUE(inv->entries.at(0).content_sha256);

  put("large.txt", std::string(9, 'a'));
  inv = take(kPlainReview, {}, limits);
  ASSERT_TRUE(inv);
  const auto& large = *by_path(*inv).at("large.txt");
  EXPECT_EQ(large.exclusion, Exclusion::oversized);
  // The size goes into its own field and bytes stays empty, so an oversized file is not mistaken
  // for one that was read.
  EXPECT_EQ(large.oversized_bytes, 9u);
  EXPECT_FALSE(large.bytes);
  auto refused = take(kVerification, {}, limits);
  ASSERT_FALSE(refused);
  // The fault carries the path, the limit and the actual size, in that order.
  EXPECT_EQ(refused.error(), source_fault::SourceFault::file_too_large("large.txt", 8, 9));
}

TEST_F(InventoryTest, CountsAndDepthAreBounded) {
  put("a/b/c/file");
  source_fault::InspectionLimits limits;
  // a is at depth 1, b at 2 and c at 3, so the walk fails on reaching c and reports 3 against 2.
  limits.max_depth = 2;
  EXPECT_EQ(take(kPlainReview, {}, limits).error(),
            source_fault::SourceFault::bound_exceeded(source_fault::SourceLimit::Depth, 2, 3));
  limits = {};
  // a, b, c and file make four, so the fifth that is reported means the root is counted as well.
  limits.max_entries = 4;
  EXPECT_EQ(take(kPlainReview, {}, limits).error(),
            source_fault::SourceFault::bound_exceeded(source_fault::SourceLimit::Entries, 4, 5));
  limits = {};
  // The two files hold 1 and 4 bytes. Those 5 exceed the total of 3 in a verification but fit
  // within the 6 a review may read.
  limits.max_total_bytes = 3;
  put("more", "1234");
  // Only a copy's own inventory counts its selected bytes against the total.
  EXPECT_TRUE(take(kPlainReview, {}, limits));
  EXPECT_EQ(take(kVerification, {}, limits).error(),
            source_fault::SourceFault::bound_exceeded(source_fault::SourceLimit::TotalBytes, 3, 5));
  // A review counts every byte it reads against twice the total.
  EXPECT_EQ(
      take(kPlainReview, {},
           [] {
             source_fault::InspectionLimits l;
             // Twice 2 is 4, so the same 5 bytes now stop a review, under a different limit name
             // from the one a verification reports.
             l.max_total_bytes = 2;
             return l;
           }())
          .error(),
      source_fault::SourceFault::bound_exceeded(source_fault::SourceLimit::FolderScanBytes, 4, 5));
}

TEST_F(InventoryTest, LinksAreKeptAsLinksAndMustStayInside) {
  put("docs/guide.md", "guide");
  fs::create_directory(root_ / "a");
  // The target is relative to the link's own directory: from a/, one step up and into docs/ stays
  // inside the source.
  fs::create_symlink("../docs/guide.md", root_ / "a/guide");
  auto inv = take();
  ASSERT_TRUE(inv);
  const auto& link = *by_path(*inv).at("a/guide");
  EXPECT_EQ(link.kind, EntryKind::symlink);
  EXPECT_EQ(link.link_target, "../docs/guide.md");
  // The length of the text "../docs/guide.md", not the 5 bytes of the file it leads to.
  EXPECT_EQ(link.bytes, 16u);
  // Git's id of a link is that of a blob holding its target text.
  caldermoss::test_support::write_file(temp_.path() / "target.txt", "../docs/guide.md");
  EXPECT_EQ(link.blob_id, git_hash_object(temp_.path() / "target.txt"));

  // Two steps up from a/ leave the source. The target does not exist, so the refusal comes from
  // the path and not from anything found there.
  fs::create_symlink("../../outside", root_ / "a/escape");
  EXPECT_EQ(fault_of(kPlainReview), Kind::UnsafePath);
  fs::remove(root_ / "a/escape");
  // This link stays inside but leads to a sensitive file, which would otherwise get into a copy
  // under a harmless name. The target is created afterwards, as a symlink does not need it to
  // exist.
  fs::create_symlink("../.env", root_ / "a/secret");
  put(".env", "A=1\n");
  EXPECT_EQ(fault_of(kPlainReview), Kind::UnsafePath);
}

TEST_F(InventoryTest, ChangesAfterTheWalkAreFound) {
  put("a/one.txt", "1");
  auto inv = take();
  ASSERT_TRUE(inv);
  const auto& entry = inv->entries.at(0);
  // The untouched file passes first, which shows that the later fault comes from the edit.
  EXPECT_TRUE(entry.verify(open(), true, control()));
  put("a/one.txt", "12");
  auto changed = entry.verify(open(), false, control());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), Kind::SourceChanged);
}

// The digest is the SHA-256 of compact JSON, so any change to a member's name, order or spelling
// changes it. An empty list hashes as "[]".
TEST(ReviewDigest, HashesAllFifteenMembersInOrder) {
  EXPECT_EQ(inventory::review_digest({}).value(), caldermoss::digest::sha256_hex("[]").value());
  inventory::ReviewEntry e;
  e.entry_ref = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.path = "src/a.txt";
  e.bytes = 12;
  e.untracked = true;
  e.selectable = true;
  // The second entry covers the other spellings: a deleted file is written as "delete", absent
  // bytes as null, and an exclusion as a string. Its sensitive flag stays false beside the
  // sensitive exclusion, so the two are written independently.
  inventory::ReviewEntry left_out = e;
  left_out.kind = EntryKind::deleted;
  left_out.bytes.reset();
  left_out.selectable = false;
  left_out.exclusion = Exclusion::sensitive;
  // Already JSON text, and it goes into the array as an object, not as a quoted string.
  left_out.staged_change = R"({"kind":"added"})";
  const std::vector<inventory::ReviewEntry> entries = {e, left_out};
  const std::string expected =
      R"([{"entryRef":"0f8fad5b-d9cb-469f-a165-70867728950e","inCapturedCommit":false,)"
      R"("path":"src/a.txt","kind":"file","bytes":12,"executable":false,"stagedChange":null,)"
      R"("worktreeChange":null,"untracked":true,"ignored":false,"sensitive":false,)"
      R"("selectable":true,"exclusion":null,"lfs":"none","submodule":"none"},)"
      R"({"entryRef":"0f8fad5b-d9cb-469f-a165-70867728950e","inCapturedCommit":false,)"
      R"("path":"src/a.txt","kind":"delete","bytes":null,"executable":false,)"
      R"("stagedChange":{"kind":"added"},"worktreeChange":null,"untracked":true,)"
      R"("ignored":false,"sensitive":false,"selectable":false,"exclusion":"sensitive",)"
      R"("lfs":"none","submodule":"none"}])";
  EXPECT_EQ(inventory::review_digest(entries).value(),
            caldermoss::digest::sha256_hex(expected).value());
}

}  // namespace
