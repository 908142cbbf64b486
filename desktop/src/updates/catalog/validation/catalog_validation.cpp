/*
 * Holds the values of update documents to fixed rules, building up from single texts to a whole
 * release record. record() compares the record's own fields with the trust of its environment,
 * then checks its version, services and targets, and passes each artifact through reference() to
 * artifact_url(). target_record() does this for the files of one target and finishes with
 * updater_signature(). Nothing here keeps state, fetches an address or verifies a signature: only
 * the form of the values and their agreement with each other are judged.
 */
#include "updates/catalog/validation/catalog_validation.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "base64/base64.hpp"
#include "digest/digest.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::updates::catalog_validation {

namespace {

using catalog_contracts::AppTarget;
using catalog_contracts::kMaxCount;

// These limits are inclusive: the checks refuse only what lies above them.
constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::uint64_t kMaxNotesBytes = 262144;
constexpr std::uint64_t kMaxQualificationBytes = 1048576;
constexpr std::uint64_t kMaxRuntimeManifestBytes = 67108864;
constexpr std::uint64_t kMaxExpiresAt = 253402300799;  // 9999-12-31 23:59:59 UTC
constexpr std::size_t kMaxUpdaterSignatureBytes = 16384;

// Spelled out instead of using std::isalnum, which depends on the locale and is undefined for a
// negative char, as bytes above 127 can be.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "%" is not among these, so an escaped dot or slash in an artifact path is refused outright and
// the segment check need not decode anything.
bool path_byte(char c) {
  return ascii_alnum(c) || c == '.' || c == '_' || c == '-' || c == '/';
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Returning the bare std::unexpected lets functions with different value types share this, such as
// https() and reference().
std::unexpected<UpdateError> catalog_invalid() {
  return std::unexpected(UpdateError::catalog_invalid);
}

// "https://host[:port]" as the URL standard writes an origin.
std::string origin_of(const url::Url& u) {
  std::string out = u.scheme + "://" + u.host;
  if (u.port)
    out += ":" + std::to_string(*u.port);
  return out;
}

// An origin with anything after the host, such as a path of "/api", is refused.
std::expected<void, UpdateError> service_origin(std::string_view origin) {
  CALDERMOSS_TRY(parsed, https(origin));
  if (parsed.path != "/")
    return catalog_invalid();
  return {};
}

// Takes 1 to 64 bytes that start with a letter or digit and do not end in a space: "Windows 10
// (1809)" passes, "(1809)" does not.
bool minimum_os(std::string_view text) {
  if (text.empty() || text.size() > 64 || !ascii_alnum(text.front()) || text.back() == ' ')
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii_alnum(c) || c == ' ' || c == '(' || c == ')' || c == '-' || c == '.';
  });
}

// Zero is refused, so an empty artifact or a generation of 0 fails wherever this is used.
bool count(std::uint64_t n) {
  return n >= 1 && n <= kMaxCount;
}

// The lines are views into `text`, which must outlive them. There is always at least one, and a
// final line break adds an empty one: "a\n" gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::expected<void, UpdateError> target_record(const catalog_contracts::TargetRecord& t,
                                               AppTarget target, std::string_view app_version,
                                               std::string_view base, const std::string& prefix) {
  if (t.runtime.target != catalog_contracts::runtime_target(target) ||
      !identifier(t.runtime.build_id) || !count(t.runtime.installed_bytes) ||
      !minimum_os(t.minimum_os))
    return catalog_invalid();
  // A bad runtime version is reported as version_rejected, unlike the faults around it.
  CALDERMOSS_CHECK(version(t.runtime.version));
  // The closing "/" matters: it makes artifact_url() accept any single file name directly in this
  // directory instead of one exact path.
  const std::string directory = prefix + std::string(catalog_contracts::to_string(target)) + "/";
  const ArtifactRef files[] = {t.installer,       t.updater.artifact(), t.runtime.manifest,
                               t.runtime.archive, t.compliance.sbom,    t.compliance.licenses};
  // The six files of a target must have six different addresses. The set holds views into `files`,
  // so the array has to be declared before it and outlive it.
  std::set<std::string_view> seen;
  for (const auto& file : files) {
    CALDERMOSS_CHECK(reference(file, base, directory));
    if (!seen.insert(file.url).second)
      return catalog_invalid();
  }
  if (t.runtime.manifest.size > kMaxRuntimeManifestBytes)
    return catalog_invalid();
  return updater_signature(t.updater.signature, app_version);
}

}  // namespace

