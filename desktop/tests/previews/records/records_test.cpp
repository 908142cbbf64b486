// Preview records as the agent service sends them and as the page receives them again.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "previews/pending/pending.hpp"
#include "previews/types/types.hpp"

namespace caldermoss::previews {
namespace {

using nlohmann::ordered_json;

// The smallest record the tests count as valid. They copy it and change one thing, so a refusal
// can be put down to that change. `dependsOn` and `logs` are given as empty arrays because leaving
// `logs` out, or sending `dependsOn` as null, gets the record refused.
ordered_json minimal_record() {
  return ordered_json::parse(
      R"({"projectId":"p","status":"idle","setupStatus":"pending","refreshStatus":"current",
          "dependsOn":[],"logs":[]})");
}

// `sequence` is 4294967295, the largest value 32 unsigned bits can hold, so a reader going through
// a signed or narrower number would change it. The members already stand in the order they are
// written, which lets tests compare the dump of this value directly with what comes out.
ordered_json log_line() {
  return ordered_json::parse(R"({"id":"l1","projectId":"p","previewId":"w","stream":"stderr",
      "sequence":4294967295,"message":"boom","createdAt":"t"})");
}

// A running phone part as the agent service may send it: members out of order and one it added
// later, which the page never sees.
ordered_json phone_runtime() {
  // `testApp` leaves out its optional members and `urls` is empty, so the written form has to fill
  // in the nulls itself. The order also differs from the written one, so copying the input through
  // would not pass.
  const ordered_json platform = ordered_json::parse(
      R"({"urls":{},"testApp":{"compatibility":"unchecked","recipe":"missing"},
          "expoGo":"not_qualified","support":"unknown"})");
  ordered_json phone = ordered_json::parse(
      R"({"notices":["link_changed"],"accountConfigured":false,"link":"ready",
          "connection":"tunnel","later":1})");
  // Android goes in before iOS here because `ordered_json` keeps insertion order, while the
  // expected text has iOS first. The order of the output therefore has to come from the writer,
  // not from the input.
  phone["platforms"] = {{"android", platform}, {"ios", platform}};
  return phone;
}

// The same part as the page receives it.
const std::string kPhoneRuntimeWritten = [] {
  // This text is compared byte for byte with a compact dump, so order, nulls and spacing all
  // count. The empty `urls` comes back with both of its members as null, and `later` is gone.
  const std::string platform =
      R"({"support":"unknown","expoGo":"not_qualified","testApp":{"setupAvailability":null,)"
      R"("recipe":"missing","profile":null,"build":null,"job":null,"buildPage":null,)"
      R"("compatibility":"unchecked"},"urls":{"test_app":null,"expo_go":null}})";
  return R"({"connection":"tunnel","link":"ready","expoSdkVersion":null,"expoCliVersion":null,)"
         R"("sourceRevision":null,"platforms":{"ios":)" +
         platform + R"(,"android":)" + platform +
         R"(},"accountConfigured":false,"issue":null,"notices":["link_changed"]})";
}();

// The phone part of a spec has another shape than the running one: a framework and what each
// platform is set up for, with no connection or link. `later` is an unknown member placed first,
// so it would show up at the front if it were passed on.
ordered_json phone_spec() {
  const ordered_json platform = ordered_json::parse(
      R"({"testApp":{"status":"configured","profile":"dev"},"expoGo":{"status":"unverified"},
          "support":"supported"})");
  ordered_json spec = {{"later", true}, {"framework", "expo"}};
  spec["platforms"] = {{"android", platform}, {"ios", platform}};
  return spec;
}

// No nulls appear here because `phone_spec` gives each member that is written. What changes is the
// order inside each platform, iOS moving ahead of Android, and the loss of `later`.
const std::string kPhoneSpecWritten = [] {
  const std::string platform = R"({"support":"supported","expoGo":{"status":"unverified"},)"
                               R"("testApp":{"status":"configured","profile":"dev"}})";
  return R"({"framework":"expo","platforms":{"ios":)" + platform + R"(,"android":)" + platform +
         "}}";
}();

