/*
 * Creates, parses, checks and writes activation receipts, and resolves the relative paths they
 * hold into launch material inside one version directory. A receipt comes either from a bundle
 * manifest or from stored bytes, in the current form or an older one without launch paths.
 * Checking a receipt's structure works on text alone and needs no disk. Resolving needs the
 * version directory: each path is confined to its root, first by the kernel and, where that gives
 * nothing, by canonical name. Missing cache directories are created only after the other paths
 * have resolved.
 */
#include "runtime/activation/receipt/activation_receipt.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "json/record.hpp"
#include "result/try.hpp"
#include "runtime/task_tool_catalog/task_tool_catalog.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::activation_receipt {

namespace fs = std::filesystem;
using namespace error::codes;

// Lets a key serve as a single directory name. It has 1 to 180 characters and no separator, and
// refusing a leading dot rules out "." and "..". "1.4.0-b7" passes, "1.4.0+b7" fails at the plus
// sign.
bool safe_key(std::string_view key) {
  if (key.empty() || key.size() > 180 || key.front() == '.')
    return false;
  for (char c : key) {
    // The ranges are spelled out so that the locale has no say and bytes outside ASCII are
    // refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

namespace {

// Empty parts are dropped, so "a//b/" gives "a" and "b". The views point into `text`, which must
// outlive them.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The start may equal the size: after the slash of "a/" it is 2, the search finds nothing, no
  // part is added and the loop ends.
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
  if (!text.empty() && text.front() == '/')
    return false;
  // Only a whole part equal to ".." is refused, so "a..b" is fine. Links are not looked at here;
  // that is left to the resolving functions.
  for (auto part : components(text)) {
    if (part == "..")
      return false;
  }
  return true;
}

// Compares whole path components, not characters, so "/r/v10" is not inside "/r/v1". The root
// counts as inside itself. No links are followed, so both paths have to be canonical for the
// answer to mean anything.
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
  CALDERMOSS_TRY(path, resolved_path(root, relative));
  std::error_code ec;
  // The call fills `ec` before the right-hand side reads it. A wrong type and a failed lookup give
  // the same error.
  if (fs::status(path, ec).type() != wanted || ec)
    return std::unexpected(entrypoint_missing);
  return path;
}

std::expected<fs::path, RuntimeSetupError> resolved_directory(const fs::path& root,
                                                              std::string_view relative) {
  return resolved_of_type(root, relative, fs::file_type::directory);
}

// Unlike the other paths, a cache directory may be missing and is then created, one level at a
// time from the root down.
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
    // Links are not followed, so a link at any level is refused, even one to a directory inside
    // the root. Otherwise directories could be created in a place the link chose.
    if (::lstat(walk.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(path_invalid);
      continue;
    }
    // Only a missing entry leads to creation; any other failure, such as denied access, ends the
    // walk.
    if (errno != ENOENT)
      return std::unexpected(entrypoint_missing);
    if (::mkdir(walk.c_str(), 0777) != 0)
      return std::unexpected(io_failed);
  }
  // Resolved only now, because resolving needs the directory to exist. The mode is set explicitly
  // on the last directory, since the one given at creation is cut by the umask; the levels above
  // keep theirs.
  CALDERMOSS_TRY(path, resolved_path(root, relative));
  if (::chmod(path.c_str(), 0700) != 0)
    return std::unexpected(io_failed);
  return path;
}

// The pointer leads into the manifest and is valid only as long as that lives unchanged.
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

bool previous_ok(const std::optional<std::string>& previous) {
  return !previous || safe_key(*previous);
}

namespace record = json::record;
using record::Text;
using record::Texts;
using U8 = record::Int<std::uint8_t>;

constexpr record::Options kShape{.array_form = false, .located = true};

