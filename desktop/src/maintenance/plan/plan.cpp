#include "maintenance/plan/plan.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "json/record.hpp"
#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/installed/installed.hpp"
#include "result/try.hpp"
#include "text/ascii.hpp"

namespace caldermoss::maintenance {

std::expected<Action, json::ReadError> read_action(const json::Value& value) {
  return json::record::read_enum<Action>(value);
}

json::Value write_action(Action action) {
  return std::string(named_enum::to_string(action));
}

}  // namespace caldermoss::maintenance

namespace caldermoss::maintenance::plan {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Letters, digits, '-' and '.', with at least one dot and none at either end: nothing that could
// name a parent, a hidden entry or a second path component.
bool valid_identifier(std::string_view id) {
  if (id.empty() || id.front() == '.' || id.back() == '.' || id.find('.') == std::string_view::npos)
    return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

enum class Base : std::uint8_t { data, config, cache, state };

struct Place {
  Base base;
  std::string_view folder;  // a shared folder below the base, or empty
  std::string_view suffix;  // after the identifier
};

// The eight places, in the order every caller relies on (the web view's data second).
constexpr std::array<Place, kLibraryPlaceCount> kPlaces = {{
    {Base::cache, "", ""},                       // caches
    {Base::data, "webkit", ""},                  // the web view's data
    {Base::state, "", ""},                       // logs
    {Base::cache, "http-storages", ""},          // HTTP storage
    {Base::cache, "http-storages", ".cookies"},  // HTTP storage cookies
    {Base::config, "", ""},                      // preferences
    {Base::data, "cookies", ".cookies"},         // cookies
    {Base::state, "", ".saved-state"},           // saved window state
}};

struct Bases {
  fs::path data, config, cache, state;
  const fs::path& of(Base b) const {
    switch (b) {
      case Base::data:
        return data;
      case Base::config:
        return config;
      case Base::cache:
        return cache;
      case Base::state:
        break;
    }
    return state;
  }
};

// An XDG base directory: the variable when it holds an absolute path, else HOME/<fallback>. A
// link on the way to it (a ~/.cache kept on another disk) is resolved once here, so the places
// below it are checked where they really are.
std::expected<fs::path, std::string> base_directory(const Environment& env, std::string_view var,
                                                    std::string_view fallback) {
  fs::path base;
  if (auto v = env.variable(var); v && !v->empty() && v->front() == '/') {
    base = *v;
  } else {
    auto home = env.variable("HOME");
    if (!home || home->empty() || home->front() != '/')
      return fail(texts::kCleanup);
    base = fs::path(*home) / fallback;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(base, ec);
  if (ec || resolved.empty() || !resolved.is_absolute())
    return fail(texts::kCleanup);
  return resolved;
}

}  // namespace

Environment Environment::process() {
  Environment env;
  env.variable = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr)
      return std::nullopt;
    return std::string(v);
  };
  std::error_code ec;
  env.executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    env.executable.clear();
  return env;
}

std::expected<Profile, std::string> Profile::current(std::string_view bundle_identifier) {
  return current(bundle_identifier, Environment::process());
}

std::expected<Profile, std::string> Profile::current(std::string_view id, const Environment& env) {
  if (!valid_identifier(id))
    return fail(texts::kUnexpectedEntry);
  if (!env.variable)
    return fail(texts::kCleanup);
  Bases bases;
  CALDERMOSS_TRY_ASSIGN(bases.data, base_directory(env, "XDG_DATA_HOME", ".local/share"));
  CALDERMOSS_TRY_ASSIGN(bases.config, base_directory(env, "XDG_CONFIG_HOME", ".config"));
  CALDERMOSS_TRY_ASSIGN(bases.cache, base_directory(env, "XDG_CACHE_HOME", ".cache"));
  CALDERMOSS_TRY_ASSIGN(bases.state, base_directory(env, "XDG_STATE_HOME", ".local/state"));

  // The executable is in <installation>/bin; the embedded runtime among the installation's
  // shared files.
  const fs::path& exe = env.executable;
  if (exe.empty() || !exe.is_absolute() || !exe.has_relative_path())
    return fail(texts::kCleanup);
  const fs::path bin = exe.parent_path();
  const fs::path root = bin.parent_path();
  if (bin == exe || root == bin)
    return fail(texts::kCleanup);

  Profile profile;
  profile.data = bases.data / std::string(id);
  profile.local_data = profile.data;
  for (std::size_t i = 0; i < kPlaces.size(); ++i) {
    const Place& place = kPlaces[i];
    fs::path path = bases.of(place.base);
    if (!place.folder.empty())
      path /= place.folder;
    profile.library[i] = path / (std::string(id) + std::string(place.suffix));
  }
  profile.embedded_runtime = root / "share" / "caldermoss" / "runtime-bundles" / "embedded";
  return profile;
}

std::expected<void, std::string> Profile::clean_from(Action, const Installation&) const {
  return fail(texts::kCleanup);
}

std::expected<void, std::string> Profile::verify_preview_shutdown() const {
  return fail(texts::kCleanup);
}

}  // namespace caldermoss::maintenance::plan

namespace caldermoss::maintenance::installation {

std::expected<std::optional<std::filesystem::path>, std::string> plan(
    const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace caldermoss::maintenance::installation

namespace caldermoss::maintenance::managed_tools {

std::expected<void, std::string> preserve_git_lfs(const std::filesystem::path&,
                                                  std::vector<std::filesystem::path>&) {
  return {};
}

}  // namespace caldermoss::maintenance::managed_tools