// Phone parts that break their own rules while still being objects with a known connection.
std::vector<std::pair<std::string, ordered_json>> broken_phone_runtimes() {
  // Shared by the record test and the event line test, so both ways in are held to the same rules.
  // The name in each pair serves only to tell which case failed.
  std::vector<std::pair<std::string, ordered_json>> cases;
  // Each case starts from a fresh `phone_runtime()`, so edits do not pile up and each value
  // differs from a good one by a single change. `edit` takes the value by reference and alters it
  // in place before it is moved into the list.
  const auto add = [&](std::string name, auto edit) {
    ordered_json phone = phone_runtime();
    edit(phone);
    cases.emplace_back(std::move(name), std::move(phone));
  };
  add("unknown connection", [](ordered_json& p) { p["connection"] = "wifi"; });
  add("no link", [](ordered_json& p) { p.erase("link"); });
  add("unknown notice", [](ordered_json& p) { p["notices"] = {"link_lost"}; });
  add("one platform", [](ordered_json& p) { p["platforms"].erase("android"); });
  // `urls` takes no unknown names, unlike the top level of the phone part, where `later` is
  // dropped without harm. Adding a member at one level can thus be harmless and at another refuse
  // the whole part.
  add("open urls", [](ordered_json& p) { p["platforms"]["ios"]["urls"]["web"] = "x"; });
  add("not an object", [](ordered_json& p) { p = ordered_json::array({"ios"}); });
  return cases;
}

// Runs the two steps a real record goes through: text to value under the module's read options,
// then value to record. Going through text matters, since a repeated member or characters after
// the closing brace exist only there and could not be put into an `ordered_json` value. Either
// step may fail, and both errors come back in the same type.
std::expected<types::ProjectPreviewRecord, json::ReadError> read_text(const std::string& text) {
  auto value = json::parse(text, types::read_options());
  if (!value)
    return std::unexpected(value.error());
  return types::read_preview_record(*value);
}

// `dump()` without an indent gives compact text in insertion order, so comparing strings checks
// the order of members as well as their values.
std::string written(const types::ProjectPreviewRecord& record) {
  return types::to_json(record).dump();
}

TEST(PreviewRecord, OnlyTheRequiredMembersAreWrittenBackWithNullsAndWithoutTheLeadingThree) {
  auto record = read_text(minimal_record().dump());
  ASSERT_TRUE(record) << record.error().message;
  // Optional members missing from the input are written as null instead of being left out.
  // `cleanupPending` is an exception: nothing stands for it here, while the next test shows it in
  // first place once it has a value.
  EXPECT_EQ(written(*record),
            R"({"externalUrl":null,"requiredKeyNames":null,"requiredServiceRefs":null,)"
            R"("previewId":null,"projectId":"p","slug":null,"displayName":null,"kind":null,)"
            R"("status":"idle","setupStatus":"pending","url":null,"port":null,)"
            R"("preferredPort":null,"refreshStatus":"current","refreshFailureReason":null,)"
            R"("commandLabel":null,"workingDirectory":null,"healthCheckPath":null,)"
            R"("startedAt":null,"readyAt":null,"stoppedAt":null,"exitCode":null,)"
            R"("failureReason":null,"phone":null,"dependsOn":[],"logs":[]})");
}

TEST(PreviewRecord, CarriesEveryMemberAndDropsUnknownOnes) {
  ordered_json in = minimal_record();
  // `spec` is no member of this record, so the whole nested value has to disappear from the
  // output, not only its contents.
  in["spec"] = {{"nested", {1, 2}}};
  // False is a value and must not be taken for absent: the member has to be written, and as the
  // first one.
  in["cleanupPending"] = false;
  in["previewId"] = nullptr;
  // An empty string has to stay an empty string. Turning it into null would tell the page that
  // there is no value, which is what the null `previewId` above means.
  in["url"] = "";
  // The highest port 16 bits can hold. One more, 65536, is refused in the next test, so the two
  // fix the upper end from both sides.
  in["port"] = 65535;
  // Exit codes are signed, unlike ports, where -1 is refused.
  in["exitCode"] = -9;
  in["kind"] = nullptr;
  in["phone"] = phone_runtime();
  in["logs"] = ordered_json::array({log_line()});
  auto record = read_text(in.dump());
  ASSERT_TRUE(record) << record.error().message;
  // Has to stop the test when the phone part is missing, because the next line dereferences it.
  ASSERT_TRUE(record->phone);
  EXPECT_EQ(record->phone->connection, types::PhoneConnection::tunnel);
  // `out` is const, so indexing it does not insert a null for a missing name and may be done only
  // for members that exist. That is why the absence of `spec` is checked with `contains`.
  const ordered_json out = types::to_json(*record);
  EXPECT_EQ(out.begin().key(), "cleanupPending");
  EXPECT_EQ(out["cleanupPending"], false);
  EXPECT_FALSE(out.contains("spec"));
  EXPECT_TRUE(out["previewId"].is_null());
  EXPECT_EQ(out["url"], "");
  EXPECT_EQ(out["port"], 65535);
  EXPECT_EQ(out["exitCode"], -9);
  EXPECT_EQ(out["phone"].dump(), kPhoneRuntimeWritten);
  EXPECT_EQ(out["logs"][0].dump(), log_line().dump());
}