// As the first byte must be a letter or digit, ".", ".." and "-x" are not identifiers.
bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 128 || !ascii_alnum(text.front()))
    return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::expected<Version, UpdateError> version(std::string_view text) {
  if (text.size() > 64)
    return std::unexpected(UpdateError::version_rejected);
  std::array<std::uint64_t, 3> parts{};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    if (index == parts.size())
      return std::unexpected(UpdateError::version_rejected);
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Refuses empty parts, as in "1..3", and leading zeros, as in "1.02.3"; a lone "0" is fine.
    if (part.empty() || (part.size() > 1 && part.front() == '0'))
      return std::unexpected(UpdateError::version_rejected);
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9')
        return std::unexpected(UpdateError::version_rejected);
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, so `value` can never pass the limit of 9007199254740991. With
      // 900719925474099 read so far, a next digit of 1 just fits, while 2 lowers the bound to
      // 900719925474098 and is refused.
      if (value > (kMaxCount - digit) / 10)
        return std::unexpected(UpdateError::version_rejected);
      value = value * 10 + digit;
    }
    parts[index++] = value;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  // Too few parts, as in "1.2", end the loop early and are caught here.
  if (index != parts.size())
    return std::unexpected(UpdateError::version_rejected);
  return Version{parts[0], parts[1], parts[2]};
}

bool digest_text(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

bool commit_text(std::string_view text) {
  return text.size() == 40 && digest::is_lower_hex(text);
}

std::optional<std::string> decode_base64(std::string_view text) {
  return base64::decode(text);
}

// "QQ==" is the encoding of "A". "QR==" differs only in spare bits, so a lenient decoder would
// give "A" for it too; encoding that again yields "QQ==" and the text is refused.
std::optional<std::string> decode_canonical_base64(std::string_view text) {
  auto bytes = decode_base64(text);
  // Whatever the decoder lets through, a text is canonical only as the one spelling of its bytes.
  if (!bytes || encode_base64(*bytes) != text)
    return std::nullopt;
  return bytes;
}

std::string encode_base64(std::string_view bytes) {
  return base64::encode(bytes);
}

std::expected<url::Url, UpdateError> https(std::string_view text) {
  // These are tested on the raw text because a parser following the URL standard strips outer
  // spaces and drops tabs and line breaks, after which the text and the parsed address would no
  // longer agree.
  if (text.empty() || text.size() > kMaxUrlBytes || ascii_space(text.front()) ||
      ascii_space(text.back()) || text.find_first_of("\t\n\r") != std::string_view::npos)
    return catalog_invalid();
  auto parsed = url::parse(text);
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() ||
      !parsed->password.empty() || parsed->query || parsed->fragment)
    return catalog_invalid();
  return std::move(*parsed);
}

std::expected<void, UpdateError> artifact_url(std::string_view text, std::string_view base,
                                              std::string_view expected_path) {
  CALDERMOSS_TRY(parsed, https(text));
  // Both tests are needed. With a base host of "host", an address on "host2" passes the prefix
  // test and fails the origin one; another spelling of the same origin fails the prefix test, on
  // which the substr below relies.
  if (!text.starts_with(base) || origin_of(parsed) != base)
    return catalog_invalid();
  const std::string_view rest = text.substr(base.size());
  // From here on the raw text is judged, not the parsed path, in which dot segments may already be
  // resolved.
  if (rest.empty() || rest.front() != '/' || !std::all_of(rest.begin(), rest.end(), path_byte))
    return catalog_invalid();
  // Starts behind the leading "/" and looks at each segment, so "/releases/1.2.3/../x" is refused.
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view segment =
        rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "." || segment == "..")
      return catalog_invalid();
    if (slash == std::string_view::npos)
      break;
    start = slash + 1;
  }
  // For "/releases/1.2.3/t/" the path "/releases/1.2.3/t/a.bin" passes, while the bare directory
  // and "/releases/1.2.3/t/x/a.bin" do not.
  if (expected_path.ends_with('/')) {
    if (!rest.starts_with(expected_path))
      return catalog_invalid();
    const std::string_view name = rest.substr(expected_path.size());
    if (name.empty() || name.find('/') != std::string_view::npos)
      return catalog_invalid();
    return {};
  }
  if (rest != expected_path)
    return catalog_invalid();
  return {};
}

std::expected<void, UpdateError> reference(const ArtifactRef& artifact, std::string_view base,
                                           std::string_view expected_path) {
  if (!digest_text(artifact.sha256) || !count(artifact.size))
    return catalog_invalid();
  return artifact_url(artifact.url, base, expected_path);
}

