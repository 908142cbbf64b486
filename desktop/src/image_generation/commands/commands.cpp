/*
 * Serves the image generation settings commands by forwarding them to the sidecar and returning
 * its JSON reply. Incoming provider settings are parsed strictly by from_json_arg, then the save
 * command checks the set as a whole before writing it back out as a request body. The binding
 * table at the end of the anonymous namespace ties command names and argument names to these
 * functions.
 */
#include "image_generation/commands/commands.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "command_binding/bind.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor_commands/bindings.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::image_generation::commands {
namespace {

namespace http = sidecar::supervisor_http;

// Strict on purpose of saving: an entry with a member other than provider and enabled is refused,
// not quietly trimmed.
std::expected<ImageProviderSetting, json::ReadError> read_setting(const json::Value& value,
                                                                  std::string path) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::reject, std::move(path)));
  ImageProviderSetting s;
  CALDERMOSS_TRY_ASSIGN(s.provider, r.string("provider"));
  CALDERMOSS_TRY_ASSIGN(s.enabled, r.boolean("enabled"));
  // Has to follow the last member read, since it closes the strict reading of the entry; its
  // failure fails the entry.
  CALDERMOSS_CHECK(r.finish());
  return s;
}

// The listed names are those of the arguments after the supervisor, in parameter order. The
// refresh command takes none and so lists none.
constexpr std::array kBindings{
    command_binding::bind<&get_image_generation_settings>("get_image_generation_settings",
                                                          {"constraints"}),
    command_binding::bind<&save_image_generation_settings>("save_image_generation_settings",
                                                           {"providers"}),
    command_binding::bind<&refresh_image_generation_readiness>(
        "refresh_image_generation_readiness"),
};

}  // namespace

// Stops at the first bad entry and returns its path and message, never a partial list. Provider
// names and repeats are not judged here; the save command does that.
std::expected<ImageProviderSettings, std::string> ImageProviderSettings::from_json_arg(
    const json::Value& value) {
  auto list = json::ArrayReader::over(value, json::UnknownMembers::reject, "providers");
  if (!list)
    return std::unexpected(list.error().message);
  ImageProviderSettings settings;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto entry = read_setting((*list)[i], list->element_path(i));
    if (!entry)
      return std::unexpected(entry.error().path + ": " + entry.error().message);
    settings.entries.push_back(std::move(*entry));
  }
  return settings;
}

json::Value to_json(const ImageProviderSetting& setting) {
  json::Value out = json::Value::object();
  out["provider"] = setting.provider;
  out["enabled"] = setting.enabled;
  return out;
}

// Without constraints this reads the stored settings; with them it posts the constraints to the
// capabilities endpoint instead, so the two calls reach different routes.
Reply get_image_generation_settings(const sidecar::SidecarSupervisor& supervisor,
                                    std::optional<json::Value> constraints) {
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
  // Size and counts work together: codex, codex, openai has three entries but counts codex twice,
  // and a fourth unknown name passes the counts but fails the size. What remains is each provider
  // exactly once, in any order.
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
