/*
 * Reads the agent service's activity records from parsed JSON and writes them back as JSON for the
 * page. Each reader has wire::fields look up a fixed list of names, then converts the results by
 * position; the larger readers call the smaller ones, from the batch down to a session's current
 * activity and an item's tool call. The first error ends the read and travels up through the
 * callers, so a record is never returned half filled. The writers mirror that nesting and cannot
 * report an error.
 */
#include "agents/activity/records/records.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agents/activity/wire/wire.hpp"
#include "result/try.hpp"

namespace caldermoss::agent_activity {

namespace {

using json::ReadError;
using json::Value;

// The position of a name is its index in the reader: "tone" stands fourth, so read_current takes
// it from f[3]. Inserting a name in the middle of one of these lists shifts each later index, and
// the reader has to change with it. For a record in array form the same order is the order of its
// elements, so a new optional name belongs at the end.
constexpr std::array<std::string_view, 7> kCurrentFields = {
    "title", "summary", "status", "tone", "updatedAt", "sourceItemId", "semanticRole"};
constexpr std::array<std::string_view, 10> kSessionFields = {
    "id",     "projectId", "sourceType", "sourceId", "parentId",
    "status", "current",   "startedAt",  "endedAt",  "updatedAt"};
constexpr std::array<std::string_view, 11> kToolCallFields = {
    "id",        "name",    "displayName", "displayTarget", "displaySummary", "status",
    "startedAt", "endedAt", "durationMs",  "stats",         "resultTone"};
constexpr std::array<std::string_view, 15> kItemFields = {
    "id",   "sessionId", "sequence", "kind",       "title",    "summary", "detail",   "status",
    "tone", "startedAt", "endedAt",  "durationMs", "toolCall", "source",  "createdAt"};
constexpr std::array<std::string_view, 4> kDetailFields = {"session", "items", "hasEarlierItems",
                                                           "nextCursor"};
constexpr std::array<std::string_view, 1> kBatchFields = {"activitiesByParentId"};
constexpr std::array<std::string_view, 3> kImageFields = {"artifactId", "mimeType",
                                                          "contentBase64"};

}  // namespace

// Of the seven names, the 6 covers those up to "sourceItemId". It concerns the array's length, not
// which values may be absent: the summary lies within the six and is still optional.
std::expected<AgentActivityCurrent, ReadError> read_current(const Value& value) {
  // The array form may leave off the role, the one field after the required ones.
  CALDERMOSS_TRY(f, wire::fields(value, kCurrentFields, 6, "struct AgentActivityCurrent"));
  AgentActivityCurrent c;
  // Each of these steps returns on failure, so their order decides which error is reported when
  // several fields are bad.
  CALDERMOSS_TRY_ASSIGN(c.title, wire::text(f[0], "title"));
  CALDERMOSS_TRY_ASSIGN(c.summary, wire::optional_text(f[1], "summary"));
  CALDERMOSS_TRY_ASSIGN(c.status, wire::enumeration<AgentActivityItemStatus>(f[2], "status"));
  CALDERMOSS_TRY_ASSIGN(c.tone, wire::enumeration<AgentActivityTone>(f[3], "tone"));
  CALDERMOSS_TRY_ASSIGN(c.updated_at, wire::text(f[4], "updatedAt"));
  CALDERMOSS_TRY_ASSIGN(c.source_item_id, wire::optional_text(f[5], "sourceItemId"));
  CALDERMOSS_TRY_ASSIGN(
      c.semantic_role, wire::optional_enumeration<AgentActivitySemanticRole>(f[6], "semanticRole"));
  return c;
}

// A session is read both on its own, from a live line, and as part of a page, so a change in what
// it accepts affects both.
std::expected<AgentActivitySession, ReadError> read_session(const Value& value) {
  CALDERMOSS_TRY(f, wire::fields(value, kSessionFields, "struct AgentActivitySession"));
  AgentActivitySession s;
  CALDERMOSS_TRY_ASSIGN(s.id, wire::text(f[0], "id"));
  CALDERMOSS_TRY_ASSIGN(s.project_id, wire::optional_text(f[1], "projectId"));
  CALDERMOSS_TRY_ASSIGN(s.source_type,
                        wire::enumeration<AgentActivitySourceType>(f[2], "sourceType"));
  CALDERMOSS_TRY_ASSIGN(s.source_id, wire::text(f[3], "sourceId"));
  CALDERMOSS_TRY_ASSIGN(s.parent_id, wire::optional_text(f[4], "parentId"));
  CALDERMOSS_TRY_ASSIGN(s.status, wire::enumeration<AgentActivitySessionStatus>(f[5], "status"));
  // The current activity may be absent, but if it is there and bad, the whole session is refused.
  CALDERMOSS_TRY_ASSIGN(s.current, wire::optional_record(f[6], read_current));
  CALDERMOSS_TRY_ASSIGN(s.started_at, wire::optional_text(f[7], "startedAt"));
  CALDERMOSS_TRY_ASSIGN(s.ended_at, wire::optional_text(f[8], "endedAt"));
  CALDERMOSS_TRY_ASSIGN(s.updated_at, wire::text(f[9], "updatedAt"));
  return s;
}

std::expected<AgentActivityToolCall, ReadError> read_tool_call(const Value& value) {
  CALDERMOSS_TRY(f, wire::fields(value, kToolCallFields, "struct AgentActivityToolCall"));
  AgentActivityToolCall t;
  CALDERMOSS_TRY_ASSIGN(t.id, wire::text(f[0], "id"));
  CALDERMOSS_TRY_ASSIGN(t.name, wire::text(f[1], "name"));
  CALDERMOSS_TRY_ASSIGN(t.display_name, wire::text(f[2], "displayName"));
  CALDERMOSS_TRY_ASSIGN(t.display_target, wire::optional_text(f[3], "displayTarget"));
  CALDERMOSS_TRY_ASSIGN(t.display_summary, wire::optional_text(f[4], "displaySummary"));
  CALDERMOSS_TRY_ASSIGN(t.status, wire::enumeration<AgentActivityItemStatus>(f[5], "status"));
  CALDERMOSS_TRY_ASSIGN(t.started_at, wire::optional_text(f[6], "startedAt"));
  CALDERMOSS_TRY_ASSIGN(t.ended_at, wire::optional_text(f[7], "endedAt"));
  CALDERMOSS_TRY_ASSIGN(t.duration_ms, wire::optional_integer<std::uint64_t>(f[8], "durationMs"));
  // Stats may have any shape: free_form yields no error to pass on, hence the plain assignment
  // among the checked ones.
  t.stats = wire::free_form(f[9]);
  CALDERMOSS_TRY_ASSIGN(t.result_tone,
                        wire::optional_enumeration<AgentActivityTone>(f[10], "resultTone"));
  return t;
}

// The fifteen names give f[0] to f[14]. Only the id, session id, sequence, kind, title, status and
// tone are required.
std::expected<AgentActivityItem, ReadError> read_item(const Value& value) {
  CALDERMOSS_TRY(f, wire::fields(value, kItemFields, "struct AgentActivityItem"));
  AgentActivityItem i;
  CALDERMOSS_TRY_ASSIGN(i.id, wire::text(f[0], "id"));
  CALDERMOSS_TRY_ASSIGN(i.session_id, wire::text(f[1], "sessionId"));
  // Held in 32 bits, so the highest sequence is 4,294,967,295, whereas a page's next cursor has 64
  // bits.
  CALDERMOSS_TRY_ASSIGN(i.sequence, wire::integer<std::uint32_t>(f[2], "sequence"));
  CALDERMOSS_TRY_ASSIGN(i.kind, wire::enumeration<AgentActivityItemKind>(f[3], "kind"));
  CALDERMOSS_TRY_ASSIGN(i.title, wire::text(f[4], "title"));
  CALDERMOSS_TRY_ASSIGN(i.summary, wire::optional_text(f[5], "summary"));
  CALDERMOSS_TRY_ASSIGN(i.detail, wire::optional_text(f[6], "detail"));
  CALDERMOSS_TRY_ASSIGN(i.status, wire::enumeration<AgentActivityItemStatus>(f[7], "status"));
  CALDERMOSS_TRY_ASSIGN(i.tone, wire::enumeration<AgentActivityTone>(f[8], "tone"));
  CALDERMOSS_TRY_ASSIGN(i.started_at, wire::optional_text(f[9], "startedAt"));
  CALDERMOSS_TRY_ASSIGN(i.ended_at, wire::optional_text(f[10], "endedAt"));
  CALDERMOSS_TRY_ASSIGN(i.duration_ms, wire::optional_integer<std::uint64_t>(f[11], "durationMs"));
  // An error inside the tool call fails the item, and through read_session_detail the whole page
  // it belongs to.
  CALDERMOSS_TRY_ASSIGN(i.tool_call, wire::optional_record(f[12], read_tool_call));
  i.source = wire::free_form(f[13]);
  CALDERMOSS_TRY_ASSIGN(i.created_at, wire::optional_text(f[14], "createdAt"));
  return i;
}

std::expected<AgentActivitySessionDetail, ReadError> read_session_detail(const Value& value) {
  // The 2 lets the array form stop after the items: [session, items] reads as a page with no
  // earlier items and no cursor.
  CALDERMOSS_TRY(f, wire::fields(value, kDetailFields, 2, "struct AgentActivitySessionDetail"));
  AgentActivitySessionDetail d;
  CALDERMOSS_TRY_ASSIGN(d.session, wire::record(f[0], "session", read_session));
  // An absent field comes back as a null pointer, so this test must precede the dereference below.
  // An "items" given as JSON null does have a pointer; it fails the next test and is reported as
  // the wrong type, not as missing.
  if (f[1] == nullptr)
    return std::unexpected(wire::missing("items"));
  if (!f[1]->is_array())
    return std::unexpected(wire::wrong("items", "a sequence"));
  d.items.reserve(f[1]->size());
  for (const auto& element : *f[1]) {
    // One bad element refuses the page: with 50 items and the third unreadable, none of the 50 is
    // returned.
    CALDERMOSS_TRY(item, read_item(element));
    d.items.push_back(std::move(item));
  }
  // A default rather than an option: it may be left out, but not given as null.
  CALDERMOSS_TRY_ASSIGN(d.has_earlier_items, wire::boolean_or(f[2], "hasEarlierItems", false));
  CALDERMOSS_TRY_ASSIGN(d.next_cursor, wire::optional_integer<std::uint64_t>(f[3], "nextCursor"));
  return d;
}

// Reads a map whose keys are parent ids, not known field names, so only the outer object goes
// through wire::fields.
std::expected<AgentActivityBatchResult, ReadError> read_batch_result(const Value& value) {
  CALDERMOSS_TRY(f, wire::fields(value, kBatchFields, "struct AgentActivityBatchResult"));
  if (f[0] == nullptr)
    return std::unexpected(wire::missing("activitiesByParentId"));
  if (!f[0]->is_object())
    return std::unexpected(wire::wrong("activitiesByParentId", "a map"));
  AgentActivityBatchResult b;
  for (const auto& [parent, entry] : f[0]->items()) {
    // optional_record takes a pointer, as wire::fields supplies, so the entry's address is passed.
    // An entry that is present but malformed fails the batch for all parents.
    CALDERMOSS_TRY(detail, wire::optional_record(&entry, read_session_detail));
    // Should a parent come up twice, the later entry replaces the earlier. The std::map also sorts
    // the parents by id, so entries for "b" and then "a" are written as "a" and then "b".
    b.activities_by_parent_id.insert_or_assign(parent, std::move(detail));
  }
  return b;
}

// All three fields are required text. The base64 is not decoded here, so bad image data passes as
// long as it is a string.
std::expected<ActivityImagePayload, ReadError> read_image_payload(const Value& value) {
  CALDERMOSS_TRY(f, wire::fields(value, kImageFields, "struct ActivityImagePayload"));
  ActivityImagePayload p;
  CALDERMOSS_TRY_ASSIGN(p.artifact_id, wire::text(f[0], "artifactId"));
  CALDERMOSS_TRY_ASSIGN(p.mime_type, wire::text(f[1], "mimeType"));
  CALDERMOSS_TRY_ASSIGN(p.content_base64, wire::text(f[2], "contentBase64"));
  return p;
}

Value to_json(const AgentActivityCurrent& c) {
  Value out = Value::object();
  out["title"] = c.title;
  out["summary"] = wire::text_or_null(c.summary);
  out["status"] = wire::spelling(c.status);
  out["tone"] = wire::spelling(c.tone);
  out["updatedAt"] = c.updated_at;
  out["sourceItemId"] = wire::text_or_null(c.source_item_id);
  // Assigning through out["semanticRole"] creates the key, so the test has to enclose the whole
  // statement to leave it out.
  if (c.semantic_role)
    out["semanticRole"] = wire::spelling(*c.semantic_role);
  return out;
}

Value to_json(const AgentActivitySession& s) {
  Value out = Value::object();
  out["id"] = s.id;
  out["projectId"] = wire::text_or_null(s.project_id);
  out["sourceType"] = wire::spelling(s.source_type);
  out["sourceId"] = s.source_id;
  out["parentId"] = wire::text_or_null(s.parent_id);
  out["status"] = wire::spelling(s.status);
  // Both arms have to be a Value for the conditional to have one type, which is why the null is
  // spelled out.
  out["current"] = s.current ? to_json(*s.current) : Value(nullptr);
  out["startedAt"] = wire::text_or_null(s.started_at);
  out["endedAt"] = wire::text_or_null(s.ended_at);
  out["updatedAt"] = s.updated_at;
  return out;
}

Value to_json(const AgentActivityToolCall& t) {
  Value out = Value::object();
  out["id"] = t.id;
  out["name"] = t.name;
  out["displayName"] = t.display_name;
  out["displayTarget"] = wire::text_or_null(t.display_target);
  out["displaySummary"] = wire::text_or_null(t.display_summary);
  out["status"] = wire::spelling(t.status);
  out["startedAt"] = wire::text_or_null(t.started_at);
  out["endedAt"] = wire::text_or_null(t.ended_at);
  out["durationMs"] = wire::number_or_null(t.duration_ms);
  out["stats"] = wire::value_or_null(t.stats);
  out["resultTone"] = wire::name_or_null(t.result_tone);
  return out;
}

Value to_json(const AgentActivityItem& i) {
  Value out = Value::object();
  out["id"] = i.id;
  out["sessionId"] = i.session_id;
  out["sequence"] = i.sequence;
  out["kind"] = wire::spelling(i.kind);
  out["title"] = i.title;
  out["summary"] = wire::text_or_null(i.summary);
  out["detail"] = wire::text_or_null(i.detail);
  out["status"] = wire::spelling(i.status);
  out["tone"] = wire::spelling(i.tone);
  out["startedAt"] = wire::text_or_null(i.started_at);
  out["endedAt"] = wire::text_or_null(i.ended_at);
  out["durationMs"] = wire::number_or_null(i.duration_ms);
  out["toolCall"] = i.tool_call ? to_json(*i.tool_call) : Value(nullptr);
  out["source"] = wire::value_or_null(i.source);
  out["createdAt"] = wire::text_or_null(i.created_at);
  return out;
}

Value to_json(const AgentActivitySessionDetail& d) {
  Value out = Value::object();
  out["session"] = to_json(d.session);
  // Starting from an explicit array makes a page without items come out as [] and not as null. The
  // items keep the order they were read in.
  Value items = Value::array();
  for (const auto& item : d.items)
    items.push_back(to_json(item));
  out["items"] = std::move(items);
  out["hasEarlierItems"] = d.has_earlier_items;
  out["nextCursor"] = wire::number_or_null(d.next_cursor);
  return out;
}

Value to_json(const AgentActivityBatchResult& b) {
  // The map's ids are distinct: each appended without a search.
  Value map = Value::object();
  json::reserve_members(map, b.activities_by_parent_id.size());
  // A parent without activity keeps its key with a null value, so the page can tell it from a
  // parent that is not in the reply.
  for (const auto& [parent, detail] : b.activities_by_parent_id)
    json::append_member(map, parent, detail ? to_json(*detail) : Value(nullptr));
  Value out = Value::object();
  out["activitiesByParentId"] = std::move(map);
  return out;
}

// The image text is copied into the new value, so for a large image both copies are in memory
// until the caller lets go of the record.
Value to_json(const ActivityImagePayload& p) {
  Value out = Value::object();
  out["artifactId"] = p.artifact_id;
  out["mimeType"] = p.mime_type;
  out["contentBase64"] = p.content_base64;
  return out;
}

}  // namespace caldermoss::agent_activity
