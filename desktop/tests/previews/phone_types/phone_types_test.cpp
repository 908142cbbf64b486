/*
 * Checks the phone records by reading JSON and comparing what is written back, or by expecting the
 * read to fail. The text passes through `parse`, then a reader, then `to_json`, whose output has a
 * fixed member order and nulls for optional members that were missing. The runtime tests start
 * from one full record built by `runtime`, and the fault table spoils a fresh copy of it for each
 * case. Job states, recipes and Expo Go standings are tagged by `status`, and that tag decides
 * which other members are looked at.
 */
#include "previews/phone_types/phone_types.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::previews::phone_types {
namespace {

using nlohmann::ordered_json;

// `json` here is not nlohmann's class, as only `ordered_json` is imported: this parse returns a
// result that may hold an error. Bad text fails the test and yields null so that the caller can
// carry on.
ordered_json parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : ordered_json();
}

// One platform as the agent service may send it: members out of order, one it added later.
ordered_json platform_runtime() {
  return parse(R"({
    "urls": {"expo_go": "exp://10.0.0.2:8081", "test_app": null},
    "newerMember": {"x": [1, 2]},
    "testApp": {
      "compatibility": "native_changed",
      "job": {"finishedAt": "t2", "status": "failed", "reason": "build_failed", "stage": "building"},
      "recipe": "configured",
      "build": {"profile": "development", "installUrl": "https://i", "buildRef": "b1",
                "sourceRevision": "abc", "builtAt": "t1", "extra": true},
      "profile": "development"
    },
    "expoGo": "stale",
    "support": "supported"
  })");
}

// Android is put in before iOS, the reverse of the written order, and `agentOnly` must disappear.
// The empty `sourceRevision` and the repeated notice are there to show that neither is tidied
// away.
ordered_json runtime() {
  ordered_json r = parse(R"({"notices": ["link_changed", "link_changed"], "issue": "no_lan",
    "accountConfigured": true, "sourceRevision": "", "link": "ready", "connection": "tunnel",
    "agentOnly": 1})");
  r["platforms"] = {{"android", platform_runtime()}, {"ios", platform_runtime()}};
  return r;
}

// Reads and writes in one step. When the read fails, the failure shows the path and message of the
// error, and the empty string returned then can't match the expected record.
std::string written(const ordered_json& value) {
  auto r = read_runtime(value);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().path + ": " + r.error().message);
  return r ? to_json(*r).dump() : std::string();
}

// Both platforms come from the same input, so one expected text serves twice. Unknown members
// vanish at each level where they were added: `agentOnly` at the top, `newerMember` in the
// platform, `extra` in the build. Members that were absent, such as `expiresAt` and `buildPage`,
// appear as null.
TEST(PhoneRuntime, IsWrittenInItsDeclaredOrderWithEveryMemberAndNothingElse) {
  const std::string platform =
      R"({"support":"supported","expoGo":"stale","testApp":{"setupAvailability":null,)"
      R"("recipe":"configured","profile":"development","build":{"buildRef":"b1",)"
      R"("installUrl":"https://i","sourceRevision":"abc","profile":"development",)"
      R"("builtAt":"t1","expiresAt":null},"job":{"status":"failed","reason":"build_failed",)"
      R"("stage":"building","finishedAt":"t2"},"buildPage":null,"compatibility":"native_changed"},)"
      R"("urls":{"test_app":null,"expo_go":"exp://10.0.0.2:8081"}})";
  // An empty revision stays "" and doesn't turn into null, and the two equal notices are both
  // kept.
  EXPECT_EQ(written(runtime()),
            R"({"connection":"tunnel","link":"ready","expoSdkVersion":null,"expoCliVersion":null,)"
            R"("sourceRevision":"","platforms":{"ios":)" +
                platform + R"(,"android":)" + platform +
                R"(},"accountConfigured":true,"issue":"no_lan",)"
                R"("notices":["link_changed","link_changed"]})");
}

