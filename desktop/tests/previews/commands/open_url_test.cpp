// Which preview addresses may be opened, and in which form.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "previews/commands/commands.hpp"

namespace caldermoss::previews::commands {
namespace {

// One row is one record and its outcome. The address and the refusal share a field because a check
// yields exactly one of them.
struct Case {
  std::optional<std::string> url;
  std::optional<std::uint16_t> port;
  std::optional<std::string> external;
  bool phone;
  std::string expected;  // the address, or the refusal's text
};

// The ids are fixed to the "p" and "w" that the table test asks for, so its rows reach the address
// rules and do not end at the id mismatch. For the phone, only its presence matters here.
types::ProjectPreviewRecord record_of(const Case& c) {
  types::ProjectPreviewRecord r;
  r.project_id = "p";
  r.preview_id = "w";
  r.url = c.url;
  r.port = c.port;
  r.external_url = c.external;
  if (c.phone)
    r.phone = types::ProjectPhonePreviewRuntime{};
  return r;
}

TEST(OpenUrl, LocalAndExternalAddressesAsTheCheckAllows) {
  const std::string local(kNotLocalUrlText);
  const std::string form(kExternalFormText);
  const Case cases[] = {
      {" http://127.0.0.1:5173 ", 5173, {}, false, "http://127.0.0.1:5173/"},
      {"http://127.1:5173/app", 5173, {}, false, "http://127.0.0.1:5173/app"},
      {"http://127.0.0.1/", 80, {}, false, "http://127.0.0.1/"},
      {"http://127.0.0.1/", 8080, {}, false, std::string(kPortMismatchText)},
      {"http://localhost:5173/", 5173, {}, false, local},
      {"https://127.0.0.1:5173/", 5173, {}, false, local},
      {"http://me@127.0.0.1:5173/", 5173, {}, false, local},
      {"not a url", 5173, {}, false, local},
      {"   ", 5173, {}, false, std::string(kUrlUnavailableText)},
      {"http://127.0.0.1:5173/", {}, {}, false, std::string(kUrlUnavailableText)},
      {"https://Example.test:443", {}, "https://Example.test:443", false, "https://example.test/"},
      {"https://example.test/?", {}, "https://example.test/?", false, form},
      {"https://example.test/#", {}, "https://example.test/#", false, form},
      {"https://example.test/a b", {}, "https://example.test/a b", false, form},
      {"ftp://example.test/", {}, "ftp://example.test/", false, form},
      {"https://u:p@example.test/", {}, "https://u:p@example.test/", false, form},
      {"http://", {}, "http://", false, std::string(kExternalInvalidText)},
      {"https://other.test/",
       {},
       "https://example.test/",
       false,
       std::string(kExternalSettingsText)},
      {"https://example.test/", 443, "https://example.test/", false,
       std::string(kExternalSettingsText)},
      {"https://example.test/",
       {},
       "https://example.test/",
       true,
       std::string(kExternalSettingsText)},
  };
  for (const auto& c : cases) {
    // Success and refusal are folded into one string, so a row expecting a refusal also fails if
    // the address is accepted.
    auto checked = validate_project_preview_open_url(record_of(c), "p", "w");
    EXPECT_EQ(checked ? *checked : checked.error(), c.expected)
        << c.url.value_or("-") << " / " << c.external.value_or("-");
  }
}

TEST(OpenUrl, TheRecordMustBeTheOneAskedFor) {
  // Address and port agree, so the ids are the only possible reason for a refusal.
  types::ProjectPreviewRecord r = record_of({"http://127.0.0.1:1/", 1, {}, false, {}});
  EXPECT_EQ(validate_project_preview_open_url(r, "q", "w").error(), kRecordMismatchText);
  EXPECT_EQ(validate_project_preview_open_url(r, "p", "v").error(), kRecordMismatchText);
  // A record without a preview id is a mismatch too; absence does not count as a match.
  r.preview_id.reset();
  EXPECT_EQ(validate_project_preview_open_url(r, "p", "w").error(), kRecordMismatchText);
}

}  // namespace
}  // namespace caldermoss::previews::commands
