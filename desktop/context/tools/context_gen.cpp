// Build-time generator of the application context's constant data.
//
//   context_gen commands <commands.txt> <out command_list.hpp> <out permission_texts.cpp>
//   context_gen assets <front-end dir> <release> <out asset_table.cpp>
//
// Outputs are rewritten only when their content changes, so an unchanged command list does not
// rebuild everything that includes the header.

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "digest/digest.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// The error is a message for the person running the build. The run functions print it after the
// program's name, so it carries no prefix of its own.
template <typename T>
using Result = std::expected<T, std::string>;

// Binary mode keeps the bytes exactly as they are on disk, which matters because they are hashed,
// measured and embedded.
Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(fmt::format("cannot open {}", path.string()));
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    return std::unexpected(fmt::format("cannot read {}", path.string()));
  }
  return text;
}

// An old file that is missing or cannot be read counts as changed and is written. An equal one
// keeps its modification time, which is what spares the rebuild.
Result<void> write_if_changed(const std::filesystem::path& path, const std::string& content) {
  if (auto old = read_file(path); old && *old == content) {
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  }
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces the target in one step. A write that fails half way leaves the old output as it was.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the check, because buffered bytes may fail to reach the disk only at this
    // point. A failed open is caught by the same check.
    out.close();
    if (!out) {
      return std::unexpected(fmt::format("cannot write {}", tmp.string()));
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot rename to {}: {}", path.string(), ec.message()));
  }
  return {};
}

// A C++ string literal for arbitrary bytes; octal escapes never swallow a following digit.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A plain char may be signed, which would make bytes from 0x80 up negative and spoil both the
    // range test and the octal number.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7f && c != '?') {
      // The question mark is left out of the plain characters so that no two of them can form a
      // trigraph in the generated source.
      out += c;
    } else {
      // Always three digits, the most an octal escape can take. A newline followed by "7" becomes
      // \0127, which reads back as the newline and then the digit.
      out += fmt::format("\\{:03o}", u);
    }
  }
  out += '"';
  return out;
}

// A build step that cannot hash must stop the build rather than write a wrong digest.
caldermoss::digest::Sha256Digest sha256(std::string_view data) {
  auto digest = caldermoss::digest::sha256(data);
  if (!digest) {
    fmt::print(stderr, "context_gen: {}\n", digest.error().message);
    std::exit(1);
  }
  return *digest;
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  return caldermoss::digest::hex(bytes);
}

// Every 3 bytes, or part of 3, become 4 characters, and EVP_EncodeBlock adds a NUL, hence the
// extra byte. A 32-byte digest needs 4 * 11 + 1 = 45 bytes, and the call returns 44, so the resize
// drops the NUL.
std::string base64(std::span<const unsigned char> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// BrotliEncoderMaxCompressedSize returns 0 for an input it cannot bound, so an empty buffer means
// too large. Quality is set to the maximum since the cost falls on the build.
Result<Bytes> brotli(std::string_view data) {
  Bytes out(BrotliEncoderMaxCompressedSize(data.size()));
  if (out.empty()) {
    return std::unexpected(std::string("input too large to compress"));
  }
  // Passed in as the room available and changed by the encoder to the bytes written, to which the
  // buffer is then cut.
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            out.data()) != BROTLI_TRUE) {
    return std::unexpected(std::string("brotli compression failed"));
  }
  out.resize(size);
  return out;
}

// ---- command list ----

struct Command {
  std::string name;
  // The number of the subsystem, 1 to 255 once parsed, so that it fits the std::uint8_t array in
  // the generated header.
  int owner = 0;
};

// "open_file2" passes, while "_open", "open__file" and "Open" do not. As a hyphen is not allowed
// either, swapping underscores for hyphens in kebab() cannot make two different names equal.
bool valid_command_name(std::string_view name) {
  // Lower-case words joined by single underscores.
  if (name.empty() || name.front() == '_' || name.back() == '_') {
    return false;
  }
  char prev = 0;
  for (char c : name) {
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!word && c != '_') {
      return false;
    }
    if (c == '_' && prev == '_') {
      return false;
    }
    prev = c;
  }
  return true;
}

