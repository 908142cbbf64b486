/*
 * Tests the envelope that wraps import replies, with its ok flag and either a result or an error.
 * Decoding picks the arm from the keys present and refuses malformed text, while valid()
 * separately checks that ok agrees with the arm and that the content keeps its rules. The same
 * decoder is run with a single record, a nullable record and a list, and encoding is checked as
 * exact text.
 */
#include "imports/types/import_result.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "imports/types/status_view.hpp"

namespace caldermoss::imports::types {
namespace {

// Members stand in the order the encoder writes them, because this text is also compared with
// encoded output further down.
const std::string kReceipt =
    R"({"importRef":"3f2c8a9e-1b4d-4c6e-8f0a-2b3c4d5e6f70","revision":2,"created":true,)"
    R"("status":"waiting","stage":"source","nextAction":"review_source",)"
    R"("uiRef":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"})";
const std::string kError =
    R"({"code":"not_found","message":"No such import.","nextAction":"choose_source"})";

// The none value means that decoding itself fails, which is different from a decoded failure arm.
enum class Arm { none, success, failure };

struct EnvelopeCase {
  const char* name;
  std::string body;
  Arm arm;     // what it decodes as; none when it does not decode
  bool valid;  // only for a decoded envelope
  // GoogleTest finds this by argument lookup and prints the case name in place of the struct's raw
  // bytes.
  friend void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }
};

class ReceiptEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(ReceiptEnvelope, DecodesStrictly) {
  const auto& c = GetParam();
  auto envelope = decode_import_result<RequestReceiptForm>(c.body);
  // Without an envelope there is nothing more to ask, so the valid column of these rows is not
  // looked at.
  if (c.arm == Arm::none) {
    EXPECT_FALSE(envelope.has_value());
    return;
  }
  ASSERT_TRUE(envelope.has_value()) << envelope.error().message;
  // The arm is checked apart from validity, since an envelope can decode into one arm and still
  // contradict its ok flag.
  EXPECT_EQ(envelope->is_success(), c.arm == Arm::success);
  EXPECT_EQ(envelope->valid(), c.valid);
}

// Key order and a trailing newline do not matter, but a repeated ok, both arms at once, an unknown
// key or text after the object stop decoding. A contradiction such as ok false with a result does
// decode, as a success that is not valid. An error message of 500 characters is valid and one of
// 501 is not. The names become test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiptEnvelope,
    ::testing::Values(
        EnvelopeCase{"success", R"({"ok":true,"result":)" + kReceipt + "}", Arm::success, true},
        EnvelopeCase{"resultFirst", R"({"result":)" + kReceipt + R"(,"ok":true})", Arm::success,
                     true},
        EnvelopeCase{"failure", R"({"ok":false,"error":)" + kError + "}", Arm::failure, true},
        EnvelopeCase{"okFalseWithResult", R"({"ok":false,"result":)" + kReceipt + "}", Arm::success,
                     false},
        EnvelopeCase{"okTrueWithError", R"({"ok":true,"error":)" + kError + "}", Arm::failure,
                     false},
        EnvelopeCase{"extraMember", R"({"ok":true,"result":)" + kReceipt + R"(,"extra":1})",
                     Arm::none, false},
        EnvelopeCase{"bothArms",
                     R"({"ok":false,"error":)" + kError + R"(,"result":)" + kReceipt + "}",
                     Arm::none, false},
        EnvelopeCase{"okString", R"({"ok":"true","result":)" + kReceipt + "}", Arm::none, false},
        EnvelopeCase{"okNumber", R"({"ok":1,"result":)" + kReceipt + "}", Arm::none, false},
        EnvelopeCase{"okTwice", R"({"ok":true,"ok":true,"result":)" + kReceipt + "}", Arm::none,
                     false},
        EnvelopeCase{"okOnly", R"({"ok":true})", Arm::none, false},
        EnvelopeCase{"failureWithoutError", R"({"ok":false})", Arm::none, false},
        EnvelopeCase{"nullResult", R"({"ok":true,"result":null})", Arm::none, false},
        EnvelopeCase{"badResult", R"({"ok":true,"result":{"importRef":"x"}})", Arm::none, false},
        EnvelopeCase{"badErrorCode",
                     R"({"ok":false,"error":{"code":"nope","message":"M.","nextAction":"none"}})",
                     Arm::none, false},
        EnvelopeCase{"trailingNewline", R"({"ok":false,"error":)" + kError + "}\n", Arm::failure,
                     true},
        EnvelopeCase{"trailingCharacter", R"({"ok":false,"error":)" + kError + "}x", Arm::none,
                     false},
        EnvelopeCase{"secondValue", R"({"ok":false,"error":)" + kError + "}{}", Arm::none, false},
        EnvelopeCase{"notAnObject", R"([true])", Arm::none, false},
        EnvelopeCase{"message501",
                     R"({"ok":false,"error":{"code":"cancelled","nextAction":"none","message":")" +
                         std::string(501, 'm') + "\"}}",
                     Arm::failure, false},
        EnvelopeCase{"message500",
                     R"({"ok":false,"error":{"code":"cancelled","nextAction":"none","message":")" +
                         std::string(500, 'm') + "\"}}",
                     Arm::failure, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ImportResult, NoArmErrorHasTheFixedText) {
  // With a plain record the result key is required, so ok alone matches neither arm.
  auto envelope = decode_import_result<RequestReceiptForm>(R"({"ok":true})");
  ASSERT_FALSE(envelope.has_value());
  EXPECT_EQ(envelope.error().message,
            "data did not match any variant of untagged enum ImportResult");
}

