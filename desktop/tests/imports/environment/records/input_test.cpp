// The page's inputs of the environment actions, and the decoding of a save.

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "framework/invoke.hpp"
#include "imports/environment/input/environment_input.hpp"

namespace caldermoss::imports {
namespace {

using namespace environment_fixture;
using namespace environment_input;

// Expected for every refused save, whichever limit or member was at fault.
constexpr const char* kNotAccepted = "The import input was not accepted.";

// Uses 0 as the source revision on purpose: the base records must be valid, so this shows that 0
// is accepted there, while an expected revision of 0 is refused.
template <class R>
void set_common(R& r) {
  r.import_ref = ref(1);
  r.expected_revision = 7;
  r.source_revision = 0;
  r.operation_id = ref(2);
}

// A credential to configure, with no selected file. ReviewForms relies on that empty file
// reference being written as null.
Decision decision_of(unsigned n) {
  return {ref(200 + n), Classification::credential, false, {"web"}, false,
          std::nullopt, Disposition::configure};
}

// Both flags are true and the class is ordinary, which fits the deferral: by the rule checked in
// SharedDecisionRule, a credential that is not optional cannot be deferred.
Manual manual() {
  return {"_EXTRA", "The worker reads it.", Classification::ordinary, true, {},
          true,     Disposition::defer};
}

// The ordinary kind of review, with an inspection, files and decisions, and with deferAll and the
// deferred names left unset.
ReviewInput review() {
  ReviewInput r;
  set_common(r);
  r.proposal_revision = 2;
  r.inspection_ref = ref(400);
  r.ordered_file_refs = {ref(101), ref(102)};
  r.decisions = {decision_of(1)};
  r.manual_requirements = {manual()};
  return r;
}

// The other kind of review: beside the common fields it has just the proposal revision and the
// flag. The second table in Review adds files, decisions, keys or an inspection one at a time, and
// each makes it invalid.
ReviewInput deferring_all() {
  ReviewInput r;
  set_common(r);
  r.proposal_revision = 2;
  r.defer_all = true;
  return r;
}

TEST(EnvironmentInput, Review) {
  // Gives n different references, so a list of 17 can fail only for its length and not for a
  // repeat.
  const auto refs = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(ref(static_cast<unsigned>(1000 + i)));
    return out;
  };
  // The first row shows that the flag has two accepted states, unset and true; an explicit false
  // is refused even on a review that defers nothing.
  expect_validity<ReviewInput>(
      review(),
      {
          {"defer all false", [](auto& r) { r.defer_all = false; }, false},
          {"defer all with files", [](auto& r) { r.defer_all = true; }, false},
          {"deferred names without defer all", [](auto& r) { r.deferred_names.emplace(); }, false},
          {"16 files", [&refs](auto& r) { r.ordered_file_refs = refs(16); }, true},
          {"17 files", [&refs](auto& r) { r.ordered_file_refs = refs(17); }, false},
          {"one file twice",
           [](auto& r) {
             r.ordered_file_refs = {ref(101), ref(101)};
           },
           false},
          {"one file in two cases",
           [](auto& r) {
             // Both spell the number 106, but the check for repeats compares text, so upper and
             // lower case count as two files.
             r.ordered_file_refs = {"0000006A-0000-4000-8000-00000000006A",
                                    "0000006a-0000-4000-8000-00000000006a"};
           },
           true},
          {"300 decisions and 200 keys",
           [](auto& r) {
             // Decisions and hand-added keys share one limit of 500: 300 + 200 is accepted and 300
             // + 201 in the next row is not. The rows are plain copies of one record, so this also
             // shows that valid() does not look for repeats among them.
             r.decisions.resize(300, decision_of(1));
             r.manual_requirements.resize(200, manual());
           },
           true},
          {"300 decisions and 201 keys",
           [](auto& r) {
             r.decisions.resize(300, decision_of(1));
             r.manual_requirements.resize(201, manual());
           },
           false},
          {"expected revision 0", [](auto& r) { r.expected_revision = 0; }, false},
          {"expected revision 2^53", [](auto& r) { r.expected_revision = kMax + 1; }, false},
          {"expected revision 2^53 - 1", [](auto& r) { r.expected_revision = kMax; }, true},
          {"proposal revision 0", [](auto& r) { r.proposal_revision = 0; }, false},
          {"a hand-added key starting with a digit",
           [](auto& r) { r.manual_requirements[0].key = "9LIVES"; }, false},
          {"a blank reason", [](auto& r) { r.manual_requirements[0].reason = " \t "; }, false},
          {"a reason of 501 bytes",
           [](auto& r) { r.manual_requirements[0].reason = std::string(501, 'r'); }, false},
      });
  // Holds K0 to K500, 501 names; the row for 500 takes all but the last one.
  std::vector<std::string> names;
  for (int i = 0; i < 501; ++i)
    names.push_back(fmt::format("K{}", i));
  expect_validity<ReviewInput>(
      deferring_all(),
      {
          {"with a decision", [](auto& r) { r.decisions = {decision_of(1)}; }, false},
          {"with a hand-added key", [](auto& r) { r.manual_requirements = {manual()}; }, false},
          {"with a file", [](auto& r) { r.ordered_file_refs = {ref(101)}; }, false},
          {"with an inspection", [](auto& r) { r.inspection_ref = ref(400); }, false},
          {"names of one letters",
           [](auto& r) {
             // Names that differ only in case are two names here. The replaced keys of a save are
             // stricter and refuse such a pair.
             r.deferred_names = {{"api_key", "API_KEY"}};
           },
           true},
          {"one name twice",
           [](auto& r) {
             r.deferred_names = {{"API_KEY", "API_KEY"}};
           },
           false},
          {"500 names",
           [&names](auto& r) { r.deferred_names.emplace(names.begin(), names.end() - 1); }, true},
          {"501 names", [&names](auto& r) { r.deferred_names = names; }, false},
      });
}

// Calls the rule directly, with no record around it. Allowing a blank value while configuring is
// accepted for ordinary and public values and refused for credentials, files and global auth;
// deferring a credential needs it to be optional. The list of uses may hold 20 entries of at most
// 120 bytes each, and a tab, a line break or only spaces in an entry is refused.
TEST(EnvironmentInput, SharedDecisionRule) {
  const struct {
    Classification classification;
    bool is_optional;
    bool allow_blank;
    Disposition disposition;
    std::vector<std::string> required_for;
    bool valid;
  } cases[] = {
      {Classification::credential, false, true, Disposition::configure, {}, false},
      {Classification::file, false, true, Disposition::configure, {}, false},
      {Classification::global_auth, false, true, Disposition::configure, {}, false},
      {Classification::ordinary, false, true, Disposition::configure, {}, true},
      {Classification::public_value, false, true, Disposition::configure, {}, true},
      {Classification::credential, false, false, Disposition::defer, {}, false},
      {Classification::credential, true, false, Disposition::defer, {}, true},
      {Classification::credential, false, false, Disposition::unsupported, {}, true},
      {Classification::credential, false, false, Disposition::ignore_case_alias, {}, true},
      {Classification::credential, false, false, Disposition::configure,
       std::vector<std::string>(20, "web"), true},
      {Classification::credential, false, false, Disposition::configure,
       std::vector<std::string>(21, "web"), false},
      {Classification::credential,
       false,
       false,
       Disposition::configure,
       {std::string(120, 'w')},
       true},
      {Classification::credential,
       false,
       false,
       Disposition::configure,
       {std::string(121, 'w')},
       false},
      // 60 two-byte characters are 120 bytes
      {Classification::credential,
       false,
       false,
       Disposition::configure,
       {[] {
         std::string s;
         for (int i = 0; i < 60; ++i)
           s += "\xc3\xa9";
         return s;
       }()},
       true},
      {Classification::credential, false, false, Disposition::configure, {"a\tb"}, false},
      {Classification::credential, false, false, Disposition::configure, {"a\nb"}, false},
      {Classification::credential, false, false, Disposition::configure, {"   "}, false},
  };
  // The rows have no names, so the index is printed to find a failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(
        decision(c.classification, c.is_optional, c.allow_blank, c.disposition, c.required_for),
        c.valid)
        << "case " << i;
  }
}

