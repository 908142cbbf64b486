/*
 * Works out the base directories once, in the constructor, and answers later lookups from the
 * stored results. Each variable name maps in `bases_` to a path or to the error that explains why
 * there is none, so a bad directory fails only when it is asked for. `resolve` picks the variable
 * for a directory and, for the application's own folders, appends the identifier. HOME comes first
 * in the constructor because the fallbacks of the other bases are built on it.
 */
#include "framework/paths.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "file_access/path.hpp"

namespace caldermoss::platform {

// The match is exact and case-sensitive: "appData" is found, "appdata" is not. The array size must
// equal the number of rows, because a missing row would leave an entry with an empty name that an
// empty input would match.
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

namespace {

struct XdgBase {
  std::string_view var;
  std::string_view fallback;  // below HOME; empty when there is none
  // The word for this directory in error texts, as in "the cache directory could not be resolved".
  std::string_view what;
};

// The runtime directory is the one row without a fallback, so it stays an error unless its
// variable holds an absolute path.
constexpr std::array<XdgBase, 11> kXdgBases = {{
    {"XDG_DATA_HOME", ".local/share", "data"},
    {"XDG_CONFIG_HOME", ".config", "configuration"},
    {"XDG_CACHE_HOME", ".cache", "cache"},
    {"XDG_STATE_HOME", ".local/state", "state"},
    {"XDG_RUNTIME_DIR", "", "runtime"},
    {"XDG_DOCUMENTS_DIR", "Documents", "documents"},
    {"XDG_DOWNLOAD_DIR", "Downloads", "downloads"},
    {"XDG_DESKTOP_DIR", "Desktop", "desktop"},
    {"XDG_PICTURES_DIR", "Pictures", "pictures"},
    {"XDG_MUSIC_DIR", "Music", "music"},
    {"XDG_VIDEOS_DIR", "Videos", "videos"},
}};

// False for an unset, empty or relative value. The empty test must come before `front()`, which is
// undefined on an empty string.
bool absolute(const std::optional<std::string>& v) {
  return v && !v->empty() && v->front() == '/';
}

}  // namespace

PathResolver::PathResolver(std::string identifier, EnvFn env) : identifier_(std::move(identifier)) {
  // Without an `env` function the process environment is read. The value is copied at once,
  // because a later change to the environment may invalidate the pointer from getenv.
  const auto read = [&](std::string_view name) -> std::optional<std::string> {
    if (env)
      return env(name);
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr)
      return std::nullopt;
    return std::string(v);
  };
  // Resolved here and never again: a link changed later does not move what this run names.
  const auto real = [](const std::filesystem::path& path, std::string_view what) -> Found {
    auto resolved = file_access::real_base(path);
    if (!resolved)
      return std::unexpected(Error{fmt::format("the {} directory could not be resolved", what)});
    return std::move(*resolved);
  };

  // Every base without a variable of its own hangs off the home, so its fault says what is wrong
  // with HOME itself: a start that cannot place its data folder says so.
  Found home = std::unexpected(Error{"the home folder (HOME) is not set"});
  // An unset or empty HOME keeps the "not set" error, a value such as "home/u" gets the "not an
  // absolute path" error, and an absolute one is resolved, which can still fail.
  if (auto v = read("HOME"); absolute(v))
    home = real(*v, "home");
  else if (v && !v->empty())
    home = std::unexpected(Error{"the home folder (HOME) is not an absolute path"});
  // XDG variables count only when they hold an absolute path; otherwise HOME/<fallback>.
  for (const auto& xdg : kXdgBases) {
    // This first error remains only when the variable is unusable and the row has no fallback; the
    // other branches replace it.
    Found found =
        std::unexpected(Error{fmt::format("the {} directory could not be resolved", xdg.what)});
    // With HOME=/home/u and XDG_CACHE_HOME unset or relative, the path to resolve is
    // /home/u/.cache. Without a usable home, the home's error is stored instead. An absolute
    // variable that cannot be resolved is an error and does not lead to the fallback.
    if (auto v = read(xdg.var); absolute(v))
      found = real(*v, xdg.what);
    else if (!xdg.fallback.empty() && home)
      found = real(*home / xdg.fallback, xdg.what);
    else if (!xdg.fallback.empty())
      found = home;
    bases_.emplace(std::string(xdg.var), std::move(found));
  }
  // Stored after the loop because the move empties `home`, which the fallbacks above still read.
  bases_.emplace("HOME", std::move(home));
  // The temporary directory is taken as given.
  if (auto v = read("TMPDIR"); absolute(v))
    bases_.emplace("TMPDIR", std::filesystem::path(*v));
  else
    bases_.emplace("TMPDIR", std::filesystem::path("/tmp"));
}

// The keys are the variable names the constructor stored, so a name used in `resolve` must also be
// entered there.
PathResolver::Found PathResolver::base(std::string_view var) const {
  auto it = bases_.find(var);
  if (it == bases_.end())
    return std::unexpected(Error{"unknown base directory"});
  return it->second;
}

std::expected<std::filesystem::path, Error> PathResolver::resolve(BaseDirectory dir) const {
  // Appends the identifier to a base. An error of the base is passed on before the identifier is
  // looked at.
  auto app = [&](std::expected<std::filesystem::path, Error> base)
      -> std::expected<std::filesystem::path, Error> {
    if (!base)
      return base;
    // The identifier must be a single path component: "org.demo" gives a folder directly below the
    // base, while "a/b" or ".." would lead somewhere else.
    if (identifier_.empty() || identifier_.find('/') != std::string::npos || identifier_ == "." ||
        identifier_ == "..") {
      return std::unexpected(Error{"the application identifier cannot name a directory"});
    }
    return *base / identifier_;
  };
  switch (dir) {
    case BaseDirectory::home:
      return base("HOME");
    case BaseDirectory::data:
    case BaseDirectory::local_data:
      return base("XDG_DATA_HOME");
    case BaseDirectory::config:
      return base("XDG_CONFIG_HOME");
    case BaseDirectory::cache:
      return base("XDG_CACHE_HOME");
    // These three share one folder, so a file written through one of them is also seen, and can be
    // overwritten, through the others.
    case BaseDirectory::app_data:
    case BaseDirectory::app_config:
    case BaseDirectory::app_local_data:
      return app(base("XDG_DATA_HOME"));
    case BaseDirectory::app_cache:
      return app(base("XDG_CACHE_HOME"));
    // With HOME=/home/u, no XDG_STATE_HOME and the identifier "org.demo", this gives
    // /home/u/.local/state/org.demo/logs when no links are involved.
    case BaseDirectory::app_log: {
      auto log = app(base("XDG_STATE_HOME"));
      if (!log)
        return log;
      return *log / "logs";
    }
    case BaseDirectory::runtime:
      return base("XDG_RUNTIME_DIR");
    case BaseDirectory::temp:
      return base("TMPDIR");
    case BaseDirectory::document:
      return base("XDG_DOCUMENTS_DIR");
    case BaseDirectory::download:
      return base("XDG_DOWNLOAD_DIR");
    case BaseDirectory::desktop:
      return base("XDG_DESKTOP_DIR");
    case BaseDirectory::picture:
      return base("XDG_PICTURES_DIR");
    case BaseDirectory::audio:
      return base("XDG_MUSIC_DIR");
    case BaseDirectory::video:
      return base("XDG_VIDEOS_DIR");
  }
  return std::unexpected(Error{"unknown base directory"});
}

}  // namespace caldermoss::platform
