#include "updates/catalog/contracts/catalog_contracts.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::updates::catalog_contracts {

namespace {

using json::ReadError;
namespace record = json::record;
using record::Text;
using record::U64;
using U8 = record::Int<std::uint8_t>;

// Every member required, no other member, objects only.
constexpr record::Options kShape{.array_form = false, .located = true};

// A name the catalog may not hold is a value it may not hold, not a wrong type.
using EnvironmentName = record::Name<Environment, "not a known name">;
using TargetName = record::Name<AppTarget, "not a known name">;

constexpr auto kArtifact =
    record::fields<ArtifactRef>(kShape, record::required<Text>("url", &ArtifactRef::url),
                                record::required<Text>("sha256", &ArtifactRef::sha256),
                                record::required<U64>("size", &ArtifactRef::size));
using Artifact = record::Of<kArtifact>;

constexpr auto kService =
    record::fields<Service>(kShape, record::required<Text>("origin", &Service::origin),
                            record::required<Text>("projectId", &Service::project_id));

constexpr auto kFeedback = record::fields<FeedbackService>(
    kShape, record::required<Text>("origin", &FeedbackService::origin),
    record::required<Text>("workspaceId", &FeedbackService::workspace_id),
    record::required<Text>("appId", &FeedbackService::app_id));

constexpr auto kServices = record::fields<Services>(
    kShape, record::nullable<record::Of<kService>>("sentry", &Services::sentry),
    record::nullable<record::Of<kService>>("posthog", &Services::posthog),
    record::nullable<record::Of<kFeedback>>("featurebase", &Services::featurebase));

constexpr auto kUpdater =
    record::fields<UpdaterRef>(kShape, record::required<Text>("url", &UpdaterRef::url),
                               record::required<Text>("sha256", &UpdaterRef::sha256),
                               record::required<U64>("size", &UpdaterRef::size),
                               record::required<Text>("signature", &UpdaterRef::signature));

constexpr auto kRuntime = record::fields<RuntimeRef>(
    kShape, record::required<Text>("target", &RuntimeRef::target),
    record::required<Text>("version", &RuntimeRef::version),
    record::required<Text>("buildId", &RuntimeRef::build_id),
    record::required<Artifact>("manifest", &RuntimeRef::manifest),
    record::required<Artifact>("archive", &RuntimeRef::archive),
    record::required<U64>("installedBytes", &RuntimeRef::installed_bytes));

constexpr auto kCompliance =
    record::fields<Compliance>(kShape, record::required<Artifact>("sbom", &Compliance::sbom),
                               record::required<Artifact>("licenses", &Compliance::licenses));

constexpr auto kTarget = record::fields<TargetRecord>(
    kShape, record::required<Text>("minimumOs", &TargetRecord::minimum_os),
    record::required<Artifact>("installer", &TargetRecord::installer),
    record::required<record::Of<kUpdater>>("updater", &TargetRecord::updater),
    record::required<record::Of<kRuntime>>("runtime", &TargetRecord::runtime),
    record::required<record::Of<kCompliance>>("compliance", &TargetRecord::compliance));

// The targets object: each member named by a target, in the order given.
struct Targets {
  using type = std::map<AppTarget, TargetRecord>;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    if (!v.is_object())
      return std::unexpected(record::not_an_object(path));
    type out;
    for (const auto& [name, entry] : v.items()) {
      const std::string entry_path = record::member_path(path, name);
      CALDERMOSS_TRY(target, TargetName::read(json::Value(name), entry_path));
      CALDERMOSS_TRY(target_record, record::Of<kTarget>::read(entry, entry_path));
      out.emplace(target, std::move(target_record));
    }
    return out;
  }
  static void write(const type& targets, json::Value& out) {
    out = json::Value::object();
    for (const auto& [target, target_record] : targets)
      record::Of<kTarget>::write(target_record, out[std::string(to_string(target))]);
  }
};

constexpr auto kNotes =
    record::fields<NotesRef>(kShape, record::required<Text>("url", &NotesRef::url),
                             record::required<Text>("sha256", &NotesRef::sha256),
                             record::required<U64>("size", &NotesRef::size),
                             record::required<Text>("reference", &NotesRef::reference));

