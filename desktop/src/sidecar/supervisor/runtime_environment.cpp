/*
 * Builds the environment entries that tell the agent service about its runtime.
 * runtime_environment reports the setup state and, once launch material exists, checks its path
 * lists, adds the search path from preview_search_path and appends the entries of
 * launch_environment. It fails with a fixed text, never with the offending path.
 */
#include "sidecar/supervisor/runtime_environment.hpp"

#include <filesystem>

#include "text/text.hpp"

namespace caldermoss::sidecar {
namespace {

using runtime::contracts::RuntimeLaunchMaterial;

bool all_utf8(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    if (!text::is_valid_utf8(p.native()))
      return false;
  }
  return true;
}

// Compares with std::filesystem::path equality, which does not resolve links: "/bin" and
// "/usr/bin" stay two entries even where one points at the other.
void add_unless_present(std::vector<std::filesystem::path>& entries, std::filesystem::path p) {
  for (const auto& e : entries) {
    if (e == p)
      return;
  }
  entries.push_back(std::move(p));
}

}  // namespace

std::optional<std::string> preview_search_path(const RuntimeLaunchMaterial& m,
                                               std::optional<std::string_view> inherited) {
  if (!m.git.has_parent_path() || !m.gh.has_parent_path())
    return std::nullopt;
  std::vector<std::filesystem::path> entries{m.git.parent_path()};
  add_unless_present(entries, m.gh.parent_path());
  entries.insert(entries.end(), m.path_entries.begin(), m.path_entries.end());
  if (inherited) {
    std::string_view rest = *inherited;
    for (;;) {
      const auto colon = rest.find(':');
      // Empty parts are kept: "/a::/b" gives "/a", "" and "/b", and joins back to the same text.
      entries.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos)
        break;
      rest.remove_prefix(colon + 1);
    }
  }
  add_unless_present(entries, "/usr/bin");
  add_unless_present(entries, "/bin");

  std::string joined;
  for (const auto& e : entries) {
    // The list has no escape for ':', so a directory named "/x:y" would be read as two. Inherited
    // parts cannot trip this, having been split there.
    if (e.native().find(':') != std::string::npos)
      return std::nullopt;
    if (!joined.empty())
      joined += ':';
    joined += e.native();
  }
  if (!text::is_valid_utf8(joined))
    return std::nullopt;
  return joined;
}

std::expected<EnvironmentEntries, std::string> runtime_environment(
    const runtime::manager::SidecarRuntimeLaunch& launch,
    std::optional<std::string_view> inherited_path) {
  EnvironmentEntries env{{"CALDERMOSS_RUNTIME_SETUP_STATE", launch.ready ? "ready" : "pending"}};
  if (!launch.launch) {
    // Ready without material would start the agent service on a runtime it cannot find.
    if (launch.ready)
      return std::unexpected(std::string(kRuntimeNotReadyText));
    return env;
  }
  const RuntimeLaunchMaterial& m = *launch.launch;
  // A single path goes over as its bytes, but a JSON list cannot carry bytes that are not UTF-8.
  if (!all_utf8(m.path_entries))
    return std::unexpected(std::string(kLaunchPathsInvalidText));
  if (!all_utf8(m.library_paths))
    return std::unexpected(std::string(kLibraryPathsInvalidText));
  if (!all_utf8(m.cache_roots))
    return std::unexpected(std::string(kCachePathsInvalidText));
  // A search path that cannot be built goes over as an empty value and does not fail the launch.
  env.emplace_back("CALDERMOSS_PREVIEW_PATH",
                   preview_search_path(m, inherited_path).value_or(std::string()));
  auto runtime = runtime::contracts::launch_environment(m);
  env.insert(env.end(), std::make_move_iterator(runtime.begin()),
             std::make_move_iterator(runtime.end()));
  return env;
}

}  // namespace caldermoss::sidecar
