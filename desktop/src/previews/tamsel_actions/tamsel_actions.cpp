/*
 * Turns a wake-up line from the agent service into one run of a preview action. deliver() filters
 * the line and spawns run_request, which fetches the action, checks its identifiers, performs it
 * and posts an error text or null to the same path it fetched from. The line's generation travels
 * with the run and is compared before the spawn, after the fetch and after the action, so a run
 * outlived by its connection stops at the next check.
 */
#include "previews/tamsel_actions/tamsel_actions.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "previews/environment/environment.hpp"
#include "previews/requests/requests.hpp"
#include "previews/types/types.hpp"
#include "safe_text/safe_text.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"

namespace caldermoss::previews::tamsel_actions {

namespace {

namespace live = sidecar::live_event_delivery;
namespace record = json::record;
using safe_text::uuid;

constexpr record::Options kClosed{.array_form = false, .located = true};

using A = NativePreviewAction;
constexpr auto kAction = record::fields<A>(
    kClosed, record::required<record::Name<PreviewAction, "unknown variant">>("action", &A::action),
    record::required<record::Text>("projectId", &A::project_id),
    record::or_null<record::Text>("previewId", &A::preview_id));

struct Wakeup {
  std::string type;
  std::string request_id;
};
constexpr auto kWakeup =
    record::fields<Wakeup>(kClosed, record::required<record::Text>("type", &Wakeup::type),
                           record::required<record::Text>("requestId", &Wakeup::request_id));

std::string action_path(std::string_view request_id) {
  // The request id passed the UUID check: nothing in it to encode.
  return "/projects/preview-tamsel-native/" + std::string(request_id);
}

bool valid_identifiers(const NativePreviewAction& action) {
  if (!uuid(action.project_id))
    return false;
  if (!action.preview_id)
    return true;
  const std::string& id = *action.preview_id;
  // The length counts bytes, from 1 to 800. Percent-encoding leaves dots as they are, so "." or
  // ".." would reach the path as a step to the same or the parent level instead of a name.
  return !id.empty() && id.size() <= kMaxPreviewIdBytes && id != "." && id != "..";
}

// The first 500 characters, counted as code points.
std::string cut(std::string text) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < kMaxErrorChars; ++chars) {
    auto decoded = text::decode_first(std::string_view(text).substr(at));
    // Bytes that do not decode count as one character each, so the loop moves on through malformed
    // text. The cut falls between characters: 600 two-byte characters are shortened to 500, which
    // is 1000 bytes.
    at += decoded ? decoded->length : 1;
  }
  text.resize(at);
  return text;
}

// Drops the record a command returns, since the report carries only an error text or null.
template <class T>
std::optional<std::string> outcome(const std::expected<T, std::string>& result) {
  if (result)
    return std::nullopt;
  return result.error();
}

}  // namespace

std::expected<NativePreviewAction, json::ReadError> read_action(const json::Value& v) {
  return record::read(kAction, v);
}

std::optional<std::string> read_wakeup(std::string_view line) {
  json::ReadOptions options = live::line_read_options();
  // Stricter than the options shared by the line readers: a line giving two request ids is refused
  // instead of one of them being picked.
  options.duplicate_members = json::DuplicateMembers::reject;
  auto value = json::parse(line, options);
  if (!value)
    return std::nullopt;
  auto wakeup = record::read(kWakeup, *value);
  // The full comparison matters because deliver() has only looked for the type somewhere in the
  // text.
  if (!wakeup || wakeup->type != kWakeupType)
    return std::nullopt;
  return std::move(wakeup->request_id);
}

std::optional<std::string> perform(const Services& s, const NativePreviewAction& a) {
  const auto& preview = a.preview_id;
  // Dereferences four of the pointers, so they must not be null; services_of hands out a set only
  // when all are present.
  const environment::Services starts{*s.supervisor, *s.secrets, *s.keys, *s.starts};
  // Without a preview id, start and stop act on the project's whole stack, while refresh and open
  // need one saved preview and answer with a text asking for it.
  switch (a.action) {
    case PreviewAction::start:
      if (preview)
        return outcome(environment::start_preview(starts, a.project_id, preview, std::nullopt,
                                                  std::nullopt, true));
      return outcome(environment::start_preview_stack(starts, a.project_id, std::nullopt, true));
    case PreviewAction::stop:
      if (preview)
        return outcome(commands::stop_project_preview(*s.docker_jobs, *s.starts, *s.supervisor,
                                                      a.project_id, preview, std::nullopt));
      return outcome(commands::stop_project_preview_stack(*s.docker_jobs, *s.starts, *s.supervisor,
                                                          a.project_id));
    case PreviewAction::refresh:
      if (!preview)
        return std::string(kChooseSavedText);
      return outcome(environment::refresh_preview(starts, a.project_id, *preview));
    case PreviewAction::open:
      if (!preview)
        return std::string(kChooseSavedText);
      return outcome(
          commands::open_project_preview_url(*s.supervisor, *s.opener, a.project_id, *preview));
  }
  // Reached only by a value outside the enumeration, as each named action returns above.
  return std::string(kChooseSavedText);
}

