/*
 * Decides whether an unpacked runtime version carries an acceptable tool catalog. The catalog
 * bytes are read under a size cap, parsed into records, then compared with fixed tables of
 * components and tools, and the paths the catalog names are resolved on disk below the version
 * directory. The component pass comes first because the tool pass relies on the set of ids it
 * collects. Checking stops at the first broken rule, and nothing on disk is changed.
 */
#include "runtime/task_tool_catalog/task_tool_catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "result/try.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::task_tool_catalog {
namespace {

// Each refusal here gives this one code, so a caller cannot tell from the error which rule failed.
constexpr RuntimeSetupError kInvalid = error::codes::task_tool_catalog_invalid;
constexpr std::string_view kKind = "caldermoss_task_tool_catalog";
constexpr std::size_t kComponentCount = 8;
constexpr std::size_t kMaxArgumentPrefix = 4;
constexpr std::size_t kMaxArgumentBytes = 128;

constexpr std::array<std::string_view, kComponentCount> kComponentIds = {
    "slides-node",     "motion-node",    "research-node",         "data-science",
    "artifact-python", "source-control", "native-artifact-media", "artifact-renderer-chromium",
};

// `aliases` has two slots for every tool; only the first `alias_count` are meaningful, so the
// count must match the names filled in.
struct KnownTool {
  std::string_view id;
  std::string_view component;
  std::array<std::string_view, 2> aliases;
  std::size_t alias_count;
};

constexpr std::string_view kSourceControl = "source-control";
constexpr std::string_view kPython = "artifact-python";
constexpr std::string_view kMedia = "native-artifact-media";

// The ids, owning components and alias lists a catalog must match exactly. A new tool needs a row
// here before a catalog may list it, and its id must also fit the length limits in validate_tools.
constexpr std::array<KnownTool, 28> kKnownTools = {{
    {"gh", kSourceControl, {"gh"}, 1},
    {"git", kSourceControl, {"git"}, 1},
    {"python", kPython, {"python", "python3"}, 2},
    {"ocrmypdf", kPython, {"ocrmypdf"}, 1},
    {"weasyprint", kPython, {"weasyprint"}, 1},
    {"sox", kMedia, {"sox"}, 1},
    {"zip", kMedia, {"zip"}, 1},
    {"tar", kMedia, {"tar"}, 1},
    {"lz4", kMedia, {"lz4"}, 1},
    {"qpdf", kMedia, {"qpdf"}, 1},
    {"zstd", kMedia, {"zstd"}, 1},
    {"pigz", kMedia, {"pigz"}, 1},
    {"unzip", kMedia, {"unzip"}, 1},
    {"pandoc", kMedia, {"pandoc"}, 1},
    {"ffmpeg", kMedia, {"ffmpeg"}, 1},
    {"poppler", kMedia, {"pdftoppm"}, 1},
    {"pdfinfo", kMedia, {"pdfinfo"}, 1},
    {"librsvg", kMedia, {"rsvg-convert"}, 1},
    {"exiftool", kMedia, {"exiftool"}, 1},
    {"graphviz", kMedia, {"dot"}, 1},
    {"sevenzip", kMedia, {"7z"}, 1},
    {"pdftotext", kMedia, {"pdftotext"}, 1},
    {"tesseract", kMedia, {"tesseract"}, 1},
    {"pdftocairo", kMedia, {"pdftocairo"}, 1},
    {"fontconfig", kMedia, {"fc-match"}, 1},
    {"libreoffice", kMedia, {"soffice", "libreoffice"}, 2},
    {"ghostscript", kMedia, {"gs", "ghostscript"}, 2},
    {"imagemagick", kMedia, {"magick"}, 1},
}};

// Names no tool may claim, written in lower case because validate_tools folds an alias before
// looking here. An alias added to kKnownTools that is also in this list would make every catalog
// with that tool fail.
constexpr std::array<std::string_view, 6> kReservedAliases = {"uv",  "npm",  "npx",
                                                              "pip", "node", "pip3"};

namespace record = json::record;
using record::Text;
using record::Texts;

using Isolation = record::Name<TaskToolIsolation, "not an isolation">;

constexpr record::Options kShape{.array_form = false, .located = true};

constexpr auto kComponent = record::fields<TaskToolComponent>(
    kShape, record::required<Text>("id", &TaskToolComponent::id),
    record::required<Texts>("requiresComponents", &TaskToolComponent::requires_components));

// Reading settles only the shape of a tool. Ids, aliases, paths and sizes are compared later in
// validate_tools, which does not look at `isolation`.
constexpr auto kTool =
    record::fields<TaskTool>(kShape, record::required<Text>("id", &TaskTool::id),
                             record::required<Text>("componentId", &TaskTool::component_id),
                             record::required<Texts>("aliases", &TaskTool::aliases),
                             record::required<Text>("executable", &TaskTool::executable),
                             record::required<Texts>("argumentPrefix", &TaskTool::argument_prefix),
                             record::required<Isolation>("isolation", &TaskTool::isolation),
                             record::required<Text>("version", &TaskTool::version));

using C = TaskToolCatalog;
constexpr auto kCatalog = record::fields<C>(
    kShape, record::required<Text>("kind", &C::kind),
    record::required<record::Int<std::uint32_t>>("schemaVersion", &C::schema_version),
    record::required<Text>("target", &C::target),
    record::required<record::List<record::Of<kComponent>>>("components", &C::components),
    record::required<Text>("pythonBootstrap", &C::python_bootstrap),
    record::required<Text>("fontCatalog", &C::font_catalog),
    record::required<record::List<record::Of<kTool>>>("tools", &C::tools));

// Compares whole path components, not characters: "/r/v10/x" is not inside "/r/v1", though the
// text starts the same. A path equal to the base counts as inside. Neither path is normalised
// here, so both must arrive in canonical form.
bool inside(const std::filesystem::path& candidate, const std::filesystem::path& base) {
  auto c = candidate.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++c) {
    if (b->empty())
      continue;  // a trailing separator of the base
    if (c == candidate.end() || *c != *b)
      return false;
  }
  return true;
}

