/*
 * Checks the rules for secret keys, submitted forms and retry lists, and the JSON form of a stored
 * record. The tests call free functions on literal input, without a vault or a service, so they
 * can run in any order. Refusals are compared with their full text, which means a change of
 * wording has to be made here as well.
 */
#include "vault/project_secrets/validation/validation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace caldermoss::project_secrets::validation {
namespace {

// A refusal repeats the key as it was typed and adds this suffix, so "Path" is reported as "Path"
// and not as "PATH".
const std::string kReserved(kReservedSuffix);
const std::string kGrammar(kKeyGrammarText);

TEST(ProjectSecretKeys, GrammarAndReservedNames) {
  const std::string k1024(1024, 'A');
  const std::string k1025(1025, 'A');
  struct Case {
    std::string key;
    std::string error;  // empty: accepted unchanged
  };
  // Reserved names match in any case, as path, Path and PATH show. Names starting with GH_ or
  // GITHUB_ are refused apart from some exceptions: GITHUB_CLIENT_SECRET passes but
  // GITHUB_CLIENT_SECRET_X does not, so that one holds for the whole name only. GITHUB and
  // CALDERMOSS lack the underscore and are ordinary keys. A key is not trimmed, so " API_KEY"
  // breaks the grammar.
  const std::vector<Case> cases = {
      {"API_KEY", ""},
      {"_private", ""},
      {"path", "path" + kReserved},
      {"Path", "Path" + kReserved},
      {"PATH", "PATH" + kReserved},
      {"PATH_EXTRA", ""},
      {"TMPDIR", ""},
      {"PWD", ""},
      {"LOGNAME", ""},
      {"GH_TOKEN", "GH_TOKEN" + kReserved},
      {"GH_", "GH_" + kReserved},
      {"GITHUB_TOKEN", "GITHUB_TOKEN" + kReserved},
      {"GITHUB", ""},
      {"GITHUB_CLIENT_SECRET", ""},
      {"github_client_id", ""},
      {"GITHUB_APP_ID", ""},
      {"GH_APP_KEY", ""},
      {"GITHUB_OAUTH_X", ""},
      {"GITHUB_CLIENT_SECRET_X", "GITHUB_CLIENT_SECRET_X" + kReserved},
      {"caldermoss_anything", "caldermoss_anything" + kReserved},
      {"CalderMoss_", "CalderMoss_" + kReserved},
      {"CALDERMOSS", ""},
      {"node_options", "node_options" + kReserved},
      {k1024, ""},
      {k1025, kGrammar},
      {"1KEY", kGrammar},
      {"MY-KEY", kGrammar},
      {"MY KEY", kGrammar},
      {" API_KEY", kGrammar},
      {"", kGrammar},
      {"CLÉ", kGrammar},
  };
  for (const auto& c : cases) {
    auto got = normalize_project_secret_key(c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.key << ": " << got.error();
      EXPECT_EQ(*got, c.key);
    } else {
      ASSERT_FALSE(got) << c.key;
      EXPECT_EQ(got.error(), c.error) << c.key;
    }
  }
}

TEST(ProjectSecretTexts, RequiredAndOptionalTrimUnicodeWhiteSpace) {
  EXPECT_EQ(normalize_required("  p1\t", "projectId").value(), "p1");
  // The no-break space and the line separator count as white space too, so this text is empty once
  // trimmed.
  EXPECT_EQ(normalize_required(" \u00a0\u2028 ", "projectId").error(), "projectId is required.");
  EXPECT_EQ(normalize_optional(std::nullopt), std::nullopt);
  // A blank optional text becomes no value at all, not an empty string.
  EXPECT_EQ(normalize_optional("   "), std::nullopt);
  EXPECT_EQ(normalize_optional(" note "), "note");
}

std::vector<ProjectSecretInput> form(std::vector<std::pair<std::string, std::string>> pairs) {
  std::vector<ProjectSecretInput> out;
  for (auto& [k, v] : pairs)
    out.push_back({k, secret::SecretString::copy_of(v)});
  return out;
}

TEST(ProjectSecretForms, NormalizeRejectsTheFirstBadSecret) {
  auto ok = normalize_project_secrets(form({{"API_KEY", " v "}, {"OTHER", "x"}}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  // The value keeps its outer spaces. Blanks matter only when there is nothing else: "   " below
  // counts as missing.
  EXPECT_TRUE((*ok)[0].value.equals(" v "));

  // Keys that differ only in case count as the same key, and the message names the later spelling,
  // api_key.
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>>
      failures = {
          {{{"API_KEY", "a"}, {"api_key", "b"}}, "api_key was submitted more than once."},
          {{{"API_KEY", "   "}}, "API_KEY is required."},
          {{{"PATH", "x"}}, "PATH" + kReserved},
          {{}, "At least one secret is required."},
      };
  for (const auto& [inputs, text] : failures)
    EXPECT_EQ(normalize_project_secrets(form(inputs)).error(), text);
}

TEST(ProjectSecretForms, RequestedAndRetryKeys) {
  const std::vector<std::string> requested = {"API_KEY", "B"};
  EXPECT_TRUE(validate_requested_secret_keys(form({{"API_KEY", "x"}}), requested));
  // The match with the requested keys is exact, so api_key is refused although API_KEY was
  // requested.
  EXPECT_EQ(validate_requested_secret_keys(form({{"api_key", "x"}}), requested).error(),
            "api_key was not requested by this secret capture.");
  EXPECT_EQ(validate_reused_secret_keys({"C"}, {}).error(),
            "C was not requested by this secret capture.");
  EXPECT_TRUE(validate_reused_secret_keys({}, {}));

  // An exact repeat is dropped and the order kept, so A, A, B gives A, B. Two spellings of one key
  // are refused instead, since neither can be preferred.
  EXPECT_EQ(normalize_submitted_secret_keys({"A", "A", "B"}).value(),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(normalize_submitted_secret_keys({"Api", "API"}).error(),
            "Resolve conflicting environment variable spellings.");
  EXPECT_EQ(normalize_submitted_secret_keys({}).error(),
            "No submitted secret keys are available to retry.");
  // A revision conflict gets a text written for the capture form; in_use keeps the vault's own
  // message.
  EXPECT_EQ(capture_error(secret_vault::VaultError::revision_conflict),
            std::string(kCaptureChangedText));
  EXPECT_EQ(capture_error(secret_vault::VaultError::in_use),
            secret_vault::message(secret_vault::VaultError::in_use));
}

TEST(ProjectSecretRecords, WireFormKeepsMemberOrderAndNullDescription) {
  ProjectSecretRecord r{"p1", "API_KEY", std::nullopt, "2024-01-01T00:00:00Z",
                        "2024-01-02T00:00:00Z"};
  // A missing description is written as null rather than left out, so the member is present in the
  // output.
  EXPECT_EQ(list_result_json({r}).dump(),
            R"({"secrets":[{"projectId":"p1","key":"API_KEY","description":null,)"
            R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-02T00:00:00Z"}]})");
  // The unknown member x is ignored here, unlike in the requirements reader. The value must be
  // there and must be a string: the number 5 is refused, not converted.
  auto input = read_project_secret_input(json::Value{{"key", "A"}, {"value", "v"}, {"x", 1}});
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->value.equals("v"));
  EXPECT_FALSE(read_project_secret_input(json::Value{{"key", "A"}, {"value", 5}}));
  EXPECT_FALSE(read_project_secret_input(json::Value{{"key", "A"}}));
}

}  // namespace
}  // namespace caldermoss::project_secrets::validation
