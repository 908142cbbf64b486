/*
 * Reads notification JSON into typed values, checks ids, texts and times, and writes the values
 * back as JSON. A reader opens its object in strict mode, takes the members by name and calls
 * finish last; nested objects go to their own reader, so a list leads to read_record and from
 * there to read_target. Readers settle shape only. The limits on ids, lengths, times and revisions
 * sit in valid_id, valid_copy and the valid methods, which no reader here calls, so a caller that
 * needs them must ask separately.
 */
#include "notifications/types/types.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "result/try.hpp"
#include "rfc3339/rfc3339.hpp"
#include "text/text.hpp"

namespace caldermoss::notifications {
namespace {

using json::ObjectReader;
using json::ReadError;

// Ids are limited in bytes, the texts below in code points. For ids the two agree, since valid_id
// admits ASCII characters only.
constexpr std::size_t kMaxIdBytes = 200;
constexpr std::size_t kMaxTitleChars = 160;
constexpr std::size_t kMaxBodyChars = 400;
constexpr std::size_t kMaxProjectNameChars = 160;

// Counts code points, not bytes: 160 letters of two bytes each take 320 bytes and still fit a
// limit of 160. A text whose code points cannot be counted gives false.
bool at_most_chars(std::string_view s, std::size_t max) {
  const auto count = text::code_point_count(s);
  return count && *count <= max;
}

bool valid_time(std::string_view s) {
  return rfc3339::parse(s).has_value();
}

// Has its own error kind, so an absent member can be told from one that is there with a bad value.
ReadError missing(const ObjectReader& r, std::string_view name) {
  return ReadError{json::ReadErrorKind::missing_member,
                   "member \"" + r.member_path(name) + "\" is missing", r.member_path(name)};
}

// A member that must be present, null or a text.
std::expected<std::optional<std::string>, ReadError> nullable_string(ObjectReader& r,
                                                                     std::string_view name) {
  // optional_string treats absent and null alike, so absence has to be caught before it is called.
  if (!r.has(name))
    return std::unexpected(missing(r, name));
  return r.optional_string(name);
}

// Reads a text and looks it up among the enum's names. A text outside the table is an error at
// that member's path; there is no fallback value.
template <named_enum::NamedEnum E>
std::expected<E, ReadError> named(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(spelled, r.string(name));
  if (auto value = named_enum::from_string<E>(spelled))
    return *value;
  return std::unexpected(ReadError::invalid(r.member_path(name), "not one of the listed values"));
}

// No path is passed on, so an error inside a nested object names the member as seen from that
// object and not from the outermost one.
std::expected<ObjectReader, ReadError> strict(const json::Value& v) {
  return ObjectReader::over(v, json::UnknownMembers::reject);
}

std::expected<NotificationHealth, ReadError> health_in(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(value, r.value(name));
  return read_health(*value);
}

json::Value nullable(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

}  // namespace

// Accepts 1 to 200 ASCII letters, digits, underscores and hyphens: "task_7-b" passes, "a/b" and
// "a.b" do not. The ranges are spelled out, so the locale has no say in what counts as a letter.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes)
    return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The title must be a single line of 1 to 160 code points. The body may be empty or run over
// several lines, up to 400 code points.
bool valid_copy(std::string_view title, std::string_view body) {
  if (title.empty() || !at_most_chars(title, kMaxTitleChars) || !at_most_chars(body, kMaxBodyChars))
    return false;
  return title.find_first_of("\r\n") == std::string_view::npos;
}

// Works for every kind of target because each alternative has a project_id member; a new
// alternative without one would not compile. The reference points into this target, so it must not
// outlive it or a change of `where`.
const std::string& NotificationTarget::project_id() const {
  return std::visit([](const auto& t) -> const std::string& { return t.project_id; }, where);
}

// A task target has a second id to check; for the other kinds the project id is all there is.
bool NotificationTarget::valid() const {
  if (const auto* task = std::get_if<TaskTarget>(&where))
    return valid_id(task->project_id) && valid_id(task->task_id);
  return valid_id(project_id());
}

// Beyond checking each member, this ties the record to its target: a record for project "p1" whose
// target names "p2" is refused though both ids are well formed. The project name may be empty, and
// the read and resolved times are checked only when present.
bool NotificationRecord::valid() const {
  return valid_id(id) && valid_id(project_id) &&
         at_most_chars(project_name, kMaxProjectNameChars) && target.valid() &&
         project_id == target.project_id() && revision >= 1 && valid_copy(title, body) &&
         valid_time(occurred_at) && valid_time(updated_at) && (!read_at || valid_time(*read_at)) &&
         (!resolved_at || valid_time(*resolved_at));
}

// The kind is read first because it decides which other members belong to the object.
std::expected<NotificationTarget, ReadError> read_target(const json::Value& v) {
  CALDERMOSS_TRY(r, strict(v));
  CALDERMOSS_TRY(kind, r.string("kind"));
  NotificationTarget target;
  // Both kinds have the same members, so only the variant alternative records which one it was.
  if (kind == "project" || kind == "preview") {
    CALDERMOSS_TRY(project_id, r.string("projectId"));
    if (kind == "project")
      target.where = ProjectTarget{std::move(project_id)};
    else
      target.where = PreviewTarget{std::move(project_id)};
  } else if (kind == "task") {
    CALDERMOSS_TRY(project_id, r.string("projectId"));
    CALDERMOSS_TRY(task_id, r.string("taskId"));
    target.where = TaskTarget{std::move(project_id), std::move(task_id)};
  } else {
    return std::unexpected(ReadError::invalid(r.member_path("kind"), "not a target kind"));
  }
  // Shared by all kinds, and it has to follow the last read: a "project" target that also carries
  // a taskId is refused here, because nothing above took that member.
  CALDERMOSS_CHECK(r.finish());
  return target;
}

// A record that reads well may still fail valid(): revision 0 is accepted here and refused there.
std::expected<NotificationRecord, ReadError> read_record(const json::Value& v) {
  CALDERMOSS_TRY(r, strict(v));
  NotificationRecord n;
  CALDERMOSS_TRY_ASSIGN(n.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(n.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(n.project_name, r.string("projectName"));
  CALDERMOSS_TRY_ASSIGN(n.kind, named<NotificationKind>(r, "kind"));
  CALDERMOSS_TRY_ASSIGN(n.title, r.string("title"));
  CALDERMOSS_TRY_ASSIGN(n.body, r.string("body"));
  // Fetched as a raw value and then read by read_target, which applies its own strict check to the
  // inner object.
  CALDERMOSS_TRY(target, r.value("target"));
  CALDERMOSS_TRY_ASSIGN(n.target, read_target(*target));
  CALDERMOSS_TRY_ASSIGN(n.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(n.occurred_at, r.string("occurredAt"));
  CALDERMOSS_TRY_ASSIGN(n.updated_at, r.string("updatedAt"));
  CALDERMOSS_TRY_ASSIGN(n.read_at, nullable_string(r, "readAt"));
  CALDERMOSS_TRY_ASSIGN(n.resolved_at, nullable_string(r, "resolvedAt"));
  CALDERMOSS_CHECK(r.finish());
  return n;
}

std::expected<NotificationHealth, ReadError> read_health(const json::Value& v) {
  CALDERMOSS_TRY(r, strict(v));
  NotificationHealth h;
  CALDERMOSS_TRY_ASSIGN(h.status, named<HealthStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(h.message, nullable_string(r, "message"));
  CALDERMOSS_CHECK(r.finish());
  return h;
}

// A null reply is a success without a claim, so callers have two things to test: whether the read
// worked, and whether there is a claim inside.
std::expected<std::optional<DesktopClaim>, ReadError> read_claim_reply(const json::Value& v) {
  if (v.is_null())
    return std::optional<DesktopClaim>{};
  CALDERMOSS_TRY(r, strict(v));
  DesktopClaim c;
  CALDERMOSS_TRY_ASSIGN(c.notification_id, r.string("notificationId"));
  CALDERMOSS_TRY_ASSIGN(c.revision, r.u64("revision"));
  CALDERMOSS_TRY_ASSIGN(c.title, r.string("title"));
  CALDERMOSS_TRY_ASSIGN(c.body, r.string("body"));
  CALDERMOSS_CHECK(r.finish());
  return std::optional<DesktopClaim>(std::move(c));
}

std::expected<NotificationListResult, ReadError> read_list_result(const json::Value& v) {
  CALDERMOSS_TRY(r, strict(v));
  NotificationListResult list;
  CALDERMOSS_TRY(items, r.array("notifications"));
  // One bad record fails the whole list; records are not skipped, so the list never comes out
  // shorter than what was sent.
  for (std::size_t i = 0; i < items.size(); ++i) {
    CALDERMOSS_TRY(record, read_record(items[i]));
    list.notifications.push_back(std::move(record));
  }
  CALDERMOSS_TRY_ASSIGN(list.unread_count, r.u64("unreadCount"));
  CALDERMOSS_TRY_ASSIGN(list.next_cursor, nullable_string(r, "nextCursor"));
  // Kept as the text that was sent. Unlike nextCursor it may not be null.
  CALDERMOSS_TRY_ASSIGN(list.read_cutoff, r.string("readCutoff"));
  CALDERMOSS_TRY_ASSIGN(list.health, health_in(r, "health"));
  CALDERMOSS_CHECK(r.finish());
  return list;
}

std::expected<NotificationReadResult, ReadError> read_read_result(const json::Value& v) {
  CALDERMOSS_TRY(r, strict(v));
  NotificationReadResult result;
  CALDERMOSS_TRY_ASSIGN(result.updated, r.boolean("updated"));
  CALDERMOSS_CHECK(r.finish());
  return result;
}

std::expected<NotificationTargetResult, ReadError> read_target_result(const json::Value& v) {
  CALDERMOSS_TRY(r, strict(v));
  NotificationTargetResult result;
  // Checked by hand so that an absent target is reported as missing, while a null one is allowed
  // and leaves result.target empty.
  if (!r.has("target"))
    return std::unexpected(missing(r, "target"));
  CALDERMOSS_TRY(target, r.value("target"));
  if (!target->is_null())
    CALDERMOSS_TRY_ASSIGN(result.target, read_target(*target));
  CALDERMOSS_TRY_ASSIGN(result.message, nullable_string(r, "message"));
  CALDERMOSS_CHECK(r.finish());
  return result;
}

// All five flags are required; there are no defaults for absent ones. The same reader serves the
// page's argument and the preferences nested in a result, so a change here affects both.
std::expected<NotificationPreferences, ReadError> read_preferences(const json::Value& v) {
  CALDERMOSS_TRY(r, strict(v));
  NotificationPreferences p;
  CALDERMOSS_TRY_ASSIGN(p.desktop_enabled, r.boolean("desktopEnabled"));
  CALDERMOSS_TRY_ASSIGN(p.attention, r.boolean("attention"));
  CALDERMOSS_TRY_ASSIGN(p.finished_work, r.boolean("finishedWork"));
  CALDERMOSS_TRY_ASSIGN(p.preview, r.boolean("preview"));
  CALDERMOSS_TRY_ASSIGN(p.show_names, r.boolean("showNames"));
  CALDERMOSS_CHECK(r.finish());
  return p;
}

std::expected<NotificationPreferencesResult, ReadError> read_preferences_result(
    const json::Value& v) {
  CALDERMOSS_TRY(r, strict(v));
  NotificationPreferencesResult result;
  CALDERMOSS_TRY(preferences, r.value("preferences"));
  CALDERMOSS_TRY_ASSIGN(result.preferences, read_preferences(*preferences));
  CALDERMOSS_TRY_ASSIGN(result.health, health_in(r, "health"));
  CALDERMOSS_TRY_ASSIGN(result.desktop_prompt_due, r.boolean("desktopPromptDue"));
  CALDERMOSS_CHECK(r.finish());
  return result;
}

// Tries the list of ids first and the cutoff second. Both forms are strict, so an object with both
// "ids" and "cutoff" fits neither: each attempt finds the other's member left over. An empty list
// of ids is accepted.
std::expected<NotificationReadInput, std::string> NotificationReadInput::from_json_arg(
    const json::Value& v) {
  auto ids = [&]() -> std::expected<ReadIds, ReadError> {
    CALDERMOSS_TRY(r, strict(v));
    CALDERMOSS_TRY(list, r.array("ids"));
    CALDERMOSS_TRY(values, list.strings());
    CALDERMOSS_CHECK(r.finish());
    return ReadIds{std::move(values)};
  }();
  if (ids)
    return NotificationReadInput{std::move(*ids)};
  // Starts again with a fresh reader, so nothing the first attempt took counts as taken here.
  auto cutoff = [&]() -> std::expected<ReadCutoff, ReadError> {
    CALDERMOSS_TRY(r, strict(v));
    CALDERMOSS_TRY(text, r.string("cutoff"));
    CALDERMOSS_CHECK(r.finish());
    return ReadCutoff{std::move(text)};
  }();
  if (cutoff)
    return NotificationReadInput{std::move(*cutoff)};
  // The errors of both attempts are dropped, since neither alone would explain why the value fits
  // no form.
  return std::unexpected(
      std::string("data did not match any variant of untagged enum NotificationReadInput"));
}

std::expected<NotificationPreferences, std::string> NotificationPreferences::from_json_arg(
    const json::Value& v) {
  // The caller wants a plain text, so only the error's message goes on.
  auto read = read_preferences(v);
  if (!read)
    return std::unexpected(std::move(read.error().message));
  return *read;
}

json::Value to_json(const NotificationTarget& target) {
  json::Value out = json::Value::object();
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        // The last branch takes whatever is not a project or a task. A new kind of target would be
        // written as "preview" unless it gets a branch of its own here, along with one in
        // read_target.
        if constexpr (std::is_same_v<T, ProjectTarget>) {
          out["kind"] = "project";
          out["projectId"] = t.project_id;
        } else if constexpr (std::is_same_v<T, TaskTarget>) {
          out["kind"] = "task";
          out["projectId"] = t.project_id;
          out["taskId"] = t.task_id;
        } else {
          out["kind"] = "preview";
          out["projectId"] = t.project_id;
        }
      },
      target.where);
  return out;
}

// Writes every member that read_record demands, with null for an empty time, so the result has the
// shape that reader accepts.
json::Value to_json(const NotificationRecord& n) {
  json::Value out = json::Value::object();
  out["id"] = n.id;
  out["projectId"] = n.project_id;
  out["projectName"] = n.project_name;
  out["kind"] = named_enum::to_string(n.kind);
  out["title"] = n.title;
  out["body"] = n.body;
  out["target"] = to_json(n.target);
  out["revision"] = n.revision;
  out["occurredAt"] = n.occurred_at;
  out["updatedAt"] = n.updated_at;
  out["readAt"] = nullable(n.read_at);
  out["resolvedAt"] = nullable(n.resolved_at);
  return out;
}

json::Value to_json(const NotificationHealth& health) {
  json::Value out = json::Value::object();
  out["status"] = named_enum::to_string(health.status);
  out["message"] = nullable(health.message);
  return out;
}

json::Value to_json(const NotificationListResult& result) {
  json::Value out = json::Value::object();
  json::Value items = json::Value::array();
  for (const auto& n : result.notifications)
    items.push_back(to_json(n));
  out["notifications"] = std::move(items);
  out["unreadCount"] = result.unread_count;
  out["nextCursor"] = nullable(result.next_cursor);
  out["readCutoff"] = result.read_cutoff;
  out["health"] = to_json(result.health);
  return out;
}

json::Value to_json(const NotificationReadInput& input) {
  json::Value out = json::Value::object();
  // The form is either ids or a cutoff, so one member is written and never both. With a third
  // form, std::get would throw for it.
  if (const auto* ids = std::get_if<ReadIds>(&input.form))
    out["ids"] = ids->ids;
  else
    out["cutoff"] = std::get<ReadCutoff>(input.form).cutoff;
  return out;
}

json::Value to_json(const NotificationTargetResult& result) {
  json::Value out = json::Value::object();
  out["target"] = result.target ? to_json(*result.target) : json::Value(nullptr);
  out["message"] = nullable(result.message);
  return out;
}

json::Value to_json(const NotificationPreferences& p) {
  json::Value out = json::Value::object();
  out["desktopEnabled"] = p.desktop_enabled;
  out["attention"] = p.attention;
  out["finishedWork"] = p.finished_work;
  out["preview"] = p.preview;
  out["showNames"] = p.show_names;
  return out;
}

// The prompt member sits beside the five flags and not in an object of its own. It is written
// whenever it is set, so false goes out as false and only an empty optional is left out.
json::Value to_json(const NotificationPreferencesUpdate& update) {
  json::Value out = to_json(update.preferences);
  if (update.resolve_desktop_prompt)
    out["resolveDesktopPrompt"] = *update.resolve_desktop_prompt;
  return out;
}

// Here the flags are nested under "preferences", unlike the flat update above.
json::Value to_json(const NotificationPreferencesResult& result) {
  json::Value out = json::Value::object();
  out["preferences"] = to_json(result.preferences);
  out["health"] = to_json(result.health);
  out["desktopPromptDue"] = result.desktop_prompt_due;
  return out;
}

}  // namespace caldermoss::notifications
