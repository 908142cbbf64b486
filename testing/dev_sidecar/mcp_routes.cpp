/*
 * Plays the agent service's MCP connection API from maps in memory, without contacting any MCP
 * server or sign-in provider. A request under the prefix is split into path segments and parsed
 * once, then handled under one lock by the method for its first segments; false passes it on to
 * the next route family. Connections, cleanups and assignments carry a revision that a caller must
 * quote to change them. Credentials move in steps: an intent is requested, committed against the
 * credential revision it recorded, then reported as materialized for one connection revision,
 * which is what the connection test looks up. A separate function prepares the materialized
 * request's body for the log, with the credential values replaced by their names.
 */
#include "mcp_routes.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fmt/format.h"
#include "random/random.hpp"

namespace caldermoss::dev_sidecar {

namespace {

constexpr std::string_view kPrefix = "/mcp-connections";
// Must stay equal to the path that internal() takes as segments internal, credentials,
// materialized; mcp_logged_body compares the whole request path with it.
constexpr std::string_view kMaterialized = "/mcp-connections/internal/credentials/materialized";

// A credential change that was announced but not yet committed, kept under its request id. It
// holds the connection's state at the time of the request, so commit() can tell whether something
// else changed the credentials in between.
struct Intent {
  std::string connection_id;
  std::int64_t connection_revision = 0;
  // The value before the change: an intent taken at 0 is committed with 1.
  std::int64_t credential_revision = 0;
  std::string endpoint;
  std::string operation;
};

// One OAuth sign-in. It starts pending, becomes ready through polling, and ends as complete,
// canceled or failed when a caller says so.
struct Session {
  std::string connection_id;
  std::string status = "pending";
  // Status reads counted while pending; the second one turns the session ready.
  int reads = 0;
};

// Splits on slashes and drops empty pieces, so leading, doubled and trailing slashes do not
// matter: "/conn-1/oauth/oauth-2" gives conn-1, oauth, oauth-2, and an empty path gives no
// segments. The pieces are copies, which matters because handle() passes a temporary string that
// is gone after the call.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (slash != 0)
      out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A missing field and one of another type both read as empty text, so callers can compare the
// result without checking the type first.
std::string text_at(const ordered_json& body, const char* name) {
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps "not given" apart from 0. An empty result compares unequal to any number, so a missing or
// non-integer revision fails the revision checks below; 1.0 counts as non-integer too.
std::optional<std::int64_t> integer_at(const ordered_json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_number_integer())
    return std::nullopt;
  return it->get<std::int64_t>();
}

// The name fills three fields, so it is copied while the other arguments are moved. All entries
// share the same remote OAuth setup and differ in id, name, links and endpoint.
ordered_json catalog_entry(std::string id, std::string name, std::string source,
                           std::string endpoint) {
  return ordered_json{{"id", std::move(id)},
                      {"name", name},
                      {"publisher", name},
                      {"purpose", fmt::format("Work with {} from your agents.", name)},
                      {"sourceUrl", std::move(source)},
                      {"recipeRevision", 1},
                      {"setupState", "available_for_setup"},
                      {"verification", "manual_verification_pending"},
                      {"prerequisites", ordered_json::array()},
                      {"unavailableReason", nullptr},
                      {"endpoint", std::move(endpoint)},
                      {"transport", "remote"},
                      {"authKind", "oauth"},
                      {"oauth",
                       {{"clientRegistration", "dynamic"},
                        {"authorizationServerUrl", nullptr},
                        {"scopes", ordered_json::array()},
                        {"clientSecretRequired", false},
                        {"redirectPort", nullptr},
                        {"redirectHostname", nullptr}}},
                      {"verifiedAt", nullptr},
                      {"reviewedReadTools", ordered_json::array()}};
}

ordered_json catalog() {
  return ordered_json::array({
      catalog_entry("slack", "Slack", "https://docs.slack.dev/ai/slack-mcp-server/",
                    "https://mcp.slack.com/mcp"),
      catalog_entry("supabase", "Supabase", "https://supabase.com/docs/guides/ai-tools/mcp",
                    "https://mcp.supabase.com/mcp"),
      catalog_entry("sentry", "Sentry", "https://mcp.sentry.dev/", "https://mcp.sentry.dev/mcp"),
      catalog_entry("atlassian", "Atlassian", "https://atlassian.github.io/atlassian-mcp-server/",
                    "https://mcp.atlassian.com/v1/mcp"),
      catalog_entry("github", "GitHub",
                    "https://github.com/github/github-mcp-server/blob/main/docs/remote-server.md",
                    "https://api.githubcopilot.com/mcp/"),
      catalog_entry("notion", "Notion",
                    "https://developers.notion.com/guides/mcp/get-started-with-mcp",
                    "https://mcp.notion.com/mcp"),
      catalog_entry("linear", "Linear", "https://linear.app/docs/mcp",
                    "https://mcp.linear.app/mcp"),
  });
}

// The private methods expect handle() to hold the lock already. Their result means "answered":
// true once a reply or an error is in the response, false when the route is not theirs.
class McpRoutes final : public RouteFamily {
 public:
  bool handle(const httplib::Request& req, httplib::Response& res) override {
    // The added slash keeps a sibling such as /mcp-connections-old from being claimed here.
    if (req.path != kPrefix && !req.path.starts_with(std::string(kPrefix) + "/"))
      return false;
    const std::vector<std::string> parts = segments(req.path.substr(kPrefix.size()));
    // An empty body counts as {}, so a plain GET passes the object check below. Malformed JSON
    // yields a discarded value instead of an exception, and that value is not an object.
    const ordered_json body =
        req.body.empty() ? ordered_json::object() : ordered_json::parse(req.body, nullptr, false);
    // The server runs handlers on several threads. The lock is held until the reply is filled in
    // because the methods keep pointers and iterators into the maps; the mutex is not recursive,
    // so none of them may lock it again.
    std::lock_guard lock(mutex_);
    // A POST to the collection itself is let through with a bad body, because collection() refuses
    // it with its own message about the transport.
    if (!body.is_object() && !(req.method == "POST" && parts.empty())) {
      set_error(res, 400, "mcp_invalid_input", "The request body is not a JSON object.");
      return true;
    }
    if (parts.empty())
      return collection(req.method, body, res);
    if (parts[0] == "catalog" && parts.size() == 1 && req.method == "GET") {
      set_json(res, 200, catalog());
      return true;
    }
    if (parts[0] == "cleanup" && parts.size() == 1 && req.method == "GET") {
      ordered_json list = ordered_json::array();
      for (const auto& [id, record] : cleanups_)
        list.push_back(record);
      set_json(res, 200, list);
      return true;
    }
    if (parts[0] == "assignments")
      return assignments(req, parts, body, res);
    if (parts[0] == "internal")
      return internal(req.method, parts, body, res);
    // Any other first segment is taken as a connection id. Generated ids have the form conn-N, so
    // they cannot collide with the reserved words above.
    return connection(req.method, parts, body, res);
  }

