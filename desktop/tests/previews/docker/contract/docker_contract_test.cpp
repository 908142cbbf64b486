/*
 * Pins the JSON forms used around a Docker preview: the grant, the init line that wraps it, the
 * poll and acceptance replies, and the events. For a grant, reading and validating are separate
 * steps: read rejects text of the wrong shape, and validate then checks ranges and relations among
 * values that did read. Grant tests take a fresh grant_json, change it and pass its dump through
 * the local read helper. Repeated members cannot be held by a JSON value, so those inputs are made
 * by editing the text. The init tests embed the same grant.
 */
#include "previews/docker/contract/docker_contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace caldermoss::previews::docker_contract {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kJob = "6f1c2b1e-3a4d-4c5e-8f60-718293a4b5c6";

// Passes both reading and validation unchanged, so one altered member is enough to explain a
// failure. ordered_json keeps the members in the order written here, which the order checks and
// the text edits rely on.
ordered_json grant_json() {
  return ordered_json::parse(R"({
    "jobRef": "6f1c2b1e-3a4d-4c5e-8f60-718293a4b5c6",
    "projectId": "0b8f5a3e-1c2d-4e5f-9a6b-7c8d9e0f1a2b",
    "previewId": "9a8b7c6d-5e4f-4a3b-a2c1-d0e9f8a7b6c5",
    "attemptRef": null,
    "nativeGeneration": "11111111-2222-4333-8444-555555555555",
    "sidecarGeneration": "aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee",
    "configurationDigest": "a5f00d4e5bf04c8c5c0a56b5614d9c8c14e54c63df71c24510159fd86b126655",
    "workspace": {"path": "/data/project-previews/checkout",
                  "identity": {"deviceId": "2049", "fileId": "131077"},
                  "revision": "0123456789abcdef0123456789abcdef01234567"},
    "configuration": {"services": [{"name": "web", "image": "node:20", "build": null,
        "command": [], "environment": {"TOKEN": {"kind": "secret", "key": "API_TOKEN"}},
        "dependsOn": [], "healthCommand": [], "temporaryDirectories": []}],
      "endpoint": {"service": "web", "port": 3000}},
    "port": 41000,
    "approvedKeys": ["API_TOKEN"],
    "metadataRevision": 3,
    "timeoutMs": null
  })");
}

std::expected<DockerGrant, json::ReadError> read(const ordered_json& value) {
  return DockerGrant::read(value.dump());
}

TEST(DockerGrantForm, WritesAllMembersInOrderWithNulls) {
  auto json = grant_json();
  // attemptRef and timeoutMs may be missing from the text; writing turns both into explicit nulls
  // instead of leaving them out.
  json.erase("attemptRef");
  json.erase("timeoutMs");
  auto grant = read(json);
  ASSERT_TRUE(grant.has_value()) << grant.error().message;
  EXPECT_FALSE(grant->attemptRef.has_value());
  const auto written = ordered_json::parse(grant->write().value());
  std::vector<std::string> names;
  for (const auto& [name, value] : written.items())
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "jobRef", "projectId", "previewId", "attemptRef", "nativeGeneration",
                       "sidecarGeneration", "configurationDigest", "workspace", "configuration",
                       "port", "approvedKeys", "metadataRevision", "timeoutMs"}));
  EXPECT_TRUE(written["attemptRef"].is_null());
  EXPECT_TRUE(written["timeoutMs"].is_null());
  EXPECT_EQ(written["workspace"].dump(), grant_json()["workspace"].dump());

  auto again = DockerGrant::read(grant->write().value());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(same_grant(*again, *grant));
}

TEST(DockerGrantForm, SameGrantIsMemberOrderFreeButListOrderBound) {
  auto base = read(grant_json()).value();
  ordered_json reordered = ordered_json::object();
  const auto json = grant_json();
  std::vector<std::string> names;
  for (const auto& [name, value] : json.items())
    names.push_back(name);
  // Assigning in reverse builds the same members back to front, because ordered_json appends a new
  // name at its end.
  for (auto it = names.rbegin(); it != names.rend(); ++it)
    reordered[*it] = json[*it];
  EXPECT_TRUE(same_grant(read(reordered).value(), base));

  auto two = grant_json();
  two["approvedKeys"] = {"API_TOKEN", "OTHER"};
  auto swapped = grant_json();
  swapped["approvedKeys"] = {"OTHER", "API_TOKEN"};
  EXPECT_FALSE(same_grant(read(two).value(), read(swapped).value()));
  auto port = grant_json();
  port["port"] = 41001;
  EXPECT_FALSE(same_grant(read(port).value(), base));
}

