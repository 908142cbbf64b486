// Deliveries as read from the agent service and written for the page, and the recovery inputs
// the page sends.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "edited.hpp"
#include "projects/creation/deliveries/records.hpp"

namespace caldermoss::project_creation::deliveries {
namespace {

using Json = json::Value;

// Parsed from text, so that numbers carry the types the reader sees on the wire.
Json delivery() {
  // The members that may be missing, such as taskId, mimeType and publishedAt, are left out here,
  // so a test that needs one has to add it. The order differs from the written one, and
  // "not-checked" stands where a digest would, which shows that sha256 is read as plain text.
  return Json::parse(R"({
    "acceptanceState": "pending", "deliveryId": "d1", "projectId": "p1", "resourceId": "res1",
    "deliveryRole": "primary_output", "displayName": "report.pdf",
    "relativePath": "deliveries/report.pdf", "sha256": "not-checked", "byteSize": 0,
    "status": "archived", "retryable": true, "repositoryBackupStatus": "saved",
    "superseded": false})");
}

using testing::with;

// Compares the dumped text rather than parsed values, since only the text shows member order and
// the difference between a null and a missing member.
TEST(ProjectDeliveryRecord, ReadsAndWritesEveryMemberInOrderWithAbsentOnesAsNull) {
  Json wire = delivery();
  // An unknown member, however deeply nested, must neither stop the read nor reach the output.
  wire["extra"] = Json::parse(R"({"a":[[{"b":null}]]})");
  // An explicit null here and the absent taskId must both come out as null.
  wire["finalFileDisposition"] = nullptr;
  wire["failureReason"] = "tab\there \"quoted\" \u0001 é";
  auto record = read_delivery(wire);
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ(to_json(*record).dump(),
            R"({"deliveryId":"d1","projectId":"p1","taskId":null,"resultId":null,)"
            R"("resourceId":"res1","deliveryRole":"primary_output","finalFileOutcomeId":null,)"
            R"("finalFileDisposition":null,"displayName":"report.pdf",)"
            R"("relativePath":"deliveries/report.pdf","sha256":"not-checked","byteSize":0,)"
            R"("mimeType":null,"status":"archived",)"
            "\"failureReason\":\"tab\\there \\\"quoted\\\" \\u0001 \xc3\xa9\","
            R"("publishedAt":null,"retryable":true,"repositoryBackupStatus":"saved",)"
            R"("repositoryBackupDetail":null,"superseded":false,"acceptanceState":"pending"})");

  // The disposition is null in the test above, so this covers a real word being mapped to its
  // enumerator.
  auto classified = read_delivery(with(delivery(), [](Json& d) {
    d["finalFileDisposition"] = "internal";
    // This is 2^64 - 1, the largest value an unsigned 64-bit size can hold. A reader that went
    // through a signed or floating type would lose it.
    d["byteSize"] = Json::parse("18446744073709551615");
  }));
  ASSERT_TRUE(classified.has_value());
  EXPECT_EQ(classified->final_file_disposition, ProjectDeliveryFinalFileDisposition::internal);
  EXPECT_EQ(classified->byte_size, 18446744073709551615u);
}

// Each change is applied to a fresh copy of a delivery known to be readable, so a refusal can only
// come from that one change.
TEST(ProjectDeliveryRecord, RefusesAWrongOrMissingMember) {
  // Words must match exactly, case included. A missing boolean is refused rather than taken as
  // false, and a size must be a whole, non-negative JSON number: -1, 1.5 and "1" all fail. The
  // disposition may be null, but once given it must be a known word.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"capitalised disposition", [](Json& d) { d["finalFileDisposition"] = "Eligible"; }},
      {"unknown disposition", [](Json& d) { d["finalFileDisposition"] = "final"; }},
      {"no superseded", [](Json& d) { d.erase("superseded"); }},
      {"no acceptanceState", [](Json& d) { d.erase("acceptanceState"); }},
      {"negative size", [](Json& d) { d["byteSize"] = Json::parse("-1"); }},
      {"fractional size", [](Json& d) { d["byteSize"] = Json::parse("1.5"); }},
      {"size as text", [](Json& d) { d["byteSize"] = "1"; }},
      {"unknown role", [](Json& d) { d["deliveryRole"] = "final_output"; }},
      {"null required text", [](Json& d) { d["displayName"] = nullptr; }},
      {"retryable as text", [](Json& d) { d["retryable"] = "true"; }},
  };
  // EXPECT rather than ASSERT lets the loop go on after a failure, and the printed name tells
  // which case broke.
  for (const auto& [name, change] : cases)
    EXPECT_FALSE(read_delivery(with(delivery(), change)).has_value()) << name;
}

