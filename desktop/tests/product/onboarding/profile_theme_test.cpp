/*
 * Checks the user profile and theme commands together against one scripted agent service, because
 * both sets of bindings are joined into a single table for the fixture. Replies set through
 * `routes()` are read strictly: a bad value makes the command answer `kUnreadable`, while unknown
 * members are dropped. Saves are judged by the bodies of the PUT requests, which also shows that
 * refused arguments were not sent. A profile save may carry some of its members, but a theme save
 * needs all five.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "activity_service.hpp"
#include "product/onboarding/theme/bindings.hpp"
#include "product/onboarding/user_profile/bindings.hpp"

namespace caldermoss::onboarding {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const std::string kUnreadable =
    "error: Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";

// The span does not own its elements, so the joined list lives in a function static: it is built
// on the first call and stays valid until the program ends. A local vector would leave the fixture
// with a dangling view.
std::span<const command_binding::Binding> both() {
  static const auto all = [] {
    std::vector<command_binding::Binding> out;
    for (auto part : {user_profile::bindings(), theme::bindings()})
      out.insert(out.end(), part.begin(), part.end());
    return out;
  }();
  return all;
}

json route(const char* method, const char* path, json body) {
  return {{"method", method}, {"path", path}, {"status", 200}, {"body", std::move(body)}};
}

class ProfileAndTheme : public agent_activity::testing::ActivityService {
 protected:
  ProfileAndTheme() : ActivityService(both()) {}

  // Filters by method and not by path, so a test that saved both a profile and a theme would get
  // their bodies mixed in one list.
  std::vector<std::string> bodies(const char* method) const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) {
      if (r.contains("method") && r["method"] == method)
        out.push_back(r["body"].get<std::string>());
    }
    return out;
  }
};

// `about` and `updatedAt` are present but null, and `mood` is unknown to the profile.
const json kProfile = {{"status", "ready"},
                       {"preferredName", "Ada"},
                       {"about", nullptr},
                       {"preferredLanguage", "en-GB"},
                       {"technicalComfort", "plain"},
                       {"updatedAt", nullptr},
                       {"mood", "fine"}};

TEST_F(ProfileAndTheme, TheProfileNeedsEveryKeyButPassesNullsAndDropsExtras) {
  start();
  routes(json::array({route("GET", "/user-profile", kProfile)}));
  EXPECT_EQ(call("get_user_profile", json::object()),
            R"({"status":"ready","preferredName":"Ada","about":null,"preferredLanguage":"en-GB",)"
            R"("technicalComfort":"plain","updatedAt":null})");

  std::vector<json> bad;
  // A missing key is not the same as a null one: `updatedAt` and `about` are null in `kProfile`
  // and read well, yet removing either makes the reply unreadable.
  for (const char* key : {"updatedAt", "technicalComfort", "about"}) {
    json reply = kProfile;
    reply.erase(key);
    bad.push_back(reply);
  }
  // A comfort outside the known set, a status with the wrong letter case and a number where text
  // belongs.
  for (auto [key, value] : std::vector<std::pair<const char*, json>>{
           {"technicalComfort", "expert"}, {"status", "Ready"}, {"preferredName", 7}}) {
    json reply = kProfile;
    reply[key] = value;
    bad.push_back(reply);
  }
  for (const auto& reply : bad) {
    // The routes are replaced while the service runs, so each broken reply is met by the next call
    // without a restart.
    routes(json::array({route("GET", "/user-profile", reply)}));
    EXPECT_EQ(call("get_user_profile", json::object()), kUnreadable) << reply.dump();
  }
}

TEST_F(ProfileAndTheme, AProfileSaveSendsOnlyTheGivenMembersAndRefusesAnUnknownComfort) {
  start();
  routes(json::array({route("PUT", "/user-profile", kProfile)}));
  // 18 is the length of `{"status":"ready",`, enough to show that the save succeeded without
  // repeating the whole record.
  EXPECT_EQ(call("save_user_profile", json::object()).substr(0, 18), R"({"status":"ready",)");
  // Empty text is a value and is sent; null counts as not given. The body is therefore
  // `{"about":""}`.
  call("save_user_profile", {{"about", ""}, {"preferredName", nullptr}});
  // Given in a different order from the expected body, which shows that the request has its own
  // fixed member order.
  call("save_user_profile", {{"technicalComfort", "technical"},
                             {"preferredLanguage", "fr"},
                             {"preferredName", "Bo"},
                             {"about", "x"}});
  // Stored, a value outside the three would make every later read of the profile fail.
  EXPECT_EQ(call("save_user_profile", {{"technicalComfort", "expert"}}),
            "error: invalid args `technicalComfort` for command `save_user_profile`: unknown "
            "variant `expert`, expected one of `plain`, `balanced`, `technical`");
  EXPECT_TRUE(call("save_user_profile", {{"about", 3}}).starts_with("error: invalid args `about`"));
  // Five saves but three bodies: the two refused ones left no request behind.
  EXPECT_EQ(bodies("PUT"), (std::vector<std::string>{
                               "{}",
                               R"({"about":""})",
                               R"({"preferredName":"Bo","about":"x","preferredLanguage":"fr",)"
                               R"("technicalComfort":"technical"})",
                           }));
}

// Has no `updatedAt`, which a theme may lack and then gets as null, unlike the profile. `glow` is
// an extra to be dropped.
const json kTheme = {{"mode", "dark"},        {"accent", "green"},    {"highContrast", false},
                     {"reducedMotion", true}, {"fontScale", "large"}, {"glow", 1}};

TEST_F(ProfileAndTheme, ThemeRepliesAreCheckedAndASaveReplacesAllFive) {
  start();
  json stored = kTheme;
  stored["updatedAt"] = "2026-02-03";
  routes(json::array(
      {route("GET", "/theme/preferences", kTheme), route("PUT", "/theme/preferences", stored)}));
  EXPECT_EQ(call("get_theme_preferences", json::object()),
            R"({"mode":"dark","accent":"green","highContrast":false,"reducedMotion":true,)"
            R"("fontScale":"large","updatedAt":null})");
  // All five values differ from `kTheme`, so the answer checked next can come just from the
  // service's reply and not from these arguments.
  const ordered_json save = {{"mode", "light"},
                             {"accent", "orange"},
                             {"highContrast", true},
                             {"reducedMotion", false},
                             {"fontScale", "small"}};
  EXPECT_EQ(call("save_theme_preferences", save),
            R"({"mode":"dark","accent":"green","highContrast":false,"reducedMotion":true,)"
            R"("fontScale":"large","updatedAt":"2026-02-03"})");
  // Each case spoils one member of an otherwise valid save. A null `fontScale` is refused too, as
  // no member may be left to a default.
  for (auto [key, value] : std::vector<std::pair<const char*, ordered_json>>{
           {"mode", "auto"}, {"accent", "red"}, {"highContrast", "yes"}, {"fontScale", nullptr}}) {
    ordered_json args = save;
    args[key] = value;
    EXPECT_TRUE(call("save_theme_preferences", args).starts_with("error: invalid args `")) << key;
  }
  // One body for five calls: the four refused saves were not sent.
  EXPECT_EQ(bodies("PUT"),
            std::vector<std::string>{R"({"mode":"light","accent":"orange","highContrast":true,)"
                                     R"("reducedMotion":false,"fontScale":"small"})"});

  for (auto [key, value] : std::vector<std::pair<const char*, json>>{
           {"fontScale", "huge"}, {"reducedMotion", nullptr}, {"mode", "Dark"}}) {
    json reply = kTheme;
    // Null in this table means that the member is removed, not that it is set to null.
    if (value.is_null())
      reply.erase(key);
    else
      reply[key] = value;
    routes(json::array({route("GET", "/theme/preferences", reply)}));
    EXPECT_EQ(call("get_theme_preferences", json::object()), kUnreadable) << key;
  }
}

TEST_F(ProfileAndTheme, FailuresOfTheExchangeAreTheLoopbackTexts) {
  // Called before `start()`, so this theme read fails with an error, where the onboarding reads
  // answer a fixed record.
  EXPECT_EQ(call("get_theme_preferences", json::object()),
            "error: Sidecar connection is not ready.");
  start();
  routes(json::array(
      {{{"method", "GET"},
        {"path", "/user-profile"},
        {"status", 500},
        {"body", {{"message", "Profile store is locked."}}}},
       {{"method", "GET"}, {"path", "/theme/preferences"}, {"status", 404}, {"raw", "no"}}}));
  EXPECT_EQ(call("get_user_profile", json::object()), "error: Profile store is locked.");
  // The body `no` is not JSON and holds no message, so the text is built from the status; the
  // profile's 500 above shows its `message` instead.
  EXPECT_EQ(call("get_theme_preferences", json::object()),
            "error: sidecar request returned 404 Not Found");
}

}  // namespace
}  // namespace caldermoss::onboarding
