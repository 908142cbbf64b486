#include "imports/environment/validation/environment_validation.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "digest/digest.hpp"
#include "imports/discovery/text/discovery_text.hpp"
#include "imports/environment/private/environment_private.hpp"
#include "imports/environment/types/environment_types.hpp"
#include "imports/environment/view/environment_view.hpp"
#include "imports/source/review/types/source_review_types.hpp"
#include "safe_text/safe_text.hpp"
#include "secret_vault/environment_name.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "vault/project_secrets/import_parser/import_parser.hpp"

namespace caldermoss::imports::environment_validation {

using namespace environment_types;

bool key(std::string_view name) {
  return secret_vault::is_environment_name(name) && discovery_text::content(name, 1024, true) &&
         !text::contains_control(name);
}

bool keys(std::span<const std::string> names) {
  if (names.size() > kMaxKeys)
    return false;
  if (!std::ranges::all_of(names, [](const std::string& n) { return key(n); }))
    return false;
  std::unordered_set<std::string> seen;
  seen.reserve(names.size());
  for (const auto& name : names) {
    if (!seen.insert(text::ascii_lower(name)).second)
      return false;
  }
  return true;
}

bool unique(std::initializer_list<std::span<const std::string>> lists) {
  std::unordered_set<std::string_view> seen;
  for (const auto& list : lists) {
    for (const auto& t : list) {
      if (!seen.insert(t).second)
        return false;
    }
  }
  return true;
}

bool unique(std::span<const std::string_view> texts) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(texts.size());
  return std::ranges::all_of(texts, [&seen](std::string_view t) { return seen.insert(t).second; });
}

bool revision(std::uint64_t value) {
  return value >= 1 && value <= kMaxRevision;
}

bool baseline(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && digest::is_lower_hex(text);
}

bool digest(std::string_view text) {
  return text.size() == 64 && digest::is_lower_hex(text);
}

namespace {

using safe_text::uuid;

bool ids(std::span<const std::string> list, std::size_t max) {
  return discovery_text::ids(list, max);
}

bool required_for(const std::vector<std::string>& entries) {
  return entries.size() <= 20 && std::ranges::all_of(entries, [](const std::string& e) {
           return discovery_text::field_text(e, 120);
         });
}

bool origins(const std::vector<RequirementOrigin>& list) {
  return !list.empty() && list.size() <= 20 &&
         std::ranges::all_of(list, [](const RequirementOrigin& o) { return o.valid(); });
}

bool names_file(const std::vector<EnvironmentFile>& files, std::string_view ref) {
  return std::ranges::any_of(files, [ref](const EnvironmentFile& f) { return f.file_ref == ref; });
}

bool distinct_file_refs(const std::vector<EnvironmentFile>& files) {
  std::vector<std::string_view> refs;
  refs.reserve(files.size());
  for (const auto& f : files)
    refs.push_back(f.file_ref);
  return unique(refs);
}

bool files_valid(const std::vector<EnvironmentFile>& files) {
  return files.size() <= 16 &&
         std::ranges::all_of(files, [](const EnvironmentFile& f) { return f.valid(); });
}

}  // namespace
}  // namespace caldermoss::imports::environment_validation

