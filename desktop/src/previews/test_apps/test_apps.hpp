#pragma once

// The development test app of a phone preview: prepared and cancelled by the agent service, its
// Expo build page opened here after the address check. A preparation (and the iPhone signing
// set-up) carries the Expo account and the project's values, gathered into a zeroed buffer that
// is cleared once sent.

#include <expected>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "previews/phone_types/phone_types.hpp"
#include "providers/keys/service/service.hpp"
#include "secret/secret_buffer.hpp"
#include "sidecar/supervisor/supervisor.hpp"
#include "vault/project_secrets/service/service.hpp"

namespace caldermoss::previews::test_apps {

using project_secrets::service::ProjectSecretService;
using provider_keys::ProviderKeyService;
using sidecar::SidecarSupervisor;
using Result = std::expected<json::Value, std::string>;

inline constexpr std::string_view kPrepareLabel = "Phone test app preparation";
inline constexpr std::string_view kSigningSetupLabel = "iPhone signing setup";
inline constexpr std::string_view kNativeDeliveryRefusal =
    " needs native project-value delivery, which is not available for imported projects yet. "
    "Other project work remains available.";
inline constexpr std::string_view kOpenFailedText =
    "Caldermoss couldn't open the build page in your browser.";

// The `platform` argument: exactly "ios" or "android", nothing else of any type.
struct PlatformArg {
  phone_types::PhonePlatform value = phone_types::PhonePlatform::ios;
  static std::expected<PlatformArg, std::string> from_json_arg(const json::Value& v);
};

// {"accountEnv":{"EXPO_TOKEN":...}|{},"accountName":name|null,"projectEnv":{name:value,...}}, or
// the first failure: the native-delivery question, the Expo account, the project's values.
// Nothing is sent with it on failure; the token copy is wiped either way.
std::expected<secret::SecretBuffer, std::string> account_body(const SidecarSupervisor& supervisor,
                                                              ProjectSecretService& project_secrets,
                                                              ProviderKeyService& provider_keys,
                                                              const std::string& project_id,
                                                              std::string_view label);

// "/projects/<p>/previews/<v>/test-apps/<ios|android>".
std::string test_app_path(std::string_view project_id, std::string_view preview_id,
                          phone_types::PhonePlatform platform);

// A preview reply whose phone part is checked to its fixed form, written for the page.
Result preview_reply(std::expected<sidecar::loopback_client::Reply, std::string> sent);

Result prepare_phone_test_app(const SidecarSupervisor& supervisor,
                              ProjectSecretService& project_secrets,
                              ProviderKeyService& provider_keys, std::string project_id,
                              std::string preview_id, PlatformArg platform);
Result cancel_phone_test_app(const SidecarSupervisor& supervisor, std::string project_id,
                             std::string preview_id, PlatformArg platform);
Result open_phone_test_app_build_page(const SidecarSupervisor& supervisor, platform::Opener& opener,
                                      std::string project_id, std::string preview_id,
                                      PlatformArg platform);

}  // namespace caldermoss::previews::test_apps
