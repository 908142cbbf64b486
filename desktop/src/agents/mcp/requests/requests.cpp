#include "agents/mcp/requests/requests.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agents/mcp/broker/broker.hpp"
#include "agents/mcp/cleanup/cleanup.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::mcp_connections::requests {

namespace {

namespace http = sidecar::supervisor_http;
namespace lc = sidecar::loopback_client;
using broker::kConnectionsPath;

namespace record = json::record;
using record::Text;
using Revision = record::Int<std::int64_t>;

// The action picks which members the request has; each action's are described below, and any
// other member is refused.
struct Tag {
  std::string action;
};
constexpr auto kTag = record::fields<Tag>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    record::required<Text>("action", &Tag::action));

constexpr record::Options kMembers{.array_form = false, .tag = "action", .located = true};

struct Nothing {};
constexpr auto kNothing = record::fields<Nothing>(kMembers);

struct Session {
  std::string connection_id;
  std::string session_id;
};
constexpr auto kSession = record::fields<Session>(
    kMembers, record::required<Text>("connectionId", &Session::connection_id),
    record::required<Text>("sessionId", &Session::session_id));

struct Get {
  std::string connection_id;
};
constexpr auto kGet =
    record::fields<Get>(kMembers, record::required<Text>("connectionId", &Get::connection_id));

struct Create {
  json::Value connection;  // passed on unread, null included
};
constexpr auto kCreate = record::fields<Create>(
    kMembers, record::required<record::Any>("connection", &Create::connection));

struct Update {
  std::string connection_id;
  std::int64_t expected_revision = 0;
  json::Value connection;
};
constexpr auto kUpdate = record::fields<Update>(
    kMembers, record::required<Text>("connectionId", &Update::connection_id),
    record::required<Revision>("expectedRevision", &Update::expected_revision),
    record::required<record::Any>("connection", &Update::connection));

// A removal names the record and the revision it removes.
struct Removal {
  std::string id;
  std::int64_t expected_revision = 0;
};
constexpr auto kDelete = record::fields<Removal>(
    kMembers, record::required<Text>("connectionId", &Removal::id),
    record::required<Revision>("expectedRevision", &Removal::expected_revision));
constexpr auto kDeleteAssignment = record::fields<Removal>(
    kMembers, record::required<Text>("id", &Removal::id),
    record::required<Revision>("expectedRevision", &Removal::expected_revision));

struct ListAssignments {
  std::optional<std::string> connection_id;
};
constexpr auto kListAssignments = record::fields<ListAssignments>(
    kMembers, record::optional<Text>("connectionId", &ListAssignments::connection_id));

struct SaveAssignment {
  std::optional<std::string> id;
  std::optional<std::int64_t> expected_revision;
  json::Value assignment;
};
constexpr auto kSaveAssignment = record::fields<SaveAssignment>(
    kMembers, record::optional<Text>("id", &SaveAssignment::id),
    record::optional<Revision>("expectedRevision", &SaveAssignment::expected_revision),
    record::required<record::Any>("assignment", &SaveAssignment::assignment));

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// A connection id names a path position below the collection, where the collection's own route
// words would address those routes instead.
std::expected<std::string, std::string> connection_id_of(const std::optional<std::string>& id) {
  CALDERMOSS_TRY(safe, broker::safe_id(id.value_or(std::string())));
  if (broker::route_word(safe))
    return fail(broker::kUnsafeIdText);
  return safe;
}

json::Value revision_body(const ConnectionRequest& request) {
  json::Value body = json::Value::object();
  body["expectedRevision"] = *request.expected_revision;
  return body;
}

json::Value optional_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::expected<cleanup::DeletionReceipt, std::string> read_deletion(lc::Reply reply) {
  CALDERMOSS_TRY(checked, lc::ensure_success_response(std::move(reply)));
  if (!checked.body_complete)
    return fail(lc::kUnreadableReplyText);
  auto value = json::parse(checked.body, lc::reply_read_options());
  if (!value) {
    if (value.error().kind == json::ReadErrorKind::duplicate_member)
      return fail(kInvalidCleanupEvidenceText);
    return fail(lc::kUnreadableReplyText);
  }
  auto receipt = cleanup::read_receipt(*value);
  if (!receipt)
    return fail(kInvalidCleanupEvidenceText);
  return std::move(*receipt);
}

// The connection is gone at the agent service: its secrets leave the vault before the answer,
// and the receipt tells whether that finished.
std::expected<json::Value, std::string> after_delete(
    const sidecar::SidecarSupervisor& supervisor, const credentials::McpConnectionSecrets& secrets,
    const std::string& connection_id, lc::Reply reply) {
  CALDERMOSS_TRY(receipt, read_deletion(std::move(reply)));
  if (!receipt.deleted)
    return fail(kInvalidEvidenceText);
  auto repaired = cleanup::repair(supervisor, secrets, receipt.cleanup_id, connection_id);
  if (repaired && repaired->status == cleanup::CleanupStatus::complete) {
    receipt.cleanup_warning.reset();
  } else {
    receipt.cleanup_warning = std::string(kCleanupWarningText);
  }
  return cleanup::to_json(receipt);
}

}  // namespace

