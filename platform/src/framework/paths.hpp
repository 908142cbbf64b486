#pragma once

// Per-user directories, from the XDG variables. The application data directory and the
// application configuration directory are the same: $XDG_DATA_HOME/<identifier>, by default
// ~/.local/share/<identifier>, so everything the application keeps lives under one root.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.hpp"

namespace caldermoss::platform {

enum class BaseDirectory {
  app_data,
  app_config,
  app_local_data,
  app_cache,
  app_log,
  home,
  data,
  local_data,
  config,
  cache,
  runtime,
  temp,
  document,
  download,
  desktop,
  picture,
  audio,
  video,
};

// "appData", "appConfig", "appLocalData", "appCache", "appLog", "home", "data", "localData",
// "config", "cache", "runtime", "temp", "document", "download", "desktop", "picture", "audio",
// "video": the names the page uses.
std::optional<BaseDirectory> parse_base_directory(std::string_view name);

class PathResolver {
 public:
  using EnvFn = std::function<std::optional<std::string>(std::string_view)>;

  // `env` defaults to the process environment.
  explicit PathResolver(std::string identifier, EnvFn env = {});

  std::expected<std::filesystem::path, Error> resolve(BaseDirectory dir) const;
  std::expected<std::filesystem::path, Error> app_data_dir() const {
    return resolve(BaseDirectory::app_data);
  }
  std::expected<std::filesystem::path, Error> app_config_dir() const {
    return resolve(BaseDirectory::app_config);
  }
  std::expected<std::filesystem::path, Error> home_dir() const {
    return resolve(BaseDirectory::home);
  }

 private:
  std::optional<std::string> env(std::string_view name) const;
  std::expected<std::filesystem::path, Error> xdg(std::string_view var,
                                                  std::string_view fallback) const;
  std::string identifier_;
  EnvFn env_;
};

}  // namespace caldermoss::platform
