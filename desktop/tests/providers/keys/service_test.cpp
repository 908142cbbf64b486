/*
 * Exercises the stored-key service over a vault opened in a temporary directory, then the endpoint
 * override parser and the API key pages. The KeyService tests write secrets through vault_requests
 * and read them back through the service returned by make(), so both sides have to work on the
 * same vault. The other two tests need no vault: one feeds JSON text to the parser, the other
 * records what an opener callback is asked to run.
 */
#include "providers/keys/service/service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/key_commands/api_key_pages.hpp"
#include "agents/key_commands/commands.hpp"
#include "async_runtime/runtime.hpp"
#include "providers/keys/endpoints/endpoints.hpp"
#include "providers/keys/service/vault_requests.hpp"
#include "test_support/test_support.hpp"

namespace caldermoss::provider_keys {
namespace {

using secret::SecretString;
using secret_vault::VaultError;

class KeyService : public ::testing::Test {
 protected:
  // No provider is ever reached here: the validators point at a closed port.
  ProviderKeyService make() {
    // Five hosts are replaced with one shared loopback address. An endpoint left out here would
    // keep its built-in host, and a validator could then contact the real provider.
    endpoints::Endpoints e = endpoints::built_in();
    const std::string nowhere = "https://127.0.0.1:" + std::to_string(test_support::closed_port());
    e.openai = e.together = e.expo = e.gemini = e.higgsfield = nowhere;
    return ProviderKeyService(vault, ProviderKeyService::validators_for(e));
  }
  // Must stay declared before the vault: members are initialised in declaration order and the
  // vault's initialiser calls dir.path(). Destruction runs in reverse, so the vault goes away
  // before its directory.
  test_support::TempDir dir;
  secret_vault_handle::SecretVault vault = secret_vault_handle::SecretVault::open(dir.path());
};

TEST_F(KeyService, ClosedGateShowsAsStorageIoAndStopsTheCommands) {
  ProviderKeyService keys = make();
  // Stored while the vault still accepts work, so the "configured":false expected below comes from
  // the closed gate and not from an absent key.
  ASSERT_TRUE(vault_requests::save(vault, "openai", SecretString::copy_of("sk-0123456789abcdef")));
  ASSERT_TRUE(vault.native_admission()->close());
  ASSERT_TRUE(vault.job_admission()->close());

  // A vault failure does not make this call fail: it still returns a status, with the cause
  // carried in vaultError.
  const auto status = keys.get_provider_key_status("openai");
  ASSERT_TRUE(status);
  // The whole serialised text is compared, so field order, the explicit null and the wording are
  // all fixed here.
  EXPECT_EQ(json::write(to_json_value(*status)).value(),
            R"({"provider":"openai","status":"vault_unavailable","configured":false,)"
            R"("lastValidatedAt":null,"lastError":"The local vault could not complete the storage )"
            R"(operation.","repairAction":"Repair local vault access or restore its matching )"
            R"(backup, then restart Caldermoss.","vaultError":"storage_io"})");
  // No Together key was saved, yet the error is storage_io, so the closed gate is reported ahead
  // of a missing key.
  EXPECT_EQ(keys.read_revisioned_credential(Provider::together).error(), VaultError::storage_io);

  commands::MediaGenerationCoordinator media(
      std::make_shared<const media_generation::runner::MediaRunner>(
          media_generation::runner::FlowTable{}));
  // A supervisor that never starts: the gate is asked before anything would reach it.
  sidecar::SupervisorConfig config;
  config.runtime = std::make_shared<async_runtime::Runtime>();
  config.app_data_dir = dir.path() / "data";
  auto supervisor = sidecar::SidecarSupervisor::create(std::move(config));
  ASSERT_TRUE(supervisor);
  auto gemini = gemini::GeminiKeyService::with_vault(vault);
  // The delete command reports the restart sentence, not the storage_io wording that the status
  // gave. Double dereference: first the result of create(), then the pointer inside it.
  EXPECT_EQ(commands::delete_provider_api_key(vault, keys, **supervisor, *gemini, media, "openai")
                .error(),
            "Caldermoss is preparing to restart.");
}

TEST_F(KeyService, InternalUseHandsOutOnlyTheOpenAiKey) {
  ProviderKeyService keys = make();
  struct Row {
    const char* name;
    KeyErrorKind kind;
    const char* message;
  };
  // The vault is empty for every row, but only "openai" answers missing, which saving a key can
  // cure. The others are unsupported whatever is stored, and Gemini gets the generic text even
  // though it has an endpoint.
  for (const Row& row :
       {Row{"together", KeyErrorKind::unsupported,
            "Video keys are available only through revisioned native generation access."},
        Row{"higgsfield", KeyErrorKind::unsupported,
            "Video keys are available only through revisioned native generation access."},
        Row{"expo", KeyErrorKind::unsupported,
            "The Expo account is available only to phone previews."},
        Row{"openai", KeyErrorKind::missing,
            "Add an OpenAI API key through Setup or Settings before starting voice."},
        Row{"gemini", KeyErrorKind::unsupported,
            "Unsupported provider. Supported providers are OpenAI, Together, Higgsfield, and "
            "Expo."}}) {
    auto key = keys.get_provider_api_key_for_internal_use(row.name);
    ASSERT_FALSE(key) << row.name;
    EXPECT_EQ(key.error().kind, row.kind) << row.name;
    EXPECT_EQ(key.error().message, row.message);
  }
  ASSERT_TRUE(vault_requests::save(vault, "openai", SecretString::copy_of("sk-0123456789abcdef")));
  // The name is normalised before lookup: " OpenAI", with a leading space and capitals, finds the
  // key saved as "openai".
  auto key = keys.get_provider_api_key_for_internal_use(" OpenAI");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->equals("sk-0123456789abcdef"));
}