// Spelled-out ASCII ranges keep the answer independent of the locale; an empty alias is refused.
bool alias_characters(std::string_view alias) {
  return !alias.empty() && std::ranges::all_of(alias, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '+' || ch == '-' || ch == '.' || ch == '_';
  });
}

bool id_characters(std::string_view id) {
  return std::ranges::all_of(id, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

const KnownTool* known_tool(std::string_view id) {
  const auto* found = std::ranges::find(kKnownTools, id, &KnownTool::id);
  return found == kKnownTools.end() ? nullptr : found;
}

// Reads the whole file, or fails if it cannot be opened, is itself a symbolic link, or exceeds
// kMaxCatalogBytes.
std::expected<std::string, RuntimeSetupError> read_file(const std::filesystem::path& path) {
  const unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd)
    return std::unexpected(kInvalid);
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR)
        continue;
      return std::unexpected(kInvalid);
    }
    if (n == 0)
      break;
    // Checked before appending, so `bytes` never grows past the cap; a file of exactly
    // kMaxCatalogBytes is still accepted.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxCatalogBytes)
      return std::unexpected(kInvalid);
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

// Parses the text without judging its values; any parsing failure, whatever its detail, becomes
// kInvalid.
std::expected<TaskToolCatalog, RuntimeSetupError> read_catalog(std::string_view text) {
  json::ReadOptions options;
  options.max_bytes = kMaxCatalogBytes;
  auto catalog = record::read_text(kCatalog, text, options);
  if (!catalog)
    return std::unexpected(kInvalid);
  return std::move(*catalog);
}

