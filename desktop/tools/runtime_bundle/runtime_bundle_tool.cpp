// Build-time maker of runtime bundles.
//
//   runtime_bundle_tool --description <bundle.json> --tree <dir> --out <dir> --key <private.pem>
//                       --key-id <id> [--gzip] [--required-runtime <file>]
//
// The description names the bundle's identity and its components; the tree holds the files, one
// directory per component root. The tool writes the archive, the software bill of materials, the
// licence list and, last, the signed manifest "runtime.manifest.json" into the output directory.
// Output depends only on the inputs: entries are sorted and carry fixed times, owners and modes,
// so a rebuild gives the same bytes. Nothing in the tree is followed: a link is recorded as a
// link and must stay inside the tree.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "digest/digest.hpp"
#include "json/strict_json.hpp"
#include "result/try.hpp"
#include "runtime/archive/archive.hpp"
#include "runtime/contracts/manifest.hpp"
#include "runtime/manifest/paths/paths.hpp"
#include "runtime/manifest/signing/manifest_signing.hpp"
#include "runtime/manifest/validation/manifest_validation.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
namespace contracts = caldermoss::runtime::contracts;
namespace json = caldermoss::json;
using caldermoss::unique_fd::UniqueFd;

// The error is a finished message: main prints it behind the tool's name and adds nothing, so each
// failure has to say for itself which file or step it concerns.
template <typename T>
using Result = std::expected<T, std::string>;

constexpr std::string_view kManifestName = "runtime.manifest.json";
// This name and the licence list's are used twice, for the file on disk and for the path in the
// signed manifest, so both places must keep using the constants.
constexpr std::string_view kSbomName = "sbom.json";
constexpr std::string_view kLicensesName = "LICENSES.txt";
// Descriptions and keys are small; anything larger is a wrong argument.
constexpr std::uintmax_t kMaxInputBytes = 4u * 1024u * 1024u;

struct Options {
  fs::path description;
  fs::path tree;
  fs::path out;
  fs::path key;
  std::string key_id;
  bool gzip = false;
  std::optional<fs::path> required_runtime;
};

// Every option but --gzip takes the next argument as its value, whatever that looks like, and a
// repeated option keeps its last value. Whether a value follows is tested before the name is, so
// an unknown option at the very end is reported as needing a value.
Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--gzip") {
      options.gzip = true;
      continue;
    }
    if (i + 1 >= argc)
      return std::unexpected(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--description")
      options.description = value;
    else if (arg == "--tree")
      options.tree = value;
    else if (arg == "--out")
      options.out = value;
    else if (arg == "--key")
      options.key = value;
    else if (arg == "--key-id")
      options.key_id = value;
    else if (arg == "--required-runtime")
      options.required_runtime = value;
    else
      return std::unexpected(fmt::format("unknown option {}", arg));
  }
  // An empty value counts as missing, so --key-id "" gives the usage message too. Only --gzip and
  // --required-runtime may be left out.
  if (options.description.empty() || options.tree.empty() || options.out.empty() ||
      options.key.empty() || options.key_id.empty())
    return std::unexpected(
        "usage: runtime_bundle_tool --description FILE --tree DIR --out DIR --key FILE "
        "--key-id ID [--gzip] [--required-runtime FILE]");
  return options;
}

