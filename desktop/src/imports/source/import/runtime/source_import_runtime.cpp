/*
 * Records a runtime's directories and files by capturing them under one root, and detects change
 * by capturing them again and comparing. capture hands the launch material to capture_paths, which
 * fills the record in dependency order: root first, then what lies beneath it. verify repeats all
 * of that, while the two narrower checks repeat only the root with Git, or the root with the exec
 * directory and helpers. One field table serves both directions of the JSON form.
 */
#include "imports/source/import/runtime/source_import_runtime.hpp"

#include <nlohmann/json.hpp>

#include "file_access/path.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_import_runtime {
namespace {

using Kind = SourceFault::Kind;
namespace fs = std::filesystem;
namespace files = source_import_runtime_files;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Appended unless a directory with the same path is already listed.
std::expected<void, SourceFault> add_binary_directory(NativeImportRuntime& runtime,
                                                      const fs::path& root,
                                                      const fs::path& executable) {
  // A bare file name has an empty parent, and "/" is its own parent; neither gives a directory
  // that could be listed.
  const auto parent = executable.parent_path();
  if (parent.empty() || parent == executable)
    return fault(Kind::DependencyUnavailable);
  for (const auto& known : runtime.binaries) {
    // Either spelling counts as known, so a directory is not listed twice when it was requested
    // under one path and resolved to another.
    if (file_access::same_components(known.resolved, parent) ||
        file_access::same_components(known.requested, parent)) {
      return {};
    }
  }
  CALDERMOSS_TRY(directory, RuntimeDirectory::capture(root, parent));
  // binaryPaths and binaries are filled together and share their indexes. The text is taken first
  // because the next line moves the directory away.
  runtime.binaryPaths.push_back(directory.resolved.string());
  runtime.binaries.push_back(std::move(directory));
  return {};
}

namespace record = json::record;
using record::required;
using Directory = record::Calls<&files::runtime_directory_from_json>;
using File = record::Calls<&files::runtime_file_from_json>;

// Used for writing and reading alike. A member added to the struct but not here would be lost in
// JSON, and a record read back would then no longer equal a fresh capture.
constexpr auto kRuntime = record::fields<NativeImportRuntime>(
    record::Options{.array_form = false, .located = true},
    required<Directory>("root", &NativeImportRuntime::root),
    required<File>("git", &NativeImportRuntime::git),
    required<File>("gh", &NativeImportRuntime::gh),
    required<Directory>("gitExec", &NativeImportRuntime::gitExec),
    required<record::List<File>>("helpers", &NativeImportRuntime::helpers),
    required<File>("ca", &NativeImportRuntime::ca),
    required<record::List<Directory>>("libraries", &NativeImportRuntime::libraries),
    required<record::Texts>("libraryPaths", &NativeImportRuntime::libraryPaths),
    required<record::List<Directory>>("binaries", &NativeImportRuntime::binaries),
    required<record::Texts>("binaryPaths", &NativeImportRuntime::binaryPaths));

}  // namespace

std::expected<NativeImportRuntime, SourceFault> NativeImportRuntime::capture(
    const runtime::contracts::RuntimeLaunchMaterial& material) {
  return capture_paths(material.root, material.git, material.gh, material.library_paths);
}

