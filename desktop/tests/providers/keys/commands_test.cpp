/*
 * Runs the key commands for five providers over a vault in the test's directory, with one HTTPS
 * fake for each provider and a sidecar whose log shows what was announced. Every test calls
 * `start()` first; it opens the vault, builds both key services over it and then starts the
 * sidecar. Replies passed through `seen` or `status` are kept and searched for keys in `TearDown`.
 * A status joins what the vault stores with what a service remembers for the run, so two tests
 * build a second service over the same vault to tell them apart.
 */
#include "agents/key_commands/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "https_fixture/https_fixture.hpp"
#include "providers/keys/service/vault_requests.hpp"

namespace caldermoss::provider_keys::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using secret::SecretString;
using test_support::HttpsFixture;

// Keys are made up at run time; none of them sits in the source as a key shape would.
const std::string kOpenAiKey = std::string("sk") + "-test-openai-000111";
const std::string kTogetherKey = "together-test-key-222333";
const std::string kExpoToken = "expo-test-token-444555";
// The ID and the secret are one value joined by a colon. The commands store it whole and send it
// whole.
const std::string kHiggsfieldKey = "hf-id:hf-secret-666777";
const std::string kGeminiKey = std::string("gemini") + "-test-key-888999000";
// Part of the path the Gemini fake answers and of the texts expected below, so all of them change
// together.
const std::string kModel = "gemini-3.8-flash";

// "YYYY-MM-DDTHH:MM:SSZ"
// The answer of a command run on another thread, within a deadline.
Reply answer(std::future<Reply>& pending) {
  // Bounds the wait so a stuck command is reported as an error reply. The futures come from
  // `std::async`, whose destructor still waits for the thread to finish. `get()` empties the
  // future, so call this once for each.
  if (pending.wait_for(30s) != std::future_status::ready)
    return std::unexpected(std::string("the command did not answer in time"));
  return pending.get();
}

bool rfc3339_utc(const json& value) {
  if (!value.is_string())
    return false;
  const std::string text = value.get<std::string>();
  // A `d` stands for any digit; other characters must match exactly. The fixed length refuses
  // fractions of a second and numeric offsets. Ranges are not checked, so a month of 99 would
  // pass.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != shape.size())
    return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // `isdigit` is undefined for negative values, hence the cast.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  }
  return true;
}

