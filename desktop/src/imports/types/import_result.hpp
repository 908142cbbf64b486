#pragma once

// The envelope of every import reply: {"ok": …, "result": T} or {"ok": …, "error": SafeError},
// with no tag and no other member. The arm is told by its keys, never by "ok"; a decoded envelope
// is used only after `valid()`, which ties "ok" to the arm.

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "imports/types/records_json.hpp"
#include "imports/types/safe_error.hpp"
#include "imports/types/validate.hpp"
#include "json/strict_json.hpp"

namespace caldermoss::imports::types {

inline constexpr std::string_view kNoEnvelopeArm =
    "data did not match any variant of untagged enum ImportResult";

template <class T>
struct ImportResult {
  bool ok = false;
  std::variant<T, SafeError> outcome;  // index 0: "result", index 1: "error"

  static ImportResult success(T result) {
    return ImportResult{true,
                        std::variant<T, SafeError>(std::in_place_index<0>, std::move(result))};
  }
  static ImportResult failure(SafeError error) {
    return ImportResult{false,
                        std::variant<T, SafeError>(std::in_place_index<1>, std::move(error))};
  }

  bool is_success() const { return outcome.index() == 0; }
  const T* result() const { return is_success() ? &std::get<0>(outcome) : nullptr; }
  const SafeError* error() const { return is_success() ? nullptr : &std::get<1>(outcome); }

  // A success must say ok and carry a valid record; a failure must say not ok and carry a valid
  // error.
  bool valid() const {
    if (is_success())
      return ok && types::valid(std::get<0>(outcome));
    return !ok && std::get<1>(outcome).valid();
  }
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Parses `body` and matches the two arms. `read_result` decodes "result" (nullptr when it is
// absent and `result_optional`); `on_error` receives the decoded error of the failure arm.
std::expected<bool, json::ReadError> decode_envelope(
    std::string_view body, std::size_t max_bytes, bool result_optional,
    const std::function<bool(const json::Value*)>& read_result,
    const std::function<void(SafeError)>& on_error);

std::expected<std::string, json::WriteError> encode_envelope(
    bool ok, const std::function<void(json::Value&)>& write_result, const SafeError* error);
}  // namespace detail

// Decodes one agent-service reply body, its result read by the form F. All or nothing.
template <Form F, class T = typename F::type>
std::expected<ImportResult<T>, json::ReadError> decode_import_result(
    std::string_view body, std::size_t max_bytes = json::kDefaultMaxBytes) {
  std::optional<T> result;
  std::optional<SafeError> error;
  auto ok = detail::decode_envelope(
      body, max_bytes, detail::is_optional<T>::value,
      [&](const json::Value* v) {
        if (v == nullptr) {
          if constexpr (detail::is_optional<T>::value) {
            result.emplace();
            return true;
          }
          return false;
        }
        auto decoded = F::read(*v, "result");
        if (!decoded)
          return false;
        result.emplace(*std::move(decoded));
        return true;
      },
      [&](SafeError e) { error = std::move(e); });
  if (!ok)
    return std::unexpected(std::move(ok.error()));
  if (result)
    return ImportResult<T>{*ok,
                           std::variant<T, SafeError>(std::in_place_index<0>, *std::move(result))};
  return ImportResult<T>{*ok,
                         std::variant<T, SafeError>(std::in_place_index<1>, *std::move(error))};
}

// Compact JSON: "ok" first, then "result" (null for an absent optional record) or "error".
template <Form F, class T = typename F::type>
std::expected<std::string, json::WriteError> encode_import_result(const ImportResult<T>& envelope) {
  if (const T* r = envelope.result()) {
    return detail::encode_envelope(
        envelope.ok, [r](json::Value& out) { F::write(*r, out); }, nullptr);
  }
  return detail::encode_envelope(envelope.ok, {}, envelope.error());
}

}  // namespace caldermoss::imports::types