// The root must already be in canonical form: one reached through a symbolic link has other
// components than its canonical path and is refused. The first capture that fails ends the whole
// call, so no partly filled record gets out.
std::expected<NativeImportRuntime, SourceFault> NativeImportRuntime::capture_paths(
    const fs::path& root, const fs::path& git, const fs::path& gh,
    const std::vector<fs::path>& libraries) {
  auto canonical = file_access::canonicalize(root);
  if (!canonical || !file_access::same_components(*canonical, root))
    return fault(Kind::DependencyUnavailable);
  NativeImportRuntime runtime;
  CALDERMOSS_TRY_ASSIGN(runtime.root, RuntimeDirectory::capture(*canonical, root));
  // A reference into the record itself, so runtime.root must not be assigned again below this
  // point.
  const fs::path& base = runtime.root.resolved;

  CALDERMOSS_TRY_ASSIGN(runtime.git, RuntimeFile::capture(base, git, RuntimeFileKind::executable));
  CALDERMOSS_TRY_ASSIGN(runtime.gh, RuntimeFile::capture(base, gh, RuntimeFileKind::executable));
  CALDERMOSS_TRY_ASSIGN(runtime.gitExec,
                        RuntimeDirectory::capture(base, root / fs::path(kGitExecDirectory)));
  // Helpers keep the order of kGitHelpers. The order matters, since records are compared member by
  // member and lists element by element.
  for (auto helper : kGitHelpers) {
    CALDERMOSS_TRY(file, RuntimeFile::capture(base, runtime.gitExec.requested / fs::path(helper),
                                              RuntimeFileKind::executable));
    runtime.helpers.push_back(std::move(file));
  }
  CALDERMOSS_TRY_ASSIGN(runtime.ca, RuntimeFile::capture(base, root / fs::path(kCertificateBundle),
                                                         RuntimeFileKind::certificate));
  // Libraries keep the caller's order and, unlike binaries, their duplicates.
  for (const auto& library : libraries) {
    CALDERMOSS_TRY(directory, RuntimeDirectory::capture(base, library));
    runtime.libraryPaths.push_back(directory.resolved.string());
    runtime.libraries.push_back(std::move(directory));
  }
  // Git's directory comes first. If git and gh both resolve into <root>/bin, the second call finds
  // it listed and adds nothing.
  CALDERMOSS_CHECK(add_binary_directory(runtime, base, runtime.git.resolved));
  CALDERMOSS_CHECK(add_binary_directory(runtime, base, runtime.gh.resolved));
  return runtime;
}

// Only the root, git, gh and library paths are taken from the record; the exec directory, helpers
// and certificate bundle are found again from the fixed names. A record whose helper list differs
// from those names thus fails with SourceChanged, while a path that can't be captured returns the
// capture's own fault.
std::expected<void, SourceFault> NativeImportRuntime::verify() const {
  std::vector<fs::path> library_paths;
  for (const auto& l : libraries)
    library_paths.push_back(l.requested);
  CALDERMOSS_TRY(fresh, capture_paths(root.requested, git.requested, gh.requested, library_paths));
  if (fresh != *this)
    return fault(Kind::SourceChanged);
  return {};
}

// Narrower than verify, as it leaves gh, helpers, certificates and libraries alone. The root is
// captured first because Git's path is then confined to it.
std::expected<void, SourceFault> NativeImportRuntime::verify_git_executable() const {
  CALDERMOSS_TRY(fresh_root, RuntimeDirectory::capture(root.resolved, root.requested));
  if (fresh_root != root)
    return fault(Kind::SourceChanged);
  return RuntimeFile::verify(git, root.resolved);
}

// Checks from the outside in: root, exec directory, then each recorded helper, whose comparison
// includes its digest.
std::expected<void, SourceFault> NativeImportRuntime::verify_git_helpers() const {
  CALDERMOSS_TRY(fresh_root, RuntimeDirectory::capture(root.resolved, root.requested));
  if (fresh_root != root)
    return fault(Kind::SourceChanged);
  CALDERMOSS_TRY(fresh_exec, RuntimeDirectory::capture(root.resolved, gitExec.requested));
  if (fresh_exec != gitExec)
    return fault(Kind::SourceChanged);
  for (const auto& helper : helpers) {
    CALDERMOSS_TRY(fresh, RuntimeFile::capture(root.resolved, helper.requested, helper.kind));
    if (fresh != helper)
      return fault(Kind::SourceChanged);
  }
  return {};
}

json::Value NativeImportRuntime::to_json() const {
  return record::write(kRuntime, *this);
}

std::expected<NativeImportRuntime, json::ReadError> NativeImportRuntime::from_json(
    const json::Value& value, std::string_view path) {
  return record::Of<kRuntime>::read(value, path);
}

std::expected<std::string, json::WriteError> NativeImportRuntime::write() const {
  return json::write(to_json());
}

// Syntax errors from the parser and field errors from the record come back through the same
// ReadError.
std::expected<NativeImportRuntime, json::ReadError> NativeImportRuntime::read(
    std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return from_json(value);
}

}  // namespace caldermoss::imports::source_import_runtime
