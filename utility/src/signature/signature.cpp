#include "signature/signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "digest/digest.hpp"
#include "json/strict_json.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "runtime/manifest/manifest.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::utility::signature {
namespace {

namespace fs = std::filesystem;
using unique_fd::UniqueFd;

// Both records are small; anything larger is not ours.
constexpr std::uint64_t kMaxRecordBytes = 1u << 20;

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::vector<std::string_view> components(std::string_view relative) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t slash = relative.find('/');
    out.push_back(relative.substr(0, slash));
    if (slash == std::string_view::npos)
      return out;
    relative.remove_prefix(slash + 1);
  }
}

bool plain_relative(std::string_view relative) {
  if (relative.empty())
    return false;
  for (const auto part : components(relative))
    if (!owned_files::valid_name(part))
      return false;
  return true;
}

// Opens `relative` below `root` one component at a time, never following a link.
std::expected<UniqueFd, std::string> open_beneath(const fs::path& root, std::string_view relative,
                                                  int flags) {
  if (!plain_relative(relative))
    return fail(std::string(relative) + ": not a plain path inside the installation");
  UniqueFd current(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current)
    return fail(root.native() + ": cannot be opened");
  const auto parts = components(relative);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string name(parts[i]);
    const bool last = i + 1 == parts.size();
    UniqueFd next(::openat(current.get(), name.c_str(),
                           (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
    if (!next)
      return fail(std::string(relative) + ": missing or not a plain entry");
    current = std::move(next);
  }
  return current;
}

std::expected<std::string, std::string> read_record_file(const fs::path& installation,
                                                         std::string_view relative) {
  const fs::path rel(relative);
  CALDERMOSS_TRY(directory,
                 open_beneath(installation, rel.parent_path().native(), O_RDONLY | O_DIRECTORY));
  auto bytes = owned_files::read_capped(directory.get(), rel.filename().native(), kMaxRecordBytes,
                                        owned_files::Ownership::any);
  if (!bytes)
    return fail(std::string(relative) + ": cannot be read");
  return std::move(*bytes);
}

// The digest of a whole open file, read by position so that a shared offset does not matter.
std::expected<std::string, std::string> digest_of(int fd, std::string_view relative) {
  digest::Sha256 sha;
  std::array<std::byte, 64 * 1024> buffer{};
  off_t offset = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(std::string(relative) + ": cannot be read");
    if (n == 0)
      break;
    sha.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  auto done = sha.finish();
  if (!done)
    return fail(std::string(relative) + ": cannot be digested");
  return digest::hex(std::span<const unsigned char>(*done));
}

}  // namespace

namespace detail {
std::expected<UniqueFd, std::string> open_plain(const fs::path& root, std::string_view relative,
                                                int flags) {
  return open_beneath(root, relative, flags);
}
std::expected<std::string, std::string> digest(int fd, std::string_view relative) {
  return digest_of(fd, relative);
}
}  // namespace detail

std::expected<Signer, std::string> read_signer(const fs::path& installation) {
  CALDERMOSS_TRY(bytes, read_record_file(installation, kSignerPath));
  auto signer = json::read_record<Signer>(
      bytes, {.max_bytes = kMaxRecordBytes},
      [](json::ObjectReader& r) -> std::expected<Signer, json::ReadError> {
        Signer out;
        CALDERMOSS_TRY_ASSIGN(out.team, r.string("teamIdentifier"));
        CALDERMOSS_TRY_ASSIGN(out.key_id, r.string("keyId"));
        CALDERMOSS_TRY_ASSIGN(out.public_key_pem, r.string("publicKeyPem"));
        return out;
      });
  if (!signer)
    return fail(std::string(kSignerPath) + ": not a signer record");
  return std::move(*signer);
}

std::expected<Manifest, std::string> read_manifest(const fs::path& installation) {
  CALDERMOSS_TRY(bytes, read_record_file(installation, kManifestPath));
  auto document = json::parse(bytes, {.max_bytes = kMaxRecordBytes});
  if (!document)
    return fail(std::string(kManifestPath) + ": not JSON");
  auto manifest = [&]() -> std::expected<Manifest, json::ReadError> {
    CALDERMOSS_TRY(r, json::ObjectReader::over(*document));
    CALDERMOSS_TRY(version, r.u64("schemaVersion"));
    if (version != kSchemaVersion)
      return std::unexpected(json::ReadError::invalid("schemaVersion", "unknown version"));
    Manifest out;
    CALDERMOSS_TRY_ASSIGN(out.identifier, r.string("identifier"));
    CALDERMOSS_TRY_ASSIGN(out.team, r.string("teamIdentifier"));
    CALDERMOSS_TRY(list, r.array("files"));
    for (std::size_t i = 0; i < list.size(); ++i) {
      CALDERMOSS_TRY(item, list.object(i));
      FileEntry entry;
      CALDERMOSS_TRY_ASSIGN(entry.path, item.string("path"));
      CALDERMOSS_TRY_ASSIGN(entry.size, item.u64("size"));
      CALDERMOSS_TRY_ASSIGN(entry.sha256, item.string("sha256"));
      CALDERMOSS_CHECK(item.finish());
      out.files.push_back(std::move(entry));
    }
    CALDERMOSS_TRY(signed_by, r.object("signature"));
    CALDERMOSS_TRY_ASSIGN(out.key_id, signed_by.string("keyId"));
    CALDERMOSS_TRY_ASSIGN(out.signature, signed_by.string("value"));
    CALDERMOSS_CHECK(signed_by.finish());
    CALDERMOSS_CHECK(r.finish());
    return out;
  }();
  if (!manifest)
    return fail(std::string(kManifestPath) + ": not a manifest record");
  manifest->bytes = std::move(bytes);
  return std::move(*manifest);
}

std::expected<void, std::string> check_signature(const Manifest& manifest, const Signer& signer) {
  if (manifest.key_id != signer.key_id || manifest.team != signer.team)
    return fail("signed by another signer");
  const auto document = json::parse(manifest.bytes, {.max_bytes = kMaxRecordBytes});
  if (!document || !runtime::manifest::verify_document_signature(*document, manifest.signature,
                                                                 signer.public_key_pem))
    return fail("invalid signature");
  return {};
}

std::expected<void, std::string> check_files(const fs::path& installation, const Manifest& manifest,
                                             std::optional<int> executable) {
  std::set<std::string_view> listed;
  for (const FileEntry& entry : manifest.files) {
    if (!listed.insert(entry.path).second)
      return fail(entry.path + ": listed twice");
  }
  for (const auto required : kRequiredFiles)
    if (!listed.contains(required))
      return fail(std::string(required) + ": not sealed");
  for (const FileEntry& entry : manifest.files) {
    CALDERMOSS_TRY(fd, open_beneath(installation, entry.path, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
      return fail(entry.path + ": not a plain file");
    int source = fd.get();
    if (executable && entry.path == kRequiredFiles[0]) {
      struct stat handed {};
      if (::fstat(*executable, &handed) != 0 || handed.st_dev != st.st_dev ||
          handed.st_ino != st.st_ino)
        return fail(entry.path + ": not the file that was handed over");
      source = *executable;
    }
    if (static_cast<std::uint64_t>(st.st_size) != entry.size)
      return fail(entry.path + ": a sealed file was modified");
    CALDERMOSS_TRY(sha, digest_of(source, entry.path));
    if (sha != entry.sha256)
      return fail(entry.path + ": a sealed file was modified");
  }
  return {};
}

}  // namespace caldermoss::utility::signature
