/*
 * Runs the phone test app commands through their bindings against a scripted sidecar, with project
 * secrets and provider keys kept in one vault under the fixture's directory. A test scripts the
 * routes it expects, invokes a bound command or builds the account body directly, then compares
 * the answer with the paths the sidecar received and the links handed to the opener. Expo's
 * validator and the browser opener are fakes whose answers a test can change midway. The app is
 * built on the first command call and kept for later ones, so it shares its services with the test
 * body.
 */
#include "previews/test_apps/test_apps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../vault/project_secrets/sidecar_fixture.hpp"
#include "bound_commands/bound_commands.hpp"
#include "generated_context/context.hpp"
#include "previews/test_apps/bindings.hpp"
#include "providers/keys/endpoints/endpoints.hpp"

namespace caldermoss::previews::test_apps {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The whole error expected when the sidecar answers 200 but the record fails its check.
constexpr std::string_view kUnreadable =
    "Caldermoss couldn't read the reply. Open Diagnostics if the problem continues.";
// The project id "p" is part of the path, so commands meant to meet this route must be called with
// that id.
constexpr std::string_view kAdmissionPath = "/projects/p/preview-environment-admission";
// An owned string because tests append to it and compare it with the recorded links.
const std::string kPage =
    "https://expo.dev/accounts/ana/projects/shop/builds/0a1b2c3d-4e5f-6789-abcd-ef0123456789";

// Answers for Expo without reaching it: the account "ana", or a refusal.
class FakeExpo final : public provider_keys::validation::ExpoAccountValidator {
 public:
  // The token is ignored, so the outcome depends on `accept` alone. The account name is filled
  // only for a valid outcome; a rejection carries an empty one.
  provider_keys::validation::ExpoAccountValidation validate_expo_token(
      const secret::SecretString&) const override {
    using provider_keys::validation::ExpoOutcome;
    return {accept ? ExpoOutcome::valid : ExpoOutcome::rejected, accept ? "ana" : "", {}};
  }
  // Atomic because the key service holds this same object and may read the flag on another thread
  // than the test that flips it.
  std::atomic<bool> accept = true;
};

// One platform's part of the phone record. Without a build page the member is left out altogether,
// not sent as null.
json platform_runtime(std::optional<std::string> build_page) {
  json test_app = {{"recipe", "configured"}, {"compatibility", "compatible"}};
  if (build_page)
    test_app["buildPage"] = *build_page;
  return {{"support", "supported"},
          {"expoGo", "qualified"},
          {"testApp", test_app},
          {"urls", json::object()}};
}

// A ready preview record as the sidecar would send it. A missing `preview_id` leaves the member
// out, and only Android can be given a build page; iOS is always built without one.
json preview(std::string project, std::optional<std::string> preview_id,
             std::optional<std::string> android_page = std::nullopt) {
  json record = {{"projectId", project},       {"status", "ready"},
                 {"setupStatus", "success"},   {"refreshStatus", "current"},
                 {"dependsOn", json::array()}, {"logs", json::array()}};
  if (preview_id)
    record["previewId"] = *preview_id;
  // `laterMember` is deliberately unknown to the reader: the prepare test checks that it is gone
  // from the command's answer.
  record["phone"] = {
      {"connection", "lan"},
      {"link", "ready"},
      {"platforms",
       {{"ios", platform_runtime(std::nullopt)}, {"android", platform_runtime(android_page)}}},
      {"accountConfigured", false},
      {"notices", json::array()},
      {"laterMember", true}};
  return record;
}

// The project id has to agree with the project asked about; the same kind with another id is
// refused, as a later test shows.
json legacy_admission() {
  return {{"kind", "legacy"}, {"projectId", "p"}};
}

// Holds the services that both the test and the app use. `app` is declared after the vault and the
// services, so it is destroyed before them.
class TestApps : public caldermoss::testing::SidecarFixture {
 protected:
  // The base set-up comes first because the sidecar and the directory belong to it. The vault must
  // be open before the secret and key services are made from it.
  void SetUp() override {
    SidecarFixture::SetUp();
    start_sidecar();
    vault.emplace(secret_vault_handle::SecretVault::open(dir.path() / "vault"));
    secrets = ProjectSecretService::create(*vault);
    keys = make_keys();
  }

  // Starts from the built-in endpoints and swaps only the Expo validator, so saving or testing an
  // Expo key asks the fake. The service shares `expo` with the fixture, which is how a later
  // change of `accept` reaches it.
  std::shared_ptr<ProviderKeyService> make_keys() {
    provider_keys::endpoints::Endpoints e = provider_keys::endpoints::built_in();
    auto validators = ProviderKeyService::validators_for(e);
    validators.expo = expo;
    return std::make_shared<ProviderKeyService>(*vault, std::move(validators));
  }

