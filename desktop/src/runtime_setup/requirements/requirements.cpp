/*
 * Turns packaged JSON text into the requirement that says which runtime this app needs, and
 * compares that requirement with a bundle manifest. Packaged text passes four stages in order:
 * strict parsing, reading the members, validate() on their values, and a comparison with the app's
 * own version and commit. The readers look at the shape of the JSON and not at the rules in
 * validate(), so a record taken straight from them still needs that call. Writers and readers
 * share the member names and have to change together.
 */
#include "runtime_setup/requirements/requirements.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "result/try.hpp"
#include "runtime_setup/activation_receipt/activation_receipt.hpp"

namespace caldermoss::runtime_setup::requirements {

using namespace error::codes;
using activation_receipt::safe_key;

namespace {

bool sha256_text(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

// Zero is refused, so a record cannot leave a size unstated; the upper limit itself is still
// allowed.
bool byte_count(std::uint64_t n) {
  return n >= 1 && n <= kMaxExactInteger;
}

std::expected<RequiredRuntime, json::ReadError> read_runtime(json::ObjectReader& r) {
  RequiredRuntime out;
  CALDERMOSS_TRY_ASSIGN(out.target, r.string("target"));
  CALDERMOSS_TRY_ASSIGN(out.version, r.string("version"));
  CALDERMOSS_TRY_ASSIGN(out.build_id, r.string("buildId"));
  CALDERMOSS_TRY_ASSIGN(out.manifest_sha256, r.string("manifestSha256"));
  CALDERMOSS_TRY_ASSIGN(out.archive_sha256, r.string("archiveSha256"));
  CALDERMOSS_TRY_ASSIGN(out.compressed_bytes, r.u64("compressedBytes"));
  CALDERMOSS_TRY_ASSIGN(out.installed_bytes, r.u64("installedBytes"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

}  // namespace

// Accepts three dot-separated decimal numbers without leading zeros, signs or suffixes: "1.20.3"
// passes, while "1.02.3", "1.2" and "1.2.3-rc" fail.
bool stable_version(std::string_view text) {
  if (text.size() > 64)
    return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test catches "", "1..2" and a trailing dot. A lone "0" is a valid part, "00" is
    // not.
    if (part.empty() || (part.size() > 1 && part.front() == '0'))
      return false;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9')
        return false;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before the multiplication, so value can neither pass the limit nor wrap. Were the
      // limit 95, a value of 9 could take the digit 5, as (95 - 5) / 10 is 9, but not the digit 6,
      // as (95 - 6) / 10 is 8.
      if (value > (kMaxExactInteger - digit) / 10)
        return false;
      value = value * 10 + digit;
    }
    ++parts;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return parts == 3;
}

// Malformed values are reported before a wrong target: a record with both problems gives
// requirement_invalid, and target_mismatch means that everything else was well formed.
std::expected<void, RuntimeSetupError> AppRuntimeRequirement::validate() const {
  const bool valid = kind == kRequirementKind && schema_version == 1 &&
                     stable_version(app_version) && source_commit.size() == 40 &&
                     digest::is_lower_hex(source_commit) && stable_version(runtime.version) &&
                     runtime.build_id.size() <= 128 && safe_key(runtime.build_id) &&
                     sha256_text(runtime.manifest_sha256) && sha256_text(runtime.archive_sha256) &&
                     byte_count(runtime.compressed_bytes) && byte_count(runtime.installed_bytes) &&
                     safe_key(version_key());
  if (!valid)
    return std::unexpected(requirement_invalid);
  if (app_target != kAppTarget || runtime.target != kRuntimeTarget)
    return std::unexpected(target_mismatch);
  return {};
}

// Validates itself first, so a malformed requirement returns its own error and not
// requirement_mismatch. manifest_sha256 is not compared, since this works on the parsed manifest
// and not on its bytes.
std::expected<void, RuntimeSetupError> AppRuntimeRequirement::matches_manifest(
    const contracts::RuntimeBundleManifest& m) const {
  CALDERMOSS_CHECK(validate());
  std::uint64_t sum = 0;
  bool overflow = false;
  for (const auto& component : m.components) {
    for (const auto& file : component.files) {
      // The builtin stores the wrapped sum and returns true on overflow. Collecting the result
      // with |= keeps an early overflow on record even when later additions fit, so a wrapped sum
      // that happens to equal installed_bytes is still refused.
      overflow |= __builtin_add_overflow(sum, file.bytes, &sum);
    }
  }
  const bool satisfied = m.bundle_version == runtime.version && m.build.id == runtime.build_id &&
                         m.target.os + "-" + m.target.arch == runtime.target &&
                         m.archive.sha256 == runtime.archive_sha256 &&
                         m.archive.compressed_bytes == runtime.compressed_bytes &&
                         m.archive.installed_bytes == runtime.installed_bytes && !overflow &&
                         sum == runtime.installed_bytes;
  if (!satisfied)
    return std::unexpected(requirement_mismatch);
  return {};
}

json::Value to_json(const RequiredRuntime& r) {
  json::Value runtime = json::Value::object();
  runtime["target"] = r.target;
  runtime["version"] = r.version;
  runtime["buildId"] = r.build_id;
  runtime["manifestSha256"] = r.manifest_sha256;
  runtime["archiveSha256"] = r.archive_sha256;
  runtime["compressedBytes"] = r.compressed_bytes;
  runtime["installedBytes"] = r.installed_bytes;
  return runtime;
}

json::Value to_json(const AppRuntimeRequirement& r) {
  json::Value runtime = to_json(r.runtime);
  json::Value out = json::Value::object();
  out["kind"] = r.kind;
  out["schemaVersion"] = r.schema_version;
  out["appVersion"] = r.app_version;
  out["sourceCommit"] = r.source_commit;
  out["appTarget"] = r.app_target;
  out["runtime"] = std::move(runtime);
  return out;
}

std::expected<AppRuntimeRequirement, json::ReadError> read_requirement(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  AppRuntimeRequirement out;
  CALDERMOSS_TRY_ASSIGN(out.kind, r.string("kind"));
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY_ASSIGN(out.app_version, r.string("appVersion"));
  CALDERMOSS_TRY_ASSIGN(out.source_commit, r.string("sourceCommit"));
  CALDERMOSS_TRY_ASSIGN(out.app_target, r.string("appTarget"));
  CALDERMOSS_TRY(runtime, r.object("runtime"));
  CALDERMOSS_TRY_ASSIGN(out.runtime, read_runtime(runtime));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

// For a runtime object that stands on its own; read_runtime calls finish() itself, so it is not
// repeated here.
std::expected<RequiredRuntime, json::ReadError> read_required_runtime(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  return read_runtime(r);
}

std::expected<AppRuntimeRequirement, RuntimeSetupError> read_packaged_requirement(
    std::string_view text, std::string_view app_version, std::string_view source_commit) {
  auto value = json::parse(text);  // strict: a repeated member makes the text unreadable
  if (!value)
    return std::unexpected(requirement_invalid);
  // A JSON null is readable text that carries no requirement, so it gets its own error, apart from
  // text that cannot be parsed.
  if (value->is_null())
    return std::unexpected(requirement_missing);
  auto requirement = read_requirement(*value);
  if (!requirement)
    return std::unexpected(requirement_invalid);
  CALDERMOSS_CHECK(requirement->validate());
  // A well-formed requirement made for another app version or commit is refused as a mismatch, not
  // as invalid.
  if (requirement->app_version != app_version || requirement->source_commit != source_commit)
    return std::unexpected(requirement_mismatch);
  return std::move(*requirement);
}

std::expected<AppRuntimeRequirement, RuntimeSetupError> packaged_requirement() {
  return read_packaged_requirement(build::packaged_text(), build::app_version(),
                                   build::source_commit());
}

}  // namespace caldermoss::runtime_setup::requirements
