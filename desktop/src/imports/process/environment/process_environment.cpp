/*
 * Builds the variables of verification and preview commands from a runtime whose files are pinned
 * at capture. capture_tools records the tools and Node, environment verifies them again and
 * returns a fixed base map, and preview_environment starts from that map, replaces its PATH and
 * adds the browser, certificate and npm cache entries. Search paths are put together as lists and
 * turned into text by joined_path, which refuses entries that could not be told apart afterwards.
 */
#include "imports/process/environment/process_environment.hpp"

#include <cstdlib>
#include <utility>

#include "file_access/path.hpp"
#include "result/try.hpp"
#include "source_fault/inspection.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::imports::process_environment {
namespace {

namespace fs = std::filesystem;
using Kind = SourceFault::Kind;
using source_import_runtime_files::RuntimeFileKind;

std::unexpected<SourceFault> fault(Kind kind) {
  return std::unexpected(SourceFault(kind));
}

// Case is ignored, so a project's "chrome_path" counts as CHROME_PATH.
bool named(std::span<const std::string> names, std::string_view variable) {
  for (const auto& name : names) {
    if (text::ascii_iequals(name, variable))
      return true;
  }
  return false;
}

bool present(const std::vector<fs::path>& entries, const fs::path& entry) {
  for (const auto& e : entries) {
    if (file_access::same_components(e, entry))
      return true;
  }
  return false;
}

}  // namespace

std::vector<fs::path> system_paths() {
  return {fs::path("/usr/bin"), fs::path("/bin")};
}

std::expected<std::string, SourceFault> joined_path(std::span<const fs::path> entries) {
  std::string joined;
  bool first = true;
  for (const auto& entry : entries) {
    const std::string text = entry.string();
    // Tested on each entry before joining, because in the joined text a colon inside an entry
    // looks like a separator.
    if (text.find(':') != std::string::npos)
      return fault(Kind::PolicyUnavailable);
    if (!first)
      joined.push_back(':');
    first = false;
    joined += text;
  }
  if (!text::is_valid_utf8(joined))
    return fault(Kind::PolicyUnavailable);
  return joined;
}

