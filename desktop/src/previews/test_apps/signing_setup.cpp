/*
 * Opens and drives the iPhone signing set-up session over the agent service's HTTP paths, keeping
 * nothing between calls. Starting gathers the account body and posts it; an update first turns the
 * session id into a path, then sends the one request its action calls for. Every reply that comes
 * back goes through view_reply, which reads it into a typed view and writes that view out again
 * for the caller. The record descriptions near the top serve both directions, so the member names
 * used for reading and writing cannot drift apart.
 */
#include "previews/test_apps/signing_setup.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "json/secret_text.hpp"
#include "previews/requests/requests.hpp"
#include "result/try.hpp"

namespace caldermoss::previews::test_apps {
namespace {

namespace record = json::record;
using json::ReadError;
using json::Value;
using record::Text;

// A session id is the 14-byte prefix and whatever follows it, up to 64 bytes in all, which leaves
// at most 50 bytes after the prefix.
inline constexpr std::string_view kSessionPrefix = "signing-setup-";
inline constexpr std::size_t kMaxSessionBytes = 64;

// The text given here is the same one read_state and read_action use for a tag they do not know.
template <named_enum::NamedEnum E>
using Name = record::Name<E, "unknown variant">;

// Merges several lambdas into one callable so that std::visit picks by alternative. An alternative
// that no lambda accepts fails to compile, so adding a state or an action forces a look at each
// visit below.
template <class... T>
struct overloaded : T... {
  using T::operator()...;
};
template <class... T>
overloaded(T...) -> overloaded<T...>;

// A variant that carries members takes no others.
constexpr record::Options kState{.array_form = false, .tag = "status", .located = true};
constexpr auto kRunning = record::fields<signing::Running>(
    kState, record::required<Name<PhoneSigningSetupStep>>("step", &signing::Running::step));
constexpr auto kStepFailed = record::fields<signing::StepFailed>(
    kState, record::required<Name<PhoneSigningSetupStep>>("step", &signing::StepFailed::step),
    record::required<record::Int<std::int32_t>>("exitCode", &signing::StepFailed::exit_code));
// An absent requirement is written as null, not left out, so the page finds the member in every
// setup_required state.
constexpr auto kSetupRequired = record::fields<signing::SetupRequired>(
    kState, record::required<Text>("reason", &signing::SetupRequired::reason),
    record::or_null<Text>("requirement", &signing::SetupRequired::requirement));
constexpr auto kFailed = record::fields<signing::Failed>(
    kState, record::or_null<Text>("reason", &signing::Failed::reason));
constexpr auto kStopped = record::fields<signing::Stopped>(
    kState, record::required<Name<PhoneSigningStopReason>>("reason", &signing::Stopped::reason));

// The description is a template argument, so each variant gets its own reader. Its result then
// converts to the wider state type when read_state returns it.
template <const auto& Description>
auto read_variant(const Value& v, std::string_view path) {
  return record::Of<Description>::read(v, path);
}

// Picks the state by its status tag, then reads the members that belong to it. The tag strings
// must match those in state_json, which is the way back.
std::expected<PhoneSigningSetupState, ReadError> read_state(const Value& v, std::string_view path) {
  // kState is constant, so a copy takes the path; a missing or malformed tag is then reported
  // where the state sits in the view.
  record::Options at = kState;
  at.path = path;
  CALDERMOSS_TRY(status, record::read_tag(v, at));
  // States without members of their own ignore whatever else they carry.
  if (status == "preparing")
    return signing::Preparing{};
  if (status == "stopping")
    return signing::Stopping{};
  if (status == "completed")
    return signing::Completed{};
  if (status == "cleanup_unconfirmed")
    return signing::CleanupUnconfirmed{};
  if (status == "running")
    return read_variant<kRunning>(v, path);
  if (status == "step_failed")
    return read_variant<kStepFailed>(v, path);
  if (status == "setup_required")
    return read_variant<kSetupRequired>(v, path);
  if (status == "failed")
    return read_variant<kFailed>(v, path);
  if (status == "stopped")
    return read_variant<kStopped>(v, path);
  // A status this side does not know fails the whole view; there is no fallback state.
  return std::unexpected(
      ReadError::invalid(record::member_path(path, "status"), "unknown variant"));
}

Value status_only(std::string_view status) {
  Value out = Value::object();
  out["status"] = std::string(status);
  return out;
}

// All lambdas must yield the same type for std::visit, and here each one gives a Value. The tag is
// passed by hand because the state structs do not hold it.
Value state_json(const PhoneSigningSetupState& state) {
  return std::visit(
      overloaded{
          [](const signing::Preparing&) { return status_only("preparing"); },
          [](const signing::Running& s) { return record::write_tagged(kRunning, "running", s); },
          [](const signing::Stopping&) { return status_only("stopping"); },
          [](const signing::Completed&) { return status_only("completed"); },
          [](const signing::StepFailed& s) {
            return record::write_tagged(kStepFailed, "step_failed", s);
          },
          [](const signing::SetupRequired& s) {
            return record::write_tagged(kSetupRequired, "setup_required", s);
          },
          [](const signing::Failed& s) { return record::write_tagged(kFailed, "failed", s); },
          [](const signing::Stopped& s) { return record::write_tagged(kStopped, "stopped", s); },
          [](const signing::CleanupUnconfirmed&) { return status_only("cleanup_unconfirmed"); },
      },
      state);
}

// Adapts the two state functions to the type, read and write shape that a field description
// expects, so that kView can use the variant like any other field.
struct State {
  using type = PhoneSigningSetupState;
  static std::expected<type, ReadError> read(const Value& v, std::string_view path = {}) {
    return read_state(v, path);
  }
  static void write(const type& state, Value& out) { out = state_json(state); }
};

using V = PhoneSigningSetupView;
// The options leave out the ignore setting for unknown members that the preview records use, which
// is what keeps this view closed.
constexpr auto kView = record::fields<V>(record::Options{.array_form = false, .located = true},
                                         record::required<Text>("sessionId", &V::session_id),
                                         record::required<State>("state", &V::state),
                                         record::required<Text>("output", &V::output));

// Input and Resize share these options, so both know `kind` as their tag and not as a stray
// member.
constexpr record::Options kAction{.array_form = false, .tag = "kind", .located = true};
constexpr auto kInput =
    record::fields<action::Input>(kAction, record::required<Text>("data", &action::Input::data));
// Reading only requires 16-bit numbers. The narrower terminal limits are checked in
// update_phone_signing_setup, after the session id.
constexpr auto kResize = record::fields<action::Resize>(
    kAction, record::required<record::Int<std::uint16_t>>("cols", &action::Resize::cols),
    record::required<record::Int<std::uint16_t>>("rows", &action::Resize::rows));

// Letters, digits and the hyphen need no escaping in a URL path, so signing_setup_path can append
// the id as it is. A slash, dot, percent sign or question mark is refused. The spelled-out ranges
// do not depend on the locale.
bool session_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// read and stop return on the tag alone and look at no other member; input and resize go on to
// their own descriptions.
std::expected<PhoneSigningSetupAction, ReadError> read_action(const Value& v) {
  CALDERMOSS_TRY(kind, record::read_tag(v, kAction));
  if (kind == "read")
    return PhoneSigningSetupAction{action::Read{}};
  if (kind == "stop")
    return PhoneSigningSetupAction{action::Stop{}};
  if (kind == "input") {
    CALDERMOSS_TRY(input, record::read(kInput, v));
    return PhoneSigningSetupAction{std::move(input)};
  }
  if (kind == "resize") {
    CALDERMOSS_TRY(size, record::read(kResize, v));
    return PhoneSigningSetupAction{size};
  }
  return std::unexpected(ReadError::invalid("kind", "unknown variant"));
}

// A failed request and a reply that does not read as a view both end as the error string. Passing
// through the typed view means only known members reach the page: a state of
// {"status":"completed","x":1} comes out as {"status":"completed"}.
Result view_reply(std::expected<requests::Reply, std::string> sent) {
  CALDERMOSS_TRY(view,
                 requests::read_reply<PhoneSigningSetupView>(std::move(sent), read_signing_view));
  return to_json(view);
}

}  // namespace

std::expected<PhoneSigningSetupView, ReadError> read_signing_view(const Value& v) {
  return record::read(kView, v);
}

Value to_json(const PhoneSigningSetupView& view) {
  return record::write(kView, view);
}

// Flattens the read error to one string, putting the path before the message when there is one so
// that the caller can tell which member was wrong.
std::expected<PhoneSigningSetupAction, std::string> PhoneSigningSetupAction::from_json_arg(
    const Value& v) {
  auto read = read_action(v);
  if (!read) {
    const ReadError& e = read.error();
    return std::unexpected(e.path.empty() ? e.message : fmt::format("{}: {}", e.path, e.message));
  }
  return std::move(*read);
}

// "signing-setup-a1" gives "/phone-signing-setup/signing-setup-a1"; "signing-setup-a/b" is refused
// for its slash, and an empty id for its length. Every refusal has the same text, so the caller is
// not told which rule failed.
std::expected<std::string, std::string> signing_setup_path(std::string_view session_id) {
  bool valid = session_id.size() >= kSessionPrefix.size() &&
               session_id.size() <= kMaxSessionBytes && session_id.starts_with(kSessionPrefix);
  // valid can only turn false in this loop, so one bad character settles the answer wherever it
  // stands.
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
  // If any part of the body cannot be gathered, this returns before a request is made.
  CALDERMOSS_TRY(body, account_body(supervisor, project_secrets, provider_keys, project_id,
                                    kSigningSetupLabel));
  // The platform is fixed to ios, so project p1 and preview v1 post to
  // "/projects/p1/previews/v1/test-apps/ios/signing-setup".
  return view_reply(requests::send_secret(
      supervisor, requests::Method::post,
      test_app_path(project_id, preview_id, phone_types::PhonePlatform::ios) + "/signing-setup",
      std::move(body)));
}

Result update_phone_signing_setup(const SidecarSupervisor& supervisor, std::string session_id,
                                  PhoneSigningSetupAction action) {
  // The session comes first: a closed session is what the user must hear about.
  CALDERMOSS_TRY(path, signing_setup_path(session_id));
  return std::visit(
      overloaded{
          [&](const action::Read&) {
            return view_reply(requests::send(supervisor, requests::Method::get, path));
          },
          [&](const action::Input& input) {
            // Typed text may be a password: it travels in a buffer that is zeroed once sent.
            secret::SecretBuffer body;
            // The JSON is put together by hand so that the text goes straight into the secret
            // buffer, without passing through a Value that would keep a copy. append_string adds
            // the quotes: typing ls gives {"data":"ls"}.
            body.append(R"({"data":)");
            json::append_string(body, input.data);
            body.append("}");
            return view_reply(requests::send_secret(supervisor, requests::Method::post,
                                                    path + "/input", std::move(body)));
          },
          [&](const action::Resize& size) -> Result {
            // Both ends are allowed: 10 to 500 columns and 4 to 200 rows. 80 by 24 goes out as
            // {"cols":80,"rows":24}, while 9 by 24 is refused here without a request. This lambda
            // spells out its return type because its two returns differ.
            if (size.cols < 10 || size.cols > 500 || size.rows < 4 || size.rows > 200)
              return std::unexpected(std::string(kTerminalSizeText));
            const Value body = {{"cols", size.cols}, {"rows", size.rows}};
            return view_reply(
                requests::send(supervisor, requests::Method::post, path + "/resize", &body));
          },
          [&](const action::Stop&) {
            // Stopping is a DELETE on the session's own path, and it answers with a view like the
            // other actions.
            return view_reply(requests::send(supervisor, requests::Method::delete_, path));
          },
      },
      action.value);
}

}  // namespace caldermoss::previews::test_apps