 private:
  // The pointer leads into the map and stays valid while other entries are added or removed, until
  // this connection itself is erased.
  ordered_json* find(const std::string& id) {
    const auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : &it->second;
  }

  // The record at the revision the caller expects, or the refusal already answered.
  ordered_json* expect(const std::string& id, std::optional<std::int64_t> revision,
                       httplib::Response& res) {
    ordered_json* record = find(id);
    if (record == nullptr) {
      set_error(res, 404, "mcp_connection_not_found", "No such connection.");
      return nullptr;
    }
    // Leaving the revision out is a conflict as well, not a way around the check: with the record
    // at 3, both 2 and no value give 409. Callers that receive null must return true without
    // touching the response.
    if (!revision || (*record)["revision"].get<std::int64_t>() != *revision) {
      set_error(res, 409, "mcp_revision_conflict", "The connection changed. Reload it.");
      return nullptr;
    }
    return record;
  }

  // Copies just the listed fields, so a caller cannot set the id, revisions or state this way. An
  // absent field keeps its old value, while an explicit null replaces it. The contains test is
  // required, since reading a missing key of a const object is undefined.
  static void apply_input(ordered_json& record, const ordered_json& input) {
    for (const char* name :
         {"catalogId", "label", "accountLabel", "transport", "disabled", "guidance"}) {
      if (input.contains(name))
        record[name] = input[name];
    }
  }