// Covers which members may be left out of the JSON and which must be there even when they hold
// null.
TEST(EnvironmentInput, ReviewForms) {
  const Json value = written(review());
  EXPECT_EQ(read<ReviewInput>(value), review());
  // Unset members are treated in two ways: these two are left out, while the unset inspection
  // below is written as null.
  EXPECT_FALSE(value.contains("deferAll"));
  EXPECT_FALSE(value.contains("deferredNames"));
  ReviewInput none = review();
  none.inspection_ref.reset();
  EXPECT_TRUE(written(none).at("inspectionRef").is_null());
  // Removing the member is not the same as null: reading refuses a review that does not mention
  // its inspection at all.
  Json no_inspection = value;
  no_inspection.erase("inspectionRef");
  EXPECT_FALSE(read<ReviewInput>(no_inspection));
  // The file reference was null already, so taking it out changes no value; the decision is
  // refused because the member is missing.
  Json no_file = value;
  no_file["decisions"][0].erase("selectedFileRef");
  EXPECT_FALSE(read<ReviewInput>(no_file));

  // The array form needs all eleven values.
  Json array =
      Json::array({ref(1), 7u, 0u, ref(2), 2u, nullptr, nullptr, ref(400), value["orderedFileRefs"],
                   value["decisions"], value["manualRequirements"]});
  EXPECT_EQ(read<ReviewInput>(array), review());
  // Ten values remain. The two nulls in the middle show that members the object form may leave out
  // still hold a place in the array.
  array.erase(array.end() - 1);
  EXPECT_FALSE(read<ReviewInput>(array));

  // A disposition may be given as an object with one member whose value is null. Any other value
  // there, a name in other letters, or an object with no member is refused.
  const struct {
    Json disposition;
    bool reads;
  } dispositions[] = {{Json{{"defer", nullptr}}, true},
                      {Json{{"defer", 1}}, false},
                      {"Defer", false},
                      {Json::object(), false}};
  for (const auto& d : dispositions) {
    Json changed = value;
    changed["decisions"][0]["disposition"] = d.disposition;
    EXPECT_EQ(read<ReviewInput>(changed).has_value(), d.reads) << d.disposition.dump();
  }
}

