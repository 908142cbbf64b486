/*
 * Checks how provider answers become key outcomes, using a local HTTPS fake with scripted replies.
 * A typical test sets a reply for a method and path, runs a validator built from target(),
 * compares the outcome and message, then scans the fake's request log for the key. Replies and log
 * belong to the fixture and last for one test, so a later reply on the same path takes over and a
 * scan covers everything sent so far. Expo's classify and the Higgsfield form check are pure
 * functions and are tested without the fake.
 */
#include "providers/keys/validation/validation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "https_fixture/https_fixture.hpp"
#include "providers/keys/validation/expo_validation.hpp"
#include "providers/keys/validation/gemini_validation.hpp"
#include "providers/keys/validation/higgsfield_estimate.hpp"
#include "providers/keys/validation/together_validation.hpp"

namespace caldermoss::provider_keys::validation {
namespace {

using namespace std::chrono_literals;
using secret::SecretString;
using test_support::HttpsFixture;

// Long and distinctive, because the leak checks search for it as a substring of addresses, bodies
// and headers.
const std::string kKey = "test-key-0123456789";

class Validators : public ::testing::Test {
 protected:
  // Trusts the fake's own CA file. Tests that clear the http settings lose that trust and use it
  // to provoke a connection failure.
  Target target(std::string path) const {
    return Target{fake.base_url() + path, 5s, outside_http::Settings{fake.ca_file()}};
  }
  // The key reached the fake only in the named header, exactly as `value`.
  void expect_key_only_in(const std::string& header, const std::string& value) const {
    // Walks the whole log since the fixture was made, so every request sent before the call must
    // have used the same header and value.
    for (const auto& r : fake.requests()) {
      EXPECT_EQ(r.target.find(kKey), std::string::npos) << r.target;
      EXPECT_EQ(r.body.find(kKey), std::string::npos);
      for (const auto& [name, v] : r.headers) {
        // Compared with exact case. A key sent under another spelling of the header falls to the
        // else branch and fails there.
        if (name == header)
          EXPECT_EQ(v, value);
        else
          EXPECT_EQ(v.find(kKey), std::string::npos) << name;
      }
    }
  }
  SecretString key() const { return SecretString::copy_of(kKey); }
  HttpsFixture fake;
};

TEST_F(Validators, OpenAiMapsStatusesAndFailures) {
  struct Row {
    int status;
    OpenAiOutcome outcome;
    std::string message;
  };
  // 401 and 403 share one outcome and text, while 429 says nothing about the key and counts as
  // unavailable.
  for (const Row& row : {Row{200, OpenAiOutcome::valid, ""},
                         Row{401, OpenAiOutcome::rejected, "OpenAI rejected the saved API key."},
                         Row{403, OpenAiOutcome::rejected, "OpenAI rejected the saved API key."},
                         Row{429, OpenAiOutcome::unavailable,
                             "OpenAI key validation returned HTTP 429 Too Many Requests."}}) {
    fake.reply("GET", "/v1/models", row.status, R"({"data":[]})");
    auto result = OpenAiModelsValidator(target("/v1/models")).validate_openai_key(key());
    // An HTTP answer of any status in the table is a result. The error side is for requests that
    // got no answer, as in the two cases after the loop.
    ASSERT_TRUE(result) << row.status;
    EXPECT_EQ(result->outcome, row.outcome) << row.status;
    EXPECT_EQ(result->message, row.message);
  }
  expect_key_only_in("Authorization", "Bearer " + kKey);

  // The reply is held back for 5s against a limit of 200ms, so the validator gives up long before
  // it arrives.
  fake.reply("GET", "/slow", 200, "", {}, 5s);
  Target slow = target("/slow");
  slow.time_limit = 200ms;
  auto timed_out = OpenAiModelsValidator(slow).validate_openai_key(key());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, KeyErrorKind::unreachable);
  EXPECT_EQ(timed_out.error().message,
            "OpenAI key validation timed out before the provider responded.");