class KeyCommands : public testing::SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    ::testing::internal::CaptureStderr();
    // The endpoints take a single authority file for all providers, so the five certificates are
    // joined into one. The stream closes at the end of this function, before `start()` hands the
    // path on.
    std::ofstream ca(dir.path() / "authorities.pem");
    for (HttpsFixture* fake : {&openai, &together, &expo, &gemini, &higgsfield})
      ca << test_support::read_file(fake->ca_file());
  }

  void TearDown() override {
    // The base fixture is taken down first, so files and error output from that step are part of
    // the sweep. Reading the captured output also ends the capture begun in `SetUp`.
    SidecarFixture::TearDown();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // The sweep: no key in any file the run left, in stderr, or in a reply.
    std::vector<std::string> texts{errors};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file())
        texts.push_back(test_support::read_file(entry.path()));
    }
    for (const auto& reply : replies)
      texts.push_back(reply);
    // All five keys are searched for whichever the test used. A new key constant must be added to
    // this list to be covered; the replacement keys written inside the tests are not in it.
    for (const std::string& key :
         {kOpenAiKey, kTogetherKey, kExpoToken, kHiggsfieldKey, kGeminiKey}) {
      for (const auto& text : texts)
        EXPECT_EQ(text.find(key), std::string::npos) << "a key leaked";
    }
  }

  void start(bool open_vault = true) {
    // The second form gives a vault that reports itself as corrupt without any damaged file on
    // disk.
    vault = open_vault ? SecretVault::open(data_dir())
                       : SecretVault::unavailable(secret_vault::VaultError::corrupt_vault);
    // The addresses are given by position: OpenAI, Together, Expo, Gemini, Higgsfield. Exchanging
    // two would compile and send one provider's key to another's fake.
    endpoints::Endpoints e{
        openai.base_url(),     together.base_url(),
        expo.base_url(),       gemini.base_url(),
        higgsfield.base_url(), outside_http::Settings{dir.path() / "authorities.pem"}};
    // Both services are built over the same vault object, so a change made through one concerns
    // the same stored secrets as the other.
    keys = ProviderKeyService::with_vault(*vault, e);
    gemini_keys = GeminiKeyService::with_vault(*vault, e);
    start_sidecar();
  }

  // The reply as the page gets it: compact JSON or the error text.
  std::string seen(const Reply& reply) {
    // Errors are recorded as well as results, since a key could show up in either.
    replies.push_back(reply ? reply->dump() : reply.error());
    return replies.back();
  }
  // For commands that must succeed. Parsing the text again lets a test look at single members
  // without caring about their order; an error fails the test and gives a null value.
  json status(const Reply& reply) {
    EXPECT_TRUE(reply) << reply.error();
    seen(reply);
    return reply ? json::parse(reply->dump()) : json();
  }

  Reply get(std::string provider) { return get_provider_key_status(*keys, std::move(provider)); }
  // Needs more than its own service: the Gemini keys, the supervisor and the media coordinator are
  // passed too, as a saved key can change media readiness.
  Reply save(std::string provider, const std::string& key) {
    return save_provider_api_key(*vault, *keys, *supervisor, *gemini_keys, media,
                                 std::move(provider), SecretString::copy_of(key));
  }
  Reply test(std::string provider) {
    return test_provider_api_key(*vault, *keys, *supervisor, *gemini_keys, media,
                                 std::move(provider));
  }
  Reply remove(std::string provider) {
    return delete_provider_api_key(*vault, *keys, *supervisor, *gemini_keys, media,
                                   std::move(provider));
  }

  // Returns every PUT logged since the start of the test, whatever its path. A test that wants the
  // effect of one command must take the count before it and compare.
  std::vector<json> readiness_puts() {
    std::vector<json> out;
    for (auto& e : test_support::read_json_lines(dir.path() / "log.jsonl")) {
      if (e.value("method", "") == "PUT")
        out.push_back(e);
    }
    return out;
  }
  // Every request a fake saw carried the key only in `header`, exactly as `value`.
  static void expect_only_in(const HttpsFixture& fake, const std::string& key,
                             const std::string& header, const std::string& value) {
    // Without this an unused fake would pass, as the loop would have nothing to check.
    ASSERT_FALSE(fake.requests().empty());
    for (const auto& r : fake.requests()) {
      EXPECT_EQ(r.target.find(key), std::string::npos);
      EXPECT_EQ(r.body.find(key), std::string::npos);
      // Compares two truths: the header contains the key, and it is the named header with exactly
      // the expected value. They must agree both ways. A request made with another key gives false
      // on both sides and passes, so a test may use a replacement key on the same fake.
      for (const auto& [name, v] : r.headers)
        EXPECT_EQ(v.find(key) != std::string::npos, name == header && v == value) << name;
    }
  }

  HttpsFixture openai, together, expo, gemini, higgsfield;
  // Declared before the services built over it, so it is destroyed after them.
  std::optional<SecretVault> vault;
  std::shared_ptr<ProviderKeyService> keys;
  std::shared_ptr<GeminiKeyService> gemini_keys;
  // No flows: what the key commands do to running attempts is the media tests' concern.
  MediaGenerationCoordinator media{std::make_shared<const media_generation::runner::MediaRunner>(
      media_generation::runner::FlowTable{})};
  ArtifactAnalysisCoordinator analysis;
  std::vector<std::string> replies;
};

