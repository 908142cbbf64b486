#include "previews/docker/registry/docker_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "data_folder/data_folder.hpp"
#include "file_access/private_records.hpp"
#include "json/record.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::previews::docker_registry {

namespace {

namespace records = file_access::private_records;
namespace fs = std::filesystem;
namespace record = json::record;
using json::ReadError;
using json::Value;
using safe_text::uuid;

SourceFault evidence_incomplete() {
  return SourceFault::Kind::EvidenceIncomplete;
}
SourceFault access_denied() {
  return SourceFault::Kind::AccessDenied;
}

ReadError named(ReadError error) {
  error.message = "struct RequestScope: " + error.message;
  return error;
}

// Absent is an answer; any other failure to look is not. Looked for in the data folder this copy
// holds, where its jobs are, whatever folder is at the path now.
std::expected<bool, SourceFault> present_at(const fs::path& path) {
  auto entry = data_folder::open_entry(path);
  if (!entry)
    return entry.error() == ENOENT ? std::expected<bool, SourceFault>(false)
                                   : std::unexpected(access_denied());
  struct stat st {};
  if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return true;
  if (errno == ENOENT)
    return false;
  return std::unexpected(access_denied());
}

// The names in the folder, read in the data folder this copy holds.
std::expected<std::vector<std::string>, SourceFault> names_at(const fs::path& folder) {
  auto opened = data_folder::open_folder(folder);
  if (!opened)
    return std::unexpected(access_denied());
  return owned_files::names_in(opened->get());
}

// A directory made by a concurrent caller counts as made.
std::expected<void, SourceFault> ensure_directory(const fs::path& path) {
  CALDERMOSS_TRY(present, present_at(path));
  if (present)
    return {};
  if (auto made = records::create_directory(path); !made) {
    CALDERMOSS_TRY(now, present_at(path));
    if (!now)
      return std::unexpected(evidence_incomplete());
  }
  return {};
}

// Writes the record unless it is there; a concurrent writer that got there first is fine.
template <class T>
std::expected<bool, SourceFault> write_unless_present(const fs::path& job, std::string_view name,
                                                      const T& record) {
  CALDERMOSS_TRY(present, present_at(job / name));
  if (present)
    return false;
  if (auto written = records::write_record_new(job, name, record); !written) {
    CALDERMOSS_TRY(now, present_at(job / name));
    if (!now)
      return std::unexpected(std::move(written.error()));
    return false;
  }
  return true;
}

// Nothing but temporary files of an unpublished record: a crash right after the directory was
// made, before its first record existed.
std::expected<bool, SourceFault> only_unpublished(const fs::path& job) {
  CALDERMOSS_TRY(names, names_at(job));
  return std::ranges::all_of(names,
                             [](const std::string& name) { return name.starts_with(".tmp"); });
}

struct PrelaunchFailure {
  std::string reason;
  static std::expected<PrelaunchFailure, ReadError> read(std::string_view text) {
    CALDERMOSS_TRY(value, json::parse(text));
    CALDERMOSS_TRY(reason, json::as_string(value));
    return PrelaunchFailure{std::move(reason)};
  }
  std::expected<std::string, json::WriteError> write() const { return json::write(Value(reason)); }
};

// The object of the three ids, or the same three as an array.
using S = RequestScope;
constexpr auto kScope =
    record::fields<S>(record::Options{.array_complete = true, .located = true},
                      record::required<record::Text>("jobRef", &S::jobRef),
                      record::required<record::Text>("projectId", &S::projectId),
                      record::required<record::Text>("previewId", &S::previewId));

}  // namespace

std::expected<RequestScope, ReadError> RequestScope::from_json(const Value& value) {
  auto scope = record::read(kScope, value);
  if (!scope)
    return std::unexpected(named(std::move(scope.error())));
  return scope;
}

std::expected<RequestScope, ReadError> RequestScope::read(std::string_view text) {
  auto value = json::parse(text);
  if (!value)
    return std::unexpected(named(std::move(value.error())));
  return from_json(*value);
}

Value RequestScope::to_json() const {
  return record::write(kScope, *this);
}

std::expected<std::string, json::WriteError> RequestScope::write() const {
  return json::write(to_json());
}

fs::path root_of(const fs::path& app_data) {
  return app_data / kRootName;
}

std::expected<fs::path, SourceFault> request(const fs::path& root, const RequestScope& scope) {
  // The name becomes a directory below the root, and only such names are ever listed again.
  if (!uuid(scope.jobRef))
    return std::unexpected(SourceFault::Kind::UnsafePath);
  CALDERMOSS_CHECK(ensure_directory(root));
  CALDERMOSS_CHECK(records::private_directory(root));
  const fs::path job = root / scope.jobRef;
  CALDERMOSS_CHECK(ensure_directory(job));
  CALDERMOSS_CHECK(records::private_directory(job));
  CALDERMOSS_TRY(written, write_unless_present(job, kRequestFile, scope));
  if (!written) {
    CALDERMOSS_TRY(stored, read_request(job));
    if (stored != scope)
      return std::unexpected(evidence_incomplete());
  }
  return job;
}

