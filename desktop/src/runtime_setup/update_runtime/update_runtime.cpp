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

std::expected<RuntimeCandidate, json::ReadError> read_candidate(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  RuntimeCandidate out;
  CALDERMOSS_TRY_ASSIGN(out.schema_version, r.integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY(kind, r.string("kind"));
  auto parsed = named_enum::from_string<RuntimeCandidateKind>(kind);
  if (!parsed)
    return std::unexpected(json::ReadError::invalid("kind", "unknown candidate kind"));
  out.kind = *parsed;
  CALDERMOSS_TRY_ASSIGN(out.key, r.string("key"));
  CALDERMOSS_TRY(requirement, r.value("requirement"));
  auto read = requirements::read_requirement(*requirement);
  if (!read) {
    auto error = std::move(read.error());
    error.path = error.path.empty() ? "requirement" : "requirement." + error.path;
    return std::unexpected(std::move(error));
  }
  out.requirement = std::move(*read);
  CALDERMOSS_CHECK(r.finish());
  return out;
}

}  // namespace caldermoss::runtime_setup::update_runtime
