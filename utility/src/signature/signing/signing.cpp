#include "signature/signing/signing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "json/strict_json.hpp"
#include "result/try.hpp"
#include "signature/signature.hpp"

namespace caldermoss::utility::signature::signing {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::expected<void, std::string> write_replacing(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
      return fail(temporary.native() + ": cannot be written");
  }
  std::error_code ec;
  fs::permissions(temporary,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  fs::rename(temporary, path, ec);
  if (ec)
    return fail(path.native() + ": cannot be written");
  return {};
}

}  // namespace

std::expected<void, std::string> sign_installation(
    const fs::path& installation, std::span<const std::string> files, std::string_view identifier,
    std::string_view team, std::string_view key_id,
    const runtime::manifest_signing::SigningKey& key) {
  json::Value signer = json::Value::object();
  signer["teamIdentifier"] = std::string(team);
  signer["keyId"] = std::string(key_id);
  signer["publicKeyPem"] = key.public_key_pem();
  std::error_code ec;
  fs::create_directories(installation / fs::path(kSignerPath).parent_path(), ec);
  CALDERMOSS_CHECK(write_replacing(installation / kSignerPath, signer.dump(2) + "\n"));

  std::vector<std::string> sealed(files.begin(), files.end());
  sealed.emplace_back(kSignerPath);
  json::Value list = json::Value::array();
  for (const std::string& relative : sealed) {
    CALDERMOSS_TRY(fd, signature::detail::open_plain(installation, relative, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(relative + ": not a plain file");
    CALDERMOSS_TRY(sha, signature::detail::digest(fd.get(), relative));
    json::Value item = json::Value::object();
    item["path"] = relative;
    item["size"] = static_cast<std::uint64_t>(st.st_size);
    item["sha256"] = sha;
    list.push_back(std::move(item));
  }
  json::Value document = json::Value::object();
  document["schemaVersion"] = kSchemaVersion;
  document["identifier"] = std::string(identifier);
  document["teamIdentifier"] = std::string(team);
  document["files"] = std::move(list);
  document["signature"] = json::Value::object({{"keyId", ""}, {"value", ""}});
  auto signed_document = runtime::manifest_signing::sign_manifest(std::move(document), key_id, key);
  if (!signed_document)
    return fail("cannot sign: " + signed_document.error().message);
  return write_replacing(installation / kManifestPath, signed_document->dump(2) + "\n");
}

}  // namespace caldermoss::utility::signature::signing
