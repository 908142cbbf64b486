/*
 * Runs a browser sign-in for a remote connection, from starting a session at the agent service to
 * storing and delivering its credentials. authorize_mcp_connection starts the session, opens the
 * checked address and returns the session id, while a background task runs complete_sign_in. That
 * task polls the session, takes the credentials, captures them under the secrets lock, delivers
 * them and marks the session complete. The launch generation, the expected revision and the
 * session status are checked again between steps, since each can change while a request or a wait
 * is in progress.
 */
#include "agents/mcp/oauth/oauth.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "agents/mcp/broker/broker.hpp"
#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/ascii.hpp"

namespace caldermoss::mcp_connections::oauth {

namespace {

namespace http = sidecar::supervisor_http;
namespace record = json::record;
namespace lc = sidecar::loopback_client;
using async_runtime::Deadline;
using broker::member;
using credentials::Timings;
using credentials::Values;

// Query keys that would hand a secret to whatever the browser shows.
constexpr std::array<std::string_view, 5> kSecretQueryKeys = {
    "client_secret", "refresh_token", "access_token", "id_token", "password"};

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// One name of a form-encoded query: "+" is a space, a valid %XX escape its byte, anything else
// stays as written.
std::string form_decoded(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // An escape needs two characters after the "%": in "client%5Fsecret" the "%" at index 6 is
  // followed by "5F", which becomes "_", and the index skips both digits. A trailing "%5" is too
  // short and is copied as written.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '+') {
      out.push_back(' ');
    } else if (auto byte = name[i] == '%' && i + 2 < name.size()
                               ? digest::from_hex(name.substr(i + 1, 2))
                               : std::nullopt) {
      out.push_back(static_cast<char>(byte->front()));
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

bool has_secret_query_key(std::string_view query) {
  // The query is split before decoding, so an encoded "&" or "=" stays part of its name.
  // "Client%5FSecret=x" decodes and lowers to "client_secret" and matches; in a pair without "=",
  // the whole pair is the name. Values are not examined.
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const std::string key = text::ascii_lower(form_decoded(pair.substr(0, pair.find('='))));
    if (std::ranges::find(kSecretQueryKeys, key) != kSecretQueryKeys.end())
      return true;
    if (end == std::string_view::npos)
      break;
    query.remove_prefix(end + 1);
  }
  return false;
}

bool string_at(const json::Value& record, std::initializer_list<std::string_view> path,
               std::string_view text) {
  // A path that is missing counts as a mismatch, not an error, so callers get false for an absent
  // setting.
  const std::string* found = broker::text_at(record, path);
  return found != nullptr && *found == text;
}

std::string session_path(std::string_view connection_id, std::string_view session_id) {
  // The session id goes into the path without escaping. authorize therefore checks its form before
  // the id is used in any path.
  return fmt::format("{}/oauth/{}", broker::connection_path(connection_id), session_id);
}

std::expected<SessionStatus, std::string> read_session(const sidecar::SidecarSupervisor& supervisor,
                                                       const Timings& timings,
                                                       const std::string& path,
                                                       const Deadline& until) {
  http::Limit limit;
  limit.deadline = broker::request_deadline(timings, until);
  return broker::within_limit(http::request_json<SessionStatus>(
      supervisor, lc::Method::get, path, nullptr, read_session_state, limit));
}

// The connection and revision come back with the secrets so that finish_authorization can compare
// them with what it asked for before it stores anything.
struct ReadyCredentials {
  std::string connection_id;
  std::int64_t connection_revision = 0;
  Values values;
};

constexpr record::Options kStrict{.array_form = false, .located = true};

using Ready = ReadyCredentials;
constexpr auto kReady = record::fields<Ready>(
    kStrict, record::required<record::Text>("connectionId", &Ready::connection_id),
    record::required<record::Int<std::int64_t>>("connectionRevision", &Ready::connection_revision),
    record::required<credentials::SecretValues>("values", &Ready::values));

constexpr auto kStarted = record::fields<StartedSession>(
    kStrict, record::required<record::Text>("sessionId", &StartedSession::session_id),
    record::or_null<record::Text>("authorizationUrl", &StartedSession::authorization_url));

// The reader works on objects, so the single status gets a record of its own, which
// read_session_state unwraps.
struct SessionState {
  SessionStatus status = SessionStatus{};
};
constexpr auto kSessionState = record::fields<SessionState>(
    kStrict, record::required<record::Enum<SessionStatus>>("status", &SessionState::status));

std::expected<ReadyCredentials, json::ReadError> read_ready(const json::Value& value) {
  return record::read(kReady, value);
}

// The ready credentials, asked of the launch that started the sign-in. The reply's body and
// every string parsed from it are zeroed once read.
std::expected<ReadyCredentials, std::string> take_credentials(
    const sidecar::SidecarSupervisor& supervisor, const Timings& timings,
    std::string_view connection_id, std::string_view session_id, std::int64_t expected_revision,
    std::uint64_t generation, const Deadline& until) {
  json::Value body = json::Value::object();
  body["connectionId"] = connection_id;
  body["expectedRevision"] = expected_revision;
  http::Limit limit;
  // The deadline is worked out from the request timings as well as the sign-in's `until`.
  limit.deadline = broker::request_deadline(timings, until);
  CALDERMOSS_TRY(
      reply, broker::within_limit(http::exchange(
                 supervisor, lc::Method::post,
                 fmt::format("/mcp-connections/internal/oauth/{}/credentials", session_id), &body,
                 limit, generation)));
  // Filled from inside the callback, which answers true only after a successful read. The
  // dereference at the end relies on a refused reply having returned from this function already.
  std::optional<ReadyCredentials> ready;
  CALDERMOSS_CHECK(broker::read_secret_reply(std::move(reply), [&](const json::Value& value) {
    auto read = read_ready(value);
    if (read)
      ready = std::move(*read);
    return read.has_value();
  }));
  return std::move(*ready);
}

}  // namespace

std::expected<StartedSession, json::ReadError> read_started(const json::Value& value) {
  return record::read(kStarted, value);
}

std::expected<SessionStatus, json::ReadError> read_session_state(const json::Value& value) {
  CALDERMOSS_TRY(state, record::read(kSessionState, value));
  return state.status;
}

std::expected<url::Url, std::string> authorization_url(std::string_view address, bool allow_http) {
  auto parsed = url::parse(address);
  // An address is refused if it has no host, carries a user name, password or fragment, or names a
  // secret query key. The scheme must be https, or http when the connection allows it.
  if (!parsed || parsed->host.empty() || !parsed->username.empty() || !parsed->password.empty() ||
      parsed->fragment ||
      (parsed->scheme != "https" && !(parsed->scheme == "http" && allow_http)) ||
      (parsed->query && has_secret_query_key(*parsed->query))) {
    return fail(kUnsupportedAddressText);
  }
  return std::move(*parsed);
}

std::expected<Authorization, std::string> authorize(const sidecar::SidecarSupervisor& supervisor,
                                                    const Timings& timings,
                                                    std::string_view connection_id,
                                                    std::int64_t expected_revision,
                                                    const Deadline& until) {
  // Confirms the connection at the expected revision before a session is started. The returned
  // record also supplies the transport settings read below.
  CALDERMOSS_TRY(record, broker::assert_connection(supervisor, timings, connection_id,
                                                   expected_revision, until));
  if (!string_at(record, {"transport", "kind"}, "remote") ||
      !string_at(record, {"transport", "auth", "kind"}, "oauth")) {
    return fail(kNotOAuthText);
  }
  Authorization authorization;
  // Plain http is allowed for the policy "private" alone; an absent or different policy leaves it
  // off.
  authorization.allow_http = string_at(record, {"transport", "networkPolicy"}, "private");
  json::Value body = json::Value::object();
  body["expectedRevision"] = expected_revision;
  http::Limit limit;
  // The start request may use the whole remaining start limit, unlike the status reads, whose
  // deadline also takes in the request timings.
  limit.deadline = until;
  CALDERMOSS_TRY_ASSIGN(
      authorization.session,
      broker::within_limit(http::request_json<StartedSession>(
          supervisor, lc::Method::post, broker::connection_path(connection_id) + "/oauth/start",
          &body, read_started, limit)));
  if (!broker::valid_connection_id(authorization.session.session_id))
    return fail(kNotStartedText);
  return authorization;
}

void report_failure(const sidecar::SidecarSupervisor& supervisor, const Timings& timings,
                    std::string_view connection_id, std::string_view session_id,
                    std::string_view code) {
  // The report is best effort and its result is dropped. It gets a fresh request deadline because
  // the sign-in's own limit may be what has just run out.
  json::Value body = json::Value::object();
  body["code"] = code;
  body["connectionId"] = connection_id;
  (void)http::post_sidecar_json_until(
      supervisor, fmt::format("/mcp-connections/internal/oauth/{}/failed", session_id), body,
      timings.request_deadline());
}

std::expected<void, std::string> finish_authorization(
    const sidecar::SidecarSupervisor& supervisor, const credentials::McpConnectionSecrets& secrets,
    std::string_view connection_id, std::string_view session_id, std::int64_t expected_revision,
    std::uint64_t generation, const Deadline& until, std::stop_token stop) {
  const Timings& timings = secrets.timings();
  const std::string path = session_path(connection_id, session_id);
  const auto replaced = [&] { return supervisor.generation() != generation; };

  for (;;) {
    // The launch and the time limit are tested ahead of every status read, so neither a replaced
    // launch nor an expired sign-in is polled again.
    if (replaced())
      return fail(kInterruptedText);
    if (until.expired())
      return fail(broker::kNoResponseText);
    CALDERMOSS_TRY(status, read_session(supervisor, timings, path, until));
    if (status == SessionStatus::ready)
      break;
    // Any status other than ready or pending counts as finished, not failed. Returning success
    // keeps complete_sign_in from reporting a failure for a session that has already ended.
    if (status != SessionStatus::pending)
      return {};  // it ended at the agent service; nothing to take
    // The wait is cut to the limit: with a 2-second poll and 1 second left it sleeps 1 second, and
    // the next round then ends on the expiry test. A stop request ends the sleep early.
    const Deadline next = Deadline::after(*timings.clock, timings.sign_in_poll).earliest(until);
    if (!async_runtime::sleep_until(next, stop))
      return fail(kInterruptedText);
  }

  CALDERMOSS_TRY(ready, take_credentials(supervisor, timings, connection_id, session_id,
                                         expected_revision, generation, until));
  // Credentials issued for another connection or another revision are dropped here, before the
  // lock is taken or anything is stored.
  if (ready.connection_id != connection_id || ready.connection_revision != expected_revision)
    return fail(kEarlierConfigurationText);

  // Declared outside the block because the new revision is read from it after the lock has been
  // released.
  json::Value committed;
  {
    // The lock covers the last status check, the intent and the capture as one step. Polling and
    // fetching stay outside it, so a slow sign-in does not hold up other holders of the lock.
    auto held = secrets.lock().acquire(stop);
    if (!held)
      return fail(kInterruptedText);
    // Waiting for the lock can take a while, and the session may have been canceled meanwhile. The
    // launch is compared after this read, so a replacement during the request is noticed too.
    CALDERMOSS_TRY(status, read_session(supervisor, timings, path, until));
    if (status != SessionStatus::ready || replaced())
      return fail(kCanceledOrChangedText);
    // The intent has to come first, because the capture takes it as an argument. It is made for
    // the expected revision and carries the session id.
    CALDERMOSS_TRY(issued, broker::intent(supervisor, timings, connection_id, expected_revision,
                                          broker::Operation::save, std::string(session_id), until));
    CALDERMOSS_TRY_ASSIGN(committed,
                          broker::capture(supervisor, secrets, issued, ready.values, until));
  }
  // The values have been captured, so they are dropped before the remaining requests instead of
  // staying in memory until the function ends.
  ready.values.clear();

  const json::Value* revision = member(committed, "revision");
  if (revision == nullptr || !json::as_i64(*revision))
    return fail(kInvalidConnectionInfoText);
  // Delivery and completion use the revision the capture returned, not expected_revision, which
  // describes the connection before the save.
  const std::int64_t new_revision = *json::as_i64(*revision);
  if (replaced())
    return fail(kInterruptedText);
  // A cancellation that came after the lock was released is caught here. The credentials have been
  // captured by then, but they are not delivered.
  CALDERMOSS_TRY(status, read_session(supervisor, timings, path, until));
  if (status != SessionStatus::ready)
    return fail(kCanceledOrChangedText);
  CALDERMOSS_CHECK(broker::deliver_for_generation(supervisor, secrets, connection_id, new_revision,
                                                  generation, stop, until));
  // Completion is posted last, so a delivery that fails leaves the session uncompleted and returns
  // an error, which complete_sign_in can report.
  json::Value complete = json::Value::object();
  complete["expectedRevision"] = new_revision;
  CALDERMOSS_CHECK(broker::within_limit(
      http::post_sidecar_json_until(supervisor, path + "/complete", complete, until)));
  return {};
}

void complete_sign_in(std::shared_ptr<sidecar::SidecarSupervisor> supervisor,
                      std::shared_ptr<const credentials::McpConnectionSecrets> secrets,
                      std::string connection_id, std::string session_id,
                      std::int64_t expected_revision, std::uint64_t generation,
                      secret_vault_handle::OperationToken /*held until the end*/,
                      std::stop_token stop) {
  const Timings& timings = secrets->timings();
  // The sign-in limit starts when this task runs and is separate from the limit for starting the
  // session, so time spent on setup does not shorten it.
  const Deadline until = Deadline::after(*timings.clock, timings.sign_in_limit);
  auto finished = finish_authorization(*supervisor, *secrets, connection_id, session_id,
                                       expected_revision, generation, until, stop);
  // At shutdown, or once another launch took over, nobody is left to tell.
  if (finished || stop.stop_requested() || supervisor->generation() != generation)
    return;
  // The code depends on the clock at this moment: any failure that surfaces after the limit is
  // reported as a timeout, whatever its direct cause.
  report_failure(*supervisor, timings, connection_id, session_id,
                 until.expired() ? kOAuthTimeout : kNativeOAuthFailed);
}

std::expected<json::Value, std::string> authorize_mcp_connection(
    sidecar::SidecarSupervisor& supervisor, credentials::McpConnectionSecrets& secrets,
    platform::Opener& opener, std::string connection_id, std::int64_t expected_revision) {
  // Taken before any other work, so a refusal leaves no session behind. The token is released on
  // an early return and otherwise moves into the completion task, which keeps the operation open
  // until the sign-in ends.
  CALDERMOSS_TRY(token, secrets.vault().begin_native_operation());
  const Timings& timings = secrets.timings();
  // Read before the start request, so that a launch replaced while the request was running shows
  // up in the comparison after it.
  const std::uint64_t generation = supervisor.generation();
  const Deadline start_limit = Deadline::after(*timings.clock, timings.sign_in_start_limit);
  auto authorization =
      authorize(supervisor, timings, connection_id, expected_revision, start_limit);
  if (!authorization) {
    // Once the start limit has passed, the setup timeout text replaces whatever error the
    // interrupted request gave.
    if (start_limit.expired())
      return fail(kSetupTimedOutText);
    return std::unexpected(std::move(authorization.error()));
  }
  // No failure is reported here, because the session belonged to a launch that is no longer
  // current.
  if (supervisor.generation() != generation)
    return fail(kStartInterruptedText);
  const std::string& session_id = authorization->session.session_id;

  // Without an address there is no browser step, so the session must be ready already. If it is,
  // the completion task below still runs and finds that status on its first poll.
  if (!authorization->session.authorization_url) {
    CALDERMOSS_TRY(status,
                   read_session(supervisor, timings, session_path(connection_id, session_id),
                                Deadline::never(*timings.clock)));
    if (status != SessionStatus::ready) {
      report_failure(supervisor, timings, connection_id, session_id, kNativeOAuthFailed);
      return fail(kNotConfirmedText);
    }
  } else {
    auto address =
        authorization_url(*authorization->session.authorization_url, authorization->allow_http);
    if (!address) {
      report_failure(supervisor, timings, connection_id, session_id, kBrowserUnavailable);
      return std::unexpected(std::move(address.error()));
    }
    // What is opened is the parsed address written out again, so the browser gets the form that
    // was checked and not the raw reply text.
    if (!opener.open_url(url::serialize(*address))) {
      report_failure(supervisor, timings, connection_id, session_id, kBrowserUnavailable);
      return fail(kBrowserFailedText);
    }
  }

  // The completion owns what it uses: nobody waits for it.
  const auto completion = secrets.runtime().spawn(
      [owner = supervisor.shared_from_this(),
       keeper =
           std::shared_ptr<const credentials::McpConnectionSecrets>(secrets.shared_from_this()),
       id = connection_id, session = std::string(session_id), expected_revision, generation,
       held = std::move(token)](std::stop_token stop) mutable {
        // The lambda is mutable so that its captures can be moved on. The ids are copies, since
        // the references and locals of this function are gone once it has returned.
        complete_sign_in(std::move(owner), std::move(keeper), std::move(id), std::move(session),
                         expected_revision, generation, std::move(held), std::move(stop));
      });
  // No thread to complete it (the user's process limit): the sign-in fails now rather than
  // waiting for an answer nobody takes.
  if (completion.refused()) {
    report_failure(supervisor, timings, connection_id, session_id, kNativeOAuthFailed);
    // The browser may already be open at this point. The session has just been reported as failed,
    // and the caller gets an error in place of a session id.
    return fail(kNotConfirmedText);
  }
  // Success means that the sign-in is under way, not that credentials are stored. The task's later
  // outcome does not come back through this reply.
  json::Value reply = json::Value::object();
  reply["sessionId"] = session_id;
  return reply;
}

}  // namespace caldermoss::mcp_connections::oauth
