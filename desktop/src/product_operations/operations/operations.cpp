/*
 * Opens the stored product preferences and registers the shared ProductOperations value with the
 * application. Without a data directory or a store that opens, the preferences still exist but
 * have no store behind them.
 */
#include "product_operations/operations/operations.hpp"

#include <memory>

#include "product_operations/preference_store/preference_store.hpp"

namespace caldermoss::product_operations {

std::shared_ptr<consent::ProductPreferences> open_preferences(
    const std::optional<std::filesystem::path>& data_dir, std::int64_t started_at_ms) {
  namespace store = preference_store;
  consent::ProductPreferences::Start start;
  start.data_dir = data_dir;
  if (data_dir) {
    if (auto opened = store::PreferenceStore::open(*data_dir); opened) {
      // If the read fails, or an older store holds no snapshot, the snapshot stays unset and no
      // defaults are written over it.
      if (auto read = opened->read(); read && *read) {
        start.snapshot = **read;
      } else if (read && opened->created()) {
        // A first start: reporting is on until the user says otherwise.
        auto first = store::new_snapshot(true, true, std::nullopt);
        // The defaults count only once they are written.
        if (first && opened->write(*first))
          start.snapshot = std::move(*first);
      }
      // Moved last, because the reads and writes above still use it.
      start.store = std::move(*opened);
    }
  }
  start.changed_at_ms = started_at_ms;
  return std::make_shared<consent::ProductPreferences>(std::move(start));
}

void configure(platform::App& app) {
  auto data_dir = app.path().app_data_dir();
  auto preferences =
      open_preferences(data_dir ? std::optional<std::filesystem::path>(*data_dir) : std::nullopt);
  auto transport = CaptureTransport::installed();
  // Reads the environment before transport is moved away below.
  auto context = event_contract::PublicContext::installed(transport.environment);
  auto runtime = app.state<async_runtime::Runtime>();
  app.manage(std::make_shared<ProductOperations>(
      std::move(transport), std::move(context), std::move(preferences),
      ingest_hosts::from_environment(),
      runtime ? *runtime : std::make_shared<async_runtime::Runtime>()));
}

}  // namespace caldermoss::product_operations
