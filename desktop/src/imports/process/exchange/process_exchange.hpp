#pragma once

// Every request the imported-command jobs make of the agent service: a POST stamped with the
// agent-service launch it is meant for (never sent to another), bounded in time, its reply read
// as an import envelope. Callers see the reply's record, the agent service's own refusal, or one
// of three fixed texts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "async_runtime/clock.hpp"
#include "imports/types/import_result.hpp"
#include "imports/types/safe_error.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::imports::process_exchange {

inline constexpr std::string_view kUnreachable = "The import service could not be reached.";
inline constexpr std::string_view kNoResponse = "The import service did not respond.";
inline constexpr std::string_view kUnconfirmed = "Import information could not be confirmed.";

inline constexpr std::chrono::milliseconds kExchangeLimit{5000};
// A grant carries a launch of up to 2 MiB.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{8} << 20;

// The agent-service launch a job belongs to, and how long one exchange may take.
struct Connection {
  std::shared_ptr<const sidecar::SidecarSupervisor> supervisor;
  std::uint64_t generation = 0;
  const async_runtime::Clock* clock = &async_runtime::steady_clock();
  async_runtime::Duration limit = kExchangeLimit;
};

// A fixed text, or the agent service's valid refusal.
struct Failure {
  std::string text;
  std::optional<types::SafeError> refusal;

  bool refused() const { return refusal.has_value(); }
  static Failure fixed(std::string_view text) { return Failure{std::string(text), std::nullopt}; }
};

template <class T>
using Outcome = std::expected<T, Failure>;

// The reply body of one POST, or kUnreachable / kNoResponse. A stop ends it early.
std::expected<std::string, std::string> post(const Connection& connection, std::string_view path,
                                             const json::Value& body, std::stop_token stop = {});

// The envelope judged: a body that does not read as one is kUnreachable, like a broken exchange;
// a success with ok true and a record that passes `check` is the record; a valid refusal is the
// refusal; anything else kUnconfirmed.
template <types::Form F, class T = typename F::type>
Outcome<T> judge(std::string_view body,
                 const std::type_identity_t<std::function<bool(const T&)>>& check) {
  auto envelope = types::decode_import_result<F>(body, kMaxReplyBytes);
  if (!envelope)
    return std::unexpected(Failure::fixed(kUnreachable));
  if (!envelope->valid())
    return std::unexpected(Failure::fixed(kUnconfirmed));
  if (const types::SafeError* error = envelope->error())
    return std::unexpected(Failure{error->message, *error});
  T* result = std::get_if<0>(&envelope->outcome);
  if (check && !check(*result))
    return std::unexpected(Failure::fixed(kUnconfirmed));
  return std::move(*result);
}

template <types::Form F, class T = typename F::type>
Outcome<T> exchange(const Connection& connection, std::string_view path, const json::Value& body,
                    const std::type_identity_t<std::function<bool(const T&)>>& check = {},
                    std::stop_token stop = {}) {
  auto reply = post(connection, path, body, std::move(stop));
  if (!reply)
    return std::unexpected(Failure::fixed(reply.error()));
  return judge<F>(*reply, check);
}

}  // namespace caldermoss::imports::process_exchange
