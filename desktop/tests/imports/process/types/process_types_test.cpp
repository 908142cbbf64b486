/*
 * Checks how the messages exchanged with an import process are read from JSON and written back:
 * events, consumer receipts, targets, launches and input batches. The helpers build valid texts
 * that nest in one another, from workspace to target to receipt to exit event, and the tests then
 * add, drop or change one member. Written text is compared byte for byte, so the order of members
 * matters as much as their values. Reading is strict about what must be present, and a value that
 * breaks a rule refuses the whole message.
 */
#include "imports/process/types/process_types.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::imports::process_types {
namespace {

// Members stand in the order the writer uses, because this text is also part of expected output.
const std::string kWorkspace =
    R"({"path":"/w","identity":{"deviceId":"1","fileId":"2"},"revision":"abc","cwd":"."})";
const std::string kAdmission =
    R"({"kind":"direct","importRef":"i","copyOperationId":"c","sourceReceiptRef":"s",)"
    R"("activationReceiptRef":"a","sourceRevision":1,"baselineSha":"b"})";

// The written form of a task target, with the empty branch as null. It serves as input and as the
// expected output for an input that leaves the branch out.
std::string task_target() {
  return R"({"kind":"task_provider","provider":"codex_cli","taskId":"t","runId":"r",)"
         R"("worktreeId":"w","branch":null,"workspace":)" +
         kWorkspace + "}";
}

// The tail goes in behind the last fixed member, so it must be empty or start with a comma. The
// default adds createdAt, which the receipt requires; receipt("") is thus the shortest way to an
// invalid one.
std::string receipt(const std::string& tail = R"(,"createdAt":"2026-01-01T00:00:00Z")") {
  return R"({"kind":"project_import_work_consumer","receiptRef":"r","jobRef":"j","importRef":"i",)"
         R"("projectId":"p","importRevision":3,"workspaceGrantId":"g","sourceAdmission":)" +
         kAdmission + R"(,"target":)" + task_target() +
         R"(,"consumer":"task_provider","metadataRevision":null,"approvedKeys":["API_KEY"],)"
         R"("nativeGeneration":"n","sidecarGeneration":"s","channel":"direct_environment",)"
         R"("settlementRef":"x","shutdownConfirmed":true,"cleanupConfirmed":true)" +
         tail + "}";
}

// Holds just the members an exit event cannot do without. Further ones are passed with a leading
// comma, as in exit_event(R"(,"exitCode":-1)").
std::string exit_event(const std::string& members) {
  return R"({"kind":"exit","settlementRef":"s","shutdownConfirmed":true,"cleanupConfirmed":false)" +
         members + "}";
}

TEST(ProcessEventTest, WritesEveryNoneAsNullButTheExecutionReceipt) {
  auto event = ProcessEvent::read(exit_event(""));
  ASSERT_TRUE(event) << event.error().message;
  const std::string written = event->write();
  // The absent exit code, signal and receipts come back as null and in the writer's order, not the
  // input's. The execution receipt is the exception and is left out when it has no value.
  EXPECT_EQ(written, R"({"kind":"exit","exitCode":null,"signal":null,"settlementRef":"s",)"
                     R"("shutdownConfirmed":true,"cleanupConfirmed":false,"consumerReceipt":null,)"
                     R"("policyReceiptRef":null,"trackedBefore":null,"trackedAfter":null})");
  auto again = ProcessEvent::read(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *event);

  // A copy, so filling it in leaves the event read above unchanged.
  ExitEvent full = *event->exit();
  full.exitCode = -1;
  full.executionReceiptRef = "e";
  full.consumerReceipt = ProcessConsumerReceipt::from_json(json::parse(receipt()).value()).value();
  const ProcessEvent with{full};
  auto back = ProcessEvent::read(with.write());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, with);
  // Together these two searches pin the place of the execution receipt: behind the policy receipt
  // and before the tracked states, which end the text.
  EXPECT_NE(with.write().find(R"("trackedBefore":null,"trackedAfter":null})"), std::string::npos);
  EXPECT_NE(with.write().find(R"("policyReceiptRef":null,"executionReceiptRef":"e")"),
            std::string::npos);
}

