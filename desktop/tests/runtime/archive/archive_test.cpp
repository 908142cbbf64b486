/*
 * Builds small tar archives in memory, writes them to a temporary directory and extracts them,
 * then checks the resulting tree, the error code and the progress reports. In the fixture, write()
 * stores a bundle and returns a manifest for those bytes, and run() extracts it into dest() while
 * collecting progress. Refusals are provoked by pairing a manifest with entries or bytes that do
 * not fit it. The destination persists between runs within a test unless it is removed, which the
 * resume checks depend on. The path helpers and the disk space query are tested last, without the
 * fixture.
 */
#include "runtime/archive/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bundle_writer.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::runtime::archive {
namespace {

namespace fs = std::filesystem;
namespace codes = error::codes;
using namespace test_bundle;
using contracts::RuntimeBundleManifest;
using contracts::RuntimeFile;

// Every path below `root` with its kind, links not followed.
std::map<std::string, char> snapshot(const fs::path& root) {
  // Whatever is neither a link nor a directory is recorded as 'f', a named pipe included.
  std::map<std::string, char> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    auto status = it->symlink_status();
    out[fs::relative(it->path(), root).string()] = fs::is_symlink(status)     ? 'l'
                                                   : fs::is_directory(status) ? 'd'
                                                                              : 'f';
  }
  return out;
}

// Uses lstat, so a link yields its own inode and not its target's. Equal numbers show that two
// names share one file, or that a file was not replaced between two runs. EXPECT is used because
// ASSERT cannot return from a function with a result; on failure the zeroed struct gives 0.
ino_t inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // The bundle and its destination live in "work"; "outside" is what must never change.
  fs::path work() const { return temp_ / "work"; }
  // SetUp does not create this directory, so tests can tell whether an extraction got as far as
  // creating it.
  fs::path dest() const { return work() / "dest"; }
  fs::path bundle(const std::string& name = "bundle.tar.zst") const { return work() / name; }

  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(temp_ / "outside");
    test_support::write_file(temp_ / "outside" / "keep", "keep");
  }

  // Derives the file records from the entries themselves, giving a manifest that agrees with the
  // archive.
  RuntimeBundleManifest write(const std::vector<TarEntry>& entries,
                              Compression compression = Compression::zstd) {
    return write(entries, records_of(entries), compression);
  }
  // Takes the records separately, so a test can list something other than what the archive holds
  // while the manifest still describes the bytes on disk.
  RuntimeBundleManifest write(const std::vector<TarEntry>& entries, std::vector<RuntimeFile> files,
                              Compression compression = Compression::zstd) {
    // The ending has to go with the compression; a later test shows that other endings are refused
    // even when the bytes are good.
    std::string name = compression == Compression::zstd ? "bundle.tar.zst" : "bundle.tar.gz";
    std::string bytes = tar_bytes(entries, compression);
    write_bytes(bundle(name), bytes);
    return manifest_for(std::move(files), bytes, name);
  }

  // Runs without a deadline. Reports are appended and never cleared here, so a test that extracts
  // twice sees the values of both runs.
  Result<void> run(const RuntimeBundleManifest& manifest, bool check_digest = true) {
    return extract_runtime_archive_until(bundle(manifest.archive.file_name), dest(), manifest,
                                         cancelled_.get_token(), std::nullopt, check_digest,
                                         [this](double f) { reports_.push_back(f); });
  }

  test_support::TempDir temp_;
  // A stop request cannot be withdrawn, so tests assign a new source before they extract again.
  std::stop_source cancelled_;
  std::vector<double> reports_;
};