std::expected<ConnectionRequest, json::ReadError> read_request(const json::Value& value) {
  CALDERMOSS_TRY(tag, record::read(kTag, value));
  auto action = named_enum::from_string<Action>(tag.action);
  if (!action)
    return std::unexpected(json::ReadError::invalid("action", "action is not a known action"));
  ConnectionRequest request;
  request.action = *action;
  switch (*action) {
    case Action::list:
    case Action::list_cleanup:
    case Action::catalog:
      CALDERMOSS_CHECK(record::read(kNothing, value));
      break;
    case Action::oauth_status:
    case Action::oauth_cancel: {
      CALDERMOSS_TRY(session, record::read(kSession, value));
      request.connection_id = std::move(session.connection_id);
      request.session_id = std::move(session.session_id);
      break;
    }
    case Action::get: {
      CALDERMOSS_TRY(get, record::read(kGet, value));
      request.connection_id = std::move(get.connection_id);
      break;
    }
    case Action::create: {
      CALDERMOSS_TRY(create, record::read(kCreate, value));
      request.connection = std::make_shared<const json::Value>(std::move(create.connection));
      break;
    }
    case Action::update: {
      CALDERMOSS_TRY(update, record::read(kUpdate, value));
      request.connection_id = std::move(update.connection_id);
      request.expected_revision = update.expected_revision;
      request.connection = std::make_shared<const json::Value>(std::move(update.connection));
      break;
    }
    case Action::delete_: {
      CALDERMOSS_TRY(removal, record::read(kDelete, value));
      request.connection_id = std::move(removal.id);
      request.expected_revision = removal.expected_revision;
      break;
    }
    case Action::list_assignments: {
      CALDERMOSS_TRY(list, record::read(kListAssignments, value));
      request.connection_id = std::move(list.connection_id);
      break;
    }
    case Action::save_assignment: {
      CALDERMOSS_TRY(save, record::read(kSaveAssignment, value));
      request.id = std::move(save.id);
      request.expected_revision = save.expected_revision;
      request.assignment = std::make_shared<const json::Value>(std::move(save.assignment));
      break;
    }
    case Action::delete_assignment: {
      CALDERMOSS_TRY(removal, record::read(kDeleteAssignment, value));
      request.id = std::move(removal.id);
      request.expected_revision = removal.expected_revision;
      break;
    }
  }
  return request;
}

std::expected<ConnectionRequest, std::string> ConnectionRequest::from_json_arg(
    const json::Value& value) {
  auto request = read_request(value);
  if (!request)
    return std::unexpected(std::move(request.error().message));
  return std::move(*request);
}

std::expected<json::Value, std::string> manage_mcp_connections(
    const sidecar::SidecarSupervisor& supervisor, const credentials::McpConnectionSecrets& secrets,
    ConnectionRequest request) {
  const std::string collection(kConnectionsPath);
  switch (request.action) {
    case Action::list:
      return http::get_sidecar_json(supervisor, collection);
    case Action::list_cleanup:
      return http::get_sidecar_json(supervisor, collection + "/cleanup");
    case Action::catalog:
      return http::get_sidecar_json(supervisor, collection + "/catalog");
    case Action::oauth_status:
    case Action::oauth_cancel: {
      CALDERMOSS_TRY(connection_id, connection_id_of(request.connection_id));
      CALDERMOSS_TRY(session_id, broker::safe_id(*request.session_id));
      const std::string path = fmt::format("{}/{}/oauth/{}", collection, connection_id, session_id);
      if (request.action == Action::oauth_status)
        return http::get_sidecar_json(supervisor, path);
      return http::post_sidecar_json(supervisor, path + "/cancel", json::Value::object());
    }
    case Action::get: {
      CALDERMOSS_TRY(connection_id, connection_id_of(request.connection_id));
      return http::get_sidecar_json(supervisor, collection + "/" + connection_id);
    }
    case Action::create:
      return http::post_sidecar_json(supervisor, collection, *request.connection);
    case Action::update: {
      CALDERMOSS_TRY(connection_id, connection_id_of(request.connection_id));
      json::Value body = json::Value::object();
      body["connection"] = *request.connection;
      body["expectedRevision"] = *request.expected_revision;
      return http::put_sidecar_json(supervisor, collection + "/" + connection_id, body);
    }
    case Action::delete_: {
      CALDERMOSS_TRY(connection_id, connection_id_of(request.connection_id));
      const json::Value body = revision_body(request);
      CALDERMOSS_TRY(reply,
                     broker::within_limit(http::exchange(supervisor, lc::Method::delete_,
                                                         collection + "/" + connection_id, &body)));
      return after_delete(supervisor, secrets, connection_id, std::move(reply));
    }
    case Action::list_assignments: {
      if (!request.connection_id)
        return http::get_sidecar_json(supervisor, collection + "/assignments");
      CALDERMOSS_TRY(connection_id, connection_id_of(request.connection_id));
      return http::get_sidecar_json(supervisor,
                                    collection + "/assignments?connectionId=" + connection_id);
    }
    case Action::save_assignment: {
      json::Value body = json::Value::object();
      body["assignment"] = *request.assignment;
      body["expectedRevision"] = request.expected_revision ? json::Value(*request.expected_revision)
                                                           : json::Value(nullptr);
      body["id"] = optional_value(request.id);
      return http::post_sidecar_json(supervisor, collection + "/assignments", body);
    }
    case Action::delete_assignment: {
      CALDERMOSS_TRY(id, broker::safe_id(*request.id));
      return http::delete_sidecar_json_with_body(supervisor, collection + "/assignments/" + id,
                                                 revision_body(request));
    }
  }
  return fail(lc::kUnreadableReplyText);
}

}  // namespace caldermoss::mcp_connections::requests