TEST_F(KeyCommands, EmptyVaultStatusesAndUnsupportedNames) {
  start();
  EXPECT_EQ(
      seen(get(" OpenAI ")),
      R"({"provider":"openai","status":"missing","configured":false,"lastValidatedAt":null,)"
      R"("lastError":null,"repairAction":"Add an OpenAI API key through Setup or Settings."})");
  EXPECT_EQ(status(get("TOGETHER"))["repairAction"],
            "Add a Together API key to use Together video generation.");
  EXPECT_EQ(status(get("expo"))["repairAction"],
            "Add an Expo personal access token to build test apps and test on your phone.");
  // Unlike the other three providers, Higgsfield gives no repair advice when its key is missing.
  EXPECT_EQ(seen(get("higgsfield")),
            R"({"provider":"higgsfield","status":"missing","configured":false,)"
            R"("lastValidatedAt":null,"lastError":null,"repairAction":null})");
  // Gemini has commands of its own and is refused here. Only outer spaces are removed from a name,
  // so "open ai" does not become "openai".
  for (const char* name : {"gemini", "", "open ai"}) {
    EXPECT_EQ(seen(get(name)),
              "Unsupported provider. Supported providers are OpenAI, Together, Higgsfield, and "
              "Expo.");
  }
}

TEST_F(KeyCommands, UnopenedVaultFailsBeforeTheName) {
  start(false);
  // "nope" is no provider, but the reply is about the vault: the vault is checked before the name.
  EXPECT_EQ(seen(remove("nope")), "Saved credentials are unavailable.");
  EXPECT_EQ(seen(save("openai", kOpenAiKey)), "Saved credentials are unavailable.");
  // Reading a status still succeeds without a vault and names the reason in `vaultError`, while
  // saving and deleting fail.
  const json s = status(get("openai"));
  EXPECT_EQ(s["status"], "vault_unavailable");
  EXPECT_EQ(s["vaultError"], "corrupt_vault");
  // A change that never happened must not be announced.
  EXPECT_TRUE(readiness_puts().empty());
}

TEST_F(KeyCommands, OpenAiSaveTestAndDelete) {
  start();
  // Refused for its form alone. Nothing is stored yet, so the advice is the short one; compare the
  // second refusal below.
  const json refused = status(save("openai", "sk-short"));
  EXPECT_EQ(refused["status"], "invalid");
  EXPECT_EQ(refused["lastError"], "Enter an OpenAI API key beginning with sk-.");
  EXPECT_EQ(refused["repairAction"], "Enter a valid OpenAI API key.");

  // The outer spaces and the newline must be removed before storing. `expect_only_in` proves it
  // later, as the header has to match the bare key exactly.
  const json saved = status(save("openai", "  " + kOpenAiKey + "\n"));
  EXPECT_EQ(saved["status"], "available");
  EXPECT_EQ(saved["repairAction"], "Use Test to verify the saved OpenAI key.");
  EXPECT_TRUE(openai.requests().empty()) << "a save does not call OpenAI";

  openai.reply("GET", "/v1/models", 200, "{}");
  const json valid = status(test("openai"));
  EXPECT_EQ(valid["status"], "valid");
  EXPECT_TRUE(rfc3339_utc(valid["lastValidatedAt"])) << valid;
  EXPECT_TRUE(valid["repairAction"].is_null());
  // A status read copies the recorded time but never says valid.
  EXPECT_EQ(status(get("openai"))["status"], "available");

  openai.reply("GET", "/v1/models", 401);
  const json rejected = status(test("openai"));
  EXPECT_EQ(rejected["status"], "invalid");
  EXPECT_EQ(rejected["lastError"], "OpenAI rejected the saved API key.");
  // For OpenAI a rejection leaves the time of the last good check alone. Higgsfield, tested
  // further down, clears it.
  EXPECT_EQ(rejected["lastValidatedAt"], valid["lastValidatedAt"]) << "a rejection records nothing";
  expect_only_in(openai, kOpenAiKey, "Authorization", "Bearer " + kOpenAiKey);

  // A space inside the key is not removed but refused. Since a key is now stored, the advice adds
  // that it was kept.
  const json second_refusal = status(save("openai", "sk-with inner space"));
  EXPECT_EQ(second_refusal["repairAction"],
            "The replacement was not saved; the existing key is still stored. Enter a valid "
            "OpenAI key.");

  // Earlier commands have already been announced, so only the difference of one belongs to this
  // delete.
  const auto puts_before = readiness_puts().size();
  EXPECT_EQ(status(remove(" OpenAI "))["status"], "missing");
  EXPECT_EQ(readiness_puts().size(), puts_before + 1);
  EXPECT_EQ(readiness_puts().back()["path"], "/media-generation/native/readiness");
}