TEST_F(ArchiveTest, ExtractsEveryKindOfEntryAndResumesWithoutRewriting) {
  // The hard link comes after the file it names. The reverse order is refused, as the hostile
  // archives below show.
  std::vector<TarEntry> entries = {
      directory("rt"),
      directory("rt/empty"),
      file("rt/bin/tool", "#!/bin/sh\n", 0755),
      file("rt/lib/data.txt", "data"),
      symlink("rt/bin/alias", "tool"),
      hardlink("rt/lib/same.txt", "rt/lib/data.txt"),
      file("rt/lib/caf\xc3\xa9.txt", "non-ASCII names are UTF-8 in the archive"),
  };
  for (auto compression : {Compression::zstd, Compression::gzip}) {
    SCOPED_TRACE(compression == Compression::zstd ? "zstd" : "gzip");
    // Without this the gzip pass would find the zstd pass's finished tree and merely resume over
    // it.
    fs::remove_all(dest());
    reports_.clear();
    auto manifest = write(entries, compression);
    // The streamed text is evaluated only on failure, so a successful extraction runs once and
    // leaves a single progress report.
    ASSERT_TRUE(run(manifest)) << run(manifest).error().text();

    EXPECT_EQ(test_support::read_file(dest() / "rt/bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(dest() / "rt/bin/tool").permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
    EXPECT_EQ(fs::read_symlink(dest() / "rt/bin/alias"), "tool");
    // Equal inodes prove a real hard link; a copy with the same contents would not pass.
    EXPECT_EQ(inode(dest() / "rt/lib/same.txt"), inode(dest() / "rt/lib/data.txt"));
    EXPECT_TRUE(fs::is_directory(dest() / "rt/empty"));
    EXPECT_TRUE(fs::exists(dest() / "rt/lib/caf\xc3\xa9.txt"));
    // There are far fewer than 128 files, so only the last one is reported: 0.05 + 0.85 = 0.9.
    EXPECT_EQ(reports_, std::vector<double>{0.9});

    // A second run over the complete tree finds every file in place and replaces none.
    auto before = inode(dest() / "rt/bin/tool");
    ASSERT_TRUE(run(manifest));
    EXPECT_EQ(inode(dest() / "rt/bin/tool"), before);
    EXPECT_EQ(reports_, (std::vector<double>{0.9, 0.9}));
  }
}

TEST_F(ArchiveTest, ResumeKeepsCorrectFilesAndRewritesChangedOnes) {
  std::vector<TarEntry> entries = {file("rt/a", "alpha"), file("rt/b", "bravo"),
                                   symlink("rt/c", "a"), file("rt/d", "delta")};
  // The tree prepared below imitates an earlier, partly wrong extraction: one correct file, one
  // with changed contents, a link to the wrong target, a stray file and a directory in the place
  // of a file.
  auto manifest = write(entries);
  fs::create_directories(dest() / "rt");
  test_support::write_file(dest() / "rt/a", "alpha");
  test_support::write_file(dest() / "rt/b", "BRAVO");  // same size and mode, other content
  fs::create_symlink("b", dest() / "rt/c");
  test_support::write_file(dest() / "rt/stray", "left alone");
  fs::create_directories(dest() / "rt/d/inner");  // a directory where a file belongs
  test_support::write_file(dest() / "rt/d/inner/x", "x");
  // Remembered so that the end of the test can show this file was kept through both runs and not
  // rewritten with equal contents.
  auto kept = inode(dest() / "rt/a");

  // Trusting sizes keeps the changed file: only a digest check can see it.
  ASSERT_TRUE(run(manifest, false));
  EXPECT_EQ(test_support::read_file(dest() / "rt/b"), "BRAVO");
  // The wrong link and the misplaced directory are repaired even with digest checks off, since
  // neither fault needs file contents to be noticed.
  EXPECT_EQ(fs::read_symlink(dest() / "rt/c"), "a");
  EXPECT_EQ(test_support::read_file(dest() / "rt/d"), "delta");

  ASSERT_TRUE(run(manifest, true));
  EXPECT_EQ(test_support::read_file(dest() / "rt/b"), "bravo");
  EXPECT_EQ(inode(dest() / "rt/a"), kept);
  // Files that the manifest does not list are neither removed nor treated as an error when they
  // already lie in the destination.
  EXPECT_EQ(test_support::read_file(dest() / "rt/stray"), "left alone");
}

// Entries that try to write outside the destination or that do not fit the manifest.
struct Hostile {
  const char* name;
  std::vector<TarEntry> entries;
  std::vector<RuntimeFile> listed;  // empty: what the entries themselves describe
  RuntimeSetupError code;
};

TEST_F(ArchiveTest, HostileArchivesAreRefusedAndNothingLandsOutside) {
  // In the chained row, rt/p leads back to rt, so rt/p/q would become rt/q pointing above rt, and
  // the file would land there. In the row after it, rt/up climbs from rt through dest and work to
  // the temporary directory and enters "outside". Both links are listed in the manifest, so being
  // listed does not make writing through a link acceptable. Most later rows let entries and
  // records disagree in one respect, which the code then names.
  const std::vector<Hostile> cases = {
      {"parent component",
       {file("rt/../escape", "x")},
       {regular_record("rt/../escape", "x")},
       codes::path_invalid},
      {"absolute path",
       {file("/tmp/escape", "x")},
       {regular_record("/tmp/escape", "x")},
       codes::path_invalid},
      {"listed links chained to climb out",
       {symlink("rt/p", "."), symlink("rt/p/q", ".."), file("rt/p/q/escape", "x")},
       {},
       codes::path_invalid},
      {"write through a listed link",
       {symlink("rt/up", "../../../outside"), file("rt/up/escape", "x")},
       {},
       codes::path_invalid},
      {"hard link before its file",
       {hardlink("rt/b", "rt/a"), file("rt/a", "x")},
       {regular_record("rt/a", "x"), regular_record("rt/b", "x")},
       codes::archive_entry_type_invalid},
      {"hard link to an unlisted file",
       {hardlink("rt/b", "rt/other")},
       {regular_record("rt/b", "x")},
       codes::archive_entry_unexpected},
      {"hard link out of the tree",
       {hardlink("rt/b", "../outside/keep")},
       {regular_record("rt/b", "keep")},
       codes::path_invalid},
      {"hard link to a file with another record",
       {file("rt/a", "x"), hardlink("rt/b", "rt/a")},
       {regular_record("rt/a", "x"), regular_record("rt/b", "y")},
       codes::archive_entry_type_invalid},
      {"file not in the manifest",
       {file("rt/a", "x"), file("rt/extra", "y")},
       {regular_record("rt/a", "x")},
       codes::archive_entry_unexpected},
      {"directory outside every root",
       {directory("elsewhere")},
       {},
       codes::archive_entry_unexpected},
      {"archive root directory", {directory(".")}, {}, codes::archive_entry_unexpected},
      {"leading ./ is another path",
       {file("./rt/a", "x")},
       {regular_record("rt/a", "x")},
       codes::archive_entry_unexpected},
      {"file given twice",
       {file("rt/a", "x"), file("rt/a", "x")},
       {regular_record("rt/a", "x")},
       codes::archive_entry_unexpected},
      {"size differs from the record",
       {file("rt/a", "xyz")},
       {regular_record("rt/a", "xy")},
       codes::archive_entry_type_invalid},
      {"file where a link is listed",
       {file("rt/a", "x")},
       {symlink_record("rt/a", "b")},
       codes::archive_entry_type_invalid},
      {"link where a file is listed",
       {symlink("rt/a", "b")},
       {regular_record("rt/a", "b")},
       codes::archive_entry_type_invalid},
      {"named pipe where a file is listed",
       {TarEntry{TarEntry::Type::fifo, "rt/a", {}, {}, 0644}},
       {regular_record("rt/a", "")},
       codes::archive_entry_type_invalid},
      {"link target differs from the record",
       {symlink("rt/a", "../../outside/keep")},
       {symlink_record("rt/a", "b")},
       codes::archive_path_invalid},
      {"name that is not UTF-8",
       {file("rt/\xff", "x")},
       {regular_record("rt/\xff", "x")},
       codes::archive_path_invalid},
      {"listed file missing",
       {file("rt/a", "x")},
       {regular_record("rt/a", "x"), regular_record("rt/b", "y")},
       codes::archive_incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest());
    // Taken before the row's bundle is written. A bundle left by the previous row is dropped from
    // the snapshot, because write() replaces it.
    auto before = snapshot(temp_.path());
    before.erase("work/bundle.tar.zst");
    // An empty list stands for records derived from the entries, so a row cannot ask for a
    // manifest without files.
    auto manifest = c.listed.empty() ? write(c.entries) : write(c.entries, c.listed);
    auto result = run(manifest);
    // Comparing whole results makes an unexpected success fail here without reading an error that
    // is not there.
    EXPECT_EQ(result, Result<void>(std::unexpected(c.code)));
    auto after = snapshot(temp_.path());
    // A refused archive may leave a partial tree in the destination, so only changes elsewhere
    // count.
    std::erase_if(after, [](const auto& entry) {
      return entry.first.starts_with("work/dest") || entry.first == "work/bundle.tar.zst";
    });
    EXPECT_EQ(after, before);
    // The snapshot holds names and kinds only, so an overwritten file has to be caught by reading
    // it.
    EXPECT_EQ(test_support::read_file(temp_ / "outside" / "keep"), "keep");
  }
}

TEST_F(ArchiveTest, ArchiveFactsAreProvenAndAFailedProofRemovesTheDestination) {
  std::vector<TarEntry> entries = {file("rt/a", "alpha")};
  std::string bytes = tar_bytes(entries, Compression::zstd);
  auto good = manifest_for(records_of(entries), bytes);

  // The manifest and the bytes on disk are passed separately so that they can disagree. Besides
  // the error code, each call requires that no destination remains, whether it was removed or
  // never created.
  auto refused = [&](RuntimeBundleManifest manifest, const std::string& on_disk,
                     bool check_digest) {
    write_bytes(bundle(manifest.archive.file_name), on_disk);
    auto result = run(manifest, check_digest);
    EXPECT_FALSE(fs::exists(dest()));
    return !result && result.error() == codes::archive_invalid;
  };

  // One byte too many is refused before anything is created.
  EXPECT_TRUE(refused(good, bytes + "x", true));
  auto wrong_digest = good;
  // This is a well-formed digest of other data, so the refusal comes from the comparison and not
  // from the digest's format.
  wrong_digest.archive.sha256 = sha256_hex("other");
  // A wrong archive digest fails after the last entry, whether or not files are re-hashed.
  EXPECT_TRUE(refused(wrong_digest, bytes, true));
  EXPECT_TRUE(refused(wrong_digest, bytes, false));
  // A path ending in a slash has an empty last component, so cleanup that relied on the file name
  // could miss the directory. The destination must be gone here too.
  auto spelled_as_directory = extract_runtime_archive_until(
      bundle(), dest().string() + "/", wrong_digest, cancelled_.get_token(), std::nullopt);
  EXPECT_EQ(spelled_as_directory, Result<void>(std::unexpected(codes::archive_invalid)));
  EXPECT_FALSE(fs::exists(dest()));
  auto upper = good;
  // Upper-case hex stands for the same digest value and is refused all the same. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper.archive.sha256)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(refused(upper, bytes, true));
  // Size, digest and contents all still match, so the file name alone causes these refusals.
  for (const char* name : {"bundle.tgz", "bundle.tar.xz", "bundle.tar"}) {
    auto renamed = good;
    renamed.archive.file_name = name;
    EXPECT_TRUE(refused(renamed, bytes, true)) << name;
  }
  // Bytes after the zstd frame do not decode.
  std::string trailing = bytes + "trailing";
  // The manifest is made from the extended bytes, so size and digest agree and only decoding can
  // fail.
  EXPECT_TRUE(refused(manifest_for(records_of(entries), trailing), trailing, true));

  // A frame asking for a window above 2^26, or a stream cut short, fails the tar reader.
  for (const std::string& broken :
       {zstd_with_window(entries, 27), bytes.substr(0, bytes.size() - 4)}) {
    write_bytes(bundle(), broken);
    // The manifest describes the broken bytes themselves, so they pass as the expected file and
    // the failure has to come from reading them.
    auto result = run(manifest_for(records_of(entries), broken));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), codes::archive_extract_failed) << result.error().text();
  }
  // The same frame with a 2^26 window decodes.
  std::string widest = zstd_with_window(entries, 26);
  write_bytes(bundle(), widest);
  EXPECT_TRUE(run(manifest_for(records_of(entries), widest)));
}

