/*
 * Checks how read_receipt turns a raw response body into either an admitted receipt or an error
 * that carries a kind and a message. One test walks the accepted spellings, one pins each refusal
 * to its exact error kind, and one covers the size limit. The tests share no state, and every body
 * is passed as plain text, so each table row stands alone.
 */
#include "shared/launch_preflight/launch_preflight.hpp"

#include <gtest/gtest.h>

#include <string>

namespace caldermoss::launch_preflight {
namespace {

TEST(LaunchAdmissionReceipt, ReadsEveryAcceptedForm) {
  // Two choices combine here: the receipt may be an object or a one-element array holding the
  // status by position, and the status may be a bare string or an object whose single key has a
  // null value. Surrounding whitespace is allowed.
  for (std::string_view body : {
           R"({"status":"admitted"})",
           R"(  {"status" : "admitted"} )",
           "\n\t{\"status\":{\"admitted\":null}}\r\n",
           R"(["admitted"])",
           R"([{"admitted":null}])",
       }) {
    auto receipt = read_receipt(body);
    ASSERT_TRUE(receipt.has_value()) << body << ": " << receipt.error().message;
    EXPECT_EQ(receipt->status, LaunchAdmissionStatus::admitted);
  }
}

TEST(LaunchAdmissionReceipt, RefusesEverythingElse) {
  using K = json::ReadErrorKind;
  struct Case {
    std::string_view body;
    K kind;
  };
  // The kind shows which rule fails. In {"admitted":1} the name is known but its value is not
  // null, giving wrong_type, while {"Admitted":null} has an unknown name, giving invalid_value. An
  // extra member is refused whether it comes before or after a good status.
  const Case cases[] = {
      {R"({"status":"Admitted"})", K::invalid_value},
      {R"({"status":"denied"})", K::invalid_value},
      {R"({"status":null})", K::wrong_type},
      {R"({"status":true})", K::wrong_type},
      {R"({"status":{"admitted":1}})", K::wrong_type},
      {R"({"status":{"admitted":null,"x":null}})", K::invalid_value},
      {R"({"status":{"Admitted":null}})", K::invalid_value},
      {R"({"status":{}})", K::invalid_value},
      {R"({"status":"admitted","reason":"x"})", K::unknown_member},
      {R"({"reason":"x","status":"admitted"})", K::unknown_member},
      {R"({})", K::missing_member},
      {R"({"status":"admitted","status":"admitted"})", K::duplicate_member},
      {R"([])", K::invalid_value},
      {R"(["admitted","admitted"])", K::invalid_value},
      {R"("admitted")", K::wrong_type},
      {R"(null)", K::wrong_type},
      {R"({"status":"admitted"} x)", K::trailing},
      {R"({"status":"admitted"}{})", K::trailing},
      {R"({"status":"admitted")", K::syntax},
      {"", K::syntax},
  };
  for (const auto& c : cases) {
    auto receipt = read_receipt(c.body);
    ASSERT_FALSE(receipt.has_value()) << c.body;
    EXPECT_EQ(receipt.error().kind, c.kind) << c.body << ": " << receipt.error().message;
  }
}

TEST(LaunchAdmissionReceipt, RefusesOversizedBodiesBeforeParsing) {
  // The object is 21 bytes, so the body is 21 over kMaxReceiptBytes. Trailing whitespace is
  // accepted elsewhere, which leaves size as the only ground for refusal.
  std::string body = R"({"status":"admitted"})" + std::string(kMaxReceiptBytes, ' ');
  auto receipt = read_receipt(body);
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().kind, json::ReadErrorKind::too_large);
}

}  // namespace
}  // namespace caldermoss::launch_preflight