// Stops at the first bad line and returns no partial list. What it returns is non-empty, sorted by
// name and free of duplicates, and both generated sources rely on that.
Result<std::vector<Command>> parse_commands(const std::string& text) {
  std::vector<Command> commands;
  std::set<std::string, std::less<>> seen;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Counted before any line is skipped, so the number in a message matches the line in the file.
    ++number;
    // Only an empty line or one with # in its first column is skipped. A line of blanks goes on
    // and is refused as malformed.
    if (line.empty() || line.front() == '#') {
      continue;
    }
    std::istringstream fields(line);
    Command command;
    std::string extra;
    // Two fields must be read and a third must not. "3 open_file" is accepted, "open_file" fails
    // because the owner is not a number, and "3 open_file now" fails on the extra word.
    if (!(fields >> command.owner >> command.name) || (fields >> extra)) {
      return std::unexpected(fmt::format("line {}: expected '<subsystem> <name>'", number));
    }
    if (command.owner < 1 || command.owner > 255) {
      return std::unexpected(fmt::format("line {}: bad subsystem {}", number, command.owner));
    }
    if (!valid_command_name(command.name)) {
      return std::unexpected(fmt::format("line {}: bad command name '{}'", number, command.name));
    }
    // A repeated name would also break a static_assert in the generated header, but here the
    // message can point to the line.
    if (!seen.insert(command.name).second) {
      return std::unexpected(fmt::format("line {}: '{}' listed twice", number, command.name));
    }
    commands.push_back(std::move(command));
  }
  if (commands.empty()) {
    return std::unexpected(std::string("no commands listed"));
  }
  // Sorts whole records, so each owner stays with its name when the header writes them as two
  // arrays.
  std::ranges::sort(commands, {}, &Command::name);
  return commands;
}

// Takes its argument by value and edits that copy: "open_file" becomes "open-file".
std::string kebab(std::string name) {
  std::ranges::replace(name, '_', '-');
  return name;
}

// Writes the names and the owners as two arrays in the same order, so an index into one serves the
// other. Both loops must go over the same sorted vector.
std::string command_header(const std::vector<Command>& commands) {
  std::string out;
  out += "// Generated by context_gen from desktop/context/commands.txt: edit that file instead.\n";
  out += "#pragma once\n\n";
  out += "#include <algorithm>\n#include <array>\n#include <cstddef>\n#include <cstdint>\n";
  out += "#include <string_view>\n\n";
  out += "namespace caldermoss::generated_context {\n\n";
  out += fmt::format("inline constexpr std::size_t kCommandCount = {};\n\n", commands.size());
  out += "// Every command the front end may call, ascending in byte order.\n";
  // Appended as it stands, so these two braces are the ones that reach the output. Text that goes
  // through fmt::format needs each brace doubled.
  out += "inline constexpr std::array<std::string_view, kCommandCount> command_names{{\n";
  for (const auto& c : commands) {
    out += fmt::format("    {},\n", quote(c.name));
  }
  out += "}};\n\n";
  out += "// The subsystem that owns command_names[i].\n";
  out += "inline constexpr std::array<std::uint8_t, kCommandCount> command_owners{{\n";
  for (const auto& c : commands) {
    out += fmt::format("    {},\n", c.owner);
  }
  out += "}};\n\n";
  // The generated is_command_name() uses a binary search, which is right only on sorted names.
  // These lines make the compiler check that, and that no name occurs twice.
  out += "static_assert(std::ranges::is_sorted(command_names));\n";
  out += "static_assert(std::ranges::adjacent_find(command_names) == command_names.end());\n\n";
  out += "// Exact, case-sensitive match of the whole name.\n";
  out += "constexpr bool is_command_name(std::string_view name) {\n";
  out += "  return std::ranges::binary_search(command_names, name);\n";
  out += "}\n\n";
  out += "}  // namespace caldermoss::generated_context\n";
  return out;
}

