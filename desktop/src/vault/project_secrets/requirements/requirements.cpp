/*
 * Fetches a project's environment requirements from the agent service, refuses a record that
 * breaks the rules, and fills in which keys the vault holds as intentionally blank. Control runs
 * from the id check through the request and the strict read to Requirements::valid, and only then
 * to the vault. One field table drives both reading and writing, so the reply to the page has the
 * same member names as the input.
 */
#include "vault/project_secrets/requirements/requirements.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "secret_vault/environment_name.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/text.hpp"
#include "vault/handle/jobs.hpp"

namespace caldermoss::project_secrets::requirements {

namespace {

using json::ReadError;

// Used in both directions: reading searches by name, writing by value. A new enumerator needs a
// row here, or it is written as "ordinary" and its own name is refused on input.
constexpr std::pair<Classification, std::string_view> kClassifications[] = {
    {Classification::credential, "credential"},   {Classification::ordinary, "ordinary"},
    {Classification::public_, "public"},          {Classification::file, "file"},
    {Classification::global_auth, "global_auth"},
};

std::string_view classification_name(Classification c) {
  for (const auto& [value, name] : kClassifications) {
    if (value == c)
      return name;
  }
  return "ordinary";
}

// Changes only a to z and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace record = json::record;
constexpr record::Options kForm{.array_form = false, .located = true};

struct ClassificationName {
  using type = Classification;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(name, json::as_string(v, path));
    const auto* found = std::find_if(std::begin(kClassifications), std::end(kClassifications),
                                     [&](const auto& entry) { return entry.second == name; });
    if (found == std::end(kClassifications))
      return std::unexpected(ReadError::invalid(std::string(path), "unknown classification"));
    return found->first;
  }
  static void write(type c, json::Value& out) { out = std::string(classification_name(c)); }
};

using R = Requirement;
// "configuredBlank" must be present in the agent service's record even though the command later
// overwrites it with the vault's answer.
constexpr auto kRequirement =
    record::fields<R>(kForm, record::required<record::Text>("key", &R::key),
                      record::nullable<ClassificationName>("classification", &R::classification),
                      record::required<record::Texts>("requiredFor", &R::required_for),
                      record::required<record::Texts>("previewNames", &R::preview_names),
                      record::required<record::Bool>("deferred", &R::deferred),
                      record::required<record::Bool>("configuredBlank", &R::configured_blank),
                      record::optional<record::Bool>("nameConflict", &R::name_conflict));

constexpr auto kRequirements = record::fields<Requirements>(
    kForm, record::required<record::Text>("projectId", &Requirements::project_id),
    record::required<record::List<record::Of<kRequirement>>>("requirements",
                                                             &Requirements::requirements));

// An empty list passes, but a single blank label fails the whole list. Length is counted in bytes,
// so 120 allows only 60 two-byte letters.
bool valid_labels(const std::vector<std::string>& labels, std::size_t max_count) {
  if (labels.size() > max_count)
    return false;
  return std::all_of(labels.begin(), labels.end(), [](const std::string& l) {
    return l.size() <= kMaxLabelBytes && !text::trim(l).empty();
  });
}

}  // namespace

std::expected<Requirements, json::ReadError> read_requirements(const json::Value& value) {
  return record::read(kRequirements, value);
}

json::Value to_json(const Requirements& requirements) {
  return record::write(kRequirements, requirements);
}

bool Requirements::valid(std::string_view requested) const {
  // Counts the keys that are equal once case is ignored. It has to be complete before the loop
  // below, because a clash may be with a later entry.
  std::map<std::string, std::size_t> folded;
  for (const auto& q : requirements)
    ++folded[ascii_upper(q.key)];
  if (project_id != requested)
    return false;
  if (requirements.empty())
    return true;
  // Also bounds the pairwise comparison below: 500 entries need at most 124,750 key comparisons.
  if (requirements.size() > kMaxRequirements)
    return false;
  for (std::size_t i = 0; i < requirements.size(); ++i) {
    const auto& q = requirements[i];
    // Exact repeats are refused here, so a folded count of two or more comes from different
    // spellings.
    for (std::size_t j = 0; j < i; ++j) {
      if (requirements[j].key == q.key)
        return false;
    }
    // The flag must agree with the count in both directions. "Api_Key" and "API_KEY" both fold to
    // "API_KEY", giving 2, so each must carry true; a key without a clash must carry false or omit
    // the flag.
    if (q.name_conflict.value_or(false) != (folded[ascii_upper(q.key)] >= 2))
      return false;
    if (!secret_vault::is_environment_name(q.key))
      return false;
    if (!valid_labels(q.required_for, kMaxRequiredFor) ||
        !valid_labels(q.preview_names, kMaxPreviewNames))
      return false;
  }
  return true;
}

// For example, "a:b" passes and ":a" fails on its first character. The empty check must stay first
// because front() needs at least one character.
bool valid_project_id(std::string_view id) {
  if (id.empty() || id.size() > 255)
    return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id.front()))
    return false;
  return std::all_of(id.begin(), id.end(), [&](char c) {
    return alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

std::expected<json::Value, std::string> get_project_environment_requirements(
    const sidecar::SidecarSupervisor& supervisor, const secret_vault_handle::SecretVault& vault,
    std::string project_id) {
  if (!valid_project_id(project_id))
    return std::unexpected(std::string(kInvalidProjectIdText));
  const std::string path = "/projects/" + sidecar::loopback_client::encode_component(project_id) +
                           "/environment-requirements";
  CALDERMOSS_TRY(record, sidecar::supervisor_http::get_sidecar_json<Requirements>(
                             supervisor, path, read_requirements));
  // Compares with the id that was asked for, so a well-formed record about another project is
  // refused too.
  if (!record.valid(project_id))
    return std::unexpected(std::string(kNotConfirmedText));

  // The lambda holds its own copy of the id, so the job does not rely on this function's string.
  auto blanks = vault.execute([id = project_id](secret_vault::Vault& v) {
    return secret_vault_handle::jobs::blank_environment_keys(v, id);
  });
  if (!blanks)
    return std::unexpected(std::string(kMetadataNotConfirmedText));
  // The search needs the vault's keys in ascending order, or it can miss some. It matches letter
  // case exactly and sets every entry, so a key the vault does not list becomes false whatever the
  // agent service sent.
  for (auto& q : record.requirements)
    q.configured_blank = std::binary_search(blanks->begin(), blanks->end(), q.key);
  return to_json(record);
}

}  // namespace caldermoss::project_secrets::requirements