  bool collection(const std::string& method, const ordered_json& body, httplib::Response& res) {
    if (method == "GET") {
      ordered_json list = ordered_json::array();
      for (const auto& [id, record] : connections_)
        list.push_back(record);
      set_json(res, 200, list);
      return true;
    }
    if (method != "POST")
      return false;
    if (!body.is_object() || !body.contains("transport") || !body["transport"].is_object()) {
      set_error(res, 400, "mcp_invalid_input", "A connection needs a transport.");
      return true;
    }
    // All kinds of ids draw on one counter, so a first connection is conn-1 and an intent
    // requested right after it is intent-2.
    const std::string id = fmt::format("conn-{}", next_++);
    const std::string now = now_iso();
    ordered_json record{{"id", id},
                        {"catalogId", nullptr},
                        {"label", "Connection"},
                        {"accountLabel", nullptr},
                        {"transport", ordered_json::object()},
                        {"disabled", false},
                        {"guidance", ""}};
    // The defaults come before this call so that input can replace them; the service's own fields
    // are set after it.
    apply_input(record, body);
    record["revision"] = 1;
    record["credentialRevision"] = 0;
    record["credentialsConfigured"] = false;
    record["guidanceRevision"] = 1;
    record["state"] = "untested";
    record["tools"] = ordered_json::array();
    record["createdAt"] = now;
    record["updatedAt"] = now;
    record["lastTestedAt"] = nullptr;
    record["lastTestError"] = nullptr;
    connections_[id] = record;
    set_json(res, 200, record);
    return true;
  }

  bool connection(const std::string& method, const std::vector<std::string>& parts,
                  const ordered_json& body, httplib::Response& res) {
    const std::string& id = parts[0];
    if (parts.size() == 1 && method == "GET") {
      if (ordered_json* record = find(id))
        set_json(res, 200, *record);
      else
        set_error(res, 404, "mcp_connection_not_found", "No such connection.");
      return true;
    }
    if (parts.size() == 1 && method == "PUT") {
      ordered_json* record = expect(id, integer_at(body, "expectedRevision"), res);
      if (record == nullptr)
        return true;
      // Merges into the stored record, then raises the revision. Delivery marks name a revision,
      // so credentials delivered for conn-1 at 2 no longer count once an edit makes it 3.
      apply_input(*record, body.value("connection", ordered_json::object()));
      (*record)["revision"] = (*record)["revision"].get<std::int64_t>() + 1;
      (*record)["updatedAt"] = now_iso();
      set_json(res, 200, *record);
      return true;
    }
    if (parts.size() == 1 && method == "DELETE") {
      ordered_json* record = expect(id, integer_at(body, "expectedRevision"), res);
      if (record == nullptr)
        return true;
      const std::string cleanup_id =
          random::uuid_v4().value_or("00000000-0000-4000-8000-000000000000");
      const std::string now = now_iso();
      // Written before the erase below, because the label is read from the connection record and
      // that pointer dangles afterwards.
      cleanups_[cleanup_id] =
          ordered_json{{"id", cleanup_id}, {"connectionId", id},  {"label", (*record)["label"]},
                       {"revision", 1},    {"status", "pending"}, {"code", nullptr},
                       {"createdAt", now}, {"updatedAt", now}};
      // Intents, sign-in sessions and delivery marks of the connection stay behind. They cannot
      // attach to a later connection, since the counter does not hand out the same id again.
      connections_.erase(id);
      set_json(res, 200, ordered_json{{"deleted", true}, {"cleanupId", cleanup_id}});
      return true;
    }
    if (parts.size() == 2 && parts[1] == "materialization-request" && method == "POST")
      return materialization_request(id, body, res);
    // Nothing is contacted: the result depends on whether credentials were reported as
    // materialized for exactly this id and revision. With conn-1 at revision 2, the set must
    // contain "conn-1@2". The test itself leaves the revision alone, so it can be repeated.
    if (parts.size() == 2 && parts[1] == "test" && method == "POST") {
      ordered_json* record = expect(id, integer_at(body, "expectedRevision"), res);
      if (record == nullptr)
        return true;
      const bool delivered =
          delivered_.contains(fmt::format("{}@{}", id, (*record)["revision"].dump()));
      (*record)["state"] = delivered ? "connected" : "unavailable";
      (*record)["lastTestedAt"] = now_iso();
      (*record)["lastTestError"] =
          delivered ? ordered_json(nullptr)
                    : ordered_json("The connection's credentials were not delivered.");
      set_json(res, 200, *record);
      return true;
    }
    if (parts.size() >= 3 && parts[1] == "oauth")
      return oauth(method, id, parts, body, res);
    return false;
  }

