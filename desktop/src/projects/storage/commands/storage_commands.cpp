/*
 * Reads the agent service's storage replies into typed records, writes them back as JSON and runs
 * the two storage commands. Each fields table serves as the description of one JSON object, and
 * kStatus and kSmokeResult are used for reading and writing alike, so a changed member name
 * changes both directions. The status command turns a failed request into an ordinary record,
 * while the smoke check stops at its first failing step. That check runs in a fixed order: the
 * project reply supplies the id for the file, and the file reply supplies the id looked up in the
 * list.
 */
#include "projects/storage/commands/storage_commands.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::storage {

using json::ReadError;
using sidecar::loopback_client::encode_component;
using sidecar::supervisor_http::get_sidecar_json;
using sidecar::supervisor_http::post_sidecar_json;

namespace {

namespace record = json::record;
using record::Text;
using U32 = record::Int<std::uint32_t>;

// The agent service's records may grow: members it adds are skipped.
constexpr record::Options kReply{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

using StatusName = record::Name<LocalStorageStatusKind, "not a storage status">;

// The status as it travels: its database and object store each an object of their own.
struct Database {
  bool initialized = false;
  // Empty stands for null on the wire, which keeps "no version" apart from version 0.
  std::optional<std::uint32_t> migration_version;
  std::uint32_t table_count = 0;
};
struct ObjectStore {
  bool initialized = false;
  std::uint32_t project_count = 0;
  std::uint32_t file_count = 0;
};
// Mirrors the nesting of the JSON, whereas LocalStorageStatus is flat; read_local_storage_status
// and to_json convert between the two shapes.
struct StatusReply {
  LocalStorageStatusKind status = LocalStorageStatusKind::unavailable;
  std::optional<std::string> app_data_path;
  Database database;
  ObjectStore object_store;
  std::optional<std::string> last_error;
};

// A reply without "initialized" or "tableCount" is refused as a whole, so the defaults in Database
// never stand in for a missing required member.
constexpr auto kDatabase = record::fields<Database>(
    kReply, record::required<record::Bool>("initialized", &Database::initialized),
    record::or_null<U32>("migrationVersion", &Database::migration_version),
    record::required<U32>("tableCount", &Database::table_count));

constexpr auto kObjectStore = record::fields<ObjectStore>(
    kReply, record::required<record::Bool>("initialized", &ObjectStore::initialized),
    record::required<U32>("projectCount", &ObjectStore::project_count),
    record::required<U32>("fileCount", &ObjectStore::file_count));

// Uses kDatabase and kObjectStore as the readers of its nested objects, so both tables have to be
// defined above it.
constexpr auto kStatus = record::fields<StatusReply>(
    kReply, record::required<StatusName>("status", &StatusReply::status),
    record::or_null<Text>("appDataPath", &StatusReply::app_data_path),
    record::required<record::Of<kDatabase>>("database", &StatusReply::database),
    record::required<record::Of<kObjectStore>>("objectStore", &StatusReply::object_store),
    record::or_null<Text>("lastError", &StatusReply::last_error));

struct SmokeResult {
  std::string project_id;
  std::string resource_id;
  std::string file_id;
  std::string file_name;
  // Read as 64 bits, unlike the 32-bit counts of the status, so a size of 4294967296 still fits.
  std::uint64_t byte_size = 0;
  std::string sha256;
  bool persisted = false;
};

constexpr auto kSmokeResult = record::fields<SmokeResult>(
    kReply, record::required<Text>("projectId", &SmokeResult::project_id),
    record::required<Text>("resourceId", &SmokeResult::resource_id),
    record::required<Text>("fileId", &SmokeResult::file_id),
    record::required<Text>("fileName", &SmokeResult::file_name),
    record::required<record::U64>("byteSize", &SmokeResult::byte_size),
    record::required<Text>("sha256", &SmokeResult::sha256),
    record::required<record::Bool>("persisted", &SmokeResult::persisted));

// Keeps the file id beside the finished JSON, so the smoke check can compare it without looking
// into the record again.
struct SmokeFile {
  json::Value record;
  std::string file_id;
};

// Passed on with only the members it names, in their order.
std::expected<SmokeFile, ReadError> read_smoke_result(const json::Value& v) {
  CALDERMOSS_TRY(result, record::read(kSmokeResult, v));
  // The id is copied rather than moved out, as the same result is also what the record is written
  // from.
  return SmokeFile{record::write(kSmokeResult, result), result.file_id};
}

struct ProjectReply {
  std::string project_id;
};
// Names only the member the next steps need; whatever else the project reply holds is skipped
// under kReply.
constexpr auto kProjectReply = record::fields<ProjectReply>(
    kReply, record::required<Text>("projectId", &ProjectReply::project_id));

std::expected<std::string, ReadError> read_project_id(const json::Value& v) {
  CALDERMOSS_TRY(reply, record::read(kProjectReply, v));
  return std::move(reply.project_id);
}

struct FileEntry {
  std::string file_id;
};
// One list entry reduced to its id. An entry without "fileId" fails the read of the whole list
// instead of being passed over.
constexpr auto kFileEntry =
    record::fields<FileEntry>(kReply, record::required<Text>("fileId", &FileEntry::file_id));
struct FileList {
  std::vector<FileEntry> files;
};
constexpr auto kFileList = record::fields<FileList>(
    kReply, record::required<record::List<record::Of<kFileEntry>>>("files", &FileList::files));

// Flattens the list to bare ids in reply order. An empty "files" array is a valid reply and gives
// an empty vector, which the smoke check then reports as not persisted.
std::expected<std::vector<std::string>, ReadError> read_file_ids(const json::Value& v) {
  CALDERMOSS_TRY(list, record::read(kFileList, v));
  std::vector<std::string> ids;
  for (auto& file : list.files)
    ids.push_back(std::move(file.file_id));
  return ids;
}

}  // namespace

// Flattens the nested reply into the public record. Any mismatch with kStatus returns before the
// copying starts, so no half-filled status gets out.
std::expected<LocalStorageStatus, ReadError> read_local_storage_status(const json::Value& v) {
  CALDERMOSS_TRY(reply, record::read(kStatus, v));
  LocalStorageStatus out;
  out.status = reply.status;
  out.app_data_path = std::move(reply.app_data_path);
  out.database_initialized = reply.database.initialized;
  out.migration_version = reply.database.migration_version;
  out.table_count = reply.database.table_count;
  out.object_store_initialized = reply.object_store.initialized;
  out.project_count = reply.object_store.project_count;
  out.file_count = reply.object_store.file_count;
  out.last_error = std::move(reply.last_error);
  return out;
}

json::Value to_json(const LocalStorageStatus& s) {
  // The braces fill StatusReply by position, not by name. Project and file counts have the same
  // type, so swapping them, or reordering the struct's fields, would still compile and write wrong
  // values.
  return record::write(kStatus,
                       StatusReply{s.status,
                                   s.app_data_path,
                                   {s.database_initialized, s.migration_version, s.table_count},
                                   {s.object_store_initialized, s.project_count, s.file_count},
                                   s.last_error});
}

json::Value get_local_storage_status(const sidecar::SidecarSupervisor& supervisor) {
  auto status = get_sidecar_json<LocalStorageStatus>(supervisor, "/storage/status",
                                                     read_local_storage_status);
  if (status)
    return to_json(*status);
  // Starts from the defaults: status "unavailable", nothing initialized, counts 0 and no path or
  // version. The page thus gets the same record shape whether or not the service answered.
  LocalStorageStatus failed;
  failed.last_error = std::move(status.error());
  return to_json(failed);
}

std::expected<json::Value, std::string> run_local_storage_smoke_check(
    const sidecar::SidecarSupervisor& supervisor) {
  json::Value project = json::Value::object();
  project["name"] = std::string(kSmokeProjectName);
  // A failure here returns the request's own text at once, and no file is posted without a project
  // id.
  CALDERMOSS_TRY(project_id,
                 post_sidecar_json<std::string>(supervisor, "/storage/diagnostics/project", project,
                                                read_project_id));

  json::Value file = json::Value::object();
  file["projectId"] = project_id;
  file["fileName"] = std::string(kSmokeFileName);
  file["contents"] = std::string(kSmokeContents);
  file["mimeType"] = std::string(kSmokeMimeType);
  // A successful post is not yet the proof; the record is held back until the listing below shows
  // the same file id.
  CALDERMOSS_TRY(stored,
                 post_sidecar_json<SmokeFile>(supervisor, "/storage/diagnostics/project-file", file,
                                              read_smoke_result));

  // The id comes from the agent service: encoded, it stays one path segment.
  CALDERMOSS_TRY(ids,
                 get_sidecar_json<std::vector<std::string>>(
                     supervisor, "/storage/diagnostics/project/" + encode_component(project_id),
                     read_file_ids));
  // Looks for the id anywhere in the list, so other files in the project do no harm: with ids "a"
  // and "b" and a stored id "b", the second pass returns the record.
  for (const auto& id : ids) {
    if (id == stored.file_id)
      return std::move(stored.record);
  }
  // Reached when every request succeeded but the listing lacks the new file, including when it is
  // empty.
  return std::unexpected(std::string(kSmokeNotPersistedText));
}

}  // namespace caldermoss::storage
