/*
 * Turns the record of how an image was made, and the part record nested in it, from JSON into
 * structs and back. Each record has one field table that drives both reading and writing, so the
 * two directions share member names and order of declaration. Two members need rules beyond their
 * type, and their checking functions are plugged into the part table through small adapter types.
 * A refusal comes back as a ReadError carrying the path it was given.
 */
#include "resources/generated_image_contracts/generated_image_contracts.hpp"

#include <cmath>

#include "resources/wire/form.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::resources::generated_image_contracts {

std::expected<std::uint8_t, json::ReadError> read_part_index(const json::Value& value,
                                                             std::string_view path) {
  if (!value.is_number()) {
    return std::unexpected(
        json::ReadError{json::ReadErrorKind::wrong_type, "expected a number", std::string(path)});
  }
  const double n = value.get<double>();
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
  // range test also has to come before the cast below: 256 would not fit in the byte. 3.0 passes,
  // while 3.5 fails because trunc gives 3.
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
  // Each pass takes one code point off the front. An emoji outside the first plane is four bytes
  // but two units, so 40 of them just fit and 41 make 82 and are refused.
  for (std::string_view rest = id; !rest.empty();) {
    const auto decoded = text::decode_first(rest);
    if (!decoded)
      return std::unexpected(json::ReadError{json::ReadErrorKind::invalid_utf8,
                                             "expected UTF-8 text", std::string(path)});
    units += decoded->code_point >= 0x10000 ? 2u : 1u;
    rest.remove_prefix(decoded->length);
  }
  // Tested after the whole text is decoded, so malformed UTF-8 is reported as such even in an id
  // that is also too long.
  if (units > kMaxGroupIdUnits) {
    return std::unexpected(
        json::ReadError::invalid(std::string(path), "image part groupId exceeds 80 characters"));
  }
  return id;
}

namespace {

namespace record = json::record;
using record::Text;

// Adapter that gives the field table its value type, reader and writer. Only reading checks the
// range; write stores whatever index the struct holds.
struct PartIndex {
  using type = std::uint8_t;
  static std::expected<std::uint8_t, json::ReadError> read(const json::Value& v,
                                                           std::string_view path = {}) {
    return read_part_index(v, path);
  }
  static void write(std::uint8_t index, json::Value& out) { out = index; }
};

struct GroupId {
  using type = std::string;
  static std::expected<std::string, json::ReadError> read(const json::Value& v,
                                                          std::string_view path = {}) {
    return deserialize_group_id(v, path);
  }
  static void write(const std::string& id, json::Value& out) { out = id; }
};

using Pt = GeneratedImagePart;
constexpr auto kPart = record::fields<Pt>(
    wire::kStrictForm, record::required<record::Enum<GeneratedImageRole>>("role", &Pt::role),
    record::omittable<PartIndex>("index", &Pt::index),
    record::omittable<GroupId>("groupId", &Pt::group_id));

using Pv = GeneratedImageProvenance;
// Refers to kPart as a template argument, so that table must be defined first. The nested part
// brings its own strict form with it.
constexpr auto kProvenance =
    record::fields<Pv>(wire::kStrictForm, record::required<Text>("provider", &Pv::provider),
                       record::required<Text>("model", &Pv::model),
                       record::required<record::Int<std::uint32_t>>("width", &Pv::width),
                       record::required<record::Int<std::uint32_t>>("height", &Pv::height),
                       record::required<Text>("reviewStatus", &Pv::review_status),
                       record::omittable<record::Of<kPart>>("part", &Pv::part));

}  // namespace

std::expected<GeneratedImagePart, json::ReadError> read_part(const json::Value& value,
                                                             std::string_view path) {
  return wire::read<kPart>(value, path);
}

std::expected<GeneratedImageProvenance, json::ReadError> read_provenance(const json::Value& value,
                                                                         std::string_view path) {
  return wire::read<kProvenance>(value, path);
}

json::Value to_json(const GeneratedImagePart& part) {
  return record::write(kPart, part);
}

json::Value to_json(const GeneratedImageProvenance& provenance) {
  return record::write(kProvenance, provenance);
}

}  // namespace caldermoss::resources::generated_image_contracts