  // First step of a credential change: checks the connection's revision and hands out a request id
  // bound to the endpoint and the current credential revision. The connection is not altered until
  // commit().
  bool materialization_request(const std::string& id, const ordered_json& body,
                               httplib::Response& res) {
    ordered_json* record = expect(id, integer_at(body, "expectedRevision"), res);
    if (record == nullptr)
      return true;
    const std::string operation = text_at(body, "operation");
    if (operation != "save" && operation != "remove" && operation != "read") {
      set_error(res, 400, "mcp_invalid_input", "Unknown credential operation.");
      return true;
    }
    const ordered_json& transport = (*record)["transport"];
    std::string endpoint = transport.value("url", std::string());
    if (endpoint.empty())
      endpoint = "stdio://" + id;
    const std::string request_id = fmt::format("intent-{}", next_++);
    Intent intent{id, (*record)["revision"].get<std::int64_t>(),
                  (*record)["credentialRevision"].get<std::int64_t>(), endpoint, operation};
    intents_[request_id] = intent;
    set_json(res, 200,
             ordered_json{{"requestId", request_id},
                          {"connectionId", id},
                          {"connectionRevision", intent.connection_revision},
                          {"credentialRevision", intent.credential_revision},
                          {"endpoint", endpoint},
                          {"expiresAt", "2999-01-01T00:00:00.000Z"}});
    return true;
  }

  bool internal(const std::string& method, const std::vector<std::string>& parts,
                const ordered_json& body, httplib::Response& res) {
    if (method != "POST")
      return false;
    if (parts.size() == 2 && parts[1] == "credential-commit")
      return commit(body, res);
    // Any third segment is accepted, but just "materialized" leaves a trace. Without an integer
    // connectionRevision no mark is stored although the reply is the same, and a later test then
    // reports the connection as unavailable.
    if (parts.size() == 3 && parts[1] == "credentials") {
      if (parts[2] == "materialized") {
        const std::string id = text_at(body, "connectionId");
        if (const auto revision = integer_at(body, "connectionRevision"))
          delivered_.insert(fmt::format("{}@{}", id, *revision));
      }
      set_json(res, 200, ordered_json{{"accepted", true}});
      return true;
    }
    if (parts.size() == 4 && parts[1] == "credentials" && parts[2] == "renewal") {
      // No renewals are kept, so taking one finds nothing; the other renewal steps are simply
      // acknowledged.
      if (parts[3] == "take")
        set_error(res, 404, "mcp_renewal_not_found", "No renewal is waiting.");
      else
        set_json(res, 200, ordered_json{{"accepted", true}});
      return true;
    }
    if (parts.size() == 4 && parts[1] == "oauth")
      return oauth_internal(parts[2], parts[3], body, res);
    if (parts.size() == 4 && parts[1] == "cleanup")
      return cleanup(parts[2], parts[3], body, res);
    return false;
  }