TEST(ProjectDeliveryReplies, ReadTheirRecordsAndWriteThemForThePage) {
  auto list = Json::object();
  // The first delivery is good and only the second has a wrong role, so the refusal shows that the
  // reader doesn't return the part it could read.
  list["deliveries"] = Json::array(
      {delivery(), with(delivery(), [](Json& d) { d["deliveryRole"] = "Supporting_file"; })});
  EXPECT_FALSE(read_list_result(list).has_value()) << "one bad delivery refuses the list";

  // 4294967296 is 2^32, one more than an unsigned 32-bit count can hold. It must be refused, not
  // wrapped round to 0.
  EXPECT_FALSE(
      read_recovery_result(Json::parse(R"({"recovered":4294967296,"deliveries":[]})")).has_value());
  auto none = read_recovery_result(Json::parse(R"({"recovered":0,"deliveries":[]})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(to_json(*none).dump(), R"({"recovered":0,"deliveries":[]})");

  // Both members are optional, so an empty object is a valid reply and is written with explicit
  // nulls.
  auto empty_action = read_action_result(Json::object());
  ASSERT_TRUE(empty_action.has_value());
  EXPECT_EQ(to_json(*empty_action).dump(), R"({"opened":null,"revealed":null})");

  // The reply has fileName first and the output has exported first, so the order comes from the
  // writer and not from the input.
  auto exported = read_export_result(Json::parse(R"({"fileName":"a.zip","exported":true})"));
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(to_json(*exported).dump(), R"({"exported":true,"fileName":"a.zip"})");
  EXPECT_FALSE(read_export_result(Json::parse(R"({"exported":true})")).has_value());

  // The first candidate has no mimeType and a null finalFileOutcomeId; the second has both.
  // Together they show how each optional member is written.
  auto candidates = read_recovery_candidates(Json::parse(
      R"({"candidates":[{"resourceId":"r","taskId":"t","resultId":"s","displayName":"a",
          "byteSize":3,"suggestedRole":"production_input","suggestedPath":"x/a",
          "finalFileOutcomeId":null},
         {"resourceId":"r","taskId":"t","resultId":"s","displayName":"a","byteSize":3,
          "mimeType":"text/plain","suggestedRole":"supporting_file","suggestedPath":"x/a",
          "finalFileOutcomeId":"o"}]})"));
  ASSERT_TRUE(candidates.has_value());
  // The two optional members differ: a missing mimeType is written as null, while a null
  // finalFileOutcomeId is left out altogether. A delivery, by contrast, writes its
  // finalFileOutcomeId as null.
  EXPECT_EQ(
      to_json(*candidates).dump(),
      R"({"candidates":[{"resourceId":"r","taskId":"t","resultId":"s","displayName":"a",)"
      R"("byteSize":3,"mimeType":null,"suggestedRole":"production_input",)"
      R"("suggestedPath":"x/a"},{"resourceId":"r","taskId":"t","resultId":"s",)"
      R"("displayName":"a","byteSize":3,"mimeType":"text/plain",)"
      R"("suggestedRole":"supporting_file","suggestedPath":"x/a","finalFileOutcomeId":"o"}]})");
}

TEST(ProjectDeliveryRecoveryInputs, ReadAsAWholeFromTheArgument) {
  // The argument is the bare array of inputs. Its error is printed directly, unlike that of
  // read_delivery, which has a message member.
  auto inputs = ProjectDeliveryRecoveryInputs::from_json_arg(Json::parse(
      R"([{"deliveryPath":"out/a","displayName":"a","role":"primary_output","resourceId":"r",
           "finalFileOutcomeId":null,"other":1}])"));
  ASSERT_TRUE(inputs.has_value()) << inputs.error();
  // Must be an ASSERT, because the next check indexes the first element.
  ASSERT_EQ(inputs->value.size(), 1u);
  // The null outcome id is omitted and the unknown member "other" is dropped.
  EXPECT_EQ(
      to_json(inputs->value[0]).dump(),
      R"({"resourceId":"r","role":"primary_output","displayName":"a","deliveryPath":"out/a"})");

  // In turn: a role with a capital letter, an input without its resourceId, and an object where
  // the array should be.
  for (const char* bad : {
           R"([{"deliveryPath":"p","displayName":"a","role":"Primary_output","resourceId":"r"}])",
           R"([{"deliveryPath":"p","displayName":"a","role":"primary_output"}])",
           R"({"deliveries":[]})",
       }) {
    EXPECT_FALSE(ProjectDeliveryRecoveryInputs::from_json_arg(Json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace caldermoss::project_creation::deliveries