TEST(ProcessEventTest, ReadsOrRefusesWhole) {
  // An event is an object or an array that starts with its kind. Unknown members are ignored for a
  // started event but refused for an exit event, and a repeated member is refused. An exit code
  // must be a whole number of 32 bits, so 2147483648, one above the largest, does not read. The
  // array form of an exit needs its kind and ten members, with a null even for the execution
  // receipt that the object form leaves out.
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"kind":"started","extra":1})", true},
      {R"(["started"])", true},
      {R"(["stdout","hi"])", true},
      {R"(["stdout"])", false},
      {R"(["stdout","hi","more"])", false},
      {R"({"kind":"stdout","data":"a","data":"b"})", false},
      {R"({"kind":"paused"})", false},
      {R"({"data":"a"})", false},
      {exit_event(R"(,"extra":1)"), false},
      {exit_event(R"(,"exitCode":-1)"), true},
      {exit_event(R"(,"exitCode":2147483648)"), false},
      {exit_event(R"(,"exitCode":1.5)"), false},
      {R"({"kind":"exit","shutdownConfirmed":true,"cleanupConfirmed":true})", false},
      {R"({"kind":"exit","settlementRef":"s","cleanupConfirmed":true})", false},
      {R"({"kind":"exit","settlementRef":"s","shutdownConfirmed":true})", false},
      {R"({"kind":"fault","code":"unavailable","shutdownConfirmed":"true"})", false},
      {R"({"kind":"fault","code":"unavailable","shutdownConfirmed":false})", true},
      {R"({"kind":"fault","code":null,"shutdownConfirmed":false})", false},
      {exit_event(R"(,"consumerReceipt":)" + receipt()), true},
      {exit_event(R"(,"consumerReceipt":)" + receipt("")), false},
      {exit_event(R"(,"consumerReceipt":)" + receipt(R"(,"createdAt":"t","x":1)")), false},
      // The array form lists every member, an optional one too.
      {R"(["exit",null,null,"s",true,true,null,null,null,null,null])", true},
      {R"(["exit",null,null,"s",true,true])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessEvent::read(c.text).has_value(), c.reads) << c.text;
  }
  EXPECT_EQ(ProcessEvent::read(R"(["stdout","hi"])").value(), ProcessEvent::stdout_data("hi"));
  // The unknown member is accepted on reading but not kept, so it is gone from the written text.
  EXPECT_EQ(ProcessEvent::read(R"({"kind":"started","x":[1]})")->write(), R"({"kind":"started"})");
}

TEST(ConsumerReceiptTest, ReadsWithoutLaunchReceiptsAndRefusesWithItsFixedText) {
  auto read = ProcessConsumerReceipt::from_json(json::parse(receipt()).value());
  ASSERT_TRUE(read) << read.error().message;
  // Two kinds of empty meet here: the launch receipts are absent from the text, while the metadata
  // revision is present as null.
  EXPECT_FALSE(read->policyReceiptRef);
  EXPECT_FALSE(read->executionReceiptRef);
  EXPECT_FALSE(read->metadataRevision);
  // Written back byte for byte: launch receipts left out, the missing revision as null.
  EXPECT_EQ(json::write(read->to_json()).value(), receipt());

  auto refused = ProcessConsumerReceipt::from_json(json::parse(receipt("")).value());
  ASSERT_FALSE(refused);
  // The text is a fixed one and does not say that createdAt was the missing member.
  EXPECT_EQ(refused.error().message, kNoReceiptVariant);
  auto no_revision = json::parse(receipt()).value();
  // Null is accepted for the revision, but the member itself must be there.
  no_revision.erase("metadataRevision");
  EXPECT_FALSE(ProcessConsumerReceipt::from_json(no_revision));
  auto bad_admission = json::parse(receipt()).value();
  bad_admission["sourceAdmission"].erase("baselineSha");
  EXPECT_FALSE(ProcessConsumerReceipt::from_json(bad_admission));
  // A broken admission refuses the receipt around it, and read by itself it gives its own fixed
  // text.
  EXPECT_EQ(WorkSourceAdmission::from_json(bad_admission["sourceAdmission"]).error().message,
            kNoAdmissionVariant);
}

