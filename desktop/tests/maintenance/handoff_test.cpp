/*
 * Tests the hand-off protocol from the receipt format up to a full run between real processes. A
 * receipt travels twice, as a private file named after the child and as bytes on the child's
 * standard input, and the child acts only if both agree, the ids are right and its parent has
 * exited. The forged cases start the helper program in its wait mode and play the parent
 * themselves, and the last tests use the helper's parent mode and authorize directly.
 */
#include "maintenance/handoff/handoff.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "maintenance/files/messages.hpp"
#include "process/process.hpp"
#include "secret_vault/filesystem.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::maintenance::handoff {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHelper = fs::path(CALDERMOSS_BIN_DIR) / "maintenance-handoff-child";

// Gives the id of a process that has ended. Reaping it matters, because an exited child that
// nobody waited for would keep its id in the process table. The child leaves through _exit so that
// it does not run the test program's exit handlers.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Builds a challenge of equal numbers, for example [7,7,7] for a count of 3. The count and value
// can be set wrong on purpose, to get a list of the wrong length or a number that does not fit a
// byte.
std::string challenge_json(std::size_t count, int value = 7) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i)
    out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

TEST(ReceiptTest, IsWrittenCompactInItsMemberOrderAndReadBack) {
  Receipt receipt{41, 42, Action::reset_and_erase, {}};
  // Gives each position its own value, so a reordered challenge would be noticed. The last one is
  // 31 * 8 = 248, which still fits a byte.
  for (std::size_t i = 0; i < kChallengeSize; ++i)
    receipt.challenge[i] = static_cast<std::uint8_t>(i * 8);
  const std::string bytes = write_receipt(receipt);
  EXPECT_TRUE(bytes.starts_with(
      R"({"parent":41,"child":42,"action":"reset_and_erase","challenge":[0,8,16,)"));
  EXPECT_TRUE(bytes.ends_with(",232,240,248]}"));
  auto back = read_receipt(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, receipt);
}

TEST(ReceiptTest, RefusesAnythingButExactlyItsFourMembers) {
  const std::string c = challenge_json(32);
  // Each entry breaks one rule, often by the smallest possible step: 4294967296 is one more than a
  // 32-bit id can hold, 256 is one more than a byte, and 31 and 33 are the lengths on either side
  // of 32. Missing, extra and repeated members are refused, as is text after the closing brace.
  const std::string refused[] = {
      "",
      R"({"parent":1,"child":2,"action":"reset"})",
      R"({"parent":1,"child":2,"action":"reset","challenge":)" + c + R"(,"extra":0})",
      R"({"parent":1,"parent":1,"child":2,"action":"reset","challenge":)" + c + "}",
      R"({"parent":1,"child":2,"action":"wipe","challenge":)" + c + "}",
      R"({"parent":-1,"child":2,"action":"reset","challenge":)" + c + "}",
      R"({"parent":1.0,"child":2,"action":"reset","challenge":)" + c + "}",
      R"({"parent":4294967296,"child":2,"action":"reset","challenge":)" + c + "}",
      R"({"parent":1,"child":2,"action":"reset","challenge":)" + challenge_json(31) + "}",
      R"({"parent":1,"child":2,"action":"reset","challenge":)" + challenge_json(33) + "}",
      R"({"parent":1,"child":2,"action":"reset","challenge":)" + challenge_json(32, 256) + "}",
      R"({"parent":1,"child":2,"action":"reset","challenge":)" + c + "} x",
  };
  for (const auto& bytes : refused) {
    SCOPED_TRACE(bytes);
    auto read = read_receipt(bytes);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), texts::kSaving);
  }
  // The action's other spelling is an action too.
  auto object_form = read_receipt(R"({"parent":1,"child":2,"action":{"uninstall":null},)"
                                  R"("challenge":)" +
                                  c + "}");
  ASSERT_TRUE(object_form.has_value());
  EXPECT_EQ(object_form->action, Action::uninstall);
}