TEST(PreviewRecord, RefusesWhatBreaksItsRules) {
  // Adds the member or replaces the one already there, always on a new minimal record. The result
  // is text so that the cases take the same path through `read_text` as the handwritten ones.
  const auto with = [](const char* member, ordered_json value) {
    ordered_json r = minimal_record();
    r[member] = std::move(value);
    return r.dump();
  };
  const auto without = [](const char* member) {
    ordered_json r = minimal_record();
    r.erase(member);
    return r.dump();
  };
  // `previewId` may be missing from a record, as `minimal_record` shows, but not from a log line.
  ordered_json bad_log = log_line();
  bad_log.erase("previewId");
  ordered_json big_sequence = log_line();
  // One above the largest 32-bit unsigned value. Cut down to 32 bits it would become 0 and look
  // like a valid sequence, so the range has to be checked before narrowing.
  big_sequence["sequence"] = 4294967296ULL;
  // Values are not converted to fit: 3000.0 is refused although it is a whole number, "3000"
  // because it is a string, and `Ready` because of its capital. The handwritten case repeats
  // `projectId` with the same value, so the repetition alone is the reason for refusal. The last
  // case is a complete record with something after it.
  const std::string cases[] = {
      without("projectId"),
      with("projectId", nullptr),
      with("dependsOn", nullptr),
      without("logs"),
      with("status", "running"),
      with("status", "Ready"),
      with("kind", "Web"),
      with("port", 65536),
      with("port", -1),
      with("port", 3000.0),
      with("port", "3000"),
      with("logs", ordered_json::array({bad_log})),
      with("logs", ordered_json::array({big_sequence})),
      R"({"projectId":"p","projectId":"p","status":"idle","setupStatus":"pending",)"
      R"("refreshStatus":"current","dependsOn":[],"logs":[]})",
      minimal_record().dump() + " x",
  };
  for (const auto& text : cases)
    EXPECT_FALSE(read_text(text)) << text;
  // The phone part is optional, but a broken one is not quietly replaced by null: it takes the
  // whole record down with it.
  for (const auto& [name, phone] : broken_phone_runtimes())
    EXPECT_FALSE(read_text(with("phone", phone))) << name;
}

TEST(PreviewRecord, NestsUpTo127LevelsAndNoDeeper) {
  // Builds a record whose deepest point lies exactly `levels` deep. For 127 it writes 126 opening
  // and 126 closing brackets, and the record's own brace makes up the difference. `levels` must be
  // at least 1, as the count is cast to an unsigned size.
  const auto nested = [](int levels) {
    // The record itself is the first level, `spec` adds the rest.
    std::string inner(static_cast<std::size_t>(levels - 1), '[');
    inner += std::string(static_cast<std::size_t>(levels - 1), ']');
    std::string text = minimal_record().dump();
    // Position 1 is just behind the opening brace. The trailing comma is correct because the
    // minimal record always has members to follow.
    text.insert(1, R"("spec":)" + inner + ",");
    return text;
  };
  // `spec` is dropped from the record, yet its depth counts, since the limit applies while the
  // text is parsed. The two calls differ by one pair of brackets, so nothing but depth can explain
  // the different results.
  EXPECT_TRUE(read_text(nested(127)));
  EXPECT_FALSE(read_text(nested(128)));
}

