// The readiness record built from a real vault and probes answered by local HTTPS fakes.

#include "media/generation/readiness/readiness.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "https_fixture/https_fixture.hpp"
#include "media_provider_fakes/media_provider_fakes.hpp"
#include "providers/keys/endpoints/endpoints.hpp"
#include "providers/keys/service/vault_requests.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::media_generation::readiness {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// Checks the readiness record that collect builds from stored provider keys and, when asked, from
// live probes. The fixture saves keys in a vault inside a temporary folder and points the probe
// addresses at local HTTPS fakes. Tests script the fakes' replies, call collected() with a fixed
// time and read the resulting JSON. The fakes keep their request lists for the whole test, so
// request counts add up over several collected() calls.
const std::string kGeminiKey = "AIzaReadinessTestKey-000000001";
const std::string kOpenAiKey = "sk-readiness-test-0000000001";
const std::string kHiggsfieldKey = "hf-readiness:secret-0000000001";

// Noon UTC on the given day: sys_days is midnight UTC and twelve hours are added. on(2026, 3, 1)
// is 2026-03-01T12:00:00Z, well away from either day boundary.
Clock::time_point on(int year, unsigned month, unsigned day) {
  return std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) /
                               std::chrono::day(day)) +
         std::chrono::hours(12);
}

class Readiness : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings take a single extra CA file while the three fakes each have their own, so the
    // PEM texts are joined into one bundle. A fake left out of it would fail the TLS check and its
    // probe would get no answer.
    test_support::write_file(dir.path() / "authorities.pem",
                             test_support::read_file(gemini.ca_file()) +
                                 test_support::read_file(openai.ca_file()) +
                                 test_support::read_file(higgsfield.ca_file()));
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with a key
    // that was not stored.
    ASSERT_TRUE(provider_keys::vault_requests::save(vault, "gemini",
                                                    secret::SecretString::copy_of(kGeminiKey)));
    ASSERT_TRUE(provider_keys::vault_requests::save(vault, "openai",
                                                    secret::SecretString::copy_of(kOpenAiKey)));
  }
  CollectSettings settings(Clock::time_point now) const {
    CollectSettings s;
    // The time is captured by value and stands still, so retirement dates are judged by the test's
    // argument and not by the day the test runs.
    s.utc_now = [now] { return now; };
    s.probes.gemini_base = gemini.base_url();
    s.probes.openai_speech_url = openai.base_url() + "/v1/audio/speech";
    s.probes.higgsfield_base = higgsfield.https().base_url();
    s.probes.http.extra_ca_file = dir.path() / "authorities.pem";
    return s;
  }
  // Settings are built anew on each call, but the vault, the key services and the fakes are shared
  // by all calls within a test.
  json collected(bool probe, Clock::time_point now = on(2026, 6, 1)) {
    return to_json(collect(*gemini_keys, *keys, probe, settings(now)));
  }
  // A name that is not in the record gives a null value, so a misspelt or dropped model fails the
  // check that follows instead of passing it.
  static json model(const json& record, std::string_view name) {
    for (const auto& m : record["models"]) {
      if (m["model"] == name)
        return m;
    }
    return json();
  }

  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // vault is opened inside it and must be gone before the folder is; the two key services come
  // last because they are built from the vault.
  test_support::TempDir dir;
  test_support::HttpsFixture gemini;
  test_support::HttpsFixture openai;
  test_support::HiggsfieldFake higgsfield;
  secret_vault_handle::SecretVault vault =
      secret_vault_handle::SecretVault::open(dir.path() / "vault");
  // Both services exist before SetUp saves a key, so they have to see keys that are written to the
  // vault later.
  std::shared_ptr<provider_keys::ProviderKeyService> keys =
      provider_keys::ProviderKeyService::with_vault(vault, provider_keys::endpoints::built_in());
  std::shared_ptr<provider_keys::gemini::GeminiKeyService> gemini_keys =
      provider_keys::gemini::GeminiKeyService::with_vault(vault,
                                                          provider_keys::endpoints::built_in());
};