TEST(PhoneRuntime, ASmallRecordIsWrittenWithNullsForWhatItLacks) {
  // Holds no `build`, `job` or `profile`, and an empty `urls`. All of these may be missing, unlike
  // `recipe` and `compatibility`, which the fault table below shows to be required.
  ordered_json platform = parse(
      R"({"support":"unknown","expoGo":"not_qualified","urls":{},
          "testApp":{"recipe":"unknown","compatibility":"unchecked"}})");
  ordered_json r = {{"connection", "lan"},
                    {"link", "unavailable"},
                    {"platforms", {{"ios", platform}, {"android", platform}}},
                    {"accountConfigured", false},
                    {"notices", ordered_json::array()}};
  const ordered_json out = parse(written(r));
  // The count must be right before the lookups below: `out` is const, and nlohmann's const
  // operator[] requires that the key exists. Nine members means the four that were missing have
  // been added to the five given.
  ASSERT_EQ(out.size(), 9u);
  for (const char* member : {"expoSdkVersion", "expoCliVersion", "sourceRevision", "issue"})
    EXPECT_TRUE(out[member].is_null()) << member;
  EXPECT_EQ(out["platforms"]["ios"]["urls"].dump(), R"({"test_app":null,"expo_go":null})");
  EXPECT_EQ(out["platforms"]["android"]["testApp"].dump(),
            R"({"setupAvailability":null,"recipe":"unknown","profile":null,"build":null,)"
            R"("job":null,"buildPage":null,"compatibility":"unchecked"})");
}

