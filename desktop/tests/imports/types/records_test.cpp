/*
 * Holds the import records to two separate gates: decoding, which settles member names, enum
 * spelling and number types, and valid(), which settles lengths, ranges, identifier forms and
 * rules between members. The view, capability and receipt tests change a good JSON record, turn it
 * into text and read it back through the record's form. The tables state the outcome expected at
 * each gate, so a refusal at the wrong stage also fails. Other tests write records out again to
 * fix member order, and check the native errors and the marking of an interrupted view.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "imports/types/records_json.hpp"
#include "imports/types/safe_error.hpp"
#include "imports/types/status_view.hpp"

namespace caldermoss::imports::types {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kRef = "3f2c8a9e-1b4d-4c6e-8f0a-2b3c4d5e6f70";
constexpr const char* kUi = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
// Exactly 64 lower-case characters, the digest form the report cases accept; they derive their bad
// digests from it by swapping or dropping the first character.
const std::string kDigest(64, 'a');

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += unit;
  return out;
}

// A view that decodes and is valid as it stands, so a case that fails does so because of its own
// change. The members projectId, explorationState, stopRequested and discardPending are left out
// because a view may lack them; the nullable members sourceLabel, blocker and report are present
// as null because they may not be missing.
Json base_view() {
  return Json{{"importRef", kRef},
              {"revision", 3},
              {"label", "My project"},
              {"sourceLabel", nullptr},
              {"stage", "review"},
              {"status", "running"},
              {"summary", "Checking the source."},
              {"nextAction", "review_source"},
              {"blocker", nullptr},
              {"capabilities", Json::array()},
              {"report", nullptr},
              {"continuationStatus", "not_required"},
              {"uiRef", kUi}};
}

// Decodes and is valid unchanged. The blocker and repairScope members have to be there even when
// null: erasing blocker makes decoding fail.
Json base_capability() {
  return Json{{"key", "planning"},
              {"status", "blocked"},
              {"requiredReceiptRefs", Json::array()},
              {"blocker", nullptr},
              {"repairScope", nullptr}};
}

// Decodes through the text form, as records arrive.
template <class F>
std::expected<typename F::type, json::ReadError> decode(const Json& j) {
  // Dumping first means the reader meets real JSON text, so number spelling and member order are
  // part of what is tested, not just an in-memory value.
  return read_json<F>(j.dump());
}

// One change to base_view() with its expected result at each gate. When decodes is false there is
// no view to ask, so valid is not looked at and is written as false.
struct ViewCase {
  const char* name;
  std::function<void(Json&)> change;
  bool decodes;
  bool valid;
  friend void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }
};

class StatusViewTable : public ::testing::TestWithParam<ViewCase> {};

TEST_P(StatusViewTable, DecodesAndValidates) {
  const auto& c = GetParam();
  Json j = base_view();
  c.change(j);
  auto view = decode<StatusViewForm>(j);
  // Fatal on purpose: once the decoding result differs from the table, a verdict on validity would
  // mean nothing. The reader's message is printed when decoding failed unexpectedly.
  ASSERT_EQ(view.has_value(), c.decodes) << (view ? "" : view.error().message);
  if (view) {
    EXPECT_EQ(view->valid(), c.valid);
  }
}

const auto kNoop = [](Json&) {};

// Limits come in pairs around the edge, such as sourceLabel with 160 characters valid and 161 not.
// A revision of 0 or one past the maximum still decodes and fails valid(), while -1 and 1.5 fail
// decoding because they are not unsigned integers. A null projectId is read as absent, but null
// for explorationState, stopRequested or discardPending is refused. Case names become part of the
// test names, so they must stay unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rules, StatusViewTable,
    ::testing::Values(
        ViewCase{"base", kNoop, true, true},
        ViewCase{"revision0", [](Json& j) { j["revision"] = 0; }, true, false},
        ViewCase{"revisionMax", [](Json& j) { j["revision"] = 9007199254740991ULL; }, true, true},
        ViewCase{"revisionPastMax", [](Json& j) { j["revision"] = 9007199254740992ULL; }, true,
                 false},
        ViewCase{"revisionNegative", [](Json& j) { j["revision"] = -1; }, false, false},
        ViewCase{"revisionFraction", [](Json& j) { j["revision"] = 1.5; }, false, false},
        ViewCase{"nilImportRef",
                 [](Json& j) { j["importRef"] = "00000000-0000-0000-0000-000000000000"; }, true,
                 true},
        ViewCase{"badUiRef", [](Json& j) { j["uiRef"] = "not-a-uuid"; }, true, false},
        ViewCase{"badProjectId", [](Json& j) { j["projectId"] = "x"; }, true, false},
        ViewCase{"label120", [](Json& j) { j["label"] = repeat("\u00E9", 120); }, true, true},
        ViewCase{"label121", [](Json& j) { j["label"] = repeat("a", 121); }, true, false},
        ViewCase{"sourceLabel160", [](Json& j) { j["sourceLabel"] = repeat("s", 160); }, true,
                 true},
        ViewCase{"sourceLabel161", [](Json& j) { j["sourceLabel"] = repeat("s", 161); }, true,
                 false},
        ViewCase{"summary500", [](Json& j) { j["summary"] = repeat("s", 500); }, true, true},
        ViewCase{"summaryPath", [](Json& j) { j["summary"] = "Copied to /Users/me"; }, true, false},
        ViewCase{"projectIdNull", [](Json& j) { j["projectId"] = nullptr; }, true, true},
        ViewCase{"explorationNull", [](Json& j) { j["explorationState"] = nullptr; }, false, false},
        ViewCase{"stopNull", [](Json& j) { j["stopRequested"] = nullptr; }, false, false},
        ViewCase{"discardNull", [](Json& j) { j["discardPending"] = nullptr; }, false, false},
        ViewCase{"noSourceLabel", [](Json& j) { j.erase("sourceLabel"); }, false, false},
        ViewCase{"noBlocker", [](Json& j) { j.erase("blocker"); }, false, false},
        ViewCase{"noReport", [](Json& j) { j.erase("report"); }, false, false},
        ViewCase{"extraMember", [](Json& j) { j["extra"] = 1; }, false, false},
        ViewCase{"capitalStatus", [](Json& j) { j["status"] = "Running"; }, false, false},
        ViewCase{"labelNotString", [](Json& j) { j["label"] = 5; }, false, false},
        ViewCase{"explorationWithoutProject",
                 [](Json& j) {
                   // The status is the right one for an exploration state, so the missing
                   // projectId is what makes this view invalid; the next case adds it and passes.
                   j["status"] = "activated";
                   j["explorationState"] = "done";
                 },
                 true, false},
        ViewCase{"explorationActivated",
                 [](Json& j) {
                   j["status"] = "activated";
                   j["projectId"] = kUi;
                   j["explorationState"] = "done";
                 },
                 true, true},
        ViewCase{"explorationNotActivated",
                 [](Json& j) {
                   // Same project and exploration state as the valid case before it; changing the
                   // status alone breaks the rule that exploration belongs to an activated import.
                   j["status"] = "review_ready";
                   j["projectId"] = kUi;
                   j["explorationState"] = "done";
                 },
                 true, false},
        ViewCase{"stopWhenCancelled",
                 [](Json& j) {
                   // A stop request contradicts an import that is already cancelled or activated,
                   // but may stand beside a failed one, as the next two cases show.
                   j["status"] = "cancelled";
                   j["stopRequested"] = true;
                 },
                 true, false},
        ViewCase{"stopWhenActivated",
                 [](Json& j) {
                   j["status"] = "activated";
                   j["stopRequested"] = true;
                 },
                 true, false},
        ViewCase{"stopWhenFailed",
                 [](Json& j) {
                   j["status"] = "failed";
                   j["stopRequested"] = true;
                 },
                 true, true},
        ViewCase{"discardWhenStoppedNeedsAttention",
                 [](Json& j) {
                   // The one accepted combination for a pending discard in this table: status
                   // needs_attention together with a stop request that is true. The three cases
                   // after it each break one half.
                   j["status"] = "needs_attention";
                   j["stopRequested"] = true;
                   j["discardPending"] = true;
                 },
                 true, true},
        ViewCase{"discardWithoutStop",
                 [](Json& j) {
                   j["status"] = "needs_attention";
                   j["discardPending"] = true;
                 },
                 true, false},
        ViewCase{"discardStopFalse",
                 [](Json& j) {
                   // An explicit false counts the same as the absent stopRequested of the case
                   // before: neither supports a pending discard.
                   j["status"] = "needs_attention";
                   j["stopRequested"] = false;
                   j["discardPending"] = true;
                 },
                 true, false},
        ViewCase{"discardOtherStatus",
                 [](Json& j) {
                   j["status"] = "failed";
                   j["stopRequested"] = true;
                   j["discardPending"] = true;
                 },
                 true, false},
        ViewCase{"discardFalseAnywhere",
                 [](Json& j) {
                   // The status and stop rules apply to a discardPending that is true. A false one
                   // passes here with an activated status and no stop request at all.
                   j["status"] = "activated";
                   j["discardPending"] = false;
                 },
                 true, true},
        ViewCase{"invalidBlocker",
                 [](Json& j) {
                   // The blocker has the right shape, so the view decodes; its message is a single
                   // space, and the view's valid() has to look inside the blocker to refuse it.
                   j["blocker"] = Json{{"code", "cancelled"}, {"message", " "}, {"nextAction", "none"}};
                 },
                 true, false},
        ViewCase{"oneBadCapability",
                 [](Json& j) {
                   // The good capability comes first and the bad one second, so a check that
                   // stopped after the first element would wrongly pass this view.
                   Json bad = base_capability();
                   bad["requiredReceiptRefs"] = Json::array({repeat("r", 256)});
                   j["capabilities"] = Json::array({base_capability(), bad});
                 },
                 true, false},
        ViewCase{"capabilities",
                 [](Json& j) { j["capabilities"] = Json::array({base_capability()}); }, true, true},
        ViewCase{"report",
                 [](Json& j) { j["report"] = Json{{"ref", "report"}, {"revision", 0}, {"digest", kDigest}}; },
                 true, true},
        ViewCase{"reportUpperDigest",
                 [](Json& j) {
                   // One capital A and 63 lower-case letters keep the length at 64, leaving letter
                   // case as the only fault.
                   j["report"] = Json{{"ref", "r"}, {"revision", 1}, {"digest", "A" + kDigest.substr(1)}};
                 },
                 true, false},
        ViewCase{"reportShortDigest",
                 [](Json& j) {
                   j["report"] = Json{{"ref", "r"}, {"revision", 1}, {"digest", kDigest.substr(1)}};
                 },
                 true, false},
        ViewCase{"reportRef256",
                 [](Json& j) {
                   j["report"] = Json{{"ref", repeat("r", 256)}, {"revision", 1}, {"digest", kDigest}};
                 },
                 true, false},
        ViewCase{"reportExtraMember",
                 [](Json& j) {
                   // An unknown member is refused while decoding even inside a nested record,
                   // unlike the bad values in the report cases above, which decode and then fail
                   // valid().
                   j["report"] = Json{{"ref", "r"}, {"revision", 1}, {"digest", kDigest}, {"x", 1}};
                 },
                 false, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StatusView, EncodesInDeclarationOrderAndKeepsAbsentMembersOut) {
  Json j = base_view();
  // Null and absent are the same for projectId once decoded, so the text written below has no
  // projectId at all.
  j["projectId"] = nullptr;
  auto view = decode<StatusViewForm>(j);
  ASSERT_TRUE(view.has_value());
  auto text = write_json<StatusViewForm>(*view);
  ASSERT_TRUE(text.has_value());
  // Compares the exact text because member order is part of the expectation. Null for sourceLabel,
  // blocker and report is written out, since the reader refuses a view that lacks them.
  EXPECT_EQ(
      *text,
      std::string(R"({"importRef":")") + kRef +
          R"(","revision":3,"label":"My project","sourceLabel":null,"stage":"review",)"
          R"("status":"running","summary":"Checking the source.","nextAction":"review_source",)"
          R"("blocker":null,"capabilities":[],"report":null,"continuationStatus":"not_required",)"
          R"("uiRef":")" +
          kUi + R"("})");
  // Reading the written text back must give an equal view, which shows that dropping the null
  // projectId loses nothing.
  auto again = read_json<StatusViewForm>(*text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *view);
}

TEST(StatusView, MarkSourceInterruptedChangesOnlyARunningView) {
  // For these statuses the call must leave the whole view alone, so the comparison covers each
  // member through operator== instead of a few picked fields.
  for (const char* status : {"waiting", "needs_attention", "activated"}) {
    Json j = base_view();
    j["status"] = status;
    auto view = decode<StatusViewForm>(j);
    ASSERT_TRUE(view.has_value());
    const StatusView before = *view;
    mark_source_interrupted(*view);
    EXPECT_EQ(*view, before) << status;
  }

  // Starts with a blocker that has a field, a capability and a pending continuation, so the checks
  // can tell what is replaced from what is kept.
  Json j = base_view();
  j["blocker"] =
      Json{{"code", "cancelled"}, {"message", "Stopped."}, {"nextAction", "none"}, {"field", "x"}};
  j["capabilities"] = Json::array({base_capability()});
  j["continuationStatus"] = "pending";
  auto view = decode<StatusViewForm>(j);
  ASSERT_TRUE(view.has_value());
  const StatusView before = *view;
  mark_source_interrupted(*view);
  EXPECT_EQ(view->status, Status::needs_attention);
  EXPECT_EQ(view->next_action, NextAction::resolve_blocker);
  EXPECT_EQ(view->summary,
            "The source check was interrupted. Check saved state before continuing.");
  ASSERT_TRUE(view->blocker.has_value());
  // The old blocker is replaced as a whole: its field "x" must not survive, and the new message is
  // the same text as the view's summary.
  EXPECT_EQ(*view->blocker, (SafeError{ErrorCode::interrupted, view->summary,
                                       NextAction::resolve_blocker, std::nullopt}));
  EXPECT_EQ(view->stage, before.stage);
  EXPECT_EQ(view->revision, before.revision);
  EXPECT_EQ(view->capabilities, before.capabilities);
  EXPECT_EQ(view->continuation_status, before.continuation_status);
  // The changed view still has to satisfy the record's own rules, or it could not be passed on as
  // a valid view.
  EXPECT_TRUE(view->valid());
}

// The input puts nextAction first and code last; the output must come in the form's order of code,
// message, nextAction. The absent field stays out of the written text. The record must also equal
// the native import_changed() error, which ties that error to this exact wording.
TEST(SafeError, ReadsInAnyOrderAndWritesInItsOwn) {
  auto e = read_json<SafeErrorForm>(
      R"({"nextAction": "review_project", "message": "This import changed. Refresh before continuing.", "code": "revision_conflict"})");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->valid());
  EXPECT_FALSE(e->field.has_value());
  EXPECT_EQ(
      write_json<SafeErrorForm>(*e).value(),
      R"({"code":"revision_conflict","message":"This import changed. Refresh before continuing.","nextAction":"review_project"})");
  EXPECT_EQ(*e, native_errors::import_changed());
}

// Holds raw text instead of a Json value because some cases cannot be built as one: codeTwice
// repeats a key, which a JSON object in memory would merge.
struct ErrorCase {
  const char* name;
  std::string text;
  bool decodes;
  bool valid;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

class SafeErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SafeErrorTable, DecodesAndValidates) {
  auto e = read_json<SafeErrorForm>(GetParam().text);
  ASSERT_EQ(e.has_value(), GetParam().decodes);
  if (e) {
    EXPECT_EQ(e->valid(), GetParam().valid);
  }
}

// A null field fails decoding, while an empty or 101-character one decodes and is invalid. The 500
// and 501 message cases use a two-byte character, so the limit is proved to count characters: 500
// of them take 1000 bytes and pass. In messageLineFeed the raw string keeps the backslash, so the
// JSON reader turns it into a real line feed. Code and action are not checked against each other,
// which anyPairing fixes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeErrorTable,
    ::testing::Values(
        ErrorCase{
            "field",
            R"({"code":"not_found","message":"Missing.","nextAction":"none","field":"importRef"})",
            true, true},
        ErrorCase{"fieldNull",
                  R"({"code":"not_found","message":"Missing.","nextAction":"none","field":null})",
                  false, false},
        ErrorCase{"fieldBlank",
                  R"({"code":"not_found","message":"Missing.","nextAction":"none","field":""})",
                  true, false},
        ErrorCase{"field101",
                  R"({"code":"not_found","message":"M.","nextAction":"none","field":")" +
                      repeat("f", 101) + "\"}",
                  true, false},
        ErrorCase{"message500",
                  R"({"code":"not_found","nextAction":"none","message":")" + repeat("\u00E9", 500) +
                      "\"}",
                  true, true},
        ErrorCase{"message501",
                  R"({"code":"not_found","nextAction":"none","message":")" + repeat("\u00E9", 501) +
                      "\"}",
                  true, false},
        ErrorCase{"messageSpaces", R"({"code":"not_found","message":"   ","nextAction":"none"})",
                  true, false},
        ErrorCase{"messageLineFeed", R"({"code":"not_found","message":"a\nb","nextAction":"none"})",
                  true, false},
        ErrorCase{"messagePath",
                  R"({"code":"not_found","message":"Look in /Users/me","nextAction":"none"})", true,
                  false},
        ErrorCase{"messageSecret",
                  R"({"code":"not_found","message":"token ghp_abcdefgh1","nextAction":"none"})",
                  true, false},
        ErrorCase{"codeCase", R"({"code":"Not_Found","message":"M.","nextAction":"none"})", false,
                  false},
        ErrorCase{"codeUnknown", R"({"code":"teapot","message":"M.","nextAction":"none"})", false,
                  false},
        ErrorCase{"codeIndex", R"({"code":2,"message":"M.","nextAction":"none"})", false, false},
        ErrorCase{"codeNull", R"({"code":null,"message":"M.","nextAction":"none"})", false, false},
        ErrorCase{"actionUnknown", R"({"code":"not_found","message":"M.","nextAction":"later"})",
                  false, false},
        ErrorCase{"extraKey",
                  R"({"code":"not_found","message":"M.","nextAction":"none","hint":"x"})", false,
                  false},
        ErrorCase{"codeTwice",
                  R"({"code":"not_found","code":"cancelled","message":"M.","nextAction":"none"})",
                  false, false},
        ErrorCase{"noMessage", R"({"code":"not_found","nextAction":"none"})", false, false},
        ErrorCase{"anyPairing", R"({"code":"cancelled","message":"M.","nextAction":"sign_in"})",
                  true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Casting the index relies on the enumerators running from 0 without gaps in the order of the name
// tables. Adding a code or action therefore means adding its name at the same position.
TEST(SafeError, EveryCodeAndActionNameRoundTrips) {
  for (std::size_t i = 0; i < kErrorCodeNames.size(); ++i) {
    const auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(named_enum::from_string<ErrorCode>(named_enum::to_string(code)), code);
  }
  for (std::size_t i = 0; i < kNextActionNames.size(); ++i) {
    const auto action = static_cast<NextAction>(i);
    EXPECT_EQ(named_enum::from_string<NextAction>(named_enum::to_string(action)), action);
  }
  // Two literal names anchor the tables, because a round trip alone would still succeed if
  // enumerators and names were consistently shifted.
  EXPECT_EQ(named_enum::to_string(ErrorCode::preview_not_applicable), "preview_not_applicable");
  EXPECT_EQ(named_enum::to_string(NextAction::none), "none");
}

TEST(SafeError, NativeErrorsAreValid) {
  using namespace native_errors;
  // Functions taking a flag are called with both values, since each value may select different
  // text. A new native error has to be added to this list by hand to be covered.
  for (const SafeError& e : {operation_in_progress(), import_settling(), open_verified_copy_first(),
                             verified_copy_unavailable(), import_changed(), copy_changed(true),
                             copy_changed(false), copy_unverifiable(ErrorCode::access_denied),
                             previous_git_check_unconfirmed(), verification_unstartable(),
                             source_check_interrupted(), environment_files_need_attention(true),
                             environment_files_need_attention(false), private_folder_refused()}) {
    EXPECT_TRUE(e.valid()) << e.message;
  }
}

TEST(Capability, ReadingRules) {
  EXPECT_TRUE(decode<CapabilityForm>(base_capability()).value().valid());

  Json no_blocker = base_capability();
  no_blocker.erase("blocker");
  EXPECT_FALSE(decode<CapabilityForm>(no_blocker).has_value());

  Json extra = base_capability();
  extra["note"] = "x";
  EXPECT_FALSE(decode<CapabilityForm>(extra).has_value());

  Json capital = base_capability();
  capital["key"] = "Planning";
  EXPECT_FALSE(decode<CapabilityForm>(capital).has_value());

  // The scope object is reused and altered step by step from here on, so each check depends on the
  // edits before it.
  Json scope = base_capability();
  scope["repairScope"] = Json{{"paths", Json::array({"src/a.rs"})}, {"commandIds", Json::array()}};
  auto with_scope = decode<CapabilityForm>(scope);
  ASSERT_TRUE(with_scope.has_value());
  EXPECT_TRUE(with_scope->valid());

  // A command id that is a plain word still decodes as a string but is not valid.
  scope["repairScope"]["commandIds"] = Json::array({"run-tests"});
  EXPECT_FALSE(decode<CapabilityForm>(scope).value().valid());
  // The command id becomes a UUID in the same step, because "run-tests" already made the record
  // invalid and would hide the effect of the path text.
  scope["repairScope"]["paths"] = Json::array({"see /etc/x"});
  scope["repairScope"]["commandIds"] = Json::array({kRef});
  EXPECT_FALSE(decode<CapabilityForm>(scope).value().valid());
  // Within a repair scope both lists are required, so a missing one fails decoding where an empty
  // one is accepted.
  scope["repairScope"].erase("commandIds");
  EXPECT_FALSE(decode<CapabilityForm>(scope).has_value());
  scope["repairScope"] = Json{{"paths", Json::array()}, {"commandIds", Json::array()}, {"x", 1}};
  EXPECT_FALSE(decode<CapabilityForm>(scope).has_value());

  // Receipt references go through a text check too: a reference that contains a file path decodes
  // but makes the capability invalid.
  Json ref_path = base_capability();
  ref_path["requiredReceiptRefs"] = Json::array({"receipt at /tmp/x"});
  EXPECT_FALSE(decode<CapabilityForm>(ref_path).value().valid());
}

// The all-zero uiRef is accepted, so these identifiers need the UUID layout but no particular
// version. Writing must reproduce the input text exactly, including the order of its members.
TEST(RequestReceipt, ReadingAndValidity) {
  const Json receipt{{"importRef", kRef},
                     {"revision", 1},
                     {"created", true},
                     {"status", "waiting"},
                     {"stage", "source"},
                     {"nextAction", "review_source"},
                     {"uiRef", "00000000-0000-0000-0000-000000000000"}};
  auto r = decode<RequestReceiptForm>(receipt);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->valid());
  EXPECT_EQ(write_json<RequestReceiptForm>(*r).value(), receipt.dump());

  // These are whole numbers of the right type, so decoding succeeds and range is left to valid():
  // 9007199254740991 is the last accepted revision and the next one is refused.
  for (const auto& [revision, ok] : std::vector<std::pair<Json, bool>>{
           {0, false}, {9007199254740991ULL, true}, {9007199254740992ULL, false}}) {
    Json j = receipt;
    j["revision"] = revision;
    EXPECT_EQ(decode<RequestReceiptForm>(j).value().valid(), ok) << revision;
  }
  // Wrong kinds of value stop earlier, at decoding; the text "1" is not converted to a number.
  for (const Json& revision : {Json(-1), Json(1.5), Json("1")}) {
    Json j = receipt;
    j["revision"] = revision;
    EXPECT_FALSE(decode<RequestReceiptForm>(j).has_value()) << revision;
  }
  // Removes one member at a time, so a receipt member that became optional would show up here
  // under its own name.
  for (const auto& [key, _] : receipt.items()) {
    Json j = receipt;
    j.erase(key);
    EXPECT_FALSE(decode<RequestReceiptForm>(j).has_value()) << key;
  }
}

}  // namespace
}  // namespace caldermoss::imports::types
