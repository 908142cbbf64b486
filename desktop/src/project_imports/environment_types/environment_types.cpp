/*
 * Converts the environment types to and from JSON. Seven records get their read and write from a
 * macro that pairs each with a description from environment_forms; RequirementOrigin is written
 * out by hand because its members depend on a kind word. Reading it finds the kind first and then
 * reads the whole value with the description of that alternative, while writing turns the index of
 * the held alternative back into the word.
 */
#include "project_imports/environment_types/environment_types.hpp"

#include "project_imports/environment_types/forms.hpp"

namespace caldermoss::project_imports::environment_types {

// False when there is no blocker or the blocker names no field; both are tested before the
// comparison dereferences them.
bool EnvironmentRequirement::ignored_case_alias() const {
  return blocker && blocker->field && *blocker->field == kIgnoredCaseAlias;
}

std::string files_text(const std::vector<EnvironmentFile>& files) {
  json::Value list;
  environment_forms::Files::write(files, list);
  // Labels are checked text, so writing cannot fail; an empty text would never match a digest.
  return json::write(list).value_or(std::string());
}

}  // namespace caldermoss::project_imports::environment_types

namespace caldermoss::project_imports::types {

namespace et = environment_types;
namespace forms = environment_forms;
using json::ReadError;
using json::Value;
namespace record = json::record;

// Defines both directions of one JsonRecord specialisation from a single description, so reading
// and writing cannot drift apart in their member lists.
#define CALDERMOSS_DESCRIBED(Type, Description)                                          \
  std::expected<et::Type, ReadError> JsonRecord<et::Type>::read(const Value& v,          \
                                                                std::string_view path) { \
    return forms::read_at<forms::Description>(v, path);                                  \
  }                                                                                      \
  void JsonRecord<et::Type>::write(const et::Type& r, Value& out) {                      \
    record::write(forms::Description, r, out);                                           \
  }

CALDERMOSS_DESCRIBED(EnvironmentKey, kKey)
CALDERMOSS_DESCRIBED(EnvironmentFile, kFile)
CALDERMOSS_DESCRIBED(EnvironmentIssue, kIssue)
CALDERMOSS_DESCRIBED(RequirementLead, kLead)
CALDERMOSS_DESCRIBED(EnvironmentRequirement, kRequirement)
CALDERMOSS_DESCRIBED(EnvironmentConfiguration, kConfiguration)
CALDERMOSS_DESCRIBED(EnvironmentInspection, kInspection)

#undef CALDERMOSS_DESCRIBED

namespace {

// The order must match the alternatives of RequirementOrigin::held, because write casts
// held.index() to this enum. Index 2 becomes OriginKind::file and goes out as "file", so a new
// alternative needs its place here, in the name table and in both functions below.
enum class OriginKind : std::uint8_t { preview, source, file, manual };
constexpr auto kOriginKindNames =
    named_enum::name_table<OriginKind::manual>({"preview", "source", "file", "manual"});
// The parameter only selects the overload; its value is not used.
constexpr const auto& enum_names(OriginKind) {
  return kOriginKindNames;
}

// These four descriptions leave out kind: reading names it as the tag, and writing adds it
// separately.
constexpr auto kPreview = record::fields<et::PreviewOrigin>(
    record::required<record::Text>("previewRef", &et::PreviewOrigin::preview_ref));
constexpr auto kCitation = record::fields<et::CitationOrigin>(
    record::required<record::Text>("citationRef", &et::CitationOrigin::citation_ref));
constexpr auto kFileOrigin = record::fields<et::FileOrigin>(
    record::required<record::Text>("fileRef", &et::FileOrigin::file_ref),
    record::required<record::U64>("line", &et::FileOrigin::line));
constexpr auto kManual = record::fields<et::ManualOrigin>(
    record::required<record::Text>("reason", &et::ManualOrigin::reason));

// Reads the whole value, kind included, as one alternative. Description is a reference template
// parameter, so it has to be an object with static storage like the constants above.
template <const auto& Description>
std::expected<et::RequirementOrigin, ReadError> variant(const Value& v) {
  auto read = record::read(Description, v, {.tag = "kind"});
  if (!read)
    return std::unexpected(std::move(read.error()));
  return et::RequirementOrigin{std::move(*read)};
}

}  // namespace

// Accepts an object with a kind member or an array whose first element is the kind. Each failure
// is put below path before it is returned.
std::expected<et::RequirementOrigin, ReadError> JsonRecord<et::RequirementOrigin>::read(
    const Value& v, std::string_view path) {
  const auto at = [path](ReadError e) { return std::unexpected(record::below(e, path, {})); };
  // Stays null for an object without kind and for an empty array, and both then report a missing
  // member. A value that is neither object nor array reports a wrong type instead.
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
  // An unknown word ends here, so the switch sees only the four named kinds.
  if (!which)
    return at(record::below(which.error(), {}, "kind"));
  std::expected<et::RequirementOrigin, ReadError> read;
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

void JsonRecord<et::RequirementOrigin>::write(const et::RequirementOrigin& r, Value& out) {
  out = Value::object();
  out["kind"] = std::string(named_enum::to_string(static_cast<OriginKind>(r.held.index())));
  Value members;
  std::visit(
      [&members](const auto& origin) {
        using T = std::remove_cvref_t<decltype(origin)>;
        if constexpr (std::is_same_v<T, et::PreviewOrigin>)
          record::write(kPreview, origin, members);
        else if constexpr (std::is_same_v<T, et::CitationOrigin>)
          record::write(kCitation, origin, members);
        else if constexpr (std::is_same_v<T, et::FileOrigin>)
          record::write(kFileOrigin, origin, members);
        else
          record::write(kManual, origin, members);
      },
      r.held);
  // Members are moved in beside kind one by one; a description that listed a member called kind
  // would overwrite the word set above.
  for (auto it = members.begin(); it != members.end(); ++it)
    out[it.key()] = std::move(it.value());
}

}  // namespace caldermoss::project_imports::types
