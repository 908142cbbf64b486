#pragma once

// What the agent service and the owner child exchange about one Docker preview job: the grant
// under which it runs, the replies to polls and appended events, the child's start-up line and
// the events it sends back (also the record form of a job's outcome on disk).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "json/strict_json.hpp"
#include "previews/docker/types/docker_types.hpp"
#include "secret/secret_buffer.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::previews::docker_contract {

using docker_types::DockerPreview;
using docker_types::FreeMaps;
using source_fault::SourceFault;

// Device and inode of the checkout directory as decimal text; compared as text, never parsed
// beyond checking the form.
struct WorkspaceIdentity {
  std::string deviceId;
  std::string fileId;
  friend bool operator==(const WorkspaceIdentity&, const WorkspaceIdentity&) = default;
};

struct DockerWorkspace {
  std::string path;
  WorkspaceIdentity identity;
  std::string revision;
  friend bool operator==(const DockerWorkspace&, const DockerWorkspace&) = default;
};

struct DockerGrant {
  std::string jobRef;
  std::string projectId;
  std::string previewId;
  std::optional<std::string> attemptRef;
  std::string nativeGeneration;
  std::string sidecarGeneration;
  std::string configurationDigest;
  DockerWorkspace workspace;
  DockerPreview configuration;
  std::uint16_t port = 0;
  std::vector<std::string> approvedKeys;
  std::optional<std::int64_t> metadataRevision;
  std::optional<std::uint64_t> timeoutMs;

  // EvidenceIncomplete at the first rule that does not hold; no detail of which.
  std::expected<void, SourceFault> validate() const;

  static std::expected<DockerGrant, json::ReadError> from_json(const json::Value& value,
                                                               std::string_view path = {},
                                                               FreeMaps* free = nullptr);
  static std::expected<DockerGrant, json::ReadError> read(std::string_view text);
  // All thirteen members, absent optionals as null.
  json::Value to_json() const;
  std::expected<std::string, json::WriteError> write() const;
};

// The same grant: equal JSON values, lists compared in order.
bool same_grant(const DockerGrant& a, const DockerGrant& b);

// The job's reference without its hyphens, in lower case: it names the Compose project and the
// built images (which Docker wants in lower case) and is the value of the owner label.
std::string owner_id(std::string_view job_ref);

// Reply of `poll`. An absent member reads as false, so an empty object stops the job.
struct DockerPoll {
  bool cancel = false;
  bool current = false;
  friend bool operator==(const DockerPoll&, const DockerPoll&) = default;

  static std::expected<DockerPoll, json::ReadError> from_json(const json::Value& value);
  static std::expected<DockerPoll, json::ReadError> read(std::string_view text);
};

// Reply of `append` and `complete`; false, or absent, is a refusal.
struct Accepted {
  bool accepted = false;
  friend bool operator==(const Accepted&, const Accepted&) = default;

  static std::expected<Accepted, json::ReadError> from_json(const json::Value& value);
  static std::expected<Accepted, json::ReadError> read(std::string_view text);
};

// One event of the owner child, and the final outcome of a job as kept on disk.
struct DockerEvent {
  struct Started {
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Stdout {
    std::string data;
    friend bool operator==(const Stdout&, const Stdout&) = default;
  };
  struct Stderr {
    std::string data;
    friend bool operator==(const Stderr&, const Stderr&) = default;
  };
  struct Finished {
    std::string receiptRef;
    std::string result;
    std::optional<std::int32_t> exitCode;
    bool cleanupConfirmed = false;
    bool trackedUnchanged = false;
    std::optional<std::string> reason;
    friend bool operator==(const Finished&, const Finished&) = default;
  };

  std::variant<Started, Stdout, Stderr, Finished> kind;

  friend bool operator==(const DockerEvent&, const DockerEvent&) = default;

  const Finished* finished() const { return std::get_if<Finished>(&kind); }

  static std::expected<DockerEvent, json::ReadError> from_json(const json::Value& value,
                                                               std::string_view path = {});
  static std::expected<DockerEvent, json::ReadError> read(std::string_view text);
  // `kind` first, then the variant's members; a finished event always carries exitCode and
  // reason, null when absent.
  json::Value to_json() const;
  std::expected<std::string, json::WriteError> write() const;
};

// The exact cancel line the parent writes to the owner child, line feed included.
inline constexpr std::string_view kCancelLine = "{\"kind\":\"cancel\",\"sequence\":1}\n";

// The owner child's whole input, one line from the parent. `environment` holds the approved
// secret values by key name.
struct DockerInit {
  DockerGrant grant;
  std::string appData;
  std::string ownerRoot;
  // The selected daemon as compact JSON of one object; its own record type reads it.
  std::string daemon;
  imports::source_import_runtime::NativeImportRuntime git;
  std::map<std::string, secret::SecretString> environment;

  // Compact JSON and a line feed, built in memory that is zeroed when released.
  std::expected<secret::SecretBuffer, json::WriteError> write_line() const;
  // One line without its line feed. Every string of the parsed text is zeroed before returning.
  static std::expected<DockerInit, json::ReadError> read(std::string_view line);
};

}  // namespace caldermoss::previews::docker_contract