std::expected<void, SourceFault> prepare(const fs::path& job, const DockerGrant& grant) {
  CALDERMOSS_CHECK(grant.validate());
  CALDERMOSS_TRY(written, write_unless_present(job, kScopeFile, grant));
  if (!written) {
    CALDERMOSS_TRY(stored, records::read_record<DockerGrant>(job, kScopeFile));
    if (!docker_contract::same_grant(stored, grant))
      return std::unexpected(evidence_incomplete());
  }
  return ensure_directory(job / kPayloadDirectory);
}

std::expected<void, SourceFault> issued(const fs::path& job) {
  CALDERMOSS_TRY(scope, read_request(job));
  return records::write_record_new(job, kIssuedFile, scope);
}

std::expected<void, SourceFault> cancel(const fs::path& job) {
  CALDERMOSS_TRY(scope, read_request(job));
  CALDERMOSS_CHECK(write_unless_present(job, kCancelledFile, scope));
  return {};
}

std::expected<void, SourceFault> record_prelaunch_failure(const fs::path& job) {
  return records::write_record_new(job, kPrelaunchFailureFile,
                                   PrelaunchFailure{std::string(kDockerUnavailable)});
}

std::expected<bool, SourceFault> prelaunch_failed(const fs::path& job) {
  // Only the reason is at stake here, not any resource: a record that cannot be looked for
  // makes the job an ordinary failure rather than one that stays pending.
  auto present = present_at(job / kPrelaunchFailureFile);
  if (!present || !*present)
    return false;
  CALDERMOSS_TRY(failure, records::read_record<PrelaunchFailure>(job, kPrelaunchFailureFile));
  if (failure.reason != kDockerUnavailable)
    return std::unexpected(evidence_incomplete());
  return true;
}

std::expected<RequestScope, SourceFault> read_request(const fs::path& job) {
  return records::read_record<RequestScope>(job, kRequestFile);
}

std::expected<std::optional<DockerGrant>, SourceFault> read_scope(const fs::path& job) {
  CALDERMOSS_TRY(present, present_at(job / kScopeFile));
  if (!present)
    return std::optional<DockerGrant>{};
  CALDERMOSS_TRY(grant, records::read_record<DockerGrant>(job, kScopeFile));
  return std::optional<DockerGrant>{std::move(grant)};
}

std::expected<std::optional<DockerEvent>, SourceFault> result(const fs::path& job) {
  for (const std::string_view name : {kRecoveryResultFile, kResultFile}) {
    CALDERMOSS_TRY(present, present_at(job / name));
    if (present) {
      CALDERMOSS_TRY(event, records::read_record<DockerEvent>(job, name));
      return std::optional<DockerEvent>{std::move(event)};
    }
  }
  return std::optional<DockerEvent>{};
}

std::expected<std::vector<RequestScope>, SourceFault> pending(const fs::path& root,
                                                              const SettledCheck& settled) {
  std::vector<RequestScope> out;
  CALDERMOSS_TRY(present, present_at(root));
  if (!present)
    return out;
  CALDERMOSS_CHECK(records::private_directory(root));
  CALDERMOSS_TRY(names, names_at(root));
  std::ranges::sort(names);

  for (const auto& name : names) {
    if (!uuid(name))
      continue;
    const fs::path job = root / name;
    CALDERMOSS_CHECK(records::private_directory(job));
    CALDERMOSS_TRY(has_request, present_at(job / kRequestFile));
    if (!has_request) {
      CALDERMOSS_TRY(unpublished, only_unpublished(job));
      if (unpublished)
        continue;
    }
    CALDERMOSS_TRY(scope, read_request(job));
    if (scope.jobRef != name)
      return std::unexpected(evidence_incomplete());
    CALDERMOSS_TRY(event, result(job));
    const auto* finished = event ? event->finished() : nullptr;
    bool done = finished != nullptr && finished->cleanupConfirmed;
    if (done) {
      CALDERMOSS_TRY_ASSIGN(done, settled(job));
    }
    if (done) {
      CALDERMOSS_TRY(grant, read_scope(job));
      if (grant) {
        CALDERMOSS_TRY(checkout, present_at(grant->workspace.path));
        done = !checkout;
      }
    }
    if (!done)
      out.push_back(std::move(scope));
  }
  return out;
}

}  // namespace caldermoss::previews::docker_registry
