/*
 * Defines how runs, their events and their metadata summaries are read from JSON and written back.
 * Text goes through `parse_document`, which parses it and then scans it again for repeated
 * members; the resulting value is matched against a field table to give a typed record, and
 * `to_json` writes the record with a table of the same kind. The metadata and activity of an event
 * are exempt from the repeat check and are carried as raw JSON values.
 */
#include "resources/file_processor/records/records.hpp"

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

using json::ReadError;
using json::Value;

// Bounds the nesting of a parsed document. The scan for repeats runs only on text that met this
// limit, so its stack of frames is bounded too.
constexpr std::size_t kMaxDepth = 127;

// Members whose value is passed on as it came: names may repeat inside it.
bool free_member(std::string_view name) {
  // The test is by exact name at any depth, so "metadataSummary" is not free and its members are
  // checked.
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

  // The parser calls these as it meets values. Returning true lets it go on and false stops it;
  // scalars have no members, so they need no look.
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
  // Called only inside an object, so there is a frame on the stack.
  bool key(string_t& name) {
    Frame& f = frames_.back();
    // Noted before anything else because `open` looks at it to decide whether the value that
    // follows is free.
    f.last_key = name;
    if (f.free)
      return true;
    if (!f.keys.insert(name).second) {
      repeated_ = true;
      // Stops the scan, since one repeat is enough to refuse the document.
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool repeated() const { return repeated_; }

 private:
  // One frame stands for one open object or array. The key set belongs to the frame, so two events
  // in a list may both have an `id` while one event may not have two.
  struct Frame {
    bool object = false;
    bool free = false;
    std::string last_key;
    std::unordered_set<std::string> keys;
  };

  bool open(bool object) {
    bool free = false;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      // Freedom passes down to everything nested within. {"metadata":{"a":1,"a":2}} is let
      // through, but {"metadata":1,"metadata":2} is refused, because the repeat lies in the outer
      // object, which is not free.
      free = parent.free || (parent.object && free_member(parent.last_key));
    }
    // `parent` must not be used after this, since growing the vector can move the frames.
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

namespace record = json::record;

// Passed on as it came, written with each object's members in byte order.
struct Free {
  using type = Value;
  static Read<Value> read(const Value& v) { return v; }
  static void write(const Value& v, Value& out) { out = record::sorted(v); }
};

// A number; one that JSON cannot hold is written as null.
struct Confidence {
  using type = double;
  static Read<double> read(const Value& v, std::string_view path = {}) {
    return json::as_double(v, path);
  }
  static void write(double d, Value& out) { out = std::isfinite(d) ? Value(d) : Value(nullptr); }
};

constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

using U32 = record::Int<std::uint32_t>;
using record::Text;

constexpr auto kSummary = record::fields<FileMetadataSummary>(
    kForm, record::or_null<Text>("shortDescription", &FileMetadataSummary::short_description),
    record::or_null<Text>("category", &FileMetadataSummary::category),
    record::required<U32>("tagCount", &FileMetadataSummary::tag_count),
    record::or_null<Confidence>("confidence", &FileMetadataSummary::confidence));

using E = FileProcessorRunEvent;
// An event's kind is under `type`, or under `type_member` where the record carries a `type` of
// its own.
constexpr auto event_fields(std::string_view type_member) {
  // The two event tables differ in this one name and fill the same struct, so code that handles an
  // event need not know whether it came from a run record or from a line.
  return record::fields<E>(
      kForm, record::required<Text>("id", &E::id), record::required<Text>("runId", &E::run_id),
      record::required<record::Enum<ExternalAgentProviderId>>("provider", &E::provider),
      record::required<record::Enum<FileProcessorRunEventType>>(type_member, &E::type),
      record::required<U32>("sequence", &E::sequence),
      record::or_null<Text>("message", &E::message), record::or_null<Text>("data", &E::data),
      record::required<Text>("createdAt", &E::created_at),
      record::required<Free>("metadata", &E::metadata),
      record::or_null<Free>("activity", &E::activity));
}
constexpr auto kEvent = event_fields("type");
constexpr auto kLineEvent = event_fields("eventType");

using R = FileProcessorRunRecord;
// Events nested in a run use the table with `type`, not the one for lines. `byteSize` is held in
// 32 bits, so 4294967295 is the largest size a record can carry.
constexpr auto kRun = record::fields<R>(
    kForm, record::required<Text>("runId", &R::run_id),
    record::required<record::Enum<ExternalAgentProviderId>>("provider", &R::provider),
    record::required<record::Enum<FileProcessorRunStatus>>("status", &R::status),
    record::or_null<Text>("projectId", &R::project_id),
    record::or_null<Text>("resourceId", &R::resource_id),
    record::or_null<Text>("fileId", &R::file_id), record::or_null<Text>("fileName", &R::file_name),
    record::or_null<Text>("mimeType", &R::mime_type),
    record::or_null<U32>("byteSize", &R::byte_size),
    record::or_null<Text>("stagedRelativePath", &R::staged_relative_path),
    record::required<Text>("contextDirectoryName", &R::context_directory_name),
    record::required<Text>("skillIndexPath", &R::skill_index_path),
    record::required<record::Of<kSummary>>("metadataSummary", &R::metadata_summary),
    record::required<record::List<record::Of<kEvent>>>("events", &R::events),
    record::or_null<Text>("startedAt", &R::started_at),
    record::or_null<Text>("completedAt", &R::completed_at),
    record::or_null<Text>("failureReason", &R::failure_reason),
    record::or_null<Text>("failureCode", &R::failure_code),
    record::or_null<Text>("repairAction", &R::repair_action));

template <const auto& Description>
auto read_at(const Value& value, std::string_view path) {
  return record::Of<Description>::read(value, path);
}

}  // namespace

Read<FileMetadataSummary> read_summary(const Value& value, std::string_view path) {
  return read_at<kSummary>(value, path);
}
Read<FileProcessorRunEvent> read_event(const Value& value, std::string_view path) {
  return read_at<kEvent>(value, path);
}
// The event's members lie at the top of the line, so there is no outer path to name in an error.
Read<FileProcessorRunEvent> read_line_event(const Value& value) {
  return read_at<kLineEvent>(value, {});
}
Read<FileProcessorRunRecord> read_run_record(const Value& value, std::string_view path) {
  return read_at<kRun>(value, path);
}

Read<json::Value> parse_document(std::string_view text, std::size_t max_bytes) {
  json::ReadOptions options;
  options.max_bytes = max_bytes;
  options.max_depth = kMaxDepth;
  options.unknown_members = json::UnknownMembers::ignore;
  // A strict setting here would also refuse repeats inside free values. They are therefore let
  // through at this stage, where the last one counts: {"metadata":{"a":1,"a":2}} keeps 2. The
  // finder below then refuses those outside free values.
  options.duplicate_members = json::DuplicateMembers::last_wins;
  CALDERMOSS_TRY(value, json::parse(text, options));
  RepeatFinder finder;
  // The result is not needed, as false merely says that the scan stopped. The text has already
  // parsed once, so `repeated` is what tells.
  Value::sax_parse(text.begin(), text.end(), &finder);
  if (finder.repeated())
    return std::unexpected(
        ReadError{json::ReadErrorKind::duplicate_member, "a member is given twice", ""});
  return value;
}

// Bad text and a wrongly shaped record come back through the same error type.
Read<FileProcessorRunRecord> parse_run_record(std::string_view text) {
  CALDERMOSS_TRY(value, parse_document(text));
  return read_run_record(value);
}

json::Value to_json(const FileMetadataSummary& summary) {
  return record::write(kSummary, summary);
}
// Writes the kind under `type` even for an event that was read from a line.
json::Value to_json(const FileProcessorRunEvent& event) {
  return record::write(kEvent, event);
}
json::Value to_json(const FileProcessorRunRecord& run) {
  return record::write(kRun, run);
}

}  // namespace caldermoss::file_processor::records
