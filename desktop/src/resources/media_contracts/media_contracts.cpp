/*
 * Maps the media measurements between JSON and their struct through a single field table used in
 * both directions.
 */
#include "resources/media_contracts/media_contracts.hpp"

#include "resources/wire/form.hpp"

namespace caldermoss::resources::media_contracts {
namespace {

namespace record = json::record;
using S = ResourceMediaSummary;
// A field added to the struct is neither read nor written until it is listed here. or_null keeps a
// valueless member in the output, where omittable would drop it.
constexpr auto kMediaSummary = record::fields<S>(
    wire::kForm, record::or_null<record::Number>("durationSeconds", &S::duration_seconds),
    record::or_null<record::Number>("width", &S::width),
    record::or_null<record::Number>("height", &S::height));

}  // namespace

std::expected<ResourceMediaSummary, json::ReadError> read_media_summary(const json::Value& value,
                                                                        std::string_view path) {
  return wire::read<kMediaSummary>(value, path);
}

json::Value to_json(const ResourceMediaSummary& summary) {
  return record::write(kMediaSummary, summary);
}

}  // namespace caldermoss::resources::media_contracts
