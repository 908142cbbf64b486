// The authority of a save, the save intent and its stored form, the context around it, the
// vault's receipt and the outcome reported back.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "imports/environment/private/environment_private.hpp"
#include "imports/environment/view/validation/environment_view_validation.hpp"

namespace caldermoss::imports {
namespace {

using namespace environment_fixture;
using namespace environment_private;

// Builds a chain of valid save records, then checks which changes make them invalid and how they
// are written as JSON and read back. vault_receipt() holds intent(), which holds authority(), so a
// value changed in an inner builder reaches the outer records and has to stay consistent with
// them. The tests of rules hand expect_validity a valid base and a table of named edits with the
// expected answer. The tests of form write a record, add, drop or null members in the JSON, and
// read it again.
EnvironmentAuthority authority() {
  EnvironmentAuthority a;
  a.authority_ref = ref(800);
  a.import_ref = ref(1);
  a.project_id = ref(801);
  a.import_revision = 7;
  a.source_revision = 4;
  a.baseline_sha = hex(40);
  a.proposal = proposal();
  a.configuration_ref = ref(300);
  a.environment_revision = 5;
  a.request_ref = ref(500);
  a.request_revision = 2;
  a.expected_vault_revision = 3;
  a.sidecar_generation = ref(802);
  a.native_generation = ref(803);
  return a;
}

// The requirement reference is 200 + n, so key(4, ...) belongs to ref(204), the reference that
// intent() defers. A key starts with blank values refused and no file selected; intent() sets
// those afterwards where it needs them.
NativeEnvironmentKey key(unsigned n, std::string name, Classification c) {
  return {ref(200 + n), std::move(name), c, false, std::nullopt};
}

// API_KEY replaced from a file, DATABASE_URL kept, PUBLIC_URL blank allowed, TOKEN_FILE deferred.
NativeSaveIntent intent() {
  NativeSaveIntent i;
  i.authority = authority();
  i.operation_id = ref(601);
  i.input_digest = hex(64, 'c');
  i.snapshot_proof_ref = ref(301);
  i.selection_digest = hex(64, 'b');
  i.native_submission_ref = ref(602);
  i.files = {file(1, 0)};
  i.keys = {key(1, "API_KEY", Classification::credential),
            key(2, "DATABASE_URL", Classification::ordinary),
            key(3, "PUBLIC_URL", Classification::public_value),
            key(4, "TOKEN_FILE", Classification::file)};
  // A selected file has to be one of the intent's own files, so ref(101) must stay the reference
  // of file(1, 0). Selecting ref(9) instead is one of the refused cases below.
  i.keys[0].selected_file_ref = ref(101);
  // PUBLIC_URL is in none of the three lists that follow. Allowing it to be blank is what lets
  // vault_receipt() report it as stored blank.
  i.keys[2].allow_blank = true;
  i.replace_keys = {"API_KEY"};
  i.reuse_keys = {"DATABASE_URL"};
  // Deferral goes by requirement reference, while the two lists above go by key name. TOKEN_FILE
  // has to be deferred because a file key that is not makes the intent invalid.
  i.defer_requirement_ids = {ref(204)};
  return i;
}

// The prior revision 3 must equal expected_vault_revision in authority(); the save then moves the
// vault to 4. The three lists are the saved, reused and blank keys, and between them they name
// every key of the intent once except the deferred TOKEN_FILE.
NativeVaultReceipt vault_receipt() {
  return {intent(),
          ref(900),
          3,
          4,
          {"API_KEY"},
          {"DATABASE_URL"},
          {"PUBLIC_URL"},
          "2025-01-31T09:30:00Z"};
}

// Several members stand or fall together: a configuration goes with an environment revision above
// 0, and a request needs both its own revision and a configuration. Revisions stop at 2^53 - 1,
// the last value before whole numbers lose exactness in a double.
TEST(EnvironmentAuthority, Rules) {
  expect_validity<EnvironmentAuthority>(
      authority(),
      {
          {"import revision 0", [](auto& a) { a.import_revision = 0; }, false},
          {"import revision 2^53 - 1", [](auto& a) { a.import_revision = kMax; }, true},
          {"import revision 2^53", [](auto& a) { a.import_revision = kMax + 1; }, false},
          {"source revision 2^53", [](auto& a) { a.source_revision = kMax + 1; }, false},
          {"request revision 0", [](auto& a) { a.request_revision = 0; }, false},
          {"no configuration, no request, environment 0",
           [](auto& a) {
             // All four linked members are cleared together, which gives the valid state before
             // any configuration exists. An expected vault revision of 0 is accepted as well.
             a.configuration_ref.reset();
             a.environment_revision = 0;
             a.request_ref.reset();
             a.request_revision.reset();
             a.expected_vault_revision = 0;
           },
           true},
          {"environment 2^53", [](auto& a) { a.environment_revision = kMax + 1; }, false},
          {"vault 2^53", [](auto& a) { a.expected_vault_revision = kMax + 1; }, false},
          {"environment 0 with a configuration", [](auto& a) { a.environment_revision = 0; },
           false},
          {"environment 3 without a configuration",
           [](auto& a) {
             // The request is cleared too, so the environment revision left above 0 is the one
             // thing at odds with the absent configuration.
             a.configuration_ref.reset();
             a.request_ref.reset();
             a.request_revision.reset();
           },
           false},
          {"a request without its revision", [](auto& a) { a.request_revision.reset(); }, false},
          {"a request without a configuration",
           [](auto& a) {
             // Configuration and environment revision agree here, both being absent or 0, so the
             // refusal comes from the request that remains.
             a.configuration_ref.reset();
             a.environment_revision = 0;
           },
           false},
          {"baseline of 64", [](auto& a) { a.baseline_sha = hex(64); }, true},
          {"baseline of 41", [](auto& a) { a.baseline_sha = hex(41); }, false},
          {"baseline in capitals", [](auto& a) { a.baseline_sha = hex(40, 'F'); }, false},
          {"upper-case reference",
           [](auto& a) { a.authority_ref = "ABCDEF01-0000-4000-8000-0000000000AB"; }, true},
          {"version digit 9",
           [](auto& a) { a.authority_ref = "00000001-0000-9000-8000-000000000001"; }, false},
      });
}

TEST(EnvironmentAuthority, FormAndEquality) {
  EnvironmentAuthority bare = authority();
  bare.configuration_ref.reset();
  bare.environment_revision = 0;
  bare.request_ref.reset();
  bare.request_revision.reset();
  // Unset members are written as null and not left out, because the reader needs every name to be
  // present: dropping requestRevision further down makes the read fail.
  const Json value = written(bare);
  for (const char* member : {"configurationRef", "requestRef", "requestRevision"})
    EXPECT_TRUE(value.at(member).is_null()) << member;
  EXPECT_EQ(read<EnvironmentAuthority>(value), bare);

  const Json full = written(authority());
  Json missing = full;
  missing.erase("requestRevision");
  EXPECT_FALSE(read<EnvironmentAuthority>(missing));
  Json extra = full;
  extra["more"] = 1;
  EXPECT_FALSE(read<EnvironmentAuthority>(extra));
  // A name given twice never reaches the record: the reader refuses it.
  const auto twice = json::parse(R"({"importRef":")" + ref(1) + R"(",)" + full.dump().substr(1));
  // The text is a new opening with importRef, followed by the full object without its first brace.
  // Both copies hold ref(1), so even a repeat that agrees is refused. The assertion comes first
  // because error() is meant for a failed parse.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, json::ReadErrorKind::duplicate_member);
  Json array = Json::array();
  // A record can also be read from a plain array of its values, matched by position. This relies
  // on items() giving the members in the order in which they were written.
  for (const auto& item : full.items())
    array.push_back(item.value());
  EXPECT_EQ(read<EnvironmentAuthority>(array), authority());
  // One value short is refused, so the tail of an array is not filled in with defaults.
  array.erase(array.end() - 1);
  EXPECT_FALSE(read<EnvironmentAuthority>(array));

  EnvironmentAuthority cased = authority();
  // The two project ids differ only in the case of their last letter. Both are valid, yet the
  // records are unequal, because references are compared as text.
  cased.project_id = "00000321-0000-4000-8000-00000000032A";
  EnvironmentAuthority lower = cased;
  lower.project_id = "00000321-0000-4000-8000-00000000032a";
  EXPECT_TRUE(cased.valid() && lower.valid());
  EXPECT_NE(cased, lower);
  EnvironmentAuthority other = authority();
  other.sidecar_generation = ref(804);
  EXPECT_NE(other, authority());

  Json key_value = written(intent().keys[1]);
  EXPECT_TRUE(key_value.at("selectedFileRef").is_null());
  EXPECT_TRUE(read<NativeEnvironmentKey>(key_value));
  key_value["allowBlank"] = "true";
  EXPECT_FALSE(read<NativeEnvironmentKey>(key_value));
  key_value.erase("selectedFileRef");
  // The flag is a boolean again, so the missing selectedFileRef is the sole reason left for the
  // refusal.
  key_value["allowBlank"] = false;
  EXPECT_FALSE(read<NativeEnvironmentKey>(key_value));
}

TEST(NativeSaveIntent, Rules) {
  // Replaces all keys with n credentials named KEY_0, KEY_1 and so on, with references from
  // ref(1200) up. That 500 of them are valid with no list naming them shows that an intent need
  // not state what happens to a key.
  const auto keys = [](std::size_t n) {
    return [n](NativeSaveIntent& i) {
      i.keys.clear();
      // The lists have to be emptied along with the keys, since a name or requirement that belongs
      // to no key makes the intent invalid.
      i.replace_keys.clear();
      i.reuse_keys.clear();
      i.defer_requirement_ids.clear();
      for (std::size_t k = 0; k < n; ++k)
        i.keys.push_back(key(static_cast<unsigned>(1000 + k), fmt::format("KEY_{}", k),
                             Classification::credential));
    };
  };
  expect_validity<NativeSaveIntent>(
      intent(),
      {
          {"16 files",
           [](auto& i) {
             // The loop yields file(1, 0) to file(16, 15), so references and precedences are
             // distinct. file(1, 0) stays among them because API_KEY still selects it.
             i.files.clear();
             for (unsigned n = 0; n < 16; ++n)
               i.files.push_back(file(n + 1, n));
           },
           true},
          {"17 files", [](auto& i) { i.files.resize(17, file(1, 0)); }, false},
          {"500 keys", keys(500), true},
          {"501 keys", keys(501), false},
          {"keys of one letters", [](auto& i) { i.keys[1].key = "api_key"; }, false},
          {"two keys of one requirement",
           [](auto& i) { i.keys[1].requirement_ref = i.keys[0].requirement_ref; }, false},
          {"a blank credential", [](auto& i) { i.keys[0].allow_blank = true; }, false},
          {"a file of none", [](auto& i) { i.keys[0].selected_file_ref = ref(9); }, false},
          {"a file with no files", [](auto& i) { i.files.clear(); }, false},
          {"replaced and kept", [](auto& i) { i.reuse_keys.push_back("API_KEY"); }, false},
          {"a replaced name of no key", [](auto& i) { i.replace_keys.push_back("OTHER"); }, false},
          {"a deferred key kept", [](auto& i) { i.reuse_keys.push_back("TOKEN_FILE"); }, false},
          {"a deferred requirement of no key",
           [](auto& i) { i.defer_requirement_ids.push_back(ref(9)); }, false},
          {"a file key not deferred", [](auto& i) { i.defer_requirement_ids.clear(); }, false},
          {"a reserved key not deferred", [](auto& i) { i.keys[1].key = "expo_token"; }, false},
          {"a digest with a capital", [](auto& i) { i.input_digest = hex(63, 'c') + "C"; }, false},
          {"a digest of 65", [](auto& i) { i.input_digest = hex(65, 'c'); }, false},
          {"an authority without a request",
           [](auto& i) {
             // Both members go, so that no revision is left without its request. An authority may
             // be valid without a request, but a save intent needs one.
             i.authority.request_ref.reset();
             i.authority.request_revision.reset();
           },
           false},
      });
}

// The stored form is compact text with members in declared order, from authority to
// deferRequirementIds. The same intent gives the same text each time.
TEST(NativeSaveIntent, StoredForm) {
  const std::string text = stored_form(intent());
  EXPECT_TRUE(text.starts_with(R"({"authority":{"authorityRef":")")) << text;
  EXPECT_TRUE(text.ends_with(R"("deferRequirementIds":[")" + ref(204) + R"("]})")) << text;
  // The search covers values as well as separators, so it holds as long as no label or name in the
  // fixture contains a space.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(stored_form(intent()), text);
  EXPECT_EQ(read_stored_form(text), intent());
  // A newline after the object is tolerated, while other text after it is refused.
  EXPECT_EQ(read_stored_form(text + "\n"), intent());
  EXPECT_FALSE(read_stored_form(text + "x"));

  // Only quote, backslash and controls are escaped; DEL and other characters stay as they are.
  NativeSaveIntent labelled = intent();
  labelled.files[0].label = "a\"b\\c\x01\x7f\xc3\xa9\t";
  EXPECT_NE(stored_form(labelled).find(R"("label":"a\"b\\c\u0001)"
                                       "\x7f\xc3\xa9"
                                       R"(\t")"),
            std::string::npos);

  Json value = *json::parse(text);
  // The intent has eleven members, so one unknown name makes twelve and the read fails.
  Json twelve = value;
  twelve["more"] = 1;
  Json no_defer = value;
  no_defer.erase("deferRequirementIds");
  Json null_defer = value;
  // An empty list must be written as an empty array; neither null nor a missing member stands for
  // it.
  null_defer["deferRequirementIds"] = nullptr;
  for (const Json& refused : {twelve, no_defer, null_defer})
    EXPECT_FALSE(read<NativeSaveIntent>(refused)) << refused.dump();
  Json array = Json::array();
  for (const auto& item : value.items())
    array.push_back(item.value());
  EXPECT_EQ(read<NativeSaveIntent>(array), intent());
}

// An unissued operation excludes both a save intent and a replay, whereas those two may occur
// together. A replay has to be of the import named in the authority.
TEST(NativeEnvironmentContext, Rules) {
  NativeEnvironmentContext bare{authority(), std::nullopt, std::nullopt, std::nullopt};
  const Json nulls = written(bare);
  EXPECT_EQ(read<NativeEnvironmentContext>(nulls), bare);
  Json missing = nulls;
  missing.erase("unissuedOperationId");
  EXPECT_FALSE(read<NativeEnvironmentContext>(missing));

  // The smallest view that is valid: an import and a revision. Its revision 1 differs from the
  // authority's 7 and is still accepted, so the two are not compared.
  environment_view::EnvironmentView replay;
  replay.import_ref = ref(1);
  replay.revision = 1;
  expect_validity<NativeEnvironmentContext>(
      bare,
      {
          {"an intent", [](auto& c) { c.save_intent = intent(); }, true},
          {"an unissued operation", [](auto& c) { c.unissued_operation_id = ref(700); }, true},
          {"an intent and an unissued operation",
           [](auto& c) {
             c.save_intent = intent();
             c.unissued_operation_id = ref(700);
           },
           false},
          {"a replay and an unissued operation",
           [&replay](auto& c) {
             c.replay_view = replay;
             c.unissued_operation_id = ref(700);
           },
           false},
          {"an intent and a replay of the import",
           [&replay](auto& c) {
             c.save_intent = intent();
             c.replay_view = replay;
           },
           true},
          {"a replay of another import",
           [&replay](auto& c) {
             c.replay_view = replay;
             // The change is made to the context's own copy, so the captured replay keeps ref(1).
             c.replay_view->import_ref = ref(2);
           },
           false},
      });
}

// The receipt is checked against the intent it carries: every key that is not deferred must be
// reported once, in a list that its instructions allow.
TEST(NativeVaultReceipt, Rules) {
  expect_validity<NativeVaultReceipt>(
      vault_receipt(),
      {
          {"no change in revision", [](auto& r) { r.vault_revision = 3; }, true},
          {"revision 2^53", [](auto& r) { r.vault_revision = kMax + 1; }, false},
          {"a prior revision not expected", [](auto& r) { r.prior_vault_revision = 2; }, false},
          {"committed with an offset",
           [](auto& r) { r.committed_at = "2025-01-31T09:30:00+00:00"; }, false},
          {"committed with a small z", [](auto& r) { r.committed_at = "2025-01-31T09:30:00z"; },
           false},
          {"a deferred key named", [](auto& r) { r.saved_keys.push_back("TOKEN_FILE"); }, false},
          {"a key named twice", [](auto& r) { r.saved_keys.push_back("PUBLIC_URL"); }, false},
          {"a key left out", [](auto& r) { r.blank_config_keys.clear(); }, false},
          {"a kept key reported saved",
           [](auto& r) {
             // Each key is still named once here. What is wrong is the list, since the intent said
             // to keep DATABASE_URL and not to replace it.
             r.saved_keys.push_back("DATABASE_URL");
             r.reused_keys.clear();
           },
           false},
          {"a blank key without allowBlank",
           [](auto& r) {
             r.saved_keys = {"API_KEY", "PUBLIC_URL"};
             // DATABASE_URL comes from key() with blank refused, so it may not be reported as
             // stored blank.
             r.blank_config_keys = {"DATABASE_URL"};
             r.reused_keys.clear();
           },
           false},
          {"a kept key stored blank",
           [](auto& r) {
             // With blank allowed, a key the intent keeps may be reported blank instead of reused.
             // The order of names in the list does not matter.
             r.intent.keys[1].allow_blank = true;
             r.reused_keys.clear();
             r.blank_config_keys = {"PUBLIC_URL", "DATABASE_URL"};
           },
           true},
      });
}

// Unlike the stored intent, the receipt around it has its names sorted by byte. Comparing
// positions leaves the test independent of the values.
TEST(NativeCommitResult, WrittenWithMembersInByteOrder) {
  const std::string receipt = json::write(to_value(vault_receipt())).value();
  std::vector<std::size_t> at;
  for (const char* member :
       {"\"blankConfigKeys\"", "\"committedAt\"", "\"intent\"", "\"priorVaultRevision\"",
        "\"receiptRef\"", "\"reusedKeys\"", "\"savedKeys\"", "\"vaultRevision\""})
    at.push_back(receipt.find(member));
  EXPECT_TRUE(std::ranges::is_sorted(at)) << receipt;
  // Position 1 is just after the opening brace, so no other member can come before this one.
  EXPECT_EQ(receipt.find("\"blankConfigKeys\""), 1u);

  // The values are given as operation, stage authority, attestation and time, but are written
  // sorted by name. The absent stage authority appears as null and is not left out.
  const Json ack = acknowledgement(
      ref(800), NotIssued{ref(700), std::nullopt, ref(701), "2025-01-31T09:30:00Z"});
  EXPECT_EQ(json::write(ack).value(),
            R"({"authorityRef":")" + ref(800) + R"(","result":{"attestationRef":")" + ref(701) +
                R"(","checkedAt":"2025-01-31T09:30:00Z","operationId":")" + ref(700) +
                R"(","outcome":"not_issued","stageAuthorityRef":null}})");
  const Json committed = to_value(NativeCommitResult{Committed{vault_receipt()}});
  EXPECT_EQ(committed.at("outcome"), "committed");
  EXPECT_EQ(committed.at("receipt").at("intent").begin().key(), "authority");
}

}  // namespace
}  // namespace caldermoss::imports
