#pragma once

// The environment of a command run for an imported project. Such a command never inherits the
// application's own: it gets exactly what is built here from the pinned managed runtime, which
// is checked again before every use.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "runtime/contracts/launch_material.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::process_environment {

using runtime::contracts::RuntimeLaunchMaterial;
using source_fault::SourceFault;
using source_import_runtime::NativeImportRuntime;
using source_import_runtime::RuntimeFile;

// Variable name to value, in ascending byte order of the names.
using Environment = std::map<std::string, std::string>;

// The managed runtime that verification and preview commands use, pinned once.
class VerificationRuntime {
 public:
  // Pins Git, the GitHub client, their libraries and Node of the active runtime.
  static std::expected<VerificationRuntime, SourceFault> capture_tools(
      RuntimeLaunchMaterial material);

  // The locked-down environment of verification commands: the runtime's search path and Git,
  // `home` as home and configuration directory, `temporary` as every temporary directory, no
  // system or user Git configuration, no prompts, no colour, the C locale.
  std::expected<Environment, SourceFault> environment(const std::filesystem::path& home,
                                                      const std::filesystem::path& temporary) const;

  // The base environment with the preview search path (`extra` before the inherited entries),
  // the runtime's browser unless the project sets CHROME_PATH, the pinned certificate bundle
  // for Git and a private npm cache. `names` are the project's variables that accompany the
  // command; the project may not move the npm cache.
  std::expected<Environment, SourceFault> preview_environment(
      const std::filesystem::path& home, const std::filesystem::path& temporary,
      std::span<const std::string> names, const std::optional<std::filesystem::path>& extra) const;
  // The same with the inherited search path given rather than read from this process.
  std::expected<Environment, SourceFault> preview_environment(
      const std::filesystem::path& home, const std::filesystem::path& temporary,
      std::span<const std::string> names, const std::optional<std::filesystem::path>& extra,
      const std::optional<std::string>& inherited) const;

  const RuntimeLaunchMaterial& material() const { return material_; }
  const NativeImportRuntime& tools() const { return tools_; }
  const RuntimeFile& node() const { return node_; }

 private:
  VerificationRuntime(RuntimeLaunchMaterial material, NativeImportRuntime tools, RuntimeFile node)
      : material_(std::move(material)), tools_(std::move(tools)), node_(std::move(node)) {}

  RuntimeLaunchMaterial material_;
  NativeImportRuntime tools_;
  RuntimeFile node_;
};

// "/usr/bin" and "/bin".
std::vector<std::filesystem::path> system_paths();

// The entries joined with ":"; PolicyUnavailable when an entry holds ":" or the result is not
// UTF-8.
std::expected<std::string, SourceFault> joined_path(std::span<const std::filesystem::path> entries);

// The directories of Git and of the GitHub client (once when they are the same), the runtime's
// own entries, `extra`, the inherited entries, then the system directories not yet present.
std::expected<std::string, SourceFault> preview_path(
    const RuntimeLaunchMaterial& material, const std::optional<std::string>& inherited,
    const std::optional<std::filesystem::path>& extra);

// The search path the agent service is given for previews: this process's PATH, no extra entry.
std::expected<std::string, SourceFault> preview_process_path(const RuntimeLaunchMaterial& material);

// This process's PATH, when it is set.
std::optional<std::string> inherited_path();

}  // namespace caldermoss::imports::process_environment
