#include "resources/media_contracts/media_contracts.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::resources::media_contracts {

std::expected<ResourceMediaSummary, json::ReadError> read_media_summary(const json::Value& value,
                                                                        std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](json::ObjectReader& r) -> std::expected<ResourceMediaSummary, json::ReadError> {
        ResourceMediaSummary s;
        CALDERMOSS_TRY_ASSIGN(s.duration_seconds, r.optional_number("durationSeconds"));
        CALDERMOSS_TRY_ASSIGN(s.width, r.optional_number("width"));
        CALDERMOSS_TRY_ASSIGN(s.height, r.optional_number("height"));
        return s;
      });
}

json::Value to_json(const ResourceMediaSummary& summary) {
  json::Value out = json::Value::object();
  out["durationSeconds"] = wire::or_null(summary.duration_seconds);
  out["width"] = wire::or_null(summary.width);
  out["height"] = wire::or_null(summary.height);
  return out;
}

}  // namespace caldermoss::resources::media_contracts
