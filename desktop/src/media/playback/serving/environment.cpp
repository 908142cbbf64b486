/*
 * Describes the machine to the page. get_media_environment asks uname,
 * media_environment_from_parts tidies the parts and turns a failed version lookup into last_error,
 * and to_json writes the result. A value that is not known stays an empty optional on the way and
 * becomes null in the JSON.
 */
#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "media/playback/serving/playback.hpp"

namespace caldermoss::media_playback {

// All eight keys are written each time, so the page finds null and not a missing member.
// userAgent, secureContext and mediaDevicesAvailable are constants here and not taken from the
// environment.
void to_json(nlohmann::ordered_json& out, const MediaEnvironment& environment) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  out = nlohmann::ordered_json{{"osName", text(environment.os_name)},
                               {"osVersion", text(environment.os_version)},
                               {"arch", text(environment.arch)},
                               {"webviewVersion", text(environment.webview_version)},
                               {"userAgent", nullptr},
                               {"secureContext", false},
                               {"mediaDevicesAvailable", false},
                               {"lastError", text(environment.last_error)}};
}

// Blank text counts as absent: " 6.1\n" gives "6.1", a text of spaces gives none. The view points
// into the parameter, so the result is a fresh string.
std::optional<std::string> normalize_string(std::optional<std::string> text) {
  if (!text)
    return std::nullopt;
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::string_view view = *text;
  while (!view.empty() && space(view.front()))
    view.remove_prefix(1);
  while (!view.empty() && space(view.back()))
    view.remove_suffix(1);
  if (view.empty())
    return std::nullopt;
  return std::string(view);
}

MediaEnvironment media_environment_from_parts(
    std::optional<std::string> os_name, std::optional<std::string> os_version, std::string arch,
    std::expected<std::string, std::string> webview_version) {
  MediaEnvironment environment;
  environment.os_name = normalize_string(std::move(os_name));
  environment.os_version = normalize_string(std::move(os_version));
  environment.arch = normalize_string(std::move(arch));
  // The error's own text is dropped for the fixed one. A version that is present but blank leaves
  // both webview_version and last_error empty.
  if (webview_version) {
    environment.webview_version = normalize_string(std::move(*webview_version));
  } else {
    environment.last_error = std::string(kWebviewUnavailableText);
  }
  return environment;
}

// This machine's own kernel name, release and processor, not fixed values: the page decides
// what it can play from them. The headless build has no web view engine to ask for a version.
MediaEnvironment get_media_environment() {
  struct utsname names {};
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::string arch;
  // If uname fails, all three parts end up as none, because normalize_string turns the untouched
  // arch into none as well.
  if (::uname(&names) == 0) {
    os_name = names.sysname;
    os_version = names.release;
    arch = names.machine;
  }
  // The version is passed as an error, so each result of this function has last_error set.
  return media_environment_from_parts(std::move(os_name), std::move(os_version), std::move(arch),
                                      std::unexpected(std::string("no web view engine")));
}

}  // namespace caldermoss::media_playback
