/*
 * Puts the reporting parts together at start-up, leaving out what cannot be had instead of
 * failing. configure loads the consent state, finds the hosts, builds crash reporting and then the
 * ProductOperations value that the application holds. Usage and crash reporting share one
 * preferences object and one runtime, so both see the same consent.
 */
#include "product/operations/service/operations.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "product/operations/preference_store/preference_store.hpp"

namespace caldermoss::product_operations {

std::shared_ptr<consent::ProductPreferences> open_preferences(
    const std::optional<std::filesystem::path>& data_dir, std::int64_t started_at_ms) {
  namespace store = preference_store;
  consent::ProductPreferences::Start start;
  start.data_dir = data_dir;
  if (data_dir) {
    if (auto opened = store::PreferenceStore::open(*data_dir); opened) {
      // A stored record is used as it is. No file in a directory just created means a first start.
      // A failed read, or a file gone from an older directory, leaves the snapshot unset, so
      // losing the file does not switch reporting back on.
      if (auto read = opened->read(); read && *read) {
        start.snapshot = **read;
      } else if (read && opened->created()) {
        // A first start: reporting is on until the user says otherwise.
        auto first = store::new_snapshot(true, true, std::nullopt);
        // The defaults take effect only once they are on disk.
        if (first && opened->write(*first))
          start.snapshot = std::move(*first);
      }
      start.store = std::move(*opened);
    }
  }
  start.changed_at_ms = started_at_ms;
  return std::make_shared<consent::ProductPreferences>(std::move(start));
}

std::shared_ptr<diagnostics::Diagnostics> make_diagnostics(
    const CaptureTransport& transport, const ingest_hosts::IngestHosts& hosts,
    std::shared_ptr<consent::ProductPreferences> preferences, std::string_view configuration_text,
    std::shared_ptr<async_runtime::Runtime> runtime, const async_runtime::Clock* clock) {
  diagnostics::Diagnostics::Parts parts;
  parts.runtime = std::move(runtime);
  parts.clock = clock;
  parts.environment = transport.environment;
  parts.build = diagnostics::BuildIdentity::installed();
  // The tests run in this order because the member may be looked up only in an object and read
  // only as text; otherwise the DSN stays unset.
  if (auto value = json::parse(configuration_text);
      value && value->is_object() && value->contains("sentry") && (*value)["sentry"].is_string())
    parts.dsn = diagnostics::parse_dsn((*value)["sentry"].get<std::string>());
  parts.context = event_contract::PublicContext::installed(transport.environment);
  parts.preferences = std::move(preferences);
  if (parts.dsn && (hosts.crash || hosts.crash_from_dsn)) {
    // A configured crash host wins over the DSN's. Project 42 gives a path of /api/42/envelope/ on
    // either one.
    const std::string base = hosts.crash ? *hosts.crash : "https://" + parts.dsn->host;
    parts.ingest = diagnostics::CrashIngest{base + "/api/" + parts.dsn->project + "/envelope/",
                                            parts.dsn->key, hosts.http};
  }
  return std::make_shared<diagnostics::Diagnostics>(std::move(parts));
}

void configure(platform::App& app) {
  auto data_dir = app.path().app_data_dir();
  auto preferences =
      open_preferences(data_dir ? std::optional<std::filesystem::path>(*data_dir) : std::nullopt);
  auto transport = CaptureTransport::installed();
  auto context = event_contract::PublicContext::installed(transport.environment);
  auto found_runtime = app.state<async_runtime::Runtime>();
  auto runtime = found_runtime ? *found_runtime : std::make_shared<async_runtime::Runtime>();
  auto hosts = ingest_hosts::from_environment();
  // Has to come before the next statement, which moves transport, hosts, preferences and runtime
  // away.
  auto crash = make_diagnostics(transport, hosts, preferences, built_in_text(), runtime);
  auto operations = std::make_shared<ProductOperations>(std::move(transport), std::move(context),
                                                        std::move(preferences), std::move(hosts),
                                                        std::move(runtime));
  // Set before manage, so code that looks the value up finds its diagnostics in place. The
  // separate crash pointer stays usable after operations is moved.
  operations->diagnostics = crash;
  app.manage(std::move(operations));
  diagnostics::install_fault_handler();
  crash->reconcile();
}

}  // namespace caldermoss::product_operations
