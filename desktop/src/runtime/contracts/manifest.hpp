#pragma once

// The records of a runtime bundle manifest, as read from its JSON document. Every member is
// required and unknown members are refused at every level; the one optional value is the link
// target of a file entry. The rules on the values live in manifest_validation, opening and the
// signature in manifest.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"

namespace caldermoss::runtime::contracts {

// A manifest file is read whole; this bounds the memory that takes.
inline constexpr std::size_t kMaxManifestBytes = 64u * 1024u * 1024u;

struct RuntimeAppCompatibility {
  std::string minimum;
  std::string maximum_exclusive;
  friend bool operator==(const RuntimeAppCompatibility&, const RuntimeAppCompatibility&) = default;
};

struct RuntimeTarget {
  std::string os;
  std::string arch;
  friend bool operator==(const RuntimeTarget&, const RuntimeTarget&) = default;
};

struct RuntimeVersions {
  std::string python_version;
  std::string node_version;
  friend bool operator==(const RuntimeVersions&, const RuntimeVersions&) = default;
};

struct RuntimeBuild {
  std::string id;
  std::uint64_t source_date_epoch = 0;
  friend bool operator==(const RuntimeBuild&, const RuntimeBuild&) = default;
};

struct RuntimeArchive {
  std::string file_name;
  std::string sha256;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t installed_bytes = 0;
  friend bool operator==(const RuntimeArchive&, const RuntimeArchive&) = default;
};

// The record of both the software bill of materials and the licence document.
struct RuntimeDigestReference {
  std::string path;
  std::string sha256;
  friend bool operator==(const RuntimeDigestReference&, const RuntimeDigestReference&) = default;
};

struct RuntimeEntrypoint {
  std::string id;
  std::string kind;
  std::string path;
  friend bool operator==(const RuntimeEntrypoint&, const RuntimeEntrypoint&) = default;
};

struct RuntimeFile {
  std::string kind;  // "regular" or "symlink"
  std::string path;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool executable = false;
  std::optional<std::string> target;  // absent and null both mean no link target
  friend bool operator==(const RuntimeFile&, const RuntimeFile&) = default;
};

// Only has to be well formed: nothing runs these.
struct RuntimeFunctionalCheck {
  std::string id;
  std::string kind;
  std::string entrypoint_id;
  std::string working_directory;
  std::vector<std::string> args;
  std::string expected_output;
  friend bool operator==(const RuntimeFunctionalCheck&, const RuntimeFunctionalCheck&) = default;
};

struct RuntimeComponent {
  std::string id;
  std::string display_name;
  std::string root;
  std::vector<std::string> requires_components;
  std::vector<RuntimeEntrypoint> entrypoints;
  std::vector<RuntimeFile> files;
  std::vector<std::string> license_ids;
  std::vector<RuntimeFunctionalCheck> functional_checks;
  friend bool operator==(const RuntimeComponent&, const RuntimeComponent&) = default;
};

struct RuntimeEnvironment {
  std::vector<std::string> path_entries;
  std::vector<std::string> library_paths;
  std::string font_config_path;
  std::vector<std::string> cache_roots;
  friend bool operator==(const RuntimeEnvironment&, const RuntimeEnvironment&) = default;
};

struct RuntimeManifestSignature {
  std::string algorithm;
  std::string key_id;
  std::string value;  // standard base64 of the 64-byte signature
  friend bool operator==(const RuntimeManifestSignature&,
                         const RuntimeManifestSignature&) = default;
};

struct RuntimeBundleManifest {
  std::string kind;
  std::uint32_t schema_version = 0;
  std::string bundle_version;
  RuntimeAppCompatibility app_compatibility;
  RuntimeTarget target;
  RuntimeVersions runtime;
  RuntimeBuild build;
  RuntimeArchive archive;
  RuntimeDigestReference sbom;
  RuntimeDigestReference licenses;
  std::vector<RuntimeComponent> components;
  RuntimeEnvironment environment;
  RuntimeManifestSignature signature;
  friend bool operator==(const RuntimeBundleManifest&, const RuntimeBundleManifest&) = default;
};

// How a manifest document is parsed into a generic value: the later of a repeated member wins,
// floats are refused (every number of the format is an integer), and the whole file may be read.
json::ReadOptions manifest_parse_options();

// Parses manifest text with manifest_parse_options().
std::expected<json::Value, json::ReadError> parse_manifest_document(std::string_view text);

// Builds the typed record from the parsed document; any unknown, missing or mistyped member fails.
std::expected<RuntimeBundleManifest, json::ReadError> read_manifest_record(
    const json::Value& document);

// The two records that are also written (inside the activation receipt), members in table order.
json::Value to_json(const RuntimeTarget& target);
json::Value to_json(const RuntimeAppCompatibility& compatibility);
std::expected<RuntimeTarget, json::ReadError> read_target(const json::Value& value,
                                                          std::string_view path = {});
std::expected<RuntimeAppCompatibility, json::ReadError> read_app_compatibility(
    const json::Value& value, std::string_view path = {});

}  // namespace caldermoss::runtime::contracts
