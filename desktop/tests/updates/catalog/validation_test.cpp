/*
 * Checks the rules for single values that a catalog or trust configuration may hold: artifact
 * URLs, service origins, identifiers, updater signatures and base64 text. The common idea is that
 * a value has one accepted spelling, so equivalent or nearly right forms are refused instead of
 * being normalized. The functions are independent of one another and keep no order of calls; each
 * test mixes accepted values with close variants that must fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "update_fixture/update_fixture.hpp"
#include "updates/catalog/validation/catalog_validation.hpp"

namespace caldermoss::updates::catalog_validation {
namespace {

// Has a port but no trailing slash, so a path that begins with a slash can be appended as it is.
constexpr std::string_view kBase = "https://updates.test:8443";

// An expected path that ends in a slash names a directory, and exactly one plain file name must
// follow it. Without the slash it is the complete path: notes.md is accepted for
// /releases/1.4.0/notes.md, but notes.mdx is not.
TEST(ArtifactAddress, OnlyTheOneSpellingUnderTheBase) {
  struct Case {
    std::string url;
    std::string expected_path;
    bool accepted;
  };
  const std::string dir = "/releases/1.4.0/linux-x86_64/";
  const std::string at = std::string(kBase) + dir;
  // Several refused rows would reach the same file after ordinary URL normalization, such as the
  // upper-case host, %2E for a dot, the doubled slash and the /./ step. They must fail because the
  // text is compared as written.
  const Case cases[] = {
      {at + "runtime.tar.gz", dir, true},
      {std::string(kBase) + "/releases/1.4.0/notes.md", "/releases/1.4.0/notes.md", true},
      {"https://UPDATES.test:8443" + dir + "runtime.tar.gz", dir, false},
      {"https://updates.test:8443:443" + dir + "a", dir, false},
      {at + "runtime%2Etar.gz", dir, false},
      {std::string(kBase) + "/releases//1.4.0/notes.md", "/releases/1.4.0/notes.md", false},
      {std::string(kBase) + "/releases/./1.4.0/linux-x86_64/a", dir, false},
      {at + "runtime.tar.gz/", dir, false},
      {at + "sub/runtime.tar.gz", dir, false},
      {at, dir, false},
      {at + "runtime.tar.gz?", dir, false},
      {at + "runtime.tar.gz#", dir, false},
      {"https://user@updates.test:8443" + dir + "a", dir, false},
      {"http://updates.test:8443" + dir + "a", dir, false},
      {std::string(kBase) + "/releases/1.4.0/notes.md ", "/releases/1.4.0/notes.md", false},
      {std::string(kBase) + "/releases/1.4.0/notes.mdx", "/releases/1.4.0/notes.md", false},
      {at + std::string(2048, 'a'), dir, false},
  };
  for (const auto& c : cases) {
    const auto checked = artifact_url(c.url, kBase, c.expected_path);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error(), error::UpdateError::catalog_invalid);
    }
  }
  // The default port is never written out in a base, so a URL that spells it is not under it.
  EXPECT_FALSE(artifact_url("https://updates.test:443/releases/1.4.0/notes.md",
                            "https://updates.test", "/releases/1.4.0/notes.md"));
  EXPECT_TRUE(artifact_url("https://updates.test/releases/1.4.0/notes.md", "https://updates.test",
                           "/releases/1.4.0/notes.md"));
}

TEST(ValueRules, ServiceOriginsAndIdentifiers) {
  // Fills in sentry only. Services left unset are accepted, as the empty Services below shows, so
  // a refusal has to come from this origin or project.
  auto services_with = [](std::string origin, std::string project) {
    catalog_contracts::Services s;
    s.sentry = catalog_contracts::Service{std::move(origin), std::move(project)};
    return s;
  };
  EXPECT_TRUE(services(services_with("https://sentry.test", "p-1")));
  // A lone slash after the host is accepted, but a longer path such as /api is not.
  EXPECT_TRUE(services(services_with("https://sentry.test:8443/", "p-1")));
  EXPECT_TRUE(services(catalog_contracts::Services{}));
  EXPECT_FALSE(services(services_with("https://sentry.test/api", "p-1")));
  EXPECT_FALSE(services(services_with("http://sentry.test", "p-1")));
  EXPECT_FALSE(services(services_with("https://sentry.test?x", "p-1")));
  EXPECT_FALSE(services(services_with("https://sentry.test", "_p")));
  catalog_contracts::Services feedback;
  // Origin and second member are valid, so the space in the third is what must be refused.
  feedback.featurebase = catalog_contracts::FeedbackService{"https://f.test", "w", "a b"};
  EXPECT_FALSE(services(feedback));
}

TEST(ValueRules, UpdaterSignatureLayout) {
  namespace fixture = update_fixture;
  EXPECT_TRUE(updater_signature(fixture::updater_signature("1.4.0"), "1.4.0"));
  // The key line encodes 74 bytes, the two letters ED and 72 more; the signature line encodes 64.
  // The refused texts below miss these sizes by one byte, with 73 and 63, or change the letters to
  // EE.
  const std::string key_line = fixture::base64("ED" + std::string(72, 'z'));
  const std::string sig_line = fixture::base64(std::string(64, 's'));
  // Puts four lines together and encodes the result once more, so the key and signature lines are
  // base64 inside base64. The blank line and spaces at the end are part of the encoded text and
  // are tolerated there.
  auto file = [&](std::string first, std::string second, std::string third, std::string fourth) {
    return fixture::base64(first + "\n" + second + "\n" + third + "\n" + fourth + "\n\n  ");
  };
  // The version in the trusted comment has to match exactly: v1.4.0, 1.4.1 and a version followed
  // by a tab and more text are refused for 1.4.0. A line feed after the outer base64 is refused
  // too, unlike white space inside it.
  const std::string refused[] = {
      fixture::updater_signature("1.4.0\tfile:x"),
      fixture::updater_signature("v1.4.0"),
      fixture::updater_signature("1.4.1"),
      file("comment: x", key_line, "trusted comment: 1.4.0", sig_line),
      file("untrusted comment: x", fixture::base64("EE" + std::string(72, 'z')),
           "trusted comment: 1.4.0", sig_line),
      file("untrusted comment: x", fixture::base64("ED" + std::string(71, 'z')),
           "trusted comment: 1.4.0", sig_line),
      file("untrusted comment: x", key_line, "trusted comment: 1.4.0",
           fixture::base64(std::string(63, 's'))),
      file("untrusted comment: x", key_line, "trusted comment: 1.4.0", sig_line + "\nmore"),
      fixture::base64("\xff\xfe"),
      fixture::updater_signature("1.4.0") + "\n",
      "",
  };
  for (const auto& text : refused)
    EXPECT_EQ(updater_signature(text, "1.4.0").error(), error::UpdateError::catalog_invalid)
        << text;
  // The counterpart to the refusals: the same helper with unaltered lines is accepted, so those
  // texts fail because of the part they change.
  EXPECT_TRUE(updater_signature(
      file("untrusted comment: x", key_line, "trusted comment: 1.4.0", sig_line), "1.4.0"));
}

TEST(ValueRules, Base64HasOneSpelling) {
  // Two bytes fill 16 of the 18 bits in three characters. The last two bits must be zero: k is 36,
  // binary 100100, while l is 37 and sets one of them.
  EXPECT_EQ(decode_canonical_base64("aGk=").value(), "hi");
  EXPECT_FALSE(decode_canonical_base64("aGl="));  // spare bits set
  EXPECT_FALSE(decode_canonical_base64("aGk"));   // padding missing
  EXPECT_FALSE(decode_canonical_base64("aGk=="));
  EXPECT_FALSE(decode_canonical_base64("aG\nk="));
  EXPECT_FALSE(decode_canonical_base64("aG-k"));  // the URL alphabet
}

TEST(ValueRules, IdentifierBounds) {
  EXPECT_TRUE(identifier("a"));
  EXPECT_TRUE(identifier("9a.b_c-d"));
  EXPECT_TRUE(identifier(std::string(128, 'x')));
  // Covers both length limits, 0 and 129, a first character that is not a letter or digit, and
  // bytes outside ASCII.
  for (std::string bad : {std::string(), std::string("-a"), std::string(".a"), std::string("a b"),
                          std::string(129, 'x'), std::string("a/b"), std::string("\xc3\xa9")})
    EXPECT_FALSE(identifier(bad)) << bad;
}

}  // namespace
}  // namespace caldermoss::updates::catalog_validation