TEST(DockerGrantForm, ReadingRefusesWhatTheRecordDoesNotHold) {
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> change;
  };
  // These changes fail while reading, before validate could see them. Where the line falls depends
  // on the member: port 70000 is refused here but 1023 reads and fails in validate;
  // metadataRevision 1.5 is refused here but -1 reads; timeoutMs -1 is refused here but 999 reads.
  const std::vector<Case> cases = {
      {"unknown member", [](ordered_json& g) { g["extra"] = 1; }},
      {"workspace member", [](ordered_json& g) { g["workspace"]["extra"] = 1; }},
      {"identity member", [](ordered_json& g) { g["workspace"]["identity"]["inode"] = "1"; }},
      {"port too large", [](ordered_json& g) { g["port"] = 70000; }},
      {"port negative", [](ordered_json& g) { g["port"] = -1; }},
      {"timeout negative", [](ordered_json& g) { g["timeoutMs"] = -1; }},
      {"revision a number", [](ordered_json& g) { g["metadataRevision"] = 1.5; }},
      {"missing workspace", [](ordered_json& g) { g.erase("workspace"); }},
      {"required null", [](ordered_json& g) { g["previewId"] = nullptr; }},
      {"configuration unknown member", [](ordered_json& g) { g["configuration"]["x"] = 1; }},
  };
  for (const auto& c : cases) {
    auto json = grant_json();
    c.change(json);
    EXPECT_FALSE(read(json).has_value()) << c.name;
  }
  // The text form: a member twice is refused outside the configuration's maps only.
  auto text = grant_json().dump();
  // Drops the closing brace and appends port again with the same value, so the repetition alone is
  // the fault.
  const auto twice = text.substr(0, text.size() - 1) + R"(,"port":41000})";
  EXPECT_EQ(DockerGrant::read(twice).error().kind, json::ReadErrorKind::duplicate_member);
  // Must equal the dumped bytes exactly, without spaces and with kind before key; otherwise find
  // gives npos, and the assertion stops the test before replace is called with it.
  const std::string env = R"("environment":{"TOKEN":{"kind":"secret","key":"API_TOKEN"}})";
  const auto pos = text.find(env);
  ASSERT_NE(pos, std::string::npos);
  auto repeated = text;
  repeated.replace(pos, env.size(),
                   R"("environment":{"TOKEN":{"kind":"value","value":"x"},)"
                   R"("TOKEN":{"kind":"secret","key":"API_TOKEN"}})");
  auto kept = DockerGrant::read(repeated);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  // TOKEN first holds a plain value and then the secret; equality with the fixture shows that the
  // last entry wins.
  EXPECT_TRUE(same_grant(*kept, read(grant_json()).value()));
  EXPECT_FALSE(DockerGrant::read(text + " x").has_value());
}