TEST(EnvironmentInput, InspectRequestAndReconcile) {
  const Json common{{"importRef", ref(1)},
                    {"expectedRevision", 7u},
                    {"sourceRevision", 0u},
                    {"operationId", ref(2)}};
  // Lays the extra members over a copy of the common ones, so each line below shows just what
  // differs from a minimal input.
  const auto inspect = [&common](Json extra) {
    Json v = common;
    v.update(extra);
    return read<InspectInput>(v);
  };
  auto plain = inspect(Json::object());
  ASSERT_TRUE(plain);
  // An origin that is left out counts as files, although the field itself was never given.
  EXPECT_EQ(plain->where(), InspectOrigin::files);
  EXPECT_TRUE(plain->valid());
  // The two optional members differ on null: for the origin it is refused while reading, for the
  // retained files it means that none were given.
  EXPECT_FALSE(inspect({{"origin", nullptr}}));
  // Reading accepts this and valid() refuses it: with the project as origin even an empty list of
  // retained files is too much, while null or no list is fine.
  EXPECT_FALSE(inspect({{"origin", "project"}, {"retainedFileRefs", Json::array()}})->valid());
  EXPECT_TRUE(inspect({{"origin", "project"}, {"retainedFileRefs", nullptr}})->valid());
  EXPECT_TRUE(inspect({{"origin", "project"}})->valid());
  EXPECT_TRUE(inspect({{"retainedFileRefs", Json::array({ref(101)})}})->valid());
  EXPECT_FALSE(inspect({{"retainedFileRefs", Json::array({ref(101), ref(101)})}})->valid());
  // Unlike a review, this record may end early in its array form. Four values are enough and a
  // fifth is the origin, but three lack the operation id.
  EXPECT_TRUE(read<InspectInput>(Json::array({ref(1), 7u, 0u, ref(2)})));
  EXPECT_TRUE(read<InspectInput>(Json::array({ref(1), 7u, 0u, ref(2), "project"})));
  EXPECT_FALSE(read<InspectInput>(Json::array({ref(1), 7u, 0u})));

  RequestInput request;
  set_common(request);
  request.configuration_ref = ref(300);
  for (unsigned i = 0; i < 500; ++i)
    request.requirement_ids.push_back(ref(1000 + i));
  // The base holds exactly 500 requirements. The first row adds an unused reference, so only the
  // count is wrong; the second overwrites the last entry with the first, so the count stays 500
  // and only the repeat is wrong.
  expect_validity<RequestInput>(
      request,
      {
          {"501 requirements", [](auto& r) { r.requirement_ids.push_back(ref(9)); }, false},
          {"one requirement twice",
           [](auto& r) { r.requirement_ids.back() = r.requirement_ids.front(); }, false},
      });
  // Compares the whole text, so member order and the lack of spaces are fixed too. This body
  // begins with the import reference and follows the order of the fields.
  EXPECT_EQ(request_body(RequestInput{ref(1), 7, 0, ref(2), ref(300), {ref(201)}}),
            R"({"importRef":")" + ref(1) + R"(","expectedRevision":7,"sourceRevision":0,)" +
                R"("operationId":")" + ref(2) + R"(","configurationRef":")" + ref(300) +
                R"(","requirementIds":[")" + ref(201) + R"("]})");

  const ReconcileInput reconcile{ref(1), 7, 0, ref(2), ref(500), ref(601)};
  EXPECT_TRUE(reconcile.valid());
  // Here the members come out sorted by name, from expectedRevision to sourceRevision, and not in
  // the order of the fields above.
  EXPECT_EQ(json::write(to_value(reconcile)).value(),
            R"({"expectedRevision":7,"importRef":")" + ref(1) + R"(","operationId":")" + ref(2) +
                R"(","originalSaveOperationId":")" + ref(601) + R"(","requestRef":")" + ref(500) +
                R"(","sourceRevision":0})");
}

