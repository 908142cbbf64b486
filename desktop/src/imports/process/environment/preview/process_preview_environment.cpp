/*
 * Gives a preview's tools private homes and caches on disk and rewrites the caller's environment
 * map to point at them. configure opens the working directory, walks each location below the tool
 * directory one component at a time, then rebuilds PATH with the project-local directories in
 * front. The map must already hold PATH, even if its value is empty. An error part-way leaves the
 * directories made and the variables set up to that point.
 */
#include "imports/process/environment/preview/process_preview_environment.hpp"

#include <array>
#include <utility>

#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::process_preview_environment {
namespace {

namespace fs = std::filesystem;
namespace owned = file_access::owned_directory;
using Kind = SourceFault::Kind;

struct Location {
  std::string_view variable;
  std::string_view directory;
};

// Rows may share a leading directory: "cache" is made by the first row that needs it and reopened
// by the others, so the order of rows does not matter.
constexpr std::array<Location, 14> kLocations = {{
    {"HOME", "home"},
    {"XDG_CONFIG_HOME", "config"},
    {"XDG_CACHE_HOME", "cache"},
    {"PIP_CACHE_DIR", "cache/pip"},
    {"POETRY_CACHE_DIR", "cache/poetry"},
    {"UV_CACHE_DIR", "cache/uv"},
    {"GOPATH", "go-work"},
    {"GOMODCACHE", "cache/go-mod"},
    {"GOCACHE", "cache/go-build"},
    {"CARGO_HOME", "cargo"},
    {"RUSTUP_HOME", "rustup"},
    {"NPM_CONFIG_CACHE", "cache/npm"},
    {"COREPACK_HOME", "cache/corepack"},
    {"BUN_INSTALL", "bun"},
}};

// configure sets the last two itself and leaves the first three unset, but a project may supply
// none of them.
constexpr std::array<std::string_view, 5> kAlsoReserved = {
    "APPDATA", "USERPROFILE", "LOCALAPPDATA", "PIP_REQUIRE_VIRTUALENV", "PREVIEW_TOOLS"};

// Searched before anything the environment already had, so the project's own tools win.
constexpr std::array<std::string_view, 6> kToolBins = {
    "bin", "node/node_modules/.bin", "python/bin", "go/bin", "cargo/bin", "bun/bin"};

// Case is ignored, so a project variable called "gopath" is refused just like "GOPATH".
bool reserved(std::string_view name) {
  for (const auto& location : kLocations) {
    if (text::ascii_iequals(name, location.variable))
      return true;
  }
  for (const auto& other : kAlsoReserved) {
    if (text::ascii_iequals(name, other))
      return true;
  }
  return false;
}

// The entry as a directory: opened when it is one, made when it is missing.
std::expected<SourceDirectory, SourceFault> directory_entry(const SourceDirectory& parent,
                                                            std::string_view name) {
  CALDERMOSS_TRY(entry, parent.metadata(name));
  if (!entry)
    return owned::create_directory(parent, name);
  // A file, or anything else that is not a directory, is refused rather than replaced.
  if (!entry->is_directory())
    return std::unexpected(SourceFault(Kind::UnsafePath));
  return parent.directory(name);
}

std::expected<SourceDirectory, SourceFault> working_directory(const SourceDirectory& root,
                                                              std::string_view cwd) {
  // "." names no entry to walk to, so the root's handle is duplicated and the result has a handle
  // of its own.
  if (cwd == ".") {
    auto duplicate = root.handle();
    if (!duplicate)
      return std::unexpected(SourceFault(Kind::AccessDenied));
    return SourceDirectory::from_handle(std::move(*duplicate), root.path(), root.recognises());
  }
  return root.relative_directory(cwd);
}

}  // namespace

std::expected<std::string, SourceFault> text(const fs::path& path) {
  return file_access::path_text(path);
}

std::expected<void, SourceFault> configure(const SourceDirectory& root, std::string_view cwd,
                                           Environment& environment,
                                           std::span<const std::string> names) {
  // Checked before anything is opened or made, so a refused name leaves both the disk and the map
  // untouched.
  for (const auto& name : names) {
    if (reserved(name))
      return std::unexpected(SourceFault(Kind::PolicyUnavailable));
  }
  CALDERMOSS_TRY(work, working_directory(root, cwd));
  CALDERMOSS_TRY(tools, directory_entry(work, kToolDirectory));

  for (const auto& location : kLocations) {
    std::optional<SourceDirectory> at;
    std::string_view rest = location.directory;
    // For "cache/go-mod" the first pass opens "cache" below the tool directory and leaves
    // "go-mod"; the second opens "go-mod" below "cache" and leaves nothing, which ends the loop.
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const auto component = rest.substr(0, slash);
      CALDERMOSS_TRY(next, directory_entry(at ? *at : tools, component));
      at.emplace(std::move(next));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    CALDERMOSS_TRY(value, text(at->path()));
    environment[std::string(location.variable)] = std::move(value);
  }

  const auto incoming = environment.find("PATH");
  if (incoming == environment.end())
    return std::unexpected(SourceFault(Kind::PolicyUnavailable));
  std::vector<fs::path> entries = {work.path() / ".venv/bin"};
  for (const auto& bin : kToolBins)
    entries.push_back(tools.path() / bin);
  std::string path;
  for (const auto& entry : entries) {
    CALDERMOSS_TRY(entry_text, text(entry));
    // A colon would split one entry in two: "/a:b/bin" would be searched as "/a" and "b/bin".
    if (entry_text.find(':') != std::string::npos)
      return std::unexpected(SourceFault(Kind::UnsafePath));
    path += entry_text;
    path.push_back(':');
  }
  if (incoming->second.empty())
    path.pop_back();  // no empty entry: it would stand for the working directory
  else
    path += incoming->second;
  // The entries added here were checked one by one, but the incoming value was not, so the whole
  // is checked.
  if (!text::is_valid_utf8(path))
    return std::unexpected(SourceFault(Kind::UnsafePath));
  incoming->second = std::move(path);

  CALDERMOSS_TRY(tools_text, text(tools.path()));
  environment["PREVIEW_TOOLS"] = std::move(tools_text);
  environment["PIP_REQUIRE_VIRTUALENV"] = "true";
  return {};
}

}  // namespace caldermoss::imports::process_preview_environment
