/*
 * Converts runtime candidates and activations to JSON and back for the update store. Each writer
 * has a reader that takes the same members, so a change to one needs the same change in the other.
 * The embedded requirement is handled by the requirements module in both directions. Reading
 * checks shape, not meaning: neither the schema version's value nor the requirement's own rules
 * are tested here.
 */
#include "runtime_setup/update_runtime/update_runtime.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"

namespace caldermoss::runtime_setup::update_runtime {

json::Value to_json(const RuntimeCandidate& candidate) {
  json::Value out = json::Value::object();
  out["schemaVersion"] = candidate.schema_version;
  out["kind"] = std::string(named_enum::to_string(candidate.kind));
  out["key"] = candidate.key;
  out["requirement"] = requirements::to_json(candidate.requirement);
  return out;
}

namespace {

// The inner reader starts at the requirement object and knows nothing of its parent, so its error
// path is extended here: "appVersion" becomes "requirement.appVersion", and an empty path becomes
// "requirement".
std::expected<requirements::AppRuntimeRequirement, json::ReadError> nested_requirement(
    json::ObjectReader& r) {
  CALDERMOSS_TRY(requirement, r.value("requirement"));
  auto read = requirements::read_requirement(*requirement);
  if (!read) {
    auto error = std::move(read.error());
    error.path = error.path.empty() ? "requirement" : "requirement." + error.path;
    return std::unexpected(std::move(error));
  }
  return std::move(*read);
}

// Present, and text or null.
std::expected<std::optional<std::string>, json::ReadError> nullable_key(json::ObjectReader& r,
                                                                        std::string_view name) {
  // Tested first to keep an absent member apart from a null one: null says there is no such key,
  // absence makes the record unreadable.
  if (!r.has(name))
    return std::unexpected(json::ReadError{json::ReadErrorKind::missing_member, "missing member",
                                           r.member_path(name)});
  return r.optional_string(name);
}

// Writes null instead of leaving the member out, because read_activation refuses a record without
// it.
json::Value nullable(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::expected<RuntimeCandidate, json::ReadError> read_candidate(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  RuntimeCandidate out;
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY(kind, r.string("kind"));
  auto parsed = named_enum::from_string<RuntimeCandidateKind>(kind);
  // The text must name a known enum value; there is no fallback kind.
  if (!parsed)
    return std::unexpected(json::ReadError::invalid("kind", "unknown candidate kind"));
  out.kind = *parsed;
  CALDERMOSS_TRY_ASSIGN(out.key, r.string("key"));
  CALDERMOSS_TRY_ASSIGN(out.requirement, nested_requirement(r));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

json::Value to_json(const RuntimeActivation& activation) {
  json::Value out = json::Value::object();
  out["schemaVersion"] = activation.schema_version;
  out["requirement"] = requirements::to_json(activation.requirement);
  out["activeKey"] = activation.active_key;
  out["previousKey"] = nullable(activation.previous_key);
  out["replacementKey"] = nullable(activation.replacement_key);
  return out;
}

// previousKey and replacementKey must be present even when null, whereas activeKey has to be text.
std::expected<RuntimeActivation, json::ReadError> read_activation(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  RuntimeActivation out;
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY_ASSIGN(out.requirement, nested_requirement(r));
  CALDERMOSS_TRY_ASSIGN(out.active_key, r.string("activeKey"));
  CALDERMOSS_TRY_ASSIGN(out.previous_key, nullable_key(r, "previousKey"));
  CALDERMOSS_TRY_ASSIGN(out.replacement_key, nullable_key(r, "replacementKey"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

}  // namespace caldermoss::runtime_setup::update_runtime
