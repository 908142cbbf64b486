/*
 * Turns the page's image settings commands into JSON calls on the agent service through the
 * supervisor, and holds no settings of its own. The binding table ties each command name to its
 * function, and the provider list is read from JSON into typed entries before the save handler
 * sees it. Saving checks that list as a whole, writes it back to JSON through the same field table
 * that read it, and sends it on. Replies and errors from the service calls go back to the caller
 * as they come.
 */
#include "media/images/commands/commands.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "shared/command_binding/bind.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::image_generation::commands {
namespace {

namespace http = sidecar::supervisor_http;

namespace record = json::record;
constexpr auto kSetting = record::fields<ImageProviderSetting>(
    record::Options{.array_form = false, .located = true},
    record::required<record::Text>("provider", &ImageProviderSetting::provider),
    record::required<record::Bool>("enabled", &ImageProviderSetting::enabled));

constexpr std::array kBindings{
    command_binding::bind<&get_image_generation_settings>("get_image_generation_settings",
                                                          {"constraints"}),
    command_binding::bind<&save_image_generation_settings>("save_image_generation_settings",
                                                           {"providers"}),
    command_binding::bind<&refresh_image_generation_readiness>(
        "refresh_image_generation_readiness"),
};

}  // namespace

std::expected<ImageProviderSettings, std::string> ImageProviderSettings::from_json_arg(
    const json::Value& value) {
  using Settings = record::List<record::Of<kSetting>>;
  // A value that isn't a list gets the bare message. A fault inside the list is prefixed with its
  // path, so the caller can tell which entry is wrong.
  auto entries = Settings::read(value, "providers");
  if (!entries) {
    if (!value.is_array())
      return std::unexpected(std::move(entries.error().message));
    return std::unexpected(entries.error().path + ": " + entries.error().message);
  }
  return ImageProviderSettings{std::move(*entries)};
}

json::Value to_json(const ImageProviderSetting& setting) {
  return record::write(kSetting, setting);
}

Reply get_image_generation_settings(const sidecar::SidecarSupervisor& supervisor,
                                    std::optional<json::Value> constraints) {
  // Without constraints the stored settings are fetched; with them the capabilities endpoint is
  // asked instead, the constraints being the whole request body.
  if (!constraints)
    return http::get_sidecar_json(supervisor, "/image-generation/settings");
  return http::post_sidecar_json(supervisor, "/image-generation/capabilities", *constraints);
}

Reply save_image_generation_settings(const sidecar::SidecarSupervisor& supervisor,
                                     ImageProviderSettings providers) {
  const auto count = [&](std::string_view name) {
    return std::count_if(providers.entries.begin(), providers.entries.end(),
                         [name](const ImageProviderSetting& s) { return s.provider == name; });
  };
  // The size test together with the three counts rules out missing, repeated and unknown names:
  // codex, codex, openai has three entries but fails on two of codex. Order is free.
  if (providers.entries.size() != 3 || count("codex") != 1 || count("openai") != 1 ||
      count("gemini") != 1)
    return std::unexpected(std::string(kProviderListText));
  json::Value list = json::Value::array();
  for (const auto& entry : providers.entries)
    list.push_back(to_json(entry));
  json::Value body = json::Value::object();
  body["providers"] = std::move(list);
  return http::put_sidecar_json(supervisor, "/image-generation/settings", body);
}

Reply refresh_image_generation_readiness(const sidecar::SidecarSupervisor& supervisor) {
  return http::post_sidecar_json(supervisor, "/image-generation/refresh", json::Value::object());
}

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::image_generation::commands