TEST(WaitForExitTest, EndsWhenTheProcessIsGoneAndOnlyThen) {
  // The first value is the overall limit and the second the pause between checks.
  const ExitWait short_wait{200ms, 10ms};
  EXPECT_TRUE(wait_for_exit(gone_pid(), short_wait).has_value());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_exit(::getpid(), short_wait).error(), texts::kSaving);
  // Neither 0 nor -5 is the id of a single process. They must count as still running, because
  // taking them for an exited parent would let the action go ahead.
  EXPECT_EQ(wait_for_exit(0, short_wait).error(), texts::kSaving);
  EXPECT_EQ(wait_for_exit(-5, short_wait).error(), texts::kSaving);
  // Each waited out its deadline rather than giving up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
}

// A child started by this test, whose receipt the test forges. This process stays alive, so a
// receipt that passes every check ends in the wait for its parent (with the receipt file gone).
class ForgedReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override { start_child(); }
  void start_child() {
    // The old result goes first, so a later read cannot pick up the answer of an earlier child.
    fs::remove(temp_.path() / "result");
    child_.reset();
    // The last argument limits the wait for the parent to 100 ms. This test is that parent and
    // never exits, so a receipt that passes the checks still ends soon.
    child_ = test_support::spawn_piped(kHelper, {"wait", temp_.path().string(), "100"}, {}, 2);
    pid_ = child_->process.pid();
  }

  // The honest starting point: it names this process, which really started the child, and the
  // child's real id. The tests then spoil one thing at a time.
  Receipt receipt() const {
    Receipt r{static_cast<std::uint32_t>(::getpid()),
              static_cast<std::uint32_t>(pid_),
              Action::reset,
              {}};
    r.challenge.fill(9);
    return r;
  }
  void store(std::string_view bytes) const {
    // The file name always comes from the real child's id, even when the receipt names another, so
    // the child finds the file and has to judge its content.
    ASSERT_TRUE(secret_vault::filesystem::write_private_new(
        receipt_path(temp_.path(), static_cast<std::uint32_t>(pid_)),
        std::as_bytes(std::span(bytes))));
  }
  // Sends `bytes`, closes the pipe and returns what the child reported.
  std::string send(std::string_view bytes) {
    if (!bytes.empty()) {
      EXPECT_EQ(::write(child_->input.get(), bytes.data(), bytes.size()),
                static_cast<ssize_t>(bytes.size()));
    }
    // Closing the pipe marks the end of the receipt for the child. The result is read only after
    // the child has exited, when it is complete.
    child_->input.reset();
    EXPECT_TRUE(
        child_->process.wait(async_runtime::Deadline::after(async_runtime::steady_clock(), 20s))
            .has_value());
    return test_support::read_file(temp_.path() / "result");
  }
  bool receipt_file_left() const {
    return fs::exists(receipt_path(temp_.path(), static_cast<std::uint32_t>(pid_)));
  }

  test_support::TempDir temp_;
  std::optional<test_support::PipedChild> child_;
  pid_t pid_ = -1;
};

// A rejected receipt and a parent that never exits produce the same text, so this alone cannot
// tell them apart. The receipt file can: it is gone once every check has passed and still there
// when one failed.
const std::string kRefused = "error:" + std::string(texts::kSaving);

TEST_F(ForgedReceiptTest, AnEmptyInputIsRefused) {
  EXPECT_EQ(send(""), kRefused);
}

TEST_F(ForgedReceiptTest, AReceiptPassingEveryCheckLosesItsFileAndWaitsForTheParent) {
  const std::string bytes = write_receipt(receipt());
  store(bytes);
  EXPECT_EQ(send(bytes), kRefused);  // this test, its parent, never ends
  EXPECT_FALSE(receipt_file_left());
}

TEST_F(ForgedReceiptTest, ABytewiseDifferentFileIsRefusedAndLeftAlone) {
  const std::string bytes = write_receipt(receipt());
  // The added space leaves the JSON meaning unchanged, so only a comparison of the raw bytes can
  // refuse it.
  store(bytes + " ");
  EXPECT_EQ(send(bytes), kRefused);
  EXPECT_TRUE(receipt_file_left());
}