using D = RuntimeLaunchDescriptor;
// The git and gh entries may be absent when a receipt is read, but resolving launch material then
// fails. The table comes before the receipt's because that one takes it as a template argument.
constexpr auto kDescriptor =
    record::fields<D>(kShape, record::required<Text>("pythonEntrypoint", &D::python_entrypoint),
                      record::required<Text>("nodeEntrypoint", &D::node_entrypoint),
                      record::required<Text>("chromiumEntrypoint", &D::chromium_entrypoint),
                      record::optional<Text>("gitEntrypoint", &D::git_entrypoint),
                      record::optional<Text>("ghEntrypoint", &D::gh_entrypoint),
                      record::required<Texts>("pathEntries", &D::path_entries),
                      record::required<Texts>("libraryPaths", &D::library_paths),
                      record::required<Text>("fontConfigPath", &D::font_config_path),
                      record::required<Texts>("cacheRoots", &D::cache_roots));

using R = RuntimeActivationReceipt;
// Serves both reading and writing, so a member added here changes the stored form in both
// directions.
constexpr auto kCurrent =
    record::fields<R>(kShape, record::required<U8>("schemaVersion", &R::schema_version),
                      record::required<Text>("bundleVersion", &R::bundle_version),
                      record::required<Text>("buildId", &R::build_id),
                      record::required<Text>("versionKey", &R::version_key),
                      record::or_null<Text>("previousVersionKey", &R::previous_version_key),
                      record::required<record::Calls<contracts::read_target>>("target", &R::target),
                      record::required<record::Calls<contracts::read_app_compatibility>>(
                          "appCompatibility", &R::app_compatibility),
                      record::required<record::Of<kDescriptor>>("launch", &R::launch));

using L = LegacyRuntimeActivationReceipt;
// Used for reading only; receipts are written in the current form.
constexpr auto kLegacy =
    record::fields<L>(kShape, record::required<U8>("schemaVersion", &L::schema_version),
                      record::required<Text>("bundleVersion", &L::bundle_version),
                      record::required<Text>("buildId", &L::build_id),
                      record::required<Text>("versionKey", &L::version_key),
                      record::or_null<Text>("previousVersionKey", &L::previous_version_key));

}  // namespace

// Structure validation checks exactly the paths listed here. A path member added to the descriptor
// must be added here too, or a stored ".." in it would pass that check.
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

std::expected<RuntimeActivationReceipt, RuntimeSetupError> RuntimeActivationReceipt::from_manifest(
    const contracts::RuntimeBundleManifest& manifest,
    std::optional<std::string> previous_version_key) {
  RuntimeActivationReceipt out;
  // Version "1.4.0" with build "b7" gives "1.4.0-b7". An unsafe key is blamed on the manifest, not
  // on the receipt.
  out.version_key = manifest.bundle_version + "-" + manifest.build.id;
  if (!safe_key(out.version_key))
    return std::unexpected(manifest_invalid);
  out.bundle_version = manifest.bundle_version;
  out.build_id = manifest.build.id;
  out.target = manifest.target;
  out.app_compatibility = manifest.app_compatibility;
  out.previous_version_key = std::move(previous_version_key);

  // Holds raw pointers into `out` and the two strings below, so neither may be moved before the
  // loop has filled them.
  struct Wanted {
    std::string_view component;
    std::string_view entrypoint;
    std::string* into;
  };
  // The receipt's own fields are optional and still empty, so plain strings take the paths first.
  // A manifest lacking either entry is refused in the loop, so a new receipt always carries both.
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
  // Catches what was copied unchecked: an unsafe previous key, an absolute path or one with "..",
  // and an empty bundle version, whose key "-b7" would pass the key check alone.
  CALDERMOSS_CHECK(out.validate_structure());
  return out;
}

std::expected<void, RuntimeSetupError> RuntimeActivationReceipt::validate_structure() const {
  // The key must be exactly its two parts joined, so a receipt cannot name one version's directory
  // and describe another.
  const bool ok = schema_version == 2 && !bundle_version.empty() && !build_id.empty() &&
                  safe_key(version_key) && version_key == bundle_version + "-" + build_id &&
                  previous_ok(previous_version_key);
  if (!ok)
    return std::unexpected(active_receipt_invalid);
  for (const auto& path : launch.all_paths()) {
    if (!relative_and_contained(path))
      return std::unexpected(active_receipt_invalid);
  }
  return {};
}

