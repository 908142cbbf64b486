/*
 * Decides whether a downloaded catalog may be used as an update and exposes the chosen target's
 * data from it. verify_catalog_authenticity checks the bytes against the reference, the signature
 * and the record rules, then builds a VerifiedRelease that keeps the parsed release with the exact
 * bytes. verify_catalog runs that first and adds the checks that depend on the moment and the
 * machine: validity period, running version and generation floor. The accessors of VerifiedRelease
 * derive bindings and requirements from that one object, and the JSON functions read and write the
 * binding and the floor.
 */
#include "updates/catalog/catalog.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "updates/catalog/json/catalog_json.hpp"
#include "updates/catalog/trust/catalog_trust.hpp"
#include "updates/catalog/validation/catalog_validation.hpp"

namespace caldermoss::updates::catalog {

std::string digest(std::string_view bytes) {
  // SHA-256 over memory only fails when OpenSSL cannot allocate; no digest then matches.
  auto hex = digest::sha256_hex(bytes);
  return hex ? std::move(*hex) : std::string();
}

std::expected<std::uint64_t, UpdateError> unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // The sign is tested before the cast, because a negative count would wrap to a huge unsigned
  // number. A clock before 1970 is reported as expired, and fractions are dropped: 1.9 s gives 1.
  if (since < std::chrono::system_clock::duration::zero())
    return std::unexpected(UpdateError::expired);
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<std::uint64_t, UpdateError> unix_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

// Leaves out generation and catalog_sha256 on purpose of comparison: the same package listed in
// catalog generations 7 and 8 compares equal here, although the two bindings differ.
bool ReleaseBinding::same_package(const ReleaseBinding& a, const ReleaseBinding& b) {
  return a.environment == b.environment && a.channel == b.channel &&
         a.app_version == b.app_version && a.source_commit == b.source_commit &&
         a.app_target == b.app_target && a.updater_sha256 == b.updater_sha256 &&
         a.runtime == b.runtime;
}

namespace {

namespace record = json::record;
using record::Text;
using record::U64;

constexpr record::Options kShape{.array_form = false, .located = true};

using B = ReleaseBinding;
// One table drives both to_json and read_binding, so the two directions cannot drift apart.
// Renaming a member here also changes which already written bindings can be read, since every
// member is required.
constexpr auto kBinding =
    record::fields<B>(kShape,
                      record::required<record::Name<Environment, "not an environment">>(
                          "environment", &B::environment),
                      record::required<Text>("channel", &B::channel),
                      record::required<U64>("generation", &B::generation),
                      record::required<Text>("catalogSha256", &B::catalog_sha256),
                      record::required<Text>("appVersion", &B::app_version),
                      record::required<Text>("sourceCommit", &B::source_commit),
                      record::required<record::Name<AppTarget, "not an application target">>(
                          "appTarget", &B::app_target),
                      record::required<Text>("updaterSha256", &B::updater_sha256),
                      record::required<record::Calls<runtime::requirements::read_required_runtime>>(
                          "runtime", &B::runtime));

constexpr auto kFloor = record::fields<CatalogFloor>(
    kShape, record::required<U64>("generation", &CatalogFloor::generation),
    record::required<Text>("envelopeSha256", &CatalogFloor::envelope_sha256));

}  // namespace

json::Value to_json(const ReleaseBinding& binding) {
  return record::write(kBinding, binding);
}

std::expected<ReleaseBinding, json::ReadError> read_binding(const json::Value& value,
                                                            std::string_view path) {
  return record::Of<kBinding>::read(value, path);
}

json::Value to_json(const CatalogFloor& floor) {
  return record::write(kFloor, floor);
}

std::expected<CatalogFloor, json::ReadError> read_floor(const json::Value& value,
                                                        std::string_view path) {
  return record::Of<kFloor>::read(value, path);
}

}  // namespace caldermoss::updates::catalog