TEST(DockerGrantValidate, EachRule) {
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> change;
    bool valid;
  };
  // The returned lambdas capture by value because they are stored in the cases and run after set
  // has returned and its parameters are gone.
  const auto set = [](std::string member, ordered_json value) {
    return [=](ordered_json& g) { g[member] = value; };
  };
  const auto workspace = [](std::string member, ordered_json value) {
    return [=](ordered_json& g) { g["workspace"][member] = value; };
  };
  const auto device = [](std::string value) {
    return [=](ordered_json& g) { g["workspace"]["identity"]["deviceId"] = value; };
  };
  // Builds API_TOKEN, K1, K2 and so on, so count 100 ends at K99 and the fixture's secret stays
  // approved. With no keys the secret has to go too, or the case would fail for that reason.
  // configurationDigest is left as it was and the grant still validates, so validate does not
  // compare it with the configuration.
  const auto keys = [](int count, ordered_json revision) {
    return [=](ordered_json& g) {
      ordered_json list = ordered_json::array();
      for (int i = 0; i < count; ++i)
        list.push_back(i == 0 ? std::string("API_TOKEN") : "K" + std::to_string(i));
      g["approvedKeys"] = list;
      g["metadataRevision"] = revision;
      if (count == 0)
        g["configuration"]["services"][0]["environment"] = ordered_json::object();
    };
  };
  // References are UUIDs in either letter case; the nil form passes although version 0 is refused
  // elsewhere. A digest has 64 lower-case hex digits, and a revision may have 40 or 64. Device ids
  // are decimal text with an optional plus sign, up to 2^64 - 1. Up to 100 approved keys are
  // allowed; with keys the metadata revision must be 0 or more, and without keys it must be null.
  // Timeouts run from 1000 to 900000 inclusive.
  const std::vector<Case> cases = {
      {"the fixture", [](ordered_json&) {}, true},
      {"upper-case job", set("jobRef", "6F1C2B1E-3A4D-4C5E-8F60-718293A4B5C6"), true},
      {"nil project", set("projectId", "00000000-0000-0000-0000-000000000000"), true},
      {"max preview", set("previewId", "FFFFFFFF-ffff-FFFF-ffff-FFFFFFFFFFFF"), true},
      {"version 0", set("jobRef", "6f1c2b1e-3a4d-0c5e-8f60-718293a4b5c6"), false},
      {"version 9", set("nativeGeneration", "6f1c2b1e-3a4d-9c5e-8f60-718293a4b5c6"), false},
      {"variant c", set("sidecarGeneration", "6f1c2b1e-3a4d-4c5e-cf60-718293a4b5c6"), false},
      {"attempt valid", set("attemptRef", "6f1c2b1e-3a4d-4c5e-8f60-718293a4b5c6"), true},
      {"attempt of 35", set("attemptRef", "6f1c2b1e-3a4d-4c5e-8f60-718293a4b5c"), false},
      {"digest upper case",
       set("configurationDigest",
           "A5f00d4e5bf04c8c5c0a56b5614d9c8c14e54c63df71c24510159fd86b126655"),
       false},
      {"digest of 63",
       set("configurationDigest",
           "5f00d4e5bf04c8c5c0a56b5614d9c8c14e54c63df71c24510159fd86b126655"),
       false},
      {"digest of 65",
       set("configurationDigest",
           "a5f00d4e5bf04c8c5c0a56b5614d9c8c14e54c63df71c24510159fd86b1266550"),
       false},
      {"port 1023", set("port", 1023), false},
      {"port 1024", set("port", 1024), true},
      {"relative path", workspace("path", "data/checkout"), false},
      {"root path", workspace("path", "/"), true},
      {"revision of 41", workspace("revision", std::string(41, 'a')), false},
      {"revision of 64", workspace("revision", std::string(64, 'a')), true},
      {"revision upper case", workspace("revision", std::string(40, 'A')), false},
      {"device +12", device("+12"), true},
      {"device 0", device("0"), true},
      {"device -1", device("-1"), false},
      {"device empty", device(""), false},
      {"device sign only", device("+"), false},
      {"device 2^64-1", device("18446744073709551615"), true},
      {"device 2^64", device("18446744073709551616"), false},
      {"file id with a letter",
       [](ordered_json& g) { g["workspace"]["identity"]["fileId"] = "12a"; }, false},
      {"no keys, no revision", keys(0, nullptr), true},
      {"no keys, revision 0", keys(0, 0), false},
      {"a key, no revision", keys(1, nullptr), false},
      {"a key, revision -1", keys(1, -1), false},
      {"a key, revision 0", keys(1, 0), true},
      {"100 keys", keys(100, 1), true},
      {"101 keys", keys(101, 1), false},
      {"a key, revision 1", keys(1, 1), true},
      {"configuration invalid",
       [](ordered_json& g) { g["configuration"]["endpoint"]["service"] = "api"; }, false},
      {"secret outside the approved keys", [](ordered_json& g) { g["approvedKeys"] = {"OTHER"}; },
       false},
      {"timeout 999", set("timeoutMs", 999), false},
      {"timeout 1000", set("timeoutMs", 1000), true},
      {"timeout 900000", set("timeoutMs", 900000), true},
      {"timeout 900001", set("timeoutMs", 900001), false},
  };
  for (const auto& c : cases) {
    auto json = grant_json();
    c.change(json);
    auto grant = read(json);
    // Each case must read, so a false result below comes from validate and not from the shape of
    // the text.
    ASSERT_TRUE(grant.has_value()) << c.name << ": " << grant.error().message;
    auto checked = grant->validate();
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      // The broken rules here share one kind, so the kind does not tell which of them failed.
      EXPECT_EQ(checked.error().kind(), SourceFault::Kind::EvidenceIncomplete) << c.name;
    }
  }
}