// Suspending goes through its form and a body text, resuming through to_value, and each has its
// own member order.
TEST(EnvironmentInput, SuspendAndResume) {
  const SuspendInput suspend{ref(1), 7, 0, ref(2), ref(500), 2};
  EXPECT_TRUE(suspend.valid());
  expect_validity<SuspendInput>(
      suspend, {{"expected revision 0", [](auto& s) { s.expected_revision = 0; }, false},
                {"request revision 0", [](auto& s) { s.expected_request_revision = 0; }, false}});
  const Json array = Json::array({ref(1), 7u, 0u, ref(2), ref(500), 2u});
  // The array must have exactly six values: the lines below drop one and add one, and both are
  // refused.
  EXPECT_EQ(read<SuspendInput>(array), suspend);
  EXPECT_FALSE(read<SuspendInput>(Json::array({ref(1), 7u, 0u, ref(2), ref(500)})));
  EXPECT_FALSE(read<SuspendInput>(Json::array({ref(1), 7u, 0u, ref(2), ref(500), 2u, 1u})));
  Json object = written(suspend);
  // The body is the same text as the compact dump of the written form, so a change in the form's
  // member order changes what is sent.
  EXPECT_EQ(suspend_body(suspend), object.dump());
  object["more"] = true;
  // An unknown member is refused even though all the known ones are present and good.
  EXPECT_FALSE(read<SuspendInput>(object));

  const ResumeInput resume{ref(1), 7, 0, ref(2), ref(500), ref(600)};
  EXPECT_TRUE(resume.valid());
  ResumeInput zero = resume;
  zero.expected_revision = 0;
  EXPECT_FALSE(zero.valid());
  // The first field of the record is the import reference, so finding expectedRevision in front
  // shows that the members are sorted by name.
  EXPECT_EQ(to_value(resume).begin().key(), "expectedRevision");
}

// A save argument as the page sends it.
Json save_argument() {
  // A valid argument that the refusal cases edit. EMPTY has a value but is in none of the input's
  // lists, and decoding still accepts it, so a value without a listed key is no error at this
  // stage.
  return Json{{"input",
               {{"requestRef", ref(500)},
                {"expectedRequestRevision", 2u},
                {"operationId", ref(601)},
                {"replaceKeys", Json::array({"API_KEY"})},
                {"reuseKeys", Json::array({"DATABASE_URL"})},
                {"deferRequirementIds", Json::array()}}},
              {"nativeValues", Json::array({{{"key", "API_KEY"}, {"value", "abc123"}},
                                            {{"key", "EMPTY"}, {"value", ""}}})}};
}