void run_request(const Services& s, const std::string& request_id, std::uint64_t generation) {
  const std::string path = action_path(request_id);
  auto action = requests::request<NativePreviewAction>(*s.supervisor, requests::Method::get, path,
                                                       read_action);
  // The fetch uses whichever connection is current when it is sent, so the generation is compared
  // afterwards, before anything is performed. A failed fetch ends the run without a report.
  if (!action || !s.supervisor->connection_is_current(generation))
    return;
  // Bad identifiers are reported, not dropped, and nothing is performed for them.
  std::optional<std::string> error = valid_identifiers(*action)
                                         ? perform(s, *action)
                                         : std::optional(std::string(kInvalidIdentifierText));
  // The action may have outlasted the connection. What it did stays done; only the report is left
  // out.
  if (!s.supervisor->connection_is_current(generation))
    return;
  json::Value result = json::Value::object();
  // Success posts {"error": null}; a refresh without a preview id posts {"error": "Choose a saved
  // Preview."}.
  result["error"] = error ? json::Value(cut(std::move(*error))) : json::Value(nullptr);
  // Whatever becomes of the report, nothing is retried.
  (void)sidecar::supervisor_http::post_sidecar_json_for_generation(*s.supervisor, generation, path,
                                                                   result);
}

live::StdoutEventOutcome deliver(const live::EventLine& line, async_runtime::Runtime& runtime,
                                 const FindServices& find) {
  // A cheap search that spares parsing lines which do not contain the type at all.
  if (line.text.find(kWakeupType) == std::string_view::npos)
    return live::StdoutEventOutcome::not_mine;
  auto request_id = read_wakeup(line.text);
  if (!request_id)
    return live::StdoutEventOutcome::not_mine;
  // The UUID check must come before the spawn, because action_path puts the id into the path
  // unencoded. From here on the line is known to be a wake-up, so a refusal is ignored rather than
  // not_mine.
  if (!uuid(*request_id) || !line.connections.connection_is_current(line.generation))
    return live::StdoutEventOutcome::ignored;
  auto services = find();
  if (!services)
    return live::StdoutEventOutcome::ignored;
  // The task owns its services and id, because it can outlive both this call and the line; the
  // shared pointers keep the services alive until the run ends.
  runtime.spawn([services = std::move(*services), id = std::move(*request_id),
                 generation = line.generation] { run_request(services, id, generation); });
  return live::StdoutEventOutcome::delivered;
}

std::expected<void, std::string> register_lines(live::LineRegistry& registry,
                                                std::shared_ptr<async_runtime::Runtime> runtime,
                                                FindServices find) {
  // The registered callback shares ownership of the runtime, so it remains valid for as long as
  // the callback is kept.
  return registry.add_special(
      live::SpecialDeliverer::preview_actions,
      [runtime = std::move(runtime), find = std::move(find)](const live::EventLine& line) {
        return deliver(line, *runtime, find);
      });
}

FindServices services_of(std::function<std::optional<platform::App>()> find_app) {
  // The lookup runs anew for each accepted wake-up, so the finder can be registered before the
  // services exist. If the application or one of the six services is absent, that wake-up is
  // dropped.
  return [find_app = std::move(find_app)]() -> std::optional<Services> {
    auto app = find_app();
    if (!app)
      return std::nullopt;
    auto supervisor = app->state<sidecar::SidecarSupervisor>();
    auto secrets = app->state<project_secrets::service::ProjectSecretService>();
    auto keys = app->state<provider_keys::ProviderKeyService>();
    auto starts = app->state<start_ownership::PreviewStartOwnership>();
    auto docker_jobs = app->state<commands::PreviewDockerJobs>();
    auto opener = app->state<platform::Opener>();
    if (!supervisor || !secrets || !keys || !starts || !docker_jobs || !opener)
      return std::nullopt;
    return Services{*supervisor, *secrets, *keys, *starts, *docker_jobs, *opener};
  };
}

}  // namespace caldermoss::previews::tamsel_actions
