/*
 * Small helpers that build JSON values, and forward, which sends a request and hands the reply on
 * as sorted JSON without reading it into a struct.
 */
#include "resources/wire/wire.hpp"

#include "json/record.hpp"

namespace caldermoss::resources::wire {

// The test is on the optional, not on what it holds: an empty string stays an empty string, and in
// the overloads below false and 0 stay values too.
json::Value or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value or_null(const std::optional<bool>& flag) {
  return flag ? json::Value(*flag) : json::Value(nullptr);
}

json::Value or_null(const std::optional<double>& number) {
  return number ? json::Value(*number) : json::Value(nullptr);
}

json::Value or_null(const std::optional<std::uint32_t>& number) {
  return number ? json::Value(*number) : json::Value(nullptr);
}

json::Value or_null(const std::optional<std::uint64_t>& number) {
  return number ? json::Value(*number) : json::Value(nullptr);
}

json::Value strings(const std::vector<std::string>& list) {
  // Made an array explicitly, so an empty list gives [] and not null.
  json::Value out = json::Value::array();
  for (const auto& text : list)
    out.push_back(text);
  return out;
}

json::Value passed_on(const json::Value& value) {
  return json::record::sorted(value);
}

std::expected<json::Value, std::string> forward(const sidecar::SidecarSupervisor& supervisor,
                                                Method method, std::string_view path,
                                                const json::Value* body, std::size_t cap) {
  // The reader given to exchange accepts whatever JSON arrives, so an error from here comes from
  // the exchange itself.
  return exchange<json::Value>(
      supervisor, method, path, body,
      [](const json::Value& value, std::string_view) -> std::expected<json::Value, ReadError> {
        return passed_on(value);
      },
      cap);
}

}  // namespace caldermoss::resources::wire