// A save or delete that lands while a check waits on the provider wins over the older check.
TEST_F(KeyCommands, ChecksOfAReplacedKeyRecordNothing) {
  start();
  ASSERT_TRUE(save("openai", kOpenAiKey));
  // The delay of 1500 ms keeps the check waiting so that the save can land in between.
  openai.reply("GET", "/v1/models", 200, "{}", {}, 1500ms);
  auto pending = std::async(std::launch::async, [&] { return test("openai"); });
  // The request having arrived proves that the check already holds the old key. Saving earlier
  // could let the check pick up the new key, and nothing would be tested.
  ASSERT_TRUE(test_support::eventually([&] { return !openai.requests().empty(); }));
  ASSERT_TRUE(save("openai", "sk-another-openai-key-1"));
  const json s = status(answer(pending));
  EXPECT_EQ(s["status"], "available");
  EXPECT_EQ(s["lastError"],
            "Secrets changed while the operation was being prepared. Retry the operation.");
  // The provider accepted the old key with a 200, but that success must not be recorded as a check
  // of its replacement.
  EXPECT_TRUE(s["lastValidatedAt"].is_null());

  together.reply("GET", "/v1/models", 200, "[]");
  ASSERT_EQ(status(save("together", kTogetherKey))["status"], "valid");
  together.reply("GET", "/v1/models", 401, "", {}, 1500ms);
  // Saving a Together key already made a request, so the wait below is for one more, not for the
  // first.
  const auto seen_before = together.requests().size();
  auto tested = std::async(std::launch::async, [&] { return test("together"); });
  ASSERT_TRUE(test_support::eventually([&] { return together.requests().size() > seen_before; }));
  ASSERT_EQ(status(remove("together"))["status"], "missing");
  // The key is gone when the refusal arrives. The status describes the vault as it is now, and the
  // error tells why the check's answer was not used.
  const json t = status(answer(tested));
  EXPECT_EQ(t["status"], "missing");
  EXPECT_EQ(t["lastError"], "The saved Together key changed during validation.");
  EXPECT_EQ(t["repairAction"], "Test the currently saved Together key again.");
  EXPECT_FALSE(keys->together().keys().failed_check()) << "the refusal of the old key is dropped";

  gemini.reply("GET", "/v1beta/models/" + kModel, 200,
               R"({"supportedGenerationMethods":["generateContent"]})");
  ASSERT_EQ(status(save_gemini_api_key(*vault, *gemini_keys, *supervisor, *keys, media,
                                       SecretString::copy_of(kGeminiKey)))["status"],
            "valid");
  gemini.reply("GET", "/v1beta/models/" + kModel, 401, "", {}, 1500ms);
  const auto gemini_before = gemini.requests().size();
  auto checked = std::async(std::launch::async, [&] {
    return test_gemini_api_key(*vault, *gemini_keys, *supervisor, *keys, media);
  });
  ASSERT_TRUE(test_support::eventually([&] { return gemini.requests().size() > gemini_before; }));
  // Writes to the vault directly and not through the Gemini command, so the service has to notice
  // the change by the stored revision and not by having made it.
  ASSERT_TRUE(
      vault_requests::save(*vault, "gemini", SecretString::copy_of("another-gemini-key-0000000")));
  const json g = status(answer(checked));
  EXPECT_EQ(g["status"], "available") << "the old key's refusal is not applied to the new one";
  // Asks about the revision now stored: a refusal recorded against the old revision must not block
  // the new key.
  EXPECT_FALSE(gemini_keys->generation_credential_rejected(
      wide_revision(gemini_keys->metadata().value()->revision)));
}

