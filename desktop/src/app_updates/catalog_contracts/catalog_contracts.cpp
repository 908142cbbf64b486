/*
 * Reads the catalog's JSON documents into typed records and writes two of them back. The public
 * read functions open an ObjectReader over a whole value; the helpers in the unnamed namespace
 * continue from a reader that is already open, so nested objects share one way of reading. Each
 * object ends with finish(), which refuses members nobody took, and the first error returns at
 * once. What is checked is shape and known names: digests, URLs, times and versions are stored as
 * they come, and judging them is left to the caller.
 */
#include "app_updates/catalog_contracts/catalog_contracts.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "result/try.hpp"

namespace caldermoss::app_updates::catalog_contracts {

namespace {

using json::ObjectReader;
using json::ReadError;

// Takes the whole object and finishes it, so it suits only objects with exactly these three
// members. One that carries more, such as the updater or the notes, has to be read member by
// member.
std::expected<ArtifactRef, ReadError> artifact_from(ObjectReader& r) {
  ArtifactRef out;
  CALDERMOSS_TRY_ASSIGN(out.url, r.string("url"));
  CALDERMOSS_TRY_ASSIGN(out.sha256, r.string("sha256"));
  CALDERMOSS_TRY_ASSIGN(out.size, r.u64("size"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

std::expected<ArtifactRef, ReadError> artifact_member(ObjectReader& parent, std::string_view name) {
  CALDERMOSS_TRY(r, parent.object(name));
  return artifact_from(r);
}

std::expected<Service, ReadError> service_from(ObjectReader& r) {
  Service out;
  CALDERMOSS_TRY_ASSIGN(out.origin, r.string("origin"));
  CALDERMOSS_TRY_ASSIGN(out.project_id, r.string("projectId"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// A member that must be present and may be null.
std::expected<std::optional<ObjectReader>, ReadError> nullable_object(ObjectReader& parent,
                                                                      std::string_view name) {
  // Past this check the member is known to be present, so an empty result means it was null.
  // Leaving a service out is therefore an error, while switching it off takes an explicit null.
  if (!parent.has(name)) {
    // Reported the way a required member is.
    CALDERMOSS_CHECK(parent.value(name));
  }
  return parent.optional_object(name);
}

std::expected<Services, ReadError> services_from(ObjectReader& r) {
  Services out;
  CALDERMOSS_TRY(sentry, nullable_object(r, "sentry"));
  if (sentry) {
    CALDERMOSS_TRY_ASSIGN(out.sentry, service_from(*sentry));
  }
  CALDERMOSS_TRY(posthog, nullable_object(r, "posthog"));
  if (posthog) {
    CALDERMOSS_TRY_ASSIGN(out.posthog, service_from(*posthog));
  }
  CALDERMOSS_TRY(featurebase, nullable_object(r, "featurebase"));
  if (featurebase) {
    // Feedback is identified by a workspace and an app instead of a project, so service_from
    // cannot read it. It is filled in a local and stored once its object has been finished.
    FeedbackService f;
    CALDERMOSS_TRY_ASSIGN(f.origin, featurebase->string("origin"));
    CALDERMOSS_TRY_ASSIGN(f.workspace_id, featurebase->string("workspaceId"));
    CALDERMOSS_TRY_ASSIGN(f.app_id, featurebase->string("appId"));
    CALDERMOSS_CHECK(featurebase->finish());
    out.featurebase = std::move(f);
  }
  CALDERMOSS_CHECK(r.finish());
  return out;
}

std::expected<TargetRecord, ReadError> target_from(ObjectReader& r) {
  TargetRecord out;
  CALDERMOSS_TRY_ASSIGN(out.minimum_os, r.string("minimumOs"));
  CALDERMOSS_TRY_ASSIGN(out.installer, artifact_member(r, "installer"));
  {
    // The signature beside the three artifact members would make artifact_from fail in finish(),
    // hence the separate reading.
    CALDERMOSS_TRY(u, r.object("updater"));
    CALDERMOSS_TRY_ASSIGN(out.updater.url, u.string("url"));
    CALDERMOSS_TRY_ASSIGN(out.updater.sha256, u.string("sha256"));
    CALDERMOSS_TRY_ASSIGN(out.updater.size, u.u64("size"));
    CALDERMOSS_TRY_ASSIGN(out.updater.signature, u.string("signature"));
    CALDERMOSS_CHECK(u.finish());
  }
  {
    CALDERMOSS_TRY(rt, r.object("runtime"));
    // Kept as text and not compared with the target whose record this is; a mismatch between the
    // two reads without error.
    CALDERMOSS_TRY_ASSIGN(out.runtime.target, rt.string("target"));
    CALDERMOSS_TRY_ASSIGN(out.runtime.version, rt.string("version"));
    CALDERMOSS_TRY_ASSIGN(out.runtime.build_id, rt.string("buildId"));
    CALDERMOSS_TRY_ASSIGN(out.runtime.manifest, artifact_member(rt, "manifest"));
    CALDERMOSS_TRY_ASSIGN(out.runtime.archive, artifact_member(rt, "archive"));
    CALDERMOSS_TRY_ASSIGN(out.runtime.installed_bytes, rt.u64("installedBytes"));
    CALDERMOSS_CHECK(rt.finish());
  }
  {
    CALDERMOSS_TRY(c, r.object("compliance"));
    CALDERMOSS_TRY_ASSIGN(out.compliance.sbom, artifact_member(c, "sbom"));
    CALDERMOSS_TRY_ASSIGN(out.compliance.licenses, artifact_member(c, "licenses"));
    CALDERMOSS_CHECK(c.finish());
  }
  CALDERMOSS_CHECK(r.finish());
  return out;
}

ReadError unknown_name(const std::string& path) {
  return ReadError::invalid(path, "not a known name");
}

}  // namespace

std::string_view runtime_target(AppTarget target) {
  // With no default case, compilers that warn about unhandled enumerators can point here when a
  // target is added. The return after the switch is reached just by a value outside the four
  // listed, and yields an empty view.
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
// Text that names no environment gives an empty optional, not an error; the readers turn that into
// a ReadError because they know the member's path.
std::optional<Environment> environment_from_string(std::string_view text) {
  return named_enum::from_string<Environment>(text);
}
std::optional<AppTarget> target_from_string(std::string_view text) {
  return named_enum::from_string<AppTarget>(text);
}

std::expected<Envelope, ReadError> read_envelope(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value));
  Envelope out;
  // The version is stored but not compared here: an envelope marked 2 reads as well as one marked
  // 1, provided its members are the same five.
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY_ASSIGN(out.algorithm, r.string("algorithm"));
  CALDERMOSS_TRY_ASSIGN(out.key_id, r.string("keyId"));
  CALDERMOSS_TRY_ASSIGN(out.payload, r.string("payload"));
  CALDERMOSS_TRY_ASSIGN(out.signature, r.string("signature"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// Reads the record in one strict pass, so a single bad member anywhere, even in the entry of
// another platform, refuses the whole record. Relations between members are not looked at: an
// expiresAt earlier than issuedAt still reads, and supportedTargets is not matched against the
// keys of targets.
std::expected<ReleaseRecord, ReadError> read_release_record(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value));
  ReleaseRecord out;
  CALDERMOSS_TRY_ASSIGN(out.kind, r.string("kind"));
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY(environment, r.string("environment"));
  const auto parsed_environment = environment_from_string(environment);
  if (!parsed_environment)
    return std::unexpected(unknown_name(r.member_path("environment")));
  out.environment = *parsed_environment;
  CALDERMOSS_TRY_ASSIGN(out.channel, r.string("channel"));
  CALDERMOSS_TRY_ASSIGN(out.generation, r.u64("generation"));
  CALDERMOSS_TRY_ASSIGN(out.app_version, r.string("appVersion"));
  CALDERMOSS_TRY_ASSIGN(out.tag, r.string("tag"));
  CALDERMOSS_TRY_ASSIGN(out.source_commit, r.string("sourceCommit"));
  CALDERMOSS_TRY_ASSIGN(out.release_pr_merge_sha, r.string("releasePRMergeSha"));
  CALDERMOSS_TRY_ASSIGN(out.exact_candidate_sha, r.string("exactCandidateSha"));
  CALDERMOSS_TRY_ASSIGN(out.issued_at, r.u64("issuedAt"));
  CALDERMOSS_TRY_ASSIGN(out.expires_at, r.u64("expiresAt"));
  {
    // Like the updater, the notes carry a fourth member, `reference`, so they cannot go through
    // artifact_member.
    CALDERMOSS_TRY(n, r.object("notes"));
    CALDERMOSS_TRY_ASSIGN(out.notes.url, n.string("url"));
    CALDERMOSS_TRY_ASSIGN(out.notes.sha256, n.string("sha256"));
    CALDERMOSS_TRY_ASSIGN(out.notes.size, n.u64("size"));
    CALDERMOSS_TRY_ASSIGN(out.notes.reference, n.string("reference"));
    CALDERMOSS_CHECK(n.finish());
  }
  {
    CALDERMOSS_TRY(s, r.object("services"));
    CALDERMOSS_TRY_ASSIGN(out.services, services_from(s));
  }
  {
    CALDERMOSS_TRY(list, r.array("supportedTargets"));
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Order and repeats are kept: a list that names one target twice yields two entries. The
      // index goes into the error path, so an unknown name can be traced to its place in the list.
      CALDERMOSS_TRY(name, list.string(i));
      const auto target = target_from_string(name);
      if (!target)
        return std::unexpected(unknown_name(list.element_path(i)));
      out.supported_targets.push_back(*target);
    }
  }
  {
    // The keys here are data, not fixed names, so the raw value is walked for them while a reader
    // over the same value does the strict reading. That reader is opened separately from `r`, so
    // it is given the path its errors should carry.
    CALDERMOSS_TRY(targets_value, r.value("targets"));
    CALDERMOSS_TRY(targets, ObjectReader::over(*targets_value, json::UnknownMembers::reject,
                                               r.member_path("targets")));
    for (const auto& [name, entry] : targets_value->items()) {
      // A target name this build does not know fails the record instead of being skipped.
      const auto target = target_from_string(name);
      if (!target)
        return std::unexpected(unknown_name(targets.member_path(name)));
      // Fetched through the reader and not from `entry`, so that the member counts as taken when
      // targets.finish() runs below.
      CALDERMOSS_TRY(entry_reader, targets.object(name));
      CALDERMOSS_TRY(record, target_from(entry_reader));
      out.targets.emplace(*target, std::move(record));
    }
    CALDERMOSS_CHECK(targets.finish());
  }
  CALDERMOSS_TRY_ASSIGN(out.qualification, artifact_member(r, "qualification"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

std::expected<Services, ReadError> read_services(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value));
  return services_from(r);
}

std::expected<ArtifactRef, ReadError> read_artifact(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value));
  return artifact_from(r);
}

std::expected<CatalogReference, ReadError> read_catalog_reference(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value));
  CatalogReference out;
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY_ASSIGN(out.generation, r.u64("generation"));
  CALDERMOSS_TRY_ASSIGN(out.url, r.string("url"));
  CALDERMOSS_TRY_ASSIGN(out.sha256, r.string("sha256"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// An empty catalogKeys list is accepted; the lookup in catalog_trust then answers `unavailable`
// for any key id.
std::expected<EnvironmentTrust, ReadError> read_environment_trust(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value));
  EnvironmentTrust out;
  CALDERMOSS_TRY(keys, r.array("catalogKeys"));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    CALDERMOSS_TRY(k, keys.object(i));
    CatalogKey key;
    CALDERMOSS_TRY_ASSIGN(key.key_id, k.string("keyId"));
    CALDERMOSS_TRY_ASSIGN(key.public_key_pem, k.string("publicKeyPem"));
    CALDERMOSS_CHECK(k.finish());
    out.catalog_keys.push_back(std::move(key));
  }
  // The member must be written even when there is no key: null is accepted and leaves the field
  // empty, while a missing member fails here.
  if (!r.has("updaterPublicKey"))
    CALDERMOSS_CHECK(r.value("updaterPublicKey"));
  CALDERMOSS_TRY_ASSIGN(out.updater_public_key, r.optional_string("updaterPublicKey"));
  CALDERMOSS_TRY(services, r.object("services"));
  CALDERMOSS_TRY_ASSIGN(out.services, services_from(services));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// Writes the same four names that read_catalog_reference requires; a name changed on one side
// alone makes stored references unreadable.
json::Value to_json(const CatalogReference& reference) {
  json::Value out = json::Value::object();
  out["schemaVersion"] = reference.schema_version;
  out["generation"] = reference.generation;
  out["url"] = reference.url;
  out["sha256"] = reference.sha256;
  return out;
}

json::Value to_json(const ArtifactRef& artifact) {
  json::Value out = json::Value::object();
  out["url"] = artifact.url;
  out["sha256"] = artifact.sha256;
  out["size"] = artifact.size;
  return out;
}

}  // namespace caldermoss::app_updates::catalog_contracts
