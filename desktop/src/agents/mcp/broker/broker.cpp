/*
 * Carries credentials for MCP connections between the secret store and the agent service. Both
 * flows rest on an intent, which the agent service issues for one connection at one revision.
 * capture takes such an intent, stages the new values under the next credential revision, commits
 * that revision, then cleans up, discards or leaves it according to the answer.
 * deliver_for_generation holds the secrets' lock, confirms the connection, obtains its own read
 * intent and posts the values to one particular supervisor generation. The caller's deadline caps
 * the time of each request.
 */
#include "agents/mcp/broker/broker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/secret_text.hpp"
#include "result/try.hpp"

namespace caldermoss::mcp_connections::broker {

namespace {

namespace http = sidecar::supervisor_http;
namespace lc = sidecar::loopback_client;
using async_runtime::Deadline;

// Each of these passes the byte and length rules for an id, but connection_path would turn it into
// a path such as kConnectionsPath/catalog, so check_identity refuses them separately.
constexpr std::array<std::string_view, 4> kRouteWords = {"catalog", "cleanup", "assignments",
                                                         "internal"};
// A commit that fails with one of these codes makes capture discard the staged revision, so a code
// belongs here only if it means the commit surely did not happen.
constexpr std::array<std::string_view, 4> kRefusalCodes = {
    "mcp_invalid_input", "mcp_revision_conflict", "mcp_connection_not_found",
    "mcp_credential_intent_invalid"};

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

http::Limit limit_of(const Timings& timings, const Deadline& until) {
  http::Limit limit;
  limit.deadline = request_deadline(timings, until);
  return limit;
}

const json::Value* string_member(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  return found != nullptr && found->is_string() ? found : nullptr;
}

bool equals_string(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A JSON integer (never a number with a fraction) equal to `expected`.
bool equals_integer(const json::Value* value, std::int64_t expected) {
  if (value == nullptr)
    return false;
  auto n = json::as_i64(*value);
  return n && *n == expected;
}

}  // namespace

// One to 80 letters, digits or hyphens: with no slash, dot or percent sign, the id can stand in a
// path without escaping.
bool valid_connection_id(std::string_view id) {
  return !id.empty() && id.size() <= 80 && std::ranges::all_of(id, id_byte);
}

bool route_word(std::string_view id) {
  return std::ranges::find(kRouteWords, id) != kRouteWords.end();
}

std::expected<void, std::string> check_identity(std::string_view connection_id,
                                                std::int64_t expected_revision) {
  if (!valid_connection_id(connection_id) || route_word(connection_id) || expected_revision < 1)
    return fail(kIdentityInvalidText);
  return {};
}

std::expected<std::string, std::string> safe_id(std::string_view id) {
  const auto allowed = [](char c) { return id_byte(c) || c == '.' || c == ':' || c == '_'; };
  // Wider than a connection id: up to 160 characters, with dot, colon and underscore. As dots are
  // allowed, "." and ".." must be named, since as path segments they mean the current and the
  // parent directory; "a..b" passes.
  if (id.empty() || id.size() > 160 || id == "." || id == ".." || !std::ranges::all_of(id, allowed))
    return fail(kUnsafeIdText);
  return std::string(id);
}

std::string connection_path(std::string_view connection_id) {
  return fmt::format("{}/{}", kConnectionsPath, connection_id);
}

// The earlier of the two: if a single request may take 10 seconds but the whole flow has 3 left,
// the request gets 3.
Deadline request_deadline(const Timings& timings, const Deadline& until) {
  return timings.request_deadline().earliest(until);
}

const json::Value* member(const json::Value& value, std::string_view name) {
  if (!value.is_object())
    return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

// Walks down one name per level: the path auth, kind finds "none" in {"auth":{"kind":"none"}}. A
// missing step, a step into something that is not an object or an end that is not a string gives
// null. The result points into value and must not outlive it.
const std::string* text_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* here = &value;
  for (std::string_view name : path) {
    here = member(*here, name);
    if (here == nullptr)
      return nullptr;
  }
  return here->is_string() ? &here->get_ref<const std::string&>() : nullptr;
}

// The callback must copy what it needs, because the strings it sees are wiped as soon as it
// returns. A false answer from it, an incomplete body and a parse failure all end in the same
// unreadable-reply text.
std::expected<void, std::string> read_secret_reply(
    lc::Reply reply, const std::function<bool(const json::Value&)>& read) {
  auto checked = lc::ensure_success_response(std::move(reply));
  if (!checked)
    return std::unexpected(std::move(checked.error()));
  bool read_it = false;
  if (checked->body_complete) {
    if (auto value = json::parse(checked->body, lc::reply_read_options())) {
      read_it = read(*value);
      json::wipe_strings(*value);
    }
  }
  // Stands outside the parse branch, so a body that was cut short or did not parse is wiped too.
  secret::wipe(checked->body);
  if (!read_it)
    return fail(lc::kUnreadableReplyText);
  return {};
}

std::expected<json::Value, std::string> assert_connection(const SidecarSupervisor& supervisor,
                                                          const Timings& timings,
                                                          std::string_view connection_id,
                                                          std::int64_t expected_revision,
                                                          const Deadline& until) {
  CALDERMOSS_CHECK(check_identity(connection_id, expected_revision));
  CALDERMOSS_TRY(
      record, within_limit(http::get_sidecar_json_until(supervisor, connection_path(connection_id),
                                                        request_deadline(timings, until))));
  // The record must be for the very connection and revision asked for: revision 5 against an
  // expected 4 is reported as a changed connection.
  if (!equals_string(member(record, "id"), connection_id) ||
      !equals_integer(member(record, "revision"), expected_revision)) {
    return fail(kConnectionChangedText);
  }
  return record;
}

std::expected<CredentialIntent, json::ReadError> read_intent(const json::Value& value) {
  namespace record = json::record;
  using I = CredentialIntent;
  static constexpr auto kIntent = record::fields<I>(
      record::Options{.array_form = false, .located = true},
      record::required<record::Text>("requestId", &I::request_id),
      record::required<record::Text>("connectionId", &I::connection_id),
      record::required<record::Int<std::int64_t>>("connectionRevision", &I::connection_revision),
      record::required<record::Int<std::int64_t>>("credentialRevision", &I::credential_revision),
      record::required<record::Text>("endpoint", &I::endpoint),
      record::required<record::Text>("expiresAt", &I::expires_at));
  return record::read(kIntent, value);
}

std::expected<void, std::string> validate_intent(const CredentialIntent& intent,
                                                 std::string_view connection_id,
                                                 std::int64_t expected_revision) {
  // The first two tests tie the answer to what was asked. A credential revision of 0 is accepted,
  // and capture then stages 1; a negative one is refused.
  if (intent.connection_id != connection_id || intent.connection_revision != expected_revision ||
      intent.credential_revision < 0 || intent.request_id.empty() || intent.endpoint.empty() ||
      intent.expires_at.empty()) {
    return fail(kAuthorizationChangedText);
  }
  return {};
}

json::Value intent_body(std::int64_t expected_revision, Operation operation,
                        const std::optional<std::string>& oauth_session_id) {
  json::Value body = json::Value::object();
  body["expectedRevision"] = expected_revision;
  if (oauth_session_id)
    body["oauthSessionId"] = *oauth_session_id;
  body["operation"] = named_enum::to_string(operation);
  return body;
}

std::expected<CredentialIntent, std::string> intent(
    const SidecarSupervisor& supervisor, const Timings& timings, std::string_view connection_id,
    std::int64_t expected_revision, Operation operation,
    const std::optional<std::string>& oauth_session_id, const Deadline& until) {
  CALDERMOSS_CHECK(check_identity(connection_id, expected_revision));
  const json::Value body = intent_body(expected_revision, operation, oauth_session_id);
  CALDERMOSS_TRY(issued, within_limit(http::request_json<CredentialIntent>(
                             supervisor, lc::Method::post,
                             connection_path(connection_id) + "/materialization-request", &body,
                             read_intent, limit_of(timings, until))));
  CALDERMOSS_CHECK(validate_intent(issued, connection_id, expected_revision));
  return issued;
}

// Two kinds of revision travel together: for an intent with connection revision 4 and credential
// revision 7, capture's commit sends expectedRevision 4 and credentialRevision 8.
json::Value commit_body(const CredentialIntent& intent, std::int64_t new_revision,
                        bool configured) {
  json::Value body = json::Value::object();
  body["configured"] = configured;
  body["connectionId"] = intent.connection_id;
  body["credentialRevision"] = new_revision;
  body["endpoint"] = intent.endpoint;
  body["expectedRevision"] = intent.connection_revision;
  body["requestId"] = intent.request_id;
  return body;
}

std::expected<json::Value, SidecarResponseError> commit(const SidecarSupervisor& supervisor,
                                                        const Timings& timings,
                                                        const CredentialIntent& intent,
                                                        std::int64_t new_revision, bool configured,
                                                        const Deadline& until) {
  auto reply = http::post_sidecar_json_detailed_until(supervisor, kCommitPath,
                                                      commit_body(intent, new_revision, configured),
                                                      request_deadline(timings, until));
  if (reply)
    return std::move(*reply);
  // Only a SidecarResponseError keeps its code. Another failure becomes an error without one,
  // which definitively_refused takes as undecided.
  if (auto* error = std::get_if<SidecarResponseError>(&reply.error()))
    return std::unexpected(std::move(*error));
  return std::unexpected(SidecarResponseError{std::string(kCommitUnconfirmedText), std::nullopt});
}

bool definitively_refused(const SidecarResponseError& error) {
  return error.code && std::ranges::find(kRefusalCodes, *error.code) != kRefusalCodes.end();
}

std::expected<json::Value, std::string> capture(const SidecarSupervisor& supervisor,
                                                const McpConnectionSecrets& secrets,
                                                const CredentialIntent& intent,
                                                const Values& values, const Deadline& until) {
  // Tested before the addition, because adding 1 to the largest int64 overflows, which is
  // undefined for signed integers.
  if (intent.credential_revision == std::numeric_limits<std::int64_t>::max())
    return fail(kRevisionInvalidText);
  const std::int64_t revision = intent.credential_revision + 1;
  CALDERMOSS_CHECK(credentials::validate_values(values));
  // The intent is a parameter and need not have passed validate_intent: a credential revision of
  // -1 gives 0 here and is refused.
  if (revision <= 0 || intent.endpoint.empty())
    return fail(kContextInvalidText);
  secret::SecretBuffer envelope = credentials::write_envelope(
      credentials::CredentialEnvelope{intent.endpoint, revision, credentials::clone(values)});
  if (envelope.empty())
    return fail(kNotCapturedText);

  // Staged before the commit, so a revision the agent service accepts already has its credentials
  // stored. If staging fails, no commit is sent.
  const std::string& id = intent.connection_id;
  if (auto staged = secrets.stage(id, revision, std::move(envelope), until); !staged)
    return fail(secret_vault::message(staged.error()));

  auto committed = commit(supervisor, secrets.timings(), intent, revision, true, until);
  if (committed) {
    // The commit stands even if this cleanup fails, so an error from capture does not prove that
    // the former credentials are still in force.
    if (auto cleaned = secrets.cleanup_credentials(id, revision, until); !cleaned)
      return fail(secret_vault::message(cleaned.error()));
    return std::move(*committed);
  }
  // A definite refusal lets the staged revision be dropped. The caller then gets the service's own
  // message, unless the discard itself fails.
  if (definitively_refused(committed.error())) {
    if (!secrets.discard(id, revision, until))
      return fail(kCaptureUnfinishedText);
    return std::unexpected(std::move(committed.error().message));
  }
  // The agent service may have taken it: the staged revision stays.
  return fail(kCaptureUnconfirmedText);
}

// True when auth.kind is a string other than "none" or when secretEnvironmentRefs is an object
// with entries. With kind "none" and an empty object, deliver_for_generation does not read the
// store and leaves the values empty.
bool credentials_needed(const json::Value& transport) {
  if (const std::string* kind = text_at(transport, {"auth", "kind"}); kind && *kind != "none")
    return true;
  const json::Value* refs = member(transport, "secretEnvironmentRefs");
  return refs != nullptr && refs->is_object() && !refs->empty();
}

// Written piece by piece into a SecretBuffer, so the secret values are not gathered in a
// json::Value or an ordinary string here. The formatted piece holds only the two revisions. Each
// part after the first brings its own leading comma, which lets the optional executablePath be
// left out.
secret::SecretBuffer materialized_body(const CredentialIntent& intent, const Values& values,
                                       const std::optional<std::string>& executable_path) {
  secret::SecretBuffer out;
  out.append("{\"requestId\":");
  json::append_string(out, intent.request_id);
  out.append(",\"connectionId\":");
  json::append_string(out, intent.connection_id);
  out.append(fmt::format(",\"connectionRevision\":{},\"credentialRevision\":{},\"endpoint\":",
                         intent.connection_revision, intent.credential_revision));
  json::append_string(out, intent.endpoint);
  out.append(",\"values\":");
  json::append_string_object(out, values);
  if (executable_path) {
    out.append(",\"executablePath\":");
    json::append_string(out, *executable_path);
  }
  out.append("}");
  return out;
}

std::expected<void, std::string> deliver_for_generation(
    const SidecarSupervisor& supervisor, const McpConnectionSecrets& secrets,
    std::string_view connection_id, std::int64_t expected_revision, std::uint64_t generation,
    std::stop_token stop, const Deadline& until) {
  // Held to the end of the function, so the values are read and delivered under one lock.
  auto held = secrets.lock().acquire(stop);
  if (!held)
    return fail(kTestInterruptedText);
  const auto replaced = [&] { return supervisor.generation() != generation; };
  // Waiting for the lock can take time: a call made for generation 7 ends here if the supervisor
  // now reports 8.
  if (replaced())
    return fail(kTestInterruptedText);
  const Timings& timings = secrets.timings();
  CALDERMOSS_TRY(record,
                 assert_connection(supervisor, timings, connection_id, expected_revision, until));
  CALDERMOSS_TRY(issued, intent(supervisor, timings, connection_id, expected_revision,
                                Operation::read, std::nullopt, until));
  const json::Value* transport = member(record, "transport");
  if (transport == nullptr)
    return fail(kTransportInvalidText);

  Values values;
  if (credentials_needed(*transport)) {
    // A missing flag or one that is not a boolean counts as not configured; the type is tested
    // first because get<bool> throws on another type.
    const json::Value* configured = member(record, "credentialsConfigured");
    if (configured == nullptr || !configured->is_boolean() || !configured->get<bool>())
      return fail(kSignInFirstText);
    CALDERMOSS_TRY_ASSIGN(values,
                          secrets.read(connection_id, issued.endpoint, issued.credential_revision));
  }

  std::optional<std::string> executable_path;
  const json::Value* kind = string_member(*transport, "kind");
  // A stdio transport must name an executable, while a remote one leaves executable_path empty and
  // the body without that member. A missing or different kind matches neither and is refused.
  if (equals_string(kind, "stdio")) {
    const json::Value* reference = string_member(*transport, "executableRef");
    if (reference == nullptr)
      return fail(credentials::kChooseExecutableText);
    CALDERMOSS_TRY_ASSIGN(
        executable_path,
        secrets.resolve_executable(connection_id, reference->get_ref<const std::string&>()));
  } else if (!equals_string(kind, "remote")) {
    return fail(kTransportInvalidText);
  }

  // Asked again because the requests and reads above take time; the generation also goes along
  // with the exchange itself.
  if (replaced())
    return fail(kTestInterruptedText);
  http::Limit limit = limit_of(timings, until);
  CALDERMOSS_TRY(
      reply, within_limit(http::exchange_secret(supervisor, lc::Method::post, kMaterializedPath,
                                                materialized_body(issued, values, executable_path),
                                                limit, generation)));
  // Any JSON reply counts: its content is the agent service's business.
  CALDERMOSS_CHECK(lc::read_json_response(std::move(reply)));
  return {};
}

}  // namespace caldermoss::mcp_connections::broker