// Makes two entries for each command and writes them in the order that permission_texts()
// promises, on which app_manifest() relies for its insertions.
std::string permission_source(const std::vector<Command>& commands) {
  struct Entry {
    std::string identifier;
    std::string command;
    bool allow;
  };
  std::vector<Entry> entries;
  for (const auto& c : commands) {
    entries.push_back({"allow-" + kebab(c.name), c.name, true});
  }
  for (const auto& c : commands) {
    entries.push_back({"deny-" + kebab(c.name), c.name, false});
  }
  // The order of the names is not enough, because the hyphen sorts before digits and the
  // underscore after them. By name "a1" comes before "a_b", but "allow-a-b" comes before
  // "allow-a1". The prefixes keep all allow entries ahead of the deny entries.
  std::ranges::sort(entries, {}, &Entry::identifier);

  std::string out;
  out += "// Generated by context_gen from desktop/context/commands.txt: edit that file instead.\n";
  out += "#include <array>\n\n#include \"generated_context/permission_texts.hpp\"\n\n";
  out += "namespace caldermoss::generated_context {\nnamespace {\n\n";
  // In a format string a doubled brace yields one, so the four at the end write the two that open
  // the array.
  out += fmt::format("constexpr std::array<PermissionText, {}> kPermissions{{{{\n", entries.size());
  for (const auto& e : entries) {
    out += fmt::format("    {{{}, {}, PermissionKind::{}}},\n", quote(e.identifier),
                       quote(e.command), e.allow ? "allow" : "deny");
  }
  out += "}};\n\n}  // namespace\n\n";
  out += "std::span<const PermissionText> permission_texts() { return kPermissions; }\n\n";
  out += "}  // namespace caldermoss::generated_context\n";
  return out;
}

// Returns the exit status of the process: 0 on success, 1 after printing a message.
int run_commands(const std::filesystem::path& input, const std::filesystem::path& header,
                 const std::filesystem::path& source) {
  auto text = read_file(input);
  if (!text) {
    fmt::print(stderr, "context_gen: {}\n", text.error());
    return 1;
  }
  auto commands = parse_commands(*text);
  if (!commands) {
    fmt::print(stderr, "context_gen: {}: {}\n", input.string(), commands.error());
    return 1;
  }
  // Both texts are complete before the first file is touched, so a bad command list leaves both
  // outputs unchanged.
  const std::array<std::pair<std::filesystem::path, std::string>, 2> outputs{
      {{header, command_header(*commands)}, {source, permission_source(*commands)}}};
  for (const auto& [path, content] : outputs) {
    // If the second write fails the first file stays in its new form. The next run finds it
    // unchanged and goes on to the second.
    if (auto written = write_if_changed(path, content); !written) {
      fmt::print(stderr, "context_gen: {}\n", written.error());
      return 1;
    }
  }
  return 0;
}

// ---- asset table ----

struct Asset {
  // The path below the front-end directory with a leading slash, such as "/assets/app.js". The
  // content beside it is uncompressed.
  std::string key;
  std::string content;
};

// Reserved for the manifest: walk_front_end() refuses a file of this name, and asset_source() adds
// the entry itself.
constexpr std::string_view kDiagnosticsKey = "/forvale-diagnostics.json";

// Both endings are needed, since "a.mjs" does not end in ".js". The match is case-sensitive.
bool is_script(std::string_view key) {
  return key.ends_with(".js") || key.ends_with(".mjs");
}

// Worker scripts (module workers as .mjs, others by name) run outside the page; the release
// manifest lists only the page's own scripts.
bool is_worker(std::string_view key) {
  // Only the part after the last slash is searched, so "/assets/worker-1.js" is a worker but
  // "/workers/app.js" is not.
  auto slash = key.rfind('/');
  std::string_view name = key.substr(slash + 1);
  return key.ends_with(".mjs") || name.find("worker") != std::string_view::npos;
}