// Turns a catalog path into a canonical one, provided it names an existing entry of the wanted
// type below `base`. `base` must already be canonical: if it were reached through a link, the
// canonical result would not start with it and a good entry would be refused.
std::expected<std::filesystem::path, RuntimeSetupError> resolved_entry(
    const std::filesystem::path& base, std::string_view relative, bool want_directory) {
  const std::filesystem::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
    return std::unexpected(kInvalid);
  // Any ".." is refused, even one that stays inside, such as "a/../b".
  for (const auto& part : rel) {
    if (part == "..")
      return std::unexpected(kInvalid);
  }
  const std::filesystem::path joined = relative.empty() ? base : base / rel;
  struct stat st {};
  // lstat examines the final entry itself, so a link there is refused even when its target lies
  // inside `base`.
  if (::lstat(joined.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
    return std::unexpected(kInvalid);
  if (want_directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return std::unexpected(kInvalid);
  std::error_code ec;
  // lstat still follows links in the parent folders. Resolving the full path exposes one that
  // leads out of `base`, while a parent link that stays inside is accepted.
  const auto canonical = std::filesystem::canonical(joined, ec);
  if (ec || !inside(canonical, base))
    return std::unexpected(kInvalid);
  return canonical;
}

std::expected<void, RuntimeSetupError> validate_catalog_support_files(
    const std::filesystem::path& version_root, const TaskToolCatalog& catalog) {
  CALDERMOSS_TRY(bootstrap, resolved_entry(version_root, catalog.python_bootstrap, true));
  // The bootstrap path returned above is canonical, so it can serve as the base for this second
  // lookup.
  CALDERMOSS_CHECK(resolved_entry(bootstrap, "sitecustomize.py", false));
  CALDERMOSS_CHECK(resolved_entry(version_root, catalog.font_catalog, false));
  return {};
}

// Checks each tool against its kKnownTools row and its executable on disk. `component_ids` must be
// the set already checked by validate_task_tool_catalog. A known tool missing from the list is not
// an error.
std::expected<void, RuntimeSetupError> validate_tools(const std::filesystem::path& version_root,
                                                      const std::vector<TaskTool>& tools,
                                                      const std::set<std::string>& component_ids) {
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> aliases;
  for (const auto& tool : tools) {
    if (tool.id.size() < 2 || tool.id.size() > 11)
      return std::unexpected(kInvalid);
    const KnownTool* known = known_tool(tool.id);
    if (known == nullptr || !id_characters(tool.id) || !ids.insert(tool.id).second)
      return std::unexpected(kInvalid);
    if (!component_ids.contains(tool.component_id) || tool.component_id != known->component)
      return std::unexpected(kInvalid);
    // Order counts as well as content: python must list "python" then "python3", and the reverse
    // is refused.
    if (!std::ranges::equal(tool.aliases, std::span(known->aliases.data(), known->alias_count)))
      return std::unexpected(kInvalid);
    // The slash makes the component a whole folder name: "source-control/bin/git" passes,
    // "source-control-old/git" does not.
    if (!tool.executable.starts_with(tool.component_id + "/"))
      return std::unexpected(kInvalid);
    for (const auto& alias : tool.aliases) {
      // Uniqueness is tested on the folded name across all tools, so two aliases differing only in
      // case would clash.
      const std::string folded = text::ascii_lower(alias);
      if (!alias_characters(alias) ||
          std::ranges::find(kReservedAliases, folded) != kReservedAliases.end() ||
          !aliases.insert(folded).second)
        return std::unexpected(kInvalid);
    }
    // At most 4 arguments of up to 128 bytes each; an empty prefix is fine.
    if (tool.argument_prefix.size() > kMaxArgumentPrefix ||
        std::ranges::any_of(tool.argument_prefix,
                            [](const std::string& a) { return a.size() > kMaxArgumentBytes; }))
      return std::unexpected(kInvalid);
    if (text::trim(tool.version).empty())
      return std::unexpected(kInvalid);
    CALDERMOSS_CHECK(resolved_entry(version_root, tool.executable, false));
  }
  return {};
}

// `version_root` must be canonical, as resolved_entry requires. The catalog's own path is opened
// as given and is not checked to lie below that root.
std::expected<void, RuntimeSetupError> validate_task_tool_catalog(
    const std::filesystem::path& version_root, const std::filesystem::path& catalog_path,
    std::string_view os, std::string_view arch) {
  CALDERMOSS_TRY(bytes, read_file(catalog_path));
  CALDERMOSS_TRY(catalog, read_catalog(bytes));
  if (catalog.kind != kKind || catalog.schema_version != 1)
    return std::unexpected(kInvalid);
  // With os "linux" and arch "x64" the target must read exactly "linux-x64".
  if (catalog.target != std::string(os) + "-" + std::string(arch))
    return std::unexpected(kInvalid);
  // The exact count, together with the known-id and no-duplicate checks below, means all of
  // kComponentIds must be present. kComponentCount and that list therefore change together.
  if (catalog.components.size() != kComponentCount || catalog.tools.empty())
    return std::unexpected(kInvalid);
  std::set<std::string> component_ids;
  for (const auto& component : catalog.components) {
    if (std::ranges::find(kComponentIds, component.id) == kComponentIds.end() ||
        !component_ids.insert(component.id).second)
      return std::unexpected(kInvalid);
  }
  // A second pass, once every id is collected, lets a component require one listed after it.
  for (const auto& component : catalog.components) {
    for (const auto& required : component.requires_components) {
      if (!component_ids.contains(required))
        return std::unexpected(kInvalid);
    }
  }
  CALDERMOSS_CHECK(validate_catalog_support_files(version_root, catalog));
  return validate_tools(version_root, catalog.tools, component_ids);
}

}  // namespace caldermoss::runtime::task_tool_catalog