namespace caldermoss::imports::environment_types {

namespace ev = environment_validation;
using safe_text::uuid;

bool EnvironmentFile::valid() const {
  return uuid(file_ref) && discovery_text::content(label, 160, true) &&
         !text::contains_control(label) && precedence < 16;
}

bool RequirementOrigin::valid() const {
  return std::visit(
      [](const auto& o) {
        using T = std::remove_cvref_t<decltype(o)>;
        if constexpr (std::is_same_v<T, PreviewOrigin>)
          return uuid(o.preview_ref);
        else if constexpr (std::is_same_v<T, CitationOrigin>)
          return uuid(o.citation_ref);
        else if constexpr (std::is_same_v<T, FileOrigin>)
          return uuid(o.file_ref) && ev::revision(o.line);
        else
          return discovery_text::field_text(o.reason, 500);
      },
      held);
}

bool RequirementLead::valid() const {
  return deferred.value_or(true) && uuid(requirement_ref) && ev::key(key) &&
         ev::required_for(required_for) && ev::origins(origins);
}

bool EnvironmentRequirement::valid() const {
  if (!uuid(requirement_ref) || !ev::key(key) || !ev::required_for(required_for) ||
      !ev::origins(origins))
    return false;
  if (blocker && !blocker->valid())
    return false;
  if (selected_file_ref && !uuid(*selected_file_ref))
    return false;
  if (allow_blank ? !blank_allowed(classification) : state == RequirementState::configured_blank)
    return false;
  return state != RequirementState::deferred || is_optional;
}

bool EnvironmentConfiguration::valid() const {
  // How many requirements that take part configure each key, letter case aside.
  std::unordered_map<std::string, std::size_t> configured;
  for (const auto& r : requirements) {
    if (!r.ignored_case_alias())
      ++configured[text::ascii_lower(r.key)];
  }
  const auto count = [&configured](const std::string& key) {
    const auto it = configured.find(text::ascii_lower(key));
    return it == configured.end() ? std::size_t{0} : it->second;
  };
  if (!uuid(import_ref) || !ev::revision(source_revision) || !ev::baseline(baseline_sha) ||
      !proposal.valid() || !uuid(configuration_ref) || !ev::revision(environment_revision))
    return false;
  if (snapshot_proof_ref && !uuid(*snapshot_proof_ref))
    return false;
  if (!ev::digest(selection_digest) || !ev::files_valid(files))
    return false;
  if (requirements.size() > 500 ||
      !std::ranges::all_of(requirements, [](const EnvironmentRequirement& r) { return r.valid(); }))
    return false;
  if (!snapshot_proof_ref && !files.empty())
    return false;
  if (!ev::distinct_file_refs(files))
    return false;
  std::vector<std::string_view> refs;
  std::vector<std::string_view> keys;
  for (const auto& r : requirements) {
    refs.push_back(r.requirement_ref);
    keys.push_back(r.key);
  }
  if (!ev::unique(refs) || !ev::unique(keys))
    return false;
  for (const auto& r : requirements) {
    const bool passes =
        r.ignored_case_alias()
            ? r.state == RequirementState::unavailable && !r.selected_file_ref && count(r.key) == 1
            : count(r.key) == 1 || (r.state == RequirementState::invalid && !r.selected_file_ref);
    if (!passes)
      return false;
  }
  for (const auto& r : requirements) {
    if (r.selected_file_ref && !ev::names_file(files, *r.selected_file_ref))
      return false;
  }
  return source_review_types::timestamp(reviewed_at);
}

bool EnvironmentInspection::valid() const {
  if (!uuid(import_ref) || !ev::revision(revision) || !ev::revision(source_revision) ||
      !proposal.valid() || !uuid(selection_ref) || !uuid(snapshot_proof_ref) ||
      !ev::digest(selection_digest) || !ev::files_valid(files) || !ev::distinct_file_refs(files))
    return false;
  std::vector<std::string> precedences;
  for (const auto& f : files)
    precedences.push_back(std::to_string(f.precedence));
  if (!ev::unique({std::span<const std::string>(precedences)}))
    return false;
  if (keys.size() > 8000)
    return false;
  std::unordered_set<std::string_view> names;
  for (const auto& k : keys)
    names.insert(k.key);
  if (names.size() > 500)
    return false;
  for (const auto& k : keys) {
    if (!ev::key(k.key) || !uuid(k.file_ref) || !ev::revision(k.line) ||
        !ev::names_file(files, k.file_ref))
      return false;
  }
  if (errors.size() > 500)
    return false;
  return std::ranges::all_of(errors, [this](const EnvironmentIssue& e) {
    return uuid(e.file_ref) && (!e.key || ev::key(*e.key)) && e.line <= ev::kMaxRevision &&
           ev::names_file(files, e.file_ref);
  });
}

}  // namespace caldermoss::imports::environment_types