// The unspoiled record is accepted in the first test, so the single change in a row is what causes
// its refusal. Faults deep inside one platform count as much as those at the top.
TEST(PhoneRuntime, AnyFaultAnywhereFailsTheWholeRecord) {
  struct Case {
    const char* name;
    const char* pointer;
    ordered_json value;  // null with `remove` set: the member is taken out
    // Separates taking a member out from setting it to null; rows that only set a value can leave
    // the flag off.
    bool remove = false;
  };
  // Some rows add a member that the base record lacks, such as `setupAvailability` or the `web`
  // link. Unknown members are ignored in the platform object itself, but `urls` is closed: a key
  // other than its two launch links is an error. Names are matched by exact case and spelling, so
  // "LAN" and "canceled" both fail.
  const Case cases[] = {
      {"notices absent", "/notices", nullptr, true},
      {"notice outside its set", "/notices/0", "link_changed_again"},
      {"account flag null", "/accountConfigured", nullptr},
      {"connection in capitals", "/connection", "LAN"},
      {"connection a number", "/connection", 1},
      {"link outside its set", "/link", "gone"},
      {"issue outside its set", "/issue", "tunnel_down"},
      {"platform missing", "/platforms/android", nullptr, true},
      {"platform null", "/platforms/ios", nullptr},
      {"support in another case", "/platforms/ios/support", "Supported"},
      {"eligibility outside its set", "/platforms/ios/expoGo", "unverified"},
      {"a third launch link", "/platforms/ios/urls/web", "https://x"},
      {"a launch link not text", "/platforms/ios/urls/expo_go", 5},
      {"recipe status null", "/platforms/ios/testApp/recipe", nullptr},
      {"compatibility absent", "/platforms/android/testApp/compatibility", nullptr, true},
      {"availability in capitals", "/platforms/ios/testApp/setupAvailability", "Available"},
      {"build without profile", "/platforms/ios/testApp/build/profile", nullptr, true},
      {"job with a single-l cancel", "/platforms/ios/testApp/job/status", "canceled"},
      {"job without status", "/platforms/ios/testApp/job/status", nullptr, true},
      {"failure reason outside its set", "/platforms/ios/testApp/job/reason", "build_canceled"},
      {"stage outside its set", "/platforms/ios/testApp/job/stage", "Building"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps one fault from hiding the next.
    ordered_json r = runtime();
    const ordered_json::json_pointer at(c.pointer);
    if (c.remove)
      r[at.parent_pointer()].erase(at.back());
    else
      r[at] = c.value;
    EXPECT_FALSE(read_runtime(r).has_value()) << c.name;
  }
}

TEST(PhoneJobState, EachVariantIsReadByItsOwnMembersAndWrittenTagFirst) {
  // Pairs of input and expected output. Members belonging to another variant are dropped without
  // complaint: `reused` goes from a running job, `reason` and `phase` from a cancelled one.
  // Optional members of the variant itself are filled in, so `setup_required` without a
  // requirement or stage is written with both as null.
  const std::pair<const char*, const char*> accepted[] = {
      {R"({"phase":"queued","startedAt":"s","status":"running","reused":true})",
       R"({"status":"running","phase":"queued","startedAt":"s"})"},
      {R"({"status":"succeeded","reused":false,"finishedAt":"f"})",
       R"({"status":"succeeded","reused":false,"finishedAt":"f"})"},
      {R"({"status":"setup_required","reason":"ios_signing","finishedAt":"f"})",
       R"({"status":"setup_required","reason":"ios_signing","requirement":null,"stage":null,"finishedAt":"f"})"},
      {R"({"status":"setup_required","reason":"profile_invalid","requirement":"android_apk","stage":"checking","finishedAt":"f"})",
       R"({"status":"setup_required","reason":"profile_invalid","requirement":"android_apk","stage":"checking","finishedAt":"f"})"},
      {R"({"status":"failed","reason":"forvale_tools_unavailable","stage":null,"finishedAt":"f"})",
       R"({"status":"failed","reason":"forvale_tools_unavailable","stage":null,"finishedAt":"f"})"},
      {R"({"finishedAt":"f","status":"cancelled","reason":"user","phase":"x"})",
       R"({"status":"cancelled","finishedAt":"f"})"},
      {R"({"status":"interrupted","buildSubmitted":true,"finishedAt":"f"})",
       R"({"status":"interrupted","buildSubmitted":true,"finishedAt":"f"})"},
  };
  for (const auto& [in, out] : accepted) {
    auto job = read_job_state(parse(in));
    ASSERT_TRUE(job.has_value()) << in;
    EXPECT_EQ(to_json(*job).dump(), out);
  }
  // The refusals cover a required member that is missing, such as `phase` on a running job, a
  // value of the wrong type, such as "true" as text for `reused`, a tag that is miscased or not
  // text, and a value that isn't an object.
  for (const char* refused : {
           R"({"status":"running","startedAt":"s"})",
           R"({"status":"succeeded","reused":"true","finishedAt":"f"})",
           R"({"status":"interrupted","finishedAt":"f"})",
           R"({"status":"cancelled"})",
           R"({"status":"failed","reason":"build_canceled_remotely"})",
           R"({"status":"Running","phase":"queued","startedAt":"s"})",
           R"({"status":1})",
           R"([])",
       }) {
    EXPECT_FALSE(read_job_state(parse(refused)).has_value()) << refused;
  }
}

TEST(PhoneSpec, RecipesAndExpoGoStandingsKeepOnlyTheirVariantsMembers) {
  // Each standing carries something that must be dropped: `note` beside the reason, `more` inside
  // the evidence, and a `profile` on a recipe that is missing and so has none. Empty lists in the
  // evidence are valid and are written as empty lists.
  ordered_json spec = parse(R"({"platforms": {
      "ios": {"support": "supported",
              "expoGo": {"status": "incompatible", "reason": "native module", "note": 1},
              "testApp": {"profile": "dev", "status": "configured"}},
      "android": {"support": "unsupported",
                  "expoGo": {"evidence": {"recordedAt": "r", "limitations": [], "primaryFlows": [],
                     "clientVersion": "c", "expoSdkVersion": "53", "sourceTree": "t",
                     "testedCommit": "h", "more": 0}, "status": "qualified"},
                  "testApp": {"status": "missing", "profile": "dev"}}},
    "framework": "flutter"})");
  auto read = read_spec(spec);
  ASSERT_TRUE(read.has_value()) << read.error().path << ": " << read.error().message;
  EXPECT_EQ(to_json(*read).dump(),
            R"({"framework":"flutter","platforms":{"ios":{"support":"supported",)"
            R"("expoGo":{"status":"incompatible","reason":"native module"},)"
            R"("testApp":{"status":"configured","profile":"dev"}},)"
            R"("android":{"support":"unsupported","expoGo":{"status":"qualified","evidence":)"
            R"({"testedCommit":"h","sourceTree":"t","expoSdkVersion":"53","clientVersion":"c",)"
            R"("primaryFlows":[],"limitations":[],"recordedAt":"r"}},)"
            R"("testApp":{"status":"missing"}}}})");

  // An unknown recipe may lack its candidate link, which is then written as null.
  auto unknown = read_recipe(parse(R"({"status":"unknown"})"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(to_json(*unknown).dump(), R"({"status":"unknown","candidateInstallUrl":null})");
  // A numeric `reason` would be wrong for an incompatible standing, but an unverified one never
  // looks at it, so the read succeeds.
  auto unverified = read_expo_go_qualification(parse(R"({"reason":1,"status":"unverified"})"));
  ASSERT_TRUE(unverified.has_value());
  EXPECT_EQ(to_json(*unverified).dump(), R"({"status":"unverified"})");
}

TEST(PhoneSpec, RefusesRecipesAndStandingsThatLackWhatTheirVariantNeeds) {
  // For a configured recipe a null profile is as bad as an absent one.
  for (const char* recipe : {R"({"status":"configured"})", R"({"status":"Missing"})", R"({})",
                             R"({"status":"configured","profile":null})"}) {
    EXPECT_FALSE(read_recipe(parse(recipe)).has_value()) << recipe;
  }
  // The third standing lacks only `limitations`, which shows that an empty list and a missing one
  // differ. The fourth has a number where `primaryFlows` needs text.
  for (const char* standing : {
           R"({"status":"qualified"})",
           R"({"status":"incompatible"})",
           R"({"status":"qualified","evidence":{"testedCommit":"h","sourceTree":"t",
              "expoSdkVersion":"53","clientVersion":"c","primaryFlows":[],"recordedAt":"r"}})",
           R"({"status":"qualified","evidence":{"testedCommit":"h","sourceTree":"t",
              "expoSdkVersion":"53","clientVersion":"c","primaryFlows":[1],"limitations":[],
              "recordedAt":"r"}})",
       }) {
    EXPECT_FALSE(read_expo_go_qualification(parse(standing)).has_value()) << standing;
  }
  auto other_case = read_expo_go_qualification(parse(R"({"status":"Qualified"})"));
  ASSERT_FALSE(other_case.has_value());
  // The message is compared in full, so adding, renaming or reordering a standing means updating
  // this text as well.
  EXPECT_EQ(other_case.error().message,
            "unknown variant, expected one of unverified, incompatible, qualified");
}

