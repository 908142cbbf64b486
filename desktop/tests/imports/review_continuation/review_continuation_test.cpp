/*
 * Parses continuation records from literal JSON text, reads them into their typed form, writes
 * them back and compares the output with the starting text byte for byte. A changed member order,
 * a dropped null or an added space therefore fails the test.
 */
#include "imports/review_continuation/review_continuation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::imports::review_continuation {
namespace {

json::Value parsed(std::string_view text) {
  // EXPECT_TRUE does not leave the function, so a text that fails to parse is reported here and a
  // default json::Value still goes on to the reader.
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Every member is written, the nullable ones as null, in the order they are read.
TEST(ReviewContinuation, WritesBackTheTextItRead) {
  for (const char* text : {
           R"({"status":"not_required","decision":"pause","taskId":null,"runId":null,)"
           R"("blocker":null,"decisionMutable":true,"decisionRecorded":false,)"
           R"("pmHandoffStatus":null})",
           R"({"status":"blocked","decision":"continue",)"
           R"("taskId":"00000000-0000-4000-8000-000000000001",)"
           R"("runId":"task-run-00000000-0000-4000-8000-000000000002",)"
           R"("blocker":{"code":"cancelled","message":"Stopped.","nextAction":"none","field":"x"},)"
           R"("decisionMutable":false,"decisionRecorded":true,"pmHandoffStatus":"started"})",
       }) {
    auto read = read_continuation(parsed(text));
    ASSERT_TRUE(read) << text << ": " << read.error().message;
    json::Value out;
    write_continuation(*read, out);
    EXPECT_EQ(json::write(out).value(), text);
  }
}

}  // namespace
}  // namespace caldermoss::imports::review_continuation