TEST(DockerGrantOwner, IdIsTheReferenceWithoutHyphensInLowerCase) {
  EXPECT_EQ(owner_id(kJob), "6f1c2b1e3a4d4c5e8f60718293a4b5c6");
  // Two spellings of one UUID give the same 32-character id (36 minus 4 hyphens), so letter case
  // in the reference cannot split one owner into two.
  EXPECT_EQ(owner_id("6F1C2B1E-3A4D-4C5E-8F60-718293A4B5C6"), "6f1c2b1e3a4d4c5e8f60718293a4b5c6");
}

TEST(DockerReplies, AbsentIsFalseAndEverythingElseIsRefused) {
  struct Case {
    std::string text;
    std::optional<DockerPoll> poll;
  };
  // An object may leave members out, which then read as false, but a present null is refused. An
  // array is read by position, cancel first and current second, and must have exactly two entries:
  // [true,false] sets cancel alone.
  const std::vector<Case> polls = {
      {"{}", DockerPoll{false, false}},
      {R"({"cancel":false,"current":true})", DockerPoll{false, true}},
      {R"({"current":true,"cancel":true})", DockerPoll{true, true}},
      {"[true,false]", DockerPoll{true, false}},
      {"[true]", std::nullopt},
      {"[true,false,false]", std::nullopt},
      {R"({"current":true,"reason":"x"})", std::nullopt},
      {R"({"current":true,"current":true})", std::nullopt},
      {R"({"cancel":null})", std::nullopt},
      {R"({"cancel":"yes"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : polls) {
    auto poll = DockerPoll::read(c.text);
    EXPECT_EQ(poll.has_value(), c.poll.has_value()) << c.text;
    if (poll && c.poll) {
      EXPECT_EQ(*poll, *c.poll) << c.text;
    }
    if (!poll) {
      // The message has to name the record that was being read, so a refused poll can be told from
      // a refused acceptance.
      EXPECT_NE(poll.error().message.find("struct DockerPoll"), std::string::npos) << c.text;
    }
  }
  EXPECT_EQ(Accepted::read("{}").value(), Accepted{false});
  EXPECT_EQ(Accepted::read(R"({"accepted":true})").value(), Accepted{true});
  EXPECT_EQ(Accepted::read("[true]").value(), Accepted{true});
  auto refused = Accepted::read(R"({"accepted":true,"extra":1})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("struct Accepted"), std::string::npos);
  EXPECT_FALSE(Accepted::read(R"({"accepted":true,"accepted":true})").has_value());
}

TEST(DockerEventForm, WritesEveryMemberAndReadsStrictly) {
  // The values follow member order: receiptRef, result, exitCode, cleanupConfirmed,
  // trackedUnchanged, reason. The two empty optionals are written as null, not left out.
  DockerEvent finished{
      DockerEvent::Finished{"r-1", "stopped", std::nullopt, true, false, std::nullopt}};
  EXPECT_EQ(finished.write().value(),
            R"({"kind":"finished","receiptRef":"r-1","result":"stopped","exitCode":null,)"
            R"("cleanupConfirmed":true,"trackedUnchanged":false,"reason":null})");
  auto back = DockerEvent::read(finished.write().value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, finished);
  EXPECT_FALSE(back->finished()->exitCode.has_value());

  EXPECT_EQ(DockerEvent{DockerEvent::Started{}}.write().value(), R"({"kind":"started"})");
  EXPECT_EQ(DockerEvent{DockerEvent::Stderr{"a\n"}}.write().value(),
            R"({"kind":"stderr","data":"a\n"})");
  // kind is written first but may follow other members in the text that is read.
  EXPECT_EQ(DockerEvent::read(R"({"data":"x","kind":"stdout"})").value(),
            DockerEvent{DockerEvent::Stdout{"x"}});
  const auto absent = DockerEvent::read(
      R"({"kind":"finished","receiptRef":"r","result":"failed","cleanupConfirmed":false,)"
      R"("trackedUnchanged":true,"exitCode":-9})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->finished()->exitCode, -9);

  // kind is matched with its letter case, and cancel is not an event. A stdout event needs its
  // data once and nothing beside it, and started takes none. 2147483648 is 2^31, one more than a
  // signed 32-bit exit code can hold.
  for (const std::string_view text : {
           R"({"kind":"cancel","sequence":1})",
           R"({"kind":"Started"})",
           R"({"kind":"stdout","data":"x","extra":1})",
           R"({"kind":"stdout"})",
           R"({"kind":"started","data":"x"})",
           R"({"kind":"finished","receiptRef":"r","result":"x","cleanupConfirmed":true})",
           R"({"kind":"finished","receiptRef":"r","result":"x","cleanupConfirmed":true,)"
           R"("trackedUnchanged":true,"exitCode":2147483648})",
           R"({"kind":"stdout","data":"x","data":"y"})",
       }) {
    EXPECT_FALSE(DockerEvent::read(text).has_value()) << text;
  }
  EXPECT_EQ(kCancelLine.size(), 31u);
}

// The quote inside the secret makes writing escape it and reading undo that, and the spaces in
// daemon give the writer something to compact. ownerRoot lies below appData and ends in the
// grant's jobRef.
DockerInit init_fixture() {
  DockerInit init;
  init.grant = read(grant_json()).value();
  init.appData = "/home/u/.local/share/app";
  init.ownerRoot = "/home/u/.local/share/app/preview-native/6f1c2b1e-3a4d-4c5e-8f60-718293a4b5c6";
  init.daemon = R"({"executable": "/usr/bin/docker", "host": "unix:///run/docker.sock"})";
  init.environment.emplace("API_TOKEN", secret::SecretString::copy_of("s3cr\"et"));
  return init;
}

TEST(DockerInitLine, RoundTripsAndRefusesAnotherShape) {
  const auto init = init_fixture();
  auto line = init.write_line();
  ASSERT_TRUE(line.has_value()) << line.error().message;
  const std::string text(line->reveal());
  ASSERT_TRUE(text.ends_with("\n"));
  // The first line feed is also the last character, so a reader that takes one line at a time gets
  // the whole message.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_TRUE(text.starts_with(R"({"grant":{"jobRef":)")) << text.substr(0, 40);

  auto back = DockerInit::read(std::string_view(text).substr(0, text.size() - 1));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(same_grant(back->grant, init.grant));
  EXPECT_EQ(back->ownerRoot, init.ownerRoot);
  // daemon is held as text but travels as a JSON object, so it comes back in compact form and not
  // byte for byte.
  EXPECT_EQ(back->daemon, R"({"executable":"/usr/bin/docker","host":"unix:///run/docker.sock"})");
  EXPECT_EQ(back->git, init.git);
  ASSERT_EQ(back->environment.size(), 1u);
  EXPECT_EQ(back->environment.at("API_TOKEN").reveal(), "s3cr\"et");

  auto value = ordered_json::parse(text);
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> change;
    bool reads;
  };
  // environment may be empty but not missing, although an absent optional member of the grant
  // inside the same line is accepted.
  const std::vector<Case> cases = {
      {"empty environment", [](ordered_json& v) { v["environment"] = ordered_json::object(); },
       true},
      {"no environment", [](ordered_json& v) { v.erase("environment"); }, false},
      {"a seventh member", [](ordered_json& v) { v["extra"] = true; }, false},
      {"a value not a string", [](ordered_json& v) { v["environment"]["N"] = 1; }, false},
      {"daemon not an object", [](ordered_json& v) { v["daemon"] = "docker"; }, false},
      {"an invalid grant member", [](ordered_json& v) { v["grant"]["x"] = 1; }, false},
  };
  for (const auto& c : cases) {
    auto changed = value;
    c.change(changed);
    EXPECT_EQ(DockerInit::read(changed.dump()).has_value(), c.reads) << c.name;
  }
  // Cuts two characters, the closing brace and the line feed, then adds appData again with another
  // value.
  const auto twice = text.substr(0, text.size() - 2) + R"(,"appData":"/x"})";
  EXPECT_FALSE(DockerInit::read(twice).has_value());
}

}  // namespace
}  // namespace caldermoss::previews::docker_contract