// An absent service is no fault. The same rules serve the configured trust and the release record.
std::expected<void, UpdateError> services(const Services& s) {
  for (const auto* service : {&s.sentry, &s.posthog}) {
    if (!*service)
      continue;
    if (!identifier((*service)->project_id))
      return catalog_invalid();
    CALDERMOSS_CHECK(service_origin((*service)->origin));
  }
  if (s.featurebase) {
    if (!identifier(s.featurebase->workspace_id) || !identifier(s.featurebase->app_id))
      return catalog_invalid();
    CALDERMOSS_CHECK(service_origin(s.featurebase->origin));
  }
  return {};
}

std::expected<void, UpdateError> updater_signature(std::string_view signature,
                                                   std::string_view app_version) {
  if (signature.empty() || signature.size() > kMaxUpdaterSignatureBytes)
    return catalog_invalid();
  const auto decoded = decode_canonical_base64(signature);
  if (!decoded || !text::is_valid_utf8(*decoded))
    return catalog_invalid();
  std::string_view file = *decoded;
  // A signature file normally ends in a line break, which would otherwise count as a fifth, empty
  // line.
  while (!file.empty() && ascii_space(file.back()))
    file.remove_suffix(1);
  const auto lines = split_lines(file);
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return catalog_invalid();
  // In the minisign format this line is a two-byte algorithm mark, an eight-byte key id and a
  // 64-byte signature: 2 + 8 + 64 = 74.
  const auto key_and_signature = decode_canonical_base64(lines[1]);
  if (!key_and_signature || key_and_signature->size() != 74 ||
      !key_and_signature->starts_with("ED"))
    return catalog_invalid();
  const auto global_signature = decode_canonical_base64(lines[3]);
  if (!global_signature || global_signature->size() != 64)
    return catalog_invalid();
  // The comment must be the version and nothing else, so a file made for 1.2.2 is refused in a
  // release of 1.2.3.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  if (comment.find('\t') != std::string_view::npos || comment != app_version)
    return catalog_invalid();
  return {};
}

std::expected<void, UpdateError> record(const ReleaseRecord& r, const CatalogTrust& trust) {
  // exact_candidate_sha needs no hex test of its own, as it must equal the source commit already
  // tested. No clock is read: the expiry only has to lie after the issue time and within the
  // limit.
  if (r.kind != "caldermoss_release_record" || r.schema_version != 1 ||
      r.environment != trust.environment() || r.channel != "stable" || !count(r.generation) ||
      r.tag != "v" + r.app_version || !commit_text(r.source_commit) ||
      !commit_text(r.release_pr_merge_sha) || r.exact_candidate_sha.size() != 40 ||
      r.exact_candidate_sha != r.source_commit || r.services != trust.trust.services ||
      r.expires_at > kMaxExpiresAt || r.issued_at >= r.expires_at)
    return catalog_invalid();
  // Must come before the paths below are built: a version that passes holds only digits and dots,
  // so it cannot add a path segment.
  CALDERMOSS_CHECK(version(r.app_version));
  CALDERMOSS_CHECK(services(r.services));

  // The set drops repeats, so a target listed twice shows as a difference in size.
  std::set<AppTarget> supported(r.supported_targets.begin(), r.supported_targets.end());
  if (r.supported_targets.empty() || r.supported_targets.size() > 4 ||
      supported.size() != r.supported_targets.size())
    return std::unexpected(UpdateError::target_mismatch);
  std::set<AppTarget> named;
  for (const auto& [target, unused] : r.targets)
    named.insert(target);
  // The two must match both ways: a supported target without an entry and an entry for an
  // unsupported target are both refused.
  if (named != supported)
    return std::unexpected(UpdateError::target_mismatch);

  const std::string prefix = "/releases/" + r.app_version + "/";
  CALDERMOSS_CHECK(reference(r.notes.artifact(), trust.base, prefix + "notes.md"));
  if (r.notes.reference != "docs/releases/" + r.app_version + ".md" ||
      r.notes.size > kMaxNotesBytes)
    return catalog_invalid();
  CALDERMOSS_CHECK(reference(r.qualification, trust.base, prefix + "qualification.json"));
  if (r.qualification.size > kMaxQualificationBytes)
    return catalog_invalid();
  for (const auto& [target, entry] : r.targets)
    CALDERMOSS_CHECK(target_record(entry, target, r.app_version, trust.base, prefix));
  return {};
}

}  // namespace caldermoss::updates::catalog_validation