TEST(SpecRecord, LaunchSpecAndPhoneAreCarriedAsTheirRulesSay) {
  // `docker` holds nested content in an order of its own, `other` is unknown, and port 0 is the
  // lowest port. The value is kept as the base for the edited copies further down.
  auto value = json::parse(R"({"previewId":"w","projectId":"p","slug":"web","displayName":"Web",
      "kind":"docs","port":0,"dependsOn":[],"createdAt":"c","updatedAt":"u","other":1,
      "launchSpec":{"docker":{"services":[],"endpoint":{"port":80}},"setupCommands":["npm i"],
                    "startCommand":"npm start","workingDirectory":"."}})",
                           types::read_options());
  ASSERT_TRUE(value);
  auto spec = types::read_spec_record(*value);
  ASSERT_TRUE(spec) << spec.error().message;
  // `docker` comes back as it was given, while the launch spec around it is filled up with null
  // for `healthCheckPath` and `basePath`. At the top level `other` is gone and the absent `phone`
  // is null.
  EXPECT_EQ(types::to_json(*spec).dump(),
            R"({"externalUrl":null,"requiredKeyNames":null,"requiredServiceRefs":null,)"
            R"("previewId":"w","projectId":"p","slug":"web","displayName":"Web","kind":"docs",)"
            R"("port":0,"launchSpec":{"docker":{"services":[],"endpoint":{"port":80}},)"
            R"("setupCommands":["npm i"],"startCommand":"npm start","workingDirectory":".",)"
            R"("healthCheckPath":null,"basePath":null},"dependsOn":[],"phone":null,)"
            R"("createdAt":"c","updatedAt":"u"})");

  // Works on a copy because the cases below still need `value` without a phone part.
  ordered_json with_phone = *value;
  with_phone["phone"] = phone_spec();
  auto phone = types::read_spec_record(with_phone);
  ASSERT_TRUE(phone) << phone.error().message;
  EXPECT_EQ(types::to_json(*phone)["phone"].dump(), kPhoneSpecWritten);

  // True means refused. Each edit gets its own copy of the accepted base, and the copy goes
  // straight to `read_spec_record` without passing through text again.
  const auto fails = [&](auto edit) {
    ordered_json copy = *value;
    edit(copy);
    return !types::read_spec_record(copy);
  };
  // The test app is still marked as configured here, and in that state it cannot do without its
  // profile.
  EXPECT_TRUE(fails([](ordered_json& v) {
    v["phone"] = phone_spec();
    v["phone"]["platforms"]["ios"]["testApp"].erase("profile");
  }));
  // A connection belongs to the running phone part. In a spec it does not make up for the missing
  // framework and platforms.
  EXPECT_TRUE(fails([](ordered_json& v) { v["phone"] = {{"connection", "lan"}}; }));
  EXPECT_TRUE(fails([](ordered_json& v) { v.erase("dependsOn"); }));
  EXPECT_TRUE(fails([](ordered_json& v) { v["launchSpec"].erase("workingDirectory"); }));
  EXPECT_TRUE(fails([](ordered_json& v) { v["kind"] = "site"; }));
  EXPECT_TRUE(fails([](ordered_json& v) { v["port"] = 65536; }));
  // The launch spec may be null as a whole, but once it is an object it must be complete, as the
  // missing `workingDirectory` above shows.
  EXPECT_FALSE(fails([](ordered_json& v) { v["launchSpec"] = nullptr; }));
}

TEST(SpecInput, DisplayNameAloneIsFourteenMembersWithoutDocker) {
  // A null `docker` counts as not given and `colour` is unknown, so in effect only `displayName`
  // is set.
  auto input = types::ProjectPreviewSpecInput::from_json_arg(
      ordered_json{{"displayName", "Docs"}, {"docker", nullptr}, {"colour", "red"}});
  ASSERT_TRUE(input) << input.error();
  const ordered_json out = types::to_json(*input);
  // That is `displayName` plus thirteen more members. `docker` is the one that is left out when it
  // has no value, where `kind`, also not given, is written as null.
  EXPECT_EQ(out.size(), 14u);
  EXPECT_FALSE(out.contains("docker"));
  EXPECT_FALSE(out.contains("colour"));
  EXPECT_TRUE(out["kind"].is_null());
  // `displayName` is required: an input with only a slug is refused.
  EXPECT_FALSE(types::ProjectPreviewSpecInput::from_json_arg(ordered_json{{"slug", "docs"}}));
}

