/*
 * Builds the selection policy from the places on this machine that must not be imported.
 * `native_locations` gathers the app directories and the runtime root, `private_locations` adds
 * the credential paths, and the full list goes to `SourceSelectionPolicy::create`.
 */
#include "framework/app.hpp"
#include "imports/source/selection/policy/source_selection_policy.hpp"
#include "result/try.hpp"
#include "runtime/manager/manager.hpp"

namespace caldermoss::imports::source_selection_policy {
namespace {

namespace fs = std::filesystem;

std::unexpected<SourceFault> unavailable() {
  return std::unexpected(SourceFault(SourceFault::Kind::PolicyUnavailable));
}

}  // namespace

std::expected<std::vector<fs::path>, SourceFault> private_locations(
    const NativeLocations& places, const source_import_auth::NativeGithubAuthRoots& roots) {
  // A list lacking one of these three would leave private places uncovered, so none is returned. A
  // missing runtime root is tolerated.
  if (!places.app_data_dir || !places.app_local_data_dir || !roots.home)
    return unavailable();
  std::vector<fs::path> out = {*places.app_data_dir, *places.app_local_data_dir};
  if (places.runtime_root)
    out.push_back(*places.runtime_root);
  const fs::path& home = *roots.home;
  // Credentials of the coding agents, Git, SSH, the cloud command lines, GnuPG and gh.
  for (const char* name :
       {".codex/auth.json", ".codex/config.toml", ".claude/.credentials.json", ".claude.json",
        ".git-credentials", ".netrc", ".ssh", ".aws", ".kube", ".docker", ".config/gcloud",
        ".azure", ".gnupg", ".config/gh/hosts.yml"}) {
    // Existence is not tested here; `canonical_private` also accepts names that do not exist yet.
    out.push_back(home / name);
  }
  // Added beside the default ".config/gh/hosts.yml", not in place of it, so both count as private.
  if (roots.xdg_config_home)
    out.push_back(*roots.xdg_config_home / "gh/hosts.yml");
  if (roots.gh_config_dir)
    out.push_back(*roots.gh_config_dir / "hosts.yml");
  return out;
}

std::expected<SourceSelectionPolicy, SourceFault> native_policy(const NativeLocations& places) {
  CALDERMOSS_TRY(roots, source_import_auth::NativeGithubAuthRoots::capture());
  CALDERMOSS_TRY(locations, private_locations(places, roots));
  return SourceSelectionPolicy::create(locations);
}

NativeLocations native_locations(const platform::PathResolver& resolver,
                                 const runtime::manager::RuntimeSetupManager* setup) {
  NativeLocations places;
  // A directory that does not resolve stays empty, which `private_locations` later reports as
  // PolicyUnavailable.
  if (auto dir = resolver.resolve(platform::BaseDirectory::app_data))
    places.app_data_dir = *dir;
  if (auto dir = resolver.resolve(platform::BaseDirectory::app_local_data))
    places.app_local_data_dir = *dir;
  if (setup != nullptr) {
    const auto launch = setup->sidecar_launch();
    if (launch.ready && launch.launch)
      places.runtime_root = launch.launch->root;
  }
  return places;
}

NativeLocations native_locations(const platform::App& app) {
  auto setup = app.state<runtime::manager::RuntimeSetupManager>();
  // Without a registered setup manager a null pointer is passed on, and the runtime root stays
  // empty.
  return native_locations(app.path(), setup ? setup->get() : nullptr);
}

std::expected<SourceSelectionPolicy, SourceFault> native_policy(const platform::App& app) {
  return native_policy(native_locations(app));
}

}  // namespace caldermoss::imports::source_selection_policy
