/*
 * Drives a phone signing setup through the sidecar: starting one, then reading it, typing into it,
 * resizing it or stopping it by session id. An action arrives as JSON and becomes a typed variant
 * in from_json_arg; update_phone_signing_setup turns it into at most one request, and the reply is
 * parsed into a view and written out again as JSON. Failures reach the caller as text. The start
 * request and typed input go through send_secret, the other requests through send.
 */
#include "project_previews/test_apps/signing_setup.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "json/secret_text.hpp"
#include "project_previews/requests/requests.hpp"
#include "result/try.hpp"

namespace caldermoss::project_previews::test_apps {
namespace {

using json::ObjectReader;
using json::ReadError;
using json::UnknownMembers;
using json::Value;

inline constexpr std::string_view kSessionPrefix = "signing-setup-";
// Counts the whole id: the prefix takes 14 bytes, which leaves up to 50 for the rest.
inline constexpr std::size_t kMaxSessionBytes = 64;

// Reads a required name and looks it up. The error carries the member's path but, unlike most enum
// errors in phone_types, not the list of accepted names.
template <named_enum::NamedEnum E>
std::expected<E, ReadError> enum_member(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(text, r.string(name));
  if (auto value = named_enum::from_string<E>(text))
    return *value;
  return std::unexpected(ReadError::invalid(r.member_path(name), "unknown variant"));
}

// Refuses leftover members, then lets the state convert to the variant. It must be called after
// the last member of the state has been read.
template <class T>
std::expected<PhoneSigningSetupState, ReadError> closed(ObjectReader& r, T state) {
  CALDERMOSS_CHECK(r.finish());
  return state;
}

std::expected<PhoneSigningSetupState, ReadError> read_state(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::reject, std::move(path)));
  CALDERMOSS_TRY(status, r.string("status"));
  // States without members of their own ignore whatever else they carry.
  if (status == "preparing")
    return signing::Preparing{};
  if (status == "stopping")
    return signing::Stopping{};
  if (status == "completed")
    return signing::Completed{};
  if (status == "cleanup_unconfirmed")
    return signing::CleanupUnconfirmed{};
  if (status == "running") {
    CALDERMOSS_TRY(step, enum_member<PhoneSigningSetupStep>(r, "step"));
    return closed(r, signing::Running{step});
  }
  if (status == "step_failed") {
    CALDERMOSS_TRY(step, enum_member<PhoneSigningSetupStep>(r, "step"));
    // Signed 32 bits, so a negative exit code can be held.
    CALDERMOSS_TRY(code, r.integer<std::int32_t>("exitCode"));
    return closed(r, signing::StepFailed{step, code});
  }
  if (status == "setup_required") {
    // Here reason is free text and required; under failed it is free text and optional, and under
    // stopped it must be a known PhoneSigningStopReason name.
    CALDERMOSS_TRY(reason, r.string("reason"));
    CALDERMOSS_TRY(requirement, r.optional_string("requirement"));
    return closed(r, signing::SetupRequired{std::move(reason), std::move(requirement)});
  }
  if (status == "failed") {
    CALDERMOSS_TRY(reason, r.optional_string("reason"));
    return closed(r, signing::Failed{std::move(reason)});
  }
  if (status == "stopped") {
    CALDERMOSS_TRY(reason, enum_member<PhoneSigningStopReason>(r, "reason"));
    return closed(r, signing::Stopped{reason});
  }
  return std::unexpected(ReadError::invalid(r.member_path("status"), "unknown variant"));
}

// Makes one visitor out of several lambdas, both for writing states and for dispatching actions.
template <class... T>
struct overloaded : T... {
  using T::operator()...;
};
template <class... T>
overloaded(T...) -> overloaded<T...>;

Value text_or_null(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(nullptr);
}