namespace caldermoss::imports::environment_view {

namespace ev = environment_validation;
using safe_text::uuid;

bool EnvironmentReceipt::valid() const {
  if (!uuid(import_ref) || !ev::revision(source_revision) || !ev::baseline(baseline_sha) ||
      !proposal.valid() || !uuid(configuration_ref) || !ev::revision(environment_revision))
    return false;
  if (!uuid(receipt_ref) || !uuid(operation_id) || !uuid(request_ref) ||
      !ev::revision(request_revision) || !uuid(snapshot_proof_ref) || !ev::digest(selection_digest))
    return false;
  if (vault_revision > ev::kMaxRevision || vault_revision < prior_vault_revision)
    return false;
  if (!ev::keys(saved_keys) || !ev::keys(reused_keys) || !ev::keys(blank_config_keys))
    return false;
  if (deferred_requirement_ids && !ev::ids(*deferred_requirement_ids, 500))
    return false;
  return source_review_types::timestamp(committed_at) &&
         ev::unique({saved_keys, reused_keys, blank_config_keys});
}

bool EnvironmentRequest::valid() const {
  if (!uuid(import_ref) || !ev::revision(source_revision) || !ev::baseline(baseline_sha) ||
      !proposal.valid() || !uuid(configuration_ref) || !ev::revision(environment_revision) ||
      !uuid(request_ref) || !ev::revision(revision))
    return false;
  if (snapshot_proof_ref && !uuid(*snapshot_proof_ref))
    return false;
  return ev::digest(selection_digest) && ev::ids(requirement_ids, 500) && ev::keys(keys) &&
         expected_vault_revision <= ev::kMaxRevision;
}

}  // namespace caldermoss::imports::environment_view

namespace caldermoss::imports::environment_private {

namespace ev = environment_validation;
using safe_text::uuid;

bool EnvironmentAuthority::valid() const {
  if (!uuid(authority_ref) || !uuid(import_ref) || !uuid(project_id) || !uuid(sidecar_generation) ||
      !uuid(native_generation))
    return false;
  if (!ev::revision(import_revision) || !ev::revision(source_revision) ||
      !ev::baseline(baseline_sha) || !proposal.valid())
    return false;
  if ((configuration_ref && !uuid(*configuration_ref)) || (request_ref && !uuid(*request_ref)) ||
      (request_revision && !ev::revision(*request_revision)))
    return false;
  if (configuration_ref.has_value() != (environment_revision != 0))
    return false;
  if (request_ref.has_value() != request_revision.has_value() ||
      (request_ref && !configuration_ref))
    return false;
  return environment_revision <= ev::kMaxRevision && expected_vault_revision <= ev::kMaxRevision;
}

bool NativeSaveIntent::valid() const {
  if (!authority.valid() || !authority.request_ref)
    return false;
  if (!uuid(operation_id) || !uuid(snapshot_proof_ref) || !uuid(native_submission_ref) ||
      !ev::digest(input_digest) || !ev::digest(selection_digest) || !ev::files_valid(files))
    return false;
  if (keys.size() > ev::kMaxKeys)
    return false;
  std::vector<std::string_view> names;
  std::vector<std::string_view> requirements;
  std::vector<std::string> folded;
  for (const auto& k : keys) {
    names.push_back(k.key);
    requirements.push_back(k.requirement_ref);
    folded.push_back(text::ascii_lower(k.key));
  }
  if (!ev::unique(names) || !ev::unique(requirements) || !ev::unique({folded}))
    return false;
  for (const auto& k : keys) {
    if (!uuid(k.requirement_ref) || !ev::key(k.key))
      return false;
    if (k.allow_blank && !environment_types::blank_allowed(k.classification))
      return false;
    if (k.selected_file_ref && !ev::names_file(files, *k.selected_file_ref))
      return false;
  }
  if (!ev::keys(replace_keys) || !ev::keys(reuse_keys) || !ev::ids(defer_requirement_ids, 500) ||
      !ev::unique({replace_keys, reuse_keys}))
    return false;
  const auto is_key = [this](std::string_view name) {
    return std::ranges::any_of(keys,
                               [name](const NativeEnvironmentKey& k) { return k.key == name; });
  };
  if (!std::ranges::all_of(replace_keys, is_key) || !std::ranges::all_of(reuse_keys, is_key))
    return false;
  for (const auto& id : defer_requirement_ids) {
    if (!std::ranges::any_of(keys, [&id](const auto& k) { return k.requirement_ref == id; }))
      return false;
  }
  const auto listed = [](const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
  };
  return std::ranges::all_of(keys, [&](const NativeEnvironmentKey& k) {
    if (deferred(k))
      return !listed(replace_keys, k.key) && !listed(reuse_keys, k.key);
    return !project_secrets::import_parser::reserved_key(k.key) &&
           (k.classification == Classification::credential ||
            environment_types::blank_allowed(k.classification));
  });
}

}  // namespace caldermoss::imports::environment_private