  // Second step of a credential change. An intent works once: success erases it, while a refusal
  // leaves it in place for another attempt. Whether credentials count as configured comes from the
  // body, not from the intent's operation.
  bool commit(const ordered_json& body, httplib::Response& res) {
    const auto intent = intents_.find(text_at(body, "requestId"));
    // The end test must come first, as the other conditions read the intent. Read intents change
    // nothing and so cannot be committed.
    if (intent == intents_.end() || intent->second.operation == "read" ||
        intent->second.connection_id != text_at(body, "connectionId") ||
        intent->second.endpoint != text_at(body, "endpoint") ||
        integer_at(body, "credentialRevision") != intent->second.credential_revision + 1) {
      set_error(res, 409, "mcp_credential_intent_invalid", "The credential intent is not valid.");
      return true;
    }
    ordered_json* record =
        expect(intent->second.connection_id, integer_at(body, "expectedRevision"), res);
    if (record == nullptr)
      return true;
    // Catches two intents taken at the same credential revision. If both recorded 0 and the first
    // commit raised the record to 1, the second still passes the check above by sending 1, but 1
    // no longer equals its recorded 0.
    if ((*record)["credentialRevision"].get<std::int64_t>() != intent->second.credential_revision) {
      set_error(res, 409, "mcp_credential_intent_invalid", "The credentials changed meanwhile.");
      return true;
    }
    (*record)["credentialRevision"] = intent->second.credential_revision + 1;
    (*record)["credentialsConfigured"] = body.value("configured", false);
    (*record)["revision"] = (*record)["revision"].get<std::int64_t>() + 1;
    (*record)["updatedAt"] = now_iso();
    // The iterator is invalid from here on, so the intent's values must be used before this line.
    intents_.erase(intent);
    set_json(res, 200, *record);
    return true;
  }

  // The third segment is either "start" or a session id. Starting requires the connection's
  // current revision; reading, canceling and completing need just the session.
  bool oauth(const std::string& method, const std::string& id,
             const std::vector<std::string>& parts, const ordered_json& body,
             httplib::Response& res) {
    if (parts.size() == 3 && parts[2] == "start" && method == "POST") {
      ordered_json* record = expect(id, integer_at(body, "expectedRevision"), res);
      if (record == nullptr)
        return true;
      const ordered_json& transport = (*record)["transport"];
      // The order matters: auth may be read only after contains has shown that it is there.
      if (transport.value("kind", "") != "remote" || !transport.contains("auth") ||
          transport["auth"].value("kind", "") != "oauth") {
        set_error(res, 400, "mcp_invalid_input", "The connection does not sign in by OAuth.");
        return true;
      }
      const std::string session = fmt::format("oauth-{}", next_++);
      sessions_[session] = Session{id};
      std::string base = transport["auth"].value("authorizationServerUrl", std::string());
      if (base.empty())
        base = transport.value("url", std::string("https://auth.invalid"));
      // Trailing slashes go before the path is appended, so a base ending in /mcp/ gives
      // /mcp/authorize and not /mcp//authorize.
      while (base.ends_with('/'))
        base.pop_back();
      set_json(res, 200,
               ordered_json{
                   {"sessionId", session},
                   {"authorizationUrl", base + "/authorize?response_type=code&state=" + session}});
      return true;
    }
    const auto session = sessions_.find(parts[2]);
    // A session answers under its own connection; under another id it is reported as unknown.
    if (session == sessions_.end() || session->second.connection_id != id) {
      set_error(res, 404, "mcp_oauth_session_not_found", "No such sign-in.");
      return true;
    }
    Session& s = session->second;
    if (parts.size() == 3 && method == "GET") {
      // The first read answers pending and the second ready, so a polling caller sees both. Reads
      // stop counting once the status leaves pending, which keeps a canceled or failed sign-in
      // from turning ready.
      if (s.status == "pending" && ++s.reads >= 2)
        s.status = "ready";
    } else if (parts.size() == 4 && method == "POST" && parts[3] == "cancel") {
      s.status = "canceled";
    } else if (parts.size() == 4 && method == "POST" && parts[3] == "complete") {
      s.status = "complete";
    } else {
      return false;
    }
    set_json(res, 200, ordered_json{{"status", s.status}});
    return true;
  }

