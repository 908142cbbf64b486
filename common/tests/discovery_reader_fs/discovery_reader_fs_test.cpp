/*
 * Runs the small-file reader on real files in a temporary directory, under a control whose clock
 * moves only when a test advances it. The fixture hands out a fresh directory handle and a fresh
 * control for each call, and the control watches the fixture's stop source. Tests either read a
 * whole file with read_small or pass stream_file a callback, which also lets them alter the file
 * in the middle of a read.
 */
#include "discovery_reader_fs/discovery_reader_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "async_runtime/clock.hpp"
#include "file_access/path.hpp"
#include "source_fault/inspection.hpp"
#include "test_support/test_support.hpp"

namespace async_runtime = caldermoss::async_runtime;
namespace reader = caldermoss::discovery_reader_fs;
namespace source_fault = caldermoss::source_fault;
namespace file_access = caldermoss::file_access;
using caldermoss::test_support::TempDir;
using caldermoss::test_support::write_file;
using Kind = source_fault::SourceFault::Kind;

namespace {

class SmallFileReader : public ::testing::Test {
 protected:
  void SetUp() override { root_ = file_access::canonicalize(temp_.path()).value(); }

  file_access::SourceDirectory directory() const {
    return file_access::SourceDirectory::open_matching(root_, file_access::identities_equal)
        .value();
  }

  // The token is taken from cancel_ at the time of the call, so a control made after cancel_ is
  // replaced follows the new source and not the old one.
  source_fault::InspectionControl control(
      std::chrono::nanoseconds deadline = std::chrono::seconds(60)) const {
    return source_fault::InspectionControl::create(
               cancel_.get_token(),
               source_fault::InspectionLimits::with_times(deadline, std::chrono::seconds(1)),
               clock_)
        .value();
  }

  // On an unexpected success it returns AuthRequired, a kind no test here expects, so the caller's
  // comparison fails too instead of reading an absent error.
  Kind fault_of(std::string_view name, std::uint64_t limit) const {
    auto got = reader::read_small(directory(), name, limit, control());
    EXPECT_FALSE(got.has_value()) << name;
    return got ? Kind::AuthRequired : got.error().kind();
  }

  TempDir temp_;
  std::filesystem::path root_;
  std::stop_source cancel_;
  async_runtime::ManualClock clock_;
};

TEST_F(SmallFileReader, ReadsUpToTheLimitAndNoFurther) {
  write_file(root_ / "HEAD", "ref: refs/heads/main\n");
  write_file(root_ / "empty", "");
  const std::string big(70000, 'x');  // more than one chunk
  write_file(root_ / "packed-refs", big);

  // The text is 21 bytes long: a limit of 21 lets it through and 20 does not, so the limit itself
  // is still allowed.
  EXPECT_EQ(reader::read_small(directory(), "HEAD", 21, control()).value(),
            "ref: refs/heads/main\n");
  EXPECT_EQ(fault_of("HEAD", 20), Kind::LimitExceeded);
  EXPECT_EQ(reader::read_small(directory(), "empty", 0, control()).value(), "");
  EXPECT_EQ(reader::read_small(directory(), "packed-refs", big.size(), control()).value(), big);
}

TEST_F(SmallFileReader, RefusesLinksSpecialFilesAndUnsafeNames) {
  write_file(root_ / "target", "x");
  std::filesystem::create_symlink(root_ / "target", root_ / "link");
  std::filesystem::create_directory(root_ / "dir");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);

  // A FIFO is refused without blocking on an open that waits for a writer.
  for (const char* name : {"link", "dir", "fifo"})
    EXPECT_EQ(fault_of(name, 100), Kind::UnsafePath) << name;
  // These are refused for the name alone: a/b does not exist either, yet it gives UnsafePath and
  // not the SourceChanged of a missing file.
  for (const char* name : {"..", ".", "", "a/b"})
    EXPECT_EQ(fault_of(name, 100), Kind::UnsafePath) << name;
  EXPECT_EQ(fault_of("missing", 100), Kind::SourceChanged);
}

TEST_F(SmallFileReader, StopsForTheControlBeforeReading) {
  write_file(root_ / "HEAD", "abc");
  // Made before the clock moves, so 1500 ms have passed against its 250 ms when the read starts,
  // and the fault carries both numbers.
  auto late = control(std::chrono::milliseconds(250));
  clock_.advance(std::chrono::milliseconds(1500));
  auto timed_out = reader::read_small(directory(), "HEAD", 100, late);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), source_fault::SourceFault::bound_exceeded(
                                   source_fault::SourceLimit::ElapsedMillis, 250, 1500));

  cancel_.request_stop();
  EXPECT_EQ(fault_of("HEAD", 100), Kind::Cancelled);

  auto parent_cancelled = [&] {
    // A new stop source clears the stop requested above, which leaves the parent's token as the
    // only one that can cancel this read.
    cancel_ = std::stop_source();
    auto c = control();
    std::stop_source parent;
    parent.request_stop();
    c.attach_parent(parent.get_token());
    return reader::stream_file(directory(), "HEAD", 100, c, [](std::string_view) { return true; });
  }();
  ASSERT_FALSE(parent_cancelled);
  EXPECT_EQ(parent_cancelled.error().kind(), Kind::Cancelled);
}

TEST_F(SmallFileReader, FindsAFileChangedOrReplacedWhileRead) {
  write_file(root_ / "HEAD", "abc");
  write_file(root_ / "other", "xyz");
  // One handle and one control serve all three streams, so the last must report the writer's
  // refusal even though the rename has altered the directory by then.
  const auto dir = directory();
  const auto c = control();

  // Grown after the lookup: within the limit the size no longer matches, past it the limit fails.
  std::string grown = "abcdef";
  auto grow = [&](std::string_view chunk) {
    // Only the chunk with the original content sets off the write; a later chunk with the added
    // bytes does not repeat it.
    if (chunk == "abc")
      write_file(root_ / "HEAD", grown);
    return true;
  };
  auto within = reader::stream_file(dir, "HEAD", 100, c, grow);
  ASSERT_FALSE(within);
  EXPECT_EQ(within.error().kind(), Kind::SourceChanged);

  // Replaced by a rename while open: the final lookup names another file.
  write_file(root_ / "HEAD", "abc");
  // Both files are three bytes long, so the size cannot tell them apart. The open descriptor stays
  // on the old file while the name now leads to the other one.
  auto replaced = reader::stream_file(dir, "HEAD", 100, c, [&](std::string_view) {
    std::filesystem::rename(root_ / "other", root_ / "HEAD");
    return true;
  });
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), Kind::SourceChanged);

  // A writer that refuses bytes.
  auto refused = reader::stream_file(dir, "HEAD", 100, c, [](std::string_view) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::EvidenceIncomplete);
}

TEST_F(SmallFileReader, StreamsTheContentAndReportsTheEntry) {
  const std::string shallow(8320, 's');
  write_file(root_ / "shallow", shallow);
  std::string copied;
  auto facts =
      reader::stream_file(directory(), "shallow", 8320, control(), [&](std::string_view c) {
        // Content may arrive in several chunks, so they are joined before the comparison.
        copied.append(c);
        return true;
      });
  ASSERT_TRUE(facts) << facts.error().user_text();
  EXPECT_EQ(copied, shallow);
  EXPECT_EQ(facts->identity.bytes, shallow.size());
  EXPECT_TRUE(facts->identity.is_regular());
}

}  // namespace
