#include "updates/catalog/json/catalog_json.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::updates::catalog_json {

namespace {

// The reader keeps every non-negative integer unsigned, so a signed zero can only come from "-0".
bool has_minus_zero(const json::Value& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case nlohmann::detail::value_t::array:
    case nlohmann::detail::value_t::object:
      for (const auto& item : value) {
        if (has_minus_zero(item))
          return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

std::expected<json::Value, UpdateError> parse(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.empty() || bytes.size() > max_bytes)
    return std::unexpected(UpdateError::catalog_invalid);
  json::ReadOptions options;
  options.max_bytes = max_bytes;
  options.max_depth = kMaxDepth;
  options.duplicate_members = json::DuplicateMembers::reject;
  options.numbers = json::Numbers::integers_only;
  auto value = json::parse(bytes, options);
  if (!value || has_minus_zero(*value))
    return std::unexpected(UpdateError::catalog_invalid);
  // Through the sorted form: members then stand in the order of their names' bytes.
  return json::Value(nlohmann::json(*value));
}

std::expected<std::string, UpdateError> canonical(const json::Value& value) {
  auto text = json::write_canonical(value);
  if (!text)
    return std::unexpected(UpdateError::catalog_invalid);
  text->push_back('\n');
  return std::move(*text);
}

bool is_canonical(std::string_view bytes, const json::Value& value) {
  const auto text = canonical(value);
  return text && *text == bytes;
}

}  // namespace caldermoss::updates::catalog_json
