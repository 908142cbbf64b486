/*
 * Converts chat threads, turns, thread lists and try-once reviews between JSON and their C++
 * records. Each reader opens an object, fills a record member by member and hands back the first
 * ReadError instead of a partial record; the to_json overloads write the same member names back.
 * Thread data is read leniently, ignoring unknown members, while a review and its incidents are
 * read strictly. The summary helpers work on an object that is already open, which lets a thread
 * detail keep its summary members beside its turns.
 */
#include "planning_chat/pm_chat/records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "result/try.hpp"

namespace caldermoss::planning_chat::pm_chat {

namespace {

using json::ObjectReader;
using json::ReadError;

// The lenient way in, shared by the thread and turn readers: extra members in the object do not
// make the read fail.
std::expected<ObjectReader, ReadError> members_of(const json::Value& value) {
  return ObjectReader::over(value, json::UnknownMembers::ignore);
}

// Reads a named array through `read`, keeping its order. One bad element fails the whole list, so
// a caller never gets a shortened one; an empty array gives an empty vector.
template <class T, class F>
std::expected<std::vector<T>, ReadError> list_of(ObjectReader& r, std::string_view name, F read) {
  CALDERMOSS_TRY(array, r.array(name));
  std::vector<T> out;
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    CALDERMOSS_TRY(element, read(array[i]));
    out.push_back(std::move(element));
  }
  return out;
}

// Takes an open reader rather than a value, because read_thread_detail goes on to read "turns" and
// the two flags from the same object.
std::expected<PmChatThreadSummary, ReadError> summary_from(ObjectReader& r) {
  PmChatThreadSummary s;
  CALDERMOSS_TRY_ASSIGN(s.thread_id, r.string("threadId"));
  CALDERMOSS_TRY_ASSIGN(s.title, r.string("title"));
  CALDERMOSS_TRY_ASSIGN(s.title_source, optional_name_member<PmChatTitleSource>(r, "titleSource"));
  CALDERMOSS_TRY_ASSIGN(s.provider, name_member<PmChatProvider>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(s.provider_session_id, r.optional_string("providerSessionId"));
  CALDERMOSS_TRY_ASSIGN(s.model_id, r.optional_string("modelId"));
  CALDERMOSS_TRY_ASSIGN(s.project_id, r.optional_string("projectId"));
  CALDERMOSS_TRY_ASSIGN(s.project_name, r.optional_string("projectName"));
  CALDERMOSS_TRY_ASSIGN(s.status, name_member<PmChatThreadStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(s.turn_count, r.integer<std::uint32_t>("turnCount"));
  CALDERMOSS_TRY_ASSIGN(s.last_turn_at, r.optional_string("lastTurnAt"));
  CALDERMOSS_TRY_ASSIGN(s.created_at, r.string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(s.updated_at, r.string("updatedAt"));
  return s;
}

// Adds to an object the caller has made, so the summary can stand alone or share its object with
// the turns. A member added here also needs a line in summary_from, or it is lost on a round trip.
void write_summary(const PmChatThreadSummary& s, json::Value& out) {
  out["threadId"] = s.thread_id;
  out["title"] = s.title;
  // Left out when absent, unlike the optional texts below, which are written as null.
  if (s.title_source)
    out["titleSource"] = named_enum::to_string(*s.title_source);
  out["provider"] = named_enum::to_string(s.provider);
  out["providerSessionId"] = optional_text(s.provider_session_id);
  out["modelId"] = optional_text(s.model_id);
  out["projectId"] = optional_text(s.project_id);
  out["projectName"] = optional_text(s.project_name);
  out["status"] = named_enum::to_string(s.status);
  out["turnCount"] = s.turn_count;
  out["lastTurnAt"] = optional_text(s.last_turn_at);
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
}

// Strict, like the review that holds it: an incident with a member besides "id" and "version" is
// an error.
std::expected<ReviewedProviderIncident, ReadError> read_incident(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::reject));
  ReviewedProviderIncident incident;
  CALDERMOSS_TRY_ASSIGN(incident.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(incident.version, r.integer<std::uint32_t>("version"));
  // Has to follow the last read, since a member not yet read at this point would count as unknown.
  CALDERMOSS_CHECK(r.finish());
  return incident;
}

}  // namespace

// Builds the error for a name outside a fixed set. With the names "a" and "b" the message is
// "expected one of a, b", reported at `path`.
json::ReadError detail::not_one_of(std::string_view path, std::span<const std::string_view> names) {
  return ReadError::invalid(std::string(path),
                            fmt::format("expected one of {}", fmt::join(names, ", ")));
}

// Keeps absent and empty text apart: nullopt becomes null, while an empty string stays an empty
// string.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::expected<PmChatThreadSummary, ReadError> read_thread_summary(const json::Value& value) {
  CALDERMOSS_TRY(r, members_of(value));
  return summary_from(r);
}

// Used for the turns of a thread detail and also for the single turn a chat event may carry, so a
// change here affects both.
std::expected<PmChatTurnRecord, ReadError> read_turn(const json::Value& value) {
  CALDERMOSS_TRY(r, members_of(value));
  PmChatTurnRecord t;
  CALDERMOSS_TRY_ASSIGN(t.turn_id, r.string("turnId"));
  CALDERMOSS_TRY_ASSIGN(t.thread_id, r.string("threadId"));
  CALDERMOSS_TRY_ASSIGN(t.sequence, r.integer<std::uint32_t>("sequence"));
  CALDERMOSS_TRY_ASSIGN(t.role, name_member<PmChatTurnRole>(r, "role"));
  CALDERMOSS_TRY_ASSIGN(t.status, name_member<PmChatTurnStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(t.body, r.string("body"));
  CALDERMOSS_TRY_ASSIGN(t.tool_name, r.optional_string("toolName"));
  CALDERMOSS_TRY_ASSIGN(t.tool_summary, r.optional_string("toolSummary"));
  // Required even when null: a turn without it is not one the agent service wrote.
  CALDERMOSS_TRY(metadata, r.value("metadata"));
  t.metadata = *metadata;
  CALDERMOSS_TRY_ASSIGN(t.created_at, r.string("createdAt"));
  return t;
}

// The summary members lie at the top level beside "turns", not in an object of their own, hence
// one reader for both.
std::expected<PmChatThreadDetail, ReadError> read_thread_detail(const json::Value& value) {
  CALDERMOSS_TRY(r, members_of(value));
  PmChatThreadDetail d;
  CALDERMOSS_TRY_ASSIGN(d.summary, summary_from(r));
  CALDERMOSS_TRY_ASSIGN(d.turns, list_of<PmChatTurnRecord>(r, "turns", read_turn));
  // The two flags stay optional, so "not stated" remains distinct from false.
  CALDERMOSS_TRY_ASSIGN(d.has_older_turns, r.optional_boolean("hasOlderTurns"));
  CALDERMOSS_TRY_ASSIGN(d.has_running_turn, r.optional_boolean("hasRunningTurn"));
  return d;
}

// Each thread is read by read_thread_summary, so one unreadable thread fails the whole list.
std::expected<PmChatThreadListResult, ReadError> read_thread_list(const json::Value& value) {
  CALDERMOSS_TRY(r, members_of(value));
  PmChatThreadListResult list;
  CALDERMOSS_TRY_ASSIGN(list.threads,
                        list_of<PmChatThreadSummary>(r, "threads", read_thread_summary));
  return list;
}

// Refuses unknown members at both levels, here and in read_incident. The queue's "try_once" action
// reads its review through this and sends on what to_json makes of the record.
std::expected<ProviderTryOnceReview, ReadError> read_try_once_review(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::reject));
  ProviderTryOnceReview review;
  CALDERMOSS_TRY_ASSIGN(review.connection_revision, r.integer<std::uint32_t>("connectionRevision"));
  CALDERMOSS_TRY_ASSIGN(review.model_id, r.string("modelId"));
  CALDERMOSS_TRY_ASSIGN(review.incidents,
                        list_of<ReviewedProviderIncident>(r, "incidents", read_incident));
  // Reached only once the three members have been read; what is left over is an error.
  CALDERMOSS_CHECK(r.finish());
  return review;
}