  Target untrusted = target("/v1/models");
  // Without the fake's CA file its certificate is not trusted, so the connection fails before any
  // status exists.
  untrusted.http = {};
  auto unreachable = OpenAiModelsValidator(untrusted).validate_openai_key(key());
  ASSERT_FALSE(unreachable);
  // Only the prefix is fixed, as the rest is transport detail that can vary.
  EXPECT_TRUE(
      unreachable.error().message.starts_with("Could not reach OpenAI for key validation: "))
      << unreachable.error().message;
}

TEST_F(Validators, TogetherMapsStatusesAndReadsTheModelList) {
  struct Row {
    int status;
    std::string body;
    TogetherOutcome outcome;
    std::string message;
  };
  const std::string kUnexpected =
      "Together returned unexpected model metadata during key validation.";
  // Exactly at the cap: one bracket, cap - 2 spaces and one bracket, which is still a valid empty
  // JSON array. The last row adds one more space, also harmless to JSON, so only the length can
  // explain its refusal.
  std::string exact = "[" + std::string(kTogetherBodyCap - 2, ' ') + "]";
  // Unlike OpenAI, 401 and 403 have separate outcomes here, and 402 joins 429 as quota_limited. A
  // 200 body must be a top-level array whose entries have an id: extra fields are accepted, but a
  // list wrapped in "data" is not.
  for (const Row& row :
       {Row{401, "", TogetherOutcome::invalid, ""},
        Row{403, "", TogetherOutcome::permission_denied, ""},
        Row{402, "", TogetherOutcome::quota_limited, ""},
        Row{429, "", TogetherOutcome::quota_limited, ""},
        Row{404, "", TogetherOutcome::unavailable, "Together key validation returned HTTP 404."},
        Row{200, "[]", TogetherOutcome::valid, ""},
        Row{200, R"([{"id":"m1","extra":true}])", TogetherOutcome::valid, ""},
        Row{200, R"([{"name":"m1"}])", TogetherOutcome::unavailable, kUnexpected},
        Row{200, R"({"data":[]})", TogetherOutcome::unavailable, kUnexpected},
        Row{200, exact, TogetherOutcome::valid, ""},
        Row{200, exact + " ", TogetherOutcome::unavailable, kUnexpected}}) {
    fake.reply("GET", "/v1/models", row.status, row.body);
    auto result = TogetherModelsValidator(target("/v1/models")).validate_together_key(key());
    // The body is cut to 40 characters so that a failing cap row does not flood the output.
    EXPECT_EQ(result.outcome, row.outcome) << row.status << " " << row.body.substr(0, 40);
    EXPECT_EQ(result.message, row.message);
  }
  expect_key_only_in("Authorization", "Bearer " + kKey);

  // A redirect would carry the key to another host: it is an answer, not a path to follow.
  fake.reply("GET", "/v1/models", 302, "", {{"Location", "/elsewhere"}});
  // This target would answer with a valid list, so a followed redirect would show up as a valid
  // key with an empty message. The log check below confirms that the last request went to the
  // first path.
  fake.reply("GET", "/elsewhere", 200, "[]");
  EXPECT_EQ(TogetherModelsValidator(target("/v1/models")).validate_together_key(key()).message,
            "Together key validation returned HTTP 302.");
  EXPECT_EQ(fake.requests().back().target, "/v1/models");
}

TEST(ExpoClassify, ReadsTheActingAccount) {
  struct Row {
    const char* body;
    ExpoOutcome outcome;
    const char* username;
  };
  // 64 characters is the longest username accepted and 65 is refused. The strings are named
  // variables because Row keeps bare pointers into them.
  const std::string name64(64, 'a');
  const std::string name65(65, 'a');
  const std::string with64 =
      R"({"data":{"meActor":{"__typename":"User","username":")" + name64 + R"("}}})";
  const std::string with65 =
      R"({"data":{"meActor":{"__typename":"User","username":")" + name65 + R"("}}})";
  // The rows also fix precedence. Errors outweigh data, so a good user beside an error is
  // unavailable. An authorisation code is found even in the second error. A robot is recognised
  // before its username is judged, since "x y" would fail for a user. A missing or null actor
  // means rejected, and a repeated "data" field is refused instead of letting one copy win.
  for (
      const Row& row : {
          Row{R"({"data":{"meActor":{"__typename":"User","username":"dev_1.x-y"}}})",
              ExpoOutcome::valid, "dev_1.x-y"},
          Row{R"({"data":{"meActor":{"__typename":"SSOUser","username":"sso"}}})",
              ExpoOutcome::valid, "sso"},
          Row{with64.c_str(), ExpoOutcome::valid, name64.c_str()},
          Row{with65.c_str(), ExpoOutcome::unavailable, ""},
          Row{R"({"data":{"meActor":{"__typename":"User","username":"two words"}}})",
              ExpoOutcome::unavailable, ""},
          Row{R"({"data":{"meActor":{"__typename":"User"}}})", ExpoOutcome::unavailable, ""},
          Row{R"({"data":{"meActor":{"__typename":"Robot","username":"x y"}}})", ExpoOutcome::robot,
              ""},
          Row{R"({"data":{"meActor":null}})", ExpoOutcome::rejected, ""},
          Row{R"({"data":null})", ExpoOutcome::rejected, ""},
          Row{R"({})", ExpoOutcome::rejected, ""},
          Row{R"({"errors":[{"extensions":{"errorCode":"UNAUTHENTICATED"}}]})",
              ExpoOutcome::rejected, ""},
          Row{R"({"errors":[{"message":"x"},{"extensions":{"errorCode":"X_UNAUTHORIZED"}}]})",
              ExpoOutcome::rejected, ""},
          Row{R"({"errors":[{"message":"no"}],"data":{"meActor":{"__typename":"User","username":"u"}}})",
              ExpoOutcome::unavailable, ""},
          Row{R"({"data":{"meActor":{"__typename":"Team"}}})", ExpoOutcome::unavailable, ""},
          Row{R"({"data":{},"data":{}})", ExpoOutcome::unavailable, ""},
          Row{R"(not json)", ExpoOutcome::unavailable, ""},
      }) {
    const auto result = expo_validation::classify(row.body);
    EXPECT_EQ(result.outcome, row.outcome) << row.body;
    EXPECT_EQ(result.username, row.username) << row.body;
    if (row.outcome == ExpoOutcome::unavailable) {
      EXPECT_EQ(result.message, kExpoUnrecognizedText);
    }
  }
}

TEST_F(Validators, ExpoPostsTheQueryWithTheToken) {
  fake.reply("POST", "/graphql", 200,
             R"({"data":{"meActor":{"__typename":"User","username":"ana"}}})");
  auto valid = ExpoGraphqlValidator(target("/graphql")).validate_expo_token(key());
  EXPECT_EQ(valid.outcome, ExpoOutcome::valid);
  EXPECT_EQ(valid.username, "ana");
  // Copied out of the log; at(0) throws if nothing was sent.
  const auto sent = fake.requests().at(0);
  // Compared as parsed JSON, so spacing does not matter, but any field besides query would fail.
  EXPECT_EQ(nlohmann::json::parse(sent.body), nlohmann::json({{"query", std::string(kExpoQuery)}}));
  EXPECT_EQ(sent.headers.find("Content-Type")->second, "application/json");
  expect_key_only_in("Authorization", "Bearer " + kKey);

  // A 403 is a rejection even without a body to classify, whereas a 500 is reported by its number.
  fake.reply("POST", "/graphql", 403);
  EXPECT_EQ(ExpoGraphqlValidator(target("/graphql")).validate_expo_token(key()).outcome,
            ExpoOutcome::rejected);
  fake.reply("POST", "/graphql", 500);
  EXPECT_EQ(ExpoGraphqlValidator(target("/graphql")).validate_expo_token(key()).message,
            "Expo's account check returned HTTP 500.");
  // One byte over the cap ends in the same text that classify gives for unreadable answers.
  fake.reply("POST", "/graphql", 200, std::string(kExpoBodyCap + 1, ' '));
  EXPECT_EQ(ExpoGraphqlValidator(target("/graphql")).validate_expo_token(key()).message,
            kExpoUnrecognizedText);
}

TEST_F(Validators, GeminiKeyAndModelChecks) {
  // The two trailing slashes must be dropped before a query or model name is appended; otherwise
  // the requests would miss the paths scripted below.
  const GeminiModelsValidator with_slash(target("/v1beta/models//"));
  fake.reply("GET", "/v1beta/models?pageSize=1", 404);
  auto key_check = with_slash.validate_credential(key());
  ASSERT_TRUE(key_check);
  EXPECT_EQ(key_check->outcome, GeminiOutcome::unavailable);
  EXPECT_EQ(key_check->message, "Gemini key validation returned HTTP 404 Not Found.");
  // The same status means different things per call: on the list a 403 rejects the key, while on a
  // single model it only makes that model unavailable. 404 likewise is a general failure here and
  // model_unavailable below.
  fake.reply("GET", "/v1beta/models?pageSize=1", 403);
  EXPECT_EQ(with_slash.validate_credential(key())->outcome, GeminiOutcome::rejected);

  struct Row {
    int status;
    std::string body;
    std::optional<GeminiOutcome> outcome;  // nothing: the failure text
  };
  // One exact, case-sensitive "generateContent" among the methods is enough. A missing list means
  // the model cannot be used, and only a body that is not JSON becomes a failure.
  for (const Row& row :
       {Row{404, "", GeminiOutcome::model_unavailable},
        Row{403, "", GeminiOutcome::model_unavailable}, Row{401, "", GeminiOutcome::rejected},
        Row{200, R"({"supportedGenerationMethods":["countTokens","generateContent"]})",
            GeminiOutcome::valid},
        Row{200, R"({"supportedGenerationMethods":["GenerateContent"]})",
            GeminiOutcome::model_unavailable},
        Row{200, R"({"name":"models/x"})", GeminiOutcome::model_unavailable},
        Row{200, "not json", std::nullopt}}) {
    // The slash in "gemini-x/.." must arrive as %2F, keeping the name in one path segment. Sent
    // raw, the ".." could climb out of the models path.
    fake.reply("GET", "/v1beta/models/gemini-x%2F..", row.status, row.body);
    auto result = with_slash.validate(key(), "gemini-x/..");
    if (row.outcome) {
      ASSERT_TRUE(result) << row.body;
      EXPECT_EQ(result->outcome, *row.outcome) << row.status << row.body;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Google returned invalid model metadata.");
    }
  }
  // The scan also covers the request address, so the key may not travel as a query parameter.
  expect_key_only_in("x-goog-api-key", kKey);

  Target untrusted = target("/v1beta/models");
  // Same loss of trust as in the OpenAI test, but this message is fixed and carries no transport
  // detail.
  untrusted.http = {};
  EXPECT_EQ(GeminiModelsValidator(untrusted).validate(key(), "m").error(),
            "Gemini key validation could not reach Google.");
}

TEST(HiggsfieldForm, NeedsOneColonBetweenVisibleParts) {
  EXPECT_TRUE(higgsfield_form("id:secret"));
  // Covers no colon, an empty part on either side, a second colon, a space and empty input. The
  // last entry is 3 + 4094 = 4097 characters and fails for its length alone.
  for (const std::string& bad :
       std::vector<std::string>{"idsecret", ":secret", "id:", "id:se:cret", "id :secret", "",
                                "id:" + std::string(4094, 's')}) {
    EXPECT_FALSE(higgsfield_form(bad)) << bad.substr(0, 20);
  }
}

TEST_F(Validators, HiggsfieldEstimateProvesTheCredential) {
  const std::string path(kHiggsfieldEstimatePath);
  struct Row {
    int status;
    std::string body;
    KeyStatusKind outcome;
  };
  // The price must be a string holding a finite, non-negative number: "0" passes, while the bare
  // number 0.12, "-1" and "inf" do not. Only status 200 can prove the credential, so a 201 with a
  // good body stays unavailable.
  for (const Row& row :
       {Row{200, R"({"usd":"0"})", KeyStatusKind::valid},
        Row{200, R"({"usd":"1.25","extra":1})", KeyStatusKind::valid},
        Row{200, R"({"usd":0.12})", KeyStatusKind::validation_unavailable},
        Row{200, R"({"usd":"-1"})", KeyStatusKind::validation_unavailable},
        Row{200, R"({"usd":"inf"})", KeyStatusKind::validation_unavailable},
        Row{200, std::string(kHiggsfieldBodyCap + 1, ' '), KeyStatusKind::validation_unavailable},
        Row{401, "", KeyStatusKind::invalid}, Row{402, "", KeyStatusKind::quota_limited},
        Row{429, "", KeyStatusKind::quota_limited}, Row{403, "", KeyStatusKind::permission_denied},
        Row{302, "", KeyStatusKind::validation_unavailable},
        Row{201, R"({"usd":"1"})", KeyStatusKind::validation_unavailable}}) {
    // target("") supplies just the fake's base address, because higgsfield_estimate appends the
    // path itself.
    fake.reply("POST", path, row.status, row.body);
    EXPECT_EQ(higgsfield_estimate(target(""), SecretString::copy_of("id:" + kKey)), row.outcome)
        << row.status << " " << row.body.substr(0, 30);
  }
  const auto sent = fake.requests().at(0);
  // Compared as raw text, so field order and spacing count too.
  EXPECT_EQ(sent.body, R"({"duration":5,"prompt":"A blue sky","resolution":"720p"})");
  expect_key_only_in("Authorization", "Key id:" + kKey);

  // A credential without a colon must be refused before anything is sent, so the log may not grow.
  // Had it been sent, the 201 still scripted from the last row would give validation_unavailable,
  // not invalid.
  const auto before = fake.requests().size();
  EXPECT_EQ(higgsfield_estimate(target(""), SecretString::copy_of("no-colon")),
            KeyStatusKind::invalid);
  EXPECT_EQ(fake.requests().size(), before);
}

}  // namespace
}  // namespace caldermoss::provider_keys::validation
