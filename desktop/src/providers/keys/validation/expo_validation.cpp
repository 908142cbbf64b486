/*
 * Sends one GraphQL query with the token as bearer and turns the reply into an outcome. The HTTP
 * stage settles transport failures and non-2xx statuses first; a 2xx body then goes to classify,
 * which works without the network. There the body is parsed under a size cap, read into small
 * structs through the record tables, and judged in order: errors, then a missing actor, then the
 * actor's type. A body that cannot be read or an unknown actor type counts as unavailable, not as
 * a rejected token.
 */
#include "providers/keys/validation/expo_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "json/record.hpp"

namespace caldermoss::provider_keys::validation {
namespace expo_validation {
namespace {

ExpoAccountValidation unrecognized() {
  return {ExpoOutcome::unavailable, {}, std::string(kExpoUnrecognizedText)};
}

// Accepts 1 to 64 ASCII letters, digits, '-', '.' and '_': "ada_l.01" passes, "ada l" or a name
// with an accented letter does not. The explicit ranges keep the answer independent of the locale.
bool username_shape(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// An entry of the errors list can be any JSON value, so each level's type is checked before going
// deeper; a bare string or a null extensions gives false. The code is matched as a substring, so
// "UNAUTHENTICATED_USER" counts too.
bool names_unauthorized(const json::Value& error) {
  if (!error.is_object())
    return false;
  const auto ext = error.find("extensions");
  if (ext == error.end() || !ext->is_object())
    return false;
  const auto code = ext->find("errorCode");
  if (code == ext->end() || !code->is_string())
    return false;
  const auto& text = code->get_ref<const std::string&>();
  return text.find("UNAUTHORIZED") != std::string::npos ||
         text.find("UNAUTHENTICATED") != std::string::npos;
}

namespace record = json::record;

struct Actor {
  std::string type_name;
  std::optional<std::string> username;
};
struct Data {
  std::optional<Actor> actor;
};
struct Graphql {
  // Each of anything, empty when absent.
  std::optional<std::vector<json::Value>> errors;
  std::optional<Data> data;
};

// Members the tables do not name are skipped, so extra fields in the reply do not make it
// unreadable.
constexpr record::Options kSkipping{.unknown = json::UnknownMembers::ignore, .array_form = false};
constexpr auto kActor = record::fields<Actor>(
    kSkipping, record::required<record::Text>("__typename", &Actor::type_name),
    record::optional<record::Text>("username", &Actor::username));
constexpr auto kData =
    record::fields<Data>(kSkipping, record::optional<record::Of<kActor>>("meActor", &Data::actor));
constexpr auto kGraphql = record::fields<Graphql>(
    kSkipping, record::optional<record::List<record::Any>>("errors", &Graphql::errors),
    record::optional<record::Of<kData>>("data", &Graphql::data));

}  // namespace

ExpoAccountValidation classify(std::string_view body) {
  json::ReadOptions options;
  options.max_bytes = kExpoBodyCap;
  options.unknown_members = json::UnknownMembers::ignore;
  auto value = json::parse(body, options);
  if (!value)
    return unrecognized();
  auto reply = record::read(kGraphql, *value);
  if (!reply)
    return unrecognized();
  // The conditional yields a temporary optional, which this reference keeps alive to the end of
  // the function. Absent data and an absent meActor both become an empty actor here.
  const std::optional<Actor>& actor = reply->data ? reply->data->actor : std::optional<Actor>{};
  // Errors outrank data: a reply that carries both an actor and an error is never valid. One
  // unauthorized entry among several is enough for rejected, while an empty list counts as no
  // errors.
  if (reply->errors && !reply->errors->empty()) {
    const bool unauthorized = std::ranges::any_of(*reply->errors, names_unauthorized);
    if (unauthorized)
      return {ExpoOutcome::rejected, {}, {}};
    return unrecognized();
  }
  if (!actor)
    return {ExpoOutcome::rejected, {}, {}};
  if (actor->type_name == "Robot")
    return {ExpoOutcome::robot, {}, {}};
  if (actor->type_name == "User" || actor->type_name == "SSOUser") {
    // A person's account without a usable username falls through to the unrecognized answer, so
    // valid always comes with a name.
    if (actor->username && username_shape(*actor->username))
      return {ExpoOutcome::valid, *actor->username, {}};
  }
  return unrecognized();
}

}  // namespace expo_validation

ExpoAccountValidation ExpoGraphqlValidator::validate_expo_token(
    const secret::SecretString& token) const {
  outside_http::Request request;
  request.method = outside_http::Method::post;
  request.url = target_.endpoint;
  request.time_limit = target_.time_limit;
  request.max_body_bytes = kExpoBodyCap;
  request.credential_header = detail::bearer(token);
  request.headers.emplace_back("Content-Type", "application/json");
  json::Value query = json::Value::object();
  query["query"] = kExpoQuery;
  request.body = query.dump();
  auto reply = outside_http::send(target_.http, request);
  if (!reply) {
    switch (reply.error().kind) {
      case outside_http::FailureKind::timed_out:
        return {ExpoOutcome::unavailable, {}, "Expo's account check timed out."};
      case outside_http::FailureKind::transport:
        return {ExpoOutcome::unavailable, {}, "Could not reach Expo to check the account."};
      case outside_http::FailureKind::body_too_large:
      case outside_http::FailureKind::body_broken:
        break;
    }
    // The body failed but the status is known. A 200 with an oversized body is unrecognized; a 401
    // goes on with an empty body and still ends as rejected below.
    const std::uint16_t status = reply.error().status;
    if (status >= 200 && status <= 299)
      return {ExpoOutcome::unavailable, {}, std::string(kExpoUnrecognizedText)};
    reply = outside_http::Response{status, {}};
  }
  if (reply->status == 401 || reply->status == 403)
    return {ExpoOutcome::rejected, {}, {}};
  if (reply->status < 200 || reply->status > 299) {
    return {ExpoOutcome::unavailable,
            {},
            fmt::format("Expo's account check returned HTTP {}.", reply->status)};
  }
  return expo_validation::classify(reply->body);
}

}  // namespace caldermoss::provider_keys::validation
