#pragma once

// The pinned runtime of one import action: every file and directory of the managed runtime that
// the import's Git and gh runs rely on, captured once from the active runtime's launch material
// and captured again right before use. It travels as JSON inside other records.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "imports/source/import/runtime_files/source_import_runtime_files.hpp"
#include "json/strict_json.hpp"
#include "runtime/contracts/launch_material.hpp"

namespace caldermoss::imports::source_import_runtime {

using source_fault::SourceFault;
using source_import_runtime_files::RuntimeDirectory;
using source_import_runtime_files::RuntimeFile;
using source_import_runtime_files::RuntimeFileKind;

// Where the runtime keeps what Git needs besides its executable.
inline constexpr std::string_view kGitExecDirectory = "source-control/libexec/git-core";
inline constexpr std::string_view kCertificateBundle = "native-artifact-media/ssl/cacert.pem";
inline constexpr std::string_view kGitHelpers[] = {"git-pack-objects", "git-index-pack",
                                                   "git-unpack-objects", "git-remote-https"};

struct NativeImportRuntime {
  RuntimeDirectory root;
  RuntimeFile git;
  RuntimeFile gh;
  RuntimeDirectory gitExec;
  std::vector<RuntimeFile> helpers;
  RuntimeFile ca;
  std::vector<RuntimeDirectory> libraries;
  std::vector<std::string> libraryPaths;
  std::vector<RuntimeDirectory> binaries;
  std::vector<std::string> binaryPaths;

  static std::expected<NativeImportRuntime, SourceFault> capture(
      const runtime::contracts::RuntimeLaunchMaterial& material);
  static std::expected<NativeImportRuntime, SourceFault> capture_paths(
      const std::filesystem::path& root, const std::filesystem::path& git,
      const std::filesystem::path& gh, const std::vector<std::filesystem::path>& libraries);

  // A fresh capture from the record's own requested paths equals it in every member.
  std::expected<void, SourceFault> verify() const;
  // The root and the Git executable, before every Git run.
  std::expected<void, SourceFault> verify_git_executable() const;
  // The root, Git's exec directory and the helper programs a fetch runs.
  std::expected<void, SourceFault> verify_git_helpers() const;

  friend bool operator==(const NativeImportRuntime&, const NativeImportRuntime&) = default;

  json::Value to_json() const;
  static std::expected<NativeImportRuntime, json::ReadError> from_json(const json::Value& value,
                                                                       std::string_view path = {});
  std::expected<std::string, json::WriteError> write() const;
  static std::expected<NativeImportRuntime, json::ReadError> read(std::string_view text);
};

}  // namespace caldermoss::imports::source_import_runtime
