/*
 * Prepares, cancels and opens the build page of a phone preview's test app through the agent
 * service. Preparing needs a body with the Expo account and project values, which account_body
 * gathers in a secret buffer and the signing set-up uses too. Cancelling sends no body, and
 * opening first fetches the preview and derives the page address from it. Replies are read into a
 * typed preview before anything is returned or opened.
 */
#include "previews/test_apps/test_apps.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/secret_text.hpp"
#include "previews/build_page/build_page.hpp"
#include "previews/import_environment/import_environment.hpp"
#include "previews/requests/requests.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::previews::test_apps {
namespace {

using sidecar::loopback_client::encode_component;
using sidecar::loopback_client::Reply;

// Takes the request's outcome as it is, so a transport failure and an unreadable preview reach the
// callers through the same error string.
std::expected<types::ProjectPreviewRecord, std::string> preview_record(
    std::expected<Reply, std::string> sent) {
  return requests::read_reply<types::ProjectPreviewRecord>(std::move(sent),
                                                           requests::preview_record);
}

}  // namespace

// Only the message of the read error is kept, since the argument is a single value with no members
// to point at.
std::expected<PlatformArg, std::string> PlatformArg::from_json_arg(const json::Value& v) {
  auto platform = phone_types::read_platform(v);
  if (!platform)
    return std::unexpected(platform.error().message);
  return PlatformArg{*platform};
}

std::expected<secret::SecretBuffer, std::string> account_body(const SidecarSupervisor& supervisor,
                                                              ProjectSecretService& project_secrets,
                                                              ProviderKeyService& provider_keys,
                                                              const std::string& project_id,
                                                              std::string_view label) {
  // Asked first, so a project that needs native delivery is turned away before any credential or
  // project value is read. The label opens the sentence: "iPhone signing setup needs native
  // project-value delivery, ...".
  CALDERMOSS_TRY(native, import_environment::native_delivery(supervisor, project_id));
  if (native)
    return std::unexpected(std::string(label) + std::string(kNativeDeliveryRefusal));

  // The credential is wiped when `account` goes, on every way out below.
  auto account = provider_keys.expo().read_for_test_app();
  // There are two levels to tell apart: a failed read stops here, while a successful read that
  // holds no account goes on and yields an empty accountEnv.
  if (!account) {
    using Failure = provider_keys::ExpoKeys::ReadFailure;
    return std::unexpected(std::string(account.error().first == Failure::unconfirmed
                                           ? provider_keys::kExpoNeedsAttentionText
                                           : provider_keys::kExpoVaultReadText));
  }
  // Fetched before the body is begun, so a failure here leaves no half-written body behind.
  CALDERMOSS_TRY(values, project_secrets.materialize_all_project_secrets(project_id));

  secret::SecretBuffer body;
  body.append(R"({"accountEnv":)");
  if (*account) {
    body.append(R"({"EXPO_TOKEN":)");
    // The token is written straight into the secret buffer, with no plain string made here in
    // between.
    json::append_string(body, (*account)->credential.secret.reveal());
    body.append("}");
  } else {
    body.append("{}");
  }
  body.append(R"(,"accountName":)");
  if (*account)
    json::append_string(body, (*account)->account);
  else
    body.append("null");
  body.append(R"(,"projectEnv":)");
  // With no account and one value A set to 1, the finished body is
  // {"accountEnv":{},"accountName":null,"projectEnv":{"A":"1"}}.
  json::append_string_object(body, values);
  body.append("}");
  return body;
}

// The ids come from the caller and are encoded so that each stays a single path segment. The
// platform is a fixed enum name and needs no encoding.
std::string test_app_path(std::string_view project_id, std::string_view preview_id,
                          phone_types::PhonePlatform platform) {
  return "/projects/" + encode_component(project_id) + "/previews/" + encode_component(preview_id) +
         "/test-apps/" + std::string(named_enum::to_string(platform));
}

// Reading and writing again drops members the preview record does not know.
Result preview_reply(std::expected<Reply, std::string> sent) {
  CALDERMOSS_TRY(preview, preview_record(std::move(sent)));
  return types::to_json(preview);
}

Result prepare_phone_test_app(const SidecarSupervisor& supervisor,
                              ProjectSecretService& project_secrets,
                              ProviderKeyService& provider_keys, std::string project_id,
                              std::string preview_id, PlatformArg platform) {
  CALDERMOSS_TRY(
      body, account_body(supervisor, project_secrets, provider_keys, project_id, kPrepareLabel));
  return preview_reply(requests::send_secret(
      supervisor, requests::Method::post,
      test_app_path(project_id, preview_id, platform.value) + "/prepare", std::move(body)));
}

// Uses the bare test-app path that prepare extends with "/prepare". No account is read, so
// cancelling works even when the Expo key cannot be read.
Result cancel_phone_test_app(const SidecarSupervisor& supervisor, std::string project_id,
                             std::string preview_id, PlatformArg platform) {
  return preview_reply(requests::send(supervisor, requests::Method::delete_,
                                      test_app_path(project_id, preview_id, platform.value)));
}

Result open_phone_test_app_build_page(const SidecarSupervisor& supervisor, platform::Opener& opener,
                                      std::string project_id, std::string preview_id,
                                      PlatformArg platform) {
  // The address is taken from a freshly fetched preview, not from anything the caller passes in.
  CALDERMOSS_TRY(preview,
                 preview_record(requests::send(supervisor, requests::Method::get,
                                               requests::preview_path(project_id, preview_id))));
  // The record's own ids go in beside the requested ones. The pointers refer to the local preview,
  // which must stay alive for this call.
  CALDERMOSS_TRY(page, build_page::phone_test_app_build_page(
                           {preview.project_id, &preview.preview_id, &preview.phone}, project_id,
                           preview_id, platform.value));
  // Success has nothing to report, so the reply is a JSON null.
  if (!opener.open_url(page))
    return std::unexpected(std::string(kOpenFailedText));
  return json::Value(nullptr);
}

}  // namespace caldermoss::previews::test_apps