TEST_F(ArchiveTest, BytesAfterTheGzipMemberAreCoveredByTheDigest) {
  std::vector<TarEntry> entries = {file("rt/a", "alpha")};
  std::string member = tar_bytes(entries, Compression::gzip);
  std::string with_tail = member + "appended after the member";
  write_bytes(bundle("bundle.tar.gz"), with_tail);

  // The digest covers the member alone while the size is set to the whole file's. The size
  // therefore agrees, and the digest is what exposes the appended bytes.
  auto of_member = manifest_for(records_of(entries), member, "bundle.tar.gz");
  of_member.archive.compressed_bytes = with_tail.size();
  auto result = run(of_member);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), codes::archive_invalid);

  // Once the digest covers the tail as well, the archive extracts and the tail is ignored. This
  // differs from zstd, where trailing bytes are refused even when the manifest accounts for them.
  ASSERT_TRUE(run(manifest_for(records_of(entries), with_tail, "bundle.tar.gz")));
  EXPECT_EQ(test_support::read_file(dest() / "rt/a"), "alpha");
}

TEST_F(ArchiveTest, ProgressEvery128FilesAndAtTheLast) {
  std::vector<TarEntry> entries;
  // 300 files are two full groups of 128 and a remainder of 44, so reports are due after files
  // 128, 256 and 300.
  for (int i = 0; i < 300; ++i)
    entries.push_back(file("rt/f" + std::to_string(i), std::to_string(i)));
  ASSERT_TRUE(run(write(entries)));
  ASSERT_EQ(reports_.size(), 3u);
  // The share of finished files is scaled into the range from 0.05 to 0.9: 128 of 300 gives about
  // 0.413, 256 gives about 0.775, and all 300 give 0.9.
  EXPECT_DOUBLE_EQ(reports_[0], 0.05 + 0.85 * 128 / 300);
  EXPECT_DOUBLE_EQ(reports_[1], 0.05 + 0.85 * 256 / 300);
  EXPECT_DOUBLE_EQ(reports_[2], 0.9);
}

