#pragma once

// Per-user directories, from the XDG variables. The application data directory and the
// application configuration directory are the same: $XDG_DATA_HOME/<identifier>, by default
// ~/.local/share/<identifier>, so everything the application keeps lives under one root.
// Each base is found once, when the resolver is made, through its real path: a home reached
// through a link names the same records, guards and sockets as its real spelling, and a
// directory below a base (the data directory itself) is never resolved, so a link there is
// still refused where it is used.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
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

  // `env` defaults to the process environment; it is read here, once.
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
  using Found = std::expected<std::filesystem::path, Error>;
  Found base(std::string_view var) const;
  std::string identifier_;
  // By variable: HOME, each XDG variable (with its fallback below HOME), TMPDIR.
  std::map<std::string, Found, std::less<>> bases_;
};

}  // namespace caldermoss::platform
