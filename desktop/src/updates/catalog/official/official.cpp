#include "updates/catalog/official/official.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "runtime/requirements/requirements.hpp"

namespace caldermoss::updates::official {

namespace updater = platform::updater;

Host running_host() {
  return Host{std::string(runtime::requirements::build::app_version()),
              updater::installation_root()};
}

std::expected<Update, UpdateError> restore(const VerifiedRelease& release,
                                           const catalog_contracts::CatalogTrust& trust,
                                           const Host& host) {
  const auto binding = release.binding();
  const auto artifact = release.artifact(catalog::ArtifactKind::updater);
  const std::string target(catalog_contracts::to_string(binding.app_target));
  const std::string endpoint = fmt::format("{}/releases/{}/feed-{}.json", trust.base,
                                           binding.app_version, binding.generation);
  nlohmann::json document = {
      {"version", binding.app_version},
      {"platforms",
       {{target, {{"url", artifact.url}, {"signature", release.updater_signature()}}}}}};

  if (!trust.trust.updater_public_key)
    return std::unexpected(UpdateError::unavailable);
  auto built = updater::Updater::build({*trust.trust.updater_public_key, target, endpoint,
                                        host.running_version, host.installation_root});
  if (!built)
    return std::unexpected(built.error().kind == updater::ErrorKind::key_invalid
                               ? UpdateError::trust_invalid
                               : UpdateError::catalog_invalid);
  auto update = built->restore(document.dump());
  if (!update)
    return std::unexpected(UpdateError::catalog_invalid);
  if (!*update)
    return std::unexpected(UpdateError::version_rejected);
  const Update& u = **update;
  if (u.download_url() != artifact.url || u.current_version() != host.running_version ||
      u.target() != target || u.version() != binding.app_version ||
      u.signature() != release.updater_signature())
    return std::unexpected(UpdateError::requirement_mismatch);
  return std::move(**update);
}

}  // namespace caldermoss::updates::official
