#pragma once

// The activation receipt kept in "active.json": which version is active, what was active before,
// and where its launch files lie relative to the version directory. Resolving it against the
// version directory gives the launch material of the agent service.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict_json.hpp"
#include "runtime/contracts/launch_material.hpp"
#include "runtime/contracts/manifest.hpp"
#include "runtime/error/error.hpp"

namespace caldermoss::runtime::activation_receipt {

using error::RuntimeSetupError;

// 1 to 180 ASCII letters, digits, ".", "_" or "-", not starting with ".". Checked before any key
// becomes a path.
bool safe_key(std::string_view key);

// Launch files at fixed places in every version directory.
inline constexpr std::string_view kTaskToolCatalogPath =
    "native-artifact-media/share/caldermoss/task-tool-catalog.json";
inline constexpr std::string_view kPythonBootstrapPath =
    "artifact-python/share/caldermoss-task-runtime/sitecustomize.py";

struct RuntimeLaunchDescriptor {
  std::string python_entrypoint;
  std::string node_entrypoint;
  std::string chromium_entrypoint;
  std::optional<std::string> git_entrypoint;
  std::optional<std::string> gh_entrypoint;
  std::vector<std::string> path_entries;
  std::vector<std::string> library_paths;
  std::string font_config_path;
  std::vector<std::string> cache_roots;

  // Every relative path of the descriptor (Git and GitHub only when present).
  std::vector<std::string> all_paths() const;
  friend bool operator==(const RuntimeLaunchDescriptor&, const RuntimeLaunchDescriptor&) = default;
};

// Checks the task-tool catalog of a version: root, catalog file, the receipt's target.
using CatalogCheck = std::function<std::expected<void, RuntimeSetupError>(
    const std::filesystem::path& root, const std::filesystem::path& catalog,
    const contracts::RuntimeTarget& target)>;

struct RuntimeActivationReceipt {
  std::uint8_t schema_version = 2;
  std::string bundle_version;
  std::string build_id;
  std::string version_key;
  std::optional<std::string> previous_version_key;
  contracts::RuntimeTarget target;
  contracts::RuntimeAppCompatibility app_compatibility;
  RuntimeLaunchDescriptor launch;

  static std::expected<RuntimeActivationReceipt, RuntimeSetupError> from_manifest(
      const contracts::RuntimeBundleManifest& manifest,
      std::optional<std::string> previous_version_key);

  std::expected<void, RuntimeSetupError> validate_structure() const;

  // Reads the version directory, checks the catalog and creates missing cache directories.
  std::expected<contracts::RuntimeLaunchMaterial, RuntimeSetupError> resolve_launch_material(
      const std::filesystem::path& version_directory, const CatalogCheck& check_catalog) const;
  // The same with the runtime's own task-tool catalog check.
  std::expected<contracts::RuntimeLaunchMaterial, RuntimeSetupError> resolve_launch_material(
      const std::filesystem::path& version_directory) const;

  friend bool operator==(const RuntimeActivationReceipt&,
                         const RuntimeActivationReceipt&) = default;
};

// The schema-1 form, only ever read.
struct LegacyRuntimeActivationReceipt {
  std::uint8_t schema_version = 1;
  std::string bundle_version;
  std::string build_id;
  std::string version_key;
  std::optional<std::string> previous_version_key;

  std::expected<void, RuntimeSetupError> validate() const;
  friend bool operator==(const LegacyRuntimeActivationReceipt&,
                         const LegacyRuntimeActivationReceipt&) = default;
};

struct StoredActivationReceipt {
  std::variant<RuntimeActivationReceipt, LegacyRuntimeActivationReceipt> form;

  // The bytes of "active.json": either form, already checked.
  static std::expected<StoredActivationReceipt, RuntimeSetupError> parse(std::string_view bytes);

  const std::string& version_key() const;
  const std::optional<std::string>& previous_version_key() const;
  const std::string& bundle_version() const;
  const RuntimeActivationReceipt* current() const {
    return std::get_if<RuntimeActivationReceipt>(&form);
  }
  friend bool operator==(const StoredActivationReceipt&, const StoredActivationReceipt&) = default;
};

// Members in declaration order, "previousVersionKey" always written, absent Git and GitHub entry
// points left out.
json::Value to_json(const RuntimeActivationReceipt& receipt);

// A relative path joined to a canonical root, canonicalised and kept inside the root.
std::expected<std::filesystem::path, RuntimeSetupError> resolved_path(
    const std::filesystem::path& root, std::string_view relative);
// As resolved_path, and the result must be a regular file.
std::expected<std::filesystem::path, RuntimeSetupError> resolved_file(
    const std::filesystem::path& root, std::string_view relative);

}  // namespace caldermoss::runtime::activation_receipt