TEST_F(KeyCommands, TogetherSavedOnlyWhenAcceptedAndItsFailuresRemembered) {
  start();
  together.reply("GET", "/v1/models", 401);
  // Together is asked before anything is stored, unlike OpenAI, so a 401 leaves the vault empty.
  const json refused = status(save("together", kTogetherKey));
  EXPECT_EQ(refused["status"], "invalid");
  EXPECT_EQ(refused["repairAction"],
            "Check the key in your Together project settings and save a replacement if needed.");
  EXPECT_EQ(status(get("together"))["status"], "missing") << "nothing was written";

  together.reply("GET", "/v1/models", 200, R"([{"id":"m"}])");
  const json saved = status(save("together", " " + kTogetherKey + " "));
  EXPECT_EQ(saved["status"], "valid");
  EXPECT_TRUE(rfc3339_utc(saved["lastValidatedAt"]));

  // A limit is no verdict on the key, but it is remembered, and a later status read repeats it
  // without asking Together again.
  together.reply("GET", "/v1/models", 429);
  const json limited = status(test("together"));
  EXPECT_EQ(limited["status"], "quota_limited");
  EXPECT_EQ(limited["lastError"], "Together reported a rate or credit limit for this API key.");
  EXPECT_EQ(status(get("together"))["status"], "quota_limited") << "remembered for this run";
  // A new run forgets it; the vault kept the check time.
  ProviderKeyService fresh(*vault, ProviderKeyService::validators_for(endpoints::built_in()));
  // The limit lived only in the first service, while the time of the accepted check is in the
  // vault. The new service therefore says `valid`, where an OpenAI status read would say
  // `available`.
  EXPECT_EQ(to_json_value(*fresh.get_provider_key_status("together"))["status"], "valid");

  together.reply("GET", "/v1/models", 401);
  // The replacement was refused before storing, so the first key stays and the advice says so in
  // front of the usual text.
  const json replaced = status(save("together", "another-together-key-1"));
  EXPECT_EQ(replaced["repairAction"],
            "The replacement was not saved; the existing key is still stored. Check the key in "
            "your Together project settings and save a replacement if needed.");
  expect_only_in(together, kTogetherKey, "Authorization", "Bearer " + kTogetherKey);

  const auto puts_before = readiness_puts().size();
  EXPECT_EQ(status(remove("together"))["status"], "missing");
  EXPECT_EQ(readiness_puts().size(), puts_before + 1);
  // Deleting also clears what was remembered about the key, so a key saved later does not start
  // with the old limit.
  EXPECT_FALSE(keys->together().keys().failed_check());
}

