/*
 * Carries an environment inspection from the service's authority to the posted result, and holds
 * the two vault steps that compare and stage values. inspect obtains the authority, selects files
 * from the noted originals or the chooser, compares their values in the vault, confirms the
 * authority again, retains the selection and then posts the inspection. Answers have two layers: a
 * plain text error outside, and inside it an ImportResult that may itself be a failure. File
 * selection runs through on_pool, and vault access runs inside import_operation.
 */
#include "imports/environment/actions/environment_actions.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "imports/environment/actions/environment_picker.hpp"
#include "imports/environment/selection/environment_selection.hpp"
#include "imports/environment/sources/environment_sources.hpp"
#include "secret_vault/types.hpp"
#include "secret_vault/vault.hpp"

namespace caldermoss::imports::environment_actions {
namespace {

namespace et = environment_types;
using environment_sources::EnvironmentFileError;
using environment_sources::kUnconfirmed;
using types::ImportResult;

using Answer = std::expected<ImportResult<EnvironmentView>, std::string>;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// into_result decides the layer: an error it can turn into a failure travels inside the
// ImportResult, and otherwise its text becomes the outer error.
Answer file_failure(EnvironmentFileError error) {
  auto result = environment_sources::into_result(error);
  if (!result)
    return std::unexpected(std::move(result.error()));
  return ImportResult<EnvironmentView>::failure(std::move(*result));
}

json::Value authority_body(const environment_input::InspectInput& input,
                           const EnvironmentHttp& http) {
  json::Value inner = json::Value::object();
  inner["importRef"] = input.import_ref;
  inner["expectedRevision"] = input.expected_revision;
  inner["sourceRevision"] = input.source_revision;
  inner["operationId"] = input.operation_id;
  json::Value body = json::Value::object();
  body["kind"] = "inspect";
  body["input"] = std::move(inner);
  body["nativeGeneration"] = http.native_generation();
  return body;
}

using Selected = std::expected<environment_selection::Selection, EnvironmentFileError>;

// A refused import operation: the service's own text, else the vault step's message.
std::unexpected<std::string> operation_failure(
    project_secrets::service::ImportOperationError error) {
  return std::unexpected(error ? std::move(*error) : std::string(kValuesUnconfirmed));
}

// The context's failure or error as the command's answer; success gives the authority.
template <class T>
Answer pass_on(types::ImportResult<T> failure) {
  // The error is dereferenced unchecked, so call this after is_success() has answered false.
  return ImportResult<EnvironmentView>::failure(*failure.error());
}

// The originals the copy noted, read through the handles of their directories.
std::expected<environment_selection::Selection, Answer> originals(
    const environment_private::EnvironmentAuthority& authority, const InspectServices& services) {
  if (!services.originals)
    return std::unexpected<Answer>(file_failure(EnvironmentFileError::originals_unchecked));
  auto sources = services.originals(authority);
  if (!sources)
    return std::unexpected<Answer>(file_failure(sources.error()));
  auto selected = on_pool(services.pool, [&]() -> Selected {
    auto policy = services.policy();
    if (!policy)
      return std::unexpected(EnvironmentFileError::unconfirmed);
    // Each candidate points at a directory handle inside sources, which therefore has to outlive
    // the selection. It does, because on_pool waits for the task.
    std::vector<environment_selection::Candidate> candidates;
    for (const auto& [path, directory] : sources->files)
      candidates.push_back({path, &directory});
    return environment_selection::select_files(authority, candidates, *policy, sources->root, {});
  });
  // Two layers are unwrapped here: an empty optional means the task itself failed, while an error
  // inside it is the selection's own and keeps its specific reason.
  if (!selected)
    return std::unexpected<Answer>(fail(kUnconfirmed));
  if (!*selected)
    return std::unexpected<Answer>(file_failure(selected->error()));
  return std::move(**selected);
}

// The files kept from the held selection and those the user chooses now; none when the chooser
// was cancelled.
std::expected<std::optional<environment_selection::Selection>, Answer> chosen_files(
    const environment_input::InspectInput& input,
    const environment_private::EnvironmentAuthority& authority, const std::stop_token& stop,
    const EnvironmentView& view, const InspectServices& services) {
  using Out = std::expected<std::optional<environment_selection::Selection>, Answer>;
  const et::EnvironmentConfiguration* configuration =
      view.configuration ? &*view.configuration : nullptr;
  const std::vector<std::string>* retained =
      input.retained_file_refs ? &*input.retained_file_refs : nullptr;
  auto kept = services.environment.selected_files(authority, configuration, retained);
  if (!kept)
    return Out(std::unexpect, std::unexpected(std::move(kept.error())));
  auto picked = services.choose ? services.choose()
                                : environment_picker::Picked(
                                      std::unexpected(std::string(environment_picker::kNotOpened)));
  if (!picked)
    return Out(std::unexpect, std::unexpected(std::move(picked.error())));
  if (!*picked)
    return std::nullopt;
  // The import may have been stopped while the chooser was open, so the token is checked before
  // the chosen files are read.
  if (stop.stop_requested())
    return Out(std::unexpect, fail(kUnconfirmed));
  // The limit counts the files picked now; those kept from the held selection are not included.
  if ((*picked)->size() > environment_picker::kMaxPicked)
    return Out(std::unexpect, file_failure(EnvironmentFileError::too_many_selected));
  // Kept files go first and new picks follow. A path present in both is listed twice here, and the
  // kept entries are passed along as well so that their labels can be preserved.
  std::vector<std::filesystem::path> paths;
  for (const auto& [path, label] : *kept)
    paths.emplace_back(path);
  for (auto& path : **picked)
    paths.push_back(std::move(path));
  auto selected = on_pool(services.pool, [&]() -> Selected {
    auto policy = services.policy();
    if (!policy)
      return std::unexpected(EnvironmentFileError::unconfirmed);
    return environment_selection::select_preserving_labels(authority, paths, *policy, *kept);
  });
  if (!selected)
    return Out(std::unexpect, fail(kUnconfirmed));
  if (!*selected)
    return Out(std::unexpect, file_failure(selected->error()));
  return std::optional<environment_selection::Selection>(std::move(**selected));
}

}  // namespace

// Builds a list parallel to inspection.keys that holds a pointer to each key's file value, or null
// for an invalid key. One vault operation then checks the revision, reads the stored secrets and
// returns one comparison per key, matched by index. The pointers lead into selection.files, so the
// files must not be changed or moved until the operation has ended.
std::expected<void, std::string> compare_values(
    project_secrets::service::ProjectSecretService& secrets,
    const environment_private::EnvironmentAuthority& authority,
    environment_selection::Selection& selection) {
  // Each compared key with its value in the file, pointing into the selection.
  std::map<std::pair<std::string, std::string>, const secret::SecretString*> values;
  for (const auto& file : selection.files) {
    // When a file gives the same key twice, the later entry replaces the earlier one.
    for (const auto& entry : file.entries)
      values[{file.proof.file_ref, entry.key}] = &entry.value;
  }
  std::vector<const secret::SecretString*> compared;
  std::set<std::string> names;
  for (const auto& key : selection.inspection.keys) {
    if (key.state == et::RequirementState::invalid) {
      // The null keeps this key's slot, so index i still means the same key in both lists.
      compared.push_back(nullptr);
      continue;
    }
    auto it = values.find({key.file_ref, key.key});
    // A listed key without a value in its file fails the whole comparison; no partial result is
    // written.
    if (it == values.end())
      return fail(kValuesUnconfirmed);
    compared.push_back(it->second);
    names.insert(key.key);
  }

  const auto& keys = selection.inspection.keys;
  auto outcome = secrets.import_operation(
      authority.project_id,
      [&](secret_vault::Vault& v)
          -> std::expected<std::vector<et::Comparison>, secret_vault::VaultError> {
        const auto scope = secret_vault::SecretScope::project(authority.project_id);
        auto revision = v.scope_revision(scope);
        if (!revision)
          return std::unexpected(revision.error());
        // The sign is tested before the cast, because -1 would become 18446744073709551615 as an
        // unsigned number. A revision other than the authority's means the vault has changed, and
        // the comparison is refused.
        if (*revision < 0 ||
            static_cast<std::uint64_t>(*revision) != authority.expected_vault_revision)
          return std::unexpected(secret_vault::VaultError::revision_conflict);
        auto blank = v.import_environment_blank_keys(authority.project_id);
        if (!blank)
          return std::unexpected(blank.error());
        const std::set<std::string, std::less<>> blank_keys(blank->begin(), blank->end());
        std::map<std::string, std::optional<secret_vault::StoredSecret>, std::less<>> stored;
        // Names form a set, so a key found in two files is read once. A name without a stored
        // secret still gets an entry, an empty one, which is why the at() lookup below finds every
        // compared key.
        for (const auto& name : names) {
          auto got = v.get(scope, name);
          if (!got)
            return std::unexpected(got.error());
          stored.emplace(name, std::move(*got));
        }
        std::vector<et::Comparison> out;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          const secret::SecretString* value = compared[i];
          if (value == nullptr) {
            out.push_back(et::Comparison::unavailable);
            continue;
          }
          const auto& held = stored.at(keys[i].key);
          // A stored secret decides first, and the blank record counts when there is none. For a
          // key recorded as blank, "PORT=" is identical and "PORT=80" is different; with neither a
          // secret nor a blank record the key is absent.
          if (held)
            out.push_back(held->value.equals(value->reveal()) ? et::Comparison::identical
                                                              : et::Comparison::different);
          else if (blank_keys.contains(keys[i].key))
            out.push_back(value->empty() ? et::Comparison::identical : et::Comparison::different);
          else
            out.push_back(et::Comparison::absent);
        }
        return out;
      });
  if (!outcome)
    return operation_failure(std::move(outcome.error()));
  // Comparisons are written back after the operation has succeeded, so a failure leaves those in
  // the selection as they were.
  for (std::size_t i = 0; i < keys.size(); ++i)
    selection.inspection.keys[i].comparison = (*outcome)[i];
  return {};
}

