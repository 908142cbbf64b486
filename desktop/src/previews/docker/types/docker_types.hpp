#pragma once

// The container configuration of a Docker preview: its services, the endpoint that answers the
// preview, their strict JSON form and the compact text whose SHA-256 is the configuration digest.
// The agent service writes it; we read it, validate it against the approved secret names, digest
// it and render it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "digest/digest.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::previews::docker_types {

// The value of one environment variable of a container.
struct DockerEnvironment {
  struct Value {
    std::string value;
    friend bool operator==(const Value&, const Value&) = default;
  };
  // The approved project secret of that name; its value never enters the configuration.
  struct Secret {
    std::string key;
    friend bool operator==(const Secret&, const Secret&) = default;
  };
  // The address of a service of the same configuration.
  struct Service {
    std::string service;
    std::string scheme;
    std::uint16_t port = 0;
    std::string path;
    friend bool operator==(const Service&, const Service&) = default;
  };

  std::variant<Value, Secret, Service> kind;

  friend bool operator==(const DockerEnvironment&, const DockerEnvironment&) = default;
};

struct DockerBuild {
  std::string context;
  std::optional<std::string> dockerfile;
  std::optional<std::string> dockerfileInline;
  std::optional<std::string> target;
  std::optional<std::map<std::string, std::string>> args;

  friend bool operator==(const DockerBuild&, const DockerBuild&) = default;
};

struct DockerService {
  std::string name;
  std::optional<std::string> image;
  std::optional<DockerBuild> build;
  std::optional<std::string> platform;
  // An empty entrypoint is a value of its own, distinct from none.
  std::optional<std::vector<std::string>> entrypoint;
  std::vector<std::string> command;
  std::map<std::string, DockerEnvironment> environment;
  std::vector<std::string> dependsOn;
  std::vector<std::string> healthCommand;
  std::vector<std::string> temporaryDirectories;

  friend bool operator==(const DockerService&, const DockerService&) = default;
};

struct DockerEndpoint {
  std::string service;
  std::uint16_t port = 0;

  friend bool operator==(const DockerEndpoint&, const DockerEndpoint&) = default;
};

// The objects of a parsed document in which a repeated key keeps its last value (a
// configuration's environment and build arguments). Any other repeated member is refused.
using FreeMaps = std::vector<const json::Value*>;

struct DockerPreview {
  std::vector<DockerService> services;
  DockerEndpoint endpoint;

  friend bool operator==(const DockerPreview&, const DockerPreview&) = default;

  // Every rule of a usable configuration, its secrets among `approved_keys`.
  bool valid(std::span<const std::string> approved_keys) const;

  // A configuration inside an already parsed record. Reading checks no limit; `free`, when given,
  // receives the maps whose repeated keys are allowed.
  static std::expected<DockerPreview, json::ReadError> from_json(const json::Value& value,
                                                                 std::string_view path = {},
                                                                 FreeMaps* free = nullptr);
  // Text holding nothing but one configuration.
  static std::expected<DockerPreview, json::ReadError> read(std::string_view text);

  json::Value to_json() const;
  // The compact text: fixed member order, maps by key, minimal escaping.
  std::expected<std::string, json::WriteError> write() const;
};

// The free maps of a configuration that from_json has read.
void note_free_maps(const json::Value& configuration, FreeMaps& free);

// 64 lower-case hexadecimal digits of the SHA-256 of the compact text.
std::expected<std::string, json::WriteError> configuration_digest(const DockerPreview& preview);

// A path below the project's workspace: "." or '/'-separated segments, none empty, "." or "..",
// no backslash, at most 500 bytes.
bool relative(std::string_view path);

// The environment variable under which a secret's value reaches Docker Compose: the key name
// itself never appears in a variable name or on a command line.
std::expected<std::string, digest::DigestError> secret_name(std::string_view key);

// duplicate_member unless every repeat met while parsing lies in one of the free maps.
std::expected<void, json::ReadError> check_repeats(const json::Value& root,
                                                   const std::vector<json::Position>& repeats,
                                                   const FreeMaps& free);

// Parses `text` and hands the value to `read`, which notes the free maps; a member repeated
// anywhere else fails with duplicate_member.
std::expected<void, json::ReadError> parse_with_free_maps(
    std::string_view text, const json::ReadOptions& options,
    const std::function<std::expected<void, json::ReadError>(const json::Value&, FreeMaps&)>& read);

// The same for a record: `read(value, free_maps)` gives it.
template <class T, class F>
std::expected<T, json::ReadError> read_with_free_maps(std::string_view text,
                                                      const json::ReadOptions& options, F&& read) {
  std::optional<std::expected<T, json::ReadError>> record;
  auto status = parse_with_free_maps(
      text, options,
      [&](const json::Value& value, FreeMaps& free) -> std::expected<void, json::ReadError> {
        record.emplace(read(value, free));
        if (!*record)
          return std::unexpected(record->error());
        return {};
      });
  if (!status)
    return std::unexpected(std::move(status.error()));
  return std::move(*record);
}

}  // namespace caldermoss::previews::docker_types
