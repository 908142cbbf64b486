#pragma once

// The one product-operations value of the application, registered during the set-up hook and
// looked up by type: the usage transport and its public context, the consent state, and the
// flags that keep at most one usage event of each kind under way.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "async_runtime/runtime.hpp"
#include "framework/app.hpp"
#include "product/operations/configuration/configuration.hpp"
#include "product/operations/consent/consent.hpp"
#include "product/operations/diagnostics/diagnostics.hpp"
#include "product/operations/event_contract/event_contract.hpp"
#include "product/operations/ingest_hosts/ingest_hosts.hpp"

namespace caldermoss::product_operations {

using InFlight = std::array<std::atomic<bool>, 3>;

struct ProductOperations {
  ProductOperations(CaptureTransport transport_in = {},
                    std::optional<event_contract::PublicContext> context_in = std::nullopt,
                    std::shared_ptr<consent::ProductPreferences> preferences_in = nullptr,
                    ingest_hosts::IngestHosts hosts_in = {},
                    std::shared_ptr<async_runtime::Runtime> runtime_in = nullptr)
      : transport(std::move(transport_in)),
        context(std::move(context_in)),
        preferences(std::move(preferences_in)),
        hosts(std::move(hosts_in)),
        runtime(std::move(runtime_in)) {}

  CaptureTransport transport;
  std::optional<event_contract::PublicContext> context;
  std::shared_ptr<consent::ProductPreferences> preferences;
  ingest_hosts::IngestHosts hosts;
  std::shared_ptr<async_runtime::Runtime> runtime;
  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
  // Crash reporting; none only where a test builds the value without it.
  std::shared_ptr<diagnostics::Diagnostics> diagnostics;

  // "production", "staging", or empty when the configuration is unusable.
  const std::string& environment() const { return transport.environment; }
  // Usage events can be sent at all: a service, a host to send to and a public context.
  bool usage_configured() const {
    return transport.service.has_value() && hosts.analytics.has_value() && context.has_value();
  }
};

// The consent state at start-up: the file read, or on a first start (the directory did not
// exist) a first record with both choices on written. Never fails.
// `started_at_ms` is the consent's first changed-at time: nothing that happened before it is sent.
std::shared_ptr<consent::ProductPreferences> open_preferences(
    const std::optional<std::filesystem::path>& data_dir,
    std::int64_t started_at_ms = consent::ProductPreferences::system_now_ms());

// Crash reporting from the built-in configuration's DSN and the crash ingest host, sharing the
// usage transport's environment (an unusable configuration leaves both off). The agent service's
// reports are sent from `runtime`; without one they are dropped.
std::shared_ptr<diagnostics::Diagnostics> make_diagnostics(
    const CaptureTransport& transport, const ingest_hosts::IngestHosts& hosts,
    std::shared_ptr<consent::ProductPreferences> preferences, std::string_view configuration_text,
    std::shared_ptr<async_runtime::Runtime> runtime = nullptr,
    const async_runtime::Clock* clock = &async_runtime::steady_clock());

// Registers ProductOperations. Never fails; each missing piece only turns its own kind of
// reporting off.
void configure(platform::App& app);

}  // namespace caldermoss::product_operations
