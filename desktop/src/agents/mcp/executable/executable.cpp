/*
 * Decides whether a local program may be picked as a server, records it with a digest, and checks
 * that record again later. Both capture_executable and verify_stored go through
 * validate_executable and then executable_digest, so a stored program meets the same rules as a
 * new one. The CheckedFile passed between those two steps carries device and inode numbers, which
 * tie the path that was checked to the descriptor that is hashed. Errors are the fixed texts of
 * the header, handed up unchanged.
 */
#include "agents/mcp/executable/executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::mcp_connections::executable {

namespace {

namespace fs = std::filesystem;

// Shells, command launchers and package managers or runners: each would run whatever it is told.
constexpr std::array<std::string_view, 48> kRefusedNames = {"sh",
                                                            "bash",
                                                            "zsh",
                                                            "dash",
                                                            "fish",
                                                            "csh",
                                                            "tcsh",
                                                            "ksh",
                                                            "pwsh",
                                                            "powershell",
                                                            "powershell_ise",
                                                            "cmd",
                                                            "command",
                                                            "busybox",
                                                            "env",
                                                            "xargs",
                                                            "osascript",
                                                            "wscript",
                                                            "cscript",
                                                            "npm",
                                                            "npx",
                                                            "npm-cli",
                                                            "npx-cli",
                                                            "pnpm",
                                                            "yarn",
                                                            "bun",
                                                            "bunx",
                                                            "uv",
                                                            "uvx",
                                                            "pipx",
                                                            "poetry",
                                                            "pdm",
                                                            "hatch",
                                                            "conda",
                                                            "mamba",
                                                            "micromamba",
                                                            "choco",
                                                            "winget",
                                                            "scoop",
                                                            "apt",
                                                            "apt-get",
                                                            "dnf",
                                                            "yum",
                                                            "brew",
                                                            "port",
                                                            "cargo",
                                                            "py",
                                                            "pyw"};

// Tried in this order, each at most once, on what the one before left.
constexpr std::array<std::string_view, 7> kStrippedSuffixes = {".exe", ".com", ".cmd", ".bat",
                                                               ".js",  ".cjs", ".mjs"};

// One bit for owner, group or others is enough. The test looks at the mode alone and does not ask
// whether the current user may run the file.
constexpr unsigned kAnyExecuteBit = S_IXUSR | S_IXGRP | S_IXOTH;

// The last component as UTF-8 text; nothing when there is none or it is not UTF-8.
std::optional<std::string> file_name_text(const fs::path& path) {
  // A path that ends in a slash has an empty last component and so yields nothing.
  std::string name = path.filename().native();
  if (name.empty() || !text::is_valid_utf8(name))
    return std::nullopt;
  return name;
}

// Matches "pip" followed by nothing but digits and dots: "pip", "pip3" and "pip3.11" match, while
// "pipeline" stops at the "e". "pipx" does not match here either, which is why it stands in the
// table.
bool is_pip_stem(std::string_view stem) {
  if (stem.size() < 3 || !stem.starts_with("pip"))
    return false;
  for (char c : stem.substr(3)) {
    if ((c < '0' || c > '9') && c != '.')
      return false;
  }
  return true;
}

using S = StoredExecutable;
// One description serves both write_stored and read_stored, so a member added here changes the
// written and the accepted form together; records already stored without it would then fail to
// read.
constexpr auto kStored =
    json::record::fields<S>(json::record::Options{.array_form = false, .located = true},
                            json::record::required<json::record::Text>("reference", &S::reference),
                            json::record::required<json::record::Text>("path", &S::path),
                            json::record::required<json::record::Text>("label", &S::label),
                            json::record::required<json::record::Text>("digest", &S::digest));

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

secret::SecretString write_stored(const StoredExecutable& record) {
  auto text = json::write(json::record::write(kStored, record));
  // A record that cannot be written as JSON gives an empty secret rather than an error, so the
  // caller gets no separate sign of the failure.
  std::string out = text ? std::move(*text) : std::string();
  return secret::SecretString::take(out);
}

std::expected<StoredExecutable, json::ReadError> read_stored(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return json::record::read(kStored, value);
}

bool valid_reference(std::string_view reference) {
  // The size test comes first and fixes the loop's length: 79 bytes less the 15 of the prefix
  // leaves exactly 64 digits to look at.
  if (reference.size() != kReferenceSize || !reference.starts_with(kReferencePrefix))
    return false;
  for (char c : reference.substr(kReferencePrefix.size())) {
    if (!digest::is_hex_digit(c))
      return false;
  }
  return true;
}

std::expected<std::string, std::string> new_reference() {
  // 32 bytes become 64 hexadecimal digits, which with the 15-byte prefix gives the 79 bytes
  // valid_reference asks for. Changing this size means changing kReferenceSize too.
  std::array<std::byte, 32> bytes{};
  if (!random::fill(bytes))
    return fail(kNoReferenceText);
  return std::string(kReferencePrefix) + digest::hex(std::span<const std::byte>(bytes));
}

std::expected<void, std::string> validate_executable_name(const fs::path& path) {
  // A missing or non-UTF-8 name becomes an empty stem, which matches no refused name and passes
  // this rule. capture_executable turns such a name away later, when it takes the label.
  std::string stem = text::ascii_lower(file_name_text(path).value_or(std::string()));
  // Suffixes come off in table order, so more than one can go: "NPX.cmd.exe" is lowered, loses
  // ".exe", then ".cmd", and is refused as "npx". "npm-cli.js" ends as "npm-cli", which is listed
  // in that form.
  for (std::string_view suffix : kStrippedSuffixes) {
    if (stem.ends_with(suffix))
      stem.resize(stem.size() - suffix.size());
  }
  if (is_pip_stem(stem) || std::ranges::find(kRefusedNames, stem) != kRefusedNames.end())
    return fail(kRefusedNameText);
  return {};
}

std::expected<CheckedFile, std::string> validate_executable(const fs::path& path) {
  CALDERMOSS_CHECK(validate_executable_name(path));
  struct stat info {};
  // lstat describes a final symbolic link itself, which is not a regular file, so a link is
  // refused here even when its target would pass.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_mode & kAnyExecuteBit) == 0) {
    return fail(kNotExecutableText);
  }
  std::error_code ec;
  // Resolves links in the parent directories along with "." and ".." parts. This is the path that
  // gets stored, so the name rule is applied to it as well as to the path that was picked.
  fs::path canonical = fs::canonical(path, ec);
  if (ec)
    return fail(kNotExecutableText);
  CALDERMOSS_CHECK(validate_executable_name(canonical));
  // The device and inode come from the lstat above, taken before the path was resolved. If the
  // file is replaced after that look, executable_digest finds different numbers.
  return CheckedFile{std::move(canonical), info.st_dev, info.st_ino};
}