// The stop is checked inside the vault operation, right before the write, and is reported as a
// revision conflict. The operation moves the stage out of staged, so it can hand the stage over
// once and a retry needs a newly built one.
std::expected<void, std::string> stage_values(
    project_secrets::service::ProjectSecretService& secrets, environment_stage::Staged staged,
    std::stop_token stop) {
  const std::string project_id = staged.binding.authority.project_id;
  auto written = secrets.import_operation(
      project_id, [&](secret_vault::Vault& v) -> std::expected<void, secret_vault::VaultError> {
        // A suspension that landed after the stage was built wins.
        if (stop.stop_requested())
          return std::unexpected(secret_vault::VaultError::revision_conflict);
        return v.stage_import_environment(std::move(staged.stage));
      });
  if (!written)
    return operation_failure(std::move(written.error()));
  return {};
}

// A cancelled chooser is not an error: the current view is the answer, and nothing is compared,
// retained or posted. Errors and failures from the earlier steps also return before anything is
// retained.
Answer inspect(const environment_input::InspectInput& input, const InspectServices& services) {
  const EnvironmentHttp& http = services.http;
  auto context = http.context(authority_body(input, http));
  if (!context)
    return std::unexpected(std::move(context.error()));
  if (!context->is_success())
    return pass_on(std::move(*context));
  const auto authority = context->result()->authority;
  // The authority has to name the import and both revisions that the caller asked about, since the
  // files, the vault and the final post all rely on it from here on.
  if (authority.import_ref != input.import_ref ||
      authority.import_revision != input.expected_revision ||
      authority.source_revision != input.source_revision)
    return fail(kUnconfirmed);
  // The token is taken before the slow steps, so a stop requested during file selection or
  // comparison is seen by the checks that follow.
  auto held_stop = services.environment.token(authority);
  if (!held_stop)
    return std::unexpected(std::move(held_stop.error()));
  const std::stop_token stop = (*held_stop)->get_token();
  // The view serves twice: its configuration helps to find the kept files, and it is the answer
  // when the chooser is cancelled.
  auto current = http.view(input.import_ref);
  if (!current || !current->is_success())
    return current;

  std::optional<environment_selection::Selection> selection;
  if (input.where() == environment_input::InspectOrigin::project) {
    auto chosen = originals(authority, services);
    if (!chosen)
      return std::move(chosen.error());
    selection.emplace(std::move(*chosen));
  } else {
    auto chosen = chosen_files(input, authority, stop, *current->result(), services);
    if (!chosen)
      return std::move(chosen.error());
    if (!*chosen)
      return current;
    selection.emplace(std::move(**chosen));
  }

  if (auto compared = compare_values(services.secrets, authority, *selection); !compared)
    return std::unexpected(std::move(compared.error()));

  // Choosing and reading files takes time, so the authority is resolved once more. It must equal
  // the first one in full, and a stop or an invalid inspection ends the command with the same
  // unconfirmed text.
  json::Value resolve = json::Value::object();
  resolve["kind"] = "resolve";
  resolve["authorityRef"] = authority.authority_ref;
  resolve["nativeGeneration"] = http.native_generation();
  auto resolved = http.context(resolve);
  if (!resolved)
    return std::unexpected(std::move(resolved.error()));
  if (!resolved->is_success())
    return pass_on(std::move(*resolved));
  if (!(resolved->result()->authority == authority) || stop.stop_requested() ||
      !selection->inspection.valid())
    return fail(kUnconfirmed);

  json::Value body = json::Value::object();
  body["authorityRef"] = authority.authority_ref;
  // The inspection alone goes into the body; the values stay behind in selection.files.
  et::EnvironmentInspectionForm::write(selection->inspection, body["inspection"]);
  // Copied before the selection is moved away, because dropping it later needs the reference.
  const std::string selection_ref = selection->inspection.selection_ref;
  // Retaining comes before posting, so the service is not told of a selection that this side
  // failed to hold. The token goes along to retain as well.
  if (auto held = services.environment.retain(std::move(*selection), stop); !held)
    return std::unexpected(std::move(held.error()));
  auto answered = http.post_view("environment-inspection", body);
  if (answered && answered->is_success())
    return environment_http::checked_view(std::move(answered), input.import_ref);
  // The post did not succeed, so the selection just retained is dropped by its reference. If
  // dropping fails too, that error replaces the service's answer.
  if (auto dropped = services.environment.drop_inspection(input.import_ref, selection_ref);
      !dropped)
    return std::unexpected(std::move(dropped.error()));
  return answered;
}

}  // namespace caldermoss::imports::environment_actions