// The key is checked for form only; it is not compared with the version and build as in the
// current form.
std::expected<void, RuntimeSetupError> LegacyRuntimeActivationReceipt::validate() const {
  if (schema_version != 1 || bundle_version.empty() || build_id.empty() || !safe_key(version_key) ||
      !previous_ok(previous_version_key))
    return std::unexpected(active_receipt_invalid);
  return {};
}

std::expected<StoredActivationReceipt, RuntimeSetupError> StoredActivationReceipt::parse(
    std::string_view bytes) {
  // Read as a generic value first: a repeated member keeps its later value.
  json::ReadOptions options;
  options.duplicate_members = json::DuplicateMembers::last_wins;
  auto value = json::parse(bytes, options);
  if (!value || !value->is_object())
    return std::unexpected(active_receipt_invalid);
  // The schema number is read on its own first, because it decides which table the rest is read
  // with. It must be a JSON integer: 2.0 and "2" are refused.
  const auto schema = value->find("schemaVersion");
  if (schema == value->end() || !schema->is_number_integer() || schema->is_number_float())
    return std::unexpected(active_receipt_invalid);
  auto number = json::as_u64(*schema);
  if (!number)
    return std::unexpected(active_receipt_invalid);
  if (*number == 2) {
    auto current = record::read(kCurrent, *value);
    if (!current)
      return std::unexpected(active_receipt_invalid);
    CALDERMOSS_CHECK(current->validate_structure());
    return StoredActivationReceipt{std::move(*current)};
  }
  if (*number == 1) {
    auto legacy = record::read(kLegacy, *value);
    if (!legacy)
      return std::unexpected(active_receipt_invalid);
    CALDERMOSS_CHECK(legacy->validate());
    return StoredActivationReceipt{std::move(*legacy)};
  }
  // Another schema number is refused, not read as the nearest known form.
  return std::unexpected(active_receipt_invalid);
}