TEST(ProcessTargetTest, WritesEachVariantInItsForm) {
  // Covers three rules of writing: an absent branch or planRef is added as null, an absent
  // configurationDigest of a preview stays out, and members given in another order come back in
  // the fixed one, as the preview_qa case shows.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"kind":"preview","previewId":"p","sessionRef":"s","workspace":)" + kWorkspace + "}",
       R"({"kind":"preview","previewId":"p","sessionRef":"s","workspace":)" + kWorkspace + "}"},
      {R"({"kind":"preview_checkout","previewId":"p","sessionRef":"s","workspace":)" + kWorkspace +
           "}",
       R"({"kind":"preview_checkout","planRef":null,"previewId":"p","sessionRef":"s",)"
       R"("workspace":)" +
           kWorkspace + "}"},
      {R"({"kind":"task_provider","provider":"codex_cli","taskId":"t","runId":"r",)"
       R"("worktreeId":"w","workspace":)" +
           kWorkspace + "}",
       task_target()},
      {R"({"workspace":)" + kWorkspace +
           R"(,"sessionRef":"s","previewId":"p","configurationDigest":"d","attemptRef":"a",)"
           R"("kind":"preview_qa"})",
       R"({"kind":"preview_qa","attemptRef":"a","configurationDigest":"d","previewId":"p",)"
       R"("sessionRef":"s","workspace":)" +
           kWorkspace + "}"},
  };
  for (const auto& c : cases) {
    auto target = ProcessTarget::from_json(json::parse(c.in).value());
    ASSERT_TRUE(target) << c.in << ": " << target.error().message;
    EXPECT_EQ(json::write(target->to_json()).value(), c.out);
  }
  auto target = ProcessTarget::from_json(json::parse(task_target()).value()).value();
  // Here the members are in alphabetical order at each level, including those of the workspace and
  // its identity, while to_json() keeps the order of the type.
  EXPECT_EQ(json::write(target.to_sorted_json()).value(),
            R"({"branch":null,"kind":"task_provider","provider":"codex_cli","runId":"r",)"
            R"("taskId":"t","workspace":{"cwd":".","identity":{"deviceId":"1","fileId":"2"},)"
            R"("path":"/w","revision":"abc"},"worktreeId":"w"})");
  EXPECT_EQ(ProcessTarget::from_json(target.to_sorted_json()).value(), target);
  // Both attemptRef and configurationDigest are missing, though a plain preview reads without a
  // digest.
  EXPECT_FALSE(ProcessTarget::from_json(
      json::parse(R"({"kind":"preview_qa","previewId":"p","sessionRef":"s","workspace":)" +
                  kWorkspace + "}")
          .value()));
  auto bad_workspace = json::parse(task_target()).value();
  // The workspace takes no unknown members, and a refusal inside it refuses the target.
  bad_workspace["workspace"]["extra"] = 1;
  EXPECT_FALSE(ProcessTarget::from_json(bad_workspace));
}

TEST(ProcessLaunchTest, RequiresTimeoutPresentAndReadsBothModeForms) {
  // A timeout of null is valid, but leaving the member out or giving a negative number is not. The
  // output mode may be a plain string or an object with the mode as its one key and null as the
  // value.
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"program":"/bin/true","args":[],"environment":{},"timeoutMs":null,"outputMode":"text"})",
       true},
      {R"({"program":"/bin/true","args":[],"environment":{},"outputMode":"text"})", false},
      {R"({"program":"/bin/true","args":[],"environment":{},"timeoutMs":-5,"outputMode":"text"})",
       false},
      {R"({"program":"/bin/true","args":["a"],"environment":{"A":"1"},"timeoutMs":10,)"
       R"("outputMode":{"json_lines":null}})",
       true},
      {R"({"program":"/bin/true","args":[],"environment":{"A":1},"timeoutMs":null,)"
       R"("outputMode":"text"})",
       false},
      {R"({"program":"/bin/true","args":[],"environment":{},"timeoutMs":null,"outputMode":"raw"})",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProcessLaunch::from_json(json::parse(c.text).value()).has_value(), c.reads) << c.text;
  // The index picks the case with the object form of json_lines, so cases added before it would
  // shift it. Both forms read to the same mode, and the plain string is what gets written.
  auto launch = ProcessLaunch::from_json(json::parse(cases[3].text).value()).value();
  EXPECT_EQ(launch.outputMode, OutputMode::json_lines);
  EXPECT_EQ(launch.write(),
            R"({"program":"/bin/true","args":["a"],"environment":{"A":"1"},"timeoutMs":10,)"
            R"("outputMode":"json_lines"})");
}

TEST(InputBatchTest, ReadsInputsInOrderAndRefusesAMissingOrRepeatedCurrent) {
  auto batch = ProcessInputBatch::from_json(
      json::parse(R"({"current":true,"inputs":[{"kind":"input","sequence":4,"data":"hi"},)"
                  R"({"kind":"cancel","sequence":5}]})")
          .value());
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_TRUE(batch->current);
  ASSERT_EQ(batch->inputs.size(), 2u);
  EXPECT_EQ(batch->inputs[0].data.reveal(), "hi");
  // A cancel carries a sequence but no data, while an input without data is refused below.
  EXPECT_EQ(batch->inputs[1].sequence, 5u);

  EXPECT_TRUE(
      ProcessInputBatch::from_json(json::parse(R"({"current":false,"inputs":[]})").value()));
  EXPECT_FALSE(ProcessInputBatch::from_json(json::parse(R"({"inputs":[]})").value()));
  EXPECT_FALSE(ProcessInputBatch::from_json(
      json::parse(R"({"current":true,"inputs":[{"kind":"input","sequence":1}]})").value()));
  // The repeated member already fails in json::parse(), so a batch is not even attempted here.
  EXPECT_FALSE(json::parse(R"({"current":true,"current":false,"inputs":[]})"));
}

}  // namespace
}  // namespace caldermoss::imports::process_types