TEST_F(ForgedReceiptTest, TheReceiptMustNameThisChildAndTheParentThatStartedIt) {
  struct Case {
    const char* name;
    std::function<void(Receipt&, pid_t child)> forge;
  };
  const Case cases[] = {
      {"another child",
       [](Receipt& r, pid_t) { r.child = static_cast<std::uint32_t>(gone_pid()); }},
      {"parent 0", [](Receipt& r, pid_t) { r.parent = 0; }},
      {"the child as its own parent",
       [](Receipt& r, pid_t child) { r.parent = static_cast<std::uint32_t>(child); }},
      // A parent that is gone is what a forger would name: the wait for it would pass at once.
      {"a parent that did not start it",
       [](Receipt& r, pid_t) { r.parent = static_cast<std::uint32_t>(gone_pid()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A child handles one receipt and exits, so each case needs a new one. This also changes pid_,
    // which is why the receipt is built afterwards.
    start_child();
    Receipt r = receipt();
    c.forge(r, pid_);
    // The file holds the same bytes, so only the naming is wrong.
    const std::string bytes = write_receipt(r);
    store(bytes);
    EXPECT_EQ(send(bytes), kRefused);
    EXPECT_TRUE(receipt_file_left());
  }
}

TEST_F(ForgedReceiptTest, NothingPastTheFirst512BytesIsRead) {
  // Valid JSON, and the file agrees: read whole, it would pass.
  const std::string bytes = write_receipt(receipt());
  // Spaces bring the total to 600 bytes. With five-digit ids the receipt is 125 bytes long, so 475
  // spaces come first and a 512-byte read gets only the receipt's first 37 bytes.
  const std::string padded = std::string(600 - bytes.size(), ' ') + bytes;
  store(padded);
  EXPECT_EQ(send(padded), kRefused);
  EXPECT_TRUE(receipt_file_left());
}

TEST(HandoffTest, AChildHandedItsReceiptByAParentThatExitedTakesTheAction) {
  test_support::TempDir temp;
  process::LaunchOptions options;
  options.executable = kHelper;
  options.argv = {kHelper.string(), "parent", temp.path().string(), "reset_and_erase"};
  options.out = process::Stdio::pipe();
  options.err = process::Stdio::pipe();
  process::RunLimits limits;
  limits.time_limit = 20s;
  auto parent = process::run(std::move(options), limits);
  ASSERT_TRUE(parent.has_value());
  ASSERT_TRUE(parent->status.success()) << parent->stderr_text;
  // The waiting child outlives the parent and finishes in its own time, so the result has to be
  // polled for. The helper renames it into place, so once it exists it is complete.
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(temp.path() / "result"); }));
  EXPECT_EQ(test_support::read_file(temp.path() / "result"), "action:reset_and_erase");
  // The receipt file is gone, and nothing else was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST(HandoffTest, AuthorizeClosesThePipeAndLeavesNoFileWhenTheChildIsGone) {
  test_support::TempDir temp;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  // With the read end closed the write to the pipe fails, and the receipt file must not outlive
  // that failure.
  EXPECT_EQ(authorize(temp.path(), 4242, Action::reset, unique_fd::UniqueFd(ends[1])).error(),
            texts::kCleanup);
  EXPECT_FALSE(fs::exists(receipt_path(temp.path(), 4242)));

  // A receipt file already there is never replaced.
  test_support::write_file(receipt_path(temp.path(), 4243), "old");
  ASSERT_EQ(::pipe(ends), 0);
  // Kept open this time, so the existing file is the only reason to fail and the closing of the
  // pipe can be observed.
  unique_fd::UniqueFd read_end(ends[0]);
  EXPECT_EQ(authorize(temp.path(), 4243, Action::reset, unique_fd::UniqueFd(ends[1])).error(),
            texts::kCleanup);
  EXPECT_EQ(test_support::read_file(receipt_path(temp.path(), 4243)), "old");
  char byte = 0;
  EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);  // closed without a word
}

}  // namespace
}  // namespace caldermoss::maintenance::handoff