json::Value to_json(const PmChatThreadSummary& summary) {
  json::Value out = json::Value::object();
  write_summary(summary, out);
  return out;
}

// Absent tool texts are written as null, so a turn has the same ten members whatever its role.
json::Value to_json(const PmChatTurnRecord& t) {
  json::Value out = json::Value::object();
  out["turnId"] = t.turn_id;
  out["threadId"] = t.thread_id;
  out["sequence"] = t.sequence;
  out["role"] = named_enum::to_string(t.role);
  out["status"] = named_enum::to_string(t.status);
  out["body"] = t.body;
  out["toolName"] = optional_text(t.tool_name);
  out["toolSummary"] = optional_text(t.tool_summary);
  out["metadata"] = t.metadata;
  out["createdAt"] = t.created_at;
  return out;
}

// Writes the summary straight into `out`, mirroring read_thread_detail, so the result is one flat
// object with "turns" added.
json::Value to_json(const PmChatThreadDetail& d) {
  json::Value out = json::Value::object();
  write_summary(d.summary, out);
  json::Value turns = json::Value::array();
  for (const auto& turn : d.turns)
    turns.push_back(to_json(turn));
  out["turns"] = std::move(turns);
  // Tests whether the flag is present, not whether it is true: a flag holding false is still
  // written as false, and an absent one is left out.
  if (d.has_older_turns)
    out["hasOlderTurns"] = *d.has_older_turns;
  if (d.has_running_turn)
    out["hasRunningTurn"] = *d.has_running_turn;
  return out;
}

// Wraps the array in an object under "threads", the shape read_thread_list expects. No threads
// gives an empty array, not null.
json::Value to_json(const PmChatThreadListResult& list) {
  json::Value threads = json::Value::array();
  for (const auto& summary : list.threads)
    threads.push_back(to_json(summary));
  json::Value out = json::Value::object();
  out["threads"] = std::move(threads);
  return out;
}

// Builds the JSON from the record's own fields, and writes the member names that the strict
// readers accept, so the output can be read back by read_try_once_review.
json::Value to_json(const ProviderTryOnceReview& review) {
  json::Value incidents = json::Value::array();
  for (const auto& incident : review.incidents) {
    json::Value i = json::Value::object();
    i["id"] = incident.id;
    i["version"] = incident.version;
    incidents.push_back(std::move(i));
  }
  json::Value out = json::Value::object();
  out["connectionRevision"] = review.connection_revision;
  out["modelId"] = review.model_id;
  out["incidents"] = std::move(incidents);
  return out;
}

}  // namespace caldermoss::planning_chat::pm_chat