TEST_F(Readiness, WithoutProbesNothingIsAskedAndEveryModelIsUnverified) {
  const json record = collected(false);
  EXPECT_TRUE(gemini.requests().empty());
  EXPECT_TRUE(openai.requests().empty());
  EXPECT_EQ(record["credential"]["status"], "available");
  // The Google key appears twice in the record, alone under "credential" and again under
  // "credentials", and the two must stay equal.
  EXPECT_EQ(record["credentials"]["google"], record["credential"]);
  EXPECT_EQ(record["credentials"]["openai"]["status"], "available");
  // No key is saved for this provider, yet it is listed as missing and not left out.
  EXPECT_EQ(record["credentials"]["together"]["status"], "missing");
  EXPECT_EQ(record["models"].size(), 8u);
  for (const auto& m : record["models"]) {
    EXPECT_EQ(m["access"], "unverified");
    EXPECT_TRUE(m["checkedAt"].is_null());
  }
  // The key was saved but not marked as validated, and the member is then absent, unlike
  // checkedAt, which is present as null.
  EXPECT_FALSE(record["credential"].contains("validatedAt"));
}

// checkedAt tells whether the answer settled anything. A 200, 404, 429 or 401 sets it; a 500
// leaves it null, as if the model had not been asked.
TEST_F(Readiness, GeminiProbeAnswersMapToAccessAndARejectionMarksTheKey) {
  gemini.reply("GET", "/v1beta/models/gemini-3.8-flash-tts", 200, "{}");
  gemini.reply("GET", "/v1beta/models/gemini-3.8-flash-lite-tts", 404, "{}");
  gemini.reply("GET", "/v1beta/models/lyria-3.5", 429, "{}");
  gemini.reply("GET", "/v1beta/models/lyria-3-clip-preview", 500, "{}");
  gemini.reply("GET", "/v1beta/models/gemini-omni-1.2-flash", 401, "{}");
  const json record = collected(true);
  struct Expect {
    const char* model;
    const char* access;
    bool checked;
  };
  // A 200 still reads as "unverified", so the access value alone does not tell an answered model
  // from one that was not probed.
  for (const auto& e : std::vector<Expect>{{"gemini-3.8-flash-tts", "unverified", true},
                                           {"gemini-3.8-flash-lite-tts", "unavailable", true},
                                           {"lyria-3.5", "quota_exhausted", true},
                                           {"lyria-3-clip-preview", "unverified", false},
                                           {"gemini-omni-1.2-flash", "unverified", true}}) {
    const json m = model(record, e.model);
    EXPECT_EQ(m["access"], e.access) << e.model;
    EXPECT_EQ(m["checkedAt"].is_string(), e.checked) << e.model;
  }
  // One 401 among the five answers is enough to mark the key invalid, even though another model
  // answered 200 with the same key.
  EXPECT_EQ(record["credentials"]["google"]["status"], "invalid");
  // Gemini gets the bare key in a header of its own, where the other two providers get an
  // Authorization header with a prefix.
  for (const auto& r : gemini.requests())
    EXPECT_EQ(r.headers.find("x-goog-api-key")->second, kGeminiKey);
  // Searching the dumped text covers every depth of the record, whichever member a key might end
  // up in.
  EXPECT_EQ(record.dump().find(kGeminiKey), std::string::npos);
}

// The fifth is still a day of service and the sixth is not, so the two calls differ in nothing but
// the clock.
TEST_F(Readiness, OpenAiSpeechModelsAreRetiredAfterTheFifthOfJanuary2027) {
  // No reply is set for the dated model. It is asked all the same, and the fake's default answer
  // has to read as unavailable.
  openai.reply("GET", "/v1/models/gpt-4o-mini-tts", 401, "{}");
  json record = collected(true, on(2027, 1, 5));
  EXPECT_EQ(openai.requests().size(), 2u);
  EXPECT_EQ(record["credentials"]["openai"]["status"], "invalid");
  EXPECT_EQ(model(record, "gpt-4o-mini-tts-2025-12-15")["access"], "unavailable");
  for (const auto& r : openai.requests())
    EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer " + kOpenAiKey);

  record = collected(true, on(2027, 1, 6));
  // The list still holds the two requests of the first call, so a count of 2 means that the second
  // call sent none.
  EXPECT_EQ(openai.requests().size(), 2u) << "a retired model was probed";
  // The 401 of the first call was not kept in the vault: with no probe to reject it, the same key
  // reads as available again.
  EXPECT_EQ(record["credentials"]["openai"]["status"], "available");
  for (const char* m : {"gpt-4o-mini-tts", "gpt-4o-mini-tts-2025-12-15"})
    EXPECT_EQ(model(record, m)["access"], "unavailable") << m;
}

