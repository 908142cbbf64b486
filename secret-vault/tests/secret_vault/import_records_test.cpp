// The stored text of import operations and fences, the equality proof, and the fresh references
// and times that receipts carry.

#include <gtest/gtest.h>

#include <string>

#include "import_fixture.hpp"
#include "secret_vault/detail/import_record.hpp"
#include "secret_vault/detail/import_storage.hpp"

namespace caldermoss::secret_vault {
namespace {

using namespace testing;
namespace storage = detail::import_storage;

// The reference holds an escaped quote, so comparisons against this text also exercise escaping.
// It is embedded in the stored record below and must match write_scope byte for byte, member order
// included.
const std::string kScopeText =
    R"({"importRef":"imp\"1","projectId":"p1","operationId":"op-1","authorityRef":"a",)"
    R"("snapshotProofRef":"s","submissionRef":"u","expectedRevision":3})";

// A staged record as the writer produces it: a value without source, control characters,
// non-ASCII text and a solidus written as themselves.
std::string staged_text() {
  // Thirty-two numbers, 0, 8, 16 up to 31 * 8 = 248, so every element fits in one byte.
  std::string proof = "[";
  for (int i = 0; i < 32; ++i)
    proof += (i ? "," : "") + std::to_string(i * 8);
  proof += "]";
  return R"({"scope":)" + kScopeText + R"(,"binding":"b/\n\u0001","privateProof":"pp",)" +
         R"("values":[{"sourceRef":null,"key":"K","value":"v\t\"é\u001f"},)" +
         R"({"sourceRef":".env","key":"K","value":""}],"equalityProof":)" + proof +
         R"(,"receipt":null,"abort":null})";
}

TEST(ImportRecordTest, ReadsAndWritesBackTheSameText) {
  const std::string text = staged_text();
  auto record = detail::read_stored_import(text);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->scope.import_ref, "imp\"1");
  ASSERT_EQ(record->values.size(), 2u);
  EXPECT_FALSE(record->values[0].source_ref);
  EXPECT_TRUE(record->values[0].value.equals("v\t\"\xc3\xa9\x1f"));
  EXPECT_EQ(record->state_text(), "staged");
  auto written = detail::write_stored_import(*record);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->reveal(), text);

  // The scope's own text is the fixed form the equality proof hashes.
  EXPECT_EQ(detail::write_scope(record->scope), kScopeText);

  // A committed record round-trips too, with its receipt in declared order.
  record->values.clear();
  // The record text has no state member. The state follows from the last two members: both null
  // reads as staged, and a receipt reads as committed.
  record->private_proof.clear();
  // The members are filled by position: prior revision 3, revision 4, then saved, reused and blank
  // keys. The empty reused list must come out as [] rather than be dropped.
  record->receipt = ImportEnvironmentReceipt{
      record->scope, "intent", "ref", 3, 4, {"A"}, {}, {"B", "C"}, "2024-01-02T03:04:05.5Z"};
  auto committed = detail::write_stored_import(*record);
  ASSERT_TRUE(committed);
  EXPECT_NE(committed->reveal().find(R"("receipt":{"scope":{"importRef")"), std::string_view::npos);
  EXPECT_NE(committed->reveal().find(
                R"("intent":"intent","receiptRef":"ref","priorRevision":3,"revision":4,)"
                R"("savedKeys":["A"],"reusedKeys":[],"blankKeys":["B","C"],)"
                R"("committedAt":"2024-01-02T03:04:05.5Z"},"abort":null})"),
            std::string_view::npos);
  auto again = detail::read_stored_import(committed->reveal());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state_text(), "committed");
  EXPECT_EQ(again->receipt, record->receipt);
}

TEST(ImportRecordTest, OptionalMembersMayBeMissingAndNothingElse) {
  std::string missing = staged_text();
  // The counts are the lengths of the searched texts: 15 characters for the receipt member plus 13
  // for the abort member make 28, and the null source with its trailing comma is 17. Changing a
  // pattern means changing its count.
  missing.replace(missing.find(R"(,"receipt":null,"abort":null)"), 28, "");
  missing.replace(missing.find(R"("sourceRef":null,)"), 17, "");
  auto record = detail::read_stored_import(missing);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->state_text(), "staged");
  EXPECT_FALSE(record->values[0].source_ref);

  struct Case {
    const char* what;
    std::string from;
    std::string to;
  };
  // Each pair replaces the first match in a good record, so a case carries a single defect. The
  // byte case keeps 32 elements and breaks only the range, 3.0 is refused although it equals 3,
  // and 9223372036854775808 is one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"extra top-level member", R"("abort":null})", R"("abort":null,"x":1})"},
      {"extra member in the scope", R"("expectedRevision":3})", R"("expectedRevision":3,"x":1})"},
      {"extra member in a value", R"("key":"K","value":""})", R"("key":"K","value":"","x":1})"},
      {"repeated member", R"("binding":)", R"("binding":"x","binding":)"},
      {"missing required member", R"("privateProof":"pp",)", ""},
      {"byte above 255", "[0,8,", "[256,8,"},
      {"float revision", R"("expectedRevision":3})", R"("expectedRevision":3.0})"},
      {"revision beyond 64 bits", R"("expectedRevision":3})",
       R"("expectedRevision":9223372036854775808})"},
      {"content after the record", R"("abort":null})", R"("abort":null}x)"},
      {"value that is not text", R"("value":"")", R"("value":null)"},
  };
  for (const auto& c : cases) {
    std::string text = staged_text();
    const auto at = text.find(c.from);
    // A pattern that no longer occurs must stop the test here, because replace throws when given
    // npos as its position.
    ASSERT_NE(at, std::string::npos) << c.what;
    text.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(detail::read_stored_import(text)) << c.what;
  }
  // Trailing white space is accepted, whereas the x after the record in the cases above is not.
  EXPECT_TRUE(detail::read_stored_import(staged_text() + " \n\t\r"));
}