using RR = ReleaseRecord;
constexpr auto kRelease = record::fields<RR>(
    kShape, record::required<Text>("kind", &RR::kind),
    record::required<U8>("schemaVersion", &RR::schema_version),
    record::required<EnvironmentName>("environment", &RR::environment),
    record::required<Text>("channel", &RR::channel),
    record::required<U64>("generation", &RR::generation),
    record::required<Text>("appVersion", &RR::app_version), record::required<Text>("tag", &RR::tag),
    record::required<Text>("sourceCommit", &RR::source_commit),
    record::required<Text>("releasePRMergeSha", &RR::release_pr_merge_sha),
    record::required<Text>("exactCandidateSha", &RR::exact_candidate_sha),
    record::required<U64>("issuedAt", &RR::issued_at),
    record::required<U64>("expiresAt", &RR::expires_at),
    record::required<record::Of<kNotes>>("notes", &RR::notes),
    record::required<record::Of<kServices>>("services", &RR::services),
    record::required<record::List<TargetName>>("supportedTargets", &RR::supported_targets),
    record::required<Targets>("targets", &RR::targets),
    record::required<Artifact>("qualification", &RR::qualification));

constexpr auto kEnvelope = record::fields<Envelope>(
    kShape, record::required<U8>("schemaVersion", &Envelope::schema_version),
    record::required<Text>("algorithm", &Envelope::algorithm),
    record::required<Text>("keyId", &Envelope::key_id),
    record::required<Text>("payload", &Envelope::payload),
    record::required<Text>("signature", &Envelope::signature));

constexpr auto kReference = record::fields<CatalogReference>(
    kShape, record::required<U8>("schemaVersion", &CatalogReference::schema_version),
    record::required<U64>("generation", &CatalogReference::generation),
    record::required<Text>("url", &CatalogReference::url),
    record::required<Text>("sha256", &CatalogReference::sha256));

constexpr auto kKey =
    record::fields<CatalogKey>(kShape, record::required<Text>("keyId", &CatalogKey::key_id),
                               record::required<Text>("publicKeyPem", &CatalogKey::public_key_pem));

constexpr auto kTrust = record::fields<EnvironmentTrust>(
    kShape,
    record::required<record::List<record::Of<kKey>>>("catalogKeys",
                                                     &EnvironmentTrust::catalog_keys),
    record::nullable<Text>("updaterPublicKey", &EnvironmentTrust::updater_public_key),
    record::required<record::Of<kServices>>("services", &EnvironmentTrust::services));

}  // namespace

std::string_view runtime_target(AppTarget target) {
  switch (target) {
    case AppTarget::darwin_aarch64:
      return "macos-arm64";
    case AppTarget::darwin_x86_64:
      return "macos-x64";
    case AppTarget::windows_x86_64:
      return "windows-x64";
    case AppTarget::linux_x86_64:
      return "linux-x64";
  }
  return {};
}

std::string_view to_string(Environment environment) {
  return named_enum::to_string(environment);
}
std::string_view to_string(AppTarget target) {
  return named_enum::to_string(target);
}
std::optional<Environment> environment_from_string(std::string_view text) {
  return named_enum::from_string<Environment>(text);
}
std::optional<AppTarget> target_from_string(std::string_view text) {
  return named_enum::from_string<AppTarget>(text);
}

std::expected<Envelope, ReadError> read_envelope(const json::Value& value) {
  return record::read(kEnvelope, value);
}

std::expected<ReleaseRecord, ReadError> read_release_record(const json::Value& value) {
  return record::read(kRelease, value);
}

std::expected<Services, ReadError> read_services(const json::Value& value) {
  return record::read(kServices, value);
}

std::expected<ArtifactRef, ReadError> read_artifact(const json::Value& value,
                                                    std::string_view path) {
  return record::Of<kArtifact>::read(value, path);
}

std::expected<CatalogReference, ReadError> read_catalog_reference(const json::Value& value,
                                                                  std::string_view path) {
  return record::Of<kReference>::read(value, path);
}

std::expected<EnvironmentTrust, ReadError> read_environment_trust(const json::Value& value,
                                                                  std::string_view path) {
  return record::Of<kTrust>::read(value, path);
}

json::Value to_json(const CatalogReference& reference) {
  return record::write(kReference, reference);
}

json::Value to_json(const ArtifactRef& artifact) {
  return record::write(kArtifact, artifact);
}

}  // namespace caldermoss::updates::catalog_contracts