// Returns the regular files below the root, sorted by key, with "/index.html" among them. Anything
// else that is not a directory fails the whole walk instead of being passed over.
Result<std::vector<Asset>> walk_front_end(const std::filesystem::path& root) {
  std::vector<Asset> assets;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot list {}: {}", root.string(), ec.message()));
  }
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      return std::unexpected(fmt::format("cannot list {}: {}", root.string(), ec.message()));
    }
    // Looks at the entry itself and does not follow a link, so a link is seen as one and refused
    // below.
    const auto status = it->symlink_status(ec);
    if (ec) {
      return std::unexpected(fmt::format("cannot stat {}: {}", it->path().string(), ec.message()));
    }
    if (std::filesystem::is_directory(status)) {
      continue;
    }
    if (!std::filesystem::is_regular_file(status)) {
      // A link could pull a file from outside the front end into the binary.
      return std::unexpected(fmt::format("{} is not a regular file", it->path().string()));
    }
    auto content = read_file(it->path());
    if (!content) {
      return std::unexpected(content.error());
    }
    // Forward slashes on every platform: for the root "dist", the file "dist/assets/app.js" gets
    // the key "/assets/app.js".
    std::string key = "/" + it->path().lexically_relative(root).generic_string();
    if (key == kDiagnosticsKey) {
      return std::unexpected(fmt::format("{} is made by the build", key));
    }
    assets.push_back({std::move(key), std::move(*content)});
  }
  // Directory order is unspecified. Sorting makes the build id and the generated source the same
  // for the same files, and the search on the next line needs it.
  std::ranges::sort(assets, {}, &Asset::key);
  if (!std::ranges::binary_search(assets, std::string_view("/index.html"), {}, &Asset::key)) {
    return std::unexpected(fmt::format("{} has no index.html", root.string()));
  }
  return assets;
}

// The build id digests every key and content, each framed by its length so that no two
// different front ends can produce the same input.
std::string build_id(const std::vector<Asset>& assets) {
  std::string input;
  for (const auto& a : assets) {
    for (const std::string* part : {&a.key, &a.content}) {
      // Written as eight bytes, highest first: the 11 characters of "/index.html" give seven zero
      // bytes and then 0x0b. The 64-bit type is needed for the shift by 56.
      std::uint64_t n = part->size();
      for (int shift = 56; shift >= 0; shift -= 8) {
        input += static_cast<char>((n >> shift) & 0xffU);
      }
      input += *part;
    }
  }
  return lower_hex(sha256(input));
}

// The ordered JSON type keeps the fields as inserted, so the same front end and release give the
// same text. Each digest is taken over the uncompressed script, and the file name loses its
// leading slash.
std::string diagnostics_manifest(const std::vector<Asset>& assets, const std::string& release) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : assets) {
    if (is_script(a.key) && !is_worker(a.key)) {
      list.push_back({{"filename", a.key.substr(1)}, {"sha256", lower_hex(sha256(a.content))}});
    }
  }
  nlohmann::ordered_json manifest;
  manifest["schemaVersion"] = 1;
  manifest["release"] = release;
  // Covers every front-end file, not just the scripts listed. The manifest cannot be part of it,
  // since it contains the id.
  manifest["buildId"] = build_id(assets);
  manifest["assets"] = std::move(list);
  return manifest.dump();
}

// Worker scripts are included here, unlike in the manifest. The single quotes belong to the value,
// as a content security policy writes a hash source that way. Two scripts with the same content
// give the same entry twice.
std::vector<std::string> script_hashes(const std::vector<Asset>& assets) {
  std::vector<std::string> hashes;
  for (const auto& a : assets) {
    if (is_script(a.key)) {
      hashes.push_back("'sha256-" + base64(sha256(a.content)) + "'");
    }
  }
  std::ranges::sort(hashes);
  return hashes;
}

