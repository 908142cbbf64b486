/*
 * Builds activation receipts from a bundle manifest, reads stored ones back and turns their
 * relative paths into canonical paths for a launch. Parsing picks the current or the legacy form
 * by schema version, then checks the values; a new receipt passes the same structure check. Paths
 * are confined twice: first as text, then, when a launch is resolved, by where they lead once
 * links are followed. Only resolving touches the disk, and it needs a canonical version root for
 * its containment test to hold.
 */
#include "runtime_setup/activation_receipt/activation_receipt.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "result/try.hpp"
#include "runtime_setup/task_tool_catalog/task_tool_catalog.hpp"

namespace caldermoss::runtime_setup::activation_receipt {

namespace fs = std::filesystem;
using namespace error::codes;

// Accepts 1 to 180 ASCII letters, digits, dots, underscores and hyphens, with no dot in front.
// Without a slash, and with "." and ".." ruled out by the first character, a key is always one
// plain path component. So "1.4.0-b7" passes, while ".tmp" and "a/b" do not.
bool safe_key(std::string_view key) {
  if (key.empty() || key.size() > 180 || key.front() == '.')
    return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

namespace {

// Splits at slashes and drops empty pieces: "a//b/" gives "a" and "b". The pieces are views into
// the given text and must not outlive it.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The start may equal the size after a trailing slash; the search then finds nothing and the
  // loop ends without adding a piece.
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    if (end > start)
      out.push_back(text.substr(start, end - start));
    if (slash == std::string_view::npos)
      break;
    start = slash + 1;
  }
  return out;
}

// Relative, with no ".." anywhere; "." and empty texts are fine.
bool relative_and_contained(std::string_view text) {
  // Joining an absolute path to a root with the filesystem operator discards the root, so such a
  // text must be stopped before any join.
  if (!text.empty() && text.front() == '/')
    return false;
  // Whole parts are compared, so "a/..b" is allowed, while "a/../b" is refused even though it
  // would stay inside.
  for (auto part : components(text)) {
    if (part == "..")
      return false;
  }
  return true;
}

// Compares part by part rather than as text, so "/v/1.2" does not contain "/v/1.20/bin". Equal
// paths count as inside. Both paths should be canonical, since links and ".." are not resolved
// here.
bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty())
      continue;  // a trailing separator of the root
    if (c == candidate.end() || *r != *c)
      return false;
  }
  return true;
}

// A confined path whose target (links followed) is of the wanted type.
std::expected<fs::path, RuntimeSetupError> resolved_of_type(const fs::path& root,
                                                            std::string_view relative,
                                                            fs::file_type wanted) {
  // The path is already canonical, so the type found is that of the link's final target. A wrong
  // type and a failed status give the same error.
  CALDERMOSS_TRY(path, resolved_path(root, relative));
  std::error_code ec;
  if (fs::status(path, ec).type() != wanted || ec)
    return std::unexpected(entrypoint_missing);
  return path;
}

std::expected<fs::path, RuntimeSetupError> resolved_directory(const fs::path& root,
                                                              std::string_view relative) {
  return resolved_of_type(root, relative, fs::file_type::directory);
}

