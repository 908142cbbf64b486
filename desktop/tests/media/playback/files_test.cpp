// Confinement of a granted file, the grant table's limits and the Range grammar.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "media/playback/grants/grants.hpp"
#include "media/playback/range/range.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::media_playback {
namespace {

namespace fs = std::filesystem;
using confinement::confine_regular_file;
using confinement::open_verified;

// Parent directories come first because ofstream does not create them. The temporary stream closes
// at the end of the statement, so the file already has exactly size bytes on disk when the next
// step looks at it.
void write(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(Confinement, OnlyARegularFileOfTheDeclaredSizeInsideTheRootIsConfined) {
  test_support::TempDir dir;
  const auto root = dir.path() / "root";
  write(root / "a" / "clip.mp4", 10);
  write(dir.path() / "outside" / "clip.mp4", 10);
  fs::create_directory_symlink(root / "a", root / "inner-link");
  fs::create_directory_symlink(dir.path() / "outside", root / "outer-link");
  fs::create_symlink(root / "a" / "clip.mp4", root / "file-link.mp4");
  ::mkfifo((root / "pipe").c_str(), 0600);
  struct Case {
    fs::path candidate;
    std::uint64_t size;
    bool confined;
  };
  // Every regular file here holds 10 bytes, so the rows with 9 and 11 show that the size must
  // match exactly in both directions. The rows through outer-link and ".." reach an existing file
  // of the right size, so only its location can refuse them.
  const Case cases[] = {
      {root / "a" / "clip.mp4", 10, true},
      {root / "inner-link" / "clip.mp4", 10, true},  // a linked directory that stays inside
      {root / "a" / "clip.mp4", 9, false},
      {root / "a" / "clip.mp4", 11, false},
      {root / "file-link.mp4", 10, false},
      {root / "outer-link" / "clip.mp4", 10, false},
      {root / "a" / ".." / ".." / "outside" / "clip.mp4", 10, false},
      {root / "pipe", 0, false},
      {root / "missing.mp4", 10, false},
  };
  for (const auto& c : cases) {
    auto confined = confine_regular_file(root, c.candidate, c.size);
    EXPECT_EQ(confined.has_value(), c.confined) << c.candidate;
    if (confined) {
      // Both accepted rows lead to one file, one of them through inner-link, so the stored path
      // must be the resolved one with no link left in it.
      EXPECT_EQ(confined->path, fs::canonical(root / "a" / "clip.mp4"));
    }
  }
  // The filesystem root is refused as a root, although the candidate lies under it and its size
  // matches.
  EXPECT_FALSE(confine_regular_file("/", root / "a" / "clip.mp4", 10));
}

TEST(Confinement, AnOpenRefusesAFileThatChangedOrWasSwappedForALinkOrAFifo) {
  test_support::TempDir dir;
  const auto root = dir.path() / "root";
  const auto clip = root / "clip.mp4";
  write(clip, 10);
  write(dir.path() / "other.mp4", 10);
  const auto confined = *confine_regular_file(root, clip, 10);
  ASSERT_TRUE(open_verified(confined));

  // Opens the same confined value on each call, so a different answer can only come from what
  // changed on disk. The "<opened>" marker makes an unexpected success show up as a failed text
  // comparison.
  const auto refused = [&] {
    auto opened = open_verified(confined);
    return opened ? std::string("<opened>") : opened.error().message;
  };
  // Touched: same inode, new times.
  const struct timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
  EXPECT_EQ(refused(), "confinement changed");

  fs::remove(clip);
  fs::create_symlink(dir.path() / "other.mp4", clip);
  // The link's target is also 10 bytes long, so size alone would not give the swap away. Only the
  // refusal is required here, not a particular message.
  EXPECT_NE(refused(), "<opened>");

  fs::remove(clip);
  ASSERT_EQ(::mkfifo(clip.c_str(), 0600), 0);
  // Returns at once: a blocking open of a FIFO without a writer would hang here.
  EXPECT_EQ(refused(), "confinement changed");
}

TEST(Validators, HandlesIdentifiersAndMediaTypes) {
  const std::string handle(43, 'a');
  EXPECT_TRUE(valid_handle(handle));
  EXPECT_TRUE(valid_handle(std::string(42, '-') + "_"));
  // Two values miss the length of 43 by one. The other three have the right length but end in '=',
  // '/' or '+', which the handle alphabet leaves out while it accepts '-' and '_'.
  for (auto bad : {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "=",
                   std::string(42, 'a') + "/", std::string(42, 'a') + "+"})
    EXPECT_FALSE(valid_handle(bad)) << bad;
  EXPECT_TRUE(valid_identifier(std::string(64, 'a')));
  for (auto bad : {std::string(65, 'a'), std::string(), std::string("a_b"), std::string("a.b")})
    EXPECT_FALSE(valid_identifier(bad)) << bad;
  EXPECT_TRUE(playable_mime_type("audio/x-wav"));
  EXPECT_TRUE(playable_mime_type("video/quicktime"));
  // The match is exact: upper case and a trailing codecs parameter are both refused.
  for (auto bad : {"VIDEO/MP4", "audio/webm", "video/mp4; codecs=avc1"})
    EXPECT_FALSE(playable_mime_type(bad)) << bad;
  auto drawn = new_handle();
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(valid_handle(*drawn));
  EXPECT_NE(*drawn, *new_handle());
}

// The owner serves as a tag by which the test recognises a grant. No path is set, since the grant
// table is exercised here without opening a file.
AuthorizedFile file_named(std::string owner) {
  AuthorizedFile file;
  file.owner_id = std::move(owner);
  file.byte_size = 1;
  file.mime_type = "video/mp4";
  return file;
}

TEST(Grants, IdleGrantsExpireAndTheLeastRecentlyUsedMakesRoom) {
  async_runtime::ManualClock clock;
  PlaybackGrants grants(clock);
  const auto first = *grants.issue(file_named("first"));
  // Two waits of 1799 seconds add up to 3598 since the issue, so the second use succeeds only if
  // the first one restarted the idle time. An idle time of exactly 1800 seconds already counts as
  // expired.
  clock.advance(std::chrono::seconds(1799));
  ASSERT_TRUE(grants.use_grant(first));  // alive, and its idle time starts again
  clock.advance(std::chrono::seconds(1799));
  ASSERT_TRUE(grants.use_grant(first));
  clock.advance(std::chrono::seconds(1800));
  EXPECT_FALSE(grants.use_grant(first));

  std::vector<std::string> handles;
  for (int i = 0; i < 64; ++i) {
    handles.push_back(*grants.issue(file_named(std::to_string(i))));
    // The millisecond step gives each grant its own last-use time, so which one is oldest is never
    // a tie.
    clock.advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(grants.use_grant(handles[0]));  // now the most recent; handles[1] is the oldest
  // The table already holds 64 live grants, so this issue has to push one out.
  const auto newest = *grants.issue(file_named("new"));
  EXPECT_FALSE(grants.use_grant(handles[1]));
  EXPECT_TRUE(grants.use_grant(handles[0]));
  EXPECT_TRUE(grants.use_grant(handles[2]));
  EXPECT_EQ(grants.use_grant(newest)->owner_id, "new");

  // Removal hands the grant back once; a second removal of the same handle finds nothing.
  EXPECT_EQ(grants.remove(newest)->owner_id, "new");
  EXPECT_FALSE(grants.remove(newest));
  grants.revoke_all();
  EXPECT_FALSE(grants.use_grant(handles[0]));

  // This comes last because closed admission makes further issues fail with the restart message.
  ASSERT_TRUE(grants.admission()->close());
  EXPECT_EQ(grants.issue(file_named("late")).error(), "Caldermoss is preparing to restart.");
}

TEST(RangeHeader, ValuesOnAThousandByteFile) {
  using range::ByteRange;
  struct Case {
    const char* value;
    std::optional<ByteRange> range;
  };
  // The last byte is 999, so "-500" starts at 1000 - 500 = 500, while "-5000" and "0-99999" are
  // clamped to the file. An empty result covers malformed values and ranges past the end alike.
  // The last row's end is 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      {"bytes=0-0", ByteRange{0, 0}},
      {"bytes=-500", ByteRange{500, 999}},
      {"bytes=-5000", ByteRange{0, 999}},
      {"bytes=0-99999", ByteRange{0, 999}},
      {"bytes=10-", ByteRange{10, 999}},
      {"  bytes= 0 - 1  ", ByteRange{0, 1}},
      {"bytes=+5-9", ByteRange{5, 9}},
      {"bytes=1000-", std::nullopt},
      {"bytes=1000-2000", std::nullopt},
      {"bytes=5-2", std::nullopt},
      {"bytes=-0", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=a-b", std::nullopt},
      {"bytes=0-1,3-4", std::nullopt},
      {"bytes =0-1", std::nullopt},
      {"items=0-1", std::nullopt},
      {"Bytes=0-1", std::nullopt},
      {"bytes=+-1", std::nullopt},
      {"bytes=0-18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(range::parse(c.value, 1000), c.range) << c.value;
}

}  // namespace
}  // namespace caldermoss::media_playback
