/*
 * Drives the application side of the hand-off: start claims the single pending slot, and
 * after_shutdown later empties it and delivers whatever was stored. The tests mostly store a
 * Completion directly, call after_shutdown and inspect the receipt file, the pipe, the reply file
 * and standard error. Whatever the outcome of the delivery, the slot ends up empty, and a failure
 * shows up as one line on standard error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "app_fixture.hpp"
#include "framework/app.hpp"
#include "generated_context/context.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/handoff/app/app.hpp"
#include "maintenance/handoff/handoff.hpp"
#include "maintenance/pending.hpp"
#include "secret_vault/filesystem.hpp"
#include "test_support/test_support.hpp"
#include "updates/manager/update_manager.hpp"

namespace caldermoss::maintenance {
namespace {

namespace fs = std::filesystem;
using updates::update_manager::AppUpdateManager;

// Captured output includes the line break, so comparing with this also proves that nothing else
// was printed.
const std::string kDeliveryLine = std::string(kDeliveryFailed) + "\n";

class AfterShutdownTest : public RunningAppTest {
 protected:
  // after_shutdown, and what it wrote on standard error.
  std::string finish(bool completed) {
    ::testing::internal::CaptureStderr();
    after_shutdown(*app_, completed);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(AfterShutdownTest, AChildGetsItsReceiptInTheFileAndThePipeAlike) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  unique_fd::UniqueFd read_end(ends[0]);
  constexpr pid_t kChild = 4321;
  // The write end moves into the completion, leaving the test with only the read end. End of input
  // on the pipe therefore means that the delivery closed its side.
  ASSERT_TRUE(
      pending_->store(Completion::child(kChild, unique_fd::UniqueFd(ends[1]), Action::uninstall)));
  EXPECT_TRUE(requested(*app_));

  std::string piped;
  // Drains the pipe while after_shutdown is writing, so the delivery never waits for a reader. The
  // loop ends once the write end is closed; if it stayed open, the join below would hang.
  std::thread reader([&] {
    char buffer[1024];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
      piped.append(buffer, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(finish(true), "");
  reader.join();

  EXPECT_FALSE(requested(*app_));
  // The child compares the file with what it read from the pipe, so the two must agree byte for
  // byte.
  EXPECT_EQ(test_support::read_file(handoff::receipt_path(data_dir_, kChild)), piped);
  auto receipt = handoff::read_receipt(piped);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->parent, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(receipt->child, static_cast<std::uint32_t>(kChild));
  EXPECT_EQ(receipt->action, Action::uninstall);
}

TEST_F(AfterShutdownTest, AShutdownThatDidNotCompleteHandsTheChildNothing) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  unique_fd::UniqueFd read_end(ends[0]);
  ASSERT_TRUE(
      pending_->store(Completion::child(4321, unique_fd::UniqueFd(ends[1]), Action::reset)));
  EXPECT_EQ(finish(false), "");
  char byte = 0;
  // A result of 0 is end of input: the pipe was closed without a single byte, which tells a
  // waiting child that no receipt will come.
  EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);
  EXPECT_FALSE(fs::exists(handoff::receipt_path(data_dir_, 4321)));
  EXPECT_FALSE(requested(*app_));
}

TEST_F(AfterShutdownTest, TheUtilitysRequestGetsItsReplyAndAFailureIsOneLine) {
  const fs::path request = data_dir_ / ".uninstall-00112233445566778899aabbccddeeff";
  ASSERT_TRUE(pending_->store(Completion::installer(request)));
  EXPECT_EQ(finish(true), "");
  // The reply lies beside the request, under the same name with .done added.
  const std::string reply = test_support::read_file(fs::path(request.string() + ".done"));
  ASSERT_EQ(reply.size(), 4u);
  std::uint32_t pid = 0;
  // The reply is the raw four-byte process id in the machine's own byte order, so it is copied
  // into an integer rather than parsed as text.
  std::memcpy(&pid, reply.data(), 4);
  EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));

  // The reply is never written twice; the failure goes to standard error only.
  ASSERT_TRUE(pending_->store(Completion::installer(request)));
  EXPECT_EQ(finish(true), kDeliveryLine);
  // Nor is a qualification quit acknowledged outside qualification.
  ASSERT_TRUE(pending_->store(Completion(Completion::Kind::qualification_ack)));
  EXPECT_EQ(finish(true), kDeliveryLine);
  // An empty slot has nothing to deliver.
  EXPECT_EQ(finish(true), "");
}

TEST_F(AfterShutdownTest, StartIsRefusedWhileTheSlotIsTakenOrAnUpdateInstalls) {
  ASSERT_TRUE(pending_->store(Completion(Completion::Kind::qualification_ack)));
  EXPECT_EQ(start(*app_, Action::reset).error(), texts::kSaving);
  // The refused start must leave the earlier completion in place. Taking it also empties the slot,
  // so the next refusal can only come from the update.
  EXPECT_EQ(pending_->take()->kind, Completion::Kind::qualification_ack);

  {
    updates::update_manager::Work installing;
    installing.operation_id = std::string(64, 'f');
    installing.installing = true;
    (*updates_->lock())->work = installing;
  }
  EXPECT_EQ(start(*app_, Action::reset_and_erase).error(), texts::kSaving);
  EXPECT_FALSE(pending_->has_value());
  (*updates_->lock())->work.reset();

  // This test program is not an installation: an uninstall never starts from it.
  EXPECT_EQ(start(*app_, Action::uninstall).error(),
            "Open the installed Caldermoss app in Applications to uninstall it.");
  EXPECT_FALSE(pending_->has_value());
}

}  // namespace
}  // namespace caldermoss::maintenance
