/*
 * Turns the text of a runtime bundle manifest into a typed record in two steps:
 * parse_manifest_document builds a JSON value under fixed options, and read_manifest_record walks
 * that value with one small reader function per record type. Each reader pulls its members by
 * name, closes with finish() and passes the first error straight up, so a caller gets either a
 * whole record or a ReadError. The target and compatibility readers also serve as standalone entry
 * points, paired with to_json functions that write the same member names.
 */
#include "runtime_setup/contracts/manifest.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "result/try.hpp"

namespace caldermoss::runtime_setup::contracts {

namespace {

using json::ArrayReader;
using json::ObjectReader;
using json::ReadError;

template <class T>
using Read = std::expected<T, ReadError>;

Read<std::vector<std::string>> strings(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(list, r.array(name));
  return list.strings();
}

// Reads every element of the array member `name` with `read`, in document order.
template <class T, class F>
Read<std::vector<T>> records(ObjectReader& r, std::string_view name, F read) {
  CALDERMOSS_TRY(list, r.array(name));
  std::vector<T> out;
  out.reserve(list.size());
  // Stops at the first bad element: with three elements and an error at index 1, index 2 is not
  // read and the record already in out is dropped. An empty array skips the loop and yields an
  // empty vector, not an error.
  for (std::size_t i = 0; i < list.size(); ++i) {
    CALDERMOSS_TRY(item, list.object(i));
    CALDERMOSS_TRY(record, read(item));
    out.push_back(std::move(record));
  }
  return out;
}

// Both bounds stay plain strings: they are not parsed as versions here, nor is minimum checked to
// lie below maximumExclusive.
Read<RuntimeAppCompatibility> app_compatibility(ObjectReader& r) {
  RuntimeAppCompatibility out;
  CALDERMOSS_TRY_ASSIGN(out.minimum, r.string("minimum"));
  CALDERMOSS_TRY_ASSIGN(out.maximum_exclusive, r.string("maximumExclusive"));
  // Closes the reader once its members have been asked for. Unknown members are rejected, so a new
  // manifest field needs its read above this call.
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<RuntimeTarget> target(ObjectReader& r) {
  RuntimeTarget out;
  CALDERMOSS_TRY_ASSIGN(out.os, r.string("os"));
  CALDERMOSS_TRY_ASSIGN(out.arch, r.string("arch"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<RuntimeVersions> versions(ObjectReader& r) {
  RuntimeVersions out;
  CALDERMOSS_TRY_ASSIGN(out.python_version, r.string("pythonVersion"));
  CALDERMOSS_TRY_ASSIGN(out.node_version, r.string("nodeVersion"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<RuntimeBuild> build(ObjectReader& r) {
  RuntimeBuild out;
  CALDERMOSS_TRY_ASSIGN(out.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(out.source_date_epoch, r.u64("sourceDateEpoch"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// The digest is copied as text without a check of its length or digits, and the two sizes are not
// compared with each other or with a real file.
Read<RuntimeArchive> archive(ObjectReader& r) {
  RuntimeArchive out;
  CALDERMOSS_TRY_ASSIGN(out.file_name, r.string("fileName"));
  CALDERMOSS_TRY_ASSIGN(out.sha256, r.string("sha256"));
  CALDERMOSS_TRY_ASSIGN(out.compressed_bytes, r.u64("compressedBytes"));
  CALDERMOSS_TRY_ASSIGN(out.installed_bytes, r.u64("installedBytes"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// Serves both the sbom and the licenses member, so a field added here becomes part of both.
Read<RuntimeDigestReference> digest_reference(ObjectReader& r) {
  RuntimeDigestReference out;
  CALDERMOSS_TRY_ASSIGN(out.path, r.string("path"));
  CALDERMOSS_TRY_ASSIGN(out.sha256, r.string("sha256"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<RuntimeEntrypoint> entrypoint(ObjectReader& r) {
  RuntimeEntrypoint out;
  CALDERMOSS_TRY_ASSIGN(out.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(out.kind, r.string("kind"));
  CALDERMOSS_TRY_ASSIGN(out.path, r.string("path"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<RuntimeFile> file(ObjectReader& r) {
  RuntimeFile out;
  CALDERMOSS_TRY_ASSIGN(out.kind, r.string("kind"));
  CALDERMOSS_TRY_ASSIGN(out.path, r.string("path"));
  CALDERMOSS_TRY_ASSIGN(out.sha256, r.string("sha256"));
  CALDERMOSS_TRY_ASSIGN(out.bytes, r.u64("bytes"));
  CALDERMOSS_TRY_ASSIGN(out.executable, r.boolean("executable"));
  // The one member read as optional; the other string members go through r.string.
  CALDERMOSS_TRY_ASSIGN(out.target, r.optional_string("target"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<RuntimeFunctionalCheck> functional_check(ObjectReader& r) {
  RuntimeFunctionalCheck out;
  CALDERMOSS_TRY_ASSIGN(out.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(out.kind, r.string("kind"));
  CALDERMOSS_TRY_ASSIGN(out.entrypoint_id, r.string("entrypointId"));
  CALDERMOSS_TRY_ASSIGN(out.working_directory, r.string("workingDirectory"));
  CALDERMOSS_TRY_ASSIGN(out.args, strings(r, "args"));
  CALDERMOSS_TRY_ASSIGN(out.expected_output, r.string("expectedOutput"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// References between records are not resolved here: requiresComponents, licenseIds and a check's
// entrypointId may name ids that do not exist, or repeat one, and still read without error.
Read<RuntimeComponent> component(ObjectReader& r) {
  RuntimeComponent out;
  CALDERMOSS_TRY_ASSIGN(out.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(out.display_name, r.string("displayName"));
  CALDERMOSS_TRY_ASSIGN(out.root, r.string("root"));
  CALDERMOSS_TRY_ASSIGN(out.requires_components, strings(r, "requiresComponents"));
  // The record type appears only in the return type of records, so it cannot be deduced and is
  // spelled out at each call.
  CALDERMOSS_TRY_ASSIGN(out.entrypoints, records<RuntimeEntrypoint>(r, "entrypoints", entrypoint));
  CALDERMOSS_TRY_ASSIGN(out.files, records<RuntimeFile>(r, "files", file));
  CALDERMOSS_TRY_ASSIGN(out.license_ids, strings(r, "licenseIds"));
  CALDERMOSS_TRY_ASSIGN(out.functional_checks,
                        records<RuntimeFunctionalCheck>(r, "functionalChecks", functional_check));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<RuntimeEnvironment> environment(ObjectReader& r) {
  RuntimeEnvironment out;
  CALDERMOSS_TRY_ASSIGN(out.path_entries, strings(r, "pathEntries"));
  CALDERMOSS_TRY_ASSIGN(out.library_paths, strings(r, "libraryPaths"));
  CALDERMOSS_TRY_ASSIGN(out.font_config_path, r.string("fontConfigPath"));
  CALDERMOSS_TRY_ASSIGN(out.cache_roots, strings(r, "cacheRoots"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

Read<RuntimeManifestSignature> signature(ObjectReader& r) {
  RuntimeManifestSignature out;
  CALDERMOSS_TRY_ASSIGN(out.algorithm, r.string("algorithm"));
  CALDERMOSS_TRY_ASSIGN(out.key_id, r.string("keyId"));
  CALDERMOSS_TRY_ASSIGN(out.value, r.string("value"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// A nested record member, read by `read`.
template <class F>
auto nested(ObjectReader& r, std::string_view name, F read) -> decltype(read(r)) {
  // The return type is taken from read itself, so a failure to open the member leaves through the
  // same expected type as a failure inside the record.
  CALDERMOSS_TRY(inner, r.object(name));
  return read(inner);
}

// Opens a reader on a whole value instead of a member of another object. The unknown-member policy
// is given again because values passed to read_target and read_app_compatibility need not have
// come through parse_manifest_document.
template <class F>
auto top(const json::Value& value, F read) -> decltype(read(std::declval<ObjectReader&>())) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::reject));
  return read(r);
}

}  // namespace

// A repeated member is not an error: {"kind":"a","kind":"b"} reads as "b". Integers suffice
// because the numeric members read here are a schema version, an epoch and byte counts.
json::ReadOptions manifest_parse_options() {
  return json::ReadOptions{
      .max_bytes = kMaxManifestBytes,
      .unknown_members = json::UnknownMembers::reject,
      .duplicate_members = json::DuplicateMembers::last_wins,
      .numbers = json::Numbers::integers_only,
  };
}

std::expected<json::Value, json::ReadError> parse_manifest_document(std::string_view text) {
  return json::parse(text, manifest_parse_options());
}

// Success means the document has the right shape. The kind, schema version, digests and signature
// are copied out but not compared with expected values here.
std::expected<RuntimeBundleManifest, json::ReadError> read_manifest_record(
    const json::Value& document) {
  return top(document, [](ObjectReader& r) -> Read<RuntimeBundleManifest> {
    RuntimeBundleManifest out;
    CALDERMOSS_TRY_ASSIGN(out.kind, r.string("kind"));
    // Held in 32 bits, so 4294967295 is the largest version the field can represent.
    CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint32_t>("schemaVersion"));
    CALDERMOSS_TRY_ASSIGN(out.bundle_version, r.string("bundleVersion"));
    CALDERMOSS_TRY_ASSIGN(out.app_compatibility, nested(r, "appCompatibility", app_compatibility));
    CALDERMOSS_TRY_ASSIGN(out.target, nested(r, "target", target));
    CALDERMOSS_TRY_ASSIGN(out.runtime, nested(r, "runtime", versions));
    CALDERMOSS_TRY_ASSIGN(out.build, nested(r, "build", build));
    CALDERMOSS_TRY_ASSIGN(out.archive, nested(r, "archive", archive));
    CALDERMOSS_TRY_ASSIGN(out.sbom, nested(r, "sbom", digest_reference));
    CALDERMOSS_TRY_ASSIGN(out.licenses, nested(r, "licenses", digest_reference));
    CALDERMOSS_TRY_ASSIGN(out.components, records<RuntimeComponent>(r, "components", component));
    CALDERMOSS_TRY_ASSIGN(out.environment, nested(r, "environment", environment));
    CALDERMOSS_TRY_ASSIGN(out.signature, nested(r, "signature", signature));
    CALDERMOSS_CHECK(r.finish());
    return out;
  });
}

// The member names must stay the same as those target() reads. An os of "linux" with an arch of
// "x64" becomes {"os":"linux","arch":"x64"}, which read_target accepts.
json::Value to_json(const RuntimeTarget& value) {
  json::Value out = json::Value::object();
  out["os"] = value.os;
  out["arch"] = value.arch;
  return out;
}

json::Value to_json(const RuntimeAppCompatibility& value) {
  json::Value out = json::Value::object();
  out["minimum"] = value.minimum;
  out["maximumExclusive"] = value.maximum_exclusive;
  return out;
}

std::expected<RuntimeTarget, json::ReadError> read_target(const json::Value& value) {
  return top(value, target);
}

std::expected<RuntimeAppCompatibility, json::ReadError> read_app_compatibility(
    const json::Value& value) {
  return top(value, app_compatibility);
}

}  // namespace caldermoss::runtime_setup::contracts