TEST_F(Readiness, HiggsfieldStylesComeOnlyFromAWholeAnswerThatHoldsNoKey) {
  // Saved here and not in SetUp, so the other tests run without this key. The revision that save
  // returns ties the validation below to exactly this key.
  auto saved = provider_keys::vault_requests::save(vault, "higgsfield",
                                                   secret::SecretString::copy_of(kHiggsfieldKey));
  ASSERT_TRUE(saved);
  // Higgsfield hands out a key only once it passed its check.
  ASSERT_TRUE(provider_keys::vault_requests::mark_validated(vault, "higgsfield", saved->revision,
                                                            "2026-05-01T00:00:00Z", std::nullopt));
  // The fake's own presets, as the record must pass them on.
  const json fine = json::parse(R"([
      {"id":"5f0c3a52-8e1d-4b7a-9c2f-1d3e4a5b6c7d","name":"Warm film"},
      {"id":"6a1d4b63-9f2e-4c8b-8d3a-2e4f5b6c7d8e","name":"Ink wash"}])");

  EXPECT_FALSE(collected(false)["credentials"].contains("higgsfieldStyles"));
  EXPECT_TRUE(higgsfield.requests().empty()) << "presets were fetched without probes";

  const json record = collected(true);
  EXPECT_EQ(record["credentials"]["higgsfieldStyles"], fine);
  const auto requests = higgsfield.requests();
  // The call without probes sent nothing, so one request here also shows that the presets are
  // fetched once per collection.
  ASSERT_EQ(requests.size(), 1u);
  const auto& asked = requests[0];
  EXPECT_EQ(asked.method, "GET");
  EXPECT_EQ(asked.target, test_support::HiggsfieldFake::kPresetsPath);
  EXPECT_EQ(asked.headers.find("Authorization")->second, "Key " + kHiggsfieldKey);

  // This answer is acceptable by itself. Padded with 300,000 blanks below it is still the same
  // JSON, so its size is the one thing left to refuse.
  const std::string answer =
      json{{"model", "higgsfield/genjutsu/restyle/v1.0"}, {"items", fine}}.dump();
  const std::string echoing = json{{"model", "higgsfield/genjutsu/restyle/v1.0"},
                                   {"items",
                                    {{{"id", "5f0c3a52-8e1d-4b7a-9c2f-1d3e4a5b6c7d"},
                                      {"name", "Made for " + kHiggsfieldKey}}}}}
                                  .dump();
  struct Case {
    const char* what;
    std::string body;
  };
  // Each bad answer costs the whole style list, not just the bad entry, while the key itself stays
  // available.
  for (
      const auto& c :
      {Case{"an answer of 300 KB", answer + std::string(300'000, ' ')},
       Case{"a style name holding the key", echoing},
       Case{
           "one style without a name",
           R"({"model":"higgsfield/genjutsu/restyle/v1.0","items":[{"id":"5f0c3a52-8e1d-4b7a-9c2f-1d3e4a5b6c7d"}]})"}}) {
    higgsfield.presets(c.body);
    const json refused = collected(true);
    EXPECT_FALSE(refused["credentials"].contains("higgsfieldStyles")) << c.what;
    EXPECT_EQ(refused["credentials"]["higgsfield"]["status"], "available") << c.what;
    EXPECT_EQ(refused.dump().find(kHiggsfieldKey), std::string::npos) << c.what;
  }
}

// Trailing zeros are dropped from the fraction: 250 ms becomes .25, while 1 ns needs all nine
// digits.
TEST(ReadinessTimes, FractionsOnlyWhenThereAreAny) {
  const auto noon = on(2026, 3, 1);
  EXPECT_EQ(timestamp(noon), "2026-03-01T12:00:00Z");
  EXPECT_EQ(timestamp(noon + std::chrono::milliseconds(250)), "2026-03-01T12:00:00.25Z");
  EXPECT_EQ(timestamp(noon + std::chrono::nanoseconds(1)), "2026-03-01T12:00:00.000000001Z");
}

}  // namespace
}  // namespace caldermoss::media_generation::readiness
