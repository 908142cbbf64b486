/*
 * Asks the agent service for its storage status and runs a write-and-list check of its storage,
 * both through the supervisor. Each reply passes a read function that checks the members it needs
 * and ignores unknown ones before a value is used. The status query turns an error into a status
 * value, so its caller gets JSON either way. The smoke check returns the error instead, and its
 * three requests must keep their order because later ones use the project id from the first.
 */
#include "storage/commands/storage_commands.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::storage {

using json::ObjectReader;
using json::ReadError;
using sidecar::loopback_client::encode_component;
using sidecar::supervisor_http::get_sidecar_json;
using sidecar::supervisor_http::post_sidecar_json;

namespace {

// The words must stay the same as those read_local_storage_status accepts, or a status could not
// be read back after writing. The return after the switch covers a value outside the enumerators.
std::string_view to_string(LocalStorageStatusKind k) {
  switch (k) {
    case LocalStorageStatusKind::initializing:
      return "initializing";
    case LocalStorageStatusKind::ready:
      return "ready";
    case LocalStorageStatusKind::unavailable:
      return "unavailable";
    case LocalStorageStatusKind::migration_failed:
      return "migration_failed";
  }
  return "unavailable";
}

// The reply to the file request in two parts: the record to hand back whole, and its file id kept
// apart for the comparison with the listing.
struct SmokeFile {
  json::Value record;
  std::string file_id;
};

// CALDERMOSS_TRY returns at the first member that is missing or of the wrong type, so the record
// is built only once all seven have been read. Building it anew keeps unknown members of the reply
// out of the result. A false persisted is still a valid read: the smoke check decides by the
// listing.
std::expected<SmokeFile, ReadError> read_smoke_result(const json::Value& v) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::ignore));
  CALDERMOSS_TRY(project_id, r.string("projectId"));
  CALDERMOSS_TRY(resource_id, r.string("resourceId"));
  CALDERMOSS_TRY(file_id, r.string("fileId"));
  CALDERMOSS_TRY(file_name, r.string("fileName"));
  CALDERMOSS_TRY(byte_size, r.u64("byteSize"));
  CALDERMOSS_TRY(sha256, r.string("sha256"));
  CALDERMOSS_TRY(persisted, r.boolean("persisted"));
  json::Value out = json::Value::object();
  out["projectId"] = project_id;
  out["resourceId"] = resource_id;
  out["fileId"] = file_id;
  out["fileName"] = file_name;
  out["byteSize"] = byte_size;
  out["sha256"] = sha256;
  out["persisted"] = persisted;
  return SmokeFile{std::move(out), file_id};
}

std::expected<std::string, ReadError> read_project_id(const json::Value& v) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::ignore));
  return r.string("projectId");
}

// One entry without a string fileId fails the whole read; it is not skipped. An empty array gives
// an empty list, which the smoke check then reports as not persisted.
std::expected<std::vector<std::string>, ReadError> read_file_ids(const json::Value& v) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::ignore));
  CALDERMOSS_TRY(files, r.array("files"));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < files.size(); ++i) {
    CALDERMOSS_TRY(f, files.object(i));
    CALDERMOSS_TRY(id, f.string("fileId"));
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

// Reads the nested reply into a flat struct. When several members are wrong, the order of the
// reads decides which error is reported: status first, lastError last.
std::expected<LocalStorageStatus, ReadError> read_local_storage_status(const json::Value& v) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, json::UnknownMembers::ignore));
  LocalStorageStatus out;
  CALDERMOSS_TRY(status, r.string("status"));
  if (status == "initializing") {
    out.status = LocalStorageStatusKind::initializing;
  } else if (status == "ready") {
    out.status = LocalStorageStatusKind::ready;
  } else if (status == "unavailable") {
    out.status = LocalStorageStatusKind::unavailable;
  } else if (status == "migration_failed") {
    out.status = LocalStorageStatusKind::migration_failed;
  } else {
    // An unknown word is an error and is not mapped to unavailable, so the message reaches
    // lastError through get_local_storage_status.
    return std::unexpected(ReadError::invalid("status", "not a storage status"));
  }
  CALDERMOSS_TRY(app_data, r.optional_string("appDataPath"));
  out.app_data_path = std::move(app_data);
  CALDERMOSS_TRY(db, r.object("database"));
  CALDERMOSS_TRY(db_init, db.boolean("initialized"));
  // A database may have no migration version yet still be described, so this one may be absent,
  // while the table count is read as a plain 32-bit integer.
  CALDERMOSS_TRY(migration, db.optional_integer<std::uint32_t>("migrationVersion"));
  CALDERMOSS_TRY(tables, db.integer<std::uint32_t>("tableCount"));
  CALDERMOSS_TRY(objects, r.object("objectStore"));
  CALDERMOSS_TRY(obj_init, objects.boolean("initialized"));
  CALDERMOSS_TRY(projects, objects.integer<std::uint32_t>("projectCount"));
  CALDERMOSS_TRY(files, objects.integer<std::uint32_t>("fileCount"));
  CALDERMOSS_TRY(last_error, r.optional_string("lastError"));
  out.database_initialized = db_init;
  out.migration_version = migration;
  out.table_count = tables;
  out.object_store_initialized = obj_init;
  out.project_count = projects;
  out.file_count = files;
  out.last_error = std::move(last_error);
  return out;
}

