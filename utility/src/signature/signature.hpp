#pragma once

// The signed manifest of an installation. `share/caldermoss` holds two files:
//   installation-signer.json    {"teamIdentifier","keyId","publicKeyPem"}: who signs it
//   installation.manifest.json  {"schemaVersion","identifier","teamIdentifier",
//                                "files":[{"path","size","sha256"}],"signature":{"keyId","value"}}
// The manifest lists the installation's programs and the signer file with their digests; its
// signature is Ed25519 over its canonical form. A bundle counts as signed by a team when its
// manifest verifies with the key of that team's signer.
//
// Reasons returned here are for the checker's own output; they are not user texts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd/unique_fd.hpp"

namespace caldermoss::utility::signature {

inline constexpr std::string_view kSignerPath = "share/caldermoss/installation-signer.json";
inline constexpr std::string_view kManifestPath = "share/caldermoss/installation.manifest.json";
inline constexpr std::uint64_t kSchemaVersion = 1;
// What every signed installation lists.
inline constexpr std::string_view kRequiredFiles[] = {"bin/app", "bin/caldermoss-utility"};

struct Signer {
  std::string team;
  std::string key_id;
  std::string public_key_pem;
};

struct FileEntry {
  std::string path;  // relative to the installation, "/"-separated
  std::uint64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::string identifier;
  std::string team;
  std::vector<FileEntry> files;
  std::string key_id;
  std::string signature;
  std::string bytes;  // as read, for checking the signature
};

std::expected<Signer, std::string> read_signer(const std::filesystem::path& installation);
std::expected<Manifest, std::string> read_manifest(const std::filesystem::path& installation);

// The manifest's signature made by `signer`, for the signer's team.
std::expected<void, std::string> check_signature(const Manifest& manifest, const Signer& signer);

// Every listed file: a plain path inside the installation, reached without following any link,
// a regular file with one link, of the listed size and digest. Each required file is listed
// once. `executable`, when open, is read in place of `bin/app` and must be that very file.
std::expected<void, std::string> check_files(const std::filesystem::path& installation,
                                             const Manifest& manifest,
                                             std::optional<int> executable = std::nullopt);

namespace detail {
// For the signing tool: `relative` opened below `root` without following links, and the digest
// of an open file.
std::expected<unique_fd::UniqueFd, std::string> open_plain(const std::filesystem::path& root,
                                                           std::string_view relative, int flags);
std::expected<std::string, std::string> digest(int fd, std::string_view relative);
}  // namespace detail

}  // namespace caldermoss::utility::signature
