#include "resources/generated_image_contracts/generated_image_contracts.hpp"

#include <cmath>

#include "resources/wire/wire.hpp"
#include "text/text.hpp"

namespace caldermoss::resources::generated_image_contracts {

std::expected<std::uint8_t, json::ReadError> read_part_index(const json::Value& value,
                                                             std::string_view path) {
  if (!value.is_number()) {
    return std::unexpected(
        json::ReadError{json::ReadErrorKind::wrong_type, "expected a number", std::string(path)});
  }
  const double n = value.get<double>();
  if (!(n >= 0 && n <= kLastPartIndex) || std::trunc(n) != n) {
    return std::unexpected(
        json::ReadError::invalid(std::string(path), "expected an image part index from 0 to 13"));
  }
  return static_cast<std::uint8_t>(n);
}

std::expected<std::string, json::ReadError> deserialize_group_id(const json::Value& value,
                                                                 std::string_view path) {
  CALDERMOSS_TRY(id, json::as_string(value, path));
  // The page counts in UTF-16 code units: a code point past the first plane takes two.
  std::size_t units = 0;
  for (std::string_view rest = id; !rest.empty();) {
    const auto decoded = text::decode_first(rest);
    if (!decoded)
      return std::unexpected(json::ReadError{json::ReadErrorKind::invalid_utf8,
                                             "expected UTF-8 text", std::string(path)});
    units += decoded->code_point >= 0x10000 ? 2u : 1u;
    rest.remove_prefix(decoded->length);
  }
  if (units > kMaxGroupIdUnits) {
    return std::unexpected(
        json::ReadError::invalid(std::string(path), "image part groupId exceeds 80 characters"));
  }
  return id;
}

std::expected<GeneratedImagePart, json::ReadError> read_part(const json::Value& value,
                                                             std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::reject,
      [](json::ObjectReader& r) -> std::expected<GeneratedImagePart, json::ReadError> {
        GeneratedImagePart part;
        CALDERMOSS_TRY_ASSIGN(part.role, wire::enum_member<GeneratedImageRole>(r, "role"));
        CALDERMOSS_TRY_ASSIGN(part.index, wire::omittable_member(r, "index", read_part_index));
        CALDERMOSS_TRY_ASSIGN(part.group_id,
                              wire::omittable_member(r, "groupId", deserialize_group_id));
        return part;
      });
}

std::expected<GeneratedImageProvenance, json::ReadError> read_provenance(const json::Value& value,
                                                                         std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::reject,
      [](json::ObjectReader& r) -> std::expected<GeneratedImageProvenance, json::ReadError> {
        GeneratedImageProvenance p;
        CALDERMOSS_TRY_ASSIGN(p.provider, r.string("provider"));
        CALDERMOSS_TRY_ASSIGN(p.model, r.string("model"));
        CALDERMOSS_TRY_ASSIGN(p.width, r.integer<std::uint32_t>("width"));
        CALDERMOSS_TRY_ASSIGN(p.height, r.integer<std::uint32_t>("height"));
        CALDERMOSS_TRY_ASSIGN(p.review_status, r.string("reviewStatus"));
        CALDERMOSS_TRY_ASSIGN(p.part, wire::omittable_member(r, "part", read_part));
        return p;
      });
}

json::Value to_json(const GeneratedImagePart& part) {
  json::Value out = json::Value::object();
  out["role"] = wire::name_of(part.role);
  if (part.index)
    out["index"] = *part.index;
  if (part.group_id)
    out["groupId"] = *part.group_id;
  return out;
}

json::Value to_json(const GeneratedImageProvenance& provenance) {
  json::Value out = json::Value::object();
  out["provider"] = provenance.provider;
  out["model"] = provenance.model;
  out["width"] = provenance.width;
  out["height"] = provenance.height;
  out["reviewStatus"] = provenance.review_status;
  if (provenance.part)
    out["part"] = to_json(*provenance.part);
  return out;
}

}  // namespace caldermoss::resources::generated_image_contracts