// Writes the same nested shape that read_local_storage_status reads. Absent optional values are
// written as null, so the set of members does not depend on the status.
json::Value to_json(const LocalStorageStatus& s) {
  json::Value out = json::Value::object();
  out["status"] = std::string(to_string(s.status));
  out["appDataPath"] = s.app_data_path ? json::Value(*s.app_data_path) : json::Value(nullptr);
  json::Value db = json::Value::object();
  db["initialized"] = s.database_initialized;
  db["migrationVersion"] =
      s.migration_version ? json::Value(*s.migration_version) : json::Value(nullptr);
  db["tableCount"] = s.table_count;
  out["database"] = std::move(db);
  json::Value objects = json::Value::object();
  objects["initialized"] = s.object_store_initialized;
  objects["projectCount"] = s.project_count;
  objects["fileCount"] = s.file_count;
  out["objectStore"] = std::move(objects);
  out["lastError"] = s.last_error ? json::Value(*s.last_error) : json::Value(nullptr);
  return out;
}

json::Value get_local_storage_status(const sidecar::SidecarSupervisor& supervisor) {
  auto status = get_sidecar_json<LocalStorageStatus>(supervisor, "/storage/status",
                                                     read_local_storage_status);
  if (status)
    return to_json(*status);
  // A failed request or an unreadable reply gives a default status that carries the error text, so
  // the caller handles one JSON shape in both cases.
  LocalStorageStatus failed;
  failed.last_error = std::move(status.error());
  return to_json(failed);
}

// Creates a project, stores a file in it, then lists the project's files with a separate request.
// The result therefore rests on what the service lists and not just on its answer to the write.
// The project and the file are not removed here.
std::expected<json::Value, std::string> run_local_storage_smoke_check(
    const sidecar::SidecarSupervisor& supervisor) {
  json::Value project = json::Value::object();
  project["name"] = std::string(kSmokeProjectName);
  CALDERMOSS_TRY(project_id,
                 post_sidecar_json<std::string>(supervisor, "/storage/diagnostics/project", project,
                                                read_project_id));

  json::Value file = json::Value::object();
  // Ties the file to the project just created, which is also the project listed below.
  file["projectId"] = project_id;
  file["fileName"] = std::string(kSmokeFileName);
  file["contents"] = std::string(kSmokeContents);
  file["mimeType"] = std::string(kSmokeMimeType);
  CALDERMOSS_TRY(stored,
                 post_sidecar_json<SmokeFile>(supervisor, "/storage/diagnostics/project-file", file,
                                              read_smoke_result));

  // The id comes from the agent service: encoded, it stays one path segment.
  CALDERMOSS_TRY(ids,
                 get_sidecar_json<std::vector<std::string>>(
                     supervisor, "/storage/diagnostics/project/" + encode_component(project_id),
                     read_file_ids));
  // If the stored file has id "f2" and the listing gives "f1" and "f2", the record is returned. A
  // listing with only "f1", or an empty one, falls through to the error.
  for (const auto& id : ids) {
    if (id == stored.file_id)
      return std::move(stored.record);
  }
  return std::unexpected(std::string(kSmokeNotPersistedText));
}

}  // namespace caldermoss::storage