  // Builds the app on first use and reuses it afterwards. The managed services are fixed at that
  // moment, so replacing `secrets` or `keys` after the first call would not reach the app.
  command_binding::Reply call(std::string_view command, const ordered_json& args) {
    if (!app) {
      auto context = generated_context::create_context();
      EXPECT_TRUE(context.has_value());
      platform::Builder builder;
      builder.manage(supervisor);
      builder.manage(secrets);
      builder.manage(keys);
      // The link is the last argument of the opening command. It is recorded before the result is
      // returned, so a failed opening is recorded too, and `open_result` is read at each opening,
      // so a test can change it after the app is built.
      builder.manage(std::make_shared<platform::Opener>([this](std::vector<std::string> argv) {
        std::lock_guard lock(opened_mutex);
        opened.push_back(argv.back());
        return open_result;
      }));
      auto built = builder.build(std::move(*context));
      EXPECT_TRUE(built.has_value());
      app.emplace(std::move(*built));
    }
    return test_support::call_bound(*app, bindings(), command, args);
  }

  // Reveals the secret body for comparison. A failure is reported with its error text and gives an
  // empty string, so the caller's comparison fails too instead of reading a missing value.
  std::string body_text() {
    auto body = account_body(*supervisor, *secrets, *keys, "p", kPrepareLabel);
    EXPECT_TRUE(body.has_value()) << (body ? "" : body.error());
    return body ? std::string(body->reveal()) : std::string();
  }

  std::shared_ptr<FakeExpo> expo = std::make_shared<FakeExpo>();
  // Optional because it can be opened only in SetUp, once the directory is ready.
  std::optional<secret_vault_handle::SecretVault> vault;
  std::shared_ptr<ProjectSecretService> secrets;
  std::shared_ptr<ProviderKeyService> keys;
  std::optional<platform::App> app;
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  // Starts as success; a test assigns an error to make the opener fail.
  std::expected<void, std::string> open_result;
};

// The body is compared as text, so member order counts as well as content. All three members are
// present even when there is nothing to carry: empty objects for the values, null for the account
// name.
TEST_F(TestApps, ThePreparationCarriesTheAccountAndTheProjectValuesInTheirFixedShape) {
  routes(json::array({route("GET", std::string(kAdmissionPath), 200, legacy_admission())}));
  EXPECT_EQ(body_text(), R"({"accountEnv":{},"accountName":null,"projectEnv":{}})");

  // B_URL is saved before A_KEY yet comes out after it, so names are sorted and not kept in saving
  // order. Its value b"1 must be escaped as b\"1 in the body.
  ASSERT_TRUE(secrets->save_project_secret("p", "B_URL", secret::SecretString::copy_of("b\"1"),
                                           std::nullopt));
  ASSERT_TRUE(
      secrets->save_project_secret("p", "A_KEY", secret::SecretString::copy_of("a"), std::nullopt));
  EXPECT_EQ(body_text(),
            R"({"accountEnv":{},"accountName":null,"projectEnv":{"A_KEY":"a","B_URL":"b\"1"}})");

  // Saving validates through the fake, and the account name it answers, "ana", is what later fills
  // `accountName`.
  ASSERT_EQ(keys->expo().save(secret::SecretString::copy_of("expo-token-1")).status,
            provider_keys::KeyStatusKind::valid);
  EXPECT_EQ(body_text(), R"({"accountEnv":{"EXPO_TOKEN":"expo-token-1"},"accountName":"ana",)"
                         R"("projectEnv":{"A_KEY":"a","B_URL":"b\"1"}})");

  // A token Expo refused on its last check needs attention.
  expo->accept = false;
  // Checks the stored token again without replacing it. After the refusal no body is built at all;
  // the token is not quietly dropped from it.
  keys->expo().test();
  auto unconfirmed = account_body(*supervisor, *secrets, *keys, "p", kPrepareLabel);
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error(), provider_keys::kExpoNeedsAttentionText);
}