// Produces the whole source text or the first compression error with the key it concerns. Nothing
// is written to disk here.
Result<std::string> asset_source(std::vector<Asset> assets, const std::string& release) {
  // The manifest and the hashes are made before the manifest joins the list, so they describe the
  // front end alone.
  const std::string diagnostics = diagnostics_manifest(assets, release);
  const std::vector<std::string> hashes = script_hashes(assets);
  assets.push_back({std::string(kDiagnosticsKey), diagnostics});
  // The new entry was added at the end, and asset_table() promises ascending keys.
  std::ranges::sort(assets, {}, &Asset::key);

  std::string out;
  out += "// Generated by context_gen from frontend/: edit those files instead.\n";
  out += "#include <array>\n\n#include \"generated_context/asset_table.hpp\"\n\n";
  out += "namespace caldermoss::generated_context {\nnamespace {\n\n";
  // The index names each array, and the table further down refers to kStored0, kStored1 and so on
  // by the same index. The vector must not be reordered between the two loops.
  for (std::size_t i = 0; i < assets.size(); ++i) {
    auto stored = brotli(assets[i].content);
    if (!stored) {
      return std::unexpected(fmt::format("{}: {}", assets[i].key, stored.error()));
    }
    // Even an empty file compresses to a stream of at least one byte, so no array is declared with
    // size 0.
    out += fmt::format("// {}\nconstexpr unsigned char kStored{}[{}] = {{", assets[i].key, i,
                       stored->size());
    for (std::size_t j = 0; j < stored->size(); ++j) {
      // Starts a new line before every sixteenth value: 0, 16, 32 and so on.
      out += fmt::format("{}0x{:02x},", j % 16 == 0 ? "\n    " : " ", (*stored)[j]);
    }
    out += "\n};\n\n";
  }
  out += fmt::format("constexpr std::array<AssetEntry, {}> kAssets{{{{\n", assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // Records the size before compression beside the stored bytes, whose own length the generated
    // code takes with sizeof.
    out += fmt::format("    {{{}, {{kStored{}, sizeof kStored{}}}, {}}},\n", quote(assets[i].key),
                       i, i, assets[i].content.size());
  }
  out += "}};\n\n";
  out +=
      fmt::format("constexpr std::array<std::string_view, {}> kScriptHashes{{{{\n", hashes.size());
  for (const auto& h : hashes) {
    out += fmt::format("    {},\n", quote(h));
  }
  out += "}};\n\n";
  // The same text is also in the table in compressed form. This copy can be read without
  // decompressing.
  out += fmt::format("constexpr std::string_view kDiagnostics = {};\n\n", quote(diagnostics));
  out += "}  // namespace\n\n";
  out += "std::span<const AssetEntry> asset_table() { return kAssets; }\n";
  out += "std::span<const std::string_view> script_hash_list() { return kScriptHashes; }\n";
  out += "std::string_view diagnostics_manifest_text() { return kDiagnostics; }\n\n";
  out += "}  // namespace caldermoss::generated_context\n";
  return out;
}

// Goes through reading, generating and writing in turn and stops with status 1 at the first
// failure, so the output is replaced only by a complete source.
int run_assets(const std::filesystem::path& root, const std::string& release,
               const std::filesystem::path& output) {
  auto assets = walk_front_end(root);
  if (!assets) {
    fmt::print(stderr, "context_gen: {}\n", assets.error());
    return 1;
  }
  auto source = asset_source(std::move(*assets), release);
  if (!source) {
    fmt::print(stderr, "context_gen: {}\n", source.error());
    return 1;
  }
  if (auto written = write_if_changed(output, *source); !written) {
    fmt::print(stderr, "context_gen: {}\n", written.error());
    return 1;
  }
  return 0;
}

}  // namespace

// Each mode takes three arguments after its name. Anything else prints the usage and returns 2,
// which tells a wrong call apart from a failed run, which returns 1.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "commands") {
    return run_commands(args[1], args[2], args[3]);
  }
  if (args.size() == 4 && args[0] == "assets") {
    return run_assets(args[1], args[2], args[3]);
  }
  fmt::print(stderr,
             "usage: context_gen commands <commands.txt> <header> <source>\n"
             "       context_gen assets <front-end dir> <release> <source>\n");
  return 2;
}
