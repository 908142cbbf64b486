/*
 * Checks the task tool catalog of an unpacked runtime version against the fixed tables below and
 * against the files on disk. validate_task_tool_catalog reads the file with a size limit, parses
 * it, checks header and components, then the support files, and last each tool. The set of
 * component ids built on the way is what the tool checks rely on, so components have to be checked
 * first. Paths named by the catalog go through resolved_entry, which refuses links and anything
 * that ends up outside its base. Whatever fails, the caller gets the same error.
 */
#include "runtime_setup/task_tool_catalog/task_tool_catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "json/strict_json.hpp"
#include "result/try.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime_setup::task_tool_catalog {
namespace {

constexpr RuntimeSetupError kInvalid = error::codes::task_tool_catalog_invalid;
constexpr std::string_view kKind = "caldermoss_task_tool_catalog";
// Both the size of the id table and the number of components a catalog must list.
constexpr std::size_t kComponentCount = 8;
constexpr std::size_t kMaxArgumentPrefix = 4;
constexpr std::size_t kMaxArgumentBytes = 128;

constexpr std::array<std::string_view, kComponentCount> kComponentIds = {
    "slides-node",     "motion-node",    "research-node",         "data-science",
    "artifact-python", "source-control", "native-artifact-media", "artifact-renderer-chromium",
};

// aliases has room for two names and alias_count says how many are in use; with one alias the
// second slot is an empty view and must not be compared.
struct KnownTool {
  std::string_view id;
  std::string_view component;
  std::array<std::string_view, 2> aliases;
  std::size_t alias_count;
};

constexpr std::string_view kSourceControl = "source-control";
constexpr std::string_view kPython = "artifact-python";
constexpr std::string_view kMedia = "native-artifact-media";

// The size is spelled out, so it has to change with the rows: a number too high would leave rows
// with an empty id, and one too low does not compile. Ids run from 2 characters ("gh") to 11
// ("ghostscript"), the range validate_tools enforces, so a longer id needs that limit raised as
// well.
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

// Compared with aliases already folded to lower case, so entries here must be lower case to have
// an effect.
constexpr std::array<std::string_view, 6> kReservedAliases = {"uv",  "npm",  "npx",
                                                              "pip", "node", "pip3"};

// Parsing steps keep the detailed JSON error; read_catalog replaces it with kInvalid at the end.
template <class T>
using Read = std::expected<T, json::ReadError>;

Read<std::vector<std::string>> strings(json::ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(list, r.array(name));
  return list.strings();
}

Read<TaskToolComponent> read_component(json::ObjectReader r) {
  TaskToolComponent c;
  CALDERMOSS_TRY_ASSIGN(c.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(c.requires_components, strings(r, "requiresComponents"));
  CALDERMOSS_CHECK(r.finish());
  return c;
}

Read<TaskToolIsolation> read_isolation(json::ObjectReader& r) {
  CALDERMOSS_TRY(text, r.string("isolation"));
  if (text == "standard")
    return TaskToolIsolation::standard;
  if (text == "python")
    return TaskToolIsolation::python;
  if (text == "libreoffice")
    return TaskToolIsolation::libreoffice;
  return std::unexpected(json::ReadError::invalid(r.member_path("isolation"), "not an isolation"));
}

Read<TaskTool> read_tool(json::ObjectReader r) {
  TaskTool t;
  CALDERMOSS_TRY_ASSIGN(t.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(t.component_id, r.string("componentId"));
  CALDERMOSS_TRY_ASSIGN(t.aliases, strings(r, "aliases"));
  CALDERMOSS_TRY_ASSIGN(t.executable, r.string("executable"));
  CALDERMOSS_TRY_ASSIGN(t.argument_prefix, strings(r, "argumentPrefix"));
  CALDERMOSS_TRY_ASSIGN(t.isolation, read_isolation(r));
  CALDERMOSS_TRY_ASSIGN(t.version, r.string("version"));
  CALDERMOSS_CHECK(r.finish());
  return t;
}

Read<TaskToolCatalog> read_members(json::ObjectReader& r) {
  TaskToolCatalog c;
  CALDERMOSS_TRY_ASSIGN(c.kind, r.string("kind"));
  CALDERMOSS_TRY_ASSIGN(c.schema_version, r.integer<std::uint32_t>("schemaVersion"));
  CALDERMOSS_TRY_ASSIGN(c.target, r.string("target"));
  CALDERMOSS_TRY(components, r.array("components"));
  for (std::size_t i = 0; i < components.size(); ++i) {
    CALDERMOSS_TRY(object, components.object(i));
    CALDERMOSS_TRY(component, read_component(std::move(object)));
    c.components.push_back(std::move(component));
  }
  CALDERMOSS_TRY_ASSIGN(c.python_bootstrap, r.string("pythonBootstrap"));
  CALDERMOSS_TRY_ASSIGN(c.font_catalog, r.string("fontCatalog"));
  CALDERMOSS_TRY(tools, r.array("tools"));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    CALDERMOSS_TRY(object, tools.object(i));
    CALDERMOSS_TRY(tool, read_tool(std::move(object)));
    c.tools.push_back(std::move(tool));
  }
  return c;
}

// Compares whole path components, because a plain text prefix would place "/a/bc" inside "/a/b". A
// candidate equal to "/a/b" counts as inside it. Nothing is resolved here, so links and ".." must
// be gone from both paths beforehand.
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

bool alias_characters(std::string_view alias) {
  return !alias.empty() && std::ranges::all_of(alias, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '+' || ch == '-' || ch == '.' || ch == '_';
  });
}

// An empty id would pass, as all_of holds for an empty range; the length check in validate_tools
// rules that out beforehand.
bool id_characters(std::string_view id) {
  return std::ranges::all_of(id, [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
  });
}

// The pointer refers to the static table and stays valid for the whole program; null means the id
// is unknown. The match is case-sensitive.
const KnownTool* known_tool(std::string_view id) {
  const auto* found = std::ranges::find(kKnownTools, id, &KnownTool::id);
  return found == kKnownTools.end() ? nullptr : found;
}

std::expected<std::string, RuntimeSetupError> read_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the catalog file itself is a symbolic link; links in its
  // parent directories are still followed.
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
    // Counts the bytes actually read, so a file that grows meanwhile is caught too. The check
    // comes before the append: bytes never exceeds the limit, and a file of exactly
    // kMaxCatalogBytes passes.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxCatalogBytes)
      return std::unexpected(kInvalid);
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

std::expected<TaskToolCatalog, RuntimeSetupError> read_catalog(std::string_view text) {
  json::ReadOptions options;
  options.max_bytes = kMaxCatalogBytes;
  auto catalog = json::read_record<TaskToolCatalog>(text, options, read_members);
  if (!catalog)
    return std::unexpected(kInvalid);
  return std::move(*catalog);
}

// Resolves an entry below base and returns its canonical path. The text is checked before the disk
// is touched. base must already be canonical: the resolved path is compared with it as given, so a
// base that runs through a link would make every entry look as if it were outside.
std::expected<std::filesystem::path, RuntimeSetupError> resolved_entry(
    const std::filesystem::path& base, std::string_view relative, bool want_directory) {
  const std::filesystem::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory())
    return std::unexpected(kInvalid);
  for (const auto& part : rel) {
    // Refused wherever it appears, even in "a/../b", which would stay inside.
    if (part == "..")
      return std::unexpected(kInvalid);
  }
  // Joining an empty path would append a separator, and lstat on "dir/" follows a link that "dir"
  // alone would reveal.
  const std::filesystem::path joined = relative.empty() ? base : base / rel;
  struct stat st {};
  // lstat does not follow the last component, so a link there is seen as a link. Links further up
  // the path are left to the canonical check below.
  if (::lstat(joined.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
    return std::unexpected(kInvalid);
  // Asks for the exact type, which also refuses devices, sockets and pipes.
  if (want_directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return std::unexpected(kInvalid);
  std::error_code ec;
  // Resolves links in the parent directories, so an entry reached through a linked directory is
  // refused if it leads out of base. Failure comes back in ec and not as an exception.
  const auto canonical = std::filesystem::canonical(joined, ec);
  if (ec || !inside(canonical, base))
    return std::unexpected(kInvalid);
  return canonical;
}

std::expected<void, RuntimeSetupError> validate_catalog_support_files(
    const std::filesystem::path& version_root, const TaskToolCatalog& catalog) {
  // The canonical directory returned here serves as the base of the next check, so
  // sitecustomize.py, which Python imports at start-up, has to lie in the bootstrap directory
  // itself.
  CALDERMOSS_TRY(bootstrap, resolved_entry(version_root, catalog.python_bootstrap, true));
  CALDERMOSS_CHECK(resolved_entry(bootstrap, "sitecustomize.py", false));
  CALDERMOSS_CHECK(resolved_entry(version_root, catalog.font_catalog, false));
  return {};
}

std::expected<void, RuntimeSetupError> validate_tools(const std::filesystem::path& version_root,
                                                      const std::vector<TaskTool>& tools,
                                                      const std::set<std::string>& component_ids) {
  // Both sets span all tools, so an id or alias may occur once in the whole catalog and not merely
  // once per tool.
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
    // Number and order count as well: the python tool must list "python" and then "python3", and
    // the reverse order is refused.
    if (!std::ranges::equal(tool.aliases, std::span(known->aliases.data(), known->alias_count)))
      return std::unexpected(kInvalid);
    // The slash matters: without it "source-control-x/git" would pass for the component
    // "source-control".
    if (!tool.executable.starts_with(tool.component_id + "/"))
      return std::unexpected(kInvalid);
    for (const auto& alias : tool.aliases) {
      // Folding makes aliases that differ only in case collide, and keeps a reserved name from
      // slipping through as "Node".
      const std::string folded = text::ascii_lower(alias);
      if (!alias_characters(alias) ||
          std::ranges::find(kReservedAliases, folded) != kReservedAliases.end() ||
          !aliases.insert(folded).second)
        return std::unexpected(kInvalid);
    }
    // Both limits are inclusive, so a prefix holds at most 4 arguments of 128 bytes, 512 bytes in
    // all. An empty prefix is fine.
    if (tool.argument_prefix.size() > kMaxArgumentPrefix ||
        std::ranges::any_of(tool.argument_prefix,
                            [](const std::string& a) { return a.size() > kMaxArgumentBytes; }))
      return std::unexpected(kInvalid);
    if (text::trim(tool.version).empty())
      return std::unexpected(kInvalid);
    // Only success matters here and the resolved path is dropped. This also refuses an executable
    // whose ".." would lead back out of its component directory.
    CALDERMOSS_CHECK(resolved_entry(version_root, tool.executable, false));
  }
  return {};
}

std::expected<void, RuntimeSetupError> validate_task_tool_catalog(
    const std::filesystem::path& version_root, const std::filesystem::path& catalog_path,
    std::string_view os, std::string_view arch) {
  CALDERMOSS_TRY(bytes, read_file(catalog_path));
  CALDERMOSS_TRY(catalog, read_catalog(bytes));
  if (catalog.kind != kKind || catalog.schema_version != 1)
    return std::unexpected(kInvalid);
  // The os "linux" with the arch "x64" requires the target "linux-x64".
  if (catalog.target != std::string(os) + "-" + std::string(arch))
    return std::unexpected(kInvalid);
  // Eight entries that are all known and all different, as the next loop demands, mean that every
  // component is listed exactly once. Tools need not be complete; a single known one is enough.
  if (catalog.components.size() != kComponentCount || catalog.tools.empty())
    return std::unexpected(kInvalid);
  std::set<std::string> component_ids;
  for (const auto& component : catalog.components) {
    if (std::ranges::find(kComponentIds, component.id) == kComponentIds.end() ||
        !component_ids.insert(component.id).second)
      return std::unexpected(kInvalid);
  }
  // A separate pass, because a component may require one that is listed after it, and the set is
  // complete only now.
  for (const auto& component : catalog.components) {
    for (const auto& required : component.requires_components) {
      if (!component_ids.contains(required))
        return std::unexpected(kInvalid);
    }
  }
  CALDERMOSS_CHECK(validate_catalog_support_files(version_root, catalog));
  return validate_tools(version_root, catalog.tools, component_ids);
}

}  // namespace caldermoss::runtime_setup::task_tool_catalog
