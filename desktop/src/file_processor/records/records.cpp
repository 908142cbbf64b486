/*
 * Reads file-processor runs, events and summaries from JSON text and writes them back. Text goes
 * through parse_document, which parses it under size and depth limits and then walks it again with
 * RepeatFinder to refuse repeated members; the read functions then fill the records from the
 * parsed value. The to_json overloads go the other way, writing unset values as null. Event lines
 * and file tools use parts of this too, so a change here reaches them.
 */
#include "file_processor/records/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::file_processor::records {
namespace {

using json::ObjectReader;
using json::ReadError;
using json::Value;

// Deepest nesting parse_document allows. It also bounds RepeatFinder's frames, since the second
// walk runs only on text that has passed this limit.
constexpr std::size_t kMaxDepth = 127;

// Members whose value is passed on as it came: names may repeat inside it.
bool free_member(std::string_view name) {
  return name == "metadata" || name == "activity";
}

// Finds a member given twice in any object outside a free value.
class RepeatFinder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // Plain values can't repeat a name, so these callbacks only return true, which tells the parser
  // to go on.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Called for each member name before its value. The name is kept in last_key even when repeats
  // are allowed, because open() looks at it to decide whether the value that follows is free.
  bool key(string_t& name) {
    Frame& f = frames_.back();
    f.last_key = name;
    if (f.free)
      return true;
    // insert reports false when the name is already in this object. Returning false then stops the
    // walk, as one repeat is enough. In {"id":"a","id":"b"} the second id ends it.
    if (!f.keys.insert(name).second) {
      repeated_ = true;
      return false;
    }
    return true;
  }
  // Only stops the walk and records nothing, so repeated() stays false for bad syntax; json::parse
  // has reported that before this class is used.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool repeated() const { return repeated_; }

 private:
  // One open object or array. Keys are held per frame, so two events in a list may each have an
  // "id" without counting as a repeat.
  struct Frame {
    bool object = false;
    bool free = false;
    std::string last_key;
    std::unordered_set<std::string> keys;
  };

