/*
 * Pins down which usage events the contract accepts, how a system's version text is reduced to
 * plain dotted numbers, and how a moment is written as a timestamp. The event test takes one valid
 * event, applies a row's edit to a fresh copy and compares the verdict of valid_event, so a wrong
 * verdict points at that edit. The version and timestamp tests call their helpers directly and
 * share no state with it.
 */
#include "product/operations/event_contract/event_contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::product_operations::event_contract {
namespace {

// Must stay valid by itself: the first row passes it unchanged, and a refused row proves something
// only if its edit is the sole cause.
json::Value base() {
  return json::Value::parse(R"({"schemaVersion":1,"eventId":"12345678-1234-4123-8123-123456789abc",
    "timestamp":"2026-10-23T12:34:56.000Z","consentRevision":1,
    "installationId":"abcdef12-1234-4123-8123-123456789abc","appVersion":"0.9.0",
    "target":"linux-x86_64","osVersion":"6.1.0","environment":"staging","surface":"renderer",
    "event":"foreground_activity","properties":{"activity":"pointer"}})");
}

TEST(EventContract, AcceptsOnlyEventsOfTheContractsExactForm) {
  using Edit = std::function<void(json::Value&)>;
  // Captures by copy because the returned edit runs later, in the loop. Assigning replaces a
  // member that exists and adds one that doesn't, which is how "extra" joins the twelve members of
  // the base.
  const auto set = [](const char* key, json::Value value) {
    return Edit([key, value](json::Value& e) { e[key] = value; });
  };
  // Event, surface and properties have to fit each other, so all three change together; a new
  // event name alone would leave the renderer surface and the activity property behind.
  const auto update = [](json::Value properties, const char* surface = "native") {
    return Edit([properties, surface](json::Value& e) {
      e["event"] = "update_available";
      e["surface"] = surface;
      e["properties"] = properties;
    });
  };
  struct Case {
    const char* name;
    Edit edit;
    bool valid;
  };
  // Several rows sit next to a limit. 9007199254740991 is 2^53 - 1 and passes, one more is
  // refused. The float 1.0 equals 1 in value, so its refusal shows that the number's type counts.
  // A system version may have two parts (15.1) but not one or five.
  const Case cases[] = {
      {"as given", [](json::Value&) {}, true},
      {"a thirteenth member", set("extra", 1), false},
      {"no surface", [](json::Value& e) { e.erase("surface"); }, false},
      {"schema as a float", set("schemaVersion", 1.0), false},
      {"revision 0", set("consentRevision", 0), false},
      {"largest revision", set("consentRevision", 9007199254740991ULL), true},
      {"revision 2^53", set("consentRevision", 9007199254740992ULL), false},
      {"version 1.2", set("appVersion", "1.2"), false},
      {"version 01.2.3", set("appVersion", "01.2.3"), false},
      {"version 1.2.3-beta", set("appVersion", "1.2.3-beta"), false},
      {"version past 2^53", set("appVersion", "9007199254740992.0.0"), false},
      {"os 15.1", set("osVersion", "15.1"), true},
      {"os 26", set("osVersion", "26"), false},
      {"os 1.2.3.4.5", set("osVersion", "1.2.3.4.5"), false},
      {"offset +00:00", set("timestamp", "2026-10-23T12:34:56.000+00:00"), false},
      {"four fraction digits", set("timestamp", "2026-10-23T12:34:56.0000Z"), false},
      {"no fraction", set("timestamp", "2026-10-23T12:34:56Z"), false},
      {"second 60", set("timestamp", "2016-12-31T23:59:60.000Z"), false},
      {"activity touch", [](json::Value& e) { e["properties"]["activity"] = "touch"; }, false},
      {"an extra property", [](json::Value& e) { e["properties"]["x"] = 1; }, false},
      {"the wrong surface", set("surface", "native"), false},
      {"an empty environment", set("environment", ""), false},
      {"an upper-case event id", set("eventId", "12345678-1234-4123-8123-123456789ABC"), false},
      {"event id version 5", set("eventId", "12345678-1234-5123-8123-123456789abc"), false},
      {"update with app bytes 0",
       update(json::Value::parse(R"({"version":"0.2.0","appBytes":0,"runtimeBytes":0})")), false},
      {"update with runtime bytes 0",
       update(json::Value::parse(R"({"version":"0.2.0","appBytes":1,"runtimeBytes":0})")), true},
      {"an unknown event", set("event", "update_exploded"), false},
  };
  for (const auto& c : cases) {
    auto event = base();
    c.edit(event);
    EXPECT_EQ(valid_event(event), c.valid) << c.name;
  }
}

TEST(OsVersion, NormalisesTheSystemsVersionTexts) {
  // What follows a hyphen is dropped, while a build number in brackets becomes the next part: "11
  // (22631)" gives 11.22631. A null second member means that no version can be made from the text.
  const std::pair<const char*, const char*> cases[] = {
      {"26.0.0", "26.0.0"},
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.153.1-microsoft-standard-WSL2", "5.15.153.1"},
      {"11 (22631)", "11.22631"},
      {"6", nullptr},
      {"generic", nullptr},
      {"1.2.3.4.5-x", nullptr},
  };
  for (const auto& [text, want] : cases) {
    const auto got = normalise_os_version(text);
    // Tested first because a std::string can't be built from a null pointer.
    if (want) {
      EXPECT_EQ(got, std::optional<std::string>(want)) << text;
    } else {
      EXPECT_FALSE(got) << text;
    }
  }
  // Reads the machine that runs the test, unlike the fixed rows above.
  EXPECT_TRUE(PublicContext::installed("production")) << "this machine's kernel release";
}

TEST(EventContract, CanonicalTimestampsCutMilliseconds) {
  using namespace std::chrono;
  // One nanosecond short of 12:34:57, so rounding would give 57.000 where cutting gives 56.999.
  const sys_time<nanoseconds> moment = sys_days{2026y / 10 / 23} + 12h + 34min + 56s + 999999999ns;
  EXPECT_EQ(canonical_timestamp(time_point_cast<system_clock::duration>(moment)),
            "2026-10-23T12:34:56.999Z");
}

}  // namespace
}  // namespace caldermoss::product_operations::event_contract
