// Numbered, resendable deliveries of a command's events against the development agent service.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "imports/process/delivery/process_delivery.hpp"
#include "process_fixture.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::imports::process_delivery {
namespace {

using process_fixture::Json;
using process_types::ExitEvent;
using Kind = SourceFault::Kind;
namespace fixture = grant_fixture;

// Tests count the request bodies sent to this route, so a resend shows up as one more body.
constexpr const char* kAppend = "/project-imports/process/native/append";

// A command that ended with code 0 and had both its shutdown and its cleanup confirmed. This event
// closes a delivery and is the one written to process-terminal.json.
ProcessEvent exit_event() {
  ExitEvent exit;
  exit.exitCode = 0;
  exit.settlementRef = fixture::kOperation;
  exit.shutdownConfirmed = true;
  exit.cleanupConfirmed = true;
  return ProcessEvent{exit};
}

// Gives each test a guard directory and deliveries for the fixture's job and native generation.
// SetUp does not start the sidecar, because some tests set their prepared answers first; each test
// starts it before it asks for a connection.
class DeliveryTest : public process_fixture::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    std::filesystem::create_directory(owned());
    // The mode is set explicitly so that it does not depend on the umask; an exit cannot be staged
    // into a directory that the group can read.
    std::filesystem::permissions(owned(), std::filesystem::perms::owner_all);
  }
  std::filesystem::path owned() const { return std::filesystem::canonical(dir.path()) / "guard"; }
  // The limit is how long an append may wait for its answer. Tests that need a timeout set 300 ms
  // against an answer delayed by 1500 ms.
  ProcessDelivery delivery(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return ProcessDelivery(owned(), fixture::kJob, fixture::kNative, connection(limit));
  }
  static Json record(std::uint64_t sequence, Json event) {
    return Json{{"jobRef", fixture::kJob},
                {"nativeGeneration", fixture::kNative},
                {"sequence", sequence},
                {"event", std::move(event)}};
  }
};

TEST_F(DeliveryTest, NumbersEventsFromOneAndWritesTheExitBeforeSendingIt) {
  start_sidecar();
  auto d = delivery();
  ASSERT_TRUE(d.send(ProcessEvent::started()));
  ASSERT_TRUE(d.send(ProcessEvent::stdout_data("hi6")));
  // Two events have been acknowledged by now and have left no terminal file behind.
  EXPECT_FALSE(std::filesystem::exists(owned() / "process-terminal.json"));
  ASSERT_TRUE(d.send(exit_event()));
  EXPECT_TRUE(d.closed());
  EXPECT_EQ(d.acknowledged_sequence(), 3u);
  // Nothing more can be staged, least of all a second exit.
  EXPECT_EQ(d.stage(exit_event()).error().kind(), Kind::EvidenceIncomplete);

  const auto sent = bodies(kAppend);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], record(1, Json{{"kind", "started"}}));
  EXPECT_EQ(sent[1], record(2, Json{{"kind", "stdout"}, {"data", "hi6"}}));
  EXPECT_EQ(sent[2]["sequence"], 3);

  const auto raw = raw_bodies(kAppend);
  // The file has to hold the very bytes that were sent, so the raw text is compared and not the
  // parsed JSON.
  EXPECT_EQ(test_support::read_file(owned() / "process-terminal.json"), raw[2]);
  struct stat st {};
  ASSERT_EQ(::stat((owned() / "process-terminal.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DeliveryTest, AnUnansweredAppendIsResentOnceWithItsNumber) {
  // Two answers are slow, one for the first send and one for its resend, so both run into the
  // limit of 300 ms.
  Json slow = answer(kAppend, ack(), 2);
  slow["delayMs"] = 1500;
  routes(Json::array({slow}));
  start_sidecar();
  auto d = delivery(std::chrono::milliseconds(300));
  // After a timeout it is unknown whether the service took the event. The record therefore stays
  // pending under its number, and no later event may be staged past it.
  EXPECT_EQ(d.send(ProcessEvent::stdout_data("a")).error().kind(), Kind::EvidenceIncomplete);
  EXPECT_TRUE(d.resend_needed());
  // Blocked until the pending record is through.
  EXPECT_EQ(d.stage(ProcessEvent::stdout_data("b")).error().kind(), Kind::EvidenceIncomplete);
  // The resend times out too, and there is no third.
  EXPECT_FALSE(d.recover_pending());
  EXPECT_FALSE(d.resend_needed());
  // The one resend is used up, so this call fails without sending; the count of two bodies below
  // confirms it.
  EXPECT_EQ(d.recover_pending().error().kind(), Kind::EvidenceIncomplete);
  // The service may record a request only after the client has given up on it, so the test waits
  // for the count.
  ASSERT_TRUE(test_support::eventually([&] { return bodies(kAppend).size() == 2; }));
  const auto sent = bodies(kAppend);
  // Both bodies carry number 1 and the same event, so the resend cannot pass for a second piece of
  // output.
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[1]["sequence"], 1);
}

TEST_F(DeliveryTest, AResendThatIsAnsweredMovesOn) {
  // Only the first answer is slow here. Event a times out as number 1, its resend is answered, and
  // b then takes number 2, so the bodies carry 1, 1 and 2.
  Json slow = answer(kAppend, ack(), 1);
  slow["delayMs"] = 1500;
  routes(Json::array({slow}));
  start_sidecar();
  auto d = delivery(std::chrono::milliseconds(300));
  ASSERT_FALSE(d.send(ProcessEvent::stdout_data("a")));
  ASSERT_TRUE(d.recover_pending());
  ASSERT_TRUE(d.send(ProcessEvent::stdout_data("b")));
  ASSERT_TRUE(test_support::eventually([&] { return bodies(kAppend).size() == 3; }));
  const auto sent = bodies(kAppend);
  EXPECT_EQ(sent[1]["sequence"], 1);
  EXPECT_EQ(sent[2]["sequence"], 2);
}

TEST_F(DeliveryTest, WhatEachAnswerDoes) {
  // The arguments of ack say whether the record was accepted and whether the job is still current.
  // Losing currency fails output and an unconfirmed fault, but an exit or a confirmed fault still
  // succeeds and closes the delivery, since nothing is to follow it. Of these answers only "not
  // accepted" leaves a resend open; a refusal does not.
  const struct {
    const char* what;
    ProcessEvent event;
    Json reply;
    bool succeeds;
    bool closed;
    bool resend;
  } cases[] = {
      {"not current for output", ProcessEvent::stdout_data("x"), ack(true, false), false, false,
       false},
      {"not current for a confirmed fault", ProcessEvent::fault("unavailable", true),
       ack(true, false), true, true, false},
      {"not current for an unconfirmed fault", ProcessEvent::fault("shutdown_unconfirmed", false),
       ack(true, false), false, false, false},
      {"current for a confirmed fault", ProcessEvent::fault("unavailable", true), ack(), true, true,
       false},
      {"not accepted", ProcessEvent::stdout_data("x"), ack(false, true), false, false, true},
      {"a refusal", ProcessEvent::stdout_data("x"), refusal(), false, false, false},
      {"not current for an exit", exit_event(), ack(true, false), true, true, false},
  };
  // The answers are used up in the order of the cases, so each case must send exactly one append.
  // An extra one would take the answer meant for the next case.
  Json all = Json::array();
  for (const auto& c : cases)
    all.push_back(answer(kAppend, c.reply));
  routes(all);
  start_sidecar();
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own owner-only directory, so a terminal file from one case cannot affect
    // another.
    const auto directory = owned() / std::to_string(n++);
    std::filesystem::create_directory(directory);
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    ProcessDelivery d(directory, fixture::kJob, fixture::kNative, connection());
    EXPECT_EQ(d.send(c.event).has_value(), c.succeeds) << c.what;
    EXPECT_EQ(d.closed(), c.closed) << c.what;
    EXPECT_EQ(d.resend_needed(), c.resend) << c.what;
    // Success clears the pending record, and a failure keeps it even where no resend is allowed.
    EXPECT_EQ(d.pending().has_value(), !c.succeeds) << c.what;
    // A refused or unaccepted record is not resent by the recovery.
    if (!c.succeeds && !c.resend) {
      EXPECT_FALSE(d.recover_pending()) << c.what;
    }
  }
}

