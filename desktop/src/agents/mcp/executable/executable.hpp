#pragma once

// The local server programs that stdio connections run: the name and file rules a picked program
// must pass, its pinned digest, the vault record that keeps it, and the check a stored record
// must pass again before each use.
//
// Every function here touches the filesystem and blocks: run them on the blocking pool.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::mcp_connections::executable {

inline constexpr std::string_view kRefusedNameText =
    "Choose an installed MCP server executable. Direct shells and package-install launchers are "
    "not supported.";
inline constexpr std::string_view kNotExecutableText = "Choose an existing executable file.";
inline constexpr std::string_view kUnsupportedFileText = "Choose a supported executable file.";
inline constexpr std::string_view kUnsupportedFilenameText =
    "Choose a supported executable filename.";
inline constexpr std::string_view kUnreadableText = "Selected executable cannot be read.";
inline constexpr std::string_view kChangedText =
    "The selected executable changed. Choose it again and review the settings.";
inline constexpr std::string_view kNoReferenceText =
    "Executable selection could not obtain a secure reference.";

inline constexpr std::string_view kReferencePrefix = "mcp-executable-";
inline constexpr std::size_t kReferenceSize = 79;
inline constexpr std::size_t kMaxLabelBytes = 160;

// One picked program as the vault keeps it.
struct StoredExecutable {
  std::string reference;  // "mcp-executable-" and 64 lower-case hexadecimal digits
  std::string path;       // canonical, UTF-8
  std::string label;      // the file name shown to the user
  std::string digest;     // SHA-256 of the content, lower-case hexadecimal

  friend bool operator==(const StoredExecutable&, const StoredExecutable&) = default;
};

// Compact JSON {"reference","path","label","digest"}.
secret::SecretString write_stored(const StoredExecutable& record);
// Exactly those four strings; nothing else, nothing twice, nothing after the object.
std::expected<StoredExecutable, json::ReadError> read_stored(std::string_view text);

// 79 bytes: the prefix, then 64 hexadecimal digits of either case.
bool valid_reference(std::string_view reference);
// A fresh reference from 32 bytes of the system's random source.
std::expected<std::string, std::string> new_reference();

// Refuses shells, command launchers and package runners by the file name of `path`.
std::expected<void, std::string> validate_executable_name(const std::filesystem::path& path);

// A file that passed the file rule: where it really is, and which file it was when looked at.
struct CheckedFile {
  std::filesystem::path canonical;
  dev_t device = 0;
  ino_t inode = 0;
};

// The name rule, then the path itself (a final link is not followed) must be a regular file with
// an execute bit, then the canonical path must pass the name rule too.
std::expected<CheckedFile, std::string> validate_executable(const std::filesystem::path& path);

// SHA-256 of the checked file. It is opened once, without following a link and without blocking,
// and that descriptor must still be the regular executable file the check saw (same device and
// inode) before a byte is read: a FIFO or another file swapped in meanwhile is refused.
std::expected<std::string, std::string> executable_digest(const CheckedFile& file);

// A new record for the picked path: file rule, label, reference, digest.
std::expected<StoredExecutable, std::string> capture_executable(
    const std::filesystem::path& picked);

// A stored record before use: the same file rule, and the same digest. The canonical path.
std::expected<std::string, std::string> verify_stored(const StoredExecutable& record);

}  // namespace caldermoss::mcp_connections::executable
