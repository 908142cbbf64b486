/*
 * Checks which Expo build page addresses are accepted and how a preview record leads to one.
 * validate_expo_build_page returns an accepted address unchanged and gives one fixed text for
 * every refused one here, while expo_name and build_id are tested apart for their length and
 * character rules. phone_test_app_build_page first needs the record to match the project and
 * preview asked for, and then needs a valid page for the chosen platform.
 */
#include "previews/build_page/build_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace caldermoss::previews::build_page {
namespace {

constexpr std::string_view kBuild = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
const std::string kPage =
    "https://expo.dev/accounts/ana/projects/shop-app/builds/" + std::string(kBuild);

TEST(BuildPage, AcceptsOnlyCanonicalPagesOfTheExpoWebsite) {
  // The longest accepted names are 64 characters for an account and 100 for a project (1 + 99).
  // The refused list has 65 and 101.
  const std::string account64(64, 'a');
  const std::string project100 = "p" + std::string(99, '1');
  for (const std::string& good : {
           kPage,
           "https://expo.dev/accounts/" + account64 + "/projects/x/builds/" + std::string(kBuild),
           "https://expo.dev/accounts/a/projects/" + project100 + "/builds/" + std::string(kBuild),
           "https://expo.dev/accounts/a.b_c-d/projects/9_x.y-z/builds/" + std::string(kBuild),
           std::string("https://expo.dev/accounts/a/projects/b/builds/"
                       "0A1B2C3D-4E5F-6789-ABCD-EF0123456789"),
       }) {
    auto checked = validate_expo_build_page(good);
    ASSERT_TRUE(checked.has_value()) << good;
    // The address comes back exactly as given, so the upper-case build id in the last entry is not
    // folded to lower case.
    EXPECT_EQ(*checked, good);
  }
  const std::string tail = "/projects/shop-app/builds/" + std::string(kBuild);
  // Entries that are equivalent to a good address for a browser are refused as well, such as the
  // explicit default port 443 or an upper-case scheme or host. The last build ids fail by one
  // detail each: 11 digits in the last group, a "g" as the twelfth, and a missing first hyphen.
  const std::vector<std::string> refused = {
      kPage + "/",
      "https://expo.dev:443/accounts/ana" + tail,
      "https://expo.dev:8443/accounts/ana" + tail,
      kPage + "?x=1",
      kPage + "#logs",
      "HTTPS://expo.dev/accounts/ana" + tail,
      "https://EXPO.dev/accounts/ana" + tail,
      "http://expo.dev/accounts/ana" + tail,
      "https://ana@expo.dev/accounts/ana" + tail,
      "https://ana:pw@expo.dev/accounts/ana" + tail,
      "https://expo.dev.evil.test/accounts/ana" + tail,
      "https://expo.dev/accounts/ana/projects/shop-app/builds",
      kPage + "/logs",
      "https://expo.dev/account/ana" + tail,
      "https://expo.dev/accounts/" + std::string(65, 'a') + tail,
      "https://expo.dev/accounts/a/projects/" + std::string(101, 'p') + "/builds/" +
          std::string(kBuild),
      "https://expo.dev/accounts/.ana" + tail,
      "https://expo.dev/accounts/_ana" + tail,
      "https://expo.dev/accounts/-ana" + tail,
      "https://expo.dev/accounts/a%20na" + tail,
      "https://expo.dev/accounts/%C3%A9" + tail,
      "https://expo.dev/accounts/ana/projects/shop-app/builds/0a1b2c3d-4e5f-6789-abcd-ef012345678",
      "https://expo.dev/accounts/ana/projects/shop-app/builds/0a1b2c3d-4e5f-6789-abcd-ef012345678g",
      "https://expo.dev/accounts/ana/projects/shop-app/builds/0a1b2c3d4e5f-6789-abcd-ef0123456789",
      "not a url",
      "",
  };
  for (const std::string& bad : refused) {
    auto checked = validate_expo_build_page(bad);
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(checked.error(), "This build has no Expo page to open.");
  }
}

TEST(BuildPage, NamesAndBuildIdsFollowTheirOwnRules) {
  // The second argument is an inclusive maximum length: one character passes with a limit of 1,
  // and two do not.
  EXPECT_TRUE(expo_name("a", 1));
  EXPECT_FALSE(expo_name("ab", 1));
  EXPECT_FALSE(expo_name("", 64));
  EXPECT_FALSE(expo_name("a b", 64));
  // The last letter is two UTF-8 bytes outside ASCII. The limit of 64 is far off, so the character
  // itself is the reason for the refusal.
  EXPECT_FALSE(expo_name("caf\xc3\xa9", 64));
  // A full id has 36 characters. This one has 37 because of the extra hyphen, and the next stops
  // after four groups with 23.
  EXPECT_FALSE(build_id("0a1b2c3d-4e5f-6789-abcd-ef0123456789-"));
  EXPECT_FALSE(build_id("0a1b2c3d-4e5f-6789-abcd"));
}

TEST(BuildPage, TheRecordMustBeThePreviewAskedForAndCarryAPage) {
  using phone_types::PhonePlatform;
  phone_types::ProjectPhonePreviewRuntime phone;
  phone.platforms.android.test_app.build_page = kPage;
  // The trailing slash makes this page invalid, so the iOS case below has a page that is present
  // but refused.
  phone.platforms.ios.test_app.build_page = kPage + "/";
  // This is a copy, so resetting the page on phone further down does not change it. The views hold
  // pointers to these optionals, which is why they are named locals and not temporaries.
  const std::optional<phone_types::ProjectPhonePreviewRuntime> with_phone = phone;
  const std::optional<phone_types::ProjectPhonePreviewRuntime> without_phone;
  const std::optional<std::string> preview = "v1";
  const std::optional<std::string> no_preview;

  EXPECT_EQ(
      phone_test_app_build_page({"p", &preview, &with_phone}, "p", "v1", PhonePlatform::android),
      kPage);
  struct Case {
    PreviewView record;
    PhonePlatform platform;
    std::string_view text;
  };
  // The first two cases match the request but yield no usable page. The other three fail the
  // match: another project, no preview, and "P" against "p", which shows that case counts.
  const Case cases[] = {
      {{"p", &preview, &with_phone}, PhonePlatform::ios, kNoBuildPageText},
      {{"p", &preview, &without_phone}, PhonePlatform::android, kNoBuildPageText},
      {{"q", &preview, &with_phone}, PhonePlatform::android, kRecordMismatchText},
      {{"p", &no_preview, &with_phone}, PhonePlatform::android, kRecordMismatchText},
      {{"P", &preview, &with_phone}, PhonePlatform::android, kRecordMismatchText},
  };
  for (const Case& c : cases) {
    auto page = phone_test_app_build_page(c.record, "p", "v1", c.platform);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), c.text);
  }
  // With the Android page unset, the matching record gives the same text as a refused page does.
  phone.platforms.android.test_app.build_page.reset();
  const std::optional<phone_types::ProjectPhonePreviewRuntime> no_page = phone;
  EXPECT_EQ(phone_test_app_build_page({"p", &preview, &no_page}, "p", "v1", PhonePlatform::android)
                .error(),
            kNoBuildPageText);
}

}  // namespace
}  // namespace caldermoss::previews::build_page
