/*
 * Checks a parsed manifest against fixed rules and reports the first one broken as an error code.
 * validate_manifest drives the run: header fields and versions, then target and app compatibility,
 * then the set of components, then each component with its files, and last the digests and names
 * of the accompanying documents. The order is part of the result, because it decides which code a
 * manifest with several faults gets. Nothing is changed or kept between calls; the sets used to
 * find duplicates hold views of the manifest's own strings.
 */
#include "runtime/manifest/validation/manifest_validation.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>

#include "digest/digest.hpp"
#include "result/try.hpp"
#include "runtime/manifest/paths/paths.hpp"
#include "text/text.hpp"

namespace caldermoss::runtime::manifest_validation {

namespace {

namespace codes = error::codes;
using contracts::RuntimeBundleManifest;
using contracts::RuntimeComponent;

constexpr std::string_view kManifestKind = "caldermoss_runtime_bundle_manifest";
constexpr std::size_t kMaxBuildIdBytes = 128;
constexpr std::size_t kMaxDocumentNameBytes = 255;
constexpr std::string_view kEntrypointKinds[] = {"python", "node", "executable", "library",
                                                 "font_config"};

Check fail(const error::RuntimeSetupError& code) {
  return std::unexpected(code);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Consumes one or more digits at `pos`.
bool digits(std::string_view text, std::size_t& pos) {
  // When no digit is found, pos stays where it was and the result is false.
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos]))
    ++pos;
  return pos > start;
}

// Three dot-separated runs of digits 0-9 from the start; `pos` ends after the third.
bool triple(std::string_view text, std::size_t& pos) {
  // For "1.2.3-rc" this stops with pos at 5, the "-"; what may follow is for the caller to decide.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.')
        return false;
      ++pos;
    }
    if (!digits(text, pos))
      return false;
  }
  return true;
}

bool plain_version(std::string_view text) {
  std::size_t pos = 0;
  // Nothing may follow the third number, so "1.2.3-rc" fails: pos is 5 and the size is 8.
  return triple(text, pos) && pos == text.size();
}

// A plain version, optionally followed by "-" and a suffix of letters, digits, "." and "-".
bool bundle_version(std::string_view text) {
  std::size_t pos = 0;
  if (!triple(text, pos))
    return false;
  if (pos == text.size())
    return true;
  if (text[pos] != '-' || pos + 1 == text.size())
    return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(pos) + 1, text.end(),
                     [](char c) { return is_alnum(c) || c == '.' || c == '-'; });
}

// 64 hex digits are the text form of a 32-byte SHA-256 digest.
bool digest_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), digest::is_hex_digit);
}

// "/" is not among the allowed characters, so a name that passes is a single path component. The
// ban on a leading "." also rules out "." and "..".
bool document_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxDocumentNameBytes || name.front() == '.')
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool confined(std::string_view relative) {
  // Only the verdict of confined_path counts, so the root is left empty and the joined path is
  // thrown away. An empty relative path passes.
  return manifest::paths::confined_path({}, relative).has_value();
}

bool contains(std::span<const std::string_view> set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

Check validate_component_set(const RuntimeBundleManifest& manifest) {
  // Duplicates collapse in the set, so comparing its size with the list's size reveals them.
  std::set<std::string_view> ids;
  for (const auto& c : manifest.components)
    ids.insert(c.id);
  const std::size_t n = manifest.components.size();
  const std::size_t required = std::size(kRequiredComponents);
  const bool all_known = std::all_of(ids.begin(), ids.end(), [](std::string_view id) {
    return contains(kRequiredComponents, id);
  });
  // A duplicate-free subset is an older bundle that lacks what this application needs.
  if (ids.size() < required && ids.size() == n && all_known)
    return fail(codes::bundle_outdated);
  if (!(ids.size() == required && n == required && all_known))
    return fail(codes::manifest_invalid);
  return {};
}

}  // namespace

std::expected<Version, error::RuntimeSetupError> parse_version(std::string_view text) {
  // Without a "-", find gives npos and substr keeps the whole text.
  const std::string_view core = text.substr(0, text.find('-'));
  std::uint64_t numbers[3] = {};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(core.find('.', start), core.size());
    if (count == 3)
      return std::unexpected(codes::manifest_invalid);
    std::string_view segment = core.substr(start, end - start);
    // One "+" is taken off: "+1" reads as 1, while "++1" fails the digit test below.
    if (!segment.empty() && segment.front() == '+')
      segment.remove_prefix(1);
    if (segment.empty())
      return std::unexpected(codes::manifest_invalid);
    std::uint64_t value = 0;
    for (char c : segment) {
      if (!is_digit(c))
        return std::unexpected(codes::manifest_invalid);
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so value cannot wrap. With value 1844674407370955161 the digit 5
      // still fits and gives UINT64_MAX, but for 6 the limit drops to 1844674407370955160 and the
      // number is refused.
      if (value > (UINT64_MAX - digit) / 10)
        return std::unexpected(codes::manifest_invalid);
      value = value * 10 + digit;
    }
    numbers[count++] = value;
    if (end == core.size())
      break;
    start = end + 1;
  }
  // Catches too few parts, such as "1.2"; a trailing dot as in "1.2." has already failed as an
  // empty segment.
  if (count != 3)
    return std::unexpected(codes::manifest_invalid);
  return Version{numbers[0], numbers[1], numbers[2]};
}