TEST_F(KeyCommands, ExpoTokenConfirmedForPreviewsUntilACheckFails) {
  start();
  expo.reply("POST", "/graphql", 200,
             R"({"data":{"meActor":{"__typename":"User","username":"ana"}}})");
  const json saved = status(save("expo", kExpoToken));
  EXPECT_EQ(saved["status"], "valid");
  EXPECT_EQ(saved["accountLabel"], "ana");
  // The preview gets the token through one environment variable. This works only while the token
  // counts as confirmed in this run.
  auto environment = expo::preview_environment(keys->expo());
  ASSERT_TRUE(environment);
  ASSERT_EQ(environment->size(), 1u);
  EXPECT_EQ(environment->at(0).first, "EXPO_TOKEN");
  EXPECT_TRUE(environment->at(0).second.equals(kExpoToken));
  auto account = keys->expo().read_for_test_app();
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->account, "ana");

  // Expo answers 200 here as well; it is the account type in the body that turns the token down.
  expo.reply("POST", "/graphql", 200, R"({"data":{"meActor":{"__typename":"Robot"}}})");
  const json robot = status(test("EXPO"));
  EXPECT_EQ(robot["status"], "permission_denied");
  EXPECT_EQ(robot["lastError"],
            "This is a robot token. Robot accounts can't sign in to Expo Go or open tunnels.");
  // After a failed check the token is still stored but no longer handed out. The preview gets an
  // error instead of quietly starting without an account.
  EXPECT_EQ(expo::preview_environment(keys->expo()).error(), kExpoNeedsAttentionText);
  // Readers of the credential see it as missing, although the status still knows of a stored
  // token.
  EXPECT_EQ(keys->read_revisioned_credential(Provider::expo).error(),
            secret_vault::VaultError::secret_missing);
  expect_only_in(expo, kExpoToken, "Authorization", "Bearer " + kExpoToken);

  // An Expo change is never announced to the media readiness.
  EXPECT_EQ(status(remove("expo"))["status"], "missing");
  EXPECT_TRUE(readiness_puts().empty());
  // Having no token is no error: the environment is just empty. This differs from a stored token
  // that is not confirmed, which stops the preview.
  auto nothing = expo::preview_environment(keys->expo());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty()) << "a preview starts without an Expo account";
}

TEST_F(KeyCommands, AnExpoCheckOfAnEarlierRunDoesNotConfirmTheToken) {
  start();
  expo.reply("POST", "/graphql", 200,
             R"({"data":{"meActor":{"__typename":"User","username":"ana"}}})");
  ASSERT_EQ(status(save("expo", kExpoToken))["status"], "valid");

  // The application starts again over the same vault: the recorded check stays on disk.
  keys = ProviderKeyService::with_vault(
      *vault, endpoints::Endpoints{openai.base_url(), together.base_url(), expo.base_url(),
                                   gemini.base_url(), higgsfield.base_url(),
                                   outside_http::Settings{dir.path() / "authorities.pem"}});
  auto stale = expo::preview_environment(keys->expo());
  ASSERT_FALSE(stale) << "a check of an earlier run counted";
  EXPECT_EQ(stale.error(), kExpoNeedsAttentionText);
  auto account = keys->expo().read_for_test_app();
  ASSERT_FALSE(account);
  // The failure kind tells an unconfirmed token apart from having none, so a caller can ask for a
  // new test.
  EXPECT_EQ(account.error().first, ExpoKeys::ReadFailure::unconfirmed);

  // One good check in this run is enough; the token need not be saved again.
  ASSERT_EQ(status(test("expo"))["status"], "valid");
  auto confirmed = expo::preview_environment(keys->expo());
  ASSERT_TRUE(confirmed) << confirmed.error();
  ASSERT_EQ(confirmed->size(), 1u);
  EXPECT_TRUE(confirmed->at(0).second.equals(kExpoToken));
}