  // The application's side of a sign-in: report a failure, or collect the credentials. Collecting
  // works while the session is ready and does not change it, so it can be repeated until the
  // sign-in is completed, canceled or failed.
  bool oauth_internal(const std::string& session_id, const std::string& step,
                      const ordered_json& body, httplib::Response& res) {
    const auto session = sessions_.find(session_id);
    if (session == sessions_.end()) {
      set_error(res, 404, "mcp_oauth_session_not_found", "No such sign-in.");
      return true;
    }
    if (step == "failed") {
      session->second.status = "failed";
      set_json(res, 200, ordered_json{{"accepted", true}});
      return true;
    }
    if (step != "credentials")
      return false;
    ordered_json* record = find(session->second.connection_id);
    if (session->second.status != "ready" || record == nullptr ||
        text_at(body, "connectionId") != session->second.connection_id) {
      set_error(res, 409, "mcp_oauth_not_ready", "The sign-in holds no credentials.");
      return true;
    }
    const std::string url = (*record)["transport"].value("url", std::string());
    // The tokens travel as JSON text inside a string, not as a nested object, because of the dump.
    // The access token is derived from the session id, so a test can predict it: oauth-3 gives
    // dev-access-oauth-3.
    set_json(
        res, 200,
        ordered_json{{"connectionId", session->second.connection_id},
                     {"connectionRevision", (*record)["revision"]},
                     {"values",
                      {{"oauth_issuer", url},
                       {"oauth_obtained_at", now_iso()},
                       {"oauth_resource", url},
                       {"oauth_tokens", ordered_json{{"access_token", "dev-access-" + session_id},
                                                     {"token_type", "Bearer"}}
                                            .dump()}}}});
    return true;
  }

  // Tracks the cleanup that deleting a connection leaves behind: "request" hands out a request id
  // and "settle" records the outcome. The record stays listed after settling, and a failed cleanup
  // can be requested again at its new revision.
  bool cleanup(const std::string& cleanup_id, const std::string& step, const ordered_json& body,
               httplib::Response& res) {
    const auto found = cleanups_.find(cleanup_id);
    if (found == cleanups_.end()) {
      set_error(res, 404, "mcp_cleanup_not_found", "No such cleanup.");
      return true;
    }
    ordered_json& record = found->second;
    if (step == "request") {
      const std::string request_id = fmt::format("cleanup-{}", next_++);
      // A second request replaces the first, whose id then no longer settles the cleanup.
      cleanup_requests_[cleanup_id] = request_id;
      set_json(res, 200,
               ordered_json{{"cleanupId", cleanup_id},
                            {"connectionId", record["connectionId"]},
                            {"revision", record["revision"]},
                            {"requestId", request_id},
                            {"expiresAt", "2999-01-01T00:00:00.000Z"}});
      return true;
    }
    if (step != "settle")
      return false;
    const std::string status = text_at(body, "status");
    if (cleanup_requests_[cleanup_id] != text_at(body, "requestId") ||
        integer_at(body, "expectedRevision") != record["revision"].get<std::int64_t>() ||
        (status != "complete" && status != "failed")) {
      set_error(res, 409, "mcp_cleanup_conflict", "The cleanup changed meanwhile.");
      return true;
    }
    cleanup_requests_.erase(cleanup_id);
    // Settling with revision 1 leaves the record at 2, so sending the same settle again is
    // refused.
    record["revision"] = record["revision"].get<std::int64_t>() + 1;
    record["status"] = status;
    record["code"] =
        status == "failed" ? ordered_json("native_cleanup_failed") : ordered_json(nullptr);
    record["updatedAt"] = now_iso();
    set_json(res, 200, record);
    return true;
  }

