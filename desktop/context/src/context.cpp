/*
 * Joins the generated tables and constants into the value the framework starts from.
 * create_context() gathers configuration, assets, package information and access control in that
 * order, and the first part that fails ends it with that part's error. The other functions turn
 * one generated table each into a framework type or, like manifest_collection() and
 * granted_access(), combine several sources.
 */
#include "generated_context/context.hpp"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "generated_context/asset_table.hpp"
#include "generated_context/command_list.hpp"
#include "generated_context/permission_texts.hpp"
#include "result/try.hpp"

namespace caldermoss::generated_context {

std::shared_ptr<const platform::EmbeddedAssets> asset_provider() {
  std::vector<platform::EmbeddedAsset> table;
  table.reserve(asset_table().size());
  for (const auto& entry : asset_table()) {
    // The compressed bytes are handed over as a pointer and a length into the generated constant
    // array, which lives as long as the program. The decompressed size in `entry.size` is not
    // passed on.
    table.push_back({entry.key, entry.stored.data(), entry.stored.size()});
  }
  std::vector<std::string> hashes(script_hash_list().begin(), script_hash_list().end());
  return std::make_shared<const platform::EmbeddedAssets>(table, std::move(hashes));
}

platform::PermissionManifest app_manifest() {
  platform::PermissionManifest manifest;
  auto& permissions = manifest.permissions;
  // The table is ascending by identifier, so each one goes at the end.
  for (const auto& text : permission_texts()) {
    // The end hint spares a search for each insertion. It relies on the order of the table, and
    // each permission is built in place under its identifier.
    auto it =
        permissions.emplace_hint(permissions.end(), std::piecewise_construct,
                                 std::forward_as_tuple(text.identifier), std::forward_as_tuple());
    platform::Permission& p = it->second;
    p.identifier = it->first;
    // Each permission names one command in one of the two lists, so an allow entry leaves its deny
    // list empty and the other way round.
    auto& list = text.kind == PermissionKind::allow ? p.commands_allow : p.commands_deny;
    list.emplace_back(text.command);
  }
  return manifest;
}

platform::ManifestCollection manifest_collection() {
  platform::ManifestCollection collection;
  collection.emplace(std::string(platform::kAppManifestKey), app_manifest());
  for (auto& [key, manifest] : platform::framework_manifests()) {
    collection.emplace(std::move(key), std::move(manifest));
  }
  return collection;
}

platform::ConstantAccess granted_access() {
  // One grant, for local content in the main window, serves both lists below.
  const std::vector grants{platform::Grant::local_window(std::string(kMainWindowLabel))};
  platform::ConstantAccess access;
  access.own_commands_controlled = true;
  // Takes the whole generated name table, so a command added to the command list is granted here
  // without a change to this function.
  access.allowed = {{command_names, grants}, {platform::kMainWindowFrameworkOperations, grants}};
  // The function itself is stored, not its result.
  access.manifests = &manifest_collection;
  return access;
}

std::expected<platform::Context, platform::Error> create_context() {
  CALDERMOSS_TRY(config, app_config());
  auto assets = asset_provider();
  CALDERMOSS_TRY(package, package_info());
  CALDERMOSS_TRY(access, platform::AccessControl::create(granted_access()));
  platform::Context context;
  context.config = std::move(config);
  context.package_info = std::move(package);
  // No separate application icon is set. Only the default window icon is supplied.
  context.app_icon.reset();
  context.default_window_icon = default_window_icon();
  // Shared and const, so holders of the context use one access control that none of them can alter
  // through it.
  context.access = std::make_shared<const platform::AccessControl>(std::move(access));
  context.assets = std::move(assets);
  return context;
}

}  // namespace caldermoss::generated_context