TEST_F(KeyService, HiggsfieldCredentialOnlyOnceChecked) {
  ProviderKeyService keys = make();
  auto saved = vault_requests::save(vault, "higgsfield", SecretString::copy_of("id:secret"));
  ASSERT_TRUE(saved);
  // Stored but unchecked, the credential is withheld as secret_missing, while the status call
  // below still shows it as available.
  EXPECT_EQ(keys.read_revisioned_credential(Provider::higgsfield).error(),
            VaultError::secret_missing);
  EXPECT_EQ(keys.get_provider_key_status("higgsfield")->status, KeyStatusKind::available);
  // The mark names the revision returned by save, tying the validation time to that exact secret.
  ASSERT_TRUE(vault_requests::mark_validated(vault, "higgsfield", saved->revision,
                                             "2026-01-02T03:04:05Z", std::nullopt));
  auto credential = keys.read_revisioned_credential(Provider::higgsfield);
  ASSERT_TRUE(credential);
  // Marking leaves the revision unchanged, so a caller holding the number from save can still use
  // it.
  EXPECT_EQ(credential->revision, saved->revision);
  const auto status = keys.get_provider_key_status("higgsfield");
  EXPECT_EQ(status->status, KeyStatusKind::valid);
  EXPECT_EQ(status->last_validated_at, "2026-01-02T03:04:05Z");
  // A mark for a revision that is no longer stored is refused.
  ASSERT_TRUE(vault_requests::save(vault, "higgsfield", SecretString::copy_of("id:other")));
  // If the old mark were accepted, "id:other" would be handed out on the strength of a check made
  // on "id:secret".
  EXPECT_EQ(vault_requests::mark_validated(vault, "higgsfield", saved->revision, "x", std::nullopt)
                .error(),
            VaultError::revision_conflict);
}

TEST(Endpoints, OverrideReplacesHostsAndRefusesAnythingButHttps) {
  auto e = endpoints::with_override(endpoints::built_in(),
                                    R"({"openai":"https://127.0.0.1:9","caFile":"/tmp/ca.pem"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->openai, "https://127.0.0.1:9");
  // Hosts that the override does not mention keep their built-in value.
  EXPECT_EQ(e->gemini, endpoints::built_in().gemini);
  EXPECT_EQ(e->http.extra_ca_file, std::filesystem::path("/tmp/ca.pem"));
  // In order: a plain http scheme, an unknown field, a number where an address belongs, a
  // top-level array and truncated JSON. Each one fails the whole override instead of being
  // skipped.
  for (const char* bad :
       {R"({"openai":"http://127.0.0.1:9"})", R"({"proxy":"x"})", R"({"expo":1})", "[]", "{"}) {
    EXPECT_FALSE(endpoints::with_override(endpoints::built_in(), bad)) << bad;
  }
}

TEST(ApiKeyPages, OpensFixedAddressesAndHidesTheOpenersWords) {
  using api_key_pages::PageProvider;
  std::vector<std::vector<std::string>> runs;
  bool fail = false;
  // Captures runs and fail by reference, so both must outlive the opener. The call is recorded
  // before fail is consulted, which keeps failed attempts visible in runs.
  platform::Opener opener([&](std::vector<std::string> argv) -> std::expected<void, std::string> {
    runs.push_back(argv);
    if (fail)
      return std::unexpected("xdg-open: no method available");
    return {};
  });
  auto gemini = PageProvider::from_json_arg(json::Value("gemini"));
  ASSERT_TRUE(gemini);
  EXPECT_TRUE(api_key_pages::open_api_key_page(opener, *gemini));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].back(), "https://aistudio.google.com/apikey");
  // Names must match exactly here, with no trimming or case folding, unlike the key service's
  // lookup. Together is refused because it has its own open function.
  for (const char* refused : {"together", "OpenAI", " openai"})
    EXPECT_FALSE(PageProvider::from_json_arg(json::Value(refused))) << refused;
  EXPECT_FALSE(PageProvider::from_json_arg(json::Value(1)));

  // From here the callback fails with its xdg-open text, and callers must see only the fixed
  // sentences below.
  fail = true;
  EXPECT_EQ(api_key_pages::open_api_key_page(opener, *gemini).error(),
            "Could not open the API key page in your browser.");
  EXPECT_EQ(api_key_pages::open_together_api_key_page(opener).error(),
            "Could not open Together API key settings in your browser.");
  EXPECT_EQ(runs.back().back(), "https://api.together.xyz/settings/projects/~current/api-keys");
}

}  // namespace
}  // namespace caldermoss::provider_keys