TEST(ImportRecordTest, FenceTextIsStrict) {
  // The empty binding is deliberate input: it has to be written as an empty string and read back
  // equal, not left out.
  const ImportEnvironmentUnissuedFence fence{
      {"p1", "imp", "op", ""}, "ref", "2024-01-01T00:00:00Z"};
  auto text = detail::write_fence(fence);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"subject":{"projectId":"p1","importRef":"imp","operationId":"op","binding":""},)"
            R"("attestationRef":"ref","checkedAt":"2024-01-01T00:00:00Z"})");
  auto back = detail::read_fence(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, fence);
  std::string inner = *text;
  // The 12 characters replaced are the whole binding member, which puts the extra member inside
  // the subject. The last check cuts off the closing brace instead and adds the extra member at
  // the top level.
  inner.replace(inner.find(R"("binding":"")"), 12, R"("binding":"","x":1)");
  EXPECT_FALSE(detail::read_fence(inner));
  EXPECT_FALSE(detail::read_fence(text->substr(0, text->size() - 1) + R"(,"x":1})"));
}

// The proof covers the staged values as a set, so swapping the first and third leaves it
// unchanged, while a change to any of the inputs tried below alters it.
TEST(ImportEqualityProofTest, DependsOnContentNotOnOrder) {
  auto base = import_stage();
  auto reordered = import_stage();
  std::swap(reordered.values[0], reordered.values[2]);
  auto p1 = storage::equality_proof(base);
  auto p2 = storage::equality_proof(reordered);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(*p1, *p2);

  // Every call starts from a fresh stage and changes one thing, so a differing proof can be put
  // down to that field alone.
  auto check_differs = [&](const char* what, auto change) {
    auto stage = import_stage();
    change(stage);
    auto p = storage::equality_proof(stage);
    ASSERT_TRUE(p);
    EXPECT_NE(*p, *p1) << what;
  };
  check_differs("value", [](auto& s) { s.values[1].value = SecretValue::copy_of("other"); });
  check_differs("binding", [](auto& s) { s.binding += " "; });
  check_differs("private proof", [](auto& s) { s.private_proof += " "; });
  check_differs("scope", [](auto& s) { s.scope.expected_revision = 1; });
  // A missing source and an empty source are different content. A proof that hashed both as zero
  // bytes would confuse them.
  auto absent = import_stage();
  absent.values.push_back(import_value("X", "v"));
  auto empty = import_stage();
  empty.values.push_back(import_value("X", "v", ""));
  EXPECT_NE(*storage::equality_proof(absent), *storage::equality_proof(empty));
  // Length prefixes keep field boundaries: moving a byte from key to value changes the proof.
  auto a = import_stage();
  // Joined without lengths, AB with c and A with Bc would both be ABc.
  a.values.clear();
  a.values.push_back(import_value("AB", "c"));
  auto b = import_stage();
  b.values.clear();
  b.values.push_back(import_value("A", "Bc"));
  EXPECT_NE(*storage::equality_proof(a), *storage::equality_proof(b));
}

TEST(ImportStorageTest, ReferencesAndTimestampsHaveTheirFormats) {
  for (int i = 0; i < 8; ++i) {
    auto ref = storage::reference();
    ASSERT_TRUE(ref);
    // A reference has the layout of a version 4 UUID: 32 lowercase hex digits and four dashes make
    // 36 characters, with the version digit at index 14 and the variant digit, one of 8, 9, a or
    // b, at index 19.
    ASSERT_EQ(ref->size(), 36u);
    EXPECT_EQ((*ref)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*ref)[19]), std::string_view::npos);
    for (std::size_t k : {8u, 13u, 18u, 23u})
      EXPECT_EQ((*ref)[k], '-');
    EXPECT_EQ(ref->find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
  auto at = storage::timestamp();
  ASSERT_TRUE(at);
  ASSERT_GE(at->size(), 20u);
  EXPECT_EQ(at->back(), 'Z');
  EXPECT_EQ((*at)[10], 'T');
  // Without a fraction the text has exactly 20 characters. A fraction starts with a dot at index
  // 19 and drops trailing zeros, so half a second is written .5Z and a whole second has no dot.
  if (at->size() > 20) {
    EXPECT_EQ((*at)[19], '.');
    EXPECT_NE((*at)[at->size() - 2], '0');
  }
}

}  // namespace
}  // namespace caldermoss::secret_vault