// Inverse of read_state. Empty optionals are written as null, and states without data give an
// object with status alone.
Value state_json(const PhoneSigningSetupState& state) {
  Value out = Value::object();
  std::visit(overloaded{
                 [&](const signing::Preparing&) { out["status"] = "preparing"; },
                 [&](const signing::Running& s) {
                   out["status"] = "running";
                   out["step"] = std::string(named_enum::to_string(s.step));
                 },
                 [&](const signing::Stopping&) { out["status"] = "stopping"; },
                 [&](const signing::Completed&) { out["status"] = "completed"; },
                 [&](const signing::StepFailed& s) {
                   out["status"] = "step_failed";
                   out["step"] = std::string(named_enum::to_string(s.step));
                   out["exitCode"] = s.exit_code;
                 },
                 [&](const signing::SetupRequired& s) {
                   out["status"] = "setup_required";
                   out["reason"] = s.reason;
                   out["requirement"] = text_or_null(s.requirement);
                 },
                 [&](const signing::Failed& s) {
                   out["status"] = "failed";
                   out["reason"] = text_or_null(s.reason);
                 },
                 [&](const signing::Stopped& s) {
                   out["status"] = "stopped";
                   out["reason"] = std::string(named_enum::to_string(s.reason));
                 },
                 [&](const signing::CleanupUnconfirmed&) { out["status"] = "cleanup_unconfirmed"; },
             },
             state);
  return out;
}

// Compares with plain ASCII ranges, so the result does not depend on the locale as isalnum would.
bool session_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The read and stop kinds return before finish, so further members beside kind do not fail them.
// The input and resize kinds call finish once their own members are read.
std::expected<PhoneSigningSetupAction, ReadError> read_action(const Value& v) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::reject));
  CALDERMOSS_TRY(kind, r.string("kind"));
  if (kind == "read")
    return PhoneSigningSetupAction{action::Read{}};
  if (kind == "stop")
    return PhoneSigningSetupAction{action::Stop{}};
  if (kind == "input") {
    CALDERMOSS_TRY(data, r.string("data"));
    CALDERMOSS_CHECK(r.finish());
    return PhoneSigningSetupAction{action::Input{std::move(data)}};
  }
  if (kind == "resize") {
    // Only the 16-bit type limits the size at this stage; the range allowed for a terminal is
    // tested when the action is carried out.
    CALDERMOSS_TRY(cols, r.integer<std::uint16_t>("cols"));
    CALDERMOSS_TRY(rows, r.integer<std::uint16_t>("rows"));
    CALDERMOSS_CHECK(r.finish());
    return PhoneSigningSetupAction{action::Resize{cols, rows}};
  }
  return std::unexpected(ReadError::invalid("kind", "unknown variant"));
}

// Common end of the requests here: a send error is passed on, and a reply is parsed and written
// back to JSON. The caller thus gets the members of the view and not the raw reply.
Result view_reply(std::expected<requests::Reply, std::string> sent) {
  CALDERMOSS_TRY(view,
                 requests::read_reply<PhoneSigningSetupView>(std::move(sent), read_signing_view));
  return to_json(view);
}

}  // namespace

std::expected<PhoneSigningSetupView, ReadError> read_signing_view(const Value& v) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::reject));
  PhoneSigningSetupView view;
  CALDERMOSS_TRY_ASSIGN(view.session_id, r.string("sessionId"));
  CALDERMOSS_TRY(state, r.value("state"));
  CALDERMOSS_TRY_ASSIGN(view.state, read_state(*state, r.member_path("state")));
  CALDERMOSS_TRY_ASSIGN(view.output, r.string("output"));
  CALDERMOSS_CHECK(r.finish());
  return view;
}

Value to_json(const PhoneSigningSetupView& view) {
  Value out = Value::object();
  out["sessionId"] = view.session_id;
  out["state"] = state_json(view.state);
  out["output"] = view.output;
  return out;
}