TEST_F(ArchiveTest, CancellationAndDeadlineEndTheExtraction) {
  std::vector<TarEntry> entries;
  // More than 128 files are needed here, so that a progress report arrives while files are still
  // waiting to be extracted.
  for (int i = 0; i < 300; ++i)
    entries.push_back(file("rt/f" + std::to_string(i), std::to_string(i)));
  auto manifest = write(entries);
  const auto path = bundle();

  // Before any work: nothing is created.
  cancelled_.request_stop();
  auto early =
      extract_runtime_archive_until(path, dest(), manifest, cancelled_.get_token(), std::nullopt);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), codes::setup_cancelled);
  EXPECT_FALSE(fs::exists(dest()));
  cancelled_ = std::stop_source();

  // Mid-way: the partial tree is left for a later resume.
  auto mid =
      extract_runtime_archive_until(path, dest(), manifest, cancelled_.get_token(), std::nullopt,
                                    true, [this](double) { cancelled_.request_stop(); });
  ASSERT_FALSE(mid);
  EXPECT_EQ(mid.error(), codes::setup_cancelled);
  EXPECT_TRUE(fs::exists(dest() / "rt/f0"));
  EXPECT_FALSE(fs::exists(dest() / "rt/f200"));
  cancelled_ = std::stop_source();

  // After the last entry, before returning: still cancelled.
  fs::remove_all(dest());
  // Clears the partial tree of the cancelled run, so this one extracts from the start.
  auto late = extract_runtime_archive_until(path, dest(), manifest, cancelled_.get_token(),
                                            std::nullopt, true, [this](double f) {
                                              // Lets the two earlier reports pass and asks for the
                                              // stop only when no entry is left.
                                              if (f == 0.9)
                                                cancelled_.request_stop();
                                            });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), codes::setup_cancelled);
  cancelled_ = std::stop_source();

  async_runtime::ManualClock clock;
  auto deadline = async_runtime::Deadline::after(clock, std::chrono::seconds(1800));
  // The first report moves the clock by the deadline's whole length, so the timeout is reached
  // without waiting. The token is not stopped, and the error must name the timeout, not a
  // cancellation.
  auto timed =
      extract_runtime_archive_until(path, dest(), manifest, cancelled_.get_token(), deadline, true,
                                    [&](double) { clock.advance(std::chrono::seconds(1800)); });
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), codes::verification_timed_out);
}