namespace caldermoss::updates::catalog {

namespace {

// Bounds the base64 text before it is decoded: 700000 characters decode to at most 525000 bytes.
constexpr std::size_t kMaxPayloadText = 700000;
// 64 signature bytes take 22 groups of four base64 characters, padding included, which makes 88.
constexpr std::size_t kSignatureText = 88;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

}  // namespace

VerifiedRelease::VerifiedRelease(ReleaseRecord release, std::string catalog_sha256,
                                 std::string catalog_bytes, AppTarget app_target)
    : release_(std::move(release)),
      catalog_sha256_(std::move(catalog_sha256)),
      catalog_bytes_(std::move(catalog_bytes)),
      app_target_(app_target) {}

const catalog_contracts::TargetRecord& VerifiedRelease::target() const {
  // at() finds its entry because verify_catalog_authenticity checks that the target is listed
  // before it constructs the release. The reference points into this object and must not outlive
  // it.
  return release_.targets.at(app_target_);
}

RequiredRuntime VerifiedRelease::required_runtime() const {
  const auto& runtime = target().runtime;
  // The initializer is positional, so its order must follow the member order of RequiredRuntime;
  // note that the manifest digest comes before the archive digest.
  return RequiredRuntime{runtime.target,          runtime.version,        runtime.build_id,
                         runtime.manifest.sha256, runtime.archive.sha256, runtime.archive.size,
                         runtime.installed_bytes};
}

AppRuntimeRequirement VerifiedRelease::app_requirement() const {
  return AppRuntimeRequirement{std::string(runtime::requirements::kRequirementKind),
                               1,
                               release_.app_version,
                               release_.source_commit,
                               std::string(catalog_contracts::to_string(app_target_)),
                               required_runtime()};
}

// Ties the package to the catalog it came from: the digest is that of the whole envelope, while
// the version, commit and updater digest come from the signed release inside it.
ReleaseBinding VerifiedRelease::binding() const {
  return ReleaseBinding{release_.environment, release_.channel,        release_.generation,
                        catalog_sha256_,      release_.app_version,    release_.source_commit,
                        app_target_,          target().updater.sha256, required_runtime()};
}

const std::string& VerifiedRelease::updater_signature() const {
  return target().updater.signature;
}

ArtifactRef VerifiedRelease::artifact(ArtifactKind kind) const {
  switch (kind) {
    case ArtifactKind::updater:
      return target().updater.artifact();
    case ArtifactKind::runtime_manifest:
      return target().runtime.manifest;
    case ArtifactKind::runtime_archive:
      return target().runtime.archive;
  }
  // Covers a kind outside the enumerators, which gets an empty reference.
  return {};
}

// The period includes its start and excludes its end: issued at 100 and expiring at 200, it is
// valid at 100 and 199 but not at 200.
bool VerifiedRelease::valid_at(std::uint64_t now) const {
  return release_.issued_at <= now && now < release_.expires_at;
}

// Establishes who signed the catalog and that it is the one referred to, without looking at the
// clock, the running version or the floor. Success therefore does not mean the release may be
// installed now; verify_catalog adds those checks.
std::expected<VerifiedRelease, UpdateError> verify_catalog_authenticity(
    std::string_view bytes, const CatalogReference& reference, const CatalogTrust& trust,
    AppTarget app_target) {
  using catalog_validation::decode_base64;
  using catalog_validation::encode_base64;
  // Without any catalog key nothing could be verified, so this is reported as unavailable before
  // the input is judged.
  if (trust.trust.catalog_keys.empty())
    return fail(UpdateError::unavailable);
  if (reference.schema_version != 1 || reference.generation < 1 ||
      reference.generation > catalog_contracts::kMaxCount ||
      !catalog_validation::digest_text(reference.sha256))
    return fail(UpdateError::catalog_invalid);
  // The address must carry the same generation as the reference: generation 12 requires the path
  // /catalogs/12/catalog.json under the trusted base.
  CALDERMOSS_CHECK(catalog_validation::artifact_url(
      reference.url, trust.base,
      "/catalogs/" + std::to_string(reference.generation) + "/catalog.json"));
  CALDERMOSS_TRY(document, catalog_json::parse(bytes, kMaxCatalogBytes));
  // The digest ties these exact bytes to the reference, and the canonical check allows only one
  // way to write the same document.
  if (digest(bytes) != reference.sha256 || !catalog_json::is_canonical(bytes, document))
    return fail(UpdateError::catalog_invalid);
  auto envelope = catalog_contracts::read_envelope(document);
  if (!envelope)
    return fail(UpdateError::catalog_invalid);
  // The text lengths are tested before decoding, so oversized input is refused without the work of
  // decoding it.
  if (envelope->schema_version != 1 || envelope->algorithm != "ed25519" ||
      !catalog_validation::identifier(envelope->key_id) ||
      envelope->payload.size() > kMaxPayloadText || envelope->signature.size() != kSignatureText)
    return fail(UpdateError::catalog_invalid);
  const auto payload = decode_base64(envelope->payload);
  if (!payload)
    return fail(UpdateError::catalog_invalid);
  const auto signature = decode_base64(envelope->signature);
  if (!signature)
    return fail(UpdateError::signature_invalid);
  // Different base64 texts can stand for the same bytes where a decoder ignores spare bits: "QQ=="
  // and "QR==" would both give the letter A. Encoding again and comparing accepts one spelling
  // only.
  if (encode_base64(*payload) != envelope->payload ||
      encode_base64(*signature) != envelope->signature)
    return fail(UpdateError::catalog_invalid);
  CALDERMOSS_TRY(key, catalog_trust::key(trust, envelope->key_id));
  // The size needs its own test because 88 characters can also hold 65 or 66 bytes when there is
  // less padding. The signature covers the decoded payload, and it is verified before that payload
  // is parsed, so no release data is interpreted until its signer is known.
  if (signature->size() != 64 || !catalog_trust::verify(key, *payload, *signature))
    return fail(UpdateError::signature_invalid);
  CALDERMOSS_TRY(payload_value, catalog_json::parse(*payload, kMaxPayloadBytes));
  if (!catalog_json::is_canonical(*payload, payload_value))
    return fail(UpdateError::catalog_invalid);
  auto release = catalog_contracts::read_release_record(payload_value);
  if (!release)
    return fail(UpdateError::catalog_invalid);
  CALDERMOSS_CHECK(catalog_validation::record(*release, trust));
  // The reference's generation was not covered by the signature, so it must agree with the signed
  // one. The target check here is also what VerifiedRelease::target() depends on.
  if (release->generation != reference.generation || !release->targets.contains(app_target))
    return fail(UpdateError::target_mismatch);
  // The reference's digest can be stored as the catalog's own because it was compared with the
  // digest of these bytes above.
  return VerifiedRelease(std::move(*release), reference.sha256, std::string(bytes), app_target);
}

std::expected<VerifiedRelease, UpdateError> verify_catalog(std::string_view bytes,
                                                           const VerificationContext& context) {
  CALDERMOSS_TRY(verified, verify_catalog_authenticity(bytes, context.reference, context.trust,
                                                       context.app_target));
  if (!verified.valid_at(context.now))
    return fail(UpdateError::expired);
  CALDERMOSS_TRY(release_version, catalog_validation::version(verified.release().app_version));
  CALDERMOSS_TRY(running_version, catalog_validation::version(context.running_version));
  // Only an older release is refused; one equal to the running version passes.
  if (release_version < running_version)
    return fail(UpdateError::version_rejected);
  const auto generation = verified.release().generation;
  // The floor stops a return to an earlier catalog. With a floor at generation 7, generation 6 is
  // refused, 8 passes, and 7 passes only with the very digest recorded in the floor, so two
  // different catalogs cannot share a generation. The floor is only compared here, not raised.
  if (generation < context.floor.generation ||
      (generation == context.floor.generation &&
       verified.catalog_sha256() != context.floor.envelope_sha256))
    return fail(UpdateError::replay_rejected);
  return verified;
}

}  // namespace caldermoss::updates::catalog