TEST(PhonePart, AbsentAndNullAreNoPhonePartAndAreWrittenAsNull) {
  const ordered_json null_value = nullptr;
  // The cast gives both list elements the same pointer type, which the loop's braced list needs in
  // order to be deduced. A null pointer stands for an absent member, the other for a member
  // holding JSON null.
  for (const ordered_json* v : {static_cast<const ordered_json*>(nullptr), &null_value}) {
    auto runtime_part = read_optional_runtime(v);
    ASSERT_TRUE(runtime_part.has_value());
    EXPECT_EQ(to_json(*runtime_part), null_value);
    auto spec_part = read_optional_spec(v);
    ASSERT_TRUE(spec_part.has_value());
    EXPECT_EQ(to_json(*spec_part), null_value);
  }
  // A part that is present but lacks `platforms` is an error; it must not be passed off as no
  // phone part.
  const ordered_json broken = parse(R"({"framework":"expo"})");
  EXPECT_FALSE(read_optional_spec(&broken).has_value());
}

TEST(PhoneConnectionValue, OnlyTheExactNamesAreConnections) {
  EXPECT_EQ(read_connection("tunnel"), PhoneConnection::tunnel);
  EXPECT_EQ(read_connection("lan"), PhoneConnection::lan);
  // Unlike the optional parts above, a connection can't be null: only the two lower-case names are
  // read.
  for (const ordered_json& bad :
       {ordered_json("LAN"), ordered_json(1), ordered_json::object(), ordered_json(nullptr)}) {
    EXPECT_FALSE(read_connection(bad).has_value()) << bad.dump();
  }
}

}  // namespace
}  // namespace caldermoss::previews::phone_types
