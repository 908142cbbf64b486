#include "imports/environment/types/environment_types.hpp"

#include "imports/environment/types/forms.hpp"

namespace caldermoss::imports::environment_types {

bool EnvironmentRequirement::ignored_case_alias() const {
  return blocker && blocker->field && *blocker->field == kIgnoredCaseAlias;
}

std::string files_text(const std::vector<EnvironmentFile>& files) {
  json::Value list;
  environment_forms::Files::write(files, list);
  // Labels are checked text, so writing cannot fail; an empty text would never match a digest.
  return json::write(list).value_or(std::string());
}

namespace forms = environment_forms;
using json::ReadError;
using json::Value;
namespace record = json::record;

CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentKeyForm, forms::kKey)
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentFileForm, forms::kFile)
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentIssueForm, forms::kIssue)
CALDERMOSS_ENVIRONMENT_JSON_FORM(RequirementLeadForm, forms::kLead)
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentRequirementForm, forms::kRequirement)
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentConfigurationForm, forms::kConfiguration)
CALDERMOSS_ENVIRONMENT_JSON_FORM(EnvironmentInspectionForm, forms::kInspection)

namespace {

enum class OriginKind : std::uint8_t { preview, source, file, manual };
constexpr auto kOriginKindNames =
    named_enum::name_table<OriginKind::manual>({"preview", "source", "file", "manual"});
constexpr const auto& enum_names(OriginKind) {
  return kOriginKindNames;
}

constexpr auto kPreview = record::fields<PreviewOrigin>(
    record::required<record::Text>("previewRef", &PreviewOrigin::preview_ref));
constexpr auto kCitation = record::fields<CitationOrigin>(
    record::required<record::Text>("citationRef", &CitationOrigin::citation_ref));
constexpr auto kFileOrigin =
    record::fields<FileOrigin>(record::required<record::Text>("fileRef", &FileOrigin::file_ref),
                               record::required<record::U64>("line", &FileOrigin::line));
constexpr auto kManual =
    record::fields<ManualOrigin>(record::required<record::Text>("reason", &ManualOrigin::reason));

template <const auto& Description>
std::expected<RequirementOrigin, ReadError> variant(const Value& v) {
  auto read = record::read(Description, v, {.tag = "kind"});
  if (!read)
    return std::unexpected(std::move(read.error()));
  return RequirementOrigin{std::move(*read)};
}

}  // namespace

std::expected<RequirementOrigin, ReadError> RequirementOriginForm::read(const Value& v,
                                                                        std::string_view path) {
  const auto at = [path](ReadError e) { return std::unexpected(record::below(e, path, {})); };
  const Value* kind = nullptr;
  if (v.is_object()) {
    const auto it = v.find("kind");
    kind = it == v.end() ? nullptr : &*it;
  } else if (v.is_array() && !v.empty()) {
    kind = &v[0];
  } else if (!v.is_array()) {
    return at(ReadError{json::ReadErrorKind::wrong_type, "expected an object", {}});
  }
  if (kind == nullptr)
    return at(ReadError{json::ReadErrorKind::missing_member, "missing member", "kind"});
  auto which = record::read_enum<OriginKind>(*kind);
  if (!which)
    return at(record::below(which.error(), {}, "kind"));
  std::expected<RequirementOrigin, ReadError> read;
  switch (*which) {
    case OriginKind::preview:
      read = variant<kPreview>(v);
      break;
    case OriginKind::source:
      read = variant<kCitation>(v);
      break;
    case OriginKind::file:
      read = variant<kFileOrigin>(v);
      break;
    case OriginKind::manual:
      read = variant<kManual>(v);
      break;
  }
  if (!read)
    return at(std::move(read.error()));
  return read;
}

void RequirementOriginForm::write(const RequirementOrigin& r, Value& out) {
  out = Value::object();
  out["kind"] = std::string(named_enum::to_string(static_cast<OriginKind>(r.held.index())));
  Value members;
  std::visit(
      [&members](const auto& origin) {
        using T = std::remove_cvref_t<decltype(origin)>;
        if constexpr (std::is_same_v<T, PreviewOrigin>)
          record::write(kPreview, origin, members);
        else if constexpr (std::is_same_v<T, CitationOrigin>)
          record::write(kCitation, origin, members);
        else if constexpr (std::is_same_v<T, FileOrigin>)
          record::write(kFileOrigin, origin, members);
        else
          record::write(kManual, origin, members);
      },
      r.held);
  for (auto it = members.begin(); it != members.end(); ++it)
    out[it.key()] = std::move(it.value());
}

}  // namespace caldermoss::imports::environment_types