  bool assignments(const httplib::Request& req, const std::vector<std::string>& parts,
                   const ordered_json& body, httplib::Response& res) {
    if (parts.size() == 1 && req.method == "GET") {
      const std::string only = req.get_param_value("connectionId");
      ordered_json list = ordered_json::array();
      for (const auto& [id, record] : assignments_) {
        // Without a connectionId parameter the filter is empty and all assignments are listed.
        if (only.empty() || record.value("connectionId", "") == only)
          list.push_back(record);
      }
      set_json(res, 200, list);
      return true;
    }
    // Creates or updates, depending on whether the body names an id. An unknown id gets the same
    // 409 as a stale revision; it does not create an assignment under that id.
    if (parts.size() == 1 && req.method == "POST") {
      const std::string given = text_at(body, "id");
      const auto existing = assignments_.find(given);
      // For a new assignment the iterator is the end of the map, so here and in the fields below
      // it is read only after an id was given and found.
      if (!given.empty() && (existing == assignments_.end() ||
                             integer_at(body, "expectedRevision") !=
                                 existing->second["revision"].get<std::int64_t>())) {
        set_error(res, 409, "mcp_revision_conflict", "The assignment changed. Reload it.");
        return true;
      }
      const std::string id = given.empty() ? fmt::format("asg-{}", next_++) : given;
      const std::string now = now_iso();
      // Replaces the stored assignment instead of merging, so fields left out are lost. Id,
      // revision and times are set afterwards and override whatever the caller sent for them; an
      // update keeps the first createdAt.
      ordered_json record = body.value("assignment", ordered_json::object());
      record["id"] = id;
      record["revision"] = given.empty() ? 1 : existing->second["revision"].get<std::int64_t>() + 1;
      record["createdAt"] = given.empty() ? ordered_json(now) : existing->second["createdAt"];
      record["updatedAt"] = now;
      assignments_[id] = record;
      set_json(res, 200, record);
      return true;
    }
    if (parts.size() == 2 && req.method == "DELETE") {
      const auto existing = assignments_.find(parts[1]);
      // The expected revision comes from the request body, so a DELETE without one is refused.
      if (existing == assignments_.end() || integer_at(body, "expectedRevision") !=
                                                existing->second["revision"].get<std::int64_t>()) {
        set_error(res, 409, "mcp_revision_conflict", "The assignment changed. Reload it.");
        return true;
      }
      assignments_.erase(existing);
      set_json(res, 200, ordered_json{{"deleted", true}});
      return true;
    }
    return false;
  }

  // Guards all the fields below.
  std::mutex mutex_;
  std::map<std::string, ordered_json> connections_;
  std::map<std::string, Intent> intents_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, ordered_json> cleanups_;
  // Latest request id by cleanup id, dropped once the cleanup is settled.
  std::map<std::string, std::string> cleanup_requests_;
  std::map<std::string, ordered_json> assignments_;
  // Entries look like conn-1@2, connection id and revision. Old ones are not removed; a raised
  // revision is what makes them stop counting.
  std::set<std::string> delivered_;
  int next_ = 1;
};

}  // namespace

// Each call starts with empty maps and the counter at 1. Nothing is written to disk, so a restart
// forgets all connections.
std::unique_ptr<RouteFamily> mcp_routes() {
  return std::make_unique<McpRoutes>();
}

// An empty result means the request is not the materialized one and needs no special treatment. It
// uses no connection state, so it needs no lock.
std::optional<ordered_json> mcp_logged_body(const httplib::Request& req) {
  if (req.path != kMaterialized)
    return std::nullopt;
  ordered_json body = ordered_json::parse(req.body, nullptr, false);
  // A body that cannot be read as an object is represented by its length alone, since its text
  // could contain credentials.
  if (!body.is_object())
    return ordered_json{{"unreadable", req.body.size()}};
  // Turns {"values":{"api_key":"x"}} into {"values":["api_key"]}: a test can see which credentials
  // arrived but not what they were. The names are gathered in a separate array because the object
  // being walked is then overwritten.
  if (auto values = body.find("values"); values != body.end() && values->is_object()) {
    ordered_json names = ordered_json::array();
    for (const auto& [name, value] : values->items())
      names.push_back(name);
    *values = std::move(names);
  }
  // Gives a JSON string holding the serialized body, not an object, unlike the unreadable case
  // above.
  return body.dump();
}

}  // namespace caldermoss::dev_sidecar