std::expected<std::string, std::string> executable_digest(const CheckedFile& file) {
  // O_NONBLOCK: opening a FIFO put in the file's place must not wait for a writer.
  unique_fd::UniqueFd fd(
      ::open(file.canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // A symbolic link now in the file's place ends here, because O_NOFOLLOW makes the open fail. A
  // FIFO does open and is refused by the regular-file test below, with a different text.
  if (!fd)
    return fail(kUnreadableText);
  struct stat info {};
  // The descriptor is examined, not the path, so what is compared here is the very file that gets
  // hashed, whatever happens to the path meanwhile.
  if (::fstat(fd.get(), &info) != 0)
    return fail(kUnreadableText);
  if (!S_ISREG(info.st_mode) || (info.st_mode & kAnyExecuteBit) == 0 ||
      info.st_dev != file.device || info.st_ino != file.inode) {
    return fail(kNotExecutableText);
  }
  auto sum = digest::sha256_descriptor(fd.get());
  if (!sum)
    return fail(kUnreadableText);
  return digest::hex(std::span<const unsigned char>(*sum));
}

std::expected<StoredExecutable, std::string> capture_executable(const fs::path& picked) {
  CALDERMOSS_TRY(file, validate_executable(picked));
  // The label comes from the canonical path, not from the path as picked.
  auto label = file_name_text(file.canonical);
  if (!label)
    return fail(kUnsupportedFileText);
  // The limit counts UTF-8 bytes, not characters: 81 two-byte letters make 162 bytes and are
  // refused.
  if (label->size() > kMaxLabelBytes || text::contains_control(*label))
    return fail(kUnsupportedFilenameText);
  CALDERMOSS_TRY(reference, new_reference());
  CALDERMOSS_TRY(sum, executable_digest(file));
  std::string path = file.canonical.native();
  // A valid label does not prove this, since a parent directory's name may hold other bytes. The
  // path has to be UTF-8 because it is stored as a JSON string.
  if (!text::is_valid_utf8(path))
    return fail(kUnsupportedFileText);
  return StoredExecutable{std::move(reference), std::move(path), std::move(*label), std::move(sum)};
}

std::expected<std::string, std::string> verify_stored(const StoredExecutable& record) {
  // The path is resolved afresh, so the result can differ from record.path if a parent directory
  // has since become a link. The reference and the label take no part in this check.
  CALDERMOSS_TRY(file, validate_executable(fs::path(record.path)));
  CALDERMOSS_TRY(sum, executable_digest(file));
  // Catches content rewritten in place, which the device and inode comparison cannot see: those
  // numbers were taken moments ago from the file as it is now.
  if (sum != record.digest)
    return fail(kChangedText);
  std::string path = file.canonical.native();
  if (!text::is_valid_utf8(path))
    return fail(kUnsupportedFileText);
  return path;
}

}  // namespace caldermoss::mcp_connections::executable