std::expected<std::string, SourceFault> preview_path(const RuntimeLaunchMaterial& material,
                                                     const std::optional<std::string>& inherited,
                                                     const std::optional<fs::path>& extra) {
  // A bare "git" has no parent directory and "/" is its own parent; neither yields a directory
  // worth searching, so both are refused.
  if (!material.git.has_parent_path() || !material.gh.has_parent_path() ||
      material.git.parent_path() == material.git || material.gh.parent_path() == material.gh)
    return fault(Kind::DependencyUnavailable);
  std::vector<fs::path> entries = {material.git.parent_path()};
  if (!present(entries, material.gh.parent_path()))
    entries.push_back(material.gh.parent_path());
  // These entries, the extra one and the inherited ones are added without a check for repeats. A
  // repeat changes nothing, as a search stops at the first match.
  entries.insert(entries.end(), material.path_entries.begin(), material.path_entries.end());
  if (extra)
    entries.push_back(*extra);
  if (inherited) {
    std::string_view rest = *inherited;
    // "/a::/b" yields "/a", skips the empty middle and yields "/b". With no colon left, the whole
    // rest is the last entry. An empty inherited path adds nothing.
    while (true) {
      const auto colon = rest.find(':');
      const auto entry = rest.substr(0, colon);
      // An empty entry would stand for the working directory: the project's own files.
      if (!entry.empty())
        entries.emplace_back(std::string(entry));
      if (colon == std::string_view::npos)
        break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Last, so that a tool in any earlier directory is found before the system's one.
  for (const auto& system : system_paths()) {
    if (!present(entries, system))
      entries.push_back(system);
  }
  return joined_path(entries);
}

// Keeps an unset PATH (no value) apart from an empty one (an empty string), though preview_path
// adds no entry for either.
std::optional<std::string> inherited_path() {
  const char* path = std::getenv("PATH");
  if (path == nullptr)
    return std::nullopt;
  return std::string(path);
}

std::expected<std::string, SourceFault> preview_process_path(
    const RuntimeLaunchMaterial& material) {
  return preview_path(material, inherited_path(), std::nullopt);
}

std::expected<VerificationRuntime, SourceFault> VerificationRuntime::capture_tools(
    RuntimeLaunchMaterial material) {
  CALDERMOSS_TRY(tools, NativeImportRuntime::capture_paths(material.root, material.git, material.gh,
                                                           material.library_paths));
  CALDERMOSS_TRY(node,
                 RuntimeFile::capture(material.root, material.node, RuntimeFileKind::executable));
  // The material is moved only here, after both captures have read their paths from it.
  return VerificationRuntime(std::move(material), std::move(tools), std::move(node));
}

std::expected<Environment, SourceFault> VerificationRuntime::environment(
    const fs::path& home, const fs::path& temporary) const {
  // Both checks run on every call and before any value is built, so a runtime that no longer
  // verifies gives a fault and no map.
  CALDERMOSS_CHECK(tools_.verify());
  CALDERMOSS_CHECK(RuntimeFile::verify(node_, material_.root));
  // The inherited PATH plays no part here: commands see the runtime's own entries and the two
  // system directories.
  std::vector<fs::path> entries = material_.path_entries;
  for (const auto& system : system_paths())
    entries.push_back(system);
  CALDERMOSS_TRY(path, joined_path(entries));
  CALDERMOSS_TRY(home_text, file_access::path_text(home));
  CALDERMOSS_TRY(temporary_text, file_access::path_text(temporary));
  CALDERMOSS_TRY(git_exec, file_access::path_text(tools_.gitExec.resolved));
  CALDERMOSS_TRY(openssl_config, file_access::path_text(temporary / "openssl.cnf"));
  // Git reads /dev/null as an empty user configuration, fails instead of waiting at a prompt, and
  // leaves large-file pointers as they are instead of downloading their content. Node takes its
  // OpenSSL settings from the temporary directory rather than from the system's file.
  return Environment{
      {"PATH", path},
      {"HOME", home_text},
      {"XDG_CONFIG_HOME", home_text},
      {"TMPDIR", temporary_text},
      {"TMP", temporary_text},
      {"TEMP", temporary_text},
      {"LC_ALL", "C"},
      {"LANG", "C"},
      {"NO_COLOR", "1"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_EXEC_PATH", git_exec},
      {"GIT_LFS_SKIP_SMUDGE", "1"},
      {"NODE_OPTIONS", "--openssl-config=" + openssl_config},
  };
}

std::expected<Environment, SourceFault> VerificationRuntime::preview_environment(
    const fs::path& home, const fs::path& temporary, std::span<const std::string> names,
    const std::optional<fs::path>& extra) const {
  return preview_environment(home, temporary, names, extra, inherited_path());
}

std::expected<Environment, SourceFault> VerificationRuntime::preview_environment(
    const fs::path& home, const fs::path& temporary, std::span<const std::string> names,
    const std::optional<fs::path>& extra, const std::optional<std::string>& inherited) const {
  // Refused outright, since this variable is set below. CHROME_PATH is treated differently: when
  // the project names it, it is simply left unset here.
  if (named(names, "NPM_CONFIG_CACHE"))
    return fault(Kind::PolicyUnavailable);
  // This call also verifies the pinned tools, so previews get the same check as verification
  // commands.
  CALDERMOSS_TRY(environment, this->environment(home, temporary));
  if (!named(names, "CHROME_PATH")) {
    // A runtime without a usable browser still previews; the project's tools find none.
    if (RuntimeFile::capture(material_.root, material_.chromium, RuntimeFileKind::executable)) {
      CALDERMOSS_TRY(chrome, file_access::path_text(material_.chromium));
      environment["CHROME_PATH"] = std::move(chrome);
    }
  }
  CALDERMOSS_TRY(path, preview_path(material_, inherited, extra));
  // Replaces the base search path rather than extending it; preview_path has already included the
  // runtime's entries and the system directories.
  environment["PATH"] = std::move(path);
  // GIT_SSL_NO_VERIFY stays out: Git turns certificate checks off when the variable is merely
  // present, whatever its value. The pinned bundle alone decides whom Git trusts.
  CALDERMOSS_TRY(ca, file_access::path_text(tools_.ca.resolved));
  environment["GIT_SSL_CAINFO"] = std::move(ca);
  CALDERMOSS_TRY(npm_cache, file_access::path_text(temporary / "npm-cache"));
  environment["NPM_CONFIG_CACHE"] = std::move(npm_cache);
  return environment;
}

}  // namespace caldermoss::imports::process_environment
