/*
 * Checks the feedback address, the reading of the help input and the entries added to the Help
 * menu. The address and the input are compared with fixed texts, while the menu is extended once
 * from the platform's default and once from empty.
 */
#include "product/feedback/feedback.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace caldermoss::feedback {
namespace {

TEST(Feedback, TheAddressCarriesThePageAndOnlyAgreedContext) {
  // The fragment is percent-encoded JSON; the first decodes to
  // {"schemaVersion":1,"destination":"history","context":null}. Without consent the context stays
  // as null, and with it only the app version and the system are added.
  EXPECT_EQ(
      feedback_url("production", false, Destination::history).value(),
      "https://caldermoss.app/feedback#forvale-feedback="
      "%7B%22schemaVersion%22%3A1%2C%22destination%22%3A%22history%22%2C%22context%22%3Anull%7D");
  EXPECT_EQ(feedback_url("staging", true, Destination::problem).value(),
            "https://staging.caldermoss.app/feedback#forvale-feedback="
            "%7B%22schemaVersion%22%3A1%2C%22destination%22%3A%22problem%22%2C%22context%22%3A%7B"
            "%22app_version%22%3A%220.9.0%22%2C%22os%22%3A%22linux%22%7D%7D");
  // Any other environment, the empty one of an unusable configuration among them, is production.
  for (const char* environment : {"", "Staging", "dev"})
    EXPECT_TRUE(feedback_url(environment, false, Destination::feature)
                    ->starts_with("https://caldermoss.app/feedback#"))
        << environment;
}

TEST(Feedback, HelpInputIsReadStrictly) {
  EXPECT_TRUE(HelpInput::from_json_arg(
      json::Value::parse(R"({"destination":"feature","shareContext":true})")));
  // One unknown member, one unknown destination and one missing member: each alone is enough for
  // refusal.
  for (const char* text :
       {R"({"destination":"feature","shareContext":true,"x":1})",
        R"({"destination":"bug","shareContext":true})", R"({"destination":"feature"})"})
    EXPECT_FALSE(HelpInput::from_json_arg(json::Value::parse(text))) << text;
}

TEST(Feedback, TheHelpItemsJoinTheFrameworksHelpMenuOrANewOne) {
  // Lists the entries of top-level submenus titled exactly "Help" as "id=text"; an entry without
  // text ends at the equals sign.
  const auto titles = [](const platform::Menu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.items()) {
      if (item.kind() == platform::MenuItem::Kind::submenu && item.text() == std::string("Help")) {
        const auto entries = item.items().value();
        for (const auto& entry : entries)
          out.push_back(entry.id() + "=" + entry.text().value_or(""));
      }
    }
    return out;
  };
  auto standard = platform::Menu::default_for_platform("Caldermoss");
  // The default menu may already have Help entries, so the new ones are looked for after that
  // count.
  const auto before = titles(standard).size();
  ASSERT_TRUE(menu::extend(standard));
  auto with_items = titles(standard);
  ASSERT_EQ(with_items.size(), before + 2);
  EXPECT_EQ(with_items[before], "forvale.help.problem=Send Feedback…");
  EXPECT_EQ(with_items[before + 1], "forvale.help.history=Your Conversations");

  // With no Help submenu to join, `extend` has to create one.
  platform::Menu bare;
  ASSERT_TRUE(menu::extend(bare));
  EXPECT_EQ(titles(bare), (std::vector<std::string>{"forvale.help.problem=Send Feedback…",
                                                    "forvale.help.history=Your Conversations"}));
}

}  // namespace
}  // namespace caldermoss::feedback