TEST_F(DeliveryTest, AGenerationThatIsGoneIsNeverSentTo) {
  start_sidecar();
  // A generation one above the running sidecar's cannot match it. The send fails before a request
  // goes out, yet the record stays open for a resend.
  auto stale = connection();
  stale.generation += 1;
  ProcessDelivery d(owned(), fixture::kJob, fixture::kNative, stale);
  EXPECT_FALSE(d.send(ProcessEvent::started()));
  EXPECT_TRUE(d.resend_needed());
  EXPECT_TRUE(bodies(kAppend).empty());
}

TEST_F(DeliveryTest, TheExitCannotBeStagedIntoADirectoryOthersCanRead) {
  // Mode 0750 lets the group read and enter the directory, and that alone is enough to refuse the
  // exit.
  std::filesystem::permissions(owned(), std::filesystem::perms::owner_all |
                                            std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec);
  start_sidecar();
  auto d = delivery();
  EXPECT_FALSE(d.stage(exit_event()));
  // A refused stage leaves nothing behind, neither a pending record nor a file.
  EXPECT_FALSE(d.pending());
  EXPECT_FALSE(std::filesystem::exists(owned() / "process-terminal.json"));
}

TEST(DeliveryRecordTest, ReadsBothFormsAndNothingAfter) {
  const std::string object =
      R"({"jobRef":"j","nativeGeneration":"n","sequence":3,"event":{"kind":"started"}})";
  // Trailing spaces, tabs and line ends are accepted but not kept: writing the record gives the
  // compact object again.
  auto read = ProcessDeliveryRecord::read(object + " \t\r\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->write().value(), object);
  // The array form carries the same four values by position: job, native generation, sequence and
  // event.
  EXPECT_EQ(ProcessDeliveryRecord::read(R"(["j","n",3,{"kind":"started"}])").value(), *read);
  // Refused in turn are an unknown member, a letter after the object, a missing sequence, an array
  // with only three values and a jobRef given twice. The last one is an error and not a case of
  // the later value winning.
  const char* refused[] = {
      R"({"jobRef":"j","nativeGeneration":"n","sequence":3,"event":{"kind":"started"},"x":1})",
      R"({"jobRef":"j","nativeGeneration":"n","sequence":3,"event":{"kind":"started"}}x)",
      R"({"jobRef":"j","nativeGeneration":"n","event":{"kind":"started"}})",
      R"(["j","n",3])",
      R"({"jobRef":"j","jobRef":"k","nativeGeneration":"n","sequence":3,"event":{"kind":"started"}})",
  };
  for (const char* text : refused)
    EXPECT_FALSE(ProcessDeliveryRecord::read(text)) << text;
}

}  // namespace
}  // namespace caldermoss::imports::process_delivery