// Creates what is missing one level at a time, then confines the result like any other path. For
// "cache/fonts" it checks or creates "cache" first and "fonts" inside it second.
std::expected<fs::path, RuntimeSetupError> cache_root(const fs::path& root,
                                                      std::string_view relative) {
  if (!relative_and_contained(relative))
    return std::unexpected(path_invalid);
  fs::path walk = root;
  for (auto part : components(relative)) {
    if (part == ".")
      continue;
    walk /= std::string(part);
    struct stat st {};
    // lstat does not follow links, so a link in the chain is refused even when it points to a
    // directory; otherwise a directory could be created outside the root.
    if (::lstat(walk.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(path_invalid);
      continue;
    }
    // Only a missing entry leads to creation. The error number must be read before another system
    // call can overwrite it.
    if (errno != ENOENT)
      return std::unexpected(entrypoint_missing);
    if (::mkdir(walk.c_str(), 0777) != 0)
      return std::unexpected(io_failed);
  }
  // Runs after the loop because a canonical path exists only once every level does.
  CALDERMOSS_TRY(path, resolved_path(root, relative));
  // Applied to an existing directory as well as a new one. Only the last level is narrowed to its
  // owner; levels created above it keep the mode that mkdir and the umask gave them.
  if (::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(io_failed);
  return path;
}

// The result points into the manifest and is valid only while that lives; null means the component
// or its entrypoint was not found.
const contracts::RuntimeEntrypoint* find_entrypoint(const contracts::RuntimeBundleManifest& m,
                                                    std::string_view component,
                                                    std::string_view entrypoint) {
  for (const auto& c : m.components) {
    if (c.id != component)
      continue;
    for (const auto& e : c.entrypoints) {
      if (e.id == entrypoint)
        return &e;
    }
    return nullptr;  // only the first component of that id counts
  }
  return nullptr;
}

std::expected<std::optional<std::string>, json::ReadError> read_previous(json::ObjectReader& r) {
  return r.optional_string("previousVersionKey");
}

// An absent key is fine, but a present one must satisfy the key rule, so an empty string is
// refused.
bool previous_ok(const std::optional<std::string>& previous) {
  return !previous || safe_key(*previous);
}

// The git and gh entries may be absent here, although resolving a launch requires both: such a
// receipt can be read but not launched.
std::expected<RuntimeLaunchDescriptor, json::ReadError> read_descriptor(json::ObjectReader& r) {
  RuntimeLaunchDescriptor d;
  CALDERMOSS_TRY_ASSIGN(d.python_entrypoint, r.string("pythonEntrypoint"));
  CALDERMOSS_TRY_ASSIGN(d.node_entrypoint, r.string("nodeEntrypoint"));
  CALDERMOSS_TRY_ASSIGN(d.chromium_entrypoint, r.string("chromiumEntrypoint"));
  CALDERMOSS_TRY_ASSIGN(d.git_entrypoint, r.optional_string("gitEntrypoint"));
  CALDERMOSS_TRY_ASSIGN(d.gh_entrypoint, r.optional_string("ghEntrypoint"));
  CALDERMOSS_TRY(path_entries, r.array("pathEntries"));
  CALDERMOSS_TRY_ASSIGN(d.path_entries, path_entries.strings());
  CALDERMOSS_TRY(library_paths, r.array("libraryPaths"));
  CALDERMOSS_TRY_ASSIGN(d.library_paths, library_paths.strings());
  CALDERMOSS_TRY_ASSIGN(d.font_config_path, r.string("fontConfigPath"));
  CALDERMOSS_TRY(cache_roots, r.array("cacheRoots"));
  CALDERMOSS_TRY_ASSIGN(d.cache_roots, cache_roots.strings());
  CALDERMOSS_CHECK(r.finish());
  return d;
}

// Checks names and types only; the caller must still run validate_structure for the values.
std::expected<RuntimeActivationReceipt, json::ReadError> read_current(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  RuntimeActivationReceipt out;
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY_ASSIGN(out.bundle_version, r.string("bundleVersion"));
  CALDERMOSS_TRY_ASSIGN(out.build_id, r.string("buildId"));
  CALDERMOSS_TRY_ASSIGN(out.version_key, r.string("versionKey"));
  CALDERMOSS_TRY_ASSIGN(out.previous_version_key, read_previous(r));
  CALDERMOSS_TRY(target, r.value("target"));
  CALDERMOSS_TRY_ASSIGN(out.target, contracts::read_target(*target));
  CALDERMOSS_TRY(compatibility, r.value("appCompatibility"));
  CALDERMOSS_TRY_ASSIGN(out.app_compatibility, contracts::read_app_compatibility(*compatibility));
  // The launch object has its own reader, finished in read_descriptor; the finish below covers
  // only the outer members.
  CALDERMOSS_TRY(launch, r.object("launch"));
  CALDERMOSS_TRY_ASSIGN(out.launch, read_descriptor(launch));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// The legacy form carries no target, compatibility or launch data, so it identifies a version but
// cannot be resolved for a launch.
std::expected<LegacyRuntimeActivationReceipt, json::ReadError> read_legacy(
    const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  LegacyRuntimeActivationReceipt out;
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY_ASSIGN(out.bundle_version, r.string("bundleVersion"));
  CALDERMOSS_TRY_ASSIGN(out.build_id, r.string("buildId"));
  CALDERMOSS_TRY_ASSIGN(out.version_key, r.string("versionKey"));
  CALDERMOSS_TRY_ASSIGN(out.previous_version_key, read_previous(r));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

json::Value string_array(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list come out as [] instead of null, which the
  // array reader expects.
  json::Value array = json::Value::array();
  for (const auto& item : items)
    array.push_back(item);
  return array;
}

}  // namespace

// Feeds the text check in validate_structure, so a path member added to the descriptor must be
// added here too or it goes unchecked there. Absent git and gh entries contribute nothing.
std::vector<std::string> RuntimeLaunchDescriptor::all_paths() const {
  std::vector<std::string> out{python_entrypoint, node_entrypoint, chromium_entrypoint};
  if (git_entrypoint)
    out.push_back(*git_entrypoint);
  if (gh_entrypoint)
    out.push_back(*gh_entrypoint);
  out.push_back(font_config_path);
  for (const auto* list : {&path_entries, &library_paths, &cache_roots})
    out.insert(out.end(), list->begin(), list->end());
  return out;
}

// A bad version key gives manifest_invalid and a missing entrypoint gives entrypoint_missing. A
// bad previous key or launch path is found only by the structure check at the end, which gives
// active_receipt_invalid.
std::expected<RuntimeActivationReceipt, RuntimeSetupError> RuntimeActivationReceipt::from_manifest(
    const contracts::RuntimeBundleManifest& manifest,
    std::optional<std::string> previous_version_key) {
  RuntimeActivationReceipt out;
  out.version_key = manifest.bundle_version + "-" + manifest.build.id;
  // Both parts come from the manifest: "1.4.0" and "b7" give "1.4.0-b7", while a slash in either
  // is refused here.
  if (!safe_key(out.version_key))
    return std::unexpected(manifest_invalid);
  out.bundle_version = manifest.bundle_version;
  out.build_id = manifest.build.id;
  out.target = manifest.target;
  out.app_compatibility = manifest.app_compatibility;
  out.previous_version_key = std::move(previous_version_key);

  struct Wanted {
    std::string_view component;
    std::string_view entrypoint;
    std::string* into;
  };
  // The table needs plain string targets, and the descriptor's git and gh members are optionals,
  // so these two are collected here and moved over after the loop.
  std::string git;
  std::string gh;
  const Wanted wanted[] = {
      {"artifact-python", "python", &out.launch.python_entrypoint},
      {"slides-node", "node", &out.launch.node_entrypoint},
      {"artifact-renderer-chromium", "artifact-renderer-chromium", &out.launch.chromium_entrypoint},
      {"source-control", "git", &git},
      {"source-control", "gh", &gh},
  };
  for (const auto& w : wanted) {
    const auto* entry = find_entrypoint(manifest, w.component, w.entrypoint);
    // All five are required, git and gh included, so one missing entry means no receipt at all.
    if (entry == nullptr)
      return std::unexpected(entrypoint_missing);
    *w.into = entry->path;
  }
  out.launch.git_entrypoint = std::move(git);
  out.launch.gh_entrypoint = std::move(gh);
  out.launch.path_entries = manifest.environment.path_entries;
  out.launch.library_paths = manifest.environment.library_paths;
  out.launch.font_config_path = manifest.environment.font_config_path;
  out.launch.cache_roots = manifest.environment.cache_roots;
  out.schema_version = 2;
  CALDERMOSS_CHECK(out.validate_structure());
  return out;
}

// Looks at the values alone, never at the disk. The parts are tested for emptiness separately
// because an empty version with build "b7" would give "-b7", which the key rule accepts.
std::expected<void, RuntimeSetupError> RuntimeActivationReceipt::validate_structure() const {
  const bool ok = schema_version == 2 && !bundle_version.empty() && !build_id.empty() &&
                  safe_key(version_key) && version_key == bundle_version + "-" + build_id &&
                  previous_ok(previous_version_key);
  if (!ok)
    return std::unexpected(active_receipt_invalid);
  // One bad path rejects the whole receipt. An empty path passes, as it names the root itself.
  for (const auto& path : launch.all_paths()) {
    if (!relative_and_contained(path))
      return std::unexpected(active_receipt_invalid);
  }
  return {};
}

// The key is held to the key rule alone here; the match with version and build is a rule of the
// current form.
std::expected<void, RuntimeSetupError> LegacyRuntimeActivationReceipt::validate() const {
  if (schema_version != 1 || bundle_version.empty() || build_id.empty() || !safe_key(version_key) ||
      !previous_ok(previous_version_key))
    return std::unexpected(active_receipt_invalid);
  return {};
}

// Failures of syntax, type, version and value all give the same error, so a caller cannot tell a
// damaged receipt from one of an unknown schema.
std::expected<StoredActivationReceipt, RuntimeSetupError> StoredActivationReceipt::parse(
    std::string_view bytes) {
  // Read as a generic value first: a repeated member keeps its later value.
  json::ReadOptions options;
  options.duplicate_members = json::DuplicateMembers::last_wins;
  auto value = json::parse(bytes, options);
  if (!value || !value->is_object())
    return std::unexpected(active_receipt_invalid);
  const auto schema = value->find("schemaVersion");
  // The number must be written as an integer: 2.0 and "2" are both refused.
  if (schema == value->end() || !schema->is_number_integer() || schema->is_number_float())
    return std::unexpected(active_receipt_invalid);
  auto number = json::as_u64(*schema);
  if (!number)
    return std::unexpected(active_receipt_invalid);
  // Compared at full width before the readers narrow it to 8 bits, so 258 is an unknown version
  // and not cut down to 2.
  if (*number == 2) {
    auto current = read_current(*value);
    if (!current)
      return std::unexpected(active_receipt_invalid);
    CALDERMOSS_CHECK(current->validate_structure());
    return StoredActivationReceipt{std::move(*current)};
  }
  if (*number == 1) {
    auto legacy = read_legacy(*value);
    if (!legacy)
      return std::unexpected(active_receipt_invalid);
    CALDERMOSS_CHECK(legacy->validate());
    return StoredActivationReceipt{std::move(*legacy)};
  }
  return std::unexpected(active_receipt_invalid);
}

const std::string& StoredActivationReceipt::version_key() const {
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // reference handed out would dangle. The two getters below rely on the same thing.
  return std::visit([](const auto& r) -> const std::string& { return r.version_key; }, form);
}

const std::optional<std::string>& StoredActivationReceipt::previous_version_key() const {
  return std::visit(
      [](const auto& r) -> const std::optional<std::string>& { return r.previous_version_key; },
      form);
}

const std::string& StoredActivationReceipt::bundle_version() const {
  return std::visit([](const auto& r) -> const std::string& { return r.bundle_version; }, form);
}

// Writes the member names that read_current expects, so both must change together. Absent git and
// gh entries are left out, while an absent previous key is written as null.
json::Value to_json(const RuntimeActivationReceipt& r) {
  json::Value launch = json::Value::object();
  launch["pythonEntrypoint"] = r.launch.python_entrypoint;
  launch["nodeEntrypoint"] = r.launch.node_entrypoint;
  launch["chromiumEntrypoint"] = r.launch.chromium_entrypoint;
  if (r.launch.git_entrypoint)
    launch["gitEntrypoint"] = *r.launch.git_entrypoint;
  if (r.launch.gh_entrypoint)
    launch["ghEntrypoint"] = *r.launch.gh_entrypoint;
  launch["pathEntries"] = string_array(r.launch.path_entries);
  launch["libraryPaths"] = string_array(r.launch.library_paths);
  launch["fontConfigPath"] = r.launch.font_config_path;
  launch["cacheRoots"] = string_array(r.launch.cache_roots);

  json::Value out = json::Value::object();
  out["schemaVersion"] = r.schema_version;
  out["bundleVersion"] = r.bundle_version;
  out["buildId"] = r.build_id;
  out["versionKey"] = r.version_key;
  out["previousVersionKey"] =
      r.previous_version_key ? json::Value(*r.previous_version_key) : json::Value(nullptr);
  out["target"] = contracts::to_json(r.target);
  out["appCompatibility"] = contracts::to_json(r.app_compatibility);
  out["launch"] = std::move(launch);
  return out;
}

// The root must already be canonical, or the containment test would compare different spellings of
// one place. An entry that cannot be resolved gives entrypoint_missing; one that leads outside
// gives path_invalid. An empty text resolves to the root.
std::expected<fs::path, RuntimeSetupError> resolved_path(const fs::path& root,
                                                         std::string_view relative) {
  if (!relative_and_contained(relative))
    return std::unexpected(path_invalid);
  std::error_code ec;
  fs::path canonical = fs::canonical(root / fs::path(relative), ec);
  if (ec)
    return std::unexpected(entrypoint_missing);
  // Catches what the text check cannot: "bin/python" looks harmless but may be a link to a file
  // outside the root. Links that stay inside are accepted.
  if (!inside(root, canonical))
    return std::unexpected(path_invalid);
  return canonical;
}

std::expected<fs::path, RuntimeSetupError> resolved_file(const fs::path& root,
                                                         std::string_view relative) {
  return resolved_of_type(root, relative, fs::file_type::regular);
}

// Stops at the first failure and returns no partial material. The files and directories must exist
// already; cache roots alone are created when missing.
std::expected<contracts::RuntimeLaunchMaterial, RuntimeSetupError>
RuntimeActivationReceipt::resolve_launch_material(const fs::path& version_directory,
                                                  const CatalogCheck& check_catalog) const {
  struct stat st {};
  // Tested without following links, so a version directory that is itself a link is refused. Links
  // higher up are allowed and resolved by the canonical call below.
  if (::lstat(version_directory.c_str(), &st) != 0)
    return std::unexpected(entrypoint_missing);
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(path_invalid);
  std::error_code ec;
  const fs::path root = fs::canonical(version_directory, ec);
  if (ec)
    return std::unexpected(entrypoint_missing);

  contracts::RuntimeLaunchMaterial m;
  m.root = root;
  CALDERMOSS_TRY_ASSIGN(m.task_tool_catalog, resolved_file(root, kTaskToolCatalogPath));
  // The check receives the canonical root and catalog path, and it runs before any launch entry is
  // resolved.
  CALDERMOSS_CHECK(check_catalog(root, m.task_tool_catalog, target));
  m.bundle_version = bundle_version;
  m.build_id = build_id;
  CALDERMOSS_TRY_ASSIGN(m.python, resolved_file(root, launch.python_entrypoint));
  CALDERMOSS_TRY_ASSIGN(m.node, resolved_file(root, launch.node_entrypoint));
  CALDERMOSS_TRY_ASSIGN(m.chromium, resolved_file(root, launch.chromium_entrypoint));
  // The descriptor allows this to be absent, but a launch needs it, so absence counts as a missing
  // entrypoint.
  if (!launch.git_entrypoint)
    return std::unexpected(entrypoint_missing);
  CALDERMOSS_TRY_ASSIGN(m.git, resolved_file(root, *launch.git_entrypoint));
  if (!launch.gh_entrypoint)
    return std::unexpected(entrypoint_missing);
  CALDERMOSS_TRY_ASSIGN(m.gh, resolved_file(root, *launch.gh_entrypoint));
  // Order is kept, since search paths are tried in sequence; one missing directory fails the
  // launch rather than being skipped.
  for (const auto& entry : launch.path_entries) {
    CALDERMOSS_TRY(path, resolved_directory(root, entry));
    m.path_entries.push_back(std::move(path));
  }
  for (const auto& entry : launch.library_paths) {
    CALDERMOSS_TRY(path, resolved_directory(root, entry));
    m.library_paths.push_back(std::move(path));
  }
  CALDERMOSS_TRY_ASSIGN(m.font_config, resolved_file(root, launch.font_config_path));
  CALDERMOSS_TRY_ASSIGN(m.python_bootstrap, resolved_file(root, kPythonBootstrapPath));
  // The only step that changes the disk, so it runs last.
  for (const auto& entry : launch.cache_roots) {
    CALDERMOSS_TRY(path, cache_root(root, entry));
    m.cache_roots.push_back(std::move(path));
  }
  // Resolving repairs nothing by itself, so the material starts out saying so.
  m.repair_occurred = false;
  return m;
}

// Supplies the runtime's own catalog check, passing the receipt's target as operating system and
// architecture; the other overload lets a caller supply a different one.
std::expected<contracts::RuntimeLaunchMaterial, RuntimeSetupError>
RuntimeActivationReceipt::resolve_launch_material(const fs::path& version_directory) const {
  return resolve_launch_material(
      version_directory,
      [](const fs::path& root, const fs::path& catalog, const contracts::RuntimeTarget& of) {
        return task_tool_catalog::validate_task_tool_catalog(root, catalog, of.os, of.arch);
      });
}

}  // namespace caldermoss::runtime_setup::activation_receipt