TEST(ImportResult, OptionalRecordMayBeAbsentOrNull) {
  // A nullable result makes both of these readable, though the plain record form refuses the same
  // two bodies above.
  for (const char* body : {R"({"ok":true})", R"({"ok":true,"result":null})"}) {
    auto envelope = decode_import_result<NullableForm<RequestReceiptForm>>(body);
    ASSERT_TRUE(envelope.has_value()) << body;
    ASSERT_TRUE(envelope->is_success());
    EXPECT_FALSE(envelope->result()->has_value());
    EXPECT_TRUE(envelope->valid());
    // The two spellings are not told apart after decoding: an absent result is written back as an
    // explicit null.
    EXPECT_EQ(encode_import_result<NullableForm<RequestReceiptForm>>(*envelope).value(),
              R"({"ok":true,"result":null})");
  }
  auto present = decode_import_result<NullableForm<RequestReceiptForm>>(R"({"ok":true,"result":)" +
                                                                        kReceipt + "}");
  ASSERT_TRUE(present.has_value());
  EXPECT_TRUE(present->result()->has_value());
  // The arm is told by its keys: without "error" this is a success that says not ok.
  auto not_ok = decode_import_result<NullableForm<RequestReceiptForm>>(R"({"ok":false})");
  ASSERT_TRUE(not_ok.has_value());
  EXPECT_TRUE(not_ok->is_success());
  EXPECT_FALSE(not_ok->valid());
}

TEST(ImportResult, ListOfViewsIsValidOnlyWhenEveryViewIs) {
  const std::string view =
      R"({"importRef":"3f2c8a9e-1b4d-4c6e-8f0a-2b3c4d5e6f70","revision":1,"label":"A",)"
      R"("sourceLabel":null,"stage":"source","status":"waiting","summary":"Waiting.",)"
      R"("nextAction":"none","blocker":null,"capabilities":[],"report":null,)"
      R"("continuationStatus":"not_required","uiRef":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"})";
  // The pattern and its replacement are 12 characters each, so just the digit changes. Revision 0
  // still decodes, and it is valid() that turns it down.
  std::string bad = view;
  bad.replace(bad.find(R"("revision":1)"), 12, R"("revision":0)");

  // An empty list has no view that could break a rule, so it is valid.
  auto empty = decode_import_result<ListForm<StatusViewForm>>(R"({"ok":true,"result":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->valid());

  auto good = decode_import_result<ListForm<StatusViewForm>>(R"({"ok":true,"result":[)" + view +
                                                             "," + view + "]}");
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->valid());
  EXPECT_EQ(good->result()->size(), 2u);

  // One bad view spoils the whole envelope, even though the first is fine and the list decoded.
  auto mixed = decode_import_result<ListForm<StatusViewForm>>(R"({"ok":true,"result":[)" + view +
                                                              "," + bad + "]}");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_FALSE(mixed->valid());
}

TEST(ImportResult, EncodesOkFirstWithTheStoredValue) {
  // The input has the result first and the output has ok first, so the encoder sets its own order
  // and does not echo the text it was given.
  auto success =
      decode_import_result<RequestReceiptForm>(R"({"result":)" + kReceipt + R"(,"ok":true})");
  ASSERT_TRUE(success.has_value());
  EXPECT_EQ(encode_import_result<RequestReceiptForm>(*success).value(),
            R"({"ok":true,"result":)" + kReceipt + "}");

  // A failure made in code has no text behind it, which tests the encoder on values alone. The
  // error object has its own fixed order: code, message, nextAction.
  const auto failure = ImportResult<RequestReceipt>::failure(native_errors::import_changed());
  EXPECT_EQ(encode_import_result<RequestReceiptForm>(failure).value(),
            R"({"ok":false,"error":{"code":"revision_conflict","message":"This import changed. )"
            R"(Refresh before continuing.","nextAction":"review_project"}})");
}

}  // namespace
}  // namespace caldermoss::imports::types
