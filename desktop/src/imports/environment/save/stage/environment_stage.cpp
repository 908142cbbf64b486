#include "imports/environment/save/stage/environment_stage.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "imports/environment/sources/environment_sources.hpp"
#include "imports/types/records_json.hpp"
#include "source_fault/inspection.hpp"
#include "text/ascii.hpp"
#include "vault/project_secrets/import_parser/import_parser.hpp"

namespace caldermoss::imports::environment_stage {
namespace {

namespace et = environment_types;
namespace ev = environment_view;
using environment_sources::kUnconfirmed;

constexpr std::array<std::string_view, 7> kMembers{
    "authority",          "input", "files", "keys", "snapshotProofRef", "selectionDigest",
    "nativeSubmissionRef"};

std::unexpected<std::string> refused() {
  return std::unexpected(std::string(kUnconfirmed));
}

bool blank(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

template <class F>
std::expected<std::vector<typename F::type>, json::ReadError> read_list(const json::Value& v,
                                                                        std::string_view path) {
  if (!v.is_array())
    return std::unexpected(json::ReadError::invalid(std::string(path), "must be an array"));
  std::vector<typename F::type> out;
  for (const auto& item : v) {
    auto one = F::read(item, path);
    if (!one)
      return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

secret_vault::ImportEnvironmentScope StageBinding::scope() const {
  return {authority.import_ref,
          authority.project_id,
          input.operation_id,
          authority.authority_ref,
          snapshot_proof_ref,
          native_submission_ref,
          static_cast<std::int64_t>(authority.expected_vault_revision)};
}

secret_vault::ImportEnvironmentScope scope(const NativeSaveIntent& intent) {
  const auto& a = intent.authority;
  return {a.import_ref,
          a.project_id,
          intent.operation_id,
          a.authority_ref,
          intent.snapshot_proof_ref,
          intent.native_submission_ref,
          static_cast<std::int64_t>(a.expected_vault_revision)};
}

bool StageBinding::matches(const NativeSaveIntent& intent) const {
  return authority == intent.authority && input.operation_id == intent.operation_id &&
         input.request_ref == intent.authority.request_ref.value_or(std::string()) &&
         intent.authority.request_revision &&
         *intent.authority.request_revision == input.expected_request_revision &&
         input.replace_keys == intent.replace_keys && input.reuse_keys == intent.reuse_keys &&
         input.defer_requirement_ids == intent.defer_requirement_ids && files == intent.files &&
         keys == intent.keys && snapshot_proof_ref == intent.snapshot_proof_ref &&
         selection_digest == intent.selection_digest &&
         native_submission_ref == intent.native_submission_ref;
}

std::expected<std::string, json::WriteError> write_binding(const StageBinding& binding) {
  json::Value out = json::Value::object();
  environment_private::EnvironmentAuthorityForm::write(binding.authority, out["authority"]);
  environment_input::SaveInputForm::write(binding.input, out["input"]);
  json::Value& files = out["files"] = json::Value::array();
  for (const auto& f : binding.files)
    environment_types::EnvironmentFileForm::write(f, files.emplace_back());
  json::Value& keys = out["keys"] = json::Value::array();
  for (const auto& k : binding.keys)
    environment_private::NativeEnvironmentKeyForm::write(k, keys.emplace_back());
  out["snapshotProofRef"] = binding.snapshot_proof_ref;
  out["selectionDigest"] = binding.selection_digest;
  out["nativeSubmissionRef"] = binding.native_submission_ref;
  return json::write(out);
}

std::expected<StageBinding, json::ReadError> read_binding(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed)
    return std::unexpected(parsed.error());
  std::vector<const json::Value*> members;
  if (parsed->is_array()) {
    if (parsed->size() != kMembers.size())
      return std::unexpected(json::ReadError::invalid("", "a binding has seven members"));
    for (const auto& item : *parsed)
      members.push_back(&item);
  } else if (parsed->is_object()) {
    if (parsed->size() != kMembers.size())
      return std::unexpected(json::ReadError::invalid("", "a binding has seven members"));
    for (auto name : kMembers) {
      auto it = parsed->find(std::string(name));
      if (it == parsed->end())
        return std::unexpected(json::ReadError::invalid(std::string(name), "is required"));
      members.push_back(&*it);
    }
  } else {
    return std::unexpected(json::ReadError::invalid("", "a binding is an object"));
  }
  StageBinding b;
  auto authority = environment_private::EnvironmentAuthorityForm::read(*members[0], "authority");
  if (!authority)
    return std::unexpected(authority.error());
  auto input = environment_input::SaveInputForm::read(*members[1], "input");
  if (!input)
    return std::unexpected(input.error());
  auto files = read_list<environment_types::EnvironmentFileForm>(*members[2], "files");
  if (!files)
    return std::unexpected(files.error());
  auto keys = read_list<environment_private::NativeEnvironmentKeyForm>(*members[3], "keys");
  if (!keys)
    return std::unexpected(keys.error());
  for (std::size_t i = 4; i < 7; ++i) {
    if (!members[i]->is_string())
      return std::unexpected(json::ReadError::invalid(std::string(kMembers[i]), "is a string"));
  }
  b.authority = std::move(*authority);
  b.input = std::move(*input);
  b.files = std::move(*files);
  b.keys = std::move(*keys);
  b.snapshot_proof_ref = members[4]->get<std::string>();
  b.selection_digest = members[5]->get<std::string>();
  b.native_submission_ref = members[6]->get<std::string>();
  return b;
}

std::expected<Staged, std::string> stage(EnvironmentAuthority authority,
                                         const ev::EnvironmentView& view, NativeSave save,
                                         std::stop_token cancelled,
                                         const environment_selection::Selection* held) {
  const SaveInput& input = save.input;
  if (!view.configuration || !view.request || view.request->status != ev::RequestStatus::pending)
    return refused();
  const auto& configuration = *view.configuration;
  const auto& request = *view.request;
  if (!view.valid() || !authority.valid() || !input.valid() || cancelled.stop_requested())
    return refused();
  if (view.import_ref != authority.import_ref ||
      view.source_revision != authority.source_revision || !view.proposal ||
      !(*view.proposal == authority.proposal) || !view.baseline_sha ||
      *view.baseline_sha != authority.baseline_sha ||
      view.environment_revision != authority.environment_revision ||
      view.revision < authority.import_revision)
    return refused();
  if (request.expected_vault_revision != authority.expected_vault_revision ||
      configuration.configuration_ref != authority.configuration_ref.value_or(std::string()))
    return refused();
  if (request.request_ref != input.request_ref ||
      request.revision != input.expected_request_revision ||
      authority.request_ref != input.request_ref || authority.request_revision != request.revision)
    return refused();
  if (configuration.selection_digest != request.selection_digest)
    return refused();

  // The request's requirements, in its order.
  const std::set<std::string, std::less<>> deferred(input.defer_requirement_ids.begin(),
                                                    input.defer_requirement_ids.end());
  std::vector<const et::EnvironmentRequirement*> requirements;
  for (const auto& id : request.requirement_ids) {
    auto it = std::ranges::find(configuration.requirements, id,
                                &et::EnvironmentRequirement::requirement_ref);
    if (it == configuration.requirements.end())
      return refused();
    if (deferred.contains(id) && !it->is_optional)
      return refused();
    requirements.push_back(&*it);
  }
  for (const auto& id : input.defer_requirement_ids) {
    if (std::ranges::find(request.requirement_ids, id) == request.requirement_ids.end())
      return refused();
  }

  const std::set<std::string, std::less<>> reused(input.reuse_keys.begin(), input.reuse_keys.end());
  auto entered = [&](std::string_view key) -> const secret::SecretString* {
    for (const auto& v : save.native_values) {
      if (v.key == key)
        return &v.value;
    }
    return nullptr;
  };

  // Files the values are still to be read from.
  std::set<std::string, std::less<>> needed;
  for (const auto* r : requirements) {
    if (deferred.contains(r->requirement_ref) || reused.contains(r->key) || entered(r->key))
      continue;
    if (r->selected_file_ref)
      needed.insert(*r->selected_file_ref);
  }
  if (!needed.empty()) {
    if (held == nullptr || held->authority.project_id != authority.project_id ||
        held->authority.source_revision != authority.source_revision ||
        !(held->authority.proposal == authority.proposal) || !configuration.snapshot_proof_ref ||
        *configuration.snapshot_proof_ref != held->inspection.snapshot_proof_ref)
      return refused();
  }
  auto held_file = [&](std::string_view file_ref) -> const environment_selection::SelectedFile* {
    if (held == nullptr)
      return nullptr;
    for (const auto& f : held->files) {
      if (f.proof.file_ref == file_ref)
        return &f;
    }
    return nullptr;
  };

  std::vector<environment_selection::FileProof> proofs;
  std::size_t total = 0;
  for (const auto& file : configuration.files) {
    if (!needed.contains(file.file_ref))
      continue;
    const auto* selected = held_file(file.file_ref);
    const bool troubled = std::ranges::any_of(
        held->inspection.errors, [&](const auto& e) { return e.file_ref == file.file_ref; });
    if (selected == nullptr || troubled)
      return refused();
    proofs.push_back(selected->proof);
    total += static_cast<std::size_t>(selected->proof.identity.bytes);
  }

  std::vector<secret_vault::ImportEnvironmentValue> values;
  for (const auto* r : requirements) {
    if (deferred.contains(r->requirement_ref))
      continue;
    if (project_secrets::import_parser::reserved_key(r->key))
      return refused();
    if (held != nullptr) {
      for (const auto& file : held->files) {
        for (const auto& entry : file.entries) {
          if (entry.key == r->key || !text::ascii_iequals(entry.key, r->key))
            continue;
          const bool marked = std::ranges::any_of(configuration.requirements, [&](const auto& o) {
            return o.key == entry.key && o.ignored_case_alias();
          });
          if (!marked)
            return refused();
        }
      }
    }
    using C = et::Classification;
    using S = et::RequirementState;
    if ((r->classification != C::credential && r->classification != C::ordinary &&
         r->classification != C::public_value) ||
        r->state == S::invalid || r->state == S::unavailable || r->state == S::deferred)
      return refused();
    if (reused.contains(r->key))
      continue;
    secret::SecretString value;
    bool from_file = false;
    if (const auto* typed = entered(r->key)) {
      value = typed->clone();
    } else {
      const auto* file = r->selected_file_ref ? held_file(*r->selected_file_ref) : nullptr;
      if (file == nullptr)
        return refused();
      auto entry =
          std::ranges::find(file->entries, r->key, &environment_selection::ExactEntry::key);
      if (entry == file->entries.end())
        return refused();
      value = entry->value.clone();
      from_file = true;
    }
    const bool credential = r->classification == C::credential;
    if (((from_file || credential) && environment_selection::placeholder(value.reveal())) ||
        (credential && blank(value.reveal())) || (value.empty() && !r->allow_blank))
      return refused();
    values.push_back({r->key, std::move(value), std::nullopt});
  }
  for (const auto& v : save.native_values) {
    if (std::ranges::find(values, v.key, &secret_vault::ImportEnvironmentValue::key) ==
        values.end())
      return refused();
    if (total > kMaxStagedBytes || v.value.size() > kMaxStagedBytes - total)
      return refused();
    total += v.value.size();
  }
  if (total > kMaxStagedBytes || cancelled.stop_requested())
    return refused();

  std::string snapshot_ref;
  if (!needed.empty()) {
    snapshot_ref = *configuration.snapshot_proof_ref;
  } else {
    auto fresh = source_fault::new_ref();
    if (!fresh)
      return refused();
    snapshot_ref = std::move(*fresh);
  }
  auto submission = source_fault::new_ref();
  if (!submission)
    return refused();

  StageBinding binding;
  binding.authority = std::move(authority);
  binding.input = input;
  binding.files = configuration.files;
  for (const auto* r : requirements) {
    NativeEnvironmentKey key{r->requirement_ref, r->key, r->classification, r->allow_blank,
                             std::nullopt};
    if (!entered(r->key))
      key.selected_file_ref = r->selected_file_ref;
    binding.keys.push_back(std::move(key));
  }
  binding.snapshot_proof_ref = std::move(snapshot_ref);
  binding.selection_digest = configuration.selection_digest;
  binding.native_submission_ref = std::move(*submission);

  auto binding_text = write_binding(binding);
  auto proof_text = environment_selection::write_proofs(proofs);
  if (!binding_text || !proof_text)
    return refused();
  Staged out;
  out.stage.scope = binding.scope();
  out.stage.binding = std::move(*binding_text);
  out.stage.private_proof = std::move(*proof_text);
  out.stage.values = std::move(values);
  out.binding = std::move(binding);
  return out;
}

}  // namespace caldermoss::imports::environment_stage