// Flattens a ReadError to one text: an unmatched kind gives "kind: unknown variant", and an error
// with no path gives its message alone.
std::expected<PhoneSigningSetupAction, std::string> PhoneSigningSetupAction::from_json_arg(
    const Value& v) {
  auto read = read_action(v);
  if (!read) {
    const ReadError& e = read.error();
    return std::unexpected(e.path.empty() ? e.message : fmt::format("{}: {}", e.path, e.message));
  }
  // The two expected types differ in their error type, so the value is moved out and wrapped anew.
  return std::move(*read);
}

// The id signing-setup-ab12 gives /phone-signing-setup/signing-setup-ab12. Since the id becomes
// part of a request path, characters such as slashes and dots are refused: signing-setup-a/b gets
// kSetupClosedText, the same text as a wrong prefix or a length over 64.
std::expected<std::string, std::string> signing_setup_path(std::string_view session_id) {
  bool valid = session_id.size() >= kSessionPrefix.size() &&
               session_id.size() <= kMaxSessionBytes && session_id.starts_with(kSessionPrefix);
  for (char c : session_id)
    valid = valid && session_char(c);
  if (!valid)
    return std::unexpected(std::string(kSetupClosedText));
  return "/phone-signing-setup/" + std::string(session_id);
}

Result start_phone_signing_setup(const SidecarSupervisor& supervisor,
                                 ProjectSecretService& project_secrets,
                                 ProviderKeyService& provider_keys, std::string project_id,
                                 std::string preview_id) {
  // Runs before the request; if the body cannot be put together, that error is returned and no
  // setup is started.
  CALDERMOSS_TRY(body, account_body(supervisor, project_secrets, provider_keys, project_id,
                                    kSigningSetupLabel));
  // The platform is fixed to ios and is not a parameter. The body is moved into send_secret, so it
  // must not be used after this call.
  return view_reply(requests::send_secret(
      supervisor, requests::Method::post,
      test_app_path(project_id, preview_id, phone_types::PhonePlatform::ios) + "/signing-setup",
      std::move(body)));
}

Result update_phone_signing_setup(const SidecarSupervisor& supervisor, std::string session_id,
                                  PhoneSigningSetupAction action) {
  // The session comes first: a closed session is what the user must hear about.
  CALDERMOSS_TRY(path, signing_setup_path(session_id));
  // The session path itself serves get for reading and delete for stopping, while input and resize
  // post to paths below it. The lambdas borrow path, which outlives the visit.
  return std::visit(
      overloaded{
          [&](const action::Read&) {
            return view_reply(requests::send(supervisor, requests::Method::get, path));
          },
          [&](const action::Input& input) {
            // Typed text may be a password: it travels in a buffer that is zeroed once sent.
            secret::SecretBuffer body;
            // The JSON is put together by hand inside the buffer, since a json::Value would hold a
            // further copy of the text in ordinary memory. The quotes around the text have to come
            // from append_string: typing ls gives {"data":"ls"}.
            body.append(R"({"data":)");
            json::append_string(body, input.data);
            body.append("}");
            return view_reply(requests::send_secret(supervisor, requests::Method::post,
                                                    path + "/input", std::move(body)));
          },
          [&](const action::Resize& size) -> Result {
            // Both ends are allowed: 10 by 4 and 500 by 200 pass, 9 by 24 does not. A refused size
            // returns here and sends nothing.
            if (size.cols < 10 || size.cols > 500 || size.rows < 4 || size.rows > 200)
              return std::unexpected(std::string(kTerminalSizeText));
            // A list of name and value pairs becomes a JSON object: 80 by 24 gives
            // {"cols":80,"rows":24}. It is a named local because send takes its address.
            const Value body = {{"cols", size.cols}, {"rows", size.rows}};
            return view_reply(
                requests::send(supervisor, requests::Method::post, path + "/resize", &body));
          },
          [&](const action::Stop&) {
            return view_reply(requests::send(supervisor, requests::Method::delete_, path));
          },
      },
      action.value);
}

}  // namespace caldermoss::project_previews::test_apps