TEST_F(TestApps, PrepareAsksAboutDeliveryThenPostsAndAnswersTheCheckedRecord) {
  // The reply names another project and preview than the request, which prepare does not compare.
  // The space in "v 1" must arrive as %20 in the path.
  routes(json::array({route("GET", std::string(kAdmissionPath), 200, legacy_admission()),
                      route("POST", "/projects/p/previews/v%201/test-apps/android/prepare", 200,
                            preview("other", "elsewhere"))}));
  ASSERT_TRUE(secrets->save_project_secret("p", "API_URL", secret::SecretString::copy_of("u"),
                                           std::nullopt));
  auto reply = call("prepare_phone_test_app",
                    {{"projectId", "p"}, {"previewId", "v 1"}, {"platform", "android"}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ((*reply)["projectId"], "other") << "the record is passed on as it came";
  EXPECT_FALSE((*reply)["phone"].contains("laterMember"));
  EXPECT_EQ((*reply)["phone"]["platforms"]["ios"]["testApp"]["job"], nullptr);
  // The order matters: the admission question has to be settled before the values are posted.
  EXPECT_EQ(requested_paths(),
            (std::vector<std::string>{std::string(kAdmissionPath),
                                      "/projects/p/previews/v%201/test-apps/android/prepare"}));
  // The log keeps the names of what the body carried, never its values.
  EXPECT_EQ(json::parse(received().back()["body"].get<std::string>()),
            json::parse(R"({"accountEnv":[],"accountName":null,"projectEnv":["API_URL"]})"));
}

TEST_F(TestApps, AnImportedProjectIsRefusedBeforeAnyValueIsRead) {
  routes(json::array({route("GET", std::string(kAdmissionPath), 200,
                            {{"kind", "native_import"},
                             {"projectId", "p"},
                             {"receiptRef", "3f2b8c1e-5d4a-4e6b-9c7d-1a2b3c4d5e6f"}})}));
  auto reply =
      call("prepare_phone_test_app", {{"projectId", "p"}, {"previewId", "v"}, {"platform", "ios"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "Phone test app preparation needs native project-value delivery, which is not "
            "available for imported projects yet. Other project work remains available.");
  // The admission request is the only one made; no prepare request follows the refusal.
  EXPECT_EQ(requested_paths(), std::vector<std::string>{std::string(kAdmissionPath)});

  // An admission that cannot be confirmed is its own refusal.
  routes(json::array(
      {route("GET", std::string(kAdmissionPath), 200, {{"kind", "legacy"}, {"projectId", "q"}})}));
  // The kind alone is not enough: it is "legacy" here, but for "q" while "p" was asked about.
  // Signing setup depends on admission as well.
  auto unconfirmed = call("start_phone_signing_setup", {{"projectId", "p"}, {"previewId", "v"}});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), "Project Preview environment admission needs confirmation.");
}

TEST_F(TestApps, CancelSendsNoBodyAndABrokenPhonePartIsAnUnreadableReply) {
  // Only `notices` differs from a record that passes, so the unreadable reply must come from that
  // part. Neither cancel needs an admission route.
  json broken = preview("p", "v");
  broken["phone"]["notices"] = {"link_lost"};
  routes(
      json::array({route("DELETE", "/projects/p/previews/v/test-apps/ios", 200, preview("p", "v")),
                   route("DELETE", "/projects/p/previews/v/test-apps/android", 200, broken)}));
  auto ok =
      call("cancel_phone_test_app", {{"projectId", "p"}, {"previewId", "v"}, {"platform", "ios"}});
  ASSERT_TRUE(ok) << ok.error().dump();
  EXPECT_EQ(received().back()["body"], "");
  auto unreadable = call("cancel_phone_test_app",
                         {{"projectId", "p"}, {"previewId", "v"}, {"platform", "android"}});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), kUnreadable);
}

// A wrong case, a number, an object keyed by a valid name, null and an array all fail while the
// arguments are read, hence the argument error naming the command.
TEST_F(TestApps, ABadPlatformFailsBeforeAnyRequest) {
  for (const ordered_json& platform :
       {ordered_json("iOS"), ordered_json(1), ordered_json::object({{"ios", nullptr}}),
        ordered_json(nullptr), ordered_json::array()}) {
    auto reply = call("cancel_phone_test_app",
                      {{"projectId", "p"}, {"previewId", "v"}, {"platform", platform}});
    ASSERT_FALSE(reply) << platform.dump();
    EXPECT_TRUE(reply.error().get<std::string>().starts_with(
        "invalid args `platform` for command `cancel_phone_test_app`"))
        << reply.error().dump();
  }
  EXPECT_TRUE(requested_paths().empty());
}

// The "slash" page differs from the accepted one by a single trailing character, so a matching
// beginning is not enough. The "other" route answers with the record of "v", which must be caught
// before its valid page is opened.
TEST_F(TestApps, TheBuildPageIsOpenedOnlyWhenItPassesTheCheck) {
  routes(json::array(
      {route("GET", "/projects/p/previews/v", 200, preview("p", "v", kPage)),
       route("GET", "/projects/p/previews/slash", 200, preview("p", "slash", kPage + "/")),
       route("GET", "/projects/p/previews/other", 200, preview("p", "v", kPage))}));
  const auto open = [&](std::string preview_id) {
    return call("open_phone_test_app_build_page",
                {{"projectId", "p"}, {"previewId", preview_id}, {"platform", "android"}});
  };
  auto opened_reply = open("v");
  ASSERT_TRUE(opened_reply) << opened_reply.error().dump();
  // Success has no value to report and is answered as null.
  EXPECT_EQ(*opened_reply, nullptr);
  EXPECT_EQ(opened, std::vector<std::string>{kPage});

  EXPECT_EQ(open("slash").error(), "This build has no Expo page to open.");
  EXPECT_EQ(open("other").error(), "Preview record did not match the requested preview.");
  EXPECT_EQ(opened.size(), 1u) << "nothing else reached the browser";

  // The opener's own text stays out of the answer; the page gets a fixed sentence instead.
  open_result = std::unexpected(std::string("xdg-open: not found"));
  EXPECT_EQ(open("v").error(), "Caldermoss couldn't open the build page in your browser.");
}

}  // namespace
}  // namespace caldermoss::previews::test_apps
