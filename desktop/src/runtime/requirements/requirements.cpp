/*
 * Turns JSON into a runtime requirement and back, and decides whether a requirement fits this
 * build or a given bundle manifest. Reading runs in stages: strict parsing, the field tables,
 * `validate` for the values, and for the packaged text a comparison with the build constants. Each
 * stage relies on the one before it, and a failure is returned at once as an error code.
 */
#include "runtime/requirements/requirements.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "runtime/activation/receipt/activation_receipt.hpp"

namespace caldermoss::runtime::requirements {

using namespace error::codes;
using activation_receipt::safe_key;

namespace {

bool sha256_text(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

// Zero is refused because an empty archive or installation cannot be a runtime. The upper bound is
// the largest integer up to which a double holds every whole number exactly.
bool byte_count(std::uint64_t n) {
  return n >= 1 && n <= kMaxExactInteger;
}

namespace record = json::record;
using record::Text;
using record::U64;

constexpr record::Options kShape{.array_form = false, .located = true};

// The same table drives reading and writing, so a member name changed here changes both
// directions. It has to stand before `kRequirement`, which nests it.
constexpr auto kRuntime = record::fields<RequiredRuntime>(
    kShape, record::required<Text>("target", &RequiredRuntime::target),
    record::required<Text>("version", &RequiredRuntime::version),
    record::required<Text>("buildId", &RequiredRuntime::build_id),
    record::required<Text>("manifestSha256", &RequiredRuntime::manifest_sha256),
    record::required<Text>("archiveSha256", &RequiredRuntime::archive_sha256),
    record::required<U64>("compressedBytes", &RequiredRuntime::compressed_bytes),
    record::required<U64>("installedBytes", &RequiredRuntime::installed_bytes));

using R = AppRuntimeRequirement;
constexpr auto kRequirement = record::fields<R>(
    kShape, record::required<Text>("kind", &R::kind),
    record::required<record::Int<std::uint8_t>>("schemaVersion", &R::schema_version),
    record::required<Text>("appVersion", &R::app_version),
    record::required<Text>("sourceCommit", &R::source_commit),
    record::required<Text>("appTarget", &R::app_target),
    record::required<record::Of<kRuntime>>("runtime", &R::runtime));

}  // namespace

// Walks the text part by part, checking digits and range as it goes, and counts the parts at the
// end. "1.20.3" gives three parts and passes; "1.20" has only two and fails.
bool stable_version(std::string_view text) {
  if (text.size() > 64)
    return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part covers empty text, "1..3" and a trailing dot. A single "0" is allowed, but
    // "01" is not, so a number has one spelling only.
    if (part.empty() || (part.size() > 1 && part.front() == '0'))
      return false;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9')
        return false;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Checked before multiplying, so the arithmetic cannot wrap. With 900719925474099 read so
      // far, a next digit 1 gives exactly the limit and passes; for digit 2 the bound drops to
      // 900719925474098 and the part is refused.
      if (value > (kMaxExactInteger - digit) / 10)
        return false;
      value = value * 10 + digit;
    }
    ++parts;
    if (dot == std::string_view::npos)
      break;
    // After a trailing dot `start` equals the text's size, which `substr` still accepts; the next
    // round then sees an empty part.
    start = dot + 1;
  }
  return parts == 3;
}

std::expected<void, RuntimeSetupError> AppRuntimeRequirement::validate() const {
  // The joined key is checked as well as the build id, since it is the joined form that names a
  // directory.
  const bool valid = kind == kRequirementKind && schema_version == 1 &&
                     stable_version(app_version) && source_commit.size() == 40 &&
                     digest::is_lower_hex(source_commit) && stable_version(runtime.version) &&
                     runtime.build_id.size() <= 128 && safe_key(runtime.build_id) &&
                     sha256_text(runtime.manifest_sha256) && sha256_text(runtime.archive_sha256) &&
                     byte_count(runtime.compressed_bytes) && byte_count(runtime.installed_bytes) &&
                     safe_key(version_key());
  if (!valid)
    return std::unexpected(requirement_invalid);
  // Tested after the form, so a target mismatch is reported only for a requirement that is
  // otherwise well formed.
  if (app_target != kAppTarget || runtime.target != kRuntimeTarget)
    return std::unexpected(target_mismatch);
  return {};
}

std::expected<void, RuntimeSetupError> AppRuntimeRequirement::matches_manifest(
    const contracts::RuntimeBundleManifest& m) const {
  CALDERMOSS_CHECK(validate());
  std::uint64_t sum = 0;
  bool overflow = false;
  for (const auto& component : m.components) {
    for (const auto& file : component.files) {
      // The flag is sticky: the sum wraps on overflow and later additions may succeed, so one
      // overflow must fail the match whatever the final sum is.
      overflow |= __builtin_add_overflow(sum, file.bytes, &sum);
    }
  }
  // The installed size has to agree twice, with the archive's stated figure and with the sum over
  // the component files. Operating system and architecture are joined for the comparison, so
  // "linux" and "x64" match "linux-x64".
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

json::Value to_json(const RequiredRuntime& runtime) {
  return record::write(kRuntime, runtime);
}

json::Value to_json(const AppRuntimeRequirement& requirement) {
  return record::write(kRequirement, requirement);
}

std::expected<AppRuntimeRequirement, json::ReadError> read_requirement(const json::Value& value,
                                                                       std::string_view path) {
  return record::Of<kRequirement>::read(value, path);
}

std::expected<RequiredRuntime, json::ReadError> read_required_runtime(const json::Value& value,
                                                                      std::string_view path) {
  return record::Of<kRuntime>::read(value, path);
}

std::expected<AppRuntimeRequirement, RuntimeSetupError> read_packaged_requirement(
    std::string_view text, std::string_view app_version, std::string_view source_commit) {
  auto value = json::parse(text);  // strict: a repeated member makes the text unreadable
  if (!value)
    return std::unexpected(requirement_invalid);
  // A JSON null is the readable way to say that no requirement was packaged, so it gets its own
  // code, apart from damaged text.
  if (value->is_null())
    return std::unexpected(requirement_missing);
  auto requirement = read_requirement(*value);
  if (!requirement)
    return std::unexpected(requirement_invalid);
  CALDERMOSS_CHECK(requirement->validate());
  // Reached only by a valid requirement, so a mismatch here means that it belongs to another
  // application version or commit.
  if (requirement->app_version != app_version || requirement->source_commit != source_commit)
    return std::unexpected(requirement_mismatch);
  return std::move(*requirement);
}

std::expected<AppRuntimeRequirement, RuntimeSetupError> packaged_requirement() {
  return read_packaged_requirement(build::packaged_text(), build::app_version(),
                                   build::source_commit());
}

}  // namespace caldermoss::runtime::requirements