TEST_F(KeyCommands, HiggsfieldCheckedByAnEstimate) {
  start();
  const std::string path = "/estimate/bytedance/seedance-2.5/text-to-video";
  // The missing colon is noticed locally, so no estimate is requested.
  const json malformed = status(save("higgsfield", "no-colon-here"));
  EXPECT_EQ(malformed["status"], "invalid");
  EXPECT_EQ(malformed["lastError"], "Check the key ID and secret, separated by a colon.");
  EXPECT_TRUE(higgsfield.requests().empty());

  // An accepted estimate stands for a working key, so the save reports `valid` at once and records
  // the time.
  higgsfield.reply("POST", path, 200, R"({"usd":"0.40"})");
  const json saved = status(save("higgsfield", kHiggsfieldKey));
  EXPECT_EQ(saved["status"], "valid");
  EXPECT_TRUE(rfc3339_utc(saved["lastValidatedAt"]));
  auto credential = keys->read_revisioned_credential(Provider::higgsfield);
  ASSERT_TRUE(credential);
  EXPECT_TRUE(credential->secret.equals(kHiggsfieldKey));

  higgsfield.reply("POST", path, 401);
  const json rejected = status(test("higgsfield"));
  EXPECT_EQ(rejected["status"], "invalid");
  EXPECT_TRUE(rejected["lastValidatedAt"].is_null()) << "the recorded check is cleared";
  // A rejected key is withheld from its users even though it was not deleted, as the next
  // successful delete would otherwise be the only protection.
  EXPECT_EQ(keys->read_revisioned_credential(Provider::higgsfield).error(),
            secret_vault::VaultError::secret_missing);
  expect_only_in(higgsfield, kHiggsfieldKey, "Authorization", "Key " + kHiggsfieldKey);

  const auto puts_before = readiness_puts().size();
  EXPECT_EQ(status(remove("higgsfield"))["status"], "missing");
  EXPECT_EQ(readiness_puts().size(), puts_before + 1);
}

class GeminiCommands : public KeyCommands {
 protected:
  const std::string model_path = "/v1beta/models/" + kModel;
  // The Gemini commands take their own service first and the other providers' service second, the
  // reverse of the calls in `KeyCommands`.
  Reply save_gemini(const std::string& key) {
    return save_gemini_api_key(*vault, *gemini_keys, *supervisor, *keys, media,
                               SecretString::copy_of(key));
  }
  Reply test_gemini() {
    return test_gemini_api_key(*vault, *gemini_keys, *supervisor, *keys, media);
  }
};

TEST_F(GeminiCommands, SaveAndTestAnnounceBothReadinessReportsInOrder) {
  start();
  // The model's reply must list `generateContent` for the key to count as valid for analysis.
  gemini.reply("GET", model_path, 200, R"({"supportedGenerationMethods":["generateContent"]})");
  const json saved = status(save_gemini(kGeminiKey));
  EXPECT_EQ(saved["status"], "valid");
  EXPECT_EQ(saved["validatedModel"], kModel);

  const auto before = readiness_puts().size();
  const json tested = status(test_gemini());
  EXPECT_EQ(tested["status"], "valid");
  EXPECT_EQ(tested["validatedModel"], kModel);
  EXPECT_TRUE(rfc3339_utc(tested["lastValidatedAt"])) << tested;
  auto puts = readiness_puts();
  // One test of the key makes two announcements. The analysis report comes first, then media, and
  // both positions are checked because the order is part of the rule.
  ASSERT_EQ(puts.size(), before + 2);
  EXPECT_EQ(puts[before]["path"], "/artifact-analysis/readiness");
  EXPECT_EQ(puts[before + 1]["path"], "/media-generation/native/readiness");
  // The log holds the body as text, so it has to be parsed a second time.
  const json announced = json::parse(puts[before]["body"].get<std::string>());
  EXPECT_EQ(announced["status"], "valid");
  EXPECT_EQ(announced["modelId"], kModel);
  // Gemini gets the bare key in a header of its own, with no scheme word before it.
  expect_only_in(gemini, kGeminiKey, "x-goog-api-key", kGeminiKey);
}

