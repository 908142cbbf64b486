#include "app_updates/discovery_check/discovery_check.hpp"

#include <nlohmann/json.hpp>

#include "app_updates/catalog_validation/catalog_validation.hpp"
#include "result/try.hpp"

namespace caldermoss::app_updates::discovery_check {

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

json::Value to_json(const Summary& s) {
  json::Value out = json::Value::object();
  out["id"] = s.id;
  out["comparison"] = named_enum::to_string(s.comparison);
  out["version"] = optional_text(s.version);
  out["installerBytes"] =
      s.installer_bytes ? json::Value(*s.installer_bytes) : json::Value(nullptr);
  out["automatic"] = s.automatic;
  out["notesAvailable"] = s.notes_available;
  return out;
}

bool Selection::valid() const {
  if (!version)
    return !source && !catalog;
  return source && catalog_validation::commit_text(*source) &&
         catalog_validation::version(*version).has_value() &&
         (!catalog || catalog_validation::digest_text(*catalog));
}

bool Selection::permits(const catalog::ReleaseBinding& binding) const {
  return version && source && catalog && *version == binding.app_version &&
         *source == binding.source_commit && *catalog == binding.catalog_sha256;
}

json::Value to_json(const Selection& s) {
  json::Value out = json::Value::object();
  out["version"] = optional_text(s.version);
  out["source"] = optional_text(s.source);
  out["catalog"] = optional_text(s.catalog);
  return out;
}

std::expected<Selection, json::ReadError> read_selection(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value));
  Selection out;
  CALDERMOSS_TRY_ASSIGN(out.version, r.optional_string("version"));
  CALDERMOSS_TRY_ASSIGN(out.source, r.optional_string("source"));
  CALDERMOSS_TRY_ASSIGN(out.catalog, r.optional_string("catalog"));
  CALDERMOSS_CHECK(r.finish());
  return out;
}

}  // namespace caldermoss::app_updates::discovery_check