// Wraps the JSON in the payload type that decode_save takes, so the cases can be written as plain
// JSON.
std::expected<NativeSave, std::string> decode(const Json& argument) {
  return decode_save(platform::Payload::json(argument));
}

TEST(EnvironmentInput, SaveDecodes) {
  auto save = decode(save_argument());
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->input.replace_keys, std::vector<std::string>{"API_KEY"});
  // Has to stop the test on a wrong count, because the lines below index both elements.
  ASSERT_EQ(save->native_values.size(), 2u);
  EXPECT_EQ(save->native_values[0].key, "API_KEY");
  EXPECT_EQ(save->native_values[0].value.reveal(), "abc123");
  // An empty value is kept as an entry and not dropped, which is why two values are expected
  // above.
  EXPECT_TRUE(save->native_values[1].value.empty());

  // A save that replaces, keeps and defers nothing still decodes; the lists may be empty but must
  // be there.
  Json empty = save_argument();
  empty["input"]["replaceKeys"] = Json::array();
  empty["input"]["reuseKeys"] = Json::array();
  empty["nativeValues"] = Json::array();
  EXPECT_TRUE(decode(empty));

  // Bytes that are not passed as JSON are refused with the same message as a bad argument.
  EXPECT_EQ(decode_save(platform::Payload::raw({'{', '}'})).error(), kNotAccepted);
}

