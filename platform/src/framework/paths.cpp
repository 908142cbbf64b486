#include "framework/paths.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace caldermoss::platform {

std::optional<BaseDirectory> parse_base_directory(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, BaseDirectory>, 18> kNames = {{
      {"appData", BaseDirectory::app_data},
      {"appConfig", BaseDirectory::app_config},
      {"appLocalData", BaseDirectory::app_local_data},
      {"appCache", BaseDirectory::app_cache},
      {"appLog", BaseDirectory::app_log},
      {"home", BaseDirectory::home},
      {"data", BaseDirectory::data},
      {"localData", BaseDirectory::local_data},
      {"config", BaseDirectory::config},
      {"cache", BaseDirectory::cache},
      {"runtime", BaseDirectory::runtime},
      {"temp", BaseDirectory::temp},
      {"document", BaseDirectory::document},
      {"download", BaseDirectory::download},
      {"desktop", BaseDirectory::desktop},
      {"picture", BaseDirectory::picture},
      {"audio", BaseDirectory::audio},
      {"video", BaseDirectory::video},
  }};
  for (const auto& [n, d] : kNames) {
    if (n == name)
      return d;
  }
  return std::nullopt;
}

PathResolver::PathResolver(std::string identifier, EnvFn env)
    : identifier_(std::move(identifier)), env_(std::move(env)) {}

std::optional<std::string> PathResolver::env(std::string_view name) const {
  if (env_)
    return env_(name);
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr)
    return std::nullopt;
  return std::string(v);
}

// XDG variables count only when they hold an absolute path; otherwise HOME/<fallback>.
std::expected<std::filesystem::path, Error> PathResolver::xdg(std::string_view var,
                                                              std::string_view fallback) const {
  if (auto v = env(var); v && !v->empty() && v->front() == '/')
    return std::filesystem::path(*v);
  auto home = resolve(BaseDirectory::home);
  if (!home)
    return home;
  return *home / fallback;
}

std::expected<std::filesystem::path, Error> PathResolver::resolve(BaseDirectory dir) const {
  auto app = [&](std::expected<std::filesystem::path, Error> base)
      -> std::expected<std::filesystem::path, Error> {
    if (!base)
      return base;
    if (identifier_.empty() || identifier_.find('/') != std::string::npos || identifier_ == "." ||
        identifier_ == "..") {
      return std::unexpected(Error{"the application identifier cannot name a directory"});
    }
    return *base / identifier_;
  };
  switch (dir) {
    case BaseDirectory::home: {
      auto home = env("HOME");
      if (!home || home->empty() || home->front() != '/') {
        return std::unexpected(Error{"the home directory could not be resolved"});
      }
      return std::filesystem::path(*home);
    }
    case BaseDirectory::data:
    case BaseDirectory::local_data:
      return xdg("XDG_DATA_HOME", ".local/share");
    case BaseDirectory::config:
      return xdg("XDG_CONFIG_HOME", ".config");
    case BaseDirectory::cache:
      return xdg("XDG_CACHE_HOME", ".cache");
    case BaseDirectory::app_data:
    case BaseDirectory::app_config:
    case BaseDirectory::app_local_data:
      return app(resolve(BaseDirectory::data));
    case BaseDirectory::app_cache:
      return app(resolve(BaseDirectory::cache));
    case BaseDirectory::app_log: {
      auto base = app(xdg("XDG_STATE_HOME", ".local/state"));
      if (!base)
        return base;
      return *base / "logs";
    }
    case BaseDirectory::runtime: {
      if (auto v = env("XDG_RUNTIME_DIR"); v && !v->empty() && v->front() == '/') {
        return std::filesystem::path(*v);
      }
      return std::unexpected(Error{"the runtime directory could not be resolved"});
    }
    case BaseDirectory::temp: {
      if (auto v = env("TMPDIR"); v && !v->empty() && v->front() == '/') {
        return std::filesystem::path(*v);
      }
      return std::filesystem::path("/tmp");
    }
    case BaseDirectory::document:
      return xdg("XDG_DOCUMENTS_DIR", "Documents");
    case BaseDirectory::download:
      return xdg("XDG_DOWNLOAD_DIR", "Downloads");
    case BaseDirectory::desktop:
      return xdg("XDG_DESKTOP_DIR", "Desktop");
    case BaseDirectory::picture:
      return xdg("XDG_PICTURES_DIR", "Pictures");
    case BaseDirectory::audio:
      return xdg("XDG_MUSIC_DIR", "Music");
    case BaseDirectory::video:
      return xdg("XDG_VIDEOS_DIR", "Videos");
  }
  return std::unexpected(Error{"unknown base directory"});
}

}  // namespace caldermoss::platform