TEST(ArchiveHelpers, PathsCompareByComponents) {
  // Empty and "." components inside the path and the final slash vanish, but a leading "./" is
  // kept. That is why an archive entry ./rt/a does not match a record for rt/a.
  EXPECT_EQ(path_key("a//b/./c/"), "a/b/c");
  EXPECT_NE(path_key("./bin/tool"), path_key("bin/tool"));
  EXPECT_TRUE(path_within("rt/lib/x", "rt"));
  // The name rtx begins with the letters rt but is a different component, so a plain prefix
  // comparison would wrongly accept it.
  EXPECT_FALSE(path_within("rtx/lib", "rt"));
  // This would resolve to b, inside the root, and is refused anyway: the ".." component itself
  // rules it out.
  EXPECT_FALSE(is_confined_relative("a/../b"));
  EXPECT_TRUE(is_confined_relative("./a/b"));

  contracts::RuntimeComponent one;
  one.files = {regular_record("rt/a", "x")};
  contracts::RuntimeComponent two;
  // Normalises to rt/a, the path the first component already lists, so the clash shows only when
  // paths are compared by key across components.
  two.files = {regular_record("rt//./a", "y")};
  auto inventory = runtime_inventory({one, two});
  ASSERT_FALSE(inventory);
  EXPECT_EQ(inventory.error(), codes::manifest_invalid);
}

TEST(ArchiveHelpers, AvailableDiskBytes) {
  test_support::TempDir dir;
  auto bytes = available_disk_bytes(dir.path());
  ASSERT_TRUE(bytes);
  EXPECT_GT(*bytes, 0u);
  // A directory that does not exist must give an error, since a result of 0 would read as a full
  // disk.
  auto missing = available_disk_bytes(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), codes::disk_check_failed);
}

}  // namespace
}  // namespace caldermoss::runtime::archive