TEST(StackInput, ConnectionsAreReadStrictlyAndAnEmptyInputIsAllAbsent) {
  auto input = types::StartProjectPreviewStackInput::from_json_arg(ordered_json::parse(
      R"({"previewIds":["b","a"],"forceSetup":null,"phoneConnections":{"b":"tunnel"}})"));
  ASSERT_TRUE(input) << input.error();
  // The ids keep the order in which they were sent, here "b" before "a", and are not sorted.
  EXPECT_EQ(*input->preview_ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(input->force_setup);
  EXPECT_EQ(input->phone_connections->at("b"), types::PhoneConnection::tunnel);
  // One unknown connection refuses the whole input; the entry is not skipped.
  EXPECT_FALSE(types::StartProjectPreviewStackInput::from_json_arg(
      ordered_json::parse(R"({"phoneConnections":{"b":"wifi"}})")));
  // All three members are optional, so an empty object is valid and leaves each of them unset.
  auto empty = types::StartProjectPreviewStackInput::from_json_arg(ordered_json::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->preview_ids || empty->force_setup || empty->phone_connections);
}

TEST(PreviewLine, GivesThePageItsEventOnlyForAWholeValidLine) {
  const std::string base =
      R"({"type":"project.preview.event","eventType":"preview.log","projectId":"p",)"
      R"("log":)" +
      log_line().dump() + R"(,"content":{"x":1},"createdAt":"t"})";
  auto event = types::parse_sidecar_project_preview_line(base);
  ASSERT_TRUE(event);
  // `eventType` from the line becomes the event's `type`, and the line's own `type`, which only
  // marks it as a preview event, is not passed on. `content` is dropped, and the missing
  // `previewId` and `record` become null.
  EXPECT_EQ(types::to_json(*event).dump(),
            R"({"type":"preview.log","projectId":"p","previewId":null,"record":null,"log":)" +
                log_line().dump() + R"(,"createdAt":"t"})");

  // In order: no `createdAt`, an unknown event type, a line type with one letter too many, one
  // with a capital, the members hidden inside `content` where they are not looked for, a record
  // lacking required members, and a repeated `projectId`. The line type thus has to match in full
  // and in case.
  const std::string refused[] = {
      R"({"type":"project.preview.event","eventType":"preview.log","projectId":"p"})",
      R"({"type":"project.preview.event","eventType":"preview.exit","projectId":"p","createdAt":"t"})",
      R"({"type":"project.preview.events","eventType":"preview.log","projectId":"p","createdAt":"t"})",
      R"({"type":"Project.preview.event","eventType":"preview.log","projectId":"p","createdAt":"t"})",
      R"({"type":"project.preview.event","content":{"eventType":"preview.log","projectId":"p","createdAt":"t"}})",
      R"({"type":"project.preview.event","eventType":"preview.status","projectId":"p","createdAt":"t","record":{"projectId":"p"}})",
      R"({"type":"project.preview.event","eventType":"preview.log","projectId":"p","projectId":"q","createdAt":"t"})",
  };
  for (const auto& line : refused)
    EXPECT_FALSE(types::parse_sidecar_project_preview_line(line)) << line;

  ordered_json status = {{"type", "project.preview.event"},
                         {"eventType", "preview.status"},
                         {"projectId", "p"},
                         {"previewId", "w"},
                         {"record", minimal_record()},
                         {"createdAt", "t"}};
  // The phone part sits two levels down, inside the event's record, and has to come out exactly as
  // it does from a record read on its own.
  status["record"]["phone"] = phone_runtime();
  auto with_phone = types::parse_sidecar_project_preview_line(status.dump());
  ASSERT_TRUE(with_phone);
  EXPECT_EQ(types::to_json(*with_phone)["record"]["phone"].dump(), kPhoneRuntimeWritten);
  for (const auto& [name, phone] : broken_phone_runtimes()) {
    // Only the phone part is replaced in each round, and the rest was accepted just above. A
    // refusal therefore comes from the phone part, and the page gets no event at all rather than
    // one without it.
    status["record"]["phone"] = phone;
    EXPECT_FALSE(types::parse_sidecar_project_preview_line(status.dump())) << name;
  }
}

TEST(StackRecord, ReadsWholeOrNotAtAll) {
  // A pending change without `targetPreviewId` and `phone`, the two members it can do without.
  const ordered_json change = ordered_json::parse(
      R"({"proposalId":"pr","taskId":"t","taskTitle":"Add docs","slug":"docs","displayName":"Docs",
          "kind":"docs","changeType":"update","pendingState":"awaiting_review","createdAt":"c",
          "updatedAt":"u"})");
  ordered_json stack = {{"projectId", "p"},
                        {"previews", ordered_json::array({minimal_record()})},
                        {"pendingChanges", ordered_json::array({change})},
                        {"summary",
                         {{"total", 1},
                          {"idle", 1},
                          {"installing", 0},
                          {"starting", 0},
                          {"ready", 0},
                          {"stopping", 0},
                          {"stopped", 0},
                          {"failed", 0}}}};
  // As the agent service's reply arrives: parsed, so counts are unsigned.
  const auto read_stack = [](const ordered_json& s) {
    auto value = json::parse(s.dump(), types::read_options());
    // Failing to parse and failing to read both end as an error of the same result type, so
    // callers need only ask whether there is a value.
    return value ? pending::read_stack_record(*value)
                 : std::expected<pending::ProjectPreviewStackRecord, json::ReadError>(
                       std::unexpected(value.error()));
  };
  auto read = read_stack(stack);
  ASSERT_TRUE(read) << read.error().message;
  const ordered_json out = pending::to_json(*read);
  EXPECT_EQ(out["pendingChanges"][0].dump(),
            R"({"proposalId":"pr","taskId":"t","taskTitle":"Add docs","targetPreviewId":null,)"
            R"("slug":"docs","displayName":"Docs","kind":"docs","phone":null,)"
            R"("changeType":"update","pendingState":"awaiting_review","createdAt":"c",)"
            R"("updatedAt":"u"})");
  // The counts are written in the order used above, so the text must be the same on both sides.
  EXPECT_EQ(out["summary"].dump(), stack["summary"].dump());

  ordered_json with_phone = stack;
  with_phone["pendingChanges"][0]["phone"] = phone_spec();
  auto phone = read_stack(with_phone);
  ASSERT_TRUE(phone) << phone.error().message;
  EXPECT_EQ(pending::to_json(*phone)["pendingChanges"][0]["phone"].dump(), kPhoneSpecWritten);

  // Same pattern as for the spec record, except that the edited copy goes through text again by
  // way of `read_stack`.
  const auto fails = [&](auto edit) {
    ordered_json copy = stack;
    edit(copy);
    return !read_stack(copy);
  };
  EXPECT_TRUE(fails([](ordered_json& s) { s.erase("summary"); }));
  EXPECT_TRUE(fails([](ordered_json& s) { s.erase("pendingChanges"); }));
  // Counts are whole numbers from 0 that fit 32 bits. A negative number, a fraction and
  // 4294967296, which would wrap round to 0, are refused in turn.
  EXPECT_TRUE(fails([](ordered_json& s) { s["summary"]["ready"] = -1; }));
  EXPECT_TRUE(fails([](ordered_json& s) { s["summary"]["ready"] = 1.5; }));
  EXPECT_TRUE(fails([](ordered_json& s) { s["summary"]["ready"] = 4294967296ULL; }));
  EXPECT_TRUE(fails([](ordered_json& s) { s["pendingChanges"][0]["changeType"] = "Update"; }));
  // `ready` is a known name for a preview's status, but the pending state has its own set of
  // names.
  EXPECT_TRUE(fails([](ordered_json& s) { s["pendingChanges"][0]["pendingState"] = "ready"; }));
  EXPECT_TRUE(fails([](ordered_json& s) { s["pendingChanges"][0].erase("kind"); }));
  // A fault inside one preview refuses the whole stack; the list is not delivered without that
  // entry.
  EXPECT_TRUE(fails([](ordered_json& s) { s["previews"][0].erase("logs"); }));
  EXPECT_TRUE(fails([](ordered_json& s) {
    s["pendingChanges"][0]["phone"] = phone_spec();
    s["pendingChanges"][0]["phone"].erase("framework");
  }));
  EXPECT_TRUE(fails([](ordered_json& s) { s["previews"][0]["phone"] = {{"connection", "lan"}}; }));
  // Erasing a name that is not there changes nothing, so this copy equals the base. Its acceptance
  // shows that `fails` can return false and that the refusals above come from their edits.
  EXPECT_FALSE(fails([](ordered_json& s) { s["pendingChanges"][0].erase("targetPreviewId"); }));
}

}  // namespace
}  // namespace caldermoss::previews
