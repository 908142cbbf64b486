/*
 * Notes where a reviewed folder's environment files lie, then reopens those places later.
 * Capturing stores names, the root's path and its identity, but no content and no handle.
 * Reopening must therefore prove the root again before it walks to each file's directory, and it
 * gives either the whole list or nothing.
 */
#include "imports/source/copy/environment/source_copy_environment.hpp"

#include <algorithm>

#include "imports/environment/sources/environment_sources.hpp"

namespace caldermoss::imports::source_copy_environment {

CapturedEnvironmentSources capture(const file_access::SourceDirectory& root,
                                   std::span<const source_inventory::NativeEntry> entries,
                                   std::uint64_t source_revision, std::string native_generation) {
  CapturedEnvironmentSources out;
  out.native_generation = std::move(native_generation);
  out.root = root.path();
  out.root_identity = root.identity();
  out.source_revision = source_revision;
  for (const auto& entry : entries) {
    if (out.files.size() == kMaxCaptured)
      break;
    // A link named .env is not the project's file, whatever it points at.
    if (entry.kind == source_inventory::EntryKind::file &&
        environment_sources::environment_path(entry.path))
      out.files.push_back(entry.path);
  }
  return out;
}

std::optional<EnvironmentSourceFiles> open_files(const CapturedEnvironmentSources& captured) {
  auto root =
      file_access::SourceDirectory::open_matching(captured.root, file_access::identities_equal);
  // A different folder put at the same path has another identity, so path and identity must both
  // agree.
  if (!root || root->path() != captured.root || root->identity() != captured.root_identity)
    return std::nullopt;
  EnvironmentSourceFiles out;
  out.root = root->path();
  for (const auto& relative : captured.files) {
    // "apps/web/.env" splits into "apps/web" and ".env"; a bare ".env" gets an empty directory.
    const std::size_t slash = relative.rfind('/');
    const std::string_view directory = slash == std::string::npos
                                           ? std::string_view()
                                           : std::string_view(relative).substr(0, slash);
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    auto held = root->relative_directory(directory);
    if (!held)
      return std::nullopt;
    // The path is built first because the next line moves the handle out of `held`.
    std::filesystem::path path = held->path() / name;
    out.files.emplace_back(std::move(path), std::move(*held));
  }
  // Only paths are compared; the review order is given up here.
  std::sort(out.files.begin(), out.files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace caldermoss::imports::source_copy_environment