Result<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  // The size is asked for before anything is read, so a wrong argument such as a huge file is
  // refused without being loaded. A missing path already fails here, with the system's reason in
  // the message.
  const auto size = fs::file_size(path, ec);
  if (ec)
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), ec.message()));
  if (size > kMaxInputBytes)
    return std::unexpected(fmt::format("{} is too large", path.string()));
  std::ifstream in(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A failed open leaves the stream failed without end-of-file, and this turns that into an error
  // instead of an empty text.
  if (!in && !in.eof())
    return std::unexpected(fmt::format("cannot read {}", path.string()));
  return text;
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the state is tested only afterwards; a full disk
  // may show no sooner than this. A failed open also ends here, since the later calls leave the
  // stream failed.
  out.close();
  if (!out)
    return std::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

std::string describe(const json::ReadError& error) {
  // The path is empty when the error belongs to no particular member, and then the message stands
  // without a leading colon.
  return error.path.empty() ? error.message : fmt::format("{}: {}", error.path, error.message);
}

// ---- the description ----

struct Description {
  json::Value bundle_version;
  json::Value app_compatibility;
  json::Value target;
  json::Value runtime;
  json::Value build;
  // The name without its ending: make_bundle adds ".tar.gz" or ".tar.zst", so "runtime-1" becomes
  // "runtime-1.tar.zst" by default.
  std::string archive_name;
  // The order carries meaning: manifest_document pairs component i with files[i], and make_bundle
  // collects the roots and file lists by the same index.
  std::vector<json::Value> components;
  json::Value environment;
};

// Only the shape is checked here; every value is typed by the manifest's own reader once the
// document is assembled, so the description cannot hold what a manifest could not.
Result<Description> read_description(std::string_view text) {
  auto read = json::read_record<Description>(
      text, {.numbers = json::Numbers::integers_only},
      [](json::ObjectReader& r) -> std::expected<Description, json::ReadError> {
        Description d;
        // Pairs each member name with the field that receives it, so the loop below treats them
        // all alike. A new raw member needs a row here and a line in manifest_document.
        const std::pair<const char*, json::Value*> raw[] = {
            {"bundleVersion", &d.bundle_version},
            {"appCompatibility", &d.app_compatibility},
            {"target", &d.target},
            {"runtime", &d.runtime},
            {"build", &d.build},
            {"environment", &d.environment},
        };
        for (const auto& [name, slot] : raw) {
          CALDERMOSS_TRY(value, r.value(name));
          *slot = *value;
        }
        CALDERMOSS_TRY_ASSIGN(d.archive_name, r.string("archiveName"));
        CALDERMOSS_TRY(components, r.array("components"));
        for (std::size_t i = 0; i < components.size(); ++i) {
          CALDERMOSS_TRY(component, components.object(i));
          // manifest_document fills "files" from its own argument and would silently drop a list
          // given here, so one is refused, with the member's path in the message.
          if (component.has("files"))
            return std::unexpected(json::ReadError::invalid(component.member_path("files"),
                                                            "files are taken from the tree"));
          d.components.push_back(component.raw());
        }
        return d;
      });
  if (!read)
    return std::unexpected(fmt::format("the description: {}", describe(read.error())));
  return std::move(*read);
}

// The manifest's members in their documented order, with this run's computed parts.
json::Value manifest_document(const Description& d, const json::Value& archive,
                              const json::Value& sbom, const json::Value& licenses,
                              const std::vector<json::Value>& files) {
  static constexpr std::string_view kComponentMembers[] = {
      "id",          "displayName", "root",       "requiresComponents",
      "entrypoints", "files",       "licenseIds", "functionalChecks",
  };
  // Runs twice in a build: first with placeholder digests and no file lists, to learn the typed
  // shape, then with the real values. Both documents therefore differ only in what the tree and
  // the archive supply.
  json::Value components = json::Value::array();
  for (std::size_t i = 0; i < d.components.size(); ++i) {
    const auto& source = d.components[i];
    json::Value component = json::Value::object();
    for (const auto name : kComponentMembers) {
      const std::string key(name);
      // In the first pass `files` is empty, so every component gets an empty array and the member
      // is still present for the typed reader.
      if (key == "files")
        component[key] = i < files.size() ? files[i] : json::Value::array();
      else if (source.contains(key))
        component[key] = source.at(key);
    }
    // Members the manifest does not know are left in, for its reader to refuse.
    for (const auto& [name, value] : source.items())
      if (!component.contains(name))
        component[name] = value;
    components.push_back(std::move(component));
  }
  json::Value doc = json::Value::object();
  doc["kind"] = "caldermoss_runtime_bundle_manifest";
  doc["schemaVersion"] = 1u;
  doc["bundleVersion"] = d.bundle_version;
  doc["appCompatibility"] = d.app_compatibility;
  doc["target"] = d.target;
  doc["runtime"] = d.runtime;
  doc["build"] = d.build;
  doc["archive"] = archive;
  doc["sbom"] = sbom;
  doc["licenses"] = licenses;
  doc["components"] = std::move(components);
  doc["environment"] = d.environment;
  // Present but empty, because the document goes through typed() before it is signed. The key id
  // and the signature come in with sign_manifest.
  doc["signature"] = {{"algorithm", "ed25519"}, {"keyId", ""}, {"value", ""}};
  return doc;
}

// The typed record of `doc`, read through its text as an application reads the file.
Result<contracts::RuntimeBundleManifest> typed(const json::Value& doc) {
  auto text = json::write(doc);
  if (!text)
    return std::unexpected(fmt::format("the description: {}", text.error().message));
  auto parsed = contracts::parse_manifest_document(*text);
  if (!parsed)
    return std::unexpected(fmt::format("the description: {}", describe(parsed.error())));
  auto record = contracts::read_manifest_record(*parsed);
  if (!record)
    return std::unexpected(fmt::format("the description: {}", describe(record.error())));
  return std::move(*record);
}

// ---- the tree ----

enum class EntryType { directory, regular, symlink };

// One thing found in the tree. A regular file has the digest and size of its contents; a link has
// the digest of its target text and a size of 0; a directory has neither. `component` is an index
// into the roots given to TreeWalk.
struct Entry {
  std::string path;  // relative to the tree, "/"-separated
  EntryType type = EntryType::regular;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool executable = false;
  std::string target;
  // Indexes the roots, and through them the per-component file lists in make_bundle.
  std::size_t component = 0;
};

// A component root: a relative path of plain names, so that it means the same to the archive
// reader, the integrity check and the task-tool catalog.
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/')
    return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    // With no further slash, find gives npos, which min turns into the end of the path. For "a/b"
    // the parts are [0,1) and [2,3), then start is 4, past the size of 3, and the loop ends. For
    // "a//b" the second part is empty and the path is refused.
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      return false;
    start = end + 1;
  }
  return true;
}