// The lambda's return type is spelled out because it would otherwise return a copy, leaving this
// method with a dangling reference. The result lives as long as the stored receipt.
const std::string& StoredActivationReceipt::version_key() const {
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

json::Value to_json(const RuntimeActivationReceipt& receipt) {
  return record::write(kCurrent, receipt);
}

namespace {

// The canonical path of `relative`, walked by the kernel from a descriptor of `root` without
// ever leaving it and read back from the descriptor it opened: canonicalising by name reads every
// component of the root again, for each of the launch material's paths. Nothing where that walk
// does not find a path inside the root (a link that leaves the root, even to come back in, a
// missing entry, a kernel without the walk): the walk by name then decides, as before.
std::optional<fs::path> resolved_beneath(const fs::path& root, std::string_view relative) {
  // A path-only descriptor is enough as a starting point for the walk and does not need read
  // permission on the directory.
  const unique_fd::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return std::nullopt;
  // Zeroed because the kernel refuses a call whose mode is set without a file being created.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // The first flag makes the kernel refuse absolute links and any step above the root; the second
  // refuses the special links found under /proc.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty name would fail in the kernel, so it is turned into ".", the root itself.
  const std::string name = relative.empty() ? std::string(".") : std::string(relative);
  const long opened = ::syscall(SYS_openat2, dir.get(), name.c_str(), &how, sizeof how);
  if (opened < 0)
    return std::nullopt;
  const unique_fd::UniqueFd fd(static_cast<int>(opened));
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlink(proc.c_str(), target.data(), target.size());
  // The link text comes without a terminator and is cut silently when too long, so a result that
  // fills the buffer is refused as possibly incomplete.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target.front() != '/')
    return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  fs::path path(std::move(target));
  // The path was read back after the walk, so it is compared with the root once more. This also
  // fails when `root` was given through a link.
  if (!inside(root, path))
    return std::nullopt;
  return path;
}

}  // namespace

// The root must already be canonical: results are compared with it by name, so one reached through
// a link is refused. The path must exist.
std::expected<fs::path, RuntimeSetupError> resolved_path(const fs::path& root,
                                                         std::string_view relative) {
  // Refuses "bin/../lib" even though it stays inside. An absolute path has to be stopped here,
  // because joining it below would replace the root.
  if (!relative_and_contained(relative))
    return std::unexpected(path_invalid);
  if (auto beneath = resolved_beneath(root, relative))
    return std::move(*beneath);
  std::error_code ec;
  fs::path canonical = fs::canonical(root / fs::path(relative), ec);
  if (ec)
    return std::unexpected(entrypoint_missing);
  // Here a link has led out of the root; a link that comes back in ends inside and is accepted.
  if (!inside(root, canonical))
    return std::unexpected(path_invalid);
  return canonical;
}

// Only the type is checked, so a regular file without execute permission still passes.
std::expected<fs::path, RuntimeSetupError> resolved_file(const fs::path& root,
                                                         std::string_view relative) {
  return resolved_of_type(root, relative, fs::file_type::regular);
}

std::expected<contracts::RuntimeLaunchMaterial, RuntimeSetupError>
RuntimeActivationReceipt::resolve_launch_material(const fs::path& version_directory,
                                                  const CatalogCheck& check_catalog) const {
  struct stat st {};
  // Checked before canonicalising, which would follow a link: the version directory itself must
  // not be one, though its parents may be.
  if (::lstat(version_directory.c_str(), &st) != 0)
    return std::unexpected(entrypoint_missing);
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(path_invalid);
  std::error_code ec;
  // Every confinement check below compares with this canonical form.
  const fs::path root = fs::canonical(version_directory, ec);
  if (ec)
    return std::unexpected(entrypoint_missing);

  contracts::RuntimeLaunchMaterial m;
  m.root = root;
  CALDERMOSS_TRY_ASSIGN(m.task_tool_catalog, resolved_file(root, kTaskToolCatalogPath));
  // The catalog is checked against the receipt's target before the entrypoints are resolved, so a
  // mismatch there ends the work early.
  CALDERMOSS_CHECK(check_catalog(root, m.task_tool_catalog, target));
  m.bundle_version = bundle_version;
  m.build_id = build_id;
  CALDERMOSS_TRY_ASSIGN(m.python, resolved_file(root, launch.python_entrypoint));
  CALDERMOSS_TRY_ASSIGN(m.node, resolved_file(root, launch.node_entrypoint));
  CALDERMOSS_TRY_ASSIGN(m.chromium, resolved_file(root, launch.chromium_entrypoint));
  // A stored receipt without this path is valid to read but cannot launch anything.
  if (!launch.git_entrypoint)
    return std::unexpected(entrypoint_missing);
  CALDERMOSS_TRY_ASSIGN(m.git, resolved_file(root, *launch.git_entrypoint));
  if (!launch.gh_entrypoint)
    return std::unexpected(entrypoint_missing);
  CALDERMOSS_TRY_ASSIGN(m.gh, resolved_file(root, *launch.gh_entrypoint));
  // The order of the list is kept, and one entry that is missing or not a directory fails the
  // whole launch material.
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
    // If a later entry fails, the directories made for earlier ones stay; a new attempt finds them
    // and goes on.
    CALDERMOSS_TRY(path, cache_root(root, entry));
    m.cache_roots.push_back(std::move(path));
  }
  m.repair_occurred = false;
  return m;
}

// Binds the check to the real catalog validator, given the receipt's system and architecture; the
// other overload lets a caller supply a different check.
std::expected<contracts::RuntimeLaunchMaterial, RuntimeSetupError>
RuntimeActivationReceipt::resolve_launch_material(const fs::path& version_directory) const {
  return resolve_launch_material(
      version_directory,
      [](const fs::path& root, const fs::path& catalog, const contracts::RuntimeTarget& of) {
        return task_tool_catalog::validate_task_tool_catalog(root, catalog, of.os, of.arch);
      });
}

}  // namespace caldermoss::runtime::activation_receipt