TEST(EnvironmentInput, SaveRefusals) {
  // Edits a fresh copy of the valid argument, so each row differs from an accepted save only by
  // its own change.
  const auto with = [](std::function<void(Json&)> change) {
    Json a = save_argument();
    change(a);
    return a;
  };
  // Builds one value per size, under the names KEY_0, KEY_1 and so on, so neither names nor
  // repeats get in the way. Each value may have 1048576 bytes and all together eight times that,
  // 8388608; one byte more is refused in both cases. The sizes are captured by copy because the
  // returned function outlives this call.
  const auto values = [](std::vector<std::size_t> sizes) {
    return [sizes](Json& a) {
      a["nativeValues"] = Json::array();
      for (std::size_t i = 0; i < sizes.size(); ++i)
        a["nativeValues"].push_back(
            {{"key", fmt::format("KEY_{}", i)}, {"value", std::string(sizes[i], 'v')}});
    };
  };
  // Fills one list with n different entries. The deferred list takes identifiers and the other two
  // take variable names, so a row of 501 can fail only for its length.
  const auto keys = [](const char* list, std::size_t n) {
    return [list, n](Json& a) {
      a["input"][list] = Json::array();
      for (std::size_t i = 0; i < n; ++i)
        a["input"][list].push_back(std::string(list) == "deferRequirementIds"
                                       ? ref(static_cast<unsigned>(i))
                                       : fmt::format("KEY_{}", i));
    };
  };
  // Makes 400000 characters of three bytes, 1200000 bytes in all. That is under 1048576 when
  // counted in characters and over it in bytes, so the refusal shows that the limit counts bytes.
  std::string three_byte;
  for (int i = 0; i < 400000; ++i)
    three_byte += "\xe2\x82\xac";
  // Rows marked true are mostly the last accepted value beside a refused neighbour, so moving a
  // limit by one breaks a row on one side or the other.
  const struct {
    const char* what;
    Json argument;
    bool accepted;
  } cases[] = {
      {"a third member", with([](Json& a) { a["more"] = 1; }), false},
      {"no values", with([](Json& a) { a.erase("nativeValues"); }), false},
      {"input as an array", with([](Json& a) {
         a["input"] = Json::array({1, 2, 3, 4, 5, 6});
       }),
       false},
      {"a seventh input member", with([](Json& a) { a["input"]["more"] = 1; }), false},
      {"an input member missing", with([](Json& a) { a["input"].erase("reuseKeys"); }), false},
      {"a member in other letters", with([](Json& a) {
         // Renames the member and leaves the count at six, so the case shows that names are
         // matched with their exact letters.
         a["input"]["RequestRef"] = a["input"]["requestRef"];
         a["input"].erase("requestRef");
       }),
       false},
      {"500 replaced keys", with(keys("replaceKeys", 500)), true},
      {"501 replaced keys", with(keys("replaceKeys", 501)), false},
      {"501 kept keys", with(keys("reuseKeys", 501)), false},
      {"501 deferred", with(keys("deferRequirementIds", 501)), false},
      {"one deferred twice", with([](Json& a) {
         // Repeats among deferred identifiers pass the decoding, while a repeated key among the
         // typed values is refused.
         a["input"]["deferRequirementIds"] = Json::array({ref(7), ref(7)});
       }),
       true},
      {"a value of 1 MiB", with(values({1048576})), true},
      {"a value of 1 MiB and a byte", with(values({1048577})), false},
      {"400000 three-byte characters",
       with([&three_byte](Json& a) { a["nativeValues"][0]["value"] = three_byte; }), false},
      {"values of 8 MiB in all", with(values(std::vector<std::size_t>(8, 1048576))), true},
      {"values of 8 MiB and a byte",
       with(values({1048576, 1048576, 1048576, 1048576, 1048576, 1048576, 1048576, 1048576, 1})),
       false},
      {"501 values", with(values(std::vector<std::size_t>(501, 1))), false},
      {"a NUL in a value",
       with([](Json& a) { a["nativeValues"][0]["value"] = std::string("a\0b", 3); }), false},
      {"line breaks and controls in a value",
       with([](Json& a) { a["nativeValues"][0]["value"] = "a\nb\tc\x01"; }), true},
      {"one key twice", with([](Json& a) { a["nativeValues"][1]["key"] = "API_KEY"; }), false},
      {"keys of one letters", with([](Json& a) { a["nativeValues"][1]["key"] = "api_key"; }), true},
      {"a third value member", with([](Json& a) { a["nativeValues"][0]["more"] = 1; }), false},
      {"a number value", with([](Json& a) { a["nativeValues"][0]["value"] = 1; }), false},
      {"a null value", with([](Json& a) { a["nativeValues"][0]["value"] = nullptr; }), false},
      {"a key with a hyphen", with([](Json& a) { a["nativeValues"][0]["key"] = "API-KEY"; }),
       false},
      {"replaced and kept", with([](Json& a) { a["input"]["reuseKeys"] = {"API_KEY"}; }), false},
      {"ab replaced, AB kept", with([](Json& a) {
         // Between two lists only the exact same spelling clashes, so ab and AB may stand in
         // different lists.
         a["input"]["replaceKeys"] = {"ab"};
         a["input"]["reuseKeys"] = {"AB"};
       }),
       true},
      {"ab and AB replaced", with([](Json& a) {
         // Within one list the comparison ignores case, so the same two names are refused here.
         // Keep the two rules apart when changing either.
         a["input"]["replaceKeys"] = {"ab", "AB"};
       }),
       false},
      {"request revision 0", with([](Json& a) { a["input"]["expectedRequestRevision"] = 0u; }),
       false},
      {"request revision 2^53 - 1",
       with([](Json& a) { a["input"]["expectedRequestRevision"] = kMax; }), true},
      {"request revision 2^53",
       with([](Json& a) { a["input"]["expectedRequestRevision"] = kMax + 1; }), false},
      {"request revision -1", with([](Json& a) { a["input"]["expectedRequestRevision"] = -1; }),
       false},
      {"request revision 1.5", with([](Json& a) { a["input"]["expectedRequestRevision"] = 1.5; }),
       false},
      {"request revision as text",
       with([](Json& a) { a["input"]["expectedRequestRevision"] = "1"; }), false},
      {"an upper-case request",
       with([](Json& a) { a["input"]["requestRef"] = "ABCDEF01-0000-4000-8000-0000000000AB"; }),
       true},
      {"a request of version 0",
       with([](Json& a) { a["input"]["requestRef"] = "00000001-0000-0000-8000-000000000001"; }),
       false},
  };
  // A wrong row is reported by its name and the loop goes on, so one run shows every row that
  // fails.
  for (const auto& c : cases) {
    auto save = decode(c.argument);
    EXPECT_EQ(save.has_value(), c.accepted) << c.what;
    // The message is read only when there is no value, since error() must not be called on an
    // accepted save.
    if (!save) {
      EXPECT_EQ(save.error(), kNotAccepted) << c.what;
    }
  }
}

}  // namespace
}  // namespace caldermoss::imports
