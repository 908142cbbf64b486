/*
 * Fetches one environment value and hands it to the native window between two authority requests.
 * The first request settles the project and the revisions the value is read under. The second
 * comes after the read and has to describe the same state by same_source, otherwise the value is
 * cleared and nothing is shown. Whether the input names a selected file decides which of the two
 * readers runs. Errors travel as text, and show returns the first one it meets.
 */
#include "imports/environment/view/value_viewer/environment_value_viewer.hpp"

#include "imports/environment/selection/environment_selection.hpp"
#include "imports/environment/sources/environment_sources.hpp"
#include "imports/environment/types/forms.hpp"
#include "imports/environment/validation/environment_validation.hpp"
#include "safe_text/safe_text.hpp"
#include "vault/project_secrets/validation/validation.hpp"

namespace caldermoss::imports::environment_value_viewer {
namespace {

namespace forms = environment_forms;
namespace record = json::record;
namespace ev = environment_validation;
using environment_sources::kUnconfirmed;
using forms::nullable;
using forms::required;
using forms::Text;
using forms::U64;
using project_secrets::service::kValueNotShownText;

// The JSON form at the end of the file is built on this description and authority writes its
// request body with it, so renaming a member here changes both.
constexpr auto kViewInput =
    record::fields<ViewInput>(required<Text>("importRef", &ViewInput::import_ref),
                              required<U64>("expectedRevision", &ViewInput::expected_revision),
                              required<U64>("sourceRevision", &ViewInput::source_revision),
                              required<Text>("key", &ViewInput::key),
                              nullable<Text>("selectedFileRef", &ViewInput::selected_file_ref));

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The authority for showing this value, for exactly the revisions the page showed.
std::expected<EnvironmentAuthority, std::string> authority(const ViewInput& input,
                                                           const ViewServices& services) {
  json::Value body = json::Value::object();
  body["kind"] = "view";
  record::write(kViewInput, input, body["input"]);
  // Read afresh on each call, so a generation that moves between the two calls in show goes into
  // the second request.
  body["nativeGeneration"] = services.http.native_generation();
  auto context = services.http.context(body);
  if (!context)
    return std::unexpected(std::move(context.error()));
  if (!context->is_success())
    return fail(kUnconfirmed);
  EnvironmentAuthority a = context->result()->authority;
  // The answer must name the import and both revisions that were asked for. If the page showed
  // source revision 4 and the answer says 5, the view is refused.
  if (a.import_ref != input.import_ref || a.import_revision != input.expected_revision ||
      a.source_revision != input.source_revision)
    return fail(kUnconfirmed);
  return a;
}

// The value a selected file holds, while the file is still the one that was read.
std::expected<secret::SecretString, std::string> file_value(const ViewInput& input,
                                                            const EnvironmentAuthority& current,
                                                            const ViewServices& services) {
  auto snapshot = services.environment.selected_value(current, *input.selected_file_ref, input.key);
  if (!snapshot)
    return std::unexpected(std::move(snapshot.error()));
  // There are two layers of result: the outer one fails when the job itself gave no answer, the
  // inner one is what the check said. Only the inner error keeps its own text. The job refers to
  // locals of this function, so it has to be finished before file_value returns.
  auto checked =
      environment_actions::on_pool(services.pool, [&]() -> std::expected<void, std::string> {
        auto policy = services.policy();
        if (!policy)
          return fail(kUnconfirmed);
        return environment_selection::verify(snapshot->first, *policy);
      });
  if (!checked)
    return fail(kUnconfirmed);
  if (!*checked)
    return std::unexpected(std::move(checked->error()));
  return std::move(snapshot->second);
}

// The value saved for the project.
std::expected<secret::SecretString, std::string> saved_value(const ViewInput& input,
                                                             const EnvironmentAuthority& current,
                                                             const ViewServices& services) {
  namespace validation = project_secrets::validation;
  // The project comes from the confirmed authority, since the page's input does not carry one.
  auto project =
      validation::normalize_required(current.project_id, project_secrets::service::kProjectIdLabel);
  if (!project)
    return std::unexpected(std::move(project.error()));
  auto key = validation::normalize_project_secret_key(input.key);
  if (!key)
    return std::unexpected(std::move(key.error()));
  // Kept in a local so that it outlives the read in the return statement.
  auto operation = services.secrets.vault().begin_native_operation();
  if (!operation)
    return fail(kValueNotShownText);
  return services.secrets.value_for_view(*project, *key, std::nullopt);
}

}  // namespace

// Checks form only; whether the revisions are current is decided by the answer in authority. An
// absent file reference passes, while a present one must be a uuid.
bool ViewInput::valid() const {
  return safe_text::uuid(import_ref) && ev::revision(expected_revision) &&
         ev::revision(source_revision) && ev::key(key) &&
         (!selected_file_ref || safe_text::uuid(*selected_file_ref));
}

// A vault revision that went from 7 to 8 makes two different states, even for the same import and
// project. import_revision is not compared here because authority has already matched it to the
// input both times. A new authority field that describes state has to be added to this list, or
// show would not notice it changing.
bool same_source(const EnvironmentAuthority& a, const EnvironmentAuthority& b) {
  return a.import_ref == b.import_ref && a.project_id == b.project_id &&
         a.source_revision == b.source_revision && a.baseline_sha == b.baseline_sha &&
         a.proposal == b.proposal && a.configuration_ref == b.configuration_ref &&
         a.environment_revision == b.environment_revision &&
         a.expected_vault_revision == b.expected_vault_revision &&
         a.sidecar_generation == b.sidecar_generation && a.native_generation == b.native_generation;
}

std::expected<json::Value, std::string> show(const ViewInput& input, const ViewServices& services) {
  auto first = authority(input, services);
  if (!first)
    return std::unexpected(std::move(first.error()));
  // Taken before the value is read, so that a stop requested during the read is seen by the check
  // further down.
  auto flag = services.environment.token(*first);
  if (!flag)
    return std::unexpected(std::move(flag.error()));

  auto value = input.selected_file_ref ? file_value(input, *first, services)
                                       : saved_value(input, *first, services);
  if (!value)
    return std::unexpected(std::move(value.error()));

  // Right before showing: the import must still be in the state the value was read for.
  auto second = authority(input, services);
  if (!second) {
    // The value is already in memory at this point, so a refusal clears it before returning.
    value->clear();
    return std::unexpected(std::move(second.error()));
  }
  // Both authorities can match the input and still differ from each other, for example in the
  // proposal or the vault revision.
  if (!same_source(*first, *second) || (*flag)->stop_requested()) {
    value->clear();
    return fail(kUnconfirmed);
  }
  // The window owns the value from here and zeroes it once it is closed.
  auto shown = services.window.show(input.key, std::move(*value), services.stop);
  if (!shown)
    return fail(kValueNotShownText);
  return json::Value(true);
}

CALDERMOSS_ENVIRONMENT_JSON_FORM(ViewInputForm, kViewInput)
}  // namespace caldermoss::imports::environment_value_viewer
