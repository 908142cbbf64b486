#pragma once

// The import workflow's exchanges with the agent service. Every command reads the agent
// service's generation once at its start; each request of the command is sent only to that
// generation, so nothing reaches a replacement that started meanwhile. Replies are import
// envelopes, accepted only when they pass their checks; the page sees only the fixed texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "imports/source/steps/flow/source_flow.hpp"
#include "imports/types/import_result.hpp"
#include "json/strict_json.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::imports::workflow_commands::exchange {

inline constexpr std::string_view kUnreachable = "The import service could not be reached.";
inline constexpr std::string_view kNoAnswer = "The import service did not respond.";
inline constexpr std::string_view kUnconfirmed = "Import information could not be confirmed.";

inline constexpr std::string_view kGetPath = "/project-imports/workflow/get";
inline constexpr std::string_view kActionPath = "/project-imports/workflow/action";
inline constexpr std::string_view kRequestPath = "/project-imports/request";
inline constexpr std::string_view kPreparePath = "/project-imports/workflow/source-prepare";
inline constexpr std::string_view kSelectPath = "/project-imports/workflow/source-select";

inline constexpr std::chrono::seconds kTimeout{5};

// The supervisor and the generation a command started with.
struct Snapshot {
  std::shared_ptr<const sidecar::SidecarSupervisor> supervisor;
  std::uint64_t generation = 0;
  std::chrono::milliseconds timeout = kTimeout;

  static Snapshot take(const sidecar::SidecarSupervisor& supervisor);
};

// How long the agent service may take over a workflow action of this kind: the slow ones open a
// project, publish or apply suggestions.
std::chrono::milliseconds action_timeout(std::string_view kind);

namespace detail {
// The reply body, or a command error.
std::expected<std::string, std::string> send(const Snapshot& snapshot, std::string_view path,
                                             const json::Value& body,
                                             std::chrono::milliseconds timeout);
}  // namespace detail

// An envelope that passed its checks, or a command error. `timeout` replaces the snapshot's.
template <types::Form F, class T = typename F::type>
std::expected<types::ImportResult<T>, std::string> post(
    const Snapshot& snapshot, std::string_view path, const json::Value& body,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  auto received = detail::send(snapshot, path, body, timeout.value_or(snapshot.timeout));
  if (!received)
    return std::unexpected(std::move(received.error()));
  // Whatever the connection let through is read; the records' own limits apply after.
  auto envelope = types::decode_import_result<F>(*received, received->size() + 1);
  if (!envelope || !envelope->valid())
    return std::unexpected(std::string(kUnconfirmed));
  return std::move(*envelope);
}

// The two exchanges of a source choice, on the command's snapshot.
class Broker : public source_flow::SelectionBroker {
 public:
  explicit Broker(Snapshot snapshot) : snapshot_(std::move(snapshot)) {}

  std::expected<types::ImportResult<source_types::SourcePreflight>, std::string> prepare(
      const source_types::SelectionRequest& request) override;
  std::expected<types::ImportResult<source_types::SelectionReceipt>, std::string> commit(
      const source_types::CommitInput& input) override;

 private:
  Snapshot snapshot_;
};

}  // namespace caldermoss::imports::workflow_commands::exchange