  // A value is free if its parent is, or if it is the value of a free member of an object. So
  // {"metadata":{"a":1,"a":2}} passes, as does a repeat deeper inside it, but two "metadata"
  // members side by side are still caught, because their names belong to the outer frame. An array
  // has no member name, so its elements can only inherit.
  bool open(bool object) {
    bool free = false;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      free = parent.free || (parent.object && free_member(parent.last_key));
    }
    frames_.push_back(Frame{object, free, {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  bool repeated_ = false;
};

Value nullable(const std::optional<std::string>& v) {
  return v ? Value(*v) : Value(nullptr);
}

}  // namespace

Read<FileMetadataSummary> read_summary(ObjectReader& r) {
  FileMetadataSummary s;
  CALDERMOSS_TRY_ASSIGN(s.short_description, r.optional_string("shortDescription"));
  CALDERMOSS_TRY_ASSIGN(s.category, r.optional_string("category"));
  CALDERMOSS_TRY_ASSIGN(s.tag_count, r.integer<std::uint32_t>("tagCount"));
  CALDERMOSS_TRY_ASSIGN(s.confidence, r.optional_number("confidence"));
  return s;
}

// Reads the stored form of an event, where the kind is under "type"; the event line reader has its
// own version for "eventType". Other members are the same in both, so a new one has to be added in
// both places.
Read<FileProcessorRunEvent> read_event(ObjectReader& r) {
  FileProcessorRunEvent e;
  CALDERMOSS_TRY_ASSIGN(e.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(e.run_id, r.string("runId"));
  CALDERMOSS_TRY_ASSIGN(e.provider, enum_member<ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(e.type, enum_member<FileProcessorRunEventType>(r, "type"));
  CALDERMOSS_TRY_ASSIGN(e.sequence, r.integer<std::uint32_t>("sequence"));
  CALDERMOSS_TRY_ASSIGN(e.message, r.optional_string("message"));
  CALDERMOSS_TRY_ASSIGN(e.data, r.optional_string("data"));
  CALDERMOSS_TRY_ASSIGN(e.created_at, r.string("createdAt"));
  CALDERMOSS_TRY(metadata, r.value("metadata"));
  e.metadata = *metadata;
  // Activity may be absent or null, and both leave it unset, while metadata has to be present.
  if (const Value* activity = r.optional_value("activity"); activity && !activity->is_null())
    e.activity = *activity;
  return e;
}

// One event that fails to read fails the whole record, so a run is never returned with events
// missing.
Read<FileProcessorRunRecord> read_run_record(ObjectReader& r) {
  FileProcessorRunRecord rec;
  CALDERMOSS_TRY_ASSIGN(rec.run_id, r.string("runId"));
  CALDERMOSS_TRY_ASSIGN(rec.provider, enum_member<ExternalAgentProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(rec.status, enum_member<FileProcessorRunStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(rec.project_id, r.optional_string("projectId"));
  CALDERMOSS_TRY_ASSIGN(rec.resource_id, r.optional_string("resourceId"));
  CALDERMOSS_TRY_ASSIGN(rec.file_id, r.optional_string("fileId"));
  CALDERMOSS_TRY_ASSIGN(rec.file_name, r.optional_string("fileName"));
  CALDERMOSS_TRY_ASSIGN(rec.mime_type, r.optional_string("mimeType"));
  CALDERMOSS_TRY_ASSIGN(rec.byte_size, r.optional_integer<std::uint32_t>("byteSize"));
  CALDERMOSS_TRY_ASSIGN(rec.staged_relative_path, r.optional_string("stagedRelativePath"));
  CALDERMOSS_TRY_ASSIGN(rec.context_directory_name, r.string("contextDirectoryName"));
  CALDERMOSS_TRY_ASSIGN(rec.skill_index_path, r.string("skillIndexPath"));
  {
    CALDERMOSS_TRY(summary, r.object("metadataSummary"));
    CALDERMOSS_TRY_ASSIGN(rec.metadata_summary, read_summary(summary));
  }
  CALDERMOSS_TRY_ASSIGN(rec.events, record_list<FileProcessorRunEvent>(r, "events", read_event));
  CALDERMOSS_TRY_ASSIGN(rec.started_at, r.optional_string("startedAt"));
  CALDERMOSS_TRY_ASSIGN(rec.completed_at, r.optional_string("completedAt"));
  CALDERMOSS_TRY_ASSIGN(rec.failure_reason, r.optional_string("failureReason"));
  CALDERMOSS_TRY_ASSIGN(rec.failure_code, r.optional_string("failureCode"));
  CALDERMOSS_TRY_ASSIGN(rec.repair_action, r.optional_string("repairAction"));
  return rec;
}

// Parsing comes first, so the limits and the syntax are settled before the second walk. A repeat
// inside metadata or activity is let through and its last value is kept; a repeat anywhere else
// gives duplicate_member.
Read<json::Value> parse_document(std::string_view text, std::size_t max_bytes) {
  json::ReadOptions options;
  options.max_bytes = max_bytes;
  options.max_depth = kMaxDepth;
  options.unknown_members = json::UnknownMembers::ignore;
  // The parser must let repeats pass here, as it doesn't know which members are free. RepeatFinder
  // below makes that choice.
  options.duplicate_members = json::DuplicateMembers::last_wins;
  CALDERMOSS_TRY(value, json::parse(text, options));
  RepeatFinder finder;
  // The result is not needed: a false return comes from a repeat, which repeated() reports.
  Value::sax_parse(text.begin(), text.end(), &finder);
  if (finder.repeated())
    return std::unexpected(
        ReadError{json::ReadErrorKind::duplicate_member, "a member is given twice", ""});
  return value;
}

Read<FileProcessorRunRecord> parse_run_record(std::string_view text) {
  CALDERMOSS_TRY(value, parse_document(text));
  CALDERMOSS_TRY(reader, ObjectReader::over(value, json::UnknownMembers::ignore));
  return read_run_record(reader);
}

json::Value to_json(const FileMetadataSummary& s) {
  Value out = Value::object();
  out["shortDescription"] = nullable(s.short_description);
  out["category"] = nullable(s.category);
  out["tagCount"] = s.tag_count;
  // JSON has no form for NaN or infinity, so such a confidence is written as null, the same as an
  // unset one.
  out["confidence"] =
      s.confidence && std::isfinite(*s.confidence) ? Value(*s.confidence) : Value(nullptr);
  return out;
}

json::Value to_json(const FileProcessorRunEvent& e) {
  Value out = Value::object();
  out["id"] = e.id;
  out["runId"] = e.run_id;
  out["provider"] = named_enum::to_string(e.provider);
  out["type"] = named_enum::to_string(e.type);
  out["sequence"] = e.sequence;
  out["message"] = nullable(e.message);
  out["data"] = nullable(e.data);
  out["createdAt"] = e.created_at;
  // The free values are sorted by name before they go out; the event's own members keep the order
  // written here.
  out["metadata"] = json::record::sorted(e.metadata);
  out["activity"] = e.activity ? json::record::sorted(*e.activity) : Value(nullptr);
  return out;
}

json::Value to_json(const FileProcessorRunRecord& r) {
  Value out = Value::object();
  out["runId"] = r.run_id;
  out["provider"] = named_enum::to_string(r.provider);
  out["status"] = named_enum::to_string(r.status);
  out["projectId"] = nullable(r.project_id);
  out["resourceId"] = nullable(r.resource_id);
  out["fileId"] = nullable(r.file_id);
  out["fileName"] = nullable(r.file_name);
  out["mimeType"] = nullable(r.mime_type);
  out["byteSize"] = r.byte_size ? Value(*r.byte_size) : Value(nullptr);
  out["stagedRelativePath"] = nullable(r.staged_relative_path);
  out["contextDirectoryName"] = r.context_directory_name;
  out["skillIndexPath"] = r.skill_index_path;
  out["metadataSummary"] = to_json(r.metadata_summary);
  Value events = Value::array();
  for (const auto& e : r.events)
    events.push_back(to_json(e));
  out["events"] = std::move(events);
  out["startedAt"] = nullable(r.started_at);
  out["completedAt"] = nullable(r.completed_at);
  out["failureReason"] = nullable(r.failure_reason);
  out["failureCode"] = nullable(r.failure_code);
  out["repairAction"] = nullable(r.repair_action);
  return out;
}

}  // namespace caldermoss::file_processor::records