TEST_F(GeminiCommands, RefusalsAreRememberedForTheRevisionAndModel) {
  start();
  const json form = status(save_gemini("too-short"));
  EXPECT_EQ(form["status"], "invalid");
  EXPECT_EQ(form["lastError"], "Enter a valid Gemini API key before saving.");

  // The model is out of reach, but Google accepts the key: it is kept for later.
  gemini.reply("GET", model_path, 404);
  // This second request, for the list of models, separates a bad key from a missing model. With
  // 404 on the model and 200 here the key is stored and reported as `model_unavailable`; a 401
  // means the key itself is refused.
  gemini.reply("GET", "/v1beta/models?pageSize=1", 200, "{}");
  const json kept = status(save_gemini(kGeminiKey));
  EXPECT_EQ(kept["status"], "model_unavailable");
  EXPECT_EQ(kept["lastError"], "The Gemini API key was saved, but Gemini 3.8 Flash (" + kModel +
                                   ") analysis is unavailable for this key.");

  gemini.reply("GET", model_path, 401);
  const json rejected = status(test_gemini());
  EXPECT_EQ(rejected["status"], "invalid");
  EXPECT_EQ(rejected["lastError"], "Google rejected the saved Gemini API key.");
  EXPECT_EQ(rejected["repairAction"], "Check the key in Google AI Studio and try again.");
  // The whole reply must be equal, so error and advice are remembered along with the status.
  EXPECT_EQ(status(get_gemini_key_status(*gemini_keys, *supervisor)), rejected);
  // The refusal belongs to the model it was seen with. Asked about another model, the same stored
  // key is simply `available`.
  EXPECT_EQ(gemini_keys->status("another-model").status, GeminiStatusKind::available);

  // Stands for an analysis in progress. Deleting the key must ask it to stop, as it would
  // otherwise go on with a key the user has removed.
  const auto analysis_run = analysis.begin_analysis();
  const json removed =
      status(delete_gemini_api_key(*vault, *gemini_keys, *supervisor, *keys, analysis, media));
  EXPECT_EQ(removed["status"], "missing");
  EXPECT_TRUE(analysis_run.stop_requested());
}

TEST_F(GeminiCommands, TheAnalysisModelComesFirst) {
  start();
  // With no key the test still announces what it found, in both reports.
  const json missing = status(test_gemini());
  EXPECT_EQ(missing["status"], "missing");
  EXPECT_EQ(missing["repairAction"],
            "Add a Gemini API key before automatic PDF and media processing.");
  EXPECT_EQ(readiness_puts().size(), 2u);

  // Each set breaks one rule and is right in the rest: schema version 2 instead of 1, provider
  // `google` instead of `gemini`, a model id of only spaces, and an empty list of formats.
  for (const json& caps : {json{{"schemaVersion", 2},
                                {"provider", "gemini"},
                                {"modelId", kModel},
                                {"modelLabel", "m"},
                                {"maxFileBytes", 1},
                                {"formats", {"pdf"}}},
                           json{{"schemaVersion", 1},
                                {"provider", "google"},
                                {"modelId", kModel},
                                {"modelLabel", "m"},
                                {"maxFileBytes", 1},
                                {"formats", {"pdf"}}},
                           json{{"schemaVersion", 1},
                                {"provider", "gemini"},
                                {"modelId", "  "},
                                {"modelLabel", "m"},
                                {"maxFileBytes", 1},
                                {"formats", {"pdf"}}},
                           json{{"schemaVersion", 1},
                                {"provider", "gemini"},
                                {"modelId", kModel},
                                {"modelLabel", "m"},
                                {"maxFileBytes", 1},
                                {"formats", json::array()}}}) {
    routes(json::array({route("GET", "/artifact-analysis/capabilities", 200, caps)}));
    // A command error and not a key status, since the fault lies with the local service and says
    // nothing about the key.
    EXPECT_EQ(seen(save_gemini(kGeminiKey)),
              "Local services returned invalid Gemini analysis capabilities.");
  }
  // The capabilities are read before the key is used, so in none of the four cases was it sent to
  // Google, announced or stored. The count of 2 is still that of the first test.
  EXPECT_TRUE(gemini.requests().empty());
  EXPECT_EQ(readiness_puts().size(), 2u);
  EXPECT_EQ(gemini_keys->status(kModel).status, GeminiStatusKind::missing);
}

}  // namespace
}  // namespace caldermoss::provider_keys::commands