Result<std::string> hash_file(const fs::path& path, std::uint64_t& bytes) {
  // O_NOFOLLOW makes the open fail if the file was replaced by a link after visit examined it, so
  // the contents of a link's target are never hashed in its place.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return std::unexpected(fmt::format("cannot open {}", path.string()));
  caldermoss::digest::Sha256 sha;
  std::string buffer(1 << 16, '\0');
  bytes = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0)
      return std::unexpected(fmt::format("cannot read {}", path.string()));
    if (n == 0)
      break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    // Counts the bytes actually hashed instead of trusting the size lstat gave. This count later
    // becomes the size in the tar header and in the manifest, so it belongs to the same read as
    // the digest.
    bytes += static_cast<std::uint64_t>(n);
  }
  auto done = sha.finish();
  if (!done)
    return std::unexpected(done.error().message);
  return caldermoss::digest::hex(std::span<const unsigned char>(*done));
}

// Walks the tree depth first and gives each entry to the component whose root contains it.
// Anything outside every root ends the walk with an error. It is meant for one run: run() hands
// the collected entries away.
class TreeWalk {
 public:
  TreeWalk(fs::path tree, std::vector<std::string> roots)
      : tree_(std::move(tree)), roots_(std::move(roots)) {}

  Result<std::vector<Entry>> run() {
    // The walk only meets what exists, so a root that is missing would otherwise just yield a
    // component without files. lstat also refuses a root that is itself a link to a directory.
    for (std::size_t i = 0; i < roots_.size(); ++i) {
      struct stat st {};
      if (::lstat((tree_ / roots_[i]).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(
            fmt::format("{}: the component root is not a directory of the tree", roots_[i]));
    }
    CALDERMOSS_CHECK(walk(""));
    return std::move(entries_);
  }

 private:
  // The first match is the only one, because make_bundle has already refused roots that overlap.
  std::optional<std::size_t> owner(std::string_view path) const {
    for (std::size_t i = 0; i < roots_.size(); ++i)
      if (caldermoss::runtime::archive::path_within(path, roots_[i]))
        return i;
    return std::nullopt;
  }

  // The question of owner() turned round: does a root lie below this path? With the root
  // "tools/node", the directory "tools" leads to it and may be passed through, while "docs" may
  // not.
  bool leads_to_root(std::string_view path) const {
    return std::ranges::any_of(roots_, [&](const std::string& root) {
      return caldermoss::runtime::archive::path_within(root, path);
    });
  }

  Result<void> walk(const std::string& relative) {
    const fs::path dir = relative.empty() ? tree_ : tree_ / relative;
    std::error_code ec;
    std::vector<std::string> names;
    // All names are gathered before any is visited, so no directory stays open while its children
    // are walked, and the order can be fixed first. Both opening and advancing report through ec.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec)
      return std::unexpected(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
    // The file system lists names in no fixed order, and this order decides that of the archive
    // and of the manifest. Sorting is per directory: "a" with its content comes before "a.b",
    // although "a.b" sorts before "a/x" as a whole path.
    std::ranges::sort(names);
    for (const auto& name : names) {
      const std::string path = relative.empty() ? name : relative + "/" + name;
      // The path goes into JSON and into the archive as UTF-8, so other bytes are refused before
      // anything is built from them.
      if (!caldermoss::text::is_valid_utf8(path))
        return std::unexpected(fmt::format("{}: the name is not UTF-8", path));
      CALDERMOSS_CHECK(visit(path));
    }
    return {};
  }

  Result<void> visit(const std::string& path) {
    const fs::path full = tree_ / path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0)
      return std::unexpected(fmt::format("{}: cannot be examined", path));
    const auto component = owner(path);
    if (S_ISDIR(st.st_mode)) {
      // The directory is recorded before its content, so the archive names it ahead of what lies
      // in it. One that only leads to a root is walked but gets no entry of its own.
      if (component)
        entries_.push_back({path, EntryType::directory, {}, 0, false, {}, *component});
      else if (!leads_to_root(path))
        return std::unexpected(fmt::format("{}: lies outside every component root", path));
      return walk(path);
    }
    // Stricter than for directories: with the root "tools/node", a file "tools/readme" is an error
    // even though "tools" may be passed through. Stray files therefore stop the build and are not
    // dropped silently.
    if (!component)
      return std::unexpected(fmt::format("{}: lies outside every component root", path));
    Entry entry{path, EntryType::regular, {}, 0, false, {}, *component};
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const auto target = fs::read_symlink(full, ec);
      if (ec)
        return std::unexpected(fmt::format("{}: cannot read the link", path));
      entry.type = EntryType::symlink;
      entry.target = target.string();
      if (!caldermoss::runtime::manifest::paths::symlink_target_is_confined(path, entry.target))
        return std::unexpected(fmt::format("{}: the link leads out of the tree", path));
      // A link's digest covers the text of its target, never what it points to. Its size stays 0,
      // so it adds nothing to the installed bytes.
      auto sha = caldermoss::digest::sha256_hex(entry.target);
      if (!sha)
        return std::unexpected(sha.error().message);
      entry.sha256 = *sha;
    } else if (S_ISREG(st.st_mode)) {
      CALDERMOSS_TRY_ASSIGN(entry.sha256, hash_file(full, entry.bytes));
      // Any one of the three execute bits is enough. The rest of the mode is discarded, as the
      // archive writes only 0755 or 0644 for files; a file of mode 0700 comes out as 0755.
      entry.executable = (st.st_mode & 0111) != 0;
    } else {
      return std::unexpected(fmt::format("{}: neither a file, a directory nor a link", path));
    }
    entries_.push_back(std::move(entry));
    return {};
  }

  fs::path tree_;
  std::vector<std::string> roots_;
  std::vector<Entry> entries_;
};

// ---- the archive ----

struct ArchiveFacts {
  std::string sha256;
  std::uint64_t bytes = 0;
};

// What sink_write works on for the length of one archive. The descriptor is borrowed: the UniqueFd
// in write_archive owns and closes it.
struct Sink {
  int fd = -1;
  caldermoss::digest::Sha256 sha;
  std::uint64_t bytes = 0;
};

// The callback libarchive hands compressed blocks to. Hashing what was written as it goes out
// spares a second read of the archive. Returning -1 tells libarchive that the write failed.
la_ssize_t sink_write(struct archive*, void* data, const void* buffer, size_t length) {
  auto* sink = static_cast<Sink*>(data);
  const auto* p = static_cast<const char*>(buffer);
  std::size_t left = length;
  // write may take less than it was given: of 65536 bytes it might take 40000, and the next turn
  // offers the remaining 25536 from where it stopped.
  while (left > 0) {
    const ssize_t n = ::write(sink->fd, p, left);
    if (n < 0)
      return -1;
    sink->sha.update(std::string_view(p, static_cast<std::size_t>(n)));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  sink->bytes += length;
  return static_cast<la_ssize_t>(length);
}

Result<ArchiveFacts> write_archive(const fs::path& tree, const std::vector<Entry>& entries,
                                   const fs::path& out, bool gzip, std::int64_t mtime) {
  UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd)
    return std::unexpected(fmt::format("cannot create {}", out.string()));
  // The order of fd, sink and writer matters. They are destroyed in reverse, and
  // archive_write_free closes an archive still open after an early return, which can call
  // sink_write once more; the sink and the descriptor must still exist then.
  Sink sink;
  sink.fd = fd.get();
  std::unique_ptr<struct archive, int (*)(struct archive*)> writer(archive_write_new(),
                                                                   archive_write_free);
  auto failed = [&](std::string_view what) {
    // libarchive may have no text for a failure, and its null pointer must not reach the
    // formatter, hence the fallback.
    return std::unexpected(fmt::format("cannot write the archive ({}): {}", what,
                                       archive_error_string(writer.get()) != nullptr
                                           ? archive_error_string(writer.get())
                                           : "no detail"));
  };
  // Restricted pax writes plain ustar headers and adds extended ones only where an entry needs
  // them, such as for a very long path.
  if (archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK)
    return failed("format");
  if (gzip) {
    // A gzip header carries a time stamp by default, which would change every build.
    if (archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_filter_option(writer.get(), "gzip", "timestamp", nullptr) < ARCHIVE_OK)
      return failed("gzip");
  } else if (archive_write_add_filter_zstd(writer.get()) != ARCHIVE_OK) {
    return failed("zstd");
  }
  // No padding after the compressed stream: the file ends where the stream does.
  if (archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK)
    return failed("block size");
  // No open or close callback is given, because the descriptor is already open and its owner
  // closes it.
  if (archive_write_open(writer.get(), &sink, nullptr, sink_write, nullptr) != ARCHIVE_OK)
    return failed("open");
  std::string buffer(1 << 16, '\0');
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                   archive_entry_free);
    archive_entry_update_pathname_utf8(entry.get(), e.path.c_str());
    // Times and owners come from the caller and from constants, not from the file system, so the
    // machine and the user that build leave no trace in the headers.
    archive_entry_set_mtime(entry.get(), mtime, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    // Stays empty for directories and links, which skips both the copy loop and the length check
    // after it.
    UniqueFd content;
    switch (e.type) {
      case EntryType::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case EntryType::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_update_symlink_utf8(entry.get(), e.target.c_str());
        break;
      case EntryType::regular:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), e.executable ? 0755 : 0644);
        // Tar stores the size in the header, ahead of the data, so it must be known here. It is
        // the count hash_file made.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.bytes));
        content = UniqueFd(::open((tree / e.path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!content)
          return std::unexpected(fmt::format("cannot open {}", e.path));
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
      return failed(e.path);
    // Exactly the bytes that were hashed: a file that changed meanwhile fails the build.
    std::uint64_t written = 0;
    while (content) {
      const ssize_t n = ::read(content.get(), buffer.data(), buffer.size());
      if (n < 0)
        return std::unexpected(fmt::format("cannot read {}", e.path));
      if (n == 0)
        break;
      written += static_cast<std::uint64_t>(n);
      // Growth is caught before the surplus is written, shrinkage after the loop. With 100 bytes
      // hashed, a file now 120 long fails here, and one now 80 long ends the loop and fails on 80
      // != 100.
      if (written > e.bytes ||
          archive_write_data(writer.get(), buffer.data(), static_cast<std::size_t>(n)) != n)
        return std::unexpected(fmt::format("{} changed while the bundle was written", e.path));
    }
    if (content && written != e.bytes)
      return std::unexpected(fmt::format("{} changed while the bundle was written", e.path));
  }
  // Closing flushes the compressor and the tar trailer through sink_write, so the digest and the
  // byte count are complete only after this.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return failed("close");
  auto done = sink.sha.finish();
  if (!done)
    return std::unexpected(done.error().message);
  // The data is forced to disk before make_bundle gives the archive its final name.
  if (::fsync(fd.get()) != 0)
    return std::unexpected(fmt::format("cannot write {}", out.string()));
  return ArchiveFacts{caldermoss::digest::hex(std::span<const unsigned char>(*done)), sink.bytes};
}

// ---- the documents beside the archive ----

Result<std::string> pretty(const json::Value& value) {
  // The returned text ends in a newline that counts as part of the document. Digests are taken of
  // this string and the same string is written, so nothing may be altered in between.
  auto text = json::write_pretty(value, 2);
  if (!text)
    return std::unexpected(text.error().message);
  return *text + "\n";
}

json::Value sbom_document(const contracts::RuntimeBundleManifest& m) {
  json::Value components = json::Value::array();
  for (const auto& c : m.components)
    components.push_back({{"id", c.id},
                          {"displayName", c.display_name},
                          {"licenseIds", c.license_ids},
                          {"files", c.files.size()}});
  return {{"kind", "caldermoss_runtime_sbom"},
          {"bundleVersion", m.bundle_version},
          {"buildId", m.build.id},
          {"components", std::move(components)}};
}

std::string licenses_text(const contracts::RuntimeBundleManifest& m) {
  std::string out =
      fmt::format("Licences of runtime bundle {} ({})\n\n", m.bundle_version, m.build.id);
  for (const auto& c : m.components) {
    // Joined with ", " from the second on, giving a line like "Example Tool (tool): MIT, ISC". A
    // component without licences keeps its line, with nothing after the colon.
    std::string ids;
    for (const auto& id : c.license_ids)
      ids += (ids.empty() ? "" : ", ") + id;
    out += fmt::format("{} ({}): {}\n", c.display_name, c.id, ids);
  }
  return out;
}

// Turns the digest error into the string error used throughout this tool.
Result<std::string> digest_of(std::string_view bytes) {
  auto sha = caldermoss::digest::sha256_hex(bytes);
  if (!sha)
    return std::unexpected(sha.error().message);
  return *sha;
}

// ---- the run ----

Result<void> make_bundle(const Options& o) {
  // Without its manifest a bundle counts as absent, so a run that fails leaves none, not even
  // the one of an earlier build.
  std::error_code removed;
  // A manifest that is not there, or an output directory that does not exist yet, is no error to
  // remove, so a first build passes.
  fs::remove(o.out / kManifestName, removed);
  if (removed)
    return std::unexpected(fmt::format("cannot remove the old manifest: {}", removed.message()));
  CALDERMOSS_TRY(description_text, read_small_file(o.description));
  CALDERMOSS_TRY(description, read_description(description_text));
  CALDERMOSS_TRY(key_pem, read_small_file(o.key));
  // The key is loaded before the tree is walked, so a bad one fails before any hashing or
  // compressing.
  auto key = caldermoss::runtime::manifest_signing::SigningKey::from_pem(key_pem);
  std::fill(key_pem.begin(), key_pem.end(), '\0');
  if (!key)
    return std::unexpected(fmt::format("{}: {}", o.key.string(), key.error().message));

  // The shape first, with placeholders for what the tree and the archive give.
  const std::string file_name = description.archive_name + (o.gzip ? ".tar.gz" : ".tar.zst");
  // A SHA-256 digest is 32 bytes, hence 64 hex digits, so the placeholder has the form of a real
  // one for the typed reader. The second document replaces it.
  const json::Value no_digest = std::string(64, '0');
  CALDERMOSS_TRY(shape,
                 typed(manifest_document(description,
                                         {{"fileName", file_name},
                                          {"sha256", no_digest},
                                          {"compressedBytes", 0u},
                                          {"installedBytes", 0u}},
                                         {{"path", kSbomName}, {"sha256", no_digest}},
                                         {{"path", kLicensesName}, {"sha256", no_digest}}, {})));
  std::vector<std::string> roots;
  // The roots are taken in component order, one each, so index i means the same in `roots`, in
  // Entry::component, in `files` and in the description. Skipping or reordering one would give
  // files to the wrong component.
  for (const auto& c : shape.components) {
    if (!plain_relative(c.root))
      return std::unexpected(
          fmt::format("{}: the root {} is not a plain relative directory", c.id, c.root));
    // Checked both ways, so "tools" and "tools/node" are refused whichever comes first. Two equal
    // roots are an overlap as well. This is what lets TreeWalk find a single owner for a path.
    for (const auto& other : roots)
      if (caldermoss::runtime::archive::path_within(c.root, other) ||
          caldermoss::runtime::archive::path_within(other, c.root))
        return std::unexpected(fmt::format("{}: the root {} overlaps {}", c.id, c.root, other));
    roots.push_back(c.root);
  }

  CALDERMOSS_TRY(entries, TreeWalk(o.tree, roots).run());
  std::vector<json::Value> files(roots.size(), json::Value::array());
  // Used as a set: only the keys matter. They are made by path_key, and the entry points below are
  // looked up through the same function, so both sides compare in one form.
  std::map<std::string, bool> listed;
  std::uint64_t installed = 0;
  for (const auto& e : entries) {
    // Directories go into the archive but not into the manifest's file lists. An entry point that
    // names a directory is therefore refused below.
    if (e.type == EntryType::directory)
      continue;
    json::Value file = {{"kind", e.type == EntryType::symlink ? "symlink" : "regular"},
                        {"path", e.path},
                        {"sha256", e.sha256},
                        {"bytes", e.bytes},
                        {"executable", e.executable}};
    if (e.type == EntryType::symlink)
      file["target"] = e.target;
    files[e.component].push_back(std::move(file));
    listed[caldermoss::runtime::archive::path_key(e.path)] = true;
    // The sum of the regular files' contents, since links count as 0 and directories were skipped.
    installed += e.bytes;
  }
  // A misspelt entry point would otherwise only show when the runtime is activated.
  for (const auto& c : shape.components)
    for (const auto& point : c.entrypoints)
      if (!listed.contains(caldermoss::runtime::archive::path_key(point.path)))
        return std::unexpected(
            fmt::format("{}: the entry point {} names {}, which the tree does not hold", c.id,
                        point.id, point.path));

  std::error_code ec;
  // The output directory is made only after the description, the key, the tree and the entry
  // points have passed, so a failure up to here creates nothing in it.
  fs::create_directories(o.out, ec);
  if (ec)
    return std::unexpected(fmt::format("cannot create {}: {}", o.out.string(), ec.message()));

  // Written under a temporary name, and named only once the manifest, which rules on that name
  // too, passed.
  struct Partial {
    fs::path path;
    // Clears away the half-written archive on every early return. After the rename nothing has
    // this name any more, and removing it then does nothing.
    ~Partial() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } partial{o.out / ".archive.partial"};
  CALDERMOSS_TRY(archive, write_archive(o.tree, entries, partial.path, o.gzip,
                                        static_cast<std::int64_t>(shape.build.source_date_epoch)));
  CALDERMOSS_TRY(sbom_text, pretty(sbom_document(shape)));
  const std::string licenses = licenses_text(shape);
  // The string written is the one digested just below, so the manifest's digest matches the bytes
  // on disk.
  CALDERMOSS_CHECK(write_file(o.out / kSbomName, sbom_text));
  CALDERMOSS_CHECK(write_file(o.out / kLicensesName, licenses));
  CALDERMOSS_TRY(sbom_sha, digest_of(sbom_text));
  CALDERMOSS_TRY(licenses_sha, digest_of(licenses));

  // The same document again, now with real digests, sizes and file lists. It is read and validated
  // anew, because the first pass judged only placeholders.
  json::Value doc = manifest_document(description,
                                      {{"fileName", file_name},
                                       {"sha256", archive.sha256},
                                       {"compressedBytes", archive.bytes},
                                       {"installedBytes", installed}},
                                      {{"path", kSbomName}, {"sha256", sbom_sha}},
                                      {{"path", kLicensesName}, {"sha256", licenses_sha}}, files);
  CALDERMOSS_TRY(record, typed(doc));
  // A bundle that every application would refuse is better refused here; the lowest version it
  // serves stands in for the application.
  if (auto valid = caldermoss::runtime::manifest_validation::validate_manifest(
          record, record.app_compatibility.minimum);
      !valid)
    return std::unexpected(fmt::format("the manifest would be refused: {}", valid.error().code()));
  // Signing consumes doc, so `record` had to be taken from it first. It also comes after
  // validation, so a document that failed there is never signed.
  auto signed_doc =
      caldermoss::runtime::manifest_signing::sign_manifest(std::move(doc), o.key_id, *key);
  if (!signed_doc)
    return std::unexpected(fmt::format("cannot sign the manifest: {}", signed_doc.error().message));
  CALDERMOSS_TRY(manifest_text, pretty(*signed_doc));
  // Both names lie in the output directory, so this is a rename within one directory, and it
  // replaces an archive of the same name from an earlier build.
  fs::rename(partial.path, o.out / file_name, ec);
  if (ec)
    return std::unexpected(fmt::format("cannot name the archive: {}", ec.message()));

  // Taken of the signed, pretty-printed text with its final newline, which is exactly what the
  // last line writes to the manifest file.
  CALDERMOSS_TRY(manifest_sha, digest_of(manifest_text));
  if (o.required_runtime) {
    // What an application embedding this bundle must require of its runtime.
    json::Value required = {{"target", record.target.os + "-" + record.target.arch},
                            {"version", record.bundle_version},
                            {"buildId", record.build.id},
                            {"manifestSha256", manifest_sha},
                            {"archiveSha256", archive.sha256},
                            {"compressedBytes", archive.bytes},
                            {"installedBytes", installed}};
    CALDERMOSS_TRY(required_text, pretty(required));
    CALDERMOSS_CHECK(write_file(*o.required_runtime, required_text));
  }
  // Must stay the last write: everything the manifest names is in place by now, so a reader who
  // finds it finds the whole bundle.
  return write_file(o.out / kManifestName, manifest_text);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "runtime_bundle_tool: %s\n", options.error().c_str());
    // Exit status 2 means the arguments were wrong and nothing was touched; 1 means the build
    // itself failed, after the old manifest's removal was attempted.
    return 2;
  }
  if (auto made = make_bundle(*options); !made) {
    std::fprintf(stderr, "runtime_bundle_tool: %s\n", made.error().c_str());
    return 1;
  }
  return 0;
}