Check validate_target(std::string_view os, std::string_view arch) {
  if (os != kTargetOs || arch != kTargetArch)
    return fail(codes::target_mismatch);
  return {};
}

Check validate_compatibility(std::string_view app_version, std::string_view minimum,
                             std::string_view maximum_exclusive) {
  CALDERMOSS_TRY(app, parse_version(app_version));
  CALDERMOSS_TRY(low, parse_version(minimum));
  CALDERMOSS_TRY(high, parse_version(maximum_exclusive));
  // Versions compare number by number, so 1.10.0 is above 1.9.9. Suffixes are gone by now: an app
  // at "2.0.0-beta" counts as 2.0.0 and fails a maximum of 2.0.0.
  if (!(low <= app && app < high))
    return fail(codes::app_version_incompatible);
  return {};
}

Check validate_component(const RuntimeComponent& component,
                         std::span<const std::string_view> required) {
  if (!confined(component.root))
    return fail(codes::path_invalid);
  if (text::trim(component.display_name).empty())
    return fail(codes::manifest_invalid);
  if (component.files.empty() || component.entrypoints.empty() || component.license_ids.empty())
    return fail(codes::manifest_invalid);
  // A component may depend only on ids from the required list, and not on itself.
  for (const auto& other : component.requires_components) {
    if (!contains(required, other) || other == component.id)
      return fail(codes::manifest_invalid);
  }
  // Entry point ids must be unique within one component; the same id in two components is not
  // compared here.
  std::set<std::string_view> entrypoint_ids;
  for (const auto& e : component.entrypoints) {
    if (!entrypoint_ids.insert(e.id).second)
      return fail(codes::manifest_invalid);
  }
  for (const auto& e : component.entrypoints) {
    // An escaping entry point is a malformed manifest, not a path fault of the bundle's files.
    if (!contains(kEntrypointKinds, e.kind) || !confined(e.path))
      return fail(codes::manifest_invalid);
  }
  for (const auto& f : component.files) {
    if (!confined(f.path))
      return fail(codes::path_invalid);
    if (!digest_text(f.sha256))
      return fail(codes::manifest_invalid);
    // A symlink must name a target that stays inside the tree and must not be marked executable. A
    // regular file must have no target, and any other kind is refused.
    if (f.kind == "symlink") {
      if (!f.target || f.executable ||
          !manifest::paths::symlink_target_is_confined(f.path, *f.target))
        return fail(codes::manifest_invalid);
    } else if (f.kind == "regular") {
      if (f.target)
        return fail(codes::manifest_invalid);
    } else {
      return fail(codes::manifest_invalid);
    }
  }
  return {};
}

Check validate_manifest(const RuntimeBundleManifest& manifest, std::string_view app_version) {
  if (manifest.kind != kManifestKind || manifest.schema_version != 1 ||
      manifest.signature.algorithm != "ed25519")
    return fail(codes::manifest_invalid);
  if (!bundle_version(manifest.bundle_version) || !plain_version(manifest.runtime.python_version) ||
      !plain_version(manifest.runtime.node_version))
    return fail(codes::manifest_invalid);
  if (manifest.build.id.empty() || manifest.build.id.size() > kMaxBuildIdBytes ||
      manifest.build.source_date_epoch == 0)
    return fail(codes::manifest_invalid);
  // Target and app version come before the component rules, so a bundle for another platform is
  // reported as such even if its components would fail too.
  CALDERMOSS_CHECK(validate_target(manifest.target.os, manifest.target.arch));
  CALDERMOSS_CHECK(validate_compatibility(app_version, manifest.app_compatibility.minimum,
                                          manifest.app_compatibility.maximum_exclusive));
  CALDERMOSS_CHECK(validate_component_set(manifest));
  // File paths are compared as written: "bin/x" and "./bin/x" are two entries.
  std::set<std::string_view> file_paths;
  for (const auto& component : manifest.components) {
    CALDERMOSS_CHECK(validate_component(component, kRequiredComponents));
    // The set spans all components, so a path listed by two of them is refused just like one
    // listed twice in the same component.
    for (const auto& f : component.files) {
      if (!file_paths.insert(f.path).second)
        return fail(codes::manifest_invalid);
    }
  }
  if (!digest_text(manifest.archive.sha256) || !digest_text(manifest.sbom.sha256) ||
      !digest_text(manifest.licenses.sha256))
    return fail(codes::manifest_invalid);
  // A bad document name gives path_invalid, while a bad digest just above gives manifest_invalid.
  if (!document_name(manifest.archive.file_name) || !document_name(manifest.sbom.path) ||
      !document_name(manifest.licenses.path))
    return fail(codes::path_invalid);
  return {};
}

}  // namespace caldermoss::runtime::manifest_validation
