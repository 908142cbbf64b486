/*
 * Turns an import command's payload into either a fresh operation identifier or a fixed error
 * text, checking the payload before the random source is touched.
 */
#include "imports/types/operation.hpp"

#include <nlohmann/json.hpp>

#include "random/random.hpp"

namespace caldermoss::imports::types {

std::expected<std::string, std::string> prepare_operation() {
  auto id = random::uuid_v4();
  if (!id)
    return std::unexpected(std::string(kOperationIdentityUnavailable));
  return *std::move(id);
}

std::expected<std::string, std::string> prepare_project_import_operation(
    const json::Value& payload) {
  // The type test is needed because `empty()` is also true for null, so null would otherwise pass.
  const bool empty_record = (payload.is_object() || payload.is_array()) && payload.empty();
  if (!empty_record)
    return std::unexpected(std::string(kImportInputNotAccepted));
  return prepare_operation();
}

std::expected<std::string, std::string> prepare_project_import_operation(
    std::span<const std::byte> /*raw_body*/) {
  return std::unexpected(std::string(kImportInputNotAccepted));
}

}  // namespace caldermoss::imports::types
